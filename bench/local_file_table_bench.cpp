// Local table throughput: appending 10 M rows of six 8-byte integer columns and one
// varchar column, then scanning the table summing one column (and all six). Beside
// each, a baseline measured in the same run on the same bytes: stdio writes of the same
// rows and strings, an fread scan of data.tbl, and a sum over a std::vector holding
// the rows. Rows per second (items) and cells per second are reported, and the bytes
// per row the table takes on disk. Files live in a scratch folder removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/thread_struct.h"
#include "tables/table_factory.h"

namespace fs = std::filesystem;

namespace {

const int64_t kRows = 10000000;
const int kIntColumns = 6;
// Six 8-byte integers plus 8 bytes for the varchar cell make 56 bytes. The fread and vector
// baselines step through data.tbl with this stride from byte 0, so it must match the table's row
// layout.
const int64_t kRowBytes = kIntColumns * 8 + 8;
const uint32_t kSummedColumn = 3;

fs::path scratch;
ThreadStruct* context = nullptr;

fs::path TableFolder() { return scratch / "db" / "main" / "Tables" / "bench"; }
fs::path BaselineData() { return scratch / "baseline.tbl"; }
fs::path BaselineStrings() { return scratch / "baseline_strings"; }

// Gives each cell a value that can be recomputed from its position, negative ones included: in
// column 3, row 0 holds -5000000 and row 1250000 holds 0. The largest, in column 5 of the last
// row, is 54999994.
int64_t CellValue(int64_t row, int column) { return row * (column + 1) - 5000000; }

// The varchar values: a handful of distinct lengths, as log fields have.
const char* StringValue(int64_t row, char* buffer) {
  // The modulus makes the strings repeat every 100,000 rows: row 123456 gives "item-23456". The
  // longest takes 10 characters and a NUL, well inside the 32 bytes that callers must supply.
  snprintf(buffer, 32, "item-%lld", static_cast<long long>(row % 100000));
  return buffer;
}

// Columns are added in cell order, n0 to n5 and then s, so the varchar column has index
// kIntColumns. The caller owns the returned node and must delete it.
ConfigNode* BenchHeader() {
  ConfigNode* header = new_ConfigNode_named(context, nullptr, "header");
  for (int c = 0; c < kIntColumns; c++) {
    std::string name = "n" + std::to_string(c);
    ConfigNode* column = new_ConfigNode_child_with_value(context, header, name.c_str(), true, true, "");
    new_ConfigNode_child_with_value(context, column, "table_field_type", true, true, "int");
  }
  ConfigNode* text = new_ConfigNode_child_with_value(context, header, "s", true, true, "");
  new_ConfigNode_child_with_value(context, text, "table_field_type", true, true, "varchar");
  return header;
}

// Recomputes the sum from CellValue rather than from stored data, so a scan that misreads the file
// is caught. For column 3 it is 149,999,980,000,000, far within int64_t.
int64_t ExpectedSum() {
  int64_t sum = 0;
  for (int64_t row = 0; row < kRows; row++) sum += CellValue(row, kSummedColumn);
  return sum;
}

// Leaves its last table on disk, because the scan cases read that table and its data.tbl.
void AppendTable(benchmark::State& state) {
  char text[32];
  for (auto _ : state) {
    // Each iteration starts without the previous table; the drop and the header construction are
    // part of the measured time.
    Table::DropTable(context, "bench", false);
    ConfigNode* header = BenchHeader();
    LocalFileTable* table = NewLocalFileTable(context, header, "bench", false, false, nullptr, false, 0);
    delete_ConfigNode(context, header);
    for (int64_t row = 0; row < kRows; row++) {
      // No call adds a row: setting a cell in the row just past the end has to extend the table,
      // and ScanTable later checks that numRows reached kRows.
      for (int c = 0; c < kIntColumns; c++) table->SetIntCell(context, row, c, CellValue(row, c));
      table->SetStringCell(context, row, kIntColumns, StringValue(row, text));
    }
    release_table(context, table);
  }
  // Pending writes must end before the file sizes are read below. This wait comes after the timed
  // loop.
  wait_for_async_io_to_finish(context);
  int64_t bytes = 0;
  // Counts every regular file directly in the table's folder, not just data.tbl, so string storage
  // is included in the bytes per row.
  for (const auto& entry : fs::directory_iterator(TableFolder()))
    if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["disk_bytes_per_row"] = static_cast<double>(bytes) / kRows;
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows * (kIntColumns + 1)), benchmark::Counter::kIsRate);
}

// The same rows and strings written with stdio: the cost of the bytes alone.
void AppendBaselineStdio(benchmark::State& state) {
  char text[32];
  std::vector<char> row(kRowBytes);
  for (auto _ : state) {
    FILE* data = fopen(BaselineData().c_str(), "wbe");
    FILE* strings = fopen(BaselineStrings().c_str(), "wbe");
    int64_t stringsEnd = 0;
    for (int64_t r = 0; r < kRows; r++) {
      for (int c = 0; c < kIntColumns; c++) {
        int64_t v = CellValue(r, c);
        memcpy(row.data() + 8 * c, &v, 8);
      }
      const char* s = StringValue(r, text);
      int64_t length = static_cast<int64_t>(strlen(s));
      // Each string is stored as an 8-byte length, its characters and a NUL, while the row keeps
      // only its starting offset. "item-0" takes 8 + 6 + 1 = 15 bytes, so row 1 stores offset 15.
      fwrite(&length, 8, 1, strings);
      fwrite(s, 1, static_cast<size_t>(length + 1), strings);
      memcpy(row.data() + 8 * kIntColumns, &stringsEnd, 8);
      stringsEnd += 8 + length + 1;
      fwrite(row.data(), 1, row.size(), data);
    }
    fclose(data);
    fclose(strings);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Opens the existing table with no header and sums through GetIntCell. The expected sum is worked
// out before timing starts, and only the single-column scan is checked against it.
void ScanTable(benchmark::State& state, bool allColumns) {
  LocalFileTable* table = NewLocalFileTable(context, nullptr, "bench", false, true, nullptr, false, 0);
  if (table->numRows != kRows) state.SkipWithError("run AppendTable first");
  int64_t expected = allColumns ? 0 : ExpectedSum();
  for (auto _ : state) {
    int64_t sum = 0;
    int64_t rows = table->GetNumRows();
    if (allColumns) {
      for (int64_t row = 0; row < rows; row++)
        for (uint32_t c = 0; c < kIntColumns; c++) sum += table->GetIntCell(context, row, c, false);
    } else {
      for (int64_t row = 0; row < rows; row++) sum += table->GetIntCell(context, row, kSummedColumn, false);
    }
    // Keeps the compiler from discarding the loop, which matters most for the all-columns scan,
    // where nothing else reads the sum.
    benchmark::DoNotOptimize(sum);
    if (!allColumns && sum != expected) state.SkipWithError("wrong sum");
  }
  release_table(context, table);
  int64_t cells = allColumns ? kIntColumns : 1;
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows * cells), benchmark::Counter::kIsRate);
}

void ScanTableOneColumn(benchmark::State& state) { ScanTable(state, false); }
void ScanTableAllColumns(benchmark::State& state) { ScanTable(state, true); }

// fread of data.tbl in 1 MiB pieces, summing the same column: the file read alone.
void ScanBaselineFread(benchmark::State& state) {
  fs::path path = TableFolder() / "data.tbl";
  // Rounds down to whole rows: 1048576 / 56 gives 18724 rows, or 1048544 bytes. No row is then
  // split between two full reads.
  const int64_t rowsPerPiece = (int64_t{1} << 20) / kRowBytes;
  std::vector<char> piece(static_cast<size_t>(rowsPerPiece * kRowBytes));
  int64_t expected = ExpectedSum();
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "rbe");
    int64_t sum = 0;
    size_t got;
    while ((got = fread(piece.data(), 1, piece.size(), f)) > 0) {
      int64_t rows = static_cast<int64_t>(got) / kRowBytes;
      for (int64_t r = 0; r < rows; r++) {
        int64_t v;
        // Column 3 starts at byte 24 of the row. Copying the bytes out avoids reading an int64_t
        // through a char buffer.
        memcpy(&v, piece.data() + r * kRowBytes + 8 * kSummedColumn, 8);
        sum += v;
      }
    }
    fclose(f);
    benchmark::DoNotOptimize(sum);
    if (sum != expected) state.SkipWithError("wrong sum");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

// The rows already in memory (a std::vector): the memory-speed ceiling.
void ScanBaselineVector(benchmark::State& state) {
  fs::path path = TableFolder() / "data.tbl";
  // Holds the whole 560,000,000 bytes, loaded before the timed loop so that no file reading is
  // measured.
  std::vector<char> rows(static_cast<size_t>(kRows * kRowBytes));
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr || fread(rows.data(), 1, rows.size(), f) != rows.size()) state.SkipWithError("no data.tbl");
  if (f != nullptr) fclose(f);
  int64_t expected = ExpectedSum();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int64_t r = 0; r < kRows; r++) {
      int64_t v;
      memcpy(&v, rows.data() + r * kRowBytes + 8 * kSummedColumn, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    if (sum != expected) state.SkipWithError("wrong sum");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
}

// Runs at exit, including after main's early returns once it is registered. The error_code
// overload reports failure without throwing, which matters in an exit handler.
void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

// Registration order matters: the scans below need the table this case writes, so a filter that
// leaves it out leaves them nothing to read.
BENCHMARK(AppendTable)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(AppendBaselineStdio)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(ScanTableOneColumn)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ScanTableAllColumns)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ScanBaselineFread)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ScanBaselineVector)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so scratch must be set from templ only
  // afterwards.
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  set_log_analysis_info_directory(sstring(scratch.c_str()));
  GlobalsStruct* globals = new GlobalsStruct();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  ConfigNode* profile = new_ConfigNode_named(context, nullptr, "bench");
  // This directory must agree with TableFolder, which looks for the table files under scratch /
  // "db".
  config_set_string(context, profile, "database.options.server.database_directory", (scratch / "db").c_str());
  globals->currentProfile = profile;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const sstring& error) {
    fprintf(stderr, "%s\n", error.text);
    return 1;
  }
  benchmark::Shutdown();
  // Writes must finish while the context still exists and before the exit handler removes the
  // folder.
  wait_for_async_io_to_finish(context);
  // Clears the pointer before the profile is freed, so globals never holds a dangling one. The
  // context, built on globals, is deleted before it.
  globals->currentProfile = nullptr;
  delete_ConfigNode(context, profile);
  delete context;
  delete globals;
  return 0;
}
