// Operations of the SQL database whose work belongs to the database build (the main
// table, item-number and hierarchy tables, column indexes, pausing a load) and to report
// generation. Until each is built it raises "Internal:
// <operation> is not available yet"; its owner replaces the body here by the real one.
#include "core/pending_services.h"
#include "database/database.h"


