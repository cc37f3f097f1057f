#include "core/test_kill_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct KillPlan {
  bool active = false;
  std::string point;
  long long when = 1;
  std::atomic<long long> reached{0};
};

KillPlan& Plan() {
  static KillPlan* plan = [] {
    auto* p = new KillPlan;
    const char* value = getenv("QUORLIN_TEST_KILL_AT");
    if (value == nullptr || *value == 0) return p;
    std::string text(value);
    size_t colon = text.find(':');
    p->point = text.substr(0, colon);
    if (colon != std::string::npos) p->when = std::atoll(text.c_str() + colon + 1);
    if (p->when < 1) p->when = 1;
    p->active = true;
    return p;
  }();
  return *plan;
}

}  // namespace

void TestKillPoint(const char* point) {
  KillPlan& plan = Plan();
  if (!plan.active || plan.point != point) return;
  if (++plan.reached < plan.when) return;
  kill(getpid(), SIGKILL);
  _exit(137);
}
