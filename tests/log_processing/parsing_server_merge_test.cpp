// Merging a parsing thread's block: the master checks the block's cells a column at a
// time (by the bounds the thread gave, where they pass) and maps them in place, or has
// the storing thread map them, yet a bad record still stops the merge where checking
// the records one at a time stopped it: the rows before it are stored, and the error
// names that record's first bad cell in the order a record's cells are checked (the
// item numbers, then the integers, then the texts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/profile_database_support.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "log/log_fields_info.h"
#include "log_processing/parsing_server.h"
#include "log_processing/parsing_server_protocol.h"

namespace {

// One cell of a record as a parsing thread lays it out.
struct MergeTestCell {
  enum Kind { kSeconds, kInteger, kFloat, kText, kUnique, kItem } kind;
  int64_t field = 0;  // the database field
  int32_t bits = 64;
};

class ParsingServerMergeTest : public ::testing::Test {
 protected:
  CombinedProfile p{"combined", R"(combined = {
  database = {
    fields = {
      agent_text = { type = "unnormalized_string" log_field = "agent" sql_field_length = "40" }
    }
  }
})"};
  std::vector<MergeTestCell> layout;

  void SetUp() override {
    open_database(p.ts, false);
    Db()->DropSessionsTable(p.ts);
    Db()->CreateMainTable(p.ts);
    Db()->CreateItemnumTable(p.ts);
    DatabaseFieldsInfo* fields = get_database_fields_info(p.ts);
    for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
      DatabaseFieldInfo* field = fields->GetFieldInfo(p.ts, i);
      if (!field->IsMainTableField(p.ts)) continue;
      const int64_t logField = GetLogFieldIndexOfDatabaseField(p.ts, i);
      if (logField >= 0 && IsDateTimeLogField(p.ts, logField)) layout.push_back({MergeTestCell::kSeconds, i});
      switch (field->GetType(p.ts)) {
        case DATABASE_FIELD_TYPE_INT:
          layout.push_back({MergeTestCell::kInteger, i, field->GetSingleValueIntegerBits(p.ts)});
          break;
        case DATABASE_FIELD_TYPE_FLOAT: layout.push_back({MergeTestCell::kFloat, i}); break;
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: layout.push_back({MergeTestCell::kText, i}); break;
        case DATABASE_FIELD_TYPE_UNIQUE: layout.push_back({MergeTestCell::kUnique, i}); break;
        default: layout.push_back({MergeTestCell::kItem, i}); break;
      }
    }
  }
  SQLDatabase* Db() { return static_cast<SQLDatabase*>(get_database(p.ts)); }
  int64_t MainTableRows() {
    return Db()->GetSQLConnection(p.ts)->GetTableNumRows(p.ts, Db()->MainTableSQLName(p.ts));
  }
  // The cells of the layout of the given kind, in record order.
  std::vector<size_t> CellsOf(MergeTestCell::Kind kind) {
    std::vector<size_t> cells;
    for (size_t c = 0; c < layout.size(); c++)
      if (layout[c].kind == kind) cells.push_back(c);
    return cells;
  }

  // A block of rows records: every item field names its one item (number 1), every other
  // cell holds a value its column takes; then the bad cells given as (row, cell, value).
  ParsedBlock Block(int64_t rows, const std::vector<std::vector<int64_t>>& bad) {
    ParsedBlock parsed;
    parsed.binary = true;
    parsed.records = rows;
    parsed.strings = std::string("text\0", 5);
    const size_t width = layout.size() + 2;
    for (int64_t r = 0; r < rows; r++) {
      parsed.cells.push_back(0);
      parsed.cells.push_back(0);
      for (const MergeTestCell& cell : layout) {
        switch (cell.kind) {
          case MergeTestCell::kSeconds: parsed.cells.push_back(1700000000 + r); break;
          case MergeTestCell::kInteger: parsed.cells.push_back(7 + r); break;
          case MergeTestCell::kFloat: {
            const double value = 1.5;
            int64_t bits;
            memcpy(&bits, &value, sizeof(bits));
            parsed.cells.push_back(bits);
            break;
          }
          default: parsed.cells.push_back(cell.kind == MergeTestCell::kItem ? 1 : 0); break;
        }
      }
    }
    for (const auto& b : bad) parsed.cells[static_cast<size_t>(b[0]) * width + 2 + static_cast<size_t>(b[1])] = b[2];
    for (size_t c : CellsOf(MergeTestCell::kItem)) {
      ParsedItems items;
      items.databaseFieldNum = layout[c].field;
      items.first = 1;
      items.count = 1;
      items.texts = "item of " + std::to_string(c);
      items.ends.push_back(items.texts.size());
      items.texts.push_back('\0');
      parsed.items.push_back(items);
    }
    return parsed;
  }

  // How a block is merged: its rows stored inline (on this thread) or on the storing
  // thread (which completes their cells), and whether the block comes with the least and
  // greatest value of each cell, as a parsing thread gives it.
  struct Way {
    bool onStoringThread = false;
    bool bounded = false;
    std::string Name() const {
      return std::string(onStoringThread ? "on the storing thread" : "inline") + (bounded ? ", bounded" : "");
    }
  };
  static std::vector<Way> Ways() { return {{false, false}, {false, true}, {true, false}, {true, true}}; }
  void Bound(ParsedBlock& parsed) {
    const size_t perRecord = layout.size();
    parsed.cellLowest.assign(perRecord, INT64_MAX);
    parsed.cellHighest.assign(perRecord, INT64_MIN);
    for (int64_t r = 0; r < parsed.records; r++)
      for (size_t k = 0; k < perRecord; k++) {
        const int64_t value = parsed.cells[static_cast<size_t>(r) * (perRecord + 2) + 2 + k];
        parsed.cellLowest[k] = std::min(parsed.cellLowest[k], value);
        parsed.cellHighest[k] = std::max(parsed.cellHighest[k], value);
      }
  }

  // Merges the blocks of one thread in order, the way given; the error the merges raised
  // (empty when none) and the rows they stored.
  std::pair<std::string, int64_t> MergeAll(std::vector<ParsedBlock> blocks, Way way) {
    const int64_t before = MainTableRows();
    std::string error;
    {
      ParsingServerFeeder feeder;
      feeder.mainTableLoader = Db()->CreateMainTableLoader(p.ts);
      feeder.storeOnThread = way.onStoringThread;
      try {
        for (ParsedBlock& parsed : blocks) {
          if (way.bounded) Bound(parsed);
          feeder.MergeParsedRecords(p.ts, 0, parsed);
        }
      } catch (const sstring& raised) {
        error = raised.text;
        p.ts->ClearError();
      }
      // The storing thread's loader is finished as the feeder goes.
      if (!way.onStoringThread) feeder.mainTableLoader->Finish(p.ts);
    }
    return {error, MainTableRows() - before};
  }
  std::pair<std::string, int64_t> Merge(ParsedBlock parsed) { return Merge(std::move(parsed), Way()); }
  std::pair<std::string, int64_t> Merge(ParsedBlock parsed, Way way) {
    std::vector<ParsedBlock> blocks;
    blocks.push_back(std::move(parsed));
    return MergeAll(std::move(blocks), way);
  }
  // The main table's rows from row from on, each as its cells after the load order.
  std::vector<std::string> RowsFrom(int64_t from) {
    std::vector<std::string> rows;
    const std::string statement = std::string("select * from ") + Db()->MainTableSQLName(p.ts).text;
    std::unique_ptr<SQLQueryResult> result(
        Db()->GetSQLConnection(p.ts)->RunQuery(p.ts, sstring(statement.c_str()), __FILE__, __LINE__));
    for (int64_t r = 0; SQLQueryResultRow* row = result->FetchRow(p.ts); r++) {
      if (r < from) continue;
      std::string cells;
      for (uint64_t c = 1; c < result->GetNumColumns(); c++)
        cells += std::string(row->GetColumnAsString(static_cast<int64_t>(c))) + "\t";
      rows.push_back(cells);
    }
    return rows;
  }
  std::string FieldName(size_t cell) {
    return get_database_fields_info(p.ts)->GetFieldInfo(p.ts, layout[cell].field)->GetName(p.ts).text;
  }
};

TEST_F(ParsingServerMergeTest, ABadRecordStopsTheMergeAfterTheRowsBeforeItAndNamesItsFirstBadCell) {
  const std::vector<size_t> items = CellsOf(MergeTestCell::kItem);
  const std::vector<size_t> texts = CellsOf(MergeTestCell::kText);
  ASSERT_GE(items.size(), 2u);
  ASSERT_EQ(texts.size(), 1u);
  const size_t first = items[0], second = items[1], last = items.back();
  struct Case {
    const char* what;
    int64_t rows;
    std::vector<std::vector<int64_t>> bad;
    int64_t stored;
    std::string error;  // a part of the message; empty: none
  };
  auto unlisted = [&](int64_t number, size_t cell) {
    return "item number " + std::to_string(number) + " of field " + FieldName(cell) + " is not in its item list";
  };
  const std::vector<Case> cases = {
      {"all good", 9, {}, 9, ""},
      {"a bad second item in row 3, a bad first item in row 4", 9, {{3, (int64_t)second, 5}, {4, (int64_t)first, 6}}, 3,
       unlisted(5, second)},
      {"both bad in row 3: the first in check order", 9, {{3, (int64_t)second, 5}, {3, (int64_t)first, 6}}, 3,
       unlisted(6, first)},
      {"row 0 bad (0 is never an item)", 9, {{0, (int64_t)last, 0}}, 0, unlisted(0, last)},
      {"a negative number in the last row of a run of four", 8, {{7, (int64_t)first, -1}}, 7, unlisted(-1, first)},
      {"a bad item in row 6, a text outside the texts in row 5", 9,
       {{6, (int64_t)first, 2}, {5, (int64_t)texts[0], 999}}, 5, "outside its record texts"},
      {"a bad text and a bad item in row 5: the item first", 9,
       {{5, (int64_t)texts[0], 999}, {5, (int64_t)last, 3}}, 5, unlisted(3, last)},
  };
  for (const Way& way : Ways()) {
    SCOPED_TRACE(way.Name());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto [error, stored] = Merge(Block(c.rows, c.bad), way);
      EXPECT_EQ(stored, c.stored);
      if (c.error.empty()) {
        EXPECT_EQ(error, "");
      } else {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
      }
    }
    // A column narrower than 64 bits refuses a number past its width, in its place in the
    // order of checks (after every item of the record, before its texts).
    for (size_t c : CellsOf(MergeTestCell::kInteger)) {
      if (layout[c].bits >= 64 || layout[c].bits <= 0) continue;
      SCOPED_TRACE(FieldName(c));
      const int64_t tooWide = int64_t{1} << (layout[c].bits - 1);
      auto [error, stored] = Merge(Block(9, {{2, (int64_t)c, tooWide}, {4, (int64_t)first, 9}}), way);
      EXPECT_EQ(stored, 2);
      EXPECT_NE(error.find("does not fit its"), std::string::npos) << error;
      std::tie(error, stored) = Merge(Block(9, {{2, (int64_t)c, tooWide}, {2, (int64_t)last, 9}}), way);
      EXPECT_EQ(stored, 2);
      EXPECT_NE(error.find(unlisted(9, last)), std::string::npos) << error;
    }
  }
}

// A thread's blocks name items it numbered in its blocks before, items first seen in a
// later block, a field it numbered afresh while keeping the others, and items numbered
// afresh after it started afresh: the rows the storing thread completes are the rows
// stored inline, bounded or not.
TEST_F(ParsingServerMergeTest, TheStoringThreadStoresTheRowsOfAThreadsBlocksAsTheyAreStoredInline) {
  const std::vector<size_t> items = CellsOf(MergeTestCell::kItem);
  ASSERT_GE(items.size(), 2u);
  const size_t renumbered = items[0];
  const size_t width = layout.size() + 2;
  struct Numbering {
    int64_t first;
    std::vector<std::string> texts;  // the new items, first on
  };
  // A block whose item cells hold the numbers of a row in turn, its fields' new items
  // as given (the renumbered field's apart).
  auto block = [&](bool restarted, const std::vector<std::vector<int64_t>>& numbers, const Numbering& others,
                   const Numbering& renumberedOnes) {
    ParsedBlock parsed = Block(static_cast<int64_t>(numbers.size()), {});
    parsed.itemsRestarted = restarted;
    parsed.items.clear();
    for (size_t r = 0; r < numbers.size(); r++)
      for (size_t c : items) parsed.cells[r * width + 2 + c] = numbers[r][c == renumbered ? 0 : 1];
    for (size_t c : items) {
      const Numbering& numbering = c == renumbered ? renumberedOnes : others;
      ParsedItems listed;
      listed.databaseFieldNum = layout[c].field;
      listed.first = numbering.first;
      listed.count = numbering.first + static_cast<int64_t>(numbering.texts.size()) - 1;
      for (const std::string& text : numbering.texts) {
        listed.texts += text + " of " + std::to_string(c);
        listed.ends.push_back(listed.texts.size());
        listed.texts.push_back('\0');
      }
      parsed.items.push_back(listed);
    }
    return parsed;
  };
  auto blocks = [&]() {
    std::vector<ParsedBlock> all;
    all.push_back(block(true, {{1, 1}, {2, 2}, {1, 2}}, {1, {"a", "b"}}, {1, {"a", "b"}}));
    // c is new in the second block.
    all.push_back(block(false, {{3, 3}, {1, 2}, {2, 3}}, {3, {"c"}}, {3, {"c"}}));
    // The renumbered field: 1 is now c, 2 is a.
    all.push_back(block(false, {{1, 3}, {2, 1}, {1, 2}}, {4, {}}, {1, {"c", "a"}}));
    // All afresh: 1 is b, 2 is d (new).
    all.push_back(block(true, {{1, 2}, {2, 1}, {2, 2}}, {1, {"b", "d"}}, {1, {"b", "d"}}));
    return all;
  };
  int64_t at = MainTableRows();
  ASSERT_EQ(MergeAll(blocks(), Way{}), std::make_pair(std::string(), int64_t{12}));
  const std::vector<std::string> inline_rows = RowsFrom(at);
  ASSERT_EQ(inline_rows.size(), 12u);
  for (const Way& way : {Way{true, false}, Way{true, true}}) {
    SCOPED_TRACE(way.Name());
    at = MainTableRows();
    ASSERT_EQ(MergeAll(blocks(), way), std::make_pair(std::string(), int64_t{12}));
    EXPECT_EQ(RowsFrom(at), inline_rows);
  }
}

}  // namespace
