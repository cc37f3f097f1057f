// The Tarvic built-ins of the profile database: queries and tables of the database,
// database filters, hierarchies, upkeep, and the tasks and progress of
// the database's actions. Start-up adds them to the interpreter's table with
// RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterProgressBuiltins(TarvicBuiltinHandler* slots);
void RegisterDatabaseBuiltins(TarvicBuiltinHandler* slots);
void RegisterDatabaseHierarchyBuiltins(TarvicBuiltinHandler* slots);
void RegisterDatabaseFilterBuiltins(TarvicBuiltinHandler* slots);
void RegisterDatabaseUpkeepBuiltins(TarvicBuiltinHandler* slots);
