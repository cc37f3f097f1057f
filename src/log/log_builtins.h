// The Tarvic built-ins of the log subsystem: log fields and collected entries, log date
// and time normalisation, network look-ups of log values, directory listings of log
// sources, distributed parsing. Each family fills its slots of the interpreter's table;
// start-up adds them with RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterNetworkBuiltins(TarvicBuiltinHandler* slots);
void RegisterDirectoryListingBuiltins(TarvicBuiltinHandler* slots);
void RegisterLogFieldBuiltins(TarvicBuiltinHandler* slots);
void RegisterCollectedEntryBuiltins(TarvicBuiltinHandler* slots);
void RegisterDistributedParsingBuiltins(TarvicBuiltinHandler* slots);
void RegisterLogDateBuiltins(TarvicBuiltinHandler* slots);

// The compile-time preparation of the collected-entry built-ins' literal operands
// (the collected-entry family installs it).
void RegisterCollectedEntryOperandPreparers();
