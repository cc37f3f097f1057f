// Starting threads. The system starts every thread but the main one through this.
#pragma once

#include <cstdint>

namespace platform {

using ThreadFunction = void (*)(void* argument);

// Starts a detached thread running function(argument). Returns a nonzero identifier of
// the new thread, or 0 when the thread could not be created.
uint32_t StartDetachedThread(ThreadFunction function, void* argument);

}  // namespace platform
