// A context for running SSQL statements over local tables: the table context plus a
// configuration root (for the volatile switches), tables filled from rows of values, and
// a statement's rows as text, read through result iteration or from the result table
// that Execute returns.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config_access.h"
#include "ssql_test_support.h"
#include "table_test_support.h"
#include "tables/ssql_query.h"
#include "tables/ssql_row_selector.h"

// A cell value when a table is filled: an integer, a float, a text, or NULL.
using Cell = std::variant<std::monostate, int64_t, double, std::string>;
inline const Cell kNull = std::monostate{};

struct SSQLExecutionTest : TableTest {
  ConfigNode* savedRoot = nullptr;
  ConfigNode* root = nullptr;

  void SetUp() override {
    TableTest::SetUp();
    savedRoot = c.gs->root;
    root = new_ConfigNode_named(ts, nullptr, "root");
    c.gs->root = root;
  }
  void TearDown() override {
    c.gs->root = savedRoot;
    delete_ConfigNode(ts, root);
    TableTest::TearDown();
  }

  void Switch(const char* name, bool on) { config_set_bool(ts, root, (std::string("volatile.") + name).c_str(), on); }

  // A new table of the columns (name, type) holding the rows (replacing one of its name).
  void Fill(const char* name, const std::vector<std::pair<std::string, std::string>>& columns,
            const std::vector<std::vector<Cell>>& rows,
            const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    // Every column gets its field_name, as the tables SSQL makes have them.
    std::vector<std::pair<std::string, std::string>> keys = extra;
    for (const auto& column : columns)
      if (std::none_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == column.first + ".field_name"; }))
        keys.push_back({column.first + ".field_name", column.first});
    Table::DropTable(ts, name, false);
    LocalFileTable* t = Create(name, Header(columns, keys));
    for (size_t r = 0; r < rows.size(); r++)
      for (size_t i = 0; i < rows[r].size(); i++) SetCell(t, static_cast<int64_t>(r), static_cast<uint32_t>(i), rows[r][i]);
    release_table(ts, t);
  }
  void SetCell(LocalFileTable* t, int64_t row, uint32_t column, const Cell& value) {
    if (std::holds_alternative<std::monostate>(value)) {
      if (t->GetColumnType(column) == TABLE_COLUMN_FLOAT)
        t->SetFloatCell(ts, row, column, kTableNullFloat);
      else if (t->GetColumnType(column) == TABLE_COLUMN_VARCHAR)
        t->SetStringCell(ts, row, column, nullptr);
      else
        t->SetIntCell(ts, row, column, kTableNullInt);
    } else if (const int64_t* v = std::get_if<int64_t>(&value)) {
      t->SetIntCell(ts, row, column, *v);
    } else if (const double* f = std::get_if<double>(&value)) {
      t->SetFloatCell(ts, row, column, *f);
    } else if (t->GetColumnType(column) == TABLE_COLUMN_VARCHAR) {
      t->SetStringCell(ts, row, column, std::get<std::string>(value).c_str());
    } else {
      t->SetCellValueAsString(ts, row, column, std::get<std::string>(value).c_str());
    }
  }

  static std::string FloatText(double v) {
    if (v == kTableNullFloat) return "NULL";
    char text[64];
    snprintf(text, sizeof(text), "%.6g", v);
    return text;
  }
  // A cell of a table as text: integers in decimal, floats "%.6g", NULL as "NULL".
  std::string CellText(Table* t, int64_t row, uint32_t column) {
    switch (t->GetColumnType(column)) {
      case TABLE_COLUMN_FLOAT:
        return FloatText(t->GetFloatCell(ts, row, column));
      case TABLE_COLUMN_VARCHAR:
        if (t->GetIntCell(ts, row, column, false) == kTableNullInt) return "NULL";
        return t->GetStringCell(ts, row, column);
      default: {
        int64_t v = t->GetIntCell(ts, row, column, true);
        return v == kTableNullInt ? "NULL" : std::to_string(v);
      }
    }
  }
  std::string RowText(SSQLResultRow* row, uint32_t columns) {
    std::string out;
    for (uint32_t i = 0; i < columns; i++) {
      if (i > 0) out += "|";
      switch (row->GetColumnType(ts, i)) {
        case TABLE_COLUMN_FLOAT:
          out += FloatText(row->GetFloatValue(ts, i));
          break;
        case TABLE_COLUMN_VARCHAR:
        case TABLE_COLUMN_CUSTOM_ITEMNUM:
          out += row->GetStringValue(ts, i);
          break;
        default: {
          int64_t v = row->GetIntValue(ts, i);
          out += v == kTableNullInt ? "NULL" : std::to_string(v);
        }
      }
    }
    return out;
  }

  // The rows of a SELECT as result iteration hands them out; mode gets the iteration
  // mode when given.
  std::vector<std::string> Iterated(const std::string& statement, int32_t* mode = nullptr) {
    auto q = ParseSSQL(ts, statement);
    q->PrepareSelect(ts);
    q->StartResultIteration(ts);
    if (mode != nullptr) *mode = q->iterationMode;
    std::vector<std::string> rows;
    while (SSQLResultRow* row = q->GetNextResultRow(ts)) {
      rows.push_back(RowText(row, q->GetNumResultColumns()));
      delete row;
    }
    EXPECT_EQ(q->GetNextResultRow(ts), nullptr);
    return rows;
  }
  // The rows of the result table Execute returns.
  std::vector<std::string> Executed(const std::string& statement) {
    auto q = ParseSSQL(ts, statement);
    Table* result = q->Execute(ts, false);
    std::vector<std::string> rows = TableRows(result);
    release_table(ts, result);
    return rows;
  }
  // Runs a statement that returns no table.
  void Run(const std::string& statement) {
    auto q = ParseSSQL(ts, statement);
    Table* result = q->Execute(ts, false);
    EXPECT_EQ(result, nullptr) << statement;
    release_table(ts, result);
  }
  std::vector<std::string> TableRows(Table* t) {
    std::vector<std::string> rows;
    for (int64_t r = 0; r < t->GetNumRows(); r++) {
      std::string out;
      for (int32_t i = 0; i < t->numColumns; i++) {
        if (i > 0) out += "|";
        out += CellText(t, r, static_cast<uint32_t>(i));
      }
      rows.push_back(out);
    }
    return rows;
  }
  // The rows of a table on disk.
  std::vector<std::string> Contents(const char* name) {
    LocalFileTable* t = Open(name, nullptr, true);
    std::vector<std::string> rows = TableRows(t);
    release_table(ts, t);
    return rows;
  }
};

// A statement run by a process of its own: this test program started again (see
// StartChildHelper and statement_process.cpp), working on the tables of the scratch folder
// `folder` as a TableTest does. With startFd at 0 or above it first waits for a byte on
// that descriptor (an end of a pipe made without close-on-exec, whose other end closeFd
// it closes); with a stage the table rebuild hook ends it there with kEndedAtTheStage.
// Exit statuses: 0 the statement ran, 2 no start byte came, 3 the statement failed, 4 the
// stage never came. The process id, or -1.
constexpr int kEndedAtTheStage = 9;
inline pid_t StartStatementProcess(const std::string& folder, const std::string& statement, int startFd = -1,
                                   int closeFd = -1, const std::string& stage = "-") {
  return StartChildHelper("StatementProcess.Run", "statement",
                          {folder, std::to_string(startFd), std::to_string(closeFd), stage, statement});
}
