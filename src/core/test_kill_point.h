// Points where a test can make the program die as a crash would, or hold it still: with
// the environment variable QUORLIN_TEST_KILL_AT set to "<point>" or "<point>:<n>", the
// process sends itself SIGKILL the n-th time (the first time without n) it reaches the
// named point; with QUORLIN_TEST_STOP_AT set the same way it sends itself SIGSTOP there
// instead, so that a test can act while the process stands at that point (its parent
// sees it stop through waitpid with WUNTRACED) and let it go on with SIGCONT.
// Without the variables a point costs one test of a flag.
#pragma once

#include <atomic>

namespace test_kill_point_detail {
// Set once a first point found neither variable set: every later point is then one
// load and a branch at its caller (points sit on per-row paths).
extern std::atomic<bool> unarmed;
void Reach(const char* point);
}  // namespace test_kill_point_detail

// Dies (or stops) here when the environment names this point and its count is reached.
inline void TestKillPoint(const char* point) {
  if (test_kill_point_detail::unarmed.load(std::memory_order_relaxed)) return;
  test_kill_point_detail::Reach(point);
}

// True once a point found neither variable set: no point will ever act in this process,
// so a loop that would reach a point once for each of many rows may leave them out.
inline bool TestKillPointsUnarmed() { return test_kill_point_detail::unarmed.load(std::memory_order_relaxed); }
