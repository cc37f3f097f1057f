// Header lines of log data: W3C "#Fields:" lines (and their separators), Netscape,
// WebSTAR, the Check Point exports and CSV title rows become the profile's parsing
// settings and its fields by column; the accepted line is kept in the database folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/errors.h"
#include "log/format_header_lines.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log_test_support.h"
#include "database/database.h"
#include "tables/table_stand_ins.h"

namespace {

class FormatHeaderLinesTest : public LogProfileTest {
 protected:
  ScratchDir scratch;

  FormatHeaderLinesTest() { UseEmptyProfile(); }
  ~FormatHeaderLinesTest() override {
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
  }

  // A profile without fields whose database lies in the scratch folder, open.
  void UseEmptyProfile(const std::vector<std::pair<std::string, std::string>>& options = {}) {
    UseProfile("", options, "",
               "  database = {\n    options = {\n      server = {\n        database_directory = \"" +
                   (scratch.path / "db").string() + "\"\n      }\n    }\n  }\n");
    std::filesystem::remove_all(scratch.path / "db");
    // Open, not connected: nothing here reaches the back end.
    if (gs->theDatabase == nullptr)
      gs->theDatabase = new SQLDatabase(ts, sstring((scratch.path / "db" / "main").string().c_str()), sstring(), false);
    ts->lastW3CFormatLine = sstring();
  }
  std::string Format(const char* key) { return config_get_string(ts, profile, (std::string("log.format.") + key).c_str()); }
  // Each field that takes part in parsing as "name type index/subindex", in field order.
  std::vector<std::string> Columns() {
    std::vector<std::string> columns;
    ConfigNode* fields = profile->GetSubnode(ts, "log.fields");
    for (int64_t i = 0; i < fields->NumNodes(ts); i++) {
      ConfigNode* field = fields->SubnodeAt(i);
      if (field->GetSubnode(ts, "index", false, false) == nullptr) continue;  // derived
      columns.push_back(std::string(field->GetName()) + " " + config_get_string(ts, field, "type") + " " +
                        config_get_string(ts, field, "index") + "/" + config_get_string(ts, field, "subindex"));
    }
    return columns;
  }
  std::string Value(LogEntry& entry, const char* field) { return entry.GetFieldValue(ts, FieldNumber(field)); }
  std::filesystem::path KeptLine() { return scratch.path / "db" / "last_format_line.txt"; }
};

// A thread that reads another profile's data (the next profile of a batch) learns its
// columns from the same header line too.
TEST_F(FormatHeaderLinesTest, TheSameW3CLineStillDefinesAnotherProfilesColumns) {
  const char line[] = "#Fields: date time c-ip sc-status";
  ParseLogFormatHeaderLine(ts, line, "W3C");
  sstring remembered = ts->lastW3CFormatLine;  // the thread still remembers the line
  UseEmptyProfile();
  ts->lastW3CFormatLine = remembered;
  ASSERT_TRUE(Columns().empty());
  ParseLogFormatHeaderLine(ts, line, "W3C");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"date date 1/0", "time time 2/0", "c_ip host 3/0",
                                                 "sc_status response 4/0"}));
}

TEST_F(FormatHeaderLinesTest, W3CFieldsLineDefinesTheColumnsAndIsKept) {
  const char line[] = "#Fields: date time c-ip cs-method cs-uri-stem sc-status";
  ParseLogFormatHeaderLine(ts, line, "W3C");
  EXPECT_EQ(Format("date_format"), "auto");
  EXPECT_EQ(Format("time_format"), "hh:mm:ss");
  EXPECT_EQ(Format("field_separator"), "");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"date date 1/0", "time time 2/0", "c_ip host 3/0",
                                                 "cs_method flat 4/0", "cs_uri_stem page 5/0",
                                                 "sc_status response 6/0"}));
  EXPECT_STREQ(config_get_string(ts, profile, "log.fields.time.case_sensitive"), "true");
  EXPECT_STREQ(config_get_string(ts, profile, "log.fields.cs_uri_stem.hierarchy_dividers"), "/?");
  // Kept whole, without a line end, and nothing else left in the folder.
  EXPECT_EQ(ReadFileText(KeptLine()), line);
  // (main is the open database's own folder.)
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(scratch.path / "db"))
    if (e.path().filename() != "main") left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"last_format_line.txt"});

  LogEntry entry(ts, "2005-10-10 13:55:36 10.0.0.1 GET /index.html 200");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2005 13:55:36");
  EXPECT_EQ(Value(entry, "c_ip"), "10.0.0.1");
  EXPECT_EQ(Value(entry, "cs_uri_stem"), "/index.html");
  EXPECT_EQ(Value(entry, "hour_of_day"), "13");

  // The same line again changes nothing and is not written again.
  std::filesystem::remove(KeptLine());
  config_set_string(ts, profile, "log.format.time_format", "auto");
  ParseLogFormatHeaderLine(ts, line, "W3C");
  EXPECT_FALSE(std::filesystem::exists(KeptLine()));
  EXPECT_EQ(Format("time_format"), "auto");

  // A new layout in the middle of the data is followed: the columns move, a field whose
  // column another claims gives it up, and the next lines are read by the new layout.
  const char changed[] = "#Fields: date time cs-uri-stem c-ip sc-status cs(User-Agent) cs(Referer)";
  ParseLogFormatHeaderLine(ts, changed, "W3C");
  EXPECT_EQ(ReadFileText(KeptLine()), changed);
  EXPECT_EQ(Columns(), (std::vector<std::string>{"date date 1/0", "time time 2/0", "c_ip host 4/0",
                                                 "cs_method flat 0/0", "cs_uri_stem page 3/0",
                                                 "sc_status response 5/0", "cs_user_agent agent 6/0",
                                                 "referrer url 7/0"}));
  entry.SetLine(ts, "2005-10-11 01:02:03 /a.html 10.0.0.2 404 Mozilla/5.0 http://example.com/?q=x");
  EXPECT_EQ(Value(entry, "date_time"), "11/Oct/2005 01:02:03");
  EXPECT_EQ(Value(entry, "c_ip"), "10.0.0.2");
  EXPECT_EQ(Value(entry, "cs_uri_stem"), "/a.html");
  EXPECT_EQ(Value(entry, "sc_status"), "404");
  EXPECT_EQ(Value(entry, "cs_user_agent"), "Mozilla/5.0");
  EXPECT_EQ(Value(entry, "referrer"), "http://example.com/?q=x");
}

// IIS writes "+" for each space of its user agents and referrers (and of nothing else):
// those two are read with their spaces, before the browser or the search phrase is
// derived; a value that has spaces (in quotes) was not written that way.
TEST_F(FormatHeaderLinesTest, IISPlusSignsAreSpacesInAgentAndReferrer) {
  ParseLogFormatHeaderLine(ts, "#Fields: date time cs(User-Agent) cs(Referer) cs(Cookie) cs-uri-query", "W3C");
  LogEntry entry(ts, "2022-11-07 00:00:02 Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64)+Firefox/106.0 "
                     "https://www.example.com/a+b.html id=a+b q=x+y");
  EXPECT_EQ(Value(entry, "cs_user_agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/106.0");
  EXPECT_EQ(Value(entry, "referrer"), "https://www.example.com/a b.html");
  EXPECT_EQ(Value(entry, "cs_cookie"), "id=a+b");
  EXPECT_EQ(Value(entry, "cs_uri_query"), "q=x+y");
  entry.SetLine(ts, "2022-11-07 00:00:03 \"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)\" - - -");
  EXPECT_EQ(Value(entry, "cs_user_agent"), "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)");
  // Other kinds of header name their agent columns without that convention.
  UseEmptyProfile();
  ParseLogFormatHeaderLine(ts, "!!LOG_FORMAT DATE TIME AGENT", "WebSTAR");
  entry.SetLine(ts, "01/15/03\t10:11:12\tMozilla/4.0+(compatible)");
  EXPECT_EQ(Value(entry, "agent"), "Mozilla/4.0+(compatible)");
}

// The columns of a header line are defined in one pass over the profile's fields, not one
// pass a column: the field descriptions are read a few times whatever the number of
// columns.
TEST_F(FormatHeaderLinesTest, AWideHeaderIsReadInOnePass) {
  const int columns = 2000;
  std::string line = "#Fields: date time c-ip";
  for (int i = 4; i <= columns; i++) line += " x-column-" + std::to_string(i);
  LogFieldsInfo* info = get_log_fields_info(ts);
  const uint64_t before = info->descriptionsRead;
  ParseLogFormatHeaderLine(ts, line.c_str(), "W3C");
  info = get_log_fields_info(ts);
  EXPECT_LE(info->descriptionsRead - before, 4u * columns);
  std::vector<std::string> defined = Columns();
  ASSERT_EQ(defined.size(), static_cast<size_t>(columns));
  EXPECT_EQ(defined.front(), "date date 1/0");
  EXPECT_EQ(defined[2], "c_ip host 3/0");
  EXPECT_EQ(defined.back(), "x_column_2000 flat 2000/0");
  LogEntry entry(ts, (std::string("2005-10-10 13:55:36 10.0.0.1") + std::string(columns - 3, ' ') + "last").c_str());
  EXPECT_EQ(Value(entry, "c_ip"), "10.0.0.1");
}

TEST_F(FormatHeaderLinesTest, W3CSeparatorsFollowTheBlanksOfTheLine) {
  struct Case {
    const char* line;
    const char* separatorBefore;
    const char* separator;
    const char* timeFormat;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"#Fields:\tdate\ttime\tc-ip", "", "\t", "hh:mm:ss", {"date date 1/0", "time time 2/0", "c_ip host 3/0"}},
      // One TAB and more than two spaces: names at the spaces, data at TABs.
      {"#Fields:\tdate time c-ip cs-method",
       "",
       "\t",
       "hh:mm:ss",
       {"date date 1/0", "time time 2/0", "c_ip host 3/0", "cs_method flat 4/0"}},
      {"# Date\tTime\tc-ip", "", "\t", "h:m:s", {"date date 1/0", "time time 2/0", "c_ip host 3/0"}},
      // More spaces than TABs.
      {"#Fields: date time c-ip\tc-dns\tx", "", " ", "hh:mm:ss", {"date date 1/0", "time time 2/0", "c_ip_c_dns_x flat 3/0"}},
      // A TAB separator stays; the names are then split at TABs.
      {"#Fields: date\ttime c-ip", "\t", "\t", "hh:mm:ss", {"date date 1/0", "time_c_ip flat 2/0"}},
      // Runs of blanks are one gap, as they are between the values of the data.
      {"#Fields:   date  time   c-ip ", "", "", "hh:mm:ss", {"date date 1/0", "time time 2/0", "c_ip host 3/0"}},
      // A CR of the line end is not part of the last name.
      {"#Fields: date time c-ip\r", "", "", "hh:mm:ss", {"date date 1/0", "time time 2/0", "c_ip host 3/0"}},
      // "#Fields:" run together with the first name.
      {"#Fields:date time", "", "", "h:m:s", {"date date 1/0", "time time 2/0"}},
  };
  for (const Case& c : cases) {
    UseEmptyProfile({{"field_separator", c.separatorBefore}});
    ParseLogFormatHeaderLine(ts, c.line, "W3C");
    EXPECT_EQ(Format("field_separator"), c.separator) << c.line;
    EXPECT_EQ(Format("time_format"), c.timeFormat) << c.line;
    EXPECT_EQ(Columns(), c.columns) << c.line;
  }
}

TEST_F(FormatHeaderLinesTest, NetscapeLineNamesItsColumns) {
  UseEmptyProfile({{"field_separator", " "}});
  ParseLogFormatHeaderLine(ts,
                           "format=%Ses->client.ip% - %Req->vars.auth-user% [%SYSDATE%] \"%Req->reqpb.clf-request%\" "
                           "%Req->srvhdrs.clf-status% %Req->vars.p2c-cl%",
                           "Netscape");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"ses__client_ip host 1/0", "empty_field flat 2/0",
                                                 "req__vars_auth_user flat 3/0", "date_time date_time 4/1",
                                                 "operation flat 5/1", "page page 5/2", "protocol flat 5/3",
                                                 "req__srvhdrs_clf_status response 6/0",
                                                 "req__vars_p2c_cl size 7/0"}));
  EXPECT_EQ(Format("date_format"), "dd/mmm/yyyy:hh:mm:ss");
  EXPECT_EQ(Format("treat_brackets_as_quotes"), "true");
  EXPECT_EQ(Format("common_log_format"), "true");
  config_set_string(ts, profile, "log.format.field_separator", "");
  LogEntry entry(ts, "10.1.2.3 - jo [10/Oct/2000:13:55:36 -0700] \"GET /a/b.html HTTP/1.0\" 200 2326");
  EXPECT_EQ(Value(entry, "date_time"), "10/Oct/2000 13:55:36");
  EXPECT_EQ(Value(entry, "page"), "/a/b.html");
  EXPECT_EQ(Value(entry, "req__vars_auth_user"), "jo");
  EXPECT_EQ(Value(entry, "req__vars_p2c_cl"), "2326");
}

TEST_F(FormatHeaderLinesTest, ColumnNamesThatShareOrTakeColumns) {
  ParseLogFormatHeaderLine(ts, "format=hostname [DATE TIME] localtime status x-timestamp", "Netscape");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"hostname host 1/0", "date date 2/1", "time time 2/2",
                                                 "date_time date_time 6/0", "timezone flat 4/0", "status flat 5/0"}));
  // localtime set the formats, x-timestamp then set them again.
  EXPECT_EQ(Format("date_format"), "seconds_since_jan1_1970");

  UseEmptyProfile();
  ParseLogFormatHeaderLine(ts, "format=CLF", "Netscape");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"hostname host 1/0", "server_domain flat 2/0",
                                                 "authenticated_user flat 3/0", "date_time date_time 4/1",
                                                 "operation flat 5/1", "url page 5/2", "protocol flat 5/3",
                                                 "server_response response 6/0", "size size 7/0"}));
  EXPECT_EQ(Format("field_separator"), "");

  // A date declared for all lines of the data comes first, from no column.
  UseEmptyProfile();
  gs->globalDate = "10/Oct/2005";
  ParseLogFormatHeaderLine(ts, "#Fields: time c-ip", "W3C");
  gs->globalDate = sstring();
  EXPECT_EQ(Columns(), (std::vector<std::string>{"date date 0/0", "time time 1/0", "c_ip host 2/0"}));
}

TEST_F(FormatHeaderLinesTest, CheckPointAndCsvLines) {
  ParseLogFormatHeaderLine(ts, "\"Number\" \"Date\" \"Time\" \"Source\"", "FW1NG");
  EXPECT_EQ(Format("field_separator"), " ");
  EXPECT_EQ(Format("date_format"), "dmmmyyyy");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"number flat 1/0", "date date 2/0", "time time 3/0",
                                                 "source flat 4/0"}));

  UseEmptyProfile();
  ParseLogFormatHeaderLine(ts, "num;date;time;orig;type;action;src", "FW1");
  EXPECT_EQ(Format("field_separator"), ";");
  EXPECT_EQ(Format("time_format"), "auto");
  LogEntry entry(ts, "1;3Sep2007;15:10:28;fw1;log;accept;10.0.0.1");
  EXPECT_EQ(Value(entry, "date_time"), "03/Sep/2007 15:10:28");
  EXPECT_EQ(Value(entry, "src"), "10.0.0.1");

  // A CSV title row after a W3C line: the second sets its separator and keeps the
  // formats that it does not set.
  UseEmptyProfile();
  ParseLogFormatHeaderLine(ts, "#Fields: date time", "W3C");
  ParseLogFormatHeaderLine(ts, "\"Date\",\"Time\",\"Client IP\",\"Bytes\"", "CSV");
  EXPECT_EQ(Format("field_separator"), ",");
  EXPECT_EQ(Format("time_format"), "hh:mm:ss");
  EXPECT_EQ(Columns(), (std::vector<std::string>{"date date 1/0", "time time 2/0", "client_ip flat 3/0",
                                                 "bytes size 4/0"}));
  entry.SetLine(ts, "\"2006-01-02\",\"03:04:05\",\"10.0.0.9\",\"512\"");
  EXPECT_EQ(Value(entry, "date_time"), "02/Jan/2006 03:04:05");
  EXPECT_EQ(Value(entry, "client_ip"), "10.0.0.9");

  EXPECT_EQ(RaisedMessage(ts, [&] { ParseLogFormatHeaderLine(ts, "x", "TSV"); }),
            "$lang_messages.ERROR_INTERNAL_MISC");
  // A W3C kind for a line that is no W3C header is passed over.
  UseEmptyProfile();
  ParseLogFormatHeaderLine(ts, "#Software: Microsoft Internet Information Services 8.5", "W3C");
  EXPECT_TRUE(Columns().empty());
  EXPECT_FALSE(std::filesystem::exists(KeptLine()));
}

}  // namespace
