// The Tarvic built-ins of the network clients: LDAP and local sockets. Start-up adds
// them to the interpreter's table with RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterLdapBuiltins(TarvicBuiltinHandler* slots);
void RegisterSocketBuiltins(TarvicBuiltinHandler* slots);
