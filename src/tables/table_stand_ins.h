// STAND-INS. What the table classes call in parts of the system that are not built yet,
// gathered in this one file. Each piece keeps the name and the signature its owner
// will give it, so that callers do not change when the owner lands: the owner deletes
// the piece from here (and from table_stand_ins.cpp) and includes its own header.
//
//   - Types that only pass through the Table interface (sort keys, unique indexes,
//     SSQL conditions and row selectors) are only declared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/sstring.h"
#include "tables/itemnums.h"

class ThreadStruct;
class Table;

// ---- Declared only: defined by the sort, the unique indexes and the SSQL engine ----
struct SortColumn;
class LocalFileTableUniqueIndex;
class SSQLCondition;
class SSQLRowSelector;
