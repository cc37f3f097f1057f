// Hostile log lines built on every path: in one process and with parsing servers, on
// the system's own engine and both ways to the MariaDB test server. Every path rejects
// the same lines (numbers that are no numbers or do not fit their column, dates that
// are no real dates), stores the same values (quotes escaped with a backslash stay in
// their quoted fields, bytes that are no UTF-8 stay as they are), gives the same report
// text, and reports the rejected lines as warnings.
#include "log/parsing_server_program_support.h"

namespace {

using namespace parsing_server_test;
// Contains is named with its namespace below: the program tests' fixture has one of its own,
// and a unity build that compiles both test headers in one unit would find the two.

std::string Line(const std::string& date, const std::string& request, const std::string& bytes,
                 const std::string& agent = "Agent/1") {
  return "10.1.2.3 - - [" + date + "] \"" + request + "\" 200 " + bytes + " \"-\" \"" + agent + "\"\n";
}

struct HostileLine {
  std::string line;
  bool accepted;
};

// Apache writes a quote inside a quoted field as \" (the request, the referrer, the
// user agent).
const std::vector<HostileLine>& HostileLines() {
  static const std::string at = "10/Mar/2024:10:00:0";
  static const std::vector<HostileLine> lines = {
      {Line(at + "2 +0000", "GET /huge.html HTTP/1.1", "99999999999999999999999"), false},
      {Line(at + "3 +0000", "GET /letters.html HTTP/1.1", "12abc"), false},
      {Line(at + "4 +0000", "GET /nothing.html HTTP/1.1", "-"), true},
      {Line("32/Foo/2015:99:99:99 +0000", "GET /nodate.html HTTP/1.1", "5"), false},
      {Line("29/Feb/2023:10:00:00 +0000", "GET /feb29.html HTTP/1.1", "5"), false},
      {Line("10/Mar/2024:24:00:00 +0000", "GET /hour24.html HTTP/1.1", "5"), false},
      {Line(at + "5 +0000", "GET /q?a=\\\"b\\\" HTTP/1.1", "200"), true},
      // Before the mend the blank inside the escaped quotes moved every later field.
      {Line(at + "6 +0000", "GET /r?a=\\\"b c\\\" HTTP/1.1", "300", "Wget/1.0"), true},
      {Line(at + "7 +0000", "GET /bad\xff\xfeutf8 HTTP/1.1", "400", "Agent \\\"quoted\\\""), true},
      {Line(at + "8 +0000", "GET /fraction.html HTTP/1.1", "1.5"), true},
  };
  return lines;
}

class LogValueRulesTest : public DistributedBuildTest, public ::testing::WithParamInterface<const char*> {
 protected:
  const char* BackEnd() const override { return GetParam(); }

  // The rejected-line warnings of the task log, by the action that gave them.
  int RejectedLineWarnings() {
    int count = 0;
    for (const auto& fields : TaskLogLines(data))
      for (const std::string& field : fields)
        if (fields.size() > 2 && fields[2] == "WARNING" &&
            parsing_server_test::Contains(field, "A log line was rejected"))
          count++;
    return count;
  }
};

TEST_P(LogValueRulesTest, HostileLinesBuildAlikeOnEveryPath) {
  // Plain lines first: the format is found from them.
  std::string log;
  const int plainLines = 8;
  for (int i = 0; i < plainLines; i++) log += Line("10/Mar/2024:09:00:0" + std::to_string(i) + " +0000", "GET /plain.html HTTP/1.1", "100");
  int accepted = plainLines;
  for (const HostileLine& line : HostileLines()) {
    log += line.line;
    accepted += line.accepted ? 1 : 0;
  }
  const int lines = plainLines + static_cast<int>(HostileLines().size());
  WriteFileText(logs / "access.log", log);
  std::string text = Create("web", logs / "access.log");
  std::string path = (logs / "access.log").string();
  Variant(text, "web", "one", path, "method = \"one_processor\"");
  Variant(text, "web", "servers", path, Servers(2));
  ExpectSameBuild("one", "servers");

  for (const char* profile : {"one", "servers"}) {
    SCOPED_TRACE(profile);
    int warningsBefore = RejectedLineWarnings();
    std::string totals = Totals(Ok({"-p", profile, "-a", "bd"}).output);
    EXPECT_TRUE(parsing_server_test::Contains(totals, ": " + std::to_string(lines) + " lines processed, " +
                                                          std::to_string(accepted) + " log entries accepted"))
        << totals;
    // Each rejected line is reported (the numbers and the dates).
    EXPECT_EQ(RejectedLineWarnings() - warningsBefore, lines - accepted);

    // The same report text on every back end: the pages as they were requested, bytes
    // that are no UTF-8 included, and the bytes each line gave.
    const std::vector<std::string> pages = {
        "\"/bad\xff\xfeutf8\",400,1", "\"/fraction.html\",1,1",    "\"/nothing.html\",0,1",
        "\"/plain.html\",800,8",       "\"/q?a=\\\"\"b\\\"\"\",200,1", "\"/r?a=\\\"\"b\",300,1",
        "\"page\",\"bytes\",\"hits\""};
    EXPECT_EQ(ReportRows(profile, "page"), pages);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, LogValueRulesTest, ::testing::Values("internal_sql", "mysql", "odbc_mysql"));

}  // namespace
