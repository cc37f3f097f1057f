// The readers of log lines: the token scanner (on the fields of the Apache combined
// format and on other white-space layouts, and on a comma-separated format), the date
// and time layouts, the reading of numeric values and the test for an IPv4 address.
// Besides never reading outside their buffers, each is held to what it promises:
// - the token scanner's shortcuts read a line as its general way reads it, in every
//   white-space layout below, with the line's marks and without them;
// - the line's marks hold exactly the bytes they say, made each way the processor
//   allows, and a search on them stops where a search of the bytes stops, from every
//   place of the line;
// - the log reader's line-end search, with its widest steps and without, cuts the text
//   (as a block of lines) where a search of one character at a time cuts it, with the
//   same quote state and last character, with quoted newlines allowed or not;
// - a normalized date and time name a real second, or are the corrupt marker; the usual
//   web log stamp read by position gives what the rules give, or is left to them; the
//   test of a stored date_time text answers as a full read of it, also right after a
//   text of the same day passed (when only its clock is read);
// - a numeric value that reads fits the bits asked for, is finite, and a plain decimal
//   text reads as strtoll reads it;
// - a text is an address exactly when inet_pton reads it, and then IPNumberToInteger
//   gives that address's number.
//
// Input: a selector byte (see Mode), then the text; for the dates and times the text's
// first byte picks the format code.

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/date_time.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "log/line_marks.h"
#include "log/log_entry.h"
#include "log/log_entry_inline.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "log/normalize_date_time.h"
#include "log_processing/line_end_reference.h"
#include "log_processing/log_reading.h"
#include "net/get_hostname.h"
#include "net/ip_number_cache.h"

namespace {

enum Mode : unsigned {
  kCombinedLine,  // '0' every field of the line in each white-space layout (Layouts)
  kSeparatedLine,  // '1' every field of the line split at commas
  kDate,           // '2' NormalizeDate
  kTime,           // '3' NormalizeTime
  kNumber,         // '4' ParseLogInteger and ParseLogFloat
  kAddress,        // '5' IsDottedQuad and IPNumberToInteger
  kModeCount
};

const char* const kProfileText = R"(fuzz = {
  log = {
    format = {
      parsing_regular_expression = ""
      field_separator = "%s"
      parse_only_with_filters = "false"
      treat_brackets_as_quotes = "%s"
      treat_apostrophes_as_quotes = "%s"
      common_log_format = "%s"
      ignore_quotes = "false"
      ignore_format_lines = "true"
      ignore_newlines_after_log_line_regexp = ""
      allow_spaces_in_listed_field_values = "false"
      allow_newlines_inside_quotes = "false"
      collected_entry_lifespan = "0"
      discard_expired_entries = "true"
      date_format = "dd/mmm/yyyy:hh:mm:ss"
      time_format = "dd/mmm/yyyy:hh:mm:ss"
    }
    processing = {
      default_log_date_year = "2004"
      date_offset = "0"
      look_up_location_with_geoip = "false"
      read_block_size = "1M"
      thread_data_block_size = "1M"
    }
    fields = {
%s    }
    parsing_filters = {
    }
    filters = {
    }
  }
  network = {
    look_up_ip_numbers = "false"
    look_up_ip_numbers_before_filtering = "false"
    dns_timeout = "5"
  }
}
)";

// The fields of the combined format, each token's words named by subindex.
const char* const kCombinedFields = R"(      host = { type = "flat" index = "1" subindex = "0" }
      logname = { type = "flat" index = "2" subindex = "0" }
      user = { type = "flat" index = "3" subindex = "0" }
      date_time = { type = "date_time" index = "4" subindex = "1" }
      zone = { type = "flat" index = "4" subindex = "2" }
      operation = { type = "flat" index = "5" subindex = "1" }
      page = { type = "flat" index = "5" subindex = "2" }
      protocol = { type = "flat" index = "5" subindex = "3" }
      status = { type = "flat" index = "6" subindex = "0" }
      size = { type = "flat" index = "7" subindex = "0" }
      referrer = { type = "flat" index = "8" subindex = "0" }
      agent = { type = "flat" index = "9" subindex = "0" }
)";

// A white-space layout of the scanner: which quotes it knows, whether it reads the
// common log format, and its fields.
struct Layout {
  bool brackets;
  bool apostrophes;
  bool commonLogFormat;
  const char* fields;
};

// The layouts whose shortcuts are held to the general scanner: the combined format; a
// user field read by its words, with every kind of quote; every token read by its words;
// the common log format without brackets as quotes; and plain words.
const Layout kLayouts[] = {
    {true, false, true, kCombinedFields},
    {true, true, true,
     R"(      host = { type = "flat" index = "1" subindex = "0" }
      user = { type = "flat" index = "3" subindex = "1" }
      user_rest = { type = "flat" index = "3" subindex = "2" }
      date_time = { type = "date_time" index = "4" subindex = "1" }
      page = { type = "flat" index = "5" subindex = "2" }
      referrer = { type = "flat" index = "8" subindex = "0" }
      agent = { type = "flat" index = "9" subindex = "0" }
)"},
    {true, false, true,
     R"(      host = { type = "flat" index = "1" subindex = "1" }
      logname = { type = "flat" index = "2" subindex = "1" }
      user = { type = "flat" index = "3" subindex = "1" }
      date_time = { type = "date_time" index = "4" subindex = "1" }
      zone = { type = "flat" index = "4" subindex = "2" }
      operation = { type = "flat" index = "5" subindex = "1" }
      page = { type = "flat" index = "5" subindex = "2" }
      protocol = { type = "flat" index = "5" subindex = "3" }
      status = { type = "flat" index = "6" subindex = "1" }
      size = { type = "flat" index = "7" subindex = "1" }
      referrer = { type = "flat" index = "8" subindex = "1" }
      agent = { type = "flat" index = "9" subindex = "1" }
)"},
    {false, false, true, kCombinedFields},
    {false, false, false,
     R"(      first = { type = "flat" index = "1" subindex = "0" }
      second = { type = "flat" index = "2" subindex = "0" }
      third = { type = "flat" index = "3" subindex = "0" }
      fourth = { type = "flat" index = "4" subindex = "0" }
)"},
};

// A current profile of the format: a white-space layout, or the combined fields split at
// commas.
void UseProfile(fuzz::FuzzContext& context, bool separated, const Layout& layout = kLayouts[0]) {
  char text[8192];
  snprintf(text, sizeof(text), kProfileText, separated ? "," : "", !separated && layout.brackets ? "true" : "false",
           !separated && layout.apostrophes ? "true" : "false",
           !separated && layout.commonLogFormat ? "true" : "false", separated ? kCombinedFields : layout.fields);
  ConfigNode* profile = new_ConfigNode_named(context.ts, context.gs->root, "fuzz");
  context.gs->root->AddSubnode(context.ts, profile);
  ParseConfigText(context.ts, profile, text, "fuzz profile", CFG_MODE_FILE);
  context.gs->currentProfile = profile;
}

// Every field's value, read as the scanner reads the line with its shortcuts or without.
std::vector<std::string> ScannedValues(fuzz::FuzzContext& context, const std::string& line, bool shortcuts) {
  gTokenScannerShortcuts = shortcuts;
  LogEntry entry(context.ts, line.c_str());
  std::vector<std::string> values;
  const int64_t fields = GetNumberOfLogFields(context.ts);
  for (int64_t n = 0; n < fields; n++) values.emplace_back(entry.GetFieldValue(context.ts, n));
  entry.FreeBuffers();
  gTokenScannerShortcuts = true;
  return values;
}

// The same, with the line read where it lies, as the log reader hands its lines over:
// after its NUL come other bytes (here the line's own again, or quotes), exactly the
// slack the entry may read, so that a read past it is caught.
std::vector<std::string> ScannedValuesInPlace(fuzz::FuzzContext& context, const std::string& line) {
  const std::string text(line.c_str());
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  for (size_t i = 0; i < LogEntry::kInPlaceLineSlack; i++) buffer.push_back(text.empty() ? '"' : text[i % text.size()]);
  LogEntry entry(context.ts);
  entry.SetLineInPlace(context.ts, buffer.data(), text.size());
  std::vector<std::string> values;
  const int64_t fields = GetNumberOfLogFields(context.ts);
  for (int64_t n = 0; n < fields; n++) values.emplace_back(entry.GetFieldValue(context.ts, n));
  entry.FreeBuffers();
  return values;
}

// The entry copies the line into a buffer of its own, with room to spare past the line's
// end, and scans that copy: a read past the line but within the spare room goes unseen
// here; one past the buffer is caught.
void ScanLine(fuzz::FuzzContext& context, const std::string& line, bool separated, const Layout& layout) {
  UseProfile(context, separated, layout);
  const std::vector<std::string> values = ScannedValues(context, line, true);
  if (ScannedValuesInPlace(context, line) != values)
    fuzz::Fail(
        "a line read where it lies reads otherwise than its copy in layout " + std::to_string(&layout - kLayouts),
        line);
  // The shortcuts for the common shapes of tokens give what the general scanner gives.
  if (!separated && ScannedValues(context, line, false) != values)
    fuzz::Fail("the scanner's shortcuts read a line otherwise than the general scanner in layout " +
                   std::to_string(&layout - kLayouts),
               line);
  if (!separated) {
    gTokenScannerLineMarks = false;
    const std::vector<std::string> unmarked = ScannedValues(context, line, true);
    gTokenScannerLineMarks = true;
    if (unmarked != values)
      fuzz::Fail("the scanner's shortcuts read a line otherwise with its marks than without in layout " +
                     std::to_string(&layout - kLayouts),
                 line);
  }
  context.gs->currentProfile = nullptr;
}

// The scanner's classes, as the marks' searches are asked for them.
uint8_t ClassOfByte(char c) {
  switch (c) {
    case 0: return 1;
    case '"': return 2;
    case '[': return 4;
    case ']': return 8;
    case ' ': case '\t': case '\n': return 32;
    default: return 0;
  }
}

// The line's marks against its bytes, made each way the processor allows. The bytes read
// past the terminator are marked bytes here: no search may reach them.
void CheckLineMarks(const std::string& text) {
  const size_t length = std::min(text.size(), line_marks::kMaxLength);
  std::vector<char> buffer(length + 1 + line_marks::kReadPastEnd, '"');
  memcpy(buffer.data(), text.data(), length);
  buffer[length] = 0;
  const char* line = buffer.data();
  const size_t end = strlen(line);
  const int saved = line_marks::Method();
  for (int method = 0; method <= 2; method++) {
#if !defined(__SSE2__)
    if (method == 1) continue;
#endif
#if defined(QUORLIN_LINE_MARKS_AVX2)
    if (method == 2 && !__builtin_cpu_supports("avx2")) continue;
#else
    if (method == 2) continue;
#endif
    line_marks::Method() = method;
    line_marks::Marks marks;
    if (!line_marks::Mark(marks, line, length)) fuzz::Fail("a line within the longest marked length is not marked", text);
    for (size_t i = 0; i <= length; i++) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool low = ((marks.low[i / 64] >> (i % 64)) & 1) != 0;
      const bool quote = ((marks.quote[i / 64] >> (i % 64)) & 1) != 0;
      if (low != (c <= ' ') || quote != (c == '"' || c == '[' || c == ']' || c == '\\' || c == 0))
        fuzz::Fail("a byte marked otherwise than it is, way " + std::to_string(method), text);
    }
    for (size_t from = 0; from <= end; from++) {
      for (uint8_t stops : {uint8_t{1 | 32 | 2 | 4}, uint8_t{1 | 8 | 32}, uint8_t{1 | 2 | 32}}) {
        const char* expected = line + from;
        while ((ClassOfByte(*expected) & stops) == 0) expected++;
        if (line_marks::RunEnd(marks, line + from, stops, ClassOfByte) != expected)
          fuzz::Fail("a search on the marks stops otherwise than on the bytes", text);
      }
      for (char c : {'"', '[', ']'})
        if (line_marks::Next(marks, line + from, c) != strchrnul(line + from, c))
          fuzz::Fail("a search for a quote on the marks stops otherwise than strchrnul", text);
    }
  }
  line_marks::Method() = saved;
}


// The text cut into lines as the block loop cuts it (each search from the character
// after the last line end), by FindLineEnd with and without its widest steps and by the
// reference; the buffers are exactly the text, so a read past it is caught.
void CheckLineEnds(const std::string& text) {
  for (bool newlinesInQuotes : {false, true}) {
    std::vector<char> expected(text.begin(), text.end());
    std::vector<char> wide(text.begin(), text.end());
    std::vector<char> narrow(text.begin(), text.end());
    char lastExpected = 0, lastWide = 0, lastNarrow = 0;
    bool quotedExpected = false, quotedWide = false, quotedNarrow = false;
    size_t at = 0;
    while (at < text.size()) {
      char* const end = expected.data() + text.size();
      const size_t stop =
          LineEndByCharacters(expected.data() + at, end, lastExpected, quotedExpected, newlinesInQuotes) - expected.data();
      gWideLineEndSearch = true;
      const size_t stopWide = FindLineEnd(wide.data() + at, wide.data() + text.size(), lastWide, quotedWide,
                                          newlinesInQuotes) - wide.data();
      gWideLineEndSearch = false;
      const size_t stopNarrow = FindLineEnd(narrow.data() + at, narrow.data() + text.size(), lastNarrow, quotedNarrow,
                                            newlinesInQuotes) - narrow.data();
      gWideLineEndSearch = true;
      if (stopWide != stop || stopNarrow != stop || lastWide != lastExpected || lastNarrow != lastExpected ||
          quotedWide != quotedExpected || quotedNarrow != quotedExpected)
        fuzz::Fail("the line-end search cuts a block otherwise than one character at a time", text);
      if (stop >= text.size()) break;
      // The block loop's step past a line end.
      lastExpected = lastWide = lastNarrow = text[stop];
      at = stop + 1;
    }
  }
}

// The count of a run of whole lines handed to parsing threads as read (the text up to
// its last LF), with the widest steps and without, is the one made from the line-end
// search's cuts.
void CheckWholeLinesCount(const std::string& text) {
  const size_t lastLF = text.rfind('\n');
  if (lastLF == std::string::npos) return;
  std::vector<char> cut(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(lastLF) + 1);
  const size_t size = cut.size();
  cut.push_back(0);
  const WholeLinesCount expected = WholeLinesByCharacters(cut.data(), size);
  for (bool wide : {true, false}) {
    gWideWholeLinesScan = wide;
    const WholeLinesCount count = CountWholeLines(cut.data(), cut.data() + size);
    gWideWholeLinesScan = true;
    if (count.plain != expected.plain || (expected.plain && (count.lines != expected.lines || count.crLfs != expected.crLfs)))
      fuzz::Fail("the count of whole lines differs from the line-end search's cuts", text);
  }
}

void CheckDate(ThreadStruct* ts, const std::string& text, int32_t code) {
  const char* date = NormalizeDate(ts, text.c_str(), code, nullptr);
  if (strcmp(date, kCorruptDateMarker) == 0) return;
  const std::string dateTime = std::string(date) + " 00:00:00";
  if (!IsValidDateTimeText(dateTime.c_str())) fuzz::Fail("a normalized date is no real date", text + " -> " + date);
}

// The usual web log stamp read by position answers only what date and time code 1 give
// the same text (the time's first try, "00:00:00", failing), whatever the reader read
// before (one reader lives through the inputs, one is fresh); and a text of that shape
// written as the rules write it (read by them as it is, a ":" before the hour) is read so.
void CheckUsualDateTime(ThreadStruct* ts, const std::string& text) {
  static UsualDateTimeReader lasting;
  UsualDateTimeReader fresh;
  const std::string value(text.c_str());  // up to the first NUL, as a field holds it
  std::string general = kCorruptDateMarker;
  const std::string date = NormalizeDate(ts, value.c_str(), 1, nullptr);
  const std::string time = NormalizeTime(ts, value.c_str(), 1, nullptr);
  if (date != kCorruptDateMarker && time != kCorruptDateMarker) general = date + " " + time;
  for (UsualDateTimeReader* reader : {&lasting, &fresh, &lasting}) {
    for (size_t length : {value.size(), text.size()}) {
      char out[21];
      if (reader->Read(text.c_str(), length, out) && general != out)
        fuzz::Fail("the usual date_time read differs from the rules", text + " -> " + out);
    }
  }
  const std::string bare = !value.empty() && value[0] == '[' ? value.substr(1) : value;
  char out[21];
  if (bare.size() == 20 && bare[11] == ':' && general == bare.substr(0, 11) + " " + bare.substr(12) && !fresh.Read(value.c_str(), value.size(), out))
    fuzz::Fail("a usual date_time text is left to the rules", value);
}

// The test the log reader makes of each stored date_time text answers as a full read of
// the text, the text kept from the line before being that of the same day at midnight
// (when one) or whatever passed before.
void CheckDateTimePasses(const std::string& text) {
  const std::string value(text.c_str());  // up to the first NUL, as a field holds it
  auto fullRead = [](const std::string& t) {
    return IsValidDateTimeText(t.c_str()) && memcmp(t.c_str() + 7, "1970", 4) != 0;
  };
  if (value.size() >= 12) {
    const std::string midnight = value.substr(0, 12) + "00:00:00";
    if (DateTimeTextPasses(midnight.c_str(), midnight.size()) != fullRead(midnight))
      fuzz::Fail("the date_time test differs from a full read", midnight);
  }
  for (size_t length : {value.size(), text.size()})
    if (DateTimeTextPasses(text.c_str(), length) != fullRead(value))
      fuzz::Fail("the date_time test after a text of the same day differs from a full read", text);
}

void CheckTime(ThreadStruct* ts, const std::string& text, int32_t code) {
  const char* time = NormalizeTime(ts, text.c_str(), code, nullptr);
  if (strcmp(time, kCorruptDateMarker) == 0) return;
  const std::string dateTime = std::string("01/Jan/2004 ") + time;
  if (!IsValidDateTimeText(dateTime.c_str())) fuzz::Fail("a normalized time is no real time", text + " -> " + time);
}

void CheckNumber(const std::string& text) {
  const std::string value(text.c_str());  // up to the first NUL, as a field holds it
  for (int32_t bits : {0, 8, 16, 32, 63, 64}) {
    int64_t integer = 0;
    if (ParseLogInteger(value.c_str(), bits, integer) && !FitsSignedBits(integer, bits))
      fuzz::Fail("a number read beyond its bits", value);
    // The inline read of the row's numbers answers only where ParseLogInteger answers the
    // same; given the whole text's length (NULs and all), it must see where the value ends.
    int64_t fast = 0, general = 0;
    for (size_t length : {value.size(), text.size()}) {
      if (ReadPlainLogInteger(text.c_str(), length, bits, fast) &&
          (!ParseLogInteger(text.c_str(), bits, general) || general != fast))
        fuzz::Fail("the inline integer read differs from the general one", value);
    }
  }
  int64_t integer = 0;
  const bool plainDigits = !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos;
  if (plainDigits && (!ParseLogInteger(value.c_str(), 64, integer) || integer != strtoll(value.c_str(), nullptr, 10)))
    fuzz::Fail("a plain decimal number read as another one", value);
  double real = 0;
  if (ParseLogFloat(value.c_str(), real) && !std::isfinite(real)) fuzz::Fail("a float read as no finite number", value);
}

void CheckAddress(ThreadStruct* ts, const std::string& text) {
  const std::string value(text.c_str());
  in_addr address;
  const bool parsed = inet_pton(AF_INET, value.c_str(), &address) == 1;
  if (IsDottedQuad(value.c_str()) != parsed) fuzz::Fail("the address test and inet_pton disagree", value);
  if (parsed && static_cast<uint32_t>(IPNumberToInteger(ts, value.c_str())) != ntohl(address.s_addr))
    fuzz::Fail("an address reads as another number", value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 1);
  const std::string text = input.fields.empty() ? std::string() : input.fields[0];
  if (input.selector == kCombinedLine) {
    // The combined layout, then one other picked by the line's text (so the corpus holds
    // each layout's shapes without every input paying for all five), each in a context of
    // its own, so that nothing one profile left serves the next.
    CheckLineMarks(text);
    CheckLineEnds(text);
    CheckWholeLinesCount(text);
    const size_t other = 1 + std::hash<std::string>()(text) % (std::size(kLayouts) - 1);
    for (const Layout* layout : {&kLayouts[0], &kLayouts[other]}) {
      fuzz::FuzzContext context(fuzz::Surroundings::kBare);
      try {
        ScanLine(context, text, false, *layout);
      } catch (const sstring&) {
        gTokenScannerShortcuts = true;
        gTokenScannerLineMarks = true;
        context.ClearError();
      }
    }
    return 0;
  }
  fuzz::FuzzContext context(fuzz::Surroundings::kBare);
  try {
    switch (input.selector) {
      case kSeparatedLine: ScanLine(context, text, true, kLayouts[0]); break;
      case kDate:
      case kTime: {
        // The first byte picks a code that has a rule (date code 10 and time code 7 have none).
        const unsigned pick = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
        const std::string rest = text.empty() ? text : text.substr(1);
        UseProfile(context, false);
        if (input.selector == kDate) {
          int32_t code = static_cast<int32_t>(pick % 40) + 1;
          if (code == 10) code = 1;
          CheckDate(context.ts, rest, code);
          CheckUsualDateTime(context.ts, rest);
          CheckDateTimePasses(rest);
          // The log's stamp with the date_time text's blank before the clock.
          if (rest.size() > 11) {
            std::string spaced = rest;
            spaced[11] = ' ';
            CheckDateTimePasses(spaced);
          }
        } else {
          int32_t code = static_cast<int32_t>(pick % 19) + 1;
          if (code == 7) code = 1;
          CheckTime(context.ts, rest, code);
        }
        context.gs->currentProfile = nullptr;
        break;
      }
      case kNumber: CheckNumber(text); break;
      case kAddress: CheckAddress(context.ts, text); break;
      default: break;
    }
  } catch (const sstring&) {
    context.ClearError();
  }
  return 0;
}
