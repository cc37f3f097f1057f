// Finding a column of a table (a joined table included) by the table or alias it came
// from and its field name, as SSQL names columns ("alias.field").
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class Table;

// The first column whose table_alias, or else whose table_name, equals tableAlias
// (exactly), and whose table_field_name equals fieldName ignoring ASCII case. -1 when
// there is none, or, with raiseIfMissing, "Can't find tableAlias=..., fieldName=... in
// table ..." is raised.
int32_t FindColumnNumFromTableAliasAndFieldName(ThreadStruct* ts, Table* table, const sstring& tableAlias,
                                                const sstring& fieldName, bool raiseIfMissing);
