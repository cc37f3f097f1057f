// Report page descriptors turned into filter expressions: every term, the descriptor's
// framing, values that hold quotes and backslashes, malformed terms, and the relative
// terms resolved against a database's date_time items under a fixed clock and zone.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/page_descriptor.h"
#include "log/log_entry.h"
#include "profile_database_support.h"
#include "sql_test_support.h"

namespace {

struct Case {
  const char* descriptor;
  const char* expected;
};

std::string Expression(ThreadStruct* ts, const std::string& descriptor, int64_t now = 0) {
  return RaisedText(ts, [&] {
    sstring result = page_descriptor_to_filter_expression_at(ts, sstring(descriptor.c_str()), now);
    throw sstring((std::string("=") + result.text).c_str());
  });
}

TEST(PageDescriptor, TermsBecomeFilterExpressions) {
  CombinedProfile p;
  const Case cases[] = {
      {"allroots", "=true"},
      {"nofilters", "=true"},
      {"", "="},
      {"page within \"/a/\"", "=page within \"/a/\""},
      // Only singlelimit terms: no marker, so the text stays as it is.
      {"singlelimit:page:/a/", "=singlelimit:page:/a/"},
      {"singlefilter:page:/a/", "=(page within \"/a/\")"},
      {"singlefilter:page:/a:b/c", "=(page within \"/a:b/c\")"},
      {"(singlefilter:page:/a/,daterange:01/Mar/2024 00:00:00-05/Mar/2024 23:59:59)",
       "=(page within \"/a/\") and ((date_time >= \"01/Mar/2024 00:00:00\") and (date_time <= \"05/Mar/2024 "
       "23:59:59\"))"},
      {"multifilter:page:/a/;/b/", "=((page within \"/a/\") or (page within \"/b/\"))"},
      {"singlefilter:page:/a/,singlelimit:host:10.0.0.1", "=(page within \"/a/\") and (host within \"10.0.0.1\")"},
      {"matches:page:*.html", "=(page matches \"*.html\")"},
      {"regexp:page:^/a/.*$", "=(page matches_regexp \"^/a/.*$\")"},
      {"incremental,singlefilter:page:/x", "=(page within \"/x\")"},
      {"incremental,yesterdays", "=()"},
      {"singlefilter:page:/a/,,unknown:term", "=(page within \"/a/\")"},
      // Request text stays inside its literal: quotes and backslashes are escaped.
      {"singlefilter:page:/a\") or (true", "=(page within \"/a\\\") or (true\")"},
      {"matches:page:a\\\"b", "=(page matches \"a\\\\\\\"b\")"},
      {"multifilter:page:x\";y\\", "=((page within \"x\\\"\") or (page within \"y\\\\\"))"},
      // Malformed terms.
      {"singlefilter:page", "Incorrect formatting in page descriptor: singlefilter:page"},
      {"singlefilter:no_such_field:/a/", "Incorrect formatting in page descriptor: singlefilter:no_such_field:/a/"},
      {"singlefilter:page) or (true:/a/", "Incorrect formatting in page descriptor: singlefilter:page) or (true:/a/"},
      {"matches:page:a:b", "Incorrect formatting in page descriptor: matches:page:a:b"},
      {"regexp:page", "Incorrect formatting in page descriptor: regexp:page"},
      {"daterange:01/Mar/2024-02/Mar/2024-03/Mar/2024",
       "Incorrect formatting in page descriptor: daterange:01/Mar/2024-02/Mar/2024-03/Mar/2024"},
      {"recentdays:0", "The number of recent days must be a whole number of at least 1"},
      {"recentdays:", "The number of recent days must be a whole number of at least 1"},
      {"recentdays:-3", "The number of recent days must be a whole number of at least 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expression(p.ts, c.descriptor), c.expected) << c.descriptor;
}

TEST(PageDescriptor, JoinClausesAreKeptOnce) {
  ReportQueryInfo query;
  query.AddJoinClause(sstring("left join a on x = y"));
  query.AddJoinClause(sstring("left join b on x = z"));
  query.AddJoinClause(sstring("left join a on x = y"));
  query.AddJoinClause(sstring("LEFT JOIN a on x = y"));
  ASSERT_EQ(query.GetJoinClauses().size(), 3u);
  EXPECT_STREQ(query.GetJoinClauses()[1].text, "left join b on x = z");
}

// A database whose date_time field holds the given days, with its hierarchy built (the
// month items come from it), under TZ.
// TZ for the length of a scope, the zone read again on the way in and out.
struct ScopedTimeZone {
  bool had = getenv("TZ") != nullptr;
  std::string old = had ? getenv("TZ") : "";
  explicit ScopedTimeZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

struct DatedDatabase {
  ScopedTimeZone zone;
  CombinedProfile p;
  explicit DatedDatabase(const char* timeZone, const std::vector<std::string>& times) : zone(timeZone) {
    open_database(p.ts, false);
    SQLDatabase* db = static_cast<SQLDatabase*>(get_database(p.ts));
    db->GetSQLConnection(p.ts)->UseDatabase(p.ts, nullptr, true);
    db->DropSessionsTable(p.ts);
    db->CreateMainTable(p.ts);
    db->CreateItemnumTable(p.ts);
    LogEntry entry(p.ts);
    for (const std::string& time : times) {
      std::string line = "10.0.0.1 - - [" + time + " +0000] \"GET / HTTP/1.1\" 200 10 \"-\" \"curl/8.0\"";
      entry.SetLine(p.ts, line.c_str());
      db->AddMainTableRow(p.ts, &entry);
    }
    db->ReleaseTableLoader(p.ts);
  }
};

// 2024-03-05 12:00:00 UTC, and 2025-01-15 12:00:00 UTC.
constexpr int64_t kMarch5 = 1709640000;
constexpr int64_t kJanuary15 = 1736942400;

TEST(PageDescriptor, RelativeTermsNameOnlyDaysThatHaveData) {
  DatedDatabase d("UTC", {"03/Mar/2024:10:00:00", "04/Mar/2024:23:00:00", "10/Dec/2024:08:00:00"});
  ThreadStruct* ts = d.p.ts;
  EXPECT_EQ(Expression(ts, "recentdays:3", kMarch5),
            "=((date_time within \"04/Mar/2024 __:__:__\") or (date_time within \"03/Mar/2024 __:__:__\"))");
  EXPECT_EQ(Expression(ts, "yesterday", kMarch5), "=(date_time within \"04/Mar/2024 __:__:__\")");
  // The data ends the day before yesterday: only that day.
  EXPECT_EQ(Expression(ts, "recentdays:3", kMarch5 + 86400), "=((date_time within \"04/Mar/2024 __:__:__\"))");
  EXPECT_EQ(Expression(ts, "recentdays:1", kMarch5), "The database has no data for the last 1 day(s)");
  EXPECT_EQ(Expression(ts, "yesterday", kMarch5 + 3 * 86400), "The database has no data for the last 1 day(s)");
  // A huge count ends after the longest run of days, not after billions of steps.
  EXPECT_EQ(Expression(ts, "recentdays:999999999999", kMarch5),
            "=((date_time within \"04/Mar/2024 __:__:__\") or (date_time within \"03/Mar/2024 __:__:__\"))");
  EXPECT_EQ(Expression(ts, "lastmonth", kMarch5), "The database has no data for the last month");
  // In January, last month is December of the year before.
  EXPECT_EQ(Expression(ts, "lastmonth", kJanuary15), "=(date_time within \"__/Dec/2024 __:__:__\")");
  EXPECT_EQ(Expression(ts, "(singlefilter:page:/,yesterday)", kMarch5),
            "=(page within \"/\") and (date_time within \"04/Mar/2024 __:__:__\")");
}

TEST(PageDescriptor, DaysAreLocalDays) {
  // 2024-03-05 02:00 UTC is still 4 March in New York: "yesterday" there is 3 March.
  DatedDatabase d("America/New_York", {"03/Mar/2024:10:00:00", "04/Mar/2024:10:00:00"});
  EXPECT_EQ(Expression(d.p.ts, "yesterday", kMarch5 - 10 * 3600), "=(date_time within \"03/Mar/2024 __:__:__\")");
}

}  // namespace
