// STAND-INS: see table_stand_ins.h. Each block goes when its owner lands.
#include "tables/table_stand_ins.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/pending_services.h"
#include "core/thread_struct.h"
#include "tables/table_support.h"

// ---- Integer-list store ----

IntegerLists::IntegerLists(ThreadStruct* ts, const char* directory, bool readOnly,
                           bool bufferedInsertions, int64_t granularity) {
  RaiseServiceNotAvailable(ts, "integer-list stores");
}

IntegerLists::~IntegerLists() = default;
