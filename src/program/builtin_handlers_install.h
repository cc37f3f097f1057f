// Connects the Tarvic interpreter to the subsystems above it: adds the handlers of their
// built-ins to its table and installs what its own built-ins reach up for (a task's
// cancel request between loop passes, the release of a table value). Called with
// InstallRuntimeServices, before the first context is built; calling it again changes
// nothing.
#pragma once

void InstallTarvicBuiltinHandlers();
