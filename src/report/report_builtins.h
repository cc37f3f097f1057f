// The Tarvic built-ins of reports: tables and report tables, images, report queries and
// report elements. Start-up adds them to the interpreter's table with
// RegisterTarvicBuiltinHandlers.
#pragma once

#include "tarvic/config_node_evaluate.h"

void RegisterTableBuiltins(TarvicBuiltinHandler* slots);
void RegisterImageBuiltins(TarvicBuiltinHandler* slots);
void RegisterReportQueryBuiltins(TarvicBuiltinHandler* slots);
void RegisterReportElementBuiltins(TarvicBuiltinHandler* slots);
