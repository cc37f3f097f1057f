#include "core/test_kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct PointPlan {
  bool active = false;
  std::string point;
  long long when = 1;
  std::atomic<long long> reached{0};

  explicit PointPlan(const char* variable) {
    const char* value = getenv(variable);
    if (value == nullptr || *value == 0) return;
    std::string text(value);
    size_t colon = text.find(':');
    point = text.substr(0, colon);
    if (colon != std::string::npos) when = std::atoll(text.c_str() + colon + 1);
    if (when < 1) when = 1;
    active = true;
  }

  // Whether this call is the one the plan names.
  bool Due(const char* name) { return active && point == name && ++reached == when; }
};

PointPlan& KillPlan() {
  static PointPlan* plan = new PointPlan("QUORLIN_TEST_KILL_AT");
  return *plan;
}

PointPlan& StopPlan() {
  static PointPlan* plan = new PointPlan("QUORLIN_TEST_STOP_AT");
  return *plan;
}

}  // namespace

namespace test_kill_point_internal {

std::atomic<int> noPlans{0};

void Reached(const char* point) {
  // The variables are read once, as the plans are made (on the first point reached).
  if (!StopPlan().active && !KillPlan().active) {
    noPlans.store(1, std::memory_order_relaxed);
    return;
  }
  if (StopPlan().Due(point)) kill(getpid(), SIGSTOP);
  if (!KillPlan().Due(point)) return;
  kill(getpid(), SIGKILL);
  _exit(137);
}

}  // namespace test_kill_point_internal
