// Log lines under every shipped log format: up to 16 lines read as the log reader reads
// them under one format of the library (header lines through the header-line reader,
// which redefines the columns; every other line an entry, its log filters run and every
// log field asked for), each line read as a user agent, each line's start read as a
// date and as a time under one date code and one time code picked for that line (under
// the format's profile), then format detection over the same lines. Under a format made
// from a format string (Apache, EZproxy, proxy custom) the first line is that string,
// compiled into the profile before the other lines are read.
// Any input ends in values or an orderly error, and:
// - ParseUserAgent gives all four texts, and the same ones when asked again;
// - a format string that compiles gives a parsing expression with one capture group for
//   each field it placed, so that no field takes its neighbour's value.
//
// Input: a selector byte choosing the format (by its place in log_formats, modulo their
// number), then the lines, separated by line feeds. The selector, the line's number and
// its length, added, pick the line's date code and time code (modulo the number of codes
// with a rule), so every code is reached across inputs while each line runs only two:
// running all of them on every line made each input touch so many paths that the fuzzing
// driver's bookkeeping of them, not the target, took most of the time.

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "log/derived_web_fields.h"
#include "log/format_header_lines.h"
#include "log/format_string_compilers.h"
#include "log/log_entry.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"
#include "log/log_format_autodetection.h"
#include "log/normalize_date_time.h"
#include "log_processing/collected_entries.h"
#include "log_processing/log_reading.h"

namespace {

constexpr size_t kMaximumLines = 16;
// The format codes that have no rule (normalize_date_time.h).
constexpr int32_t kDateCodeWithoutRule = 10;
constexpr int32_t kTimeCodeWithoutRule = 7;
// A code whose dates have no year ("mm/dd").
constexpr int32_t kYearlessDateCode = 31;
// Each format's profile is a top-level node of this name and the format's number.
constexpr const char* kProfilePrefix = "fuzz_format_";

// A profile for each format of the library, as profile creation makes one: the default
// profile with the format laid over it, its database in a folder of the process's own.
void SetUp(ThreadStruct* ts, GlobalsStruct* gs) {
  static const std::string folder = fuzz::ScratchFolder("log_lines");
  ConfigNode* formats = gs->root->GetSubnode(ts, "log_formats");
  ConfigNode* defaultProfile = gs->root->GetSubnode(ts, "default_profile");
  for (int64_t i = 0; i < formats->SubnodeCount(); i++) {
    const std::string name = kProfilePrefix + std::to_string(i);
    ConfigNode* profile = defaultProfile->Clone(ts);
    profile->parentNode = nullptr;
    profile->SetName(ts, name.c_str());
    sstring text = formats->SubnodeAt(i)->ToConfigString(ts, sstring(), false, false, name.c_str());
    ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
    config_set_string(ts, profile, "log.processing.default_log_date_year", "2010");
    config_set_string(ts, profile, "database.options.server.database_directory", (folder + "/" + name).c_str());
    gs->root->AddSubnode(ts, profile);
    // Read once, as the first line read under the profile would: what that settles in the
    // profile (its fields, its parsing expression) is part of what each input starts from.
    gs->currentProfile = profile;
    try {
      RefreshConfigCaches(ts);
      LogEntry entry(ts, "");
      entry.SetLine(ts, "-");
      (void)RunLogFilters(ts, &entry, true);
    } catch (const sstring&) {
      ts->ClearError();
    }
  }
  gs->currentProfile = nullptr;
}

// The kind of a header line as the log reader recognises it; null for any other line.
const char* HeaderKind(const std::string& line, bool firstLine, bool csv) {
  auto starts = [&](const char* prefix) { return line.rfind(prefix, 0) == 0; };
  if (starts("!!LOG_FORMAT")) return "WebSTAR";
  if (starts("format=")) return "Netscape";
  if (starts("\"Number\" ")) return "FW1NG";
  if (starts("#Fields:") || starts("# Date\tTime")) return "W3C";
  if (line.size() > 3 && starts("num") && (line[3] == ';' || line[3] == '\xF2')) return "FW1";
  if (csv && (firstLine || starts("\"Date\",\"Time\""))) return "CSV";
  return nullptr;
}

// The lines of one input (at most kMaximumLines, the first at least).
struct Lines {
  const std::string* first;
  size_t count;
  size_t size() const { return count; }
  const std::string& operator[](size_t n) const { return first[n]; }
  const std::string* begin() const { return first; }
  const std::string* end() const { return first + count; }
};

template <typename F>
void Orderly(fuzz::FuzzContext& ctx, F f) {
  try {
    f();
  } catch (const sstring&) {
    ctx.ClearError();
  }
}

void ReadLines(fuzz::FuzzContext& ctx, const Lines& lines) {
  ThreadStruct* ts = ctx.ts;
  ConfigNode* profile = ts->gs->currentProfile;
  const bool headers = !config_get_bool(ts, profile, "log.format.ignore_format_lines");
  const bool csv = strcasecmp(config_get_string(ts, profile, "log.miscellaneous.log_data_type"), "csv") == 0;
  ts->logDataIsCSV = csv;
  LogEntry entry(ts, "");
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string& line = lines[n];
    if (line.empty()) continue;
    const char* kind = HeaderKind(line, n == 0, csv);
    if (kind != nullptr && headers) {
      // As the log reader reads one: the option caches follow the changed profile by
      // themselves.
      Orderly(ctx, [&] { ParseLogFormatHeaderLine(ts, line.c_str(), kind); });
      continue;
    }
    if (headers && line[0] == '#') continue;
    Orderly(ctx, [&] {
      entry.SetLine(ts, line.c_str());
      (void)RunLogFilters(ts, &entry, true);
      const int64_t fields = GetNumberOfLogFields(ts);
      for (int64_t field = 0; field < fields; field++) (void)entry.GetFieldValue(ts, field);
    });
  }
  // The lines end as a read ends: the entries that accepted collected entries gave back to
  // the pool are freed with it, and what is still collected goes (a read would save it
  // for the next one; the next input starts without it).
  FreeLogEntryPool(ts);
  ts->gs->collectedLogEntriesMap.reset();
}

void Detect(fuzz::FuzzContext& ctx, const Lines& lines) {
  ThreadStruct* ts = ctx.ts;
  ts->gs->currentProfile = nullptr;
  Orderly(ctx, [&] {
    StartLogFormatDetection(ts);
    int64_t n = 0;
    for (const std::string& line : lines) {
      ts->autodetectLineNumber = n++;
      AutodetectLogFormat(ts, line.c_str());
    }
  });
  ts->gs->autodetectCandidates.reset();
}

// The format codes that read a text (the two codes without a rule raise whatever the
// text is, so they are never picked).
std::vector<int32_t> CodesWithRule(int32_t last, int32_t withoutRule) {
  std::vector<int32_t> codes;
  for (int32_t code = 1; code <= last; code++)
    if (code != withoutRule) codes.push_back(code);
  return codes;
}

// The start of each line as a date and as a time under the codes picked for the line,
// under the current profile (the default year of the codes without one is its option).
void Normalize(fuzz::FuzzContext& ctx, unsigned selector, const Lines& lines) {
  static const std::vector<int32_t> dateCodes = CodesWithRule(40, kDateCodeWithoutRule);
  static const std::vector<int32_t> timeCodes = CodesWithRule(19, kTimeCodeWithoutRule);
  ThreadStruct* ts = ctx.ts;
  // Once per process: a date without a year reaches its end with the profile's year
  // (each profile's is 2010), so the codes without a year are read whole below.
  static bool yearlessChecked = false;
  if (!yearlessChecked) {
    yearlessChecked = true;
    std::string date;
    Orderly(ctx, [&] { date = NormalizeDate(ts, "03/15", kYearlessDateCode, nullptr); });
    if (date != "15/Mar/2010") fuzz::Fail("a date without a year did not take the profile's year", date);
  }
  static std::string start;  // its room kept from one input to the next
  for (size_t n = 0; n < lines.size(); n++) {
    start.assign(lines[n], 0, 40);
    const size_t pick = selector + n + lines[n].size();
    const int32_t dateCode = dateCodes[pick % dateCodes.size()];
    const int32_t timeCode = timeCodes[pick % timeCodes.size()];
    Orderly(ctx, [&] { (void)NormalizeDate(ts, start.c_str(), dateCode, nullptr); });
    Orderly(ctx, [&] { (void)NormalizeTime(ts, start.c_str(), timeCode, nullptr); });
  }
}

void UserAgent(ThreadStruct* ts, const std::string& agent) {
  UserAgentInfo first = ParseUserAgent(ts, agent.c_str());
  if (first.browser == nullptr || first.version == nullptr || first.operatingSystem == nullptr ||
      first.spider == nullptr)
    fuzz::Fail("a user agent left a text unset", agent);
  // Copies of the first answers (the second reading may reuse their room), in texts that
  // keep their own room from one line to the next.
  static std::string browser, version, system, spider;
  browser.assign(first.browser);
  version.assign(first.version);
  system.assign(first.operatingSystem);
  spider.assign(first.spider);
  UserAgentInfo again = ParseUserAgent(ts, agent.c_str());
  if (browser != again.browser || version != again.version || system != again.operatingSystem ||
      spider != again.spider)
    fuzz::Fail("a user agent read twice gave two answers", agent);
}

// Compiles the format string into the current profile as profile creation does; false
// when it raised an orderly error.
bool CompileFormatString(fuzz::FuzzContext& ctx, const char* format, const std::string& formatString) {
  ThreadStruct* ts = ctx.ts;
  ConfigNode* profile = ts->gs->currentProfile;
  ts->profileCreationMode = true;
  try {
    CompileFormatStringOf(ts, format, formatString.c_str());
  } catch (const sstring&) {
    ts->profileCreationMode = false;
    ctx.ClearError();
    return false;
  }
  ts->profileCreationMode = false;
  const std::string expression = config_get_string(ts, profile, "log.format.parsing_regular_expression");
  ConfigNode* logFields = profile->GetSubnode(ts, "log.fields");
  int64_t placed = 0;
  for (int64_t i = 0; i < logFields->NumNodes(ts); i++)
    if (logFields->SubnodeAt(i)->GetSubnode(ts, "derived_from_1", false, false, false) == nullptr) placed++;
  // Counted on the compiled expression the lines are matched with (kept per distinct
  // text, so mutations that keep the string compile nothing again).
  int64_t groups = 0;
  try {
    groups = static_cast<int64_t>(CountParsingExpressionGroups(ts, expression.c_str()));
  } catch (const sstring&) {
    fuzz::Fail("a compiled format string gave an expression that does not compile", formatString + " => " + expression);
  }
  if (groups != placed)
    fuzz::Fail("the parsing expression's groups and the fields placed differ in number",
               formatString + " => " + expression);
  Orderly(ctx, [&] { RefreshConfigCaches(ts); });
  return true;
}

// Points the thread's option caches at the current profile, as selecting a profile does
// (the thread keeps the caches it attached to a profile before, and their values while the
// profile is unchanged).
void SelectProfileCaches(fuzz::FuzzContext& ctx) { Orderly(ctx, [&] { RefreshConfigCaches(ctx.ts); }); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  fuzz::SetContextSetUp(fuzz::Surroundings::kDataDirectory, SetUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, 256, 1);
  // The lines of every input are read into the same texts, which keep their room.
  static std::vector<std::string> kept(kMaximumLines);
  const std::string& text = input.fields[0];
  size_t count = 0;
  for (size_t start = 0; start <= text.size() && count < kMaximumLines; count++) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string& line = kept[count];
    line.assign(text, start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // A line is a C text: a NUL ends it.
    line.resize(strlen(line.c_str()));
    start = end + 1;
  }
  const Lines lines{kept.data(), count};

  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  ThreadStruct* ts = ctx.ts;
  GlobalsStruct* gs = ctx.gs;
  ConfigNode* formats = gs->root->GetSubnode(ts, "log_formats");
  const int64_t number = static_cast<int64_t>(input.selector) % formats->SubnodeCount();
  const std::string name = kProfilePrefix + std::to_string(number);
  gs->currentProfile = gs->root->GetSubnode(ts, name.c_str(), false, false, false, false);
  if (gs->currentProfile == nullptr) fuzz::Fail("no profile for the log format " + name);
  SelectProfileCaches(ctx);
  const char* format = formats->SubnodeAt(number)->GetName();
  ConfigNode* needsString =
      gs->currentProfile->GetSubnode(ts, "log.format.needs_format_string", false, false, false, false);
  const bool fromString = needsString != nullptr && needsString->GetBoolValue(ts);
  if (!fromString)
    ReadLines(ctx, lines);
  else if (CompileFormatString(ctx, format, lines[0]))
    ReadLines(ctx, Lines{lines.first + 1, lines.count - 1});
  for (const std::string& line : lines) Orderly(ctx, [&] { UserAgent(ts, line); });
  // Under the format's profile: a date without a year takes the profile's default year,
  // so without a profile every yearless code would stop at that error before finishing
  // the date. Format detection, as when a profile is made, runs with none.
  Normalize(ctx, input.selector, lines);
  Detect(ctx, lines);
  return 0;
}
