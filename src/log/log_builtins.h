// The Tarvic built-ins of the log subsystem: log fields, log date and time
// normalisation, network look-ups of log values, directory listings of log sources. Each family fills its slots of the interpreter's table;
// start-up adds them with RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterNetworkBuiltins(TarvicBuiltinHandler* slots);
void RegisterDirectoryListingBuiltins(TarvicBuiltinHandler* slots);
void RegisterLogFieldBuiltins(TarvicBuiltinHandler* slots);
void RegisterLogDateBuiltins(TarvicBuiltinHandler* slots);

// The compile-time preparation of the collected-entry built-ins' literal operands
// (the collected-entry family of log processing installs it).
void RegisterCollectedEntryOperandPreparers();
