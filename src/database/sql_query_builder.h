// QueryBuilder: the clauses of one statement sequence (a table to create, an insert
// target, a select with its from list, conditions, grouping and ordering, an index),
// turned by Execute into the statements that the back end understands. Names reach the
// builder already quoted where they need it (QuoteSQLIdentifier); every text is inserted
// unchanged. Clause texts are fstrings of the thread's pool, absent until first written.
#pragma once

#include "core/sstring.h"
#include "database/sql_connection.h"

class ThreadStruct;
class fstring;
class SQLQueryResult;

// The type of a text column of at most length bytes on MySQL and MariaDB: binary, so
// that a text keeps every byte the log gave it (invalid UTF-8 included, which a UTF-8
// column refuses), reads back as those bytes, and compares byte for byte, as the item
// dictionaries compare texts. Load files for such columns are read as binary too.
sstring MySQLTextColumnType(int64_t length);

class QueryBuilder {
 public:
  QueryBuilder(ThreadStruct* ts, SQLServerType type);
  ~QueryBuilder();
  QueryBuilder(const QueryBuilder&) = delete;
  QueryBuilder& operator=(const QueryBuilder&) = delete;

  // Every clause emptied, the temporary flag cleared, the auto-increment column forgotten.
  void Reset(ThreadStruct* ts);
  void SetCreateTable(ThreadStruct* ts, const char* table, bool temporary);
  void SetCreateTable(ThreadStruct* ts, const sstring& table, bool temporary) { SetCreateTable(ts, table.text, temporary); }
  void SetIndexTable(ThreadStruct* ts, const char* table);
  void SetIndexTable(ThreadStruct* ts, const sstring& table) { SetIndexTable(ts, table.text); }
  void SetInsertIntoTable(ThreadStruct* ts, const char* table);
  void SetInsertIntoTable(ThreadStruct* ts, const sstring& table) { SetInsertIntoTable(ts, table.text); }
  // The column name, a blank and the type word mapped for the back end ("int8",
  // "int16", "int32", "int64", "int", "datetime"; other words unchanged).
  void AddColumn(ThreadStruct* ts, const char* name, const char* type);
  void AddColumn(ThreadStruct* ts, const sstring& name, const sstring& type) { AddColumn(ts, name.text, type.text); }
  void AddDateTimeColumn(ThreadStruct* ts, const char* name);
  void AddDateTimeColumn(ThreadStruct* ts, const sstring& name) { AddDateTimeColumn(ts, name.text); }
  void AddAutoIncrementColumn(ThreadStruct* ts, const char* name);
  void AddAutoIncrementColumn(ThreadStruct* ts, const sstring& name) { AddAutoIncrementColumn(ts, name.text); }
  void AddSelect(ThreadStruct* ts, const char* expression);
  void AddSelectColumn(ThreadStruct* ts, const sstring& expression) { AddSelect(ts, expression.text); }
  void AddFrom(ThreadStruct* ts, const char* table, const char* alias = nullptr);
  void AddFrom(ThreadStruct* ts, const sstring& table, const sstring& alias) { AddFrom(ts, table.text, alias.text); }
  void AddLeftJoin(ThreadStruct* ts, const char* join);
  void AddLeftJoin(ThreadStruct* ts, const sstring& join) { AddLeftJoin(ts, join.text); }
  void AddInnerJoin(ThreadStruct* ts, const char* join);
  void AddInnerJoin(ThreadStruct* ts, const sstring& join) { AddInnerJoin(ts, join.text); }
  void AddWhere(ThreadStruct* ts, const char* condition);
  void AddWhereClause(ThreadStruct* ts, const sstring& condition) { AddWhere(ts, condition.text); }
  void AddGroupBy(ThreadStruct* ts, const char* expression);
  void AddGroupBy(ThreadStruct* ts, const sstring& expression) { AddGroupBy(ts, expression.text); }
  void AddOrderBy(ThreadStruct* ts, const char* expression);
  void AddOrderBy(ThreadStruct* ts, const sstring& expression) { AddOrderBy(ts, expression.text); }
  // Adds the column to the index and the piece to the index's name (on Oracle a name of
  // 31 characters or more becomes "md5" and 26 digits of its digest).
  void AddIndexColumn(ThreadStruct* ts, const char* column, const char* namePiece);
  void AddIndexColumn(ThreadStruct* ts, const sstring& column, const sstring& namePiece) {
    AddIndexColumn(ts, column.text, namePiece.text);
  }
  // The create statement; a new fstring that the caller releases.
  fstring* BuildCreateClause(ThreadStruct* ts);
  // Runs the statements; the select's result (owned by the caller), or null.
  SQLQueryResult* Execute(ThreadStruct* ts, SQLConnection* connection);

 private:
  // The clause, taken from the pool on first use.
  fstring* Clause(ThreadStruct* ts, fstring*& clause);
  void AppendListItem(ThreadStruct* ts, fstring*& clause, const char* separator, const char* item);
  const char* MappedType(const char* type) const;
  void ReleaseClauses();

  ThreadStruct* ts;
  SQLServerType serverType;
  fstring* createTable = nullptr;
  bool temporary = false;
  fstring* indexTable = nullptr;
  fstring* insertIntoTable = nullptr;
  fstring* columns = nullptr;
  fstring* autoIncrementColumn = nullptr;
  fstring* selectList = nullptr;
  fstring* fromList = nullptr;
  fstring* conditions = nullptr;
  fstring* groupBy = nullptr;
  fstring* orderBy = nullptr;
  fstring* indexName = nullptr;
  fstring* indexColumns = nullptr;
};
