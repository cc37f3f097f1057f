/*
 * Adapts the SSQL query engine to the statement interface of the internal_sql back end. A
 * statement wraps one query object built from the text, and its calls pass straight through to
 * that query. Results come back as blocks of integers or row by row through a single reused row
 * object.
 */
#include "database/ssql_internal_sql_statement.h"

#include <memory>

#include "database/internal_sql_engine.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

class SSQLInternalRow : public InternalSQLResultRow {
 public:
  int32_t GetColumnType(ThreadStruct* ts, int64_t column) override {
    // The interface's 64-bit column is narrowed to the engine's 32-bit index, so it must be a real
    // column number: -1 would arrive as 4294967295.
    return row.GetColumnType(ts, static_cast<uint32_t>(column));
  }
  int64_t GetIntValue(ThreadStruct* ts, int64_t column) override {
    return row.GetIntValue(ts, static_cast<uint32_t>(column));
  }
  double GetFloatValue(ThreadStruct* ts, int64_t column) override {
    return row.GetFloatValue(ts, static_cast<uint32_t>(column));
  }
  sstring GetStringValue(ThreadStruct* ts, int64_t column) override {
    return sstring(row.GetStringValue(ts, static_cast<uint32_t>(column)));
  }
  // A placeholder until NextResultRow fills it, which happens before the statement hands this
  // object out.
  SSQLResultRow row{nullptr, nullptr, -1};
};

class SSQLInternalStatement : public InternalSQLStatement {
 public:
  SSQLInternalStatement(ThreadStruct* ts, const char* text) : query(ts, text) {}
  bool IsSelectQuery() override { return query.IsSelectQuery(); }
  void Execute(ThreadStruct* ts, bool allowSplit) override {
    // A statement's own result (SHOW TABLES) is not read here.
    release_table(ts, query.Execute(ts, allowSplit));
  }
  void PrepareSelect(ThreadStruct* ts) override { query.PrepareSelect(ts); }
  void KeepOnlyTopRows(const ResultTopRows& top) override { query.KeepOnlyTopRows(top); }
  void StartResultIteration(ThreadStruct* ts) override { query.StartResultIteration(ts); }
  int64_t GetNumResultColumns(ThreadStruct* ts) override { return query.GetNumResultColumns(); }
  int64_t GetResultRowsBound(ThreadStruct*) override { return query.GetResultRowsBound(); }
  sstring GetResultColumnName(ThreadStruct* ts, int64_t column) override {
    return sstring(query.GetResultColumnName(ts, static_cast<uint32_t>(column)));
  }
  int64_t NextResultIntegerRows(ThreadStruct* ts, const uint32_t* columns, size_t count, int64_t* values,
                                int64_t maxRows) override {
    return query.NextResultIntegerRows(ts, columns, count, values, maxRows);
  }
  // The caller must not delete the returned row and must finish with it before the next call,
  // which overwrites it; null means no row was produced.
  InternalSQLResultRow* GetNextResultRow(ThreadStruct* ts) override {
    // The row object is the statement's own, pointed at each next row in turn.
    return query.NextResultRow(ts, &current.row) ? &current : nullptr;
  }

 private:
  SSQLQuery query;
  // Declared after query so that it is destroyed first, while the query it was filled from still
  // exists.
  SSQLInternalRow current;
};

}  // namespace

// If the constructor throws, new frees the memory itself and the caller has nothing to delete.
InternalSQLStatement* ParseSSQLInternalStatement(ThreadStruct* ts, const char* text) {
  return new SSQLInternalStatement(ts, text);
}
