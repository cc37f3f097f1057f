// The column model and the cell texts every table shares: header normalisation, column
// lookup, text conversion, dump, comparison and row iteration.
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "config/cfg_format.h"
#include "core/file_io.h"
#include "table_test_support.h"

namespace {

// One header to normalise: column "a" of the given type, followed by an int8 column "z" whose
// offset shows how wide "a" became. The expected keys are texts because the normalised header
// holds its values as strings.
struct HeaderCase {
  const char* type;
  std::vector<std::pair<std::string, std::string>> extra;  // keys of column "a"
  int32_t code;
  int64_t width;
  const char* bytesKey;      // table_field_integer_bytes afterwards, null when absent
  const char* bigEndianKey;  // table_field_integer_is_big_endian afterwards
};

// Gives null for an absent key, so a test can tell a key that was not added from one that has a
// value. The key must be zero-terminated, as its length comes from strlen.
const char* KeyText(ThreadStruct* ts, ConfigNode* column, const char* key) {
  ConfigNode* n = column->FindDirectSubnode(ts, key, strlen(key));
  return n == nullptr ? nullptr : n->GetStringValue(ts);
}

}  // namespace

TEST_F(TableTest, ReadHeaderNormalisesEveryColumnType) {
  // A plain int is 8 bytes wide unless told otherwise: integer_bits 32 gives 32 / 8 = 4,
  // integer_bits 0 counts as not given, and table_field_integer_bytes 2 wins over integer_bits 64.
  // The int16 case goes in with a big-endian flag of "true" and comes out with "false": its flag
  // is rewritten, whereas a plain int with that flag is refused in the next test. A varchar gets
  // the integer keys too, the item number types do not, although they are just as wide.
  const HeaderCase cases[] = {
      {"custom_itemnum", {}, TABLE_COLUMN_CUSTOM_ITEMNUM, 8, nullptr, nullptr},
      {"database_itemnum", {}, TABLE_COLUMN_DATABASE_ITEMNUM, 8, nullptr, nullptr},
      {"varchar", {}, TABLE_COLUMN_VARCHAR, 8, "8", "false"},
      {"int8", {}, TABLE_COLUMN_INT, 1, "1", "false"},
      {"int16", {{"a.table_field_integer_is_big_endian", "true"}}, TABLE_COLUMN_INT, 2, "2", "false"},
      {"int32", {}, TABLE_COLUMN_INT, 4, "4", "false"},
      {"int64", {}, TABLE_COLUMN_INT, 8, "8", "false"},
      {"int", {}, TABLE_COLUMN_INT, 8, "8", "false"},
      {"int", {{"a.integer_bits", "32"}}, TABLE_COLUMN_INT, 4, "4", "false"},
      {"int", {{"a.integer_bits", "0"}}, TABLE_COLUMN_INT, 8, "8", "false"},
      {"int", {{"a.table_field_integer_bytes", "2"}, {"a.integer_bits", "64"}}, TABLE_COLUMN_INT, 2, "2", "false"},
      {"float", {}, TABLE_COLUMN_FLOAT, 8, nullptr, nullptr},
  };
  for (const HeaderCase& hc : cases) {
    // Several cases share the type int, so the trace adds the first extra key to tell them apart.
    SCOPED_TRACE(std::string(hc.type) + (hc.extra.empty() ? "" : " + " + hc.extra[0].first));
    LocalFileTable* t = InMemory(Header({{"a", hc.type}, {"z", "int8"}}, hc.extra), 0);
    // Stops the test on a wrong count, before columns[0] and columns[1] are read.
    ASSERT_EQ(t->numColumns, 2);
    EXPECT_EQ(t->columns[0].type, hc.code);
    EXPECT_EQ(t->columns[0].width, hc.width);
    EXPECT_EQ(t->columns[0].isFloat, hc.code == TABLE_COLUMN_FLOAT);
    // Columns are packed without padding: after an int16 "a", "z" starts at offset 2 and the row
    // is 2 + 1 = 3 bytes long.
    EXPECT_EQ(t->columns[1].offset, static_cast<uint64_t>(hc.width));
    EXPECT_EQ(t->rowSize, static_cast<uint64_t>(hc.width + 1));
    ConfigNode* a = t->headerNode->SubnodeAt(0);
    const char* bytes = KeyText(ts, a, "table_field_integer_bytes");
    const char* bigEndian = KeyText(ts, a, "table_field_integer_is_big_endian");
    if (hc.bytesKey == nullptr) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(bigEndian, nullptr);
    } else {
      ASSERT_NE(bytes, nullptr);
      EXPECT_STREQ(bytes, hc.bytesKey);
      ASSERT_NE(bigEndian, nullptr);
      EXPECT_STREQ(bigEndian, hc.bigEndianKey);
    }
    release_table(ts, t);
  }
}

TEST_F(TableTest, ReadHeaderRefusesBadColumns) {
  struct Bad {
    std::vector<std::pair<std::string, std::string>> cols;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expectedStart;
  };
  // Type names are case-sensitive, the stored byte order must match the machine's, and 3 is not an
  // accepted integer size. The last text is the bare name of a language message, which the test at
  // the end of these looks up in the shipped module.
  const Bad cases[] = {
      {{{"a", "Int"}}, {}, "Unknown table_field_type: 'Int' in memtable"},
      {{{"a", "int"}}, {{"a.table_field_integer_is_big_endian", "true"}},
       "Error in table memtable; endian of column a does not match native machine endian.  This table "
       "must have been created on a different hardware platform, and cannot be used on this one.  "
       "Rebuild the database to fix this."},
      {{{"a", "int"}}, {{"a.table_field_integer_bytes", "3"}}, "$lang_messages.ERROR_INVALID_TABLE_INTEGER_SIZE"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.expectedStart);
    ConfigNode* header = Header(b.cols, b.extra);
    // The error comes while the table is being made, so the delete runs only for a table that was
    // wrongly accepted. The whole text is compared, not just its beginning.
    EXPECT_EQ(Raised([&] { delete InMemory(header, 0); }), b.expectedStart);
  }
  // A column without a type is an old-style header, whatever else it holds.
  ConfigNode* header = Header({{"a", "int8"}});
  // Puts "b" into the header as a plain value, with no type below it, next to the valid column
  // "a".
  new_ConfigNode_child_with_value(ts, header, "b", true, true, "");
  std::string text = Raised([&] { delete InMemory(header, 0); });
  // rfind from position 0 can match at the start alone, so the header text printed after the brace
  // is left open.
  EXPECT_EQ(text.rfind("Detected old-style header: header = {", 0), 0u) << text;
}

TEST_F(TableTest, ColumnNumbersFollowNamesFieldNamesAndPrefixes) {
  ConfigNode* header = Header({{"t1:a", "int8"}, {"b", "int8"}, {"t2:a", "int8"}},
                              {{"t1:a.table_field_name", "x"}, {"b.field_name", "bf"}});
  LocalFileTable* t = InMemory(header, 0);
  // A column is found by its node name, by its field name and by the part after the prefix. Both
  // t1:a and t2:a end in "a", and the first one wins, giving 0. Letter case counts, so "A" gives
  // -1, as does an unknown name.
  const std::pair<const char*, int32_t> lookups[] = {
      {"t1:a", 0}, {"x", 0}, {"a", 0}, {"b", 1}, {"bf", 1}, {"t2:a", 2}, {"zz", -1}, {"A", -1}};
  for (const auto& [name, expected] : lookups) EXPECT_EQ(t->GetColumnNumber(ts, name), expected) << name;
  // A table_field_name replaces the node name here; column 2 has none and keeps its full name,
  // prefix included.
  EXPECT_STREQ(t->GetColumnName(0), "x");
  EXPECT_STREQ(t->GetColumnName(2), "t2:a");
  release_table(ts, t);
}

TEST_F(TableTest, CellTextsShowNullsAndSignedNumbers) {
  // The 4 does not set the row count: rows come into being as cells are set, and the dump below
  // reports 3.
  LocalFileTable* t = InMemory(Header({{"i", "int8"},
                                       {"n", "int64"},
                                       {"f", "float"},
                                       {"s", "varchar"},
                                       {"ci", "custom_itemnum"},
                                       {"di", "database_itemnum"}}),
                               4);
  t->SetIntCell(ts, 0, 0, -5);
  t->SetIntCell(ts, 0, 1, kTableNullInt);
  t->SetFloatCell(ts, 0, 2, kTableNullFloat);
  t->SetStringCell(ts, 0, 3, nullptr);
  t->SetIntCell(ts, 0, 4, kTableNullInt);
  t->SetIntCell(ts, 0, 5, 7);
  t->SetIntCell(ts, 1, 0, 12);
  t->SetIntCell(ts, 1, 1, -9000000000);
  t->SetFloatCell(ts, 1, 2, std::numeric_limits<double>::quiet_NaN());
  t->SetStringCell(ts, 1, 3, "text");
  t->SetIntCell(ts, 1, 4, 3);
  t->SetIntCell(ts, 1, 5, kTableNullInt);
  // Row 2 gets nothing but its float, so the dump shows what cells that were not set look like:
  // numbers read as 0 and the varchar as "text", the one string stored.
  t->SetFloatCell(ts, 2, 2, 2.5);

  // A null reads as NULL except in the custom_itemnum column, where the null value itself is
  // printed as a number. NaN counts as null as well. -9000000000 does not fit 32 bits, so it also
  // checks the 64-bit conversion.
  const char* expected[2][6] = {{"-5", "NULL", "NULL", "NULL", "9223372036854775807", "7"},
                                {"12", "-9000000000", "NULL", "text", "3", "NULL"}};
  for (int row = 0; row < 2; row++)
    for (uint32_t col = 0; col < 6; col++)
      EXPECT_STREQ(t->GetCellValueAsString(ts, row, col, false), expected[row][col]) << row << "," << col;
  EXPECT_STREQ(t->GetCellValueAsString(ts, 2, 2, false), "2.5");

  std::ostringstream dump;
  // The dump has its own view of nulls: a custom_itemnum null is NULL here, while the null float
  // and NaN are printed as numbers. It also shows custom item numbers twice, as quoted text and as
  // the raw number in brackets.
  t->Dump(ts, &dump);
  EXPECT_EQ(dump.str(),
            "==== DUMPING TABLE 'memtable' (3 rows):\n"
            "  Columns: int i, int n, float f, varchar s, custom_itemnum ci, database_itemnum di\n"
            "  [-5, NULL, 1.79769e+308, NULL, NULL, 7]\n"
            "  [12, -9000000000, nan, text, \"3\" [3], NULL]\n"
            "  [0, 0, 2.5, text, \"0\" [0], 0]\n"
            "==== END DUMP OF 'memtable'\n");

  EXPECT_EQ(Raised([&] { t->SetCellValueAsString(ts, 0, 0, "x"); }),
            "Attempt to set value of cell (0, 0) in table memtable to the string value 'x', but it is an integer column");
  EXPECT_EQ(Raised([&] { t->SetCellValueAsString(ts, 0, 2, "x"); }),
            "Attempt to set value of cell (0, 2) in table memtable to the string value 'x', but it is an float column");
  // Column 3 is the varchar, whose type code 5 appears in the message; 6 below belongs to no
  // column type.
  EXPECT_EQ(Raised([&] { t->SetCellValueAsString(ts, 0, 3, "x"); }),
            "Internal Error: Unknown table column type 5 in SetCellValueAsString()");
  EXPECT_EQ(Raised([&] { Table::TableColumnTypeToString(ts, 6); }),
            "Unknown table column type 6 in Table::TableColumnTypeToString()");
  release_table(ts, t);
}

TEST_F(TableTest, ResolvedItemNumbersNeedAFieldUnlessRaw) {
  ConfigNode* commandLine = new_ConfigNode_named(ts, nullptr, "command_line");
  new_ConfigNode_child_with_value(ts, commandLine, "resolve_sql_itemnums", true, true, "true");
  // Must be set before the table is made, since the table takes resolveSqlItemnums from it at that
  // point.
  c.gs->commandLine = commandLine;
  LocalFileTable* t = InMemory(Header({{"di", "database_itemnum"}}), 1);
  EXPECT_TRUE(t->resolveSqlItemnums);
  t->SetIntCell(ts, 0, 0, 42);
  // With true as the last argument the stored number is returned as it is. With false the number
  // would have to be resolved through the column's database field, which is -1 here, so the call
  // raises.
  EXPECT_STREQ(t->GetCellValueAsString(ts, 0, 0, true), "42");
  EXPECT_EQ(Raised([&] { t->GetCellValueAsString(ts, 0, 0, false); }),
            "Internal: Table::GetCellValueAsString(); columnDbfieldnums[0]: -1");
  release_table(ts, t);
  // Clears the shared pointer before the node is deleted, so that it does not point at freed
  // memory.
  c.gs->commandLine = nullptr;
  delete_ConfigNode(ts, commandLine);
}

TEST_F(TableTest, IterationAndComparison) {
  LocalFileTable* empty1 = InMemory(Header({{"a", "int8"}, {"s", "varchar"}}), 0);
  LocalFileTable* empty2 = InMemory(Header({{"a", "int8"}, {"s", "varchar"}}), 0);
  // Carries the position from GetFirstRowNum to GetNextRowNum. Both return kTableNullInt when
  // there is no row left, which for an empty table is at once.
  TableIterationState state;
  EXPECT_EQ(empty1->GetFirstRowNum(ts, &state), kTableNullInt);
  EXPECT_TRUE(empty1->HasSameContents(ts, empty2));

  LocalFileTable* a = InMemory(Header({{"a", "int8"}, {"s", "varchar"}}), 0);
  LocalFileTable* b = InMemory(Header({{"a", "int8"}, {"s", "varchar"}}), 0);
  for (LocalFileTable* t : {a, b})
    for (int row = 0; row < 3; row++) {
      // Gives -5, -4 and -3, so the comparisons below work on negative numbers.
      t->SetIntCell(ts, row, 0, row - 5);
      t->SetStringCell(ts, row, 1, row == 1 ? "same" : "x");
    }
  std::vector<int64_t> rows;
  for (int64_t r = a->GetFirstRowNum(ts, &state); r != kTableNullInt; r = a->GetNextRowNum(ts, &state)) {
    EXPECT_TRUE(a->PrepareRow(ts, r));
    // A file table is its own base table, so row numbers map to themselves.
    EXPECT_EQ(a->GetBaseTable(ts), a);
    EXPECT_EQ(a->GetBaseRowNum(ts, r), r);
    rows.push_back(r);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(a->GetNumIterationRows(ts), 3);
  EXPECT_TRUE(a->HasSameContents(ts, b));

  // Negative numbers compare by value, not as empty texts.
  b->SetIntCell(ts, 2, 0, -7);
  EXPECT_FALSE(a->HasSameContents(ts, b));
  // Restores row 2 to 2 - 5 = -3, leaving the string as the one difference.
  b->SetIntCell(ts, 2, 0, -3);
  b->SetStringCell(ts, 1, 1, "other");
  EXPECT_FALSE(a->HasSameContents(ts, b));
  b->SetStringCell(ts, 1, 1, "same");
  EXPECT_TRUE(a->HasSameContents(ts, b));
  // Compared in both directions, because the extra row must be noticed whichever table is the
  // longer one.
  b->SetIntCell(ts, 3, 0, 1);  // one more row
  EXPECT_FALSE(a->HasSameContents(ts, b));
  EXPECT_FALSE(b->HasSameContents(ts, a));
  EXPECT_FALSE(a->HasSameContents(ts, empty1));
  for (LocalFileTable* t : {empty1, empty2, a, b}) release_table(ts, t);
}

TEST_F(TableTest, ShippedLanguageModuleHasTheTableMessages) {
  sstring text = ReadWholeFileToString(ts, sstring((std::string(QUORLIN_SOURCE_DIR) + "/VedIvuzidarInfo/language/english/lang_messages.cfg").c_str()));
  ConfigNode* messages = new_ConfigNode_named(ts, nullptr, "lang_messages");
  ParseConfigText(ts, messages, text.text, "lang_messages.cfg", CFG_MODE_NO_NAME_CHECK);
  // Messages that table code raises by name. Each must exist and use its first parameter, or the
  // error would lose the detail passed with it.
  for (const char* key : {"ERROR_INVALID_TABLE_NAME", "ERROR_INVALID_TABLE_COLUMN_NAME",
                          "ERROR_INVALID_TABLE_INTEGER_SIZE", "ERROR_TABLE_STRING_RECORD_DAMAGED",
                          "ERROR_INVALID_INDEX_NAME", "ERROR_TABLE_COLUMN_NOT_FOUND",
                          "ERROR_INTERNAL_MISC"}) {
    ConfigNode* n = messages->FindDirectSubnode(ts, key, strlen(key));
    ASSERT_NE(n, nullptr) << key;
    EXPECT_NE(std::string(n->GetStringValue(ts)).find("$volatile.param1"), std::string::npos) << key;
  }
  delete_ConfigNode(ts, messages);
}
