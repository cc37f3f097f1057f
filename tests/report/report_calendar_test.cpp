// The calendar element through the query_db_calendar built-in: the days that hold data
// as year.month.day nodes in numeric order (UTC), on internal_sql and on the MariaDB test
// server; which table answers (the first enabled cross-reference group holding the
// date/time field, else the main table); and its errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "database/xref_group_info.h"
#include "report_test_support.h"
#include "test_support.h"

namespace {

// Runs Tarvic code; "" when it ran, else the raised message.
std::string RunCode(ReportProfile& r, const std::string& code) {
  try {
    delete_ConfigNode(r.ts, r.ts->EvaluateCodeText(code.c_str()));
    return "";
  } catch (const sstring& message) {
    std::string text = message.text;
    r.ts->ClearError();
    return text;
  }
}

// The calendar under volatile.calendar as "year.month.day" words in node order; a day
// node that is not a bool true shows as "?".
std::string Calendar(ReportProfile& r) {
  ConfigNode* result = r.p.gs->root->GetSubnode(r.ts, "volatile.calendar", false, false);
  if (result == nullptr) return "<no result node>";
  std::string out;
  for (int64_t y = 0; y < result->SubnodeCount(); y++) {
    ConfigNode* year = result->SubnodeAt(y);
    for (int64_t m = 0; m < year->SubnodeCount(); m++) {
      ConfigNode* month = year->SubnodeAt(m);
      for (int64_t d = 0; d < month->SubnodeCount(); d++) {
        ConfigNode* day = month->SubnodeAt(d);
        bool ok = day->nodeType == CONFIG_NODE_BOOL && day->GetBoolValue(r.ts);
        out += std::string(out.empty() ? "" : " ") + year->GetName() + "." + month->GetName() + "." +
               day->GetName() + (ok ? "" : "?");
      }
    }
  }
  return out;
}

// Loads one hit per time (dd/Mon/yyyy:hh:mm:ss).
void LoadTimes(ReportProfile& r, const std::vector<std::string>& times) {
  for (const std::string& time : times) r.Load({"/a.html"}, time.c_str());
}

// Date items down to the hour, as the shipped web formats keep them: a day's items are
// leaves below the day.
void DateItemsToTheHour(ReportProfile& r) {
  r.p.Set("database.fields.date_time.suppress_top", "0");
  r.p.Set("database.fields.date_time.suppress_bottom", "3");
  RefreshConfigCaches(r.ts);
}

// Drops the cross-reference groups so that the main table answers.
void WithoutXrefGroups(ReportProfile& r) {
  ConfigNode* database = r.p.profile->GetSubnode(r.ts, "database");
  database->DeleteNode(r.ts, database->GetSubnode(r.ts, "cross_reference_groups"));
  ParseConfigText(r.ts, r.p.profile, "combined = { database = { cross_reference_groups = { } } }", "no groups",
                  CFG_MODE_FILE);
  RefreshConfigCaches(r.ts);
}

TEST(ReportCalendar, DaysStandInNumericOrderOnEveryBackEnd) {
  std::map<std::string, std::string> server = SQLTestServerSettings();
  for (const char* type : LiveBackEnds(server)) {
    SCOPED_TRACE(type);
    ReportProfile r(server, type);
    DateItemsToTheHour(r);
    WithoutXrefGroups(r);
    r.StartBuild();
    // Two years, a month boundary (30 Sep / 9, 10 Oct / 2, 11 Nov), two hits of one day
    // at 00:10 and 23:50, and days 2 and 11 that sort differently as text.
    LoadTimes(r, {"02/Nov/2004:08:00:00", "10/Oct/2004:12:00:00", "11/Nov/2004:23:59:59", "09/Oct/2004:23:50:00",
                  "01/Jan/2000:00:10:00", "09/Oct/2004:00:10:00", "30/Sep/2004:00:00:00", "31/Dec/1999:23:50:00"});
    EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
    EXPECT_EQ(Calendar(r), "1999.12.31 2000.1.1 2004.9.30 2004.10.9 2004.10.10 2004.11.2 2004.11.11");
    // A second run on the same node finds the days it made; an existing node under the
    // result is kept and the result's own value is emptied.
    config_set_string(r.ts, r.p.gs->root, "volatile.calendar", "stale");
    EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
    EXPECT_EQ(Calendar(r), "1999.12.31 2000.1.1 2004.9.30 2004.10.9 2004.10.10 2004.11.2 2004.11.11");
    EXPECT_STREQ(r.p.gs->root->GetSubnode(r.ts, "volatile.calendar")->GetStringValue(r.ts), "");
  }
}

TEST(ReportCalendar, EmptyWhenNothingIsBuiltOrNothingWasLoaded) {
  ReportProfile r;
  // The first group holding the date/time field has no table yet.
  EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
  EXPECT_EQ(Calendar(r), "");
  WithoutXrefGroups(r);
  r.StartBuild();
  EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
  EXPECT_EQ(Calendar(r), "");
}

// The days come from the first enabled group that holds the date/time field: a day
// loaded after the groups were built is missing there and present in the main table.
TEST(ReportCalendar, TheFirstEnabledGroupWithTheDateFieldAnswers) {
  ReportProfile r;
  DateItemsToTheHour(r);
  ASSERT_EQ(RaisedText(r.ts, [&] {
              r.StartBuild();
              LoadTimes(r, {"05/Mar/2024:10:00:00", "06/Mar/2024:10:00:00"});
              BuildXrefTables(r);
              LoadTimes(r, {"07/Mar/2024:10:00:00"});
            }),
            "<nothing raised>");
  EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
  EXPECT_EQ(Calendar(r), "2024.3.5 2024.3.6");

  // A disabled group is passed over even when it comes first; the next group with the
  // field (none here) or the main table answers.
  delete_node_by_path(r.ts, "volatile.calendar");
  get_xref_group_info(r.ts, 0)->disabled = true;
  EXPECT_EQ(RunCode(r, "query_db_calendar('volatile.calendar')"), "");
  EXPECT_EQ(Calendar(r), "2024.3.5 2024.3.6 2024.3.7");
}

TEST(ReportCalendar, AProfileWithoutADateFieldIsRefused) {
  ReportProfile r;
  WithoutXrefGroups(r);
  ConfigNode* fields = r.p.profile->GetSubnode(r.ts, "database.fields");
  fields->DeleteNode(r.ts, fields->GetSubnode(r.ts, "date_time"));
  RefreshConfigCaches(r.ts);
  r.StartBuild();
  EXPECT_NE(RunCode(r, "query_db_calendar('volatile.calendar')").find("no date/time database field"), std::string::npos);
  EXPECT_EQ(Calendar(r), "");
}

}  // namespace
