// SSQL condition evaluation over a 1 M row local table: what a WHERE clause costs per
// row on top of reading the cells. Each condition is decided for every row through
// SSQLCondition::RowMatches; beside it, a baseline measured in the same run reads the
// same cells through the table and compares them by hand (integers, a text compare,
// the same regular expression searched with Boost directly). Rows per second.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "tables/ssql_query.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

// Expected match counts are derived from this number, and the ones written as kRows divided by
// 1000 or 100 hold only while it is a multiple of 1000, the period of the text column.
const int64_t kRows = 1000000;

// Set in main and read again by the exit handler, which has no parameters to receive it.
fs::path scratch;
ThreadStruct* context = nullptr;

// Writes into the caller's buffer, which must hold 32 bytes, and returns it so the call can stand
// as an argument. The values repeat every 1000 rows: row 1042 gives item-42 again.
const char* Text(int64_t row, char* buffer) {
  snprintf(buffer, 32, "item-%lld", static_cast<long long>(row % 1000));
  return buffer;
}

void BuildTable() {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  // The order here fixes the column indexes 0, 1 and 2 used by the cell writes below and by the
  // baselines.
  const char* columns[][2] = {{"n", "int"}, {"f", "float"}, {"s", "varchar"}};
  for (auto& c : columns) {
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, c[0], true, true, "");
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, c[1]);
  }
  LocalFileTable* table = NewLocalFileTable(context, header, "facts", false, false, nullptr, false, 0);
  delete_ConfigNode(context, header);
  char text[32];
  for (int64_t row = 0; row < kRows; row++) {
    table->SetIntCell(context, row, 0, row);
    // The cast comes before the division to keep the fraction: row 25 stores about 3.57, where
    // integer division would give 3.
    table->SetFloatCell(context, row, 1, static_cast<double>(row) / 7);
    table->SetStringCell(context, row, 2, Text(row, text));
  }
  release_table(context, table);
}

// Decides the WHERE condition of statement for every row.
void Condition(benchmark::State& state, const char* statement, int64_t expected) {
  // Parsing, opening the table and compiling the condition happen once, before the loop, so that
  // only the row scan is timed.
  SSQLQuery query(context, statement);
  Table* table = query.OpenTableWithAlias(context, query.fromTableName, query.fromTableAlias, false);
  query.CompileCondition(context, query.whereCondition, table);
  for (auto _ : state) {
    int64_t matched = 0;
    for (int64_t row = 0; row < kRows; row++)
      if (query.whereCondition->RowMatches(context, table, row)) matched++;
    // A wrong count marks the benchmark as failed instead of reporting a speed for wrong answers.
    // Using the count also keeps the scan from being optimised away.
    if (matched != expected) state.SkipWithError("wrong number of rows");
  }
  release_table(context, table);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The predicate is a template parameter, so the compiler can inline the comparison and no indirect
// call is added to the baseline's cost.
template <typename Matches>
void Baseline(benchmark::State& state, int64_t expected, Matches matches) {
  // No header is passed here: the table is the one BuildTable filled earlier under the same name.
  Table* table = NewLocalFileTable(context, nullptr, "facts", false, true, nullptr, false, 0);
  for (auto _ : state) {
    int64_t matched = 0;
    for (int64_t row = 0; row < kRows; row++)
      if (matches(table, row)) matched++;
    if (matched != expected) state.SkipWithError("wrong number of rows");
  }
  release_table(context, table);
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Rows 501 to 899,999.
const int64_t kRangeRows = 899499;

void IntegerRange(benchmark::State& state) {
  Condition(state, "select * from facts where n > 500 and n < 900000", kRangeRows);
}
void IntegerRangeBaseline(benchmark::State& state) {
  Baseline(state, kRangeRows, [](Table* t, int64_t row) {
    // The second read is skipped when the first test fails, as for rows 0 to 500.
    return t->GetIntCell(context, row, 0, true) > 500 && t->GetIntCell(context, row, 0, true) < 900000;
  });
}

// f = row / 7 > 3.5 for rows 25 and up.
void FloatFraction(benchmark::State& state) { Condition(state, "select * from facts where f > 3.5", kRows - 25); }
void FloatFractionBaseline(benchmark::State& state) {
  Baseline(state, kRows - 25, [](Table* t, int64_t row) { return t->GetFloatCell(context, row, 1) > 3.5; });
}

void TextEquality(benchmark::State& state) {
  // Only rows with row % 1000 equal to 42 match, one in each thousand, so 1000 in all.
  Condition(state, "select * from facts where s = 'item-42'", kRows / 1000);
}
void TextEqualityBaseline(benchmark::State& state) {
  Baseline(state, kRows / 1000, [](Table* t, int64_t row) {
    return strcmp(t->GetCellValueAsString(context, row, 2, false), "item-42") == 0;
  });
}

void RegularExpression(benchmark::State& state) {
  // The dot needs one character between 4 and 7, so 407, 417 and so on to 497 match but 47 does
  // not: ten values in each thousand, or 10,000 rows.
  Condition(state, "select * from facts where s regexp '-4.7$'", kRows / 100);
}
void RegularExpressionBaseline(benchmark::State& state) {
  // Compiled once outside the timed loop. The lambda may hold it by reference because Baseline
  // finishes before this function returns.
  boost::regex pattern("-4.7$", boost::regex::extended | boost::regex::nosubs);
  Baseline(state, kRows / 100, [&pattern](Table* t, int64_t row) {
    const char* s = t->GetCellValueAsString(context, row, 2, false);
    // match_any accepts whichever match is found first, since only its existence matters.
    return boost::regex_search(s, s + strlen(s), pattern, boost::match_any);
  });
}

void RemoveScratch() {
  // With an error code, a failed removal is ignored rather than thrown; an exception leaving an
  // exit handler would end the program through std::terminate.
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(IntegerRange)->Unit(benchmark::kMillisecond);
BENCHMARK(IntegerRangeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatFraction)->Unit(benchmark::kMillisecond);
BENCHMARK(FloatFractionBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(TextEquality)->Unit(benchmark::kMillisecond);
BENCHMARK(TextEqualityBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(RegularExpression)->Unit(benchmark::kMillisecond);
BENCHMARK(RegularExpressionBaseline)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // mkdtemp replaces the six X characters in place, so the path has to be a writable string.
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  // Registered as soon as the directory exists, so the early returns below also remove it.
  atexit(RemoveScratch);
  set_log_analysis_info_directory(sstring(scratch.c_str()));
  GlobalsStruct* globals = NewBenchGlobals();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  ConfigNode* profile = new_ConfigNode_named(context, nullptr, "bench");
  config_set_string(context, profile, "database.options.server.database_directory", (scratch / "db").c_str());
  globals->currentProfile = profile;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    // Must run before the benchmarks, which open the table by name, and after context and the
    // profile are set.
    BuildTable();
    benchmark::RunSpecifiedBenchmarks();
  } catch (const sstring& error) {
    fprintf(stderr, "%s\n", error.text);
    return 1;
  }
  benchmark::Shutdown();
  wait_for_async_io_to_finish(context);
  // Cleared before the profile is deleted so that globals never points to a freed node. The
  // context goes later because deleting the profile still uses it.
  globals->currentProfile = nullptr;
  delete_ConfigNode(context, profile);
  delete context;
  delete globals;
  return 0;
}
