// The Tarvic built-ins of the web interface: sessions and logins. Start-up adds them to
// the interpreter's table with RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterSessionBuiltins(TarvicBuiltinHandler* slots);
