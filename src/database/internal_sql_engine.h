// The SSQL engine as the internal_sql back end uses it: a statement parsed from text,
// run at once when it is not a SELECT, or read row by row when it is. The engine
// supplies the statements (SetInternalSQLParser); until it does, parsing raises
// "Internal: The SSQL engine is not available yet".
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/sstring.h"
#include "tables/result_top_rows.h"

class ThreadStruct;

// One result row of a SELECT, valid until the statement's next row is asked for.
class InternalSQLResultRow {
 public:
  virtual ~InternalSQLResultRow() = default;
  // The table column type of the column (TableColumnType of the table engine).
  virtual int32_t GetColumnType(ThreadStruct* ts, int64_t column) = 0;
  // 9223372036854775807 stands for NULL.
  virtual int64_t GetIntValue(ThreadStruct* ts, int64_t column) = 0;
  virtual double GetFloatValue(ThreadStruct* ts, int64_t column) = 0;
  // Item-number columns give the item through the column's dictionary.
  virtual sstring GetStringValue(ThreadStruct* ts, int64_t column) = 0;
};

// One parsed statement; deleting it releases the statement and its result.
class InternalSQLStatement {
 public:
  virtual ~InternalSQLStatement() = default;
  virtual bool IsSelectQuery() = 0;
  // Runs a statement that is not a SELECT; allowSplit lets the engine spread it over
  // subprocesses.
  virtual void Execute(ThreadStruct* ts, bool allowSplit) = 0;
  virtual void PrepareSelect(ThreadStruct* ts) = 0;
  // Before PrepareSelect: the reader keeps only those rows of the result, so the engine
  // may leave out others (result_top_rows.h). By default it gives every row.
  virtual void KeepOnlyTopRows(const ResultTopRows& top) {}
  virtual void StartResultIteration(ThreadStruct* ts) = 0;
  virtual int64_t GetNumResultColumns(ThreadStruct* ts) = 0;
  virtual sstring GetResultColumnName(ThreadStruct* ts, int64_t column) = 0;
  // The next row (owned by the statement), or null at the end.
  virtual InternalSQLResultRow* GetNextResultRow(ThreadStruct* ts) = 0;
  // Once the iteration has started: no fewer than the rows it gives; -1 when unknown.
  virtual int64_t GetResultRowsBound(ThreadStruct* ts) = 0;
  // Up to maxRows next rows, each as the count integer cells of the columns listed (as
  // GetIntValue reads them), into values row after row: the rows read, 0 at the end. -1,
  // with nothing read, when the engine does not read those columns so (they are read
  // row by row then).
  virtual int64_t NextResultIntegerRows(ThreadStruct* ts, const uint32_t* columns, size_t count, int64_t* values,
                                        int64_t maxRows) {
    return -1;
  }
};

using InternalSQLParser = InternalSQLStatement* (*)(ThreadStruct* ts, const char* text);

// The statement of the text, owned by the caller; text that does not parse raises the
// engine's error.
InternalSQLStatement* ParseInternalSQLStatement(ThreadStruct* ts, const char* text);

// Installs the engine's parser for the process (null: none); returns the one before.
InternalSQLParser SetInternalSQLParser(InternalSQLParser parser);
