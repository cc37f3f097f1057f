// The readers of what a log brings: user agents (browser, version, system and spider),
// header lines of every kind followed by data lines read into every log field, and
// format strings compiled into a profile and applied to data lines. Any input ends in
// values or an orderly error, and:
// - ParseUserAgent gives all four texts, and the same ones when asked again;
// - after a header line, every field of a data line has a value (derived fields too);
// - a format string that compiles gives a parsing expression with one capture group for
//   each field it placed, so that no field takes its neighbour's value.
//
// Input: a selector byte (see Mode), then NUL-separated fields. For kHeaderLine and
// kFormatString the first byte of the first field picks the kind of header ('0' W3C,
// '1' WebSTAR, '2' Netscape, '3' FW1NG, '4' FW1, '5' CSV) or the dialect ('0' Apache,
// '1' EZproxy, '2' proxy custom); the rest of that field is the header line or the
// format string, and every later field is a data line.

#include <boost/regex.hpp>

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

namespace {

enum Mode : unsigned {
  kUserAgent,     // '0' the agent text
  kHeaderLine,    // '1' kind and header line, then data lines
  kFormatString,  // '2' dialect and format string, then data lines
  kModeCount
};

const char* const kHeaderKinds[] = {"W3C", "WebSTAR", "Netscape", "FW1NG", "FW1", "CSV"};

// One of count choices, counted from '0' (any byte picks one).
unsigned Choice(char c, unsigned count) {
  return (static_cast<unsigned>(static_cast<unsigned char>(c)) + 256 - '0') % count;
}

void UserAgent(ThreadStruct* ts, const std::string& agent) {
  UserAgentInfo first = ParseUserAgent(ts, agent.c_str());
  if (first.browser == nullptr || first.version == nullptr || first.operatingSystem == nullptr ||
      first.spider == nullptr)
    fuzz::Fail("a user agent left a text unset", agent);
  const std::string browser = first.browser, version = first.version, system = first.operatingSystem,
                    spider = first.spider;
  UserAgentInfo again = ParseUserAgent(ts, agent.c_str());
  if (browser != again.browser || version != again.version || system != again.operatingSystem ||
      spider != again.spider)
    fuzz::Fail("a user agent read twice gave two answers", agent);
}

// A profile as profile creation makes one, with the format laid over the default
// profile; current while the object lives.
struct FuzzedProfile {
  ThreadStruct* ts;
  ConfigNode* node;
  FuzzedProfile(ThreadStruct* t, const char* format) : ts(t) {
    GlobalsStruct* gs = ts->gs;
    node = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
    node->parentNode = nullptr;
    node->SetName(ts, "fuzzed");
    sstring text = gs->root->GetSubnode(ts, (std::string("log_formats.") + format).c_str())
                       ->ToConfigString(ts, sstring(), false, false, "fuzzed");
    ParseConfigText(ts, node, text.text, "overlaying log format", CFG_MODE_FILE);
    gs->currentProfile = node;
    RefreshConfigCaches(ts);
  }
  ~FuzzedProfile() {
    ts->gs->currentProfile = nullptr;
    delete_ConfigNode(ts, node);
  }
  FuzzedProfile(const FuzzedProfile&) = delete;
  FuzzedProfile& operator=(const FuzzedProfile&) = delete;
};

// Every log field of each data line (the fields after the first) has a value.
void ReadLines(fuzz::FuzzContext& ctx, const std::vector<std::string>& fields) {
  ThreadStruct* ts = ctx.ts;
  LogEntry entry(ts, "");
  for (size_t i = 1; i < fields.size(); i++) {
    entry.SetLine(ts, fields[i].c_str());
    try {
      RefreshConfigCaches(ts);
      const int64_t count = GetNumberOfLogFields(ts);
      for (int64_t n = 0; n < count; n++)
        if (entry.GetFieldValue(ts, n) == nullptr) fuzz::Fail("a log field has no value", fields[i]);
    } catch (const sstring&) {
      ctx.ClearError();
    }
  }
}

void HeaderLine(fuzz::FuzzContext& ctx, const std::vector<std::string>& fields) {
  ThreadStruct* ts = ctx.ts;
  const std::string& first = fields[0];
  const char* kind = kHeaderKinds[first.empty() ? 0 : Choice(first[0], 6)];
  const std::string line = first.empty() ? first : first.substr(1);
  FuzzedProfile profile(ts, "w3c_extended");
  try {
    ParseLogFormatHeaderLine(ts, line.c_str(), kind);
  } catch (const sstring&) {
    ctx.ClearError();
    return;
  }
  ReadLines(ctx, fields);
}

void FormatString(fuzz::FuzzContext& ctx, const std::vector<std::string>& fields) {
  ThreadStruct* ts = ctx.ts;
  const std::string& first = fields[0];
  const unsigned dialect = first.empty() ? 0 : Choice(first[0], 3);
  const std::string formatString = first.empty() ? first : first.substr(1);
  static const char* const kFormats[] = {"apache_custom", "ez_proxy_custom", "tessaly_custom"};
  FuzzedProfile profile(ts, kFormats[dialect]);
  ts->profileCreationMode = true;
  try {
    if (dialect == 0) CompileApacheFormatString(ts, formatString.c_str());
    if (dialect == 1) CompileEZproxyFormatString(ts, formatString.c_str());
    if (dialect == 2) CompileProxyCustomFormatString(ts, formatString.c_str());
  } catch (const sstring&) {
    ts->profileCreationMode = false;
    ctx.ClearError();
    return;
  }
  ts->profileCreationMode = false;
  std::string expression = config_get_string(ts, profile.node, "log.format.parsing_regular_expression");
  ConfigNode* logFields = profile.node->GetSubnode(ts, "log.fields");
  int64_t placed = 0;
  for (int64_t i = 0; i < logFields->NumNodes(ts); i++)
    if (logFields->SubnodeAt(i)->GetSubnode(ts, "derived_from_1", false, false, false) == nullptr) placed++;
  try {
    boost::regex check(expression, boost::regex::extended);
    if (static_cast<int64_t>(check.mark_count()) != placed)
      fuzz::Fail("the parsing expression's groups and the fields placed differ in number",
                 formatString + " => " + expression);
  } catch (const std::exception&) {
    fuzz::Fail("a compiled format string gave an expression that does not compile", formatString + " => " + expression);
  }
  ReadLines(ctx, fields);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 8);
  fuzz::FuzzContext ctx(fuzz::Surroundings::kDataDirectory);
  if (input.selector == kUserAgent) {
    try {
      UserAgent(ctx.ts, input.fields[0]);
    } catch (const sstring&) {
      ctx.ClearError();
    }
  } else if (input.selector == kHeaderLine) {
    HeaderLine(ctx, input.fields);
  } else {
    FormatString(ctx, input.fields);
  }
  return 0;
}
