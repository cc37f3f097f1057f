// The names that the system's creators give their work tables: a marker and the creating
// process's id, so that a table whose process is gone can be told and dropped.
#pragma once

#include <cstdint>

#include "core/sstring.h"

// The creator's process id in a work table's name; 0 for a name that is not one. The
// names: filtertmp_, blitmp_, join_maptable_, _select_result_, dategetmp_, reporttmp_,
// session_users_stage1_, session_ids_, logins_and_logouts_, and a sort's itemnums_in_order_
// and itemnum_to_sequence_number_ followed by the process id
// and optional "_" numbers; rows_<number>_<process id> with optional "_" numbers, and
// the report's drill-down tables rows_<number>_<process id>o, ...x and ...o_level<n>.
int64_t TemporaryTableProcessId(const sstring& name);

// A new name for an SSQL result table: _select_result_<process id>_<n>, n counted over
// the whole process, so that statements run at once on different threads never share one.
sstring NextSelectResultName();
