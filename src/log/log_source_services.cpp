#include "log/log_source_services.h"

namespace {
LogSourceServices installedServices;
}

LogSourceServices SetLogSourceServices(const LogSourceServices& services) {
  LogSourceServices previous = installedServices;
  installedServices = services;
  return previous;
}

const LogSourceServices& GetLogSourceServices() { return installedServices; }

namespace {
LogSourceBuildHooks installedBuildHooks;
}  // namespace

void SetLogSourceBuildHooks(const LogSourceBuildHooks& hooks) { installedBuildHooks = hooks; }

const LogSourceBuildHooks& GetLogSourceBuildHooks() { return installedBuildHooks; }
