// Two services of the report queries: the SQL aggregate function that combines the values
// of an aggregated database field, and the evaluation of a report table's computed
// columns, row by row, once the table holds its rows.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class Table;

// "sum", "max", "min" or "count" by the field's aggregation operator; an error for a
// unique field and for the operators that have no SQL aggregate.
sstring SQLAggregationOperator(Database* database, ThreadStruct* ts, int64_t databaseFieldNum);
// Evaluates, for every row of the table and in column order, the Tarvic `expression` of
// each column of the query header that has one, and stores the result in the row's cell
// of that column. While it runs, the thread's reportGenerationTable is the table and
// reportGenerationRow (and the volatile row_number) the row, so that the expressions can
// read the row's other cells; both are cleared afterwards, also when an expression fails.
void EvaluateExpressionsInTable(ThreadStruct* ts, Table* table, ConfigNode* queryHeader);
