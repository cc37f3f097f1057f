// The report element of type "table": one row per item of the report's main column (a
// page, a host, a day, ...), with the other columns aggregated over the rows that the
// statistics filter keeps, read by one SELECT ... GROUP BY from the main table or from
// a cross-reference table. Its body is SQLDatabase::QueryReportTable (declared with the
// database); this file holds the copy of a query result into a report table, which the
// other elements that fill report tables share.
//
// A column whose items come from a hierarchy is drilled down through two work tables
// per column: "rows_<i>_<pid>o", the item numbers that become rows (the subitems of
// the breakdown item, n levels below it, or every leaf below it), and
// "rows_<i>_<pid>x", which maps each row item to every leaf item counted under it. The
// statement joins the queried table to the second one and groups by the row item.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;
class Database;
class LocalFileTable;
class ReportQueryInfo;
class SQLQueryResult;
class Table;
struct ReportTableTop;

// Copies the rows of result (null: none) into table, whose columns are the header's
// columns in order, then evaluates the header's expression columns row by row. The
// result's columns are the header's database-field columns in header order; each
// value is read and stored by its field's aggregation (an integer aggregate that came
// back NULL is stored as 0). With top (null: every row), a table without expression
// columns keeps only the rows top names, when its sort column is an integer aggregate.
void populate_report_table(Database* database, ThreadStruct* ts, SQLQueryResult* result, ConfigNode* header,
                           Table* table, ReportQueryInfo* query, const ReportTableTop* top = nullptr);

// A new report table over the header for a query result of at most resultRows rows (-1:
// not known), stored as tableName, which the template loads as givenName. When the rows
// fit the work-table bound, the names are the same and no column is an expression, it
// lives in memory (FinishReportTable keeps it for load_table); otherwise an older table
// of the name is dropped and the new one is made on disk.
LocalFileTable* OpenReportTable(ThreadStruct* ts, ConfigNode* header, const sstring& givenName,
                                const sstring& tableName, int64_t resultRows);

// Once its rows are in: an in-memory report table goes to the tables this run keeps until
// load_table takes them; one on disk is closed (its rows stay stored under its name).
// table is null afterwards, also when closing raises.
void FinishReportTable(ThreadStruct* ts, LocalFileTable*& table);
