// The integrity checks (check_main_table_integrity, check_itemnums_integrity) against
// damaged files of an internal_sql database: each damage, done to a copy of a sound
// database, is found (a "!!!" line and a count above 0, never an error of the run), and
// a sound database, purged of unused items or not, passes both.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "control/program_fixture.h"

namespace {

namespace fs = std::filesystem;

class DatabaseIntegrityProgramTest : public ProgramTest {
 protected:
  fs::path Main() { return data / "Databases" / "web" / "main"; }
  fs::path Items(const std::string& field) { return Main() / "items" / field; }
  fs::path MainTableFile(const char* name) { return Main() / "Tables" / "main_table" / name; }

  void BuildWeb() {
    BuildProfile("web", SampleLogLines(30));
    fs::copy(data / "Databases" / "web", scratch.path / "sound", fs::copy_options::recursive);
  }

  void Restore() {
    fs::remove_all(data / "Databases" / "web");
    fs::copy(scratch.path / "sound", data / "Databases" / "web", fs::copy_options::recursive);
  }

  // The byte offset of a column in a main-table row, and the row size, from header.cfg.
  std::pair<int64_t, int64_t> ColumnOffset(const std::string& column) {
    static const std::regex kColumn(R"(^  (\w+) = \{)");
    static const std::regex kBytes(R"re(table_field_integer_bytes = "?(\d+))re");
    int64_t offset = 0;
    int64_t found = -1;
    std::string current;
    for (const std::string& line : Lines(ReadFileText(MainTableFile("header.cfg")))) {
      std::smatch m;
      if (std::regex_search(line, m, kColumn)) current = m[1];
      if (std::regex_search(line, m, kBytes)) {
        if (current == column) found = offset;
        offset += std::stoll(m[1]);
      }
    }
    EXPECT_GE(found, 0) << column;
    return {found, offset};
  }

  // Writes a 4-byte cell of a main-table row in place.
  void SetCell(int64_t row, const std::string& column, int32_t value) {
    auto [offset, rowSize] = ColumnOffset(column);
    std::fstream file(MainTableFile("data.tbl"), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(row * rowSize + offset);
    file.write(reinterpret_cast<const char*>(&value), 4);
  }

  int64_t Word(const fs::path& file, int64_t index) {
    int64_t value = 0;
    std::ifstream in(file, std::ios::binary);
    in.seekg(index * 8);
    in.read(reinterpret_cast<char*>(&value), 8);
    return value;
  }

  void SetWord(const fs::path& file, int64_t index, int64_t value) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(index * 8);
    out.write(reinterpret_cast<const char*>(&value), 8);
  }

  void Cut(const fs::path& file, int64_t keep) { fs::resize_file(file, static_cast<uintmax_t>(keep)); }

  // The errors a check counted (its last line), with its output.
  int64_t Errors(const char* action, std::string& output) {
    output = Ok({"-p", "web", "-a", action}).output;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(output, m, std::regex(R"((\d+) errors found\n\s*$)"))) << output;
    return m.empty() ? -1 : std::stoll(m[1]);
  }
};

TEST_F(DatabaseIntegrityProgramTest, DamagedTablesAndDictionariesAreFound) {
  BuildWeb();
  struct Damage {
    const char* what;
    const char* check;
    std::function<void()> apply;
  };
  const int64_t pages = Word(Items("page") / "header", 1);
  ASSERT_GT(pages, 3);
  const std::vector<Damage> damages = {
      {"a negative item number", "cmti", [&] { SetCell(2, "page", -5); }},
      {"item number 0", "cmti", [&] { SetCell(2, "page", 0); }},
      {"a number past the dictionary", "cmti", [&] { SetCell(2, "page", static_cast<int32_t>(pages + 10)); }},
      {"a data file cut inside a row", "cmti",
       [&] { Cut(MainTableFile("data.tbl"), static_cast<int64_t>(fs::file_size(MainTableFile("data.tbl"))) - 3); }},
      {"a data file of garbage", "cmti",
       [&] {
         std::string garbage(fs::file_size(MainTableFile("data.tbl")), '\x7f');
         WriteFileText(MainTableFile("data.tbl"), garbage);
       }},
      {"a header of garbage", "cmti", [&] { WriteFileText(MainTableFile("header.cfg"), "header = { \x01\x02 ((("); }},
      {"a dictionary's offsets cut short", "cii", [&] { Cut(Items("page") / "offsets_by_num", 16); }},
      {"a dictionary's pool cut short", "cii", [&] { Cut(Items("page") / "pool", 12); }},
      {"a dictionary's hash slots lost", "cii",
       [&] {
         std::string zeros(fs::file_size(Items("page") / "nums_by_item"), '\0');
         WriteFileText(Items("page") / "nums_by_item", zeros);
       }},
      {"a header counting more items than there are", "cii",
       [&] { SetWord(Items("page") / "header", 1, pages + 100000); }},
      {"two numbers of one text", "cii",
       [&] { SetWord(Items("page") / "offsets_by_num", 3, Word(Items("page") / "offsets_by_num", 2)); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    Restore();
    damage.apply();
    std::string output;
    EXPECT_GT(Errors(damage.check, output), 0) << output;
    EXPECT_TRUE(Contains(output, "!!!")) << output;
  }
}

// A purge takes unused items out of the dictionaries: the numbers they had name no item
// any more, which is sound; a main-table row that names one is not.
TEST_F(DatabaseIntegrityProgramTest, APurgedDictionaryIsSoundAndARowNamingAPurgedNumberIsNot) {
  BuildProfile("web", SampleLogLines(40));
  Ok({"-p", "web", "-a", "rdd", "-f", "page within \"/presentations/\"", "volatile.purge_unused_items", "true"});
  std::string output;
  EXPECT_EQ(Errors("cii", output), 0) << output;
  EXPECT_EQ(Errors("cmti", output), 0) << output;
  // A number of the page dictionary that the purge took back.
  int64_t pages = Word(Items("page") / "header", 1);
  int64_t purged = 0;
  for (int64_t n = 2; n <= pages && purged == 0; n++)
    if (Word(Items("page") / "offsets_by_num", n) == 0) purged = n;
  ASSERT_GT(purged, 0) << "the purge must have taken some page back";
  SetCell(0, "page", static_cast<int32_t>(purged));
  EXPECT_EQ(Errors("cmti", output), 1) << output;
  EXPECT_TRUE(Contains(output, "itemnum=" + std::to_string(purged))) << output;
}

}  // namespace
