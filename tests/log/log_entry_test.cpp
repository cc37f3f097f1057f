// The log entry record: slots computed on demand, post-processed once, grown for fields
// added later, reset for each line, and the last step before a database row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "log/log_entry.h"
#include "log/log_entry_inline.h"
#include "log/log_fields_info.h"
#include "log_test_support.h"

namespace {

class LogEntryTest : public LogProfileTest {};

TEST_F(LogEntryTest, ValuesAreComputedOnDemandOnce) {
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2) + Field("nothing", "flat", 0));
  LogEntry entry(ts, "x y");
  EXPECT_EQ(entry.slotCount, 3);
  EXPECT_STREQ(entry.GetFieldValue(ts, -1), "unknown");
  EXPECT_STREQ(entry.GetFieldValue(ts, 2), "(empty)");
  // A value stored first is what is read; the line is not consulted for it.
  entry.SetField(ts, 0, "mine");
  EXPECT_STREQ(entry.GetFieldValue(ts, 0), "mine");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "y");
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.ComputeField(ts, -1); }),
            "Internal Error: attempt to compute log field number -1");
  // A number that is no log field is refused, and nothing is stored.
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.GetFieldValue(ts, 3); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.SetFieldChecked(ts, 3, "v"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(RaisedMessage(ts, [&] { entry.SetFieldChecked(ts, -5, "v"); }), "$lang_messages.ERROR_INTERNAL_MISC");
  EXPECT_EQ(entry.slotCount, 3);
  entry.SetFieldChecked(ts, 2, "set");
  EXPECT_STREQ(entry.FieldText(2), "set");
}

TEST_F(LogEntryTest, FieldsAddedLaterAreReadThroughGrownSlots) {
  UseProfile(Field("a", "flat", 1));
  LogEntry entry(ts, "one two");
  EXPECT_EQ(entry.slotCount, 1);
  int64_t added = GetOrCreateLogFieldIndex(ts, "added");
  EXPECT_STREQ(entry.GetFieldValue(ts, added), "(empty)");
  EXPECT_EQ(entry.slotCount, 2);
  config_set_string(ts, profile, "log.fields.added.index", "2");
  entry.SetLine(ts, "one two");
  EXPECT_STREQ(entry.GetFieldValue(ts, added), "two");
}

TEST_F(LogEntryTest, NewLinesResetTheStateAndKeepTheBuffers) {
  UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2));
  LogEntry entry(ts, "first second");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "second");
  char* buffer = entry.values[1];
  entry.corruptDate = true;
  entry.accepted = true;
  entry.fieldBeingResolved = 4;
  std::string longLine(300, 'z');
  entry.SetLine(ts, ("p " + longLine).c_str());
  EXPECT_FALSE(entry.IsFieldSet(0));
  EXPECT_FALSE(entry.IsFieldSet(1));
  EXPECT_EQ(entry.postProcessedFlags[1], 0);
  EXPECT_FALSE(entry.corruptDate);
  EXPECT_FALSE(entry.accepted);
  EXPECT_EQ(entry.fieldBeingResolved, -1);
  EXPECT_EQ(entry.scanPosition, nullptr);
  EXPECT_GE(entry.lineCapacity, 303u);
  EXPECT_EQ(entry.GetFieldValue(ts, 1), longLine);
  // The short value fitted the first buffer; the long one grew it to twice its length.
  entry.SetLine(ts, "a b");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "b");
  EXPECT_EQ(entry.valueCapacities[1], 2 * longLine.size() + 2);
  (void)buffer;
  // An emptied entry takes a line again.
  entry.FreeBuffers();
  EXPECT_EQ(entry.slotCount, 0);
  entry.SetLine(ts, "c d");
  EXPECT_STREQ(entry.GetFieldValue(ts, 1), "d");
}

// A line read where it lies (as the reader hands its lines over: a NUL after it, then
// bytes of the next line) gives every field the copy gives, whatever those bytes are;
// KeepLine makes the entry its own, so that a scan resumed after the reader's buffer has
// changed reads the line as it was.
TEST_F(LogEntryTest, ALineReadInPlaceReadsAsItsCopyAndKeepLineOutlivesTheBuffer) {
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> formats = {
      {"blanks", {}}, {"commas", {{"field_separator", ","}}}};
  const std::vector<std::string> lines = {"x y z",      "\"quoted a\" b c", "a \"b c", "a", "", "[d e] f g",
                                          "p,q r,\"s\"", "one  two\tthree", std::string(200, 'w') + " v"};
  // What may follow the line's NUL in the reader's buffer: zeros, or the next line.
  const std::vector<std::string> after = {std::string(LogEntry::kInPlaceLineSlack, '\0'),
                                          "\" ] [ \\\" next,line \"" + std::string(LogEntry::kInPlaceLineSlack, '"')};
  for (const auto& [name, options] : formats) {
    UseProfile(Field("a", "flat", 1) + Field("b", "flat", 2) + Field("c", "flat", 3), options);
    for (const std::string& line : lines) {
      for (const std::string& tail : after) {
        SCOPED_TRACE(name + ": [" + line + "] then " + (tail[0] == 0 ? "zeros" : "text"));
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back(0);
        buffer.insert(buffer.end(), tail.begin(), tail.end());
        LogEntry copied(ts, line.c_str());
        LogEntry inPlace(ts);
        inPlace.SetLineInPlace(ts, buffer.data(), line.size());
        EXPECT_EQ(inPlace.GetLine(), buffer.data());
        // The first field, then the line is kept, and the buffer changes under it.
        EXPECT_STREQ(inPlace.GetFieldValue(ts, 0), copied.GetFieldValue(ts, 0));
        inPlace.KeepLine(ts);
        EXPECT_NE(inPlace.GetLine(), buffer.data());
        std::fill(buffer.begin(), buffer.end(), 'Q');
        EXPECT_EQ(std::string(inPlace.GetLine()), line);
        for (int64_t n : {2, 1}) EXPECT_STREQ(inPlace.GetFieldValue(ts, n), copied.GetFieldValue(ts, n)) << n;
        // A kept line is the entry's: keeping it again changes nothing.
        const char* kept = inPlace.GetLine();
        inPlace.KeepLine(ts);
        EXPECT_EQ(inPlace.GetLine(), kept);
      }
    }
  }
}

TEST_F(LogEntryTest, PostProcessingRemovesQuotesAndMarksEmptyValues) {
  UseProfile(Field("agent", "flat", 1) + Field("b", "flat", 2));
  LogEntry entry(ts, "");
  const struct {
    const char* stored;
    bool sqlDatabase;
    const char* read;
  } cases[] = {
      {"\"Mozilla/4.0\"", false, "Mozilla/4.0"}, {"\"\"", false, "(empty)"}, {"\"", false, "(empty)"},
      {"\"a\"b", false, "\"a\"b"},               {"", false, "(empty)"},     {"abc   ", false, "abc   "},
      {"abc   ", true, "abc"},                   {"   ", true, "(empty)"},
  };
  for (const auto& c : cases) {
    entry.SetLine(ts, "");
    ts->useSQLDatabase = c.sqlDatabase ? 1 : 0;
    entry.SetField(ts, 0, c.stored);
    EXPECT_STREQ(entry.GetFieldValue(ts, 0), c.read) << c.stored;
    // Once post-processed, a value is not processed again.
    EXPECT_STREQ(entry.GetFieldValue(ts, 0), c.read) << c.stored;
    // The kept length follows every cut.
    EXPECT_EQ(entry.FieldLength(0), strlen(c.read)) << c.stored;
  }
  ts->useSQLDatabase = 0;
}

TEST_F(LogEntryTest, DatabaseFieldValuesAndTheDateTimeCache) {
  UseProfile(Field("size", "size", 1) + Field("date_time", "date_time", 2),
             {{"date_format", "dd/mmm/yyyy:hh:mm:ss"}, {"time_format", "dd/mmm/yyyy:hh:mm:ss"}}, "",
             R"(  database = {
    fields = {
      bytes = {
        log_field = "size"
        type = "int"
      }
      date_time = {
      }
      gone = {
        log_field = "no_such_field"
      }
      computed = {
        derivation_method = "database_filter"
      }
    }
  }
)");
  LogEntry entry(ts, "2326 10/Oct/2000:13:55:36");
  EXPECT_STREQ(entry.GetDatabaseFieldValue(ts, 0), "2326");
  EXPECT_STREQ(entry.GetDatabaseFieldValue(ts, 1), "10/Oct/2000 13:55:36");
  // A missing log field is made, empty; a field the database filters compute has none.
  EXPECT_STREQ(entry.GetDatabaseFieldValue(ts, 2), "(empty)");
  EXPECT_GE(FieldNumber("no_such_field"), 0);
  EXPECT_STREQ(entry.GetDatabaseFieldValue(ts, 3), "unknown");
  int64_t dateTime = FieldNumber("date_time");
  entry.corruptDate = true;
  entry.ClearDateTimeCache(ts);
  EXPECT_FALSE(entry.corruptDate);
  EXPECT_FALSE(entry.IsFieldSet(dateTime));
  EXPECT_EQ(entry.postProcessedFlags[dateTime], 0);
  // Storing a date field again makes the date offset apply afresh.
  entry.dateOffsetApplied = true;
  entry.epochSeconds = 971186136;
  entry.SetField(ts, dateTime, "11/Oct/2000:00:00:00");
  EXPECT_FALSE(entry.dateOffsetApplied);
  EXPECT_EQ(entry.epochSeconds, 0);
}

TEST_F(LogEntryTest, HierarchicalValuesGetTheDefaultItemBeforeTheRow) {
  UseProfile(Field("host", "host", 1) + Field("page", "page", 2) +
                 Field("domain_path", "hierarchical", 3, 0,
                       "        hierarchy_dividers = \".\"\n        left_to_right = \"false\"\n") +
                 Field("plain", "flat", 4, 0, "        hierarchy_dividers = \"/\"\n") +
                 Field("counted", "hierarchical", 5, 0, "        hierarchy_dividers = \"/\"\n"),
             {}, "",
             R"(  database = {
    fields = {
      page = {
      }
      domain_path = {
        type = "unnormalized_string"
      }
      plain = {
      }
      counted = {
        type = "int"
      }
    }
  }
)");
  LogEntry entry(ts, "www.example.com. /docs/ .example.org /plain/ /x/");
  entry.NormalizeHierarchicalValues(ts);
  // String fields are computed for the step (the host on the way to the page); a host
  // loses its final dot; flat fields and fields of other types are left alone.
  EXPECT_STREQ(entry.FieldText(0), "www.example.com");
  EXPECT_STREQ(entry.FieldText(1), "/docs/{default}");
  EXPECT_STREQ(entry.FieldText(2), "{default}.example.org");
  for (int64_t n : {0, 1, 2}) EXPECT_EQ(entry.FieldLength(n), strlen(entry.FieldText(n))) << n;
  EXPECT_STREQ(entry.FieldText(3), "/plain/");
  // (Scanned with the rest of the line, the int field gets its token and no default item.)
  EXPECT_STREQ(entry.FieldText(4), "/x/");
  entry.SetLine(ts, "www.example.com /docs/index.html example.org");
  entry.NormalizeHierarchicalValues(ts);
  EXPECT_STREQ(entry.FieldText(0), "www.example.com");
  EXPECT_STREQ(entry.FieldText(1), "/docs/index.html");
  EXPECT_STREQ(entry.FieldText(2), "example.org");
}

// A step that finds nothing to mend returns before its call; every value must still come
// out as the rule says: "{default}" after (or, right to left, before) a value that ends
// (or starts) with either divider, and nothing else changed. Each line is read twice: the
// second time its fields are read before the steps (the steps then only check them), and
// the steps run again on values already mended.
TEST_F(LogEntryTest, HierarchicalStepsMendExactlyTheValuesEndingWithADivider) {
  UseProfile(Field("ltr", "hierarchical", 1, 0, "        hierarchy_dividers = \"/.\"\n") +
                 Field("rtl", "hierarchical", 2, 0,
                       "        hierarchy_dividers = \".\"\n        left_to_right = \"false\"\n") +
                 Field("one", "hierarchical", 3, 0, "        hierarchy_dividers = \"/\"\n") +
                 Field("rtl2", "hierarchical", 4, 0,
                       "        hierarchy_dividers = \"./\"\n        left_to_right = \"false\"\n"),
             {}, "",
             R"(  database = {
    fields = {
      ltr = {
      }
      rtl = {
      }
      one = {
      }
      rtl2 = {
      }
    }
  }
)");
  const std::string values[] = {"a",   "/",     ".",       "a/",  "a.",        "/a",   ".a",  "a/b", "a.b",
                                "//",  "..",    "./",      "/.",  "a{default}", "x/{default}",   "\xff/",
                                "\xff", "a/\xff", "-",      "?/",  "a\\",     "a/b/c/"};
  auto mended = [](const std::string& value, bool leftToRight, const std::string& dividers) {
    if (value.empty()) return value;
    if (leftToRight) return dividers.find(value.back()) != std::string::npos ? value + "{default}" : value;
    return value.front() == dividers[0] ? "{default}" + value : value;
  };
  for (const std::string& v : values) {
    const std::string line = v + " " + v + " " + v + " " + v;
    for (int reading = 0; reading < 2; reading++) {
      LogEntry entry(ts, line.c_str());
      // The second reading has its fields read before the steps, as a scanned line has.
      if (reading == 1)
        for (int64_t n : {0, 1, 2, 3}) entry.ComputeField(ts, n);
      entry.NormalizeHierarchicalValues(ts);
      if (reading == 1) entry.NormalizeHierarchicalValues(ts);
      EXPECT_EQ(std::string(entry.FieldText(0)), mended(v, true, "/.")) << v;
      EXPECT_EQ(std::string(entry.FieldText(1)), mended(v, false, ".")) << v;
      EXPECT_EQ(std::string(entry.FieldText(2)), mended(v, true, "/")) << v;
      // Right to left, only the first divider counts at the front.
      EXPECT_EQ(std::string(entry.FieldText(3)), mended(v, false, "./")) << v;
      for (int64_t n : {0, 1, 2, 3}) EXPECT_EQ(entry.FieldLength(n), strlen(entry.FieldText(n))) << v << " " << n;
    }
  }
}

// The mend is made in the value's own buffer when "{default}" fits there, and by a copy
// into a grown one when not: one entry reads values of every length across a buffer's
// room, growing and then shrinking, so that each length meets both a buffer just made
// and one grown on an earlier line.
TEST_F(LogEntryTest, HierarchicalStepMendsValuesWhateverRoomTheirBufferHas) {
  UseProfile(Field("ltr", "hierarchical", 1, 0, "        hierarchy_dividers = \"/\"\n") +
                 Field("rtl", "hierarchical", 2, 0,
                       "        hierarchy_dividers = \".\"\n        left_to_right = \"false\"\n"),
             {}, "",
             R"(  database = {
    fields = {
      ltr = {
      }
      rtl = {
      }
    }
  }
)");
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 130; length++) lengths.push_back(length);
  for (size_t length = 130; length >= 1; length--) lengths.push_back(length);
  LogEntry entry(ts, "");
  for (size_t length : lengths) {
    const std::string ltr = std::string(length - 1, 'a') + "/";
    const std::string rtl = "." + std::string(length - 1, 'b');
    entry.SetLine(ts, (ltr + " " + rtl).c_str());
    // Read before the steps on every other line, as a scanned line is.
    if (length % 2 == 0)
      for (int64_t n : {0, 1}) entry.ComputeField(ts, n);
    entry.NormalizeHierarchicalValues(ts);
    ASSERT_EQ(std::string(entry.FieldText(0)), ltr + "{default}") << length;
    ASSERT_EQ(std::string(entry.FieldText(1)), "{default}" + rtl) << length;
    for (int64_t n : {0, 1}) ASSERT_EQ(entry.FieldLength(n), strlen(entry.FieldText(n))) << length << " " << n;
    // Run again, the mended values are left as they are.
    entry.NormalizeHierarchicalValues(ts);
    ASSERT_EQ(std::string(entry.FieldText(0)), ltr + "{default}") << length;
  }
}

TEST_F(LogEntryTest, HierarchicalStepFollowsChangedDescriptions) {
  // What the step does for each field is worked out once per profile; every change of
  // the descriptions must still be seen at the next line, never a stale answer.
  UseProfile(Field("page", "page", 1) +
                 Field("path", "hierarchical", 2, 0, "        hierarchy_dividers = \"/\"\n"),
             {}, "",
             R"(  database = {
    fields = {
      page = {
      }
      path = {
      }
    }
  }
)");
  const char* line = "/docs/ .a.b.";
  auto normalized = [&](int64_t n) {
    LogEntry entry(ts, line);
    entry.NormalizeHierarchicalValues(ts);
    return std::string(entry.FieldText(n) != nullptr ? entry.FieldText(n) : "(unset)");
  };
  EXPECT_EQ(normalized(0), "/docs/{default}");
  EXPECT_EQ(normalized(1), ".a.b.");
  // Other dividers, then the other direction, on the log field.
  config_set_string(ts, profile, "log.fields.path.hierarchy_dividers", ".");
  EXPECT_EQ(normalized(1), ".a.b.{default}");
  config_set_string(ts, profile, "log.fields.path.left_to_right", "false");
  EXPECT_EQ(normalized(1), "{default}.a.b.");
  // A flat field is left alone.
  config_set_string(ts, profile, "log.fields.path.type", "flat");
  EXPECT_EQ(normalized(1), ".a.b.");
  // A database field of another type is left alone; made a string again, it is not.
  config_set_string(ts, profile, "database.fields.page.type", "int");
  EXPECT_EQ(normalized(0), "/docs/");
  config_set_string(ts, profile, "database.fields.page.type", "string");
  EXPECT_EQ(normalized(0), "/docs/{default}");
  // The database field takes its values from another log field.
  config_set_string(ts, profile, "log.fields.path.type", "hierarchical");
  config_set_string(ts, profile, "database.fields.page.log_field", "path");
  config_set_string(ts, profile, "database.fields.path.type", "int");
  EXPECT_EQ(normalized(0), "/docs/");
  EXPECT_EQ(normalized(1), "{default}.a.b.");

  // Another profile: the same field numbers with other descriptions.
  UseProfile(Field("page", "flat", 1) + Field("path", "hierarchical", 2, 0, "        hierarchy_dividers = \"/\"\n"),
             {}, "",
             R"(  database = {
    fields = {
      path = {
      }
    }
  }
)");
  line = "/docs/ /x/";
  EXPECT_EQ(normalized(0), "/docs/");
  EXPECT_EQ(normalized(1), "/x/{default}");
}

}  // namespace

namespace {

// The row's inline integer read against the general one: where it answers, the general
// read gives that value; plain digits that fit are read inline; the rest is left to the
// general read. Each text is tried with every length up to its end, NULs and all.
TEST(ReadPlainLogIntegerTest, AnswersOnlyAsTheGeneralReadAndReadsPlainDigits) {
  const std::vector<std::string> texts = {
      "", "0", "00", "007", "1", "42", "-1", "+1", "-0", " 1", "1 ", "\t7", "1.5", "1.", ".5", "-", "(empty)",
      "12abc", "1e5", "0x10", "\xff" "1", "1\x01", "9\x7f", "/", ":", "127", "128", "255", "256", "32767", "32768",
      "2147483647", "2147483648", "4294967296", "123456789012345678", "999999999999999999", "1234567890123456789",
      "9223372036854775807", "9223372036854775808", "99999999999999999999", "000000000000000001",
      "0000000000000000001", std::string("12\0" "34", 5), std::string("\0" "1", 2), std::string("5\0", 2)};
  const std::vector<int32_t> bitCounts = {0, 1, 8, 16, 32, 63, 64, 65};
  std::vector<std::string> all = texts;
  // Random texts over digits and the bytes that end or bend a number.
  uint32_t seed = 80;
  const char alphabet[] = "0123456789-+. \t\x01\xff" "a";
  for (int i = 0; i < 3000; i++) {
    std::string text;
    seed = seed * 1103515245u + 12345u;
    const size_t length = (seed >> 16) % 22;
    for (size_t k = 0; k < length; k++) {
      seed = seed * 1103515245u + 12345u;
      // Mostly digits, so that plain numbers of every length come up.
      const uint32_t r = (seed >> 16) % 40;
      text += r < 30 ? static_cast<char>('0' + r % 10) : alphabet[10 + r % 8];
    }
    all.push_back(text);
  }
  int readInline = 0;
  for (const std::string& text : all) {
    const std::string value(text.c_str());
    for (int32_t bits : bitCounts) {
      int64_t general = 0;
      const bool generalReads = ParseLogInteger(text.c_str(), bits, general);
      // Every length up to the whole text: a length short of the text's end is refused.
      for (size_t length = 0; length <= text.size(); length++) {
        int64_t fast = -1;
        if (ReadPlainLogInteger(text.c_str(), length, bits, fast)) {
          readInline++;
          EXPECT_TRUE(generalReads) << "'" << value << "' in " << bits << " bits";
          EXPECT_EQ(fast, general) << "'" << value << "' in " << bits << " bits";
        }
      }
      const bool plain = !value.empty() && value.size() <= 18 &&
                         value.find_first_not_of("0123456789") == std::string::npos && value.size() == text.size();
      int64_t fast = -1;
      if (plain && generalReads) {
        EXPECT_TRUE(ReadPlainLogInteger(text.c_str(), text.size(), bits, fast)) << value << " in " << bits << " bits";
      }
    }
  }
  EXPECT_GT(readInline, 1000);
}

}  // namespace
