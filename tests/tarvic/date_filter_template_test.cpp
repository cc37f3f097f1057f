// The shipped date-filter library: each form of date filter becomes the report filter on
// date_time that covers exactly its days, relative forms count back from the database's
// last day, and text that is no date filter is refused with its message.

#include <gtest/gtest.h>

#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "test_support.h"

namespace {

struct DateFilterTemplate {
  ScratchDir scratch;
  DataDirectoryContext c{CopyShippedDataDirectory(scratch.path)};

  // Runs the library as the program does (the texts reach it as variables) and gives
  // "<start>|<end>|<expression>", or the text raised.
  std::string Run(const std::string& dateFilter, const std::string& latest = "") {
    ThreadStruct* ts = c.ts;
    config_set_string(ts, c.gs->root, "volatile.info", "");
    config_set_string(ts, c.gs->volatileRoot, "df", dateFilter.c_str());
    config_set_string(ts, c.gs->volatileRoot, "earliest", "");
    config_set_string(ts, c.gs->volatileRoot, "latest", latest.c_str());
    std::string raised = RaisedText(ts, [&] {
      delete_ConfigNode(ts, ts->EvaluateCodeText(
                                "include 'templates.util.date_filter.get_date_filter_info'; "
                                "get_date_filter_info(volatile.df, 'volatile.info', true, volatile.earliest, "
                                "volatile.latest)"));
    }, "");
    return raised + Value("start") + "|" + Value("end") + "|" + Value("expression");
  }

  std::string Value(const char* name) {
    ConfigNode* n = c.gs->root->GetSubnode(c.ts, (std::string("volatile.info.") + name).c_str(), false, false,
                                          false, false);
    return n != nullptr ? n->GetStringValue(c.ts) : "";
  }
};

}  // namespace

TEST(DateFilterTemplate, EachFormCoversExactlyItsDays) {
  DateFilterTemplate t;
  struct Case {
    const char* filter;
    const char* latest;
    const char* start;
    const char* end;
  };
  const Case cases[] = {
      {"2024", "", "01/Jan/2024 00:00:00", "31/Dec/2024 23:59:59"},
      {"2024-02", "", "01/Feb/2024 00:00:00", "29/Feb/2024 23:59:59"},
      {"2023-2", "", "01/Feb/2023 00:00:00", "28/Feb/2023 23:59:59"},
      {"Dec/2024", "", "01/Dec/2024 00:00:00", "31/Dec/2024 23:59:59"},
      {"2024-03-05", "", "05/Mar/2024 00:00:00", "05/Mar/2024 23:59:59"},
      {"5/MARCH/2024", "", "05/Mar/2024 00:00:00", "05/Mar/2024 23:59:59"},
      {"2024-01 - 2024-03-10", "", "01/Jan/2024 00:00:00", "10/Mar/2024 23:59:59"},
      {"  17/may/2015   to  2015-05-20 ", "", "17/May/2015 00:00:00", "20/May/2015 23:59:59"},
      {"2024-06 -", "", "01/Jun/2024 00:00:00", ""},
      {"- 2023", "", "", "31/Dec/2023 23:59:59"},
      {"last 7 days", "20/May/2015 13:45:00", "14/May/2015 00:00:00", "20/May/2015 23:59:59"},
      {"last day", "20/May/2015 13:45:00", "20/May/2015 00:00:00", "20/May/2015 23:59:59"},
      {"last 2 weeks", "20/May/2015 13:45:00", "07/May/2015 00:00:00", "20/May/2015 23:59:59"},
      {"last 3 months", "20/May/2015 13:45:00", "01/Mar/2015 00:00:00", "20/May/2015 23:59:59"},
      {"last month", "10/Jan/2015 00:00:00", "01/Jan/2015 00:00:00", "10/Jan/2015 23:59:59"},
      {"last 2 years", "10/Jan/2015 00:00:00", "01/Jan/2014 00:00:00", "10/Jan/2015 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string expression;
    if (*c.start != '\0') expression = std::string("(date_time >= \"") + c.start + "\")";
    if (*c.start != '\0' && *c.end != '\0') expression += " and ";
    if (*c.end != '\0') expression += std::string("(date_time <= \"") + c.end + "\")";
    EXPECT_EQ(t.Run(c.filter, c.latest), std::string(c.start) + "|" + c.end + "|" + expression);
  }
  // No date filter: no filter.
  EXPECT_EQ(t.Run(""), "||");
}

// Text that is no date filter, or names no day, is refused with its message; nothing in
// it runs as code.
TEST(DateFilterTemplate, BadDateFiltersAreRefusedWithTheirMessage) {
  DateFilterTemplate t;
  const std::pair<const char*, const char*> cases[] = {
      {"yesterday", "is not understood"},
      {"2024-13", "names a day that does not exist"},
      {"2023-02-29", "names a day that does not exist"},
      {"31/feb/2024", "names a day that does not exist"},
      {"5/foo/2024", "is not understood"},
      {"2025 - 2024", "ends before it starts"},
      {"last 0 days", "is not understood"},
      {"2024'); error('injected", "is not understood"},
      {"{= error('x') =}", "is not understood"},
  };
  for (const auto& [filter, message] : cases) {
    SCOPED_TRACE(filter);
    std::string out = t.Run(filter);
    EXPECT_NE(out.find(message), std::string::npos) << out;
    EXPECT_NE(out.find(filter), std::string::npos) << out;
    EXPECT_EQ(out.find("injected|"), std::string::npos) << out;
  }
}
