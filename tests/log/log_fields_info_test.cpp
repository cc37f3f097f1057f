// The log field descriptions: types, roles, the derived fields they add, the token map,
// and the services that format readers use to make fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/errors.h"
#include "log/log_field_info.h"
#include "log/log_fields_info.h"
#include "log_test_support.h"

namespace {

class LogFieldsInfoTest : public LogProfileTest {
 protected:
  ConfigNode* Fields() { return profile->GetSubnode(ts, "log.fields"); }
  std::vector<std::string> FieldNames() {
    get_log_fields_info(ts);
    std::vector<std::string> names;
    for (int64_t i = 0; i < Fields()->NumNodes(ts); i++) names.push_back(Fields()->SubnodeAt(i)->GetName());
    return names;
  }
};

TEST_F(LogFieldsInfoTest, TypesAreReadWithoutRegardToCaseAndRolesExactly) {
  UseProfile(Field("a", "PAGE", 1) + Field("b", "", 2) + Field("c", "url", 3, 0, "        hierarchy_dividers = \"/\"\n") +
             Field("d", "hierarchical", 4, 0, "        hierarchy_dividers = \"|\"\n        left_to_right = \"false\"\n"));
  LogFieldsInfo* info = get_log_fields_info(ts);
  EXPECT_EQ(info->GetFieldInfo(0)->GetType(ts), kLogFieldPage);
  // The page role is given by the exact type name only.
  EXPECT_EQ(info->page, -1);
  EXPECT_EQ(info->GetFieldInfo(1)->GetType(ts), kLogFieldFlat);
  EXPECT_EQ(info->GetFieldInfo(1)->GetHierarchyDividers(ts), sstring("/"));
  // A URL is divided at its path and query whatever its dividers say.
  EXPECT_EQ(info->GetFieldInfo(2)->GetHierarchyDividers(ts), sstring("/?"));
  EXPECT_EQ(info->url, 2);
  EXPECT_EQ(info->GetFieldInfo(3)->GetHierarchyDividers(ts), sstring("|"));
  EXPECT_FALSE(info->GetFieldInfo(3)->GetLeftToRight(ts));
  EXPECT_TRUE(info->GetFieldInfo(2)->GetLeftToRight(ts));

  // A type outside the table, and a hierarchical field without dividers, are refused.
  UseProfile(Field("bad", "string", 1));
  EXPECT_EQ(RaisedMessage(ts, [&] { get_log_fields_info(ts); }), "$lang_messages.ERROR_UNKNOWN_LOG_FIELD_TYPE");
  EXPECT_EQ(GetErrorParameter(ts, 1), sstring("string"));
  EXPECT_EQ(GetErrorParameter(ts, 2), sstring("bad"));
  UseProfile(Field("tree", "hierarchical", 1));
  EXPECT_EQ(RaisedMessage(ts, [&] { get_log_fields_info(ts); }),
            "No hierarchy_dividers specified for hierarchical field tree");
}

TEST_F(LogFieldsInfoTest, DateAndTimeMakeADateTimeWithItsDerivedFields) {
  UseProfile(Field("date", "date", 1) + Field("hhmmss", "time", 2));
  EXPECT_EQ(FieldNames(), (std::vector<std::string>{"date", "hhmmss", "date_time", "day_of_week", "hour_of_day",
                                                    "day_of_year", "week_of_year"}));
  EXPECT_STREQ(config_get_string(ts, Fields(), "date_time.type"), "date_time");
  EXPECT_STREQ(config_get_string(ts, Fields(), "date_time.derived_from_1"), "date");
  EXPECT_STREQ(config_get_string(ts, Fields(), "date_time.derived_from_2"), "hhmmss");
  EXPECT_STREQ(config_get_string(ts, Fields(), "week_of_year.derived_from_1"), "date_time");
  LogFieldsInfo* info = get_log_fields_info(ts);
  EXPECT_EQ(info->time, 1);
  EXPECT_EQ(info->dateTime, 2);
  EXPECT_TRUE(IsDateTimeLogField(ts, 2));
  EXPECT_FALSE(IsDateTimeLogField(ts, 0));
  EXPECT_FALSE(IsDateTimeLogField(ts, -1));
  EXPECT_EQ(info->GetRule(info->hourOfDay), LogFieldRule::kHourOfDay);
  EXPECT_EQ(info->GetRule(info->dayOfYear), LogFieldRule::kWeekOrDayOfYear);

  // A field named date_time of another type is made a date_time field.
  UseProfile(Field("date_time", "flat", 1));
  get_log_fields_info(ts);
  EXPECT_STREQ(config_get_string(ts, Fields(), "date_time.type"), "date_time");
  EXPECT_EQ(get_log_fields_info(ts)->GetFieldInfo(0)->GetType(ts), kLogFieldDateTime);
}

// The derived fields a refresh adds to log.fields are its own doing: the descriptions stay
// current after it, and each field is read twice (the pass that adds and the one that
// settles), not once more at the next use. A change made afterwards is still seen.
TEST_F(LogFieldsInfoTest, TheFieldsARefreshAddsLeaveItCurrent) {
  UseProfile(Field("date", "date", 1) + Field("hhmmss", "time", 2) + Field("agent", "agent", 3));
  LogFieldsInfo* info = get_log_fields_info(ts);
  const uint64_t read = info->descriptionsRead;
  // The three fields, then every field with those added.
  EXPECT_EQ(read, 3u + static_cast<uint64_t>(Fields()->NumNodes(ts)));
  for (int i = 0; i < 3; i++) get_log_fields_info(ts);
  EXPECT_EQ(info->descriptionsRead, read);

  config_set_string(ts, Fields(), "hhmmss.label", "Time");
  get_log_fields_info(ts);
  EXPECT_EQ(info->descriptionsRead, read + static_cast<uint64_t>(Fields()->NumNodes(ts)));
  EXPECT_EQ(info->time, 1);
}

TEST_F(LogFieldsInfoTest, ProfilesWithoutBaseRolesGetNoDerivedFields) {
  UseProfile(Field("a", "flat", 1) + Field("b", "size", 2) + Field("cs-uri-query", "flat", 3));
  EXPECT_EQ(FieldNames(), (std::vector<std::string>{"a", "b", "cs-uri-query"}));
  EXPECT_EQ(get_log_fields_info(ts)->query, 2);
  // A later field of a role takes the role over.
  UseProfile(Field("first", "host", 1) + Field("second", "host", 2));
  EXPECT_EQ(get_log_fields_info(ts)->host, 1);
}

TEST_F(LogFieldsInfoTest, TokenMapPlacesFieldsBySubindexAndIndex) {
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 3, 1) + Field("c", "flat", 3, 2) + Field("d", "flat", 5, 1) +
             Field("out", "flat", 999, 999));
  get_log_fields_info(ts)->BuildTokenMap(ts);
  EXPECT_EQ(ts->tokenMapHighestIndex, 5);
  EXPECT_EQ(ts->tokenMapHighestSubindex, 2);
  EXPECT_EQ(ts->tokenMapSubindexing, (std::vector<uint8_t>{0, 0, 0, 1, 0, 1}));
  auto at = [&](int64_t index, int64_t subindex) { return ts->tokenMap[subindex * 6 + index]; };
  EXPECT_EQ(at(1, 0), 0);
  EXPECT_EQ(at(3, 1), 1);
  EXPECT_EQ(at(3, 2), 2);
  EXPECT_EQ(at(5, 1), 3);
  EXPECT_EQ(at(2, 0), -1);
  EXPECT_EQ(ts->tokenMap.size(), 18u);
  EXPECT_EQ(ts->tokenMapGeneration, get_log_fields_info(ts)->generation);
}

TEST_F(LogFieldsInfoTest, FieldsAreFoundOrCreatedByPlainName) {
  UseProfile(Field("a", "flat", 1));
  EXPECT_EQ(GetOrCreateLogFieldIndex(ts, "a"), 0);
  EXPECT_EQ(FindLogFieldIndex(ts, "new_one"), -1);
  EXPECT_EQ(GetOrCreateLogFieldIndex(ts, "new_one"), 1);
  EXPECT_EQ(GetNumberOfLogFields(ts), 2);
  EXPECT_TRUE(Fields()->GetSubnode(ts, "new_one")->isModified);
  EXPECT_EQ(RaisedMessage(ts, [&] { GetOrCreateLogFieldIndex(ts, "a.b"); }), "Log field name 'a.b' contains a dot (.)");
  EXPECT_EQ(RaisedMessage(ts, [&] { GetOrCreateLogFieldIndex(ts, ""); }), "Log field name '' is empty");
  EXPECT_EQ(GetNumberOfLogFields(ts), 2);
}

TEST_F(LogFieldsInfoTest, NamesLabelsAndDatabaseFieldsForFormatReaders) {
  const struct {
    const char* text;
    const char* name;
  } names[] = {{"Cs-URI-Query!", "cs_uri_query"}, {"---", "empty_field"}, {"", "empty_field"},
               {"__Time_taken__", "time_taken"}, {"s\xc3\xa9rie", "s__rie"}};
  for (const auto& n : names) EXPECT_STREQ(NormalizeLogFieldName(ts, n.text), n.name) << n.text;

  UseProfile(Field("a", "flat", 1));
  EXPECT_STREQ(GetLogFieldLabel(ts, "my_field"), "my field");
  ConfigNode* labels = new_ConfigNode_child(ts, gs->root, "lang_stats", true, true);
  new_ConfigNode_child_with_value(ts, new_ConfigNode_child(ts, labels, "field_labels", true, true), "page", true,
                                  true, "Page");
  EXPECT_STREQ(GetLogFieldLabel(ts, "page"), "$lang_stats.field_labels.page");

  CreateDatabaseField(ts, "hits", "Hits", "hits", "int", "integer", 0, 2, false);
  CreateDatabaseField(ts, "a.b", "A", "a", "string", nullptr, 1, 3, true);
  ConfigNode* fields = profile->GetSubnode(ts, "database.fields");
  ConfigNode* hits = fields->SubnodeAt(0);
  EXPECT_STREQ(config_get_string(ts, hits, "display_format_type"), "integer");
  EXPECT_FALSE(hits->SubnodeExists(ts, "suppress_top"));
  // A name with a dot is one database field, never a path.
  ASSERT_EQ(fields->NumNodes(ts), 2);
  ConfigNode* dotted = fields->SubnodeAt(1);
  EXPECT_STREQ(dotted->GetName(), "a.b");
  EXPECT_STREQ(config_get_string(ts, dotted, "suppress_bottom"), "3");
  EXPECT_TRUE(config_get_bool(ts, dotted, "always_include_leaves"));
  EXPECT_TRUE(dotted->isModified);
  // Database fields lead to their log fields (log_field, else their own name); a log
  // field that is missing is made.
  EXPECT_EQ(GetLogFieldIndexOfDatabaseField(ts, 1), 0);
  EXPECT_EQ(FindLogFieldIndex(ts, "hits"), -1);
  int64_t hitsField = GetLogFieldIndexOfDatabaseField(ts, 0);
  EXPECT_GE(hitsField, 0);
  EXPECT_EQ(FindLogFieldIndex(ts, "hits"), hitsField);
  EXPECT_EQ(GetLogFieldIndexOfDatabaseField(ts, 7), -1);
}

}  // namespace
