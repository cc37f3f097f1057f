// The one place start-up connects the runtime to the subsystems above it: installs the
// RuntimeServices (core/runtime_services.h) and the expansion of registered error
// messages. Called by the program's start-up before the first context is built, and by
// the tests' context set-up, so both run with the same services. Calling it again
// changes nothing.
#pragma once

void InstallRuntimeServices();
