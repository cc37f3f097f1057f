// The Tarvic built-ins of log processing: collected entries, distributed parsing and
// profile creation (which reads sample lines of the log sources). Each family fills its
// slots of the interpreter's table; start-up adds them with RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterCollectedEntryBuiltins(TarvicBuiltinHandler* slots);
void RegisterDistributedParsingBuiltins(TarvicBuiltinHandler* slots);
void RegisterProfileCreationBuiltins(TarvicBuiltinHandler* slots);
