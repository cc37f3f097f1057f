// The benchmarks build their contexts as the program does: after start-up has connected
// the runtime to the subsystems above it.
#pragma once

#include "config/globals_struct.h"
#include "program/runtime_services_install.h"

inline GlobalsStruct* NewBenchGlobals() {
  InstallRuntimeServices();
  return new GlobalsStruct();
}
