#include "net/networking.h"

#include <atomic>

namespace {

std::atomic<bool> networkingStarted{false};

}  // namespace

void InitializeNetworking(ThreadStruct* ts) {
  (void)ts;
  networkingStarted.store(true);
}

void CleanupNetworking() {}
