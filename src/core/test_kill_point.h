// Points where a test can make the program die as a crash would, or hold it still: with
// the environment variable QUORLIN_TEST_KILL_AT set to "<point>" or "<point>:<n>", the
// process sends itself SIGKILL the n-th time (the first time without n) it reaches the
// named point; with QUORLIN_TEST_STOP_AT set the same way it sends itself SIGSTOP there
// instead, so that a test can act while the process stands at that point (its parent
// sees it stop through waitpid with WUNTRACED) and let it go on with SIGCONT.
// Without the variables a point costs one test of a flag.
#pragma once

#include <atomic>

namespace test_kill_point_internal {
// 1 once the first point reached found neither variable set: from then on a point returns
// at once, inline (the row store passes several points on every row).
extern std::atomic<int> noPlans;
// The point's work: reads the variables on the first call, then counts and acts.
void Reached(const char* point);
}  // namespace test_kill_point_internal

// Dies (or stops) here when the environment names this point and its count is reached.
inline void TestKillPoint(const char* point) {
  if (test_kill_point_internal::noPlans.load(std::memory_order_relaxed) == 1) return;
  test_kill_point_internal::Reached(point);
}
