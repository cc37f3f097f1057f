#include "log/format_string_compilers.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "log/log_field_setup.h"
#include "log/log_fields_info.h"
#include "log/log_filters.h"

namespace {

enum class Dialect { kApache, kEZproxy, kProxyCustom };

// A field that a code defines.
struct FieldDescription {
  const char* rawName;
  const char* type = "flat";
  const char* dividers = "";
  bool leftToRight = false;
  bool leadingDivider = false;
};

// What a code adds: its fields in group order, its sub-expression (null: derived from
// the character after the code), and the date and time formats it implies (null: none).
struct CodeRule {
  char code = 0;
  std::vector<FieldDescription> fields;
  const char* subExpression = nullptr;
  const char* dateFormat = nullptr;
  const char* timeFormat = nullptr;
};

const char kBracketedDateTime[] =
    "\\[([0-9][0-9]/[A-Z][a-z][a-z]/[0-9][0-9][0-9][0-9]:[0-9][0-9]:[0-9][0-9]:[0-9][0-9]) [+-][0-9][0-9][0-9][0-9]\\]";
const char kRequestLine[] = "([^ ]*) ([^ ]*) ([^\"]*)";
const char kDateTimeFormat[] = "dd/mmm/yyyy:hh:mm:ss";

FieldDescription Flat(const char* name) { return FieldDescription{name}; }
FieldDescription Typed(const char* name, const char* type, const char* dividers = "", bool leftToRight = false,
                       bool leadingDivider = false) {
  return FieldDescription{name, type, dividers, leftToRight, leadingDivider};
}
// A page-like field: divided at "/" and "?", read from the left, beginning with "/".
FieldDescription PageLike(const char* name, const char* type) { return Typed(name, type, "/?", true, true); }

const std::vector<CodeRule>& ApacheCodes() {
  static const std::vector<CodeRule> codes = {
      {'a', {Typed("source_ip", "flat", ".")}},
      {'b', {Flat("bytes")}},
      {'f', {Flat("filename")}},
      {'h', {Typed("hostname", "host", ".")}},
      {'l', {Flat("client_id")}},
      {'m', {Flat("operation")}},
      {'p', {Flat("server_port")}},
      {'q', {Flat("query")}},
      // The requested page is the log's page field, so that file types and worms are
      // found in it.
      {'r', {Flat("operation"), PageLike("page", "page"), Flat("protocol")}, kRequestLine},
      {'s', {Typed("server_response", "integer")}},
      {'t', {Typed("date_time", "date_time")}, kBracketedDateTime, kDateTimeFormat, kDateTimeFormat},
      {'u', {Flat("authenticated_user")}},
      {'v', {Flat("server_hostname")}},
      {'A', {Flat("local_ip")}},
      {'B', {Flat("content_bytes")}},
      {'C', {Flat("cookie")}},
      {'D', {Flat("time_taken")}},
      {'H', {Flat("protocol")}},
      {'I', {Flat("bytes_received")}},
      {'O', {Flat("bytes_sent")}},
      {'P', {Flat("process_id")}},
      {'T', {Flat("duration")}},
      {'U', {PageLike("uri_stem", "hierarchical")}},
      {'V', {Flat("server_name")}},
      {'X', {Flat("connection_status")}},
  };
  return codes;
}

const std::vector<CodeRule>& EZproxyCodes() {
  static const std::vector<CodeRule> codes = {
      {'a', {Typed("source_ip", "flat", ".")}},
      {'b', {Flat("bytes")}},
      {'h', {Typed("hostname", "host", ".")}},
      {'l', {Flat("username")}},
      {'m', {Flat("method")}},
      {'r', {Flat("method"), PageLike("url", "page"), Flat("protocol")}, kRequestLine},
      {'s', {Typed("server_response", "integer")}},
      {'t', {Typed("date_time", "date_time")}, kBracketedDateTime, kDateTimeFormat, kDateTimeFormat},
      {'u', {Flat("authenticated_user")}},
      {'U', {PageLike("url", "page")}},
      {'v', {Flat("server_hostname")}},
  };
  return codes;
}

const std::vector<CodeRule>& ProxyCustomCodes() {
  static const std::vector<CodeRule> codes = {
      {'a', {Typed("source IP", "flat", ".")}},
      {'b', {Typed("sc-bytes", "size")}},
      {'c', {Flat("content type")}},
      {'d', {Flat("supplier name")}},
      {'e', {Flat("time taken")}},
      {'f', {Flat("filter category")}},
      {'g', {Typed("date_time", "date_time")}, "([0-9]*\\.[0-9]*)", "seconds_since_jan1_1970", "seconds_since_jan1_1970"},
      {'h', {Typed("source IP", "host", ".")}},
      {'i', {PageLike("URL", "page")}},
      {'k', {Flat("akamaization")}},
      {'l', {Flat("client id")}},
      {'m', {Flat("operation")}},
      {'p', {Flat("origin server port")}},
      {'r', {Flat("operation"), PageLike("URL", "page"), Flat("protocol")}, "([^ ]*) ([^ ]*) ([^ ]*)"},
      {'s', {Typed("server response", "integer")}},
      {'t',
       {Typed("date", "date"), Typed("time", "time")},
       "\\[([0-9][0-9]/[0-9][0-9]/[0-9][0-9][0-9][0-9]):([0-9][0-9]:[0-9][0-9]:[0-9][0-9]) GMT\\]",
       "dd/mm/yyyy",
       "hh:mm:ss"},
      {'u', {Flat("authenticated user")}},
      {'v', {Typed("hostname", "host", ".")}},
      {'w', {Flat("action")}},
      {'x', {Typed("date", "date")}, nullptr, "dd/mm/yyyy"},
      {'y', {Typed("time", "time")}, nullptr, nullptr, "hh:mm:ss"},
      {'A', {Typed("agent", "agent")}},
      {'B', {Flat("cs-bytes")}},
      {'C', {Flat("cookie")}},
      {'D', {Flat("supplier IP")}},
      {'H', {Flat("hierarchy")}},
      {'I', {Flat("server IP")}},
      {'L', {Typed("date_time", "date_time")}, kBracketedDateTime, kDateTimeFormat, kDateTimeFormat},
      {'N', {Flat("server name")}},
      {'P', {Flat("server port")}},
      {'Q', {Flat("query")}},
      {'R', {Typed("referrer", "URL", "/", true)}},
      {'S', {Flat("site name")}},
      {'T', {Flat("duration")}},
      {'U', {Flat("URI stem")}},
      {'V', {Flat("protocol")}},
      {'W', {Flat("filter result")}},
  };
  return codes;
}

[[noreturn]] void RaiseUnrecognizedCode(ThreadStruct* ts, const std::string& code) {
  SetErrorParameter(ts, 1, sstring(code.c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNRECOGNIZED_FORMAT_CODE");
}

// The rule of a braced code '%{text}X' (letter 0 when no letter follows the brace).
CodeRule BracedRule(ThreadStruct* ts, const std::string& text, char letter, Dialect dialect) {
  const bool ezproxy = dialect == Dialect::kEZproxy;
  CodeRule rule;
  rule.code = '{';
  if (strcasecmp(text.c_str(), "Referer") == 0) {
    // A referrer of the URL type gives the search engines, phrases and referrer
    // descriptions; an agent of the agent type gives browsers, systems and spiders.
    rule.fields = {Typed("referrer", ezproxy ? "URL" : "referrer", "/", true)};
  } else if (strcasecmp(text.c_str(), "User-Agent") == 0) {
    rule.fields = {Typed("agent", "agent")};
    rule.subExpression = "([^\"]*)";
  } else if (strcasecmp(text.c_str(), "Content-Length") == 0) {
    rule.fields = {Flat(ezproxy ? "content-length" : "content_length")};
  } else if (letter == 't') {
    static const std::string kDateGroup = "([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])";
    static const std::string kTimeGroup = "([0-9][0-9]:[0-9][0-9]:[0-9][0-9])";
    static const std::string kDateAndTime = kDateGroup + " " + kTimeGroup;
    static const std::string kDateTimeZone = kDateAndTime + " [^ ]+";
    static const std::string kSlashed =
        "\\[([0-9][0-9][0-9][0-9]/[0-9][0-9]/[0-9][0-9]):([0-9][0-9]:[0-9][0-9]:[0-9][0-9]) [+-][0-9]+\\]";
    if (text == "%Y-%m-%d" || text == "%Y/%m/%d") {
      rule.fields = {Typed("date", "date")};
      rule.dateFormat = "auto";
      rule.subExpression = "([0-9][0-9][0-9][0-9][-/][0-9][0-9][-/][0-9][0-9])";
    } else if (text == "%T" || text == "%H:%M:%S") {
      rule.fields = {Typed("time", "time")};
      rule.timeFormat = "hh:mm:ss";
      rule.subExpression = "([0-9][0-9]:[0-9][0-9]:[0-9][0-9])";
    } else if (text == "%Y-%m-%d %H:%M:%S" || text == "%G-%m-%d %T %z" || text == "[%Y/%m/%d:%H:%M:%S %z]") {
      rule.fields = {Typed("date", "date"), Typed("time", "time")};
      rule.dateFormat = "auto";
      rule.timeFormat = "auto";
      rule.subExpression = text == "%Y-%m-%d %H:%M:%S" ? kDateAndTime.c_str()
                           : text == "%G-%m-%d %T %z"  ? kDateTimeZone.c_str()
                                                       : kSlashed.c_str();
    } else if (text == "%Y%m%d%H%M%S") {
      rule.fields = {Typed("date", "date"), Typed("time", "time")};
      rule.dateFormat = "yyyymmdd";
      rule.timeFormat = "hhmmss";
      rule.subExpression = " ?([0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9])([0-9][0-9][0-9][0-9][0-9][0-9])";
    } else {
      RAISE_MESSAGE(ts, (sstring("Quorlin does not support the %{}t option in your log format string (") +
                         EscapeForMessage(sstring(text.c_str())) +
                         ").  Please contact Quorlin support to request support for this format.")
                            .text);
    }
  } else {
    rule.fields = {Flat(nullptr)};
  }
  return rule;
}

// Whether the code gives the line's date and time: a date_time field, or a date and a
// time field together.
bool GivesDateAndTime(const CodeRule& rule) {
  bool date = false, time = false;
  for (const FieldDescription& field : rule.fields) {
    if (strcmp(field.type, "date_time") == 0) return true;
    date = date || strcmp(field.type, "date") == 0;
    time = time || strcmp(field.type, "time") == 0;
  }
  return date && time;
}

// The sub-expression of a code with its capture groups made plain: it matches the same
// text (a code's groups hold a sequence, never an alternative) and fills no field.
// Backslash escapes and bracket expressions are copied as they are.
std::string WithoutGroups(const std::string& subExpression) {
  std::string plain;
  const size_t n = subExpression.size();
  for (size_t i = 0; i < n; i++) {
    const char c = subExpression[i];
    if (c == '(' || c == ')') continue;
    plain += c;
    if (c == '\\' && i + 1 < n) {
      plain += subExpression[++i];
    } else if (c == '[') {
      // A "^" and a "]" right after the opening bracket belong to the list.
      size_t end = i + 1;
      if (end < n && subExpression[end] == '^') end++;
      if (end < n && subExpression[end] == ']') end++;
      end = subExpression.find(']', end);
      if (end == std::string::npos) end = n - 1;
      plain.append(subExpression, i + 1, end - i);
      i = end;
    }
  }
  return plain;
}

// One compilation: the expression built so far, the formats the codes set, the position
// the next field takes, and the fields placed so far.
class Compilation {
 public:
  Compilation(ThreadStruct* t, Dialect d) : ts(t), dialect(d) {}

  void AddCode(const CodeRule& rule, const std::string& braceText, const std::string& formatString, size_t after) {
    const std::string subExpression =
        rule.subExpression != nullptr ? std::string(rule.subExpression) : DerivedSubExpression(formatString, after);
    // A line holds one date and time. A second code that gives them (a date_time after a
    // date and a time, or the other way round) is read as its own text: a group of its
    // own would be a field the profile derives from the first (or a second date_time
    // field), so every later group would fill its neighbour's field, and its formats
    // would replace those the first code's text is read with.
    if (GivesDateAndTime(rule) && (dateTimePlaced || (datePlaced && timePlaced))) {
      expression += WithoutGroups(subExpression);
      return;
    }
    expression += subExpression;
    for (const FieldDescription& field : rule.fields) {
      const std::string rawName = field.rawName != nullptr ? std::string(field.rawName) : braceText;
      AddField(field, rawName);
    }
    if (rule.dateFormat != nullptr) dateFormat = rule.dateFormat;
    if (rule.timeFormat != nullptr) timeFormat = rule.timeFormat;
  }

  void Finish(bool anchored) {
    std::string text = anchored ? "^" + expression + "$" : expression;
    // Checked by compiling it where the lines' matching looks for it first.
    (void)CountParsingExpressionGroups(ts, text.c_str());
    ConfigNode* profile = ts->gs->currentProfile;
    // A string without a date or time code leaves the automatic reading, since no empty
    // format name can be read.
    config_set_string(ts, profile, "log.format.date_format", dateFormat.empty() ? "auto" : dateFormat.c_str());
    config_set_string(ts, profile, "log.format.time_format", timeFormat.empty() ? "auto" : timeFormat.c_str());
    config_set_string(ts, profile, "log.format.parsing_regular_expression", text.c_str());
  }

  std::string expression;

 private:
  std::string DerivedSubExpression(const std::string& s, size_t after) const {
    if (dialect == Dialect::kProxyCustom) return "([^ ]*)";
    if (after >= s.size()) return "(.*)";
    char stop = s[after];
    if (dialect == Dialect::kApache && stop == '\\' && after + 1 < s.size()) stop = s[after + 1] == 't' ? '\t' : s[after + 1];
    return std::string("([^") + stop + "]*)";
  }

  void AddField(const FieldDescription& field, const std::string& rawName) {
    std::string safeName = NormalizeLogFieldName(ts, rawName.c_str());
    std::string nodeName = LogFieldNodeName(ts, safeName.c_str()).text;
    if (!placed.insert(nodeName).second) {
      SetErrorParameter(ts, 1, sstring(nodeName.c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_FORMAT_STRING_FIELD_TWICE");
    }
    AddLogFieldFromRawName(ts, rawName.c_str(), field.type, 0, 0, field.dividers, field.leftToRight,
                           field.leadingDivider, false);
    datePlaced = datePlaced || strcmp(field.type, "date") == 0;
    timePlaced = timePlaced || strcmp(field.type, "time") == 0;
    dateTimePlaced = dateTimePlaced || strcmp(field.type, "date_time") == 0;
    ReorderLogField(ts, rawName.c_str(), position);
    position++;
  }

  ThreadStruct* ts;
  Dialect dialect;
  std::string dateFormat;
  std::string timeFormat;
  bool datePlaced = false;
  bool timePlaced = false;
  bool dateTimePlaced = false;
  int64_t position = 0;
  std::set<std::string> placed;
};

// A character of the format string that stands for itself in the line: escaped where
// the expression would read it otherwise (a parenthesis would open a capture group of no
// field, and every later field would take its neighbour's value).
void AppendLiteral(std::string& expression, char c) {
  if (strchr("|^$*+?()[].{}\\", c) != nullptr) expression += '\\';
  expression += c;
}

const CodeRule* FindRule(const std::vector<CodeRule>& rules, char code) {
  for (const CodeRule& rule : rules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

void Compile(ThreadStruct* ts, const char* formatString, Dialect dialect) {
  if (ts->gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for a log format string");
  const std::string s(formatString);
  const std::vector<CodeRule>& rules = dialect == Dialect::kApache    ? ApacheCodes()
                                       : dialect == Dialect::kEZproxy ? EZproxyCodes()
                                                                      : ProxyCustomCodes();
  const bool proxy = dialect == Dialect::kProxyCustom;
  Compilation compilation(ts, dialect);
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '%') {
      size_t k = i + 1;
      if (!proxy && k < s.size() && s[k] == '>') k++;
      if (k >= s.size()) RaiseUnrecognizedCode(ts, "");
      const char code = s[k];
      if (!proxy && code == '%') {
        compilation.expression += "%";
        i = k + 1;
        continue;
      }
      if (!proxy && code == '{') {
        size_t close = s.find('}', k + 1);
        if (close == std::string::npos) RaiseUnrecognizedCode(ts, "{");
        std::string text = s.substr(k + 1, close - k - 1);
        size_t last = close;
        char letter = 0;
        if (close + 1 < s.size() && isalpha(static_cast<unsigned char>(s[close + 1]))) {
          letter = s[close + 1];
          last = close + 1;
        }
        CodeRule rule = BracedRule(ts, text, letter, dialect);
        compilation.AddCode(rule, text, s, last + 1);
        i = last + 1;
        continue;
      }
      const CodeRule* rule = FindRule(rules, code);
      if (rule == nullptr) RaiseUnrecognizedCode(ts, std::string(1, code));
      compilation.AddCode(*rule, std::string(), s, k + 1);
      i = k + 1;
      continue;
    }
    if (!proxy && c == '\\') {
      // An escape needs the character it escapes, which stands for itself.
      if (i + 1 >= s.size()) RaiseUnrecognizedCode(ts, "\\");
      if (s[i + 1] == 't')
        compilation.expression += '\t';
      else
        AppendLiteral(compilation.expression, s[i + 1]);
      i += 2;
      continue;
    }
    AppendLiteral(compilation.expression, c);
    i++;
  }
  compilation.Finish(!proxy);
}

}  // namespace

void CompileApacheFormatString(ThreadStruct* ts, const char* formatString) {
  Compile(ts, formatString, Dialect::kApache);
}

void CompileEZproxyFormatString(ThreadStruct* ts, const char* formatString) {
  Compile(ts, formatString, Dialect::kEZproxy);
}

void CompileProxyCustomFormatString(ThreadStruct* ts, const char* formatString) {
  Compile(ts, formatString, Dialect::kProxyCustom);
}

void ReorderLogField(ThreadStruct* ts, const char* name, int64_t position) {
  std::string nodeName = LogFieldNodeName(ts, NormalizeLogFieldName(ts, name)).text;
  ConfigTreeLockHolder hold(ts);
  // A field the compile has just added is there: the field list is not read again for it,
  // since the move below changes the list once more before anything reads it.
  ConfigNode* fields = ts->gs->currentProfile->GetSubnode(ts, "log.fields");
  if (fields->FindDirectSubnode(ts, nodeName.c_str(), nodeName.size()) == nullptr) {
    GetOrCreateLogFieldIndex(ts, nodeName.c_str());
    fields = ts->gs->currentProfile->GetSubnode(ts, "log.fields");
  }
  ConfigNode* field = fields->FindDirectSubnode(ts, nodeName.c_str(), nodeName.size());
  fields->RemoveSubnode(ts, field);
  ConfigNode* before = position >= 0 && position < fields->NumNodes(ts) ? fields->SubnodeAt(position) : nullptr;
  fields->AddSubnode(ts, field, before, nullptr, true);
  fields->MarkModified(ts, true, false);
}

bool CompileFormatStringOf(ThreadStruct* ts, const char* formatName, const char* formatString) {
  if (strcmp(formatName, "apache_custom") == 0)
    CompileApacheFormatString(ts, formatString);
  else if (strcmp(formatName, "ez_proxy_custom") == 0)
    CompileEZproxyFormatString(ts, formatString);
  else if (strcmp(formatName, "tessaly_custom") == 0)
    CompileProxyCustomFormatString(ts, formatString);
  else
    return false;
  return true;
}
