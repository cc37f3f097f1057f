// The choice between the main table and a cross-reference table: the votes of the
// filter's and the columns' fields, the simplest group, the kinds of query and filters
// that need the main table, and the fields a filter marks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/page_descriptor.h"
#include "report/report_table_choice.h"
#include "report_test_support.h"
#include "test_support.h"

namespace {

struct ChoiceCase {
  const char* name;
  std::vector<ColumnSpec> columns;
  const char* filter;
  int64_t expected;
  uint64_t flags = 0;
  bool overview = false;  // no header: every aggregated field votes
};

TEST(ReportTableChoice, GroupsVoteOnTheFieldsTheQueryNeeds) {
  ReportProfile r;
  const ChoiceCase cases[] = {
      {"no field at all: every vote stays 0", {}, "", -1},
      {"only a constant filter", {}, "true", -1},
      {"two groups hold page and hits: the one with fewer fields", {{"page"}, {"hits"}}, "", 2},
      {"equal field counts: the lower number", {{"hits"}}, "", 1},
      {"a disabled group is never chosen", {{"agent_text"}}, "", -1},
      {"a filter field excludes the groups without it", {{"page"}, {"hits"}}, "host within 'a.example'", -1},
      {"a filter field picks the group that has it", {{"hits"}}, "host within 'a.example'", 1},
      {"under not and or too", {{"hits"}}, "not (host matches '*.example') or host within 'x'", 1},
      {"matches_regexp marks its field", {{"hits"}}, "page matches_regexp '^/a'", 2},
      {"a computed column adds no field", {{"page"}, {"", std::nullopt, true}}, "", 2},
      {"subitems_level -2 needs the rows' own values", {{"page", -2}, {"hits"}}, "", -1},
      {"another drill-down level keeps the group", {{"page", 3}, {"hits"}}, "", 2},
      {"a whole day from its start", {{"hits"}}, "date_time >= '01/Jan/2024 00:00:00'", 0},
      {"a whole day to its end", {{"hits"}}, "date_time <= '31/Jan/2024 23:59:59'", 0},
      {"a bound inside a day", {{"hits"}}, "date_time >= '01/Jan/2024 00:00:01'", -1},
      {"a strict comparison", {{"hits"}}, "date_time > '01/Jan/2024 00:00:00'", -1},
      {"a comparison on another field", {{"hits"}}, "hits < 5", -1},
      {"a computed bound has no text", {{"hits"}}, "date_time >= ('01/Jan/2024' . ' 00:00:00')", -1},
      {"a comparison deep under and/or", {{"hits"}}, "host within 'a' and (page within '/' or hits > 1)", -1},
      {"raw rows read the main table", {{"hits"}}, "", -1, ReportQueryInfo::rawRowsQuery},
      {"so do sessions", {{"hits"}}, "", -1, ReportQueryInfo::sessionQuery},
      {"and the removal of rows", {{"hits"}}, "", -1, ReportQueryInfo::removeDataQuery},
      {"other flags keep the choice", {{"hits"}}, "", 1, ReportQueryInfo::withinOnlyFilter},
      // The totals read the count field too, which no group holds.
      {"overview: a total that no group holds", {}, "", -1, 0, true},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReportQueryInfo query;
    query.flags = c.flags;
    ConfigNode* header = c.overview ? nullptr : r.Header(c.columns);
    EXPECT_EQ(choose_xref_group(r.Db(), r.ts, header, r.Filter(c.filter), &query), c.expected);
  }
}

TEST(ReportTableChoice, TheOverviewReadsAGroupOnlyWhenItHoldsEveryTotal) {
  ReportProfile r;
  ReportQueryInfo query;
  // Without the count field the group of every other total answers.
  r.p.Set("database.fields.counted.aggregation_method", "none");
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, nullptr, nullptr, &query), 4);
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, nullptr, r.Filter("page within '/'"), &query), -1);
  // A count field votes like the others: the group that lists it is the one asked.
  r.p.Set("database.fields.hits.aggregation_method", "count");
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, nullptr, nullptr, &query), 4);
  r.p.Set("database.fields.counted.aggregation_method", "count");
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, nullptr, nullptr, &query), -1);
}

TEST(ReportTableChoice, QueryFromMainTableNodeSendsEveryQueryThere) {
  ReportProfile r;
  ConfigNode* header = r.Header({{"hits"}});
  ReportQueryInfo query;
  ASSERT_EQ(choose_xref_group(r.Db(), r.ts, header, nullptr, &query), 1);
  config_set_string(r.ts, r.p.gs->root, "internal.query_from_main_table", "false");
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, header, nullptr, &query), 1);
  config_set_string(r.ts, r.p.gs->root, "internal.query_from_main_table", "true");
  EXPECT_EQ(choose_xref_group(r.Db(), r.ts, header, nullptr, &query), -1);
  ConfigNode* internal = r.p.gs->root->GetSubnode(r.ts, "internal");
  internal->DeleteNode(r.ts, internal->GetSubnode(r.ts, "query_from_main_table"));
}

TEST(ReportTableChoice, ErrorsNameTheUnknownFieldAndFilterType) {
  ReportProfile r;
  ReportQueryInfo query;
  ConfigNode* header = r.Header({{"hits"}, {"nosuch"}});
  EXPECT_EQ(RaisedText(r.ts, [&] { choose_xref_group(r.Db(), r.ts, header, nullptr, &query); }),
            "Unknown database field 'nosuch' in header");
  // A column without is_expression, and one without field_name, fail the lookup.
  ConfigNode* bare = r.Header({{"hits"}});
  bare->SubnodeAt(0)->DeleteNode(r.ts, bare->SubnodeAt(0)->GetSubnode(r.ts, "is_expression"));
  EXPECT_NE(RaisedText(r.ts, [&] { choose_xref_group(r.Db(), r.ts, bare, nullptr, &query); }), "<nothing raised>");
  // A filter that is no condition (arithmetic at its top).
  ConfigNode* sum = r.Filter("page within '/' and hits + 2");
  EXPECT_EQ(RaisedText(r.ts, [&] { choose_xref_group(r.Db(), r.ts, nullptr, sum, &query); }),
            "Unknown statistics filter type add");
}

TEST(ReportTableChoice, MarkFilterFieldsMarksTestedFieldsOnly) {
  ReportProfile r;
  int64_t count = get_number_of_database_fields(r.ts);
  std::vector<uint8_t> marks(static_cast<size_t>(count), 0);
  mark_filter_fields(r.ts, r.Filter("((page within '/') or not (hits > 3)) and agent_text matches '*bot*'"),
                     marks.data(), count);
  std::vector<uint8_t> expected(static_cast<size_t>(count), 0);
  for (const char* name : {"page", "hits", "agent_text"}) expected[static_cast<size_t>(r.Field(name))] = 1;
  EXPECT_EQ(marks, expected);

  // x within (y matches z) marks x.
  std::fill(marks.begin(), marks.end(), 0);
  mark_filter_fields(r.ts, r.Filter("page within (host matches '*.example')"), marks.data(), count);
  EXPECT_EQ(marks[static_cast<size_t>(r.Field("page"))], 1);
  EXPECT_EQ(marks[static_cast<size_t>(r.Field("host"))], 0);

  // A reference whose name is no field marks nothing, and nothing outside the array.
  ConfigNode* tree = r.Filter("host within 'a'");
  tree->GetSubnode(r.ts, "value1.database_field_name")->SetStringValue(r.ts, "nosuch");
  std::fill(marks.begin(), marks.end(), 0);
  mark_filter_fields(r.ts, tree, marks.data(), count);
  EXPECT_EQ(marks, std::vector<uint8_t>(static_cast<size_t>(count), 0));
  // A field past the end of a shorter array is not marked either.
  std::vector<uint8_t> shorter(1, 0);
  mark_filter_fields(r.ts, r.Filter("counted within '1'"), shorter.data(), 1);
  EXPECT_EQ(shorter[0], 0);
}

TEST(ReportTableChoice, FilterNeedsMainTable) {
  ReportProfile r;
  ReportQueryInfo query;
  EXPECT_FALSE(filter_needs_main_table(r.ts, nullptr, &query));
  EXPECT_FALSE(filter_needs_main_table(r.ts, r.Filter("false"), &query));
  EXPECT_FALSE(filter_needs_main_table(r.ts, r.Filter("page within '/a/'"), &query));
  EXPECT_TRUE(filter_needs_main_table(r.ts, r.Filter("not (hits >= 3)"), &query));
  query.flags = ReportQueryInfo::removeDataQuery;
  EXPECT_TRUE(filter_needs_main_table(r.ts, r.Filter("page within '/a/'"), &query));
  EXPECT_FALSE(filter_needs_main_table(r.ts, nullptr, &query));
}

}  // namespace
