// Finding a column of a table (a joined table included) by the table or alias it came
// from and its field name, as SSQL names columns ("alias.field").
#pragma once

#include <cstdint>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class Table;

// The columns a qualifier names, in order: when some column's table_alias equals it
// (exactly), the columns of that alias; otherwise the columns whose table_name equals
// it. An alias so hides the name of the table it stands for, and the two sides of a
// table joined with itself stay apart.
std::vector<int32_t> ColumnsOfQualifier(Table* table, const sstring& qualifier);

// The first of the qualifier's columns (ColumnsOfQualifier) whose table_field_name
// equals fieldName ignoring ASCII case. -1 when there is none, or, with raiseIfMissing,
// "Can't find tableAlias=..., fieldName=... in table ..." is raised.
int32_t FindColumnNumFromTableAliasAndFieldName(ThreadStruct* ts, Table* table, const sstring& tableAlias,
                                                const sstring& fieldName, bool raiseIfMissing);
