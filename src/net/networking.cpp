/*
 * Keeps a process-wide atomic started flag and hands the clean-up to the IP-number cache.
 */
#include "net/networking.h"

#include <atomic>

#include "net/ip_number_cache.h"

namespace {

std::atomic<bool> networkingStarted{false};

}  // namespace

void InitializeNetworking(ThreadStruct* ts) {
  (void)ts;
  networkingStarted.store(true);
}

void CleanupNetworking() { FreeIPNumberCache(); }
