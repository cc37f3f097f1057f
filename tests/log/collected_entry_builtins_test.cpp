// The Tarvic built-ins of multi-line formats: fields set and read under keys that are
// compared in lower case, entries accepted through the log-processing pipeline once or
// with carryover, fields collected from the current line by a regular expression or
// from name/value lists, value maps, rekeying; the thread's current entry restored
// when processing an accepted entry fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node_cache.h"
#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log_processing/collected_entries.h"
#include "log_processing/log_reading.h"
#include "log_test_support.h"

namespace {

class RowRecorder : public MainTableRowReceiver {
 public:
  void AddRow(ThreadStruct* ts, LogEntry* entry) override {
    std::string row;
    for (const char* name : {"a", "b", "c", "from"}) {
      if (!row.empty()) row += "|";
      row += entry->GetFieldValue(ts, FindLogFieldIndex(ts, name));
    }
    rows.push_back(row);
  }
  std::vector<std::string> rows;
};

class CollectedEntryBuiltinsTest : public LogProfileTest {
 protected:
  RowRecorder recorder;
  MainTableRowReceiver* previousReceiver = SetMainTableRowReceiver(&recorder);
  std::unique_ptr<LogEntry> line;

  CollectedEntryBuiltinsTest() {
    UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2) + Field("c", "flat", 3) + Field("from", "flat", 4) +
               Field("port", "flat", 5) + Field("client_ip", "flat", 6) + Field("user", "flat", 7) +
               Field("host", "flat", 8));
    line = std::make_unique<LogEntry>(ts, "");
    gs->buildingDatabase = true;
    ts->currentLogEntry = line.get();
  }
  ~CollectedEntryBuiltinsTest() override {
    gs->buildingDatabase = false;
    ts->currentLogEntry = nullptr;
    SetMainTableRowReceiver(previousReceiver);
    gs->collectedLogEntriesMap.reset();
    FreeLogEntryPool(ts);
  }

  // The result's text, or "error:" and the raised message.
  std::string Run(const std::string& code) {
    try {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      std::string out = result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      ts->ClearError();
      return "error:" + text;
    }
  }
  size_t Collected() { return gs->collectedLogEntriesMap ? gs->collectedLogEntriesMap->entries.size() : 0; }
};

TEST_F(CollectedEntryBuiltinsTest, FieldsUnderCaseFoldedKeysAndAcceptance) {
  EXPECT_EQ(Run("set_collected_field('ABC', 'a', 'one'); get_collected_field('abc', 'a')"), "one");
  // A field with no value reads "(empty)"; a key with no entry reads empty and makes none.
  EXPECT_EQ(Run("get_collected_field('abc', 'b')"), "(empty)");
  EXPECT_EQ(Run("get_collected_field('nothing', 'a')"), "");
  EXPECT_EQ(Collected(), 1u);
  // A field name the profile lacks (given at run time) sets nothing and makes no entry.
  EXPECT_EQ(Run("string f = 'no' . '_field'; set_collected_field('other', f, 'x')"), "");
  EXPECT_EQ(Collected(), 1u);

  // Accepted once: processed through the pipeline and gone from the map.
  EXPECT_EQ(Run("accept_collected_entry('Abc', 'false')"), "");
  EXPECT_EQ(recorder.rows, std::vector<std::string>{"one|(empty)|(empty)|(empty)"});
  EXPECT_EQ(Collected(), 0u);
  EXPECT_EQ(Run("accept_collected_entry('abc', 'false')"), "");
  EXPECT_EQ(recorder.rows.size(), 1u);
  EXPECT_EQ(ts->currentLogEntry, line.get());

  // With carryover the entry stays; a later change shows in the next acceptance. Only
  // the exact text "true" is carryover.
  recorder.rows.clear();
  Run("set_collected_field('k', 'a', '1'); accept_collected_entry('k', 'true');"
      "set_collected_field('k', 'b', '2'); accept_collected_entry('k', 'true')");
  EXPECT_EQ(recorder.rows, (std::vector<std::string>{"1|(empty)|(empty)|(empty)", "1|2|(empty)|(empty)"}));
  EXPECT_EQ(Collected(), 1u);
  EXPECT_EQ(ts->currentLogEntry, line.get());
  Run("accept_collected_entry('k', 'True')");
  EXPECT_EQ(Collected(), 0u);
  Run("set_collected_field('k', 'a', '1'); accept_collected_entry('k', '1')");
  EXPECT_EQ(Collected(), 0u);

  // Rekeying replaces an entry under the target; a missing source changes nothing.
  Run("set_collected_field('x', 'a', 'from x'); set_collected_field('y', 'a', 'from y');"
      "rekey_collected_entry('X', 'y'); rekey_collected_entry('missing', 'y')");
  EXPECT_EQ(Run("get_collected_field('y', 'a') . '/' . get_collected_field('x', 'a')"), "from x/");
  EXPECT_EQ(Collected(), 1u);
}

TEST_F(CollectedEntryBuiltinsTest, FailingProcessingRestoresTheCurrentEntry) {
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2) + Field("c", "flat", 3) + Field("from", "flat", 4), {},
             "    filters = {\n      broken = {\n        value = `error('filter failed')`\n      }\n    }\n");
  Run("set_collected_field('k', 'a', '1')");
  EXPECT_EQ(Run("accept_collected_entry('k', 'true')"), "error:filter failed");
  EXPECT_EQ(ts->currentLogEntry, line.get());
  EXPECT_EQ(Collected(), 1u);
  LogEntry* kept = gs->collectedLogEntriesMap->entries.begin()->second;
  EXPECT_FALSE(kept->takenForAcceptance);
  EXPECT_EQ(Run("accept_collected_entry('k', 'false')"), "error:filter failed");
  EXPECT_EQ(ts->currentLogEntry, line.get());
  EXPECT_EQ(Collected(), 0u);
}

TEST_F(CollectedEntryBuiltinsTest, FieldsFromTheCurrentLineByRegularExpression) {
  line->SetLine(ts, "id=Q1 from=alice");
  EXPECT_EQ(Run("collect_fields_using_regexp('id=([^ ]+) from=([^ ]+)', '*KEY*,from')"), "");
  EXPECT_EQ(Run("get_collected_field('q1', 'from')"), "alice");
  // Without *KEY* group 1 is the key and the first field alike; a group that took no
  // part in the match sets the empty text (which reads as "(empty)").
  line->SetLine(ts, "bob 25");
  Run("collect_fields_using_regexp('^([a-z]+) ([0-9]+)( x)?', 'a,b,c')");
  EXPECT_EQ(Run("get_collected_field('bob', 'a') . '/' . get_collected_field('bob', 'b') . '/' . "
                "get_collected_field('bob', 'c')"),
            "bob/25/(empty)");
  // A line the expression does not match collects nothing.
  line->SetLine(ts, "nothing here");
  EXPECT_EQ(Run("collect_fields_using_regexp('id=([^ ]+)', '*KEY*,from')"), "");
  EXPECT_EQ(Collected(), 2u);

  line->SetLine(ts, "done Q1");
  EXPECT_EQ(Run("accept_collected_entry_using_regexp('^done ([A-Z0-9]+)$', 'false')"), "");
  EXPECT_EQ(recorder.rows, std::vector<std::string>{"(empty)|(empty)|(empty)|alice"});
  EXPECT_EQ(ts->currentLogEntry, line.get());

  // The expression and the field list are prepared once, from literals only.
  EXPECT_EQ(Run("string r = 'id=(.*)'; collect_fields_using_regexp(r, '*KEY*,from')"),
            "error:$lang_messages.ERROR_LITERAL_PARAMETER_NEEDED");
  EXPECT_EQ(Run("string f = '*KEY*,from'; collect_fields_using_regexp('id=(.*)', f)"),
            "error:$lang_messages.ERROR_LITERAL_PARAMETER_NEEDED");
  EXPECT_EQ(Run("collect_fields_using_regexp('id=(', '*KEY*,from')"), "error:$lang_messages.ERROR_COMPILING_REGEXP");
}

TEST_F(CollectedEntryBuiltinsTest, ListedNameValuePairs) {
  struct Case {
    const char* list;
    bool spaces;
    const char* divider;
    const char* map;
    const char* fields;
    const char* expected;
  } cases[] = {
      {"a=1;b=\"x;y\";c=3", false, ";", "", "a,b,c", "1/x;y/3"},
      {"user=web admin host=h1", true, " ", "", "user,host", "web admin/h1"},
      {"user=web admin host=h1", false, " ", "", "user,host", "web/(empty)"},
      // A pair named 5000 carries its own name in its value.
      {"5000=port=80;a=2", false, ";", "", "port,a", "80/2"},
      // An unknown name is tried in its normalized form; the name map renames first.
      {"Client-IP=10.0.0.1;x=9", false, ";", "x=b", "client_ip,b", "10.0.0.1/9"},
      {"a=last", false, ";", "", "a", "last"},
  };
  for (const Case& c : cases) {
    config_set_string(ts, profile, "log.format.allow_spaces_in_listed_field_values", c.spaces ? "true" : "false");
    gs->collectedLogEntriesMap.reset();
    std::string code = std::string("collect_listed_fields('K', '") + c.list + "', '" + c.divider + "', '=', '" +
                       c.map + "')";
    EXPECT_EQ(Run(code), "") << c.list;
    std::string read;
    std::string fields = c.fields;
    for (size_t at = 0; at <= fields.size();) {
      size_t comma = fields.find(',', at);
      std::string name = fields.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (!read.empty()) read += "/";
      read += Run("get_collected_field('k', '" + name + "')");
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    EXPECT_EQ(read, c.expected) << c.list;
  }

  // The key and the list taken from the current line.
  gs->collectedLogEntriesMap.reset();
  line->SetLine(ts, "session S7: a=4;b=5");
  Run("collect_listed_fields_using_regexp('^session ([A-Z0-9]+): (.*)$', ';', '=', '')");
  EXPECT_EQ(Run("get_collected_field('s7', 'a') . get_collected_field('s7', 'b')"), "45");
}

TEST_F(CollectedEntryBuiltinsTest, ValueMapOfTheCurrentEntry) {
  const int64_t a = FindLogFieldIndex(ts, "a");
  for (const auto& [before, after] : std::vector<std::pair<const char*, const char*>>{
           {"b", "y"}, {"a", "x"}, {"c", "c"}, {"", "(empty)"}}) {
    line->SetLine(ts, "");
    if (*before != 0) line->SetField(ts, a, before);
    EXPECT_EQ(Run("convert_field_map('a', 'a->x|b->y')"), "");
    EXPECT_STREQ(line->GetFieldValue(ts, a), after) << before;
  }
  // A map read from a file, one pair a line.
  ScratchDir dir;
  std::string path = dir.str() + "/map.txt";
  FILE* f = fopen(path.c_str(), "w");
  fputs("b->from file\r\nc->other\n", f);
  fclose(f);
  line->SetLine(ts, "");
  line->SetField(ts, a, "b");
  EXPECT_EQ(Run("convert_field_map('a', 'file:" + path + "')"), "");
  EXPECT_STREQ(line->GetFieldValue(ts, a), "from file");
}

}  // namespace
