// The query utilities: operator names, aliases, opening a table under an alias, result
// column names and the widening of aggregated columns.
#include <string>

#include "config/config_access.h"
#include "core/errors.h"
#include "ssql_test_support.h"
#include "table_test_support.h"
#include "tables/table_column_lookup.h"
#include "tables/table_support.h"

namespace {

using SSQLUtilitiesTest = TableTest;

// Operator values run from 0 without gaps, so each one indexes its own name in the array. The loop
// includes SSQL_AGGREGATION_COUNT, the last entry, and 7 is the first value past it, which has to
// raise rather than return a name.
TEST_F(SSQLUtilitiesTest, AggregationOperatorNames) {
  const char* names[] = {"NONE", "SET", "SUM", "MAX", "MIN", "AVG", "COUNT"};
  for (int32_t op = 0; op <= SSQL_AGGREGATION_COUNT; op++)
    EXPECT_STREQ(SSQLQuery::AggregationOperatorToString(ts, op), names[op]);
  EXPECT_EQ(RaisedText(ts, [&] { SSQLQuery::AggregationOperatorToString(ts, 7); }),
            "Internal: Unknown aggregation operator 7 in SSQLQuery::AggregationOperatorToString()");
}

TEST_F(SSQLUtilitiesTest, QualifiersNameTheTablesOfTheStatement) {
  // Tables are numbered in statement order: t x is 0, u y is 1, v t is 2 and the unaliased u is 3.
  // The name "u" fits both 1 and 3, and the lower number wins. A qualifier that fits nothing, the
  // empty one included, gives -1.
  auto q = ParseSSQL(ts, "select a from t x join u y on x.a = y.a left join v t on y.b = t.b join u on u.c = y.c");
  struct Case {
    const char* qualifier;
    int32_t table;
  };
  // "t" is the alias of the second join, which hides the FROM table's name; a table
  // name is that of its first table, aliased or not.
  for (const Case& c : {Case{"x", 0}, Case{"y", 1}, Case{"t", 2}, Case{"v", 2}, Case{"u", 1}, Case{"z", -1},
                        Case{"", -1}})
    EXPECT_EQ(q->TableOccurrence(sstring(c.qualifier)), c.table) << c.qualifier;
  // With no alias around to hide it, the FROM table's own name finds it.
  auto plain = ParseSSQL(ts, "select a from t");
  EXPECT_EQ(plain->TableOccurrence(sstring("t")), 0);
}

TEST_F(SSQLUtilitiesTest, OpeningUnderAnAliasNamesEveryColumnOnce) {
  // Releasing the new table at once leaves the open below to load it by name. The first column's
  // table_field_name differs from its header name "id", so an overwritten value would show.
  release_table(ts, Create("people", Header({{"id", "int64"}, {"name", "varchar"}},
                                            {{"id.table_field_name", "ident"}})));
  auto q = ParseSSQL(ts, "select * from people p");
  Table* t = q->OpenTableWithAlias(ts, sstring("people"), sstring("p"), false);
  EXPECT_STREQ(t->columns[0].tableFieldName.text, "ident");  // present: left alone
  EXPECT_STREQ(t->columns[0].tableName.text, "people");
  EXPECT_STREQ(t->columns[0].tableAlias.text, "p");
  EXPECT_STREQ(t->columns[1].tableFieldName.text, "name");
  EXPECT_STREQ(t->columns[1].tableAlias.text, "p");
  // The names filled in must reach the header's config nodes as well as the column structs;
  // subnode 1 is the "name" column.
  ConfigNode* column = t->headerNode->SubnodeAt(1);
  EXPECT_STREQ(config_get_string(ts, column, "table_field_name"), "name");
  EXPECT_STREQ(config_get_string(ts, column, "table_name"), "people");
  EXPECT_STREQ(config_get_string(ts, column, "table_alias"), "p");

  // The qualifier may be the alias or the table name, and field names match without regard to
  // case. The match is on table_field_name, so "id" is not found although the header calls the
  // column that. The last argument chooses between returning -1 and raising.
  EXPECT_EQ(FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("p"), sstring("IDENT"), false), 0);
  EXPECT_EQ(FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("people"), sstring("name"), false), 1);
  EXPECT_EQ(FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("p"), sstring("Name"), false), 1);
  EXPECT_EQ(FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("q"), sstring("name"), false), -1);
  EXPECT_EQ(FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("p"), sstring("id"), false), -1);
  EXPECT_EQ(RaisedText(ts, [&] { FindColumnNumFromTableAliasAndFieldName(ts, t, sstring("p"), sstring("x"), true); }),
            "Can't find tableAlias=p, fieldName=x in table people");
  // The table is released before its header file is read, so anything written on release would be
  // caught too.
  release_table(ts, t);

  // Nothing of it is written back into the table's header file.
  EXPECT_EQ(ReadFileText(TableDir("people") / "header.cfg").find("table_alias = \"p\""), std::string::npos);
}

TEST_F(SSQLUtilitiesTest, ResultColumnNamesComeFromTheSourceTable) {
  // The query is only parsed, never executed, so it has no source table yet.
  auto q = ParseSSQL(ts, "select * from r");
  EXPECT_EQ(RaisedText(ts, [&] { q->GetResultColumnName(ts, 0); }),
            "Internal: in SSQLQuery::GetResultColumnName(), queryResultSourceTable=NULL");
  // Column b is left without a field_name, so asking for its name below must raise, though the
  // column exists.
  q->queryResultSourceTable =
      Create("r", Header({{"a", "int64"}, {"b", "int64"}, {"c", "int64"}}, {{"a.field_name", "first"},
                                                                           {"c.field_name", "third"}}));
  EXPECT_STREQ(q->GetResultColumnName(ts, 0), "first");
  EXPECT_STREQ(q->GetResultColumnName(ts, 2), "third");
  EXPECT_NE(RaisedText(ts, [&] { q->GetResultColumnName(ts, 1); }), "<nothing raised>");
  EXPECT_EQ(RaisedText(ts, [&] { q->GetResultColumnName(ts, 3); }),
            "Internal: in SSQLQuery::GetResultColumnName(), no result column 3");
  // The map goes from result column to source column: result 0 reads source 2, "third", and result
  // 1 reads source 0, "first".
  const uint32_t map[] = {2, 0};
  q->resultColumnMap = map;
  EXPECT_STREQ(q->GetResultColumnName(ts, 0), "third");
  EXPECT_STREQ(q->GetResultColumnName(ts, 1), "first");
  // The query owns its source table and deletes it.
}

TEST_F(SSQLUtilitiesTest, SumsOfNarrowIntegersBecomeWide) {
  // Each node starts at 2 bytes whatever its type, so an untouched width reads 2 and a widened one
  // reads 8.
  auto column = [&](const char* type) {
    ConfigNode* node = new_ConfigNode_named(ts, nullptr, "col");
    SetTableTextNode(ts, node, "table_field_type", type);
    SetTableIntNode(ts, node, "table_field_integer_bytes", 2);
    return node;
  };
  struct Case {
    int32_t op;
    const char* type;
    const char* typeAfter;
    int64_t bytesAfter;
  };
  // SUM and AVG set the width to 8, and int8, int16 and int32 become "int", while int64 and float
  // keep their type name. MAX, COUNT and SET change neither type nor width.
  const Case cases[] = {
      {SSQL_AGGREGATION_MAX, "int16", "int16", 2}, {SSQL_AGGREGATION_SUM, "int16", "int", 8},
      {SSQL_AGGREGATION_AVG, "int8", "int", 8},    {SSQL_AGGREGATION_SUM, "int32", "int", 8},
      {SSQL_AGGREGATION_SUM, "int64", "int64", 8}, {SSQL_AGGREGATION_SUM, "float", "float", 8},
      {SSQL_AGGREGATION_COUNT, "int8", "int8", 2}, {SSQL_AGGREGATION_SET, "int8", "int8", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.op) + c.type);
    ConfigNode* node = column(c.type);
    SSQLQuery::AdjustAggregatedColumnType(ts, node, c.op);
    EXPECT_STREQ(config_get_string(ts, node, "table_field_type"), c.typeAfter);
    EXPECT_EQ(config_get_int(ts, node, "table_field_integer_bytes"), c.bytesAfter);
    delete_ConfigNode(ts, node);
  }
  // A node with neither a type nor a width must stay empty: the adjustment may not add settings
  // that were absent.
  ConfigNode* bare = new_ConfigNode_named(ts, nullptr, "col");
  SSQLQuery::AdjustAggregatedColumnType(ts, bare, SSQL_AGGREGATION_SUM);
  EXPECT_EQ(bare->SubnodeCount(), 0);
  delete_ConfigNode(ts, bare);
}

}  // namespace
