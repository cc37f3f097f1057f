// SSQL statements: any text is parsed as a statement and run over two small tables that
// hold every kind of column a query meets (int, varchar, float, int16 and set), and the
// result is written cell by cell by execute_sql_query's own writer: a header of the
// result's columns, then each row of the result table, a set cell with its items. Any
// input ends in a result or an orderly error. A statement that may have changed the tables (anything
// but SELECT, SHOW TABLES and USE) has them made anew before the next input.
//
// Input: the statement text (no selector).

#include <cstdint>
#include <sstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "program/execute_sql_query.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "tables/local_file_table.h"
#include "tables/ssql_query.h"
#include "tables/table.h"
#include "tables/table_factory.h"

namespace {

// The columns of both tables: name and type.
const char* const kColumns[][2] = {{"i", "int"}, {"s", "varchar"}, {"f", "float"}, {"h", "int16"}, {"g", "set"}};

// A few rows for each table: NULLs, negative and large values, an empty text, a set
// with items and an empty one.
struct Row {
  int64_t i;
  const char* s;  // null: NULL
  double f;
  int64_t h;
  int64_t items[3];
};
const Row kRows[] = {
    {1, "a", 1.5, 7, {1, 2, 0}},
    {2, "b", -2.25, -32768, {0, 0, 0}},
    {3, "", 0, 32767, {5, 0, 0}},
    {kTableNullInt, nullptr, kTableNullFloat, kTableNullInt, {0, 0, 0}},
    {-9, "long text with, a comma", 1e300, 0, {3, 2, 1}},
};

// Drops every table of the folder and makes t1 and t2 anew.
void MakeTables(ThreadStruct* ts) {
  for (const char* name : {"t1", "t2"}) {
    Table::DropTable(ts, sstring(name), false);
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    for (const auto& column : kColumns) {
      ConfigNode* node = new_ConfigNode_child_with_value(ts, header, column[0], true, true, "");
      new_ConfigNode_child_with_value(ts, node, "table_field_type", true, true, column[1]);
      new_ConfigNode_child_with_value(ts, node, "field_name", true, true, column[0]);
    }
    // The table takes its columns from the header, which stays the caller's.
    LocalFileTable* table = nullptr;
    try {
      table = NewLocalFileTable(ts, header, name, false, false, nullptr, false, 0);
    } catch (...) {
      delete_ConfigNode(ts, header);
      throw;
    }
    delete_ConfigNode(ts, header);
    const int64_t rows = name[1] == '1' ? 5 : 3;
    for (int64_t r = 0; r < rows; r++) {
      const Row& row = kRows[r];
      table->SetIntCell(ts, r, 0, row.i);
      table->SetStringCell(ts, r, 1, row.s);
      table->SetFloatCell(ts, r, 2, row.f);
      table->SetIntCell(ts, r, 3, row.h);
      for (int64_t item : row.items)
        if (item != 0) table->AddSetItem(ts, r, 4, item + (name[1] == '2' ? 1 : 0));
    }
    release_table(ts, table);
  }
}

// The profile the tables belong to, with a database folder of the process's own.
void SetUp(ThreadStruct* ts, GlobalsStruct* gs) {
  static const std::string folder = fuzz::ScratchFolder("ssql");
  // Dropped tables are moved aside into the data directory's TemporaryFiles.
  set_log_analysis_info_directory(sstring(folder.c_str()));
  ConfigNode* profile = new_ConfigNode_child(ts, gs->root, "ssqlprofile", true, true);
  config_set_string(ts, profile, "database.options.server.database_directory", (folder + "/db").c_str());
  gs->currentProfile = profile;
  MakeTables(ts);
}

// The statement run as execute_sql_query runs it over local tables; true when it may
// have changed the tables (anything but SELECT, SHOW TABLES and USE), which are then made
// anew.
bool Run(ThreadStruct* ts, const std::string& text, std::ostream& out) {
  int32_t type;
  {
    SSQLQuery query(ts, text.c_str());
    type = query.queryType;
  }
  const bool reading = type == SSQL_SELECT || type == SSQL_SHOW_TABLES || type == SSQL_USE;
  try {
    RunSSQLStatement(ts, sstring(text.c_str()), out);
  } catch (...) {
    if (!reading) MakeTables(ts);
    throw;
  }
  return !reading;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  fuzz::SetContextSetUp(fuzz::Surroundings::kBare, SetUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The statement is a C text: a NUL ends it.
  const std::string text(std::string(reinterpret_cast<const char*>(data), size).c_str());
  fuzz::FuzzContext ctx(fuzz::Surroundings::kBare);
  ThreadStruct* ts = ctx.ts;
  std::ostringstream out;
  try {
    if (Run(ts, text, out)) MakeTables(ts);
  } catch (const sstring&) {
    ctx.ClearError();
  }
  return 0;
}
