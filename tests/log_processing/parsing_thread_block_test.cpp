// A parsing thread's block, parsed as the thread parses it: its entries read their lines
// where they lie in the block, and build the records (and reject the lines, with the
// same warnings) that they build from copies of the lines, whatever follows a line's
// end in the block and in the bytes behind the block's data; also with entries that
// wait for their host names past the block's last line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_test_support.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"
#include "net/dns_test_server.h"
#include "net/ip_number_cache.h"

namespace {

std::string Combined(const std::string& host, const std::string& page, const std::string& agent) {
  return host + " - - [10/Oct/2000:13:55:36 -0700] \"GET " + page + " HTTP/1.0\" 200 2326 \"http://ref.example/\" \"" +
         agent + "\"";
}

// What a block's parse gave: its reply body, warnings, line count and error.
struct BlockResult {
  std::string body;
  std::vector<std::string> warnings;
  int64_t lines = 0;
  bool failed = false;
  std::string error;
};

// A reply body's records, each with its item numbers given as their texts (the records'
// item columns follow the dictionaries in their order), sorted: entries accepted as their
// names come are numbered and laid out in the order the answers came.
std::vector<std::string> RecordsAsTexts(const std::string& body) {
  std::vector<std::vector<std::string>> dictionaries;
  std::vector<std::string> records;
  std::istringstream in(body);
  std::string line;
  bool inRecords = false;
  bool inItems = false;
  while (std::getline(in, line)) {
    if (line == "all itemnums end") {
      inRecords = true;
    } else if (line == "records end") {
      break;
    } else if (inRecords) {
      std::istringstream cells(line);
      std::string cell, record;
      for (size_t column = 0; std::getline(cells, cell, '\t'); column++) {
        if (column >= 1 && column - 1 < dictionaries.size()) {
          const size_t number = std::stoul(cell);
          const std::vector<std::string>& items = dictionaries[column - 1];
          cell = number < items.size() ? items[number] : "?" + cell;
        }
        record += cell + "|";
      }
      records.push_back(record);
    } else if (line == "items end") {
      inItems = false;
    } else if (!inItems) {
      dictionaries.emplace_back(1);
      inItems = true;
    } else {
      const size_t equals = line.find('=');
      dictionaries.back().push_back(line.substr(equals + 1));
    }
  }
  std::sort(records.begin(), records.end());
  return records;
}

void ExpectSame(const BlockResult& inPlace, const BlockResult& copied) {
  EXPECT_EQ(inPlace.body, copied.body);
  EXPECT_EQ(inPlace.warnings, copied.warnings);
  EXPECT_EQ(inPlace.lines, copied.lines);
  EXPECT_EQ(inPlace.failed, copied.failed);
  EXPECT_EQ(inPlace.error, copied.error);
}

class ParsingThreadBlockTest : public CombinedProfileTest {
 protected:
  void SetUp() override {
    FreeIPNumberCache();
    CombinedProfileTest::SetUp();
    config_set_string(ts, profile, "database.options.server.database_directory", (scratch.path / "db").string().c_str());
    RefreshConfigCaches(ts);
  }
  void TearDown() override {
    CombinedProfileTest::TearDown();
    FreeIPNumberCache();
  }
  void Network(const char* name, const std::string& value) {
    config_set_string(ts, profile, (std::string("network.") + name).c_str(), value.c_str());
    RefreshConfigCaches(ts);
  }

  // Parses the data as one block of a parsing thread: the data, then the block's tail
  // filled with tailByte (the feeder's are zeros; any bytes may be there). In place, the
  // block is the thread's, tail and all; otherwise the parse is told of no room behind
  // the data, and every line is copied. A new parser each time: no item numbers carry
  // over from the other parse. lastInPlace: the last entry given back had its line in
  // place (one that waited for its name has its own copy).
  BlockResult Parse(const std::string& data, bool inPlace, char tailByte, bool lastInPlace = true) {
    ParsingServer server(ts);
    ts->parsingServer = &server;
    InitializeLogReading(ts, true, false);
    // Exactly the block: a read past its tail is a read past the allocation.
    std::vector<char> block(data.size() + static_cast<size_t>(kBlockTailBytes), tailByte);
    std::copy(data.begin(), data.end(), block.begin());
    ParsedBlock parsed;
    ParseRequest(&server, ts, nullptr, block.data(), static_cast<int64_t>(data.size()),
                 inPlace ? static_cast<int64_t>(block.size()) : 0, false, parsed);
    // The last entry given back still points at its line: in the block when it was read
    // in place, in its own copy otherwise.
    const std::vector<LogEntry*>& pool = gs->logEntryPool;
    EXPECT_FALSE(pool.empty());
    if (!pool.empty()) {
      const char* line = pool.back()->GetLine();
      const bool inBlock = line >= block.data() && line < block.data() + block.size();
      EXPECT_EQ(inBlock, inPlace && lastInPlace);
    }
    FinishLogReading(ts, false, false);
    ts->parsingServer = nullptr;
    BlockResult result;
    result.body = parsed.body;
    for (const sstring& warning : parsed.warnings) result.warnings.push_back(warning.text);
    result.lines = parsed.lines;
    result.failed = parsed.failed;
    result.error = parsed.error.text;
    return result;
  }
  void ExpectInPlaceAsCopied(const std::string& data, int64_t lines) {
    const BlockResult copied = Parse(data, false, 0);
    EXPECT_EQ(copied.lines, lines);
    EXPECT_FALSE(copied.failed) << copied.error;
    for (char tail : {'\0', '"', '['}) {
      SCOPED_TRACE(std::string("tail of ") + (tail == 0 ? "zeros" : std::string(1, tail)));
      ExpectSame(Parse(data, true, tail), copied);
    }
  }
};

// Each block ends in its own way; its lines are followed by the next line's bytes (or the
// tail), which open quotes and brackets the line leaves open.
TEST_F(ParsingThreadBlockTest, LinesReadWhereTheyLieBuildWhatTheirCopiesBuild) {
  const std::string plain = Combined("10.0.0.1", "/a.html", "Agent/1");
  const std::string longAgent = Combined("10.0.0.2", "/b.html", std::string(120, 'u'));
  const std::string overlong = Combined("10.0.0.3", "/" + std::string(6000, 'p') + ".html", "Agent/3");
  // The agent's quote never closes: the scan looks for it to the line's end.
  const std::string openQuote = "10.0.0.4 - - [10/Oct/2000:13:55:36 -0700] \"GET /c.html HTTP/1.0\" 200 9 \"-\" \"Agent";
  const std::string openBracket = "10.0.0.5 - - [10/Oct/2000:13:55";
  struct Case {
    const char* name;
    std::string data;
    int64_t lines;
  };
  const Case cases[] = {
      {"line ends of every kind", plain + "\n" + longAgent + "\r\n" + openQuote + "\r" + plain + std::string(1, '\0') +
                                      "\"" + openBracket + "\n" + "not a log line\n\n" + plain + "\n",
       8},
      {"an open quote last, without its line end", plain + "\n" + openQuote, 2},
      {"a long field last, without its line end", plain + "\n" + longAgent, 2},
      {"an open bracket last, with a CR LF", plain + "\n" + openBracket + "\r\n", 2},
      {"an overlong line first and last", overlong + "\n" + plain + "\n" + overlong, 3},
      {"one short line", "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectInPlaceAsCopied(c.data, c.lines);
  }
}

// Entries whose host names come only after the block's last line was read: they wait
// past their lines, and still build from their lines as they were.
TEST_F(ParsingThreadBlockTest, EntriesWaitingForTheirNamesBuildWhatTheirCopiesBuild) {
  std::map<std::string, std::string> names;
  for (int i = 1; i <= 6; i++) names["9.9.9." + std::to_string(i)] = "n" + std::to_string(i) + ".example.com";
  DNSTestServer dns(names, 0.2);
  Network("look_up_ip_numbers", "true");
  Network("dns_server", "127.0.0.1");
  Network("dns_timeout", "5");
  Network("maximum_simultaneous_dns_lookups", "4");
  std::string data;
  for (int i = 0; i < 16; i++)
    data += Combined("9.9.9." + std::to_string(i % 7 + 1), "/page" + std::to_string(i) + ".html", "A") + "\n";
  const BlockResult copied = Parse(data, false, 0);
  FreeIPNumberCache();
  const BlockResult inPlace = Parse(data, true, '"', false);
  const std::vector<std::string> records = RecordsAsTexts(copied.body);
  ASSERT_EQ(records.size(), 16u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return r.find("|n3.example.com|") != std::string::npos; }),
            2);
  EXPECT_EQ(RecordsAsTexts(inPlace.body), records);
  EXPECT_EQ(inPlace.warnings, copied.warnings);
  EXPECT_EQ(inPlace.lines, copied.lines);
  EXPECT_FALSE(inPlace.failed) << inPlace.error;
}

}  // namespace
