/*
 * Turns the header line of a log into field definitions and log.format settings of the current
 * profile. The kind passed in selects the date and time formats and the separator, the rest of the
 * line is split into names, and each non-empty name is mapped to one or more fields at its column.
 * Settings come first, since the separator is usually read back from the profile to split the
 * names, and a name may then change settings again. For W3C lines the thread remembers the last
 * line handled, so a repeat costs nothing.
 */
#include "log/format_header_lines.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/thread_struct.h"
#include "log/log_entry_internal.h"
#include "log/log_field_setup.h"
#include "log/log_fields_info.h"

namespace {

const char kLastFormatLineFile[] = "last_format_line.txt";

// Case counts here, and a text shorter than the prefix does not match.
bool StartsWithFormatHeaderLines(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Ignores case, so "DATE" and "date" reach the same branch of DefineColumn; ExactlyOneOf is for
// names where case must count.
bool AnyOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (strcasecmp(name.c_str(), candidate) == 0) return true;
  }
  return false;
}

bool ExactlyOneOf(const std::string& name, std::initializer_list<const char*> names) {
  for (const char* candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// The log.format settings that a header line changes.
class FormatSettings {
 public:
  // The node is looked up once and kept, so a profile must be selected before this is built and
  // must stay in place while it is used.
  explicit FormatSettings(ThreadStruct* t) : ts(t), format(t->gs->currentProfile->GetSubnode(t, "log.format")) {}
  void Set(const char* key, const char* value) { config_set_key_string(ts, format, key, value); }
  void SetFlag(const char* key, bool value) {
    config_set_key_bool(ts, format, key, value);
    format->MarkModified(ts, true, false);
  }
  // The date and time formats of a column that carries both.
  void SetDateTime(const char* name) {
    Set("date_format", name);
    Set("time_format", name);
  }
  // A missing setting reads as empty text, which ColumnNames takes as splitting at white space.
  std::string Get(const char* key) {
    ConfigNode* node = format->GetSubnode(ts, key, false, false, false, true);
    return node != nullptr ? node->GetStringValue(ts) : std::string();
  }

 private:
  ThreadStruct* ts;
  ConfigNode* format;
};

// IIS writes a "+" for every space of these headers' values, so the values are read with
// their spaces again before anything is derived from them.
void MarkPlusMeansSpace(ThreadStruct* ts, const std::string& nodeName) {
  ConfigNode* fields = ts->gs->currentProfile->GetSubnode(ts, "log.fields");
  // nodeName must be the name that LogFieldSetup returned, not the column name from the header,
  // because the two can differ once a name is made safe. A field that is not found is left alone.
  ConfigNode* field = fields->FindDirectSubnode(ts, nodeName.c_str(), nodeName.size());
  if (field == nullptr) return;
  config_set_key_bool(ts, field, "plus_means_space", true);
  field->MarkModified(ts, true, false);
}

// Defines the fields of one column name at column u; returns how much further the
// column counter moves than the usual one step.
int64_t DefineColumn(ThreadStruct* ts, FormatSettings& settings, LogFieldSetup& setup, const std::string& name,
                     int64_t u, bool w3c) {
  // The column's own name made safe, or a fixed name made safe the same way.
  auto own = [&](const char* type, int64_t index, int64_t subindex, const char* dividers, bool leftToRight,
                 bool leadingDivider, bool caseSensitive) {
    // Keeps the header's spelling as the source of the field name, so two spellings of the same
    // kind of column can give differently named fields.
    return setup.AddFromRawName(name.c_str(), type, index, subindex, dividers, leftToRight, leadingDivider,
                                caseSensitive);
  };
  auto fixed = [&](const char* fieldName, const char* type, int64_t index, int64_t subindex, const char* dividers,
                   bool leftToRight, bool leadingDivider, bool caseSensitive) {
    // Ignores the header's spelling, so that different column names can feed one field, as the
    // referrer spellings do below.
    return setup.AddFromRawName(fieldName, type, index, subindex, dividers, leftToRight, leadingDivider,
                                caseSensitive);
  };

  // The first matching branch wins. Fields that take a whole column mostly have subindex 0, and
  // parts of one column count from 1. Thus "x-request-line" at column 5 gives cs_method at 5/1,
  // cs_uri at 5/2 and cs_version at 5/3.
  if (AnyOf(name, {"[%SYSDATE%]"})) {
    fixed("date_time", "date_time", u, 1, "", true, true, false);
  } else if (AnyOf(name, {"%Req->srvhdrs.clf-status%"})) {
    own("response", u, 0, "", false, false, true);
  } else if (AnyOf(name, {"%Req->reqpb.clf-request%"})) {
    fixed("operation", "flat", u, 1, "", false, false, false);
    fixed("page", "page", u, 2, "/?", true, true, true);
    fixed("protocol", "flat", u, 3, "", false, false, false);
  } else if (AnyOf(name, {"x-request-line"})) {
    fixed("cs_method", "flat", u, 1, "", false, false, false);
    fixed("cs_uri", "page", u, 2, "/?", true, true, true);
    fixed("cs_version", "flat", u, 3, "", false, false, false);
  } else if (AnyOf(name, {"%Req->reqpb.proxy-request%"})) {
    fixed("operation", "flat", u, 1, "", false, false, false);
    fixed("page", "page", u, 2, "/", true, false, false);
    fixed("protocol", "flat", u, 3, "", false, false, false);
  } else if (AnyOf(name, {"COMMON_LOG_FORMAT", "CLF"})) {
    // One name stands for a whole line here, so the columns are numbered 1 to 7 whatever u is, and
    // column 5 is divided into three parts.
    fixed("hostname", "host", 1, 0, ".", false, false, false);
    fixed("server_domain", "flat", 2, 0, "", false, false, false);
    fixed("authenticated_user", "flat", 3, 0, "", false, false, false);
    fixed("date_time", "date_time", 4, 1, "", true, true, false);
    fixed("operation", "flat", 5, 1, "", false, false, false);
    fixed("url", "page", 5, 2, "/?", true, true, false);
    fixed("protocol", "flat", 5, 3, "", false, false, false);
    fixed("server_response", "response", 6, 0, "", false, false, false);
    fixed("size", "size", 7, 0, "", false, false, true);
    settings.SetDateTime("dd/mmm/yyyy:hh:mm:ss");
    settings.SetFlag("treat_brackets_as_quotes", true);
    settings.SetFlag("common_log_format", true);
    // Takes effect for the data only; the names of this header were already split before
    // DefineColumn was called.
    settings.Set("field_separator", "");
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_DETECTED_COMMON_LOG_FORMAT");
  } else if (AnyOf(name, {"[DATE"})) {
    fixed("date", "date", u, 1, "/", true, false, false);
    // With "[DATE" at column 4, the caller computes 4 - 1 + 1, so "TIME]" is defined at column 4
    // as well, as its second part, and the name after it gets column 5.
    return -1;  // the next name shares the column
  } else if (AnyOf(name, {"TIME]"})) {
    fixed("time", "time", u, 2, ":", true, false, false);
  } else if (AnyOf(name, {"x-timestamp", "timestamp", "date-time"})) {
    fixed("date_time", "date_time", u, 0, "", false, false, false);
    settings.SetDateTime("seconds_since_jan1_1970");
  } else if (AnyOf(name, {"x-event-datetime"})) {
    fixed("date_time", "date_time", u, 0, "", false, false, false);
    settings.SetDateTime("yyyy/mm/dd hh:mm:ss");
  } else if (AnyOf(name, {"localtime", "x-localtime"})) {
    fixed("date_time", "date_time", u, 0, "", false, false, false);
    fixed("timezone", "flat", u + 1, 0, "", false, false, false);
    settings.SetDateTime("dd/mmm/yyyy:hh:mm:ss");
    // One name covers two columns of data: at column 3 the date and time take 3, the timezone
    // takes 4, and the next name must start at 5.
    return 1;
  } else if (AnyOf(name, {"endtime"})) {
    fixed("date_time", "date_time", u, 1, "", false, false, false);
    settings.SetDateTime("mm/dd/yyyy:hh:mm:ss");
  } else if (AnyOf(name, {"URL", "CS-URI", "cs-uri", "cs-uri-path", "target", "cs-uri-stem"})) {
    own("page", u, 0, "/?", true, false, false);
  } else if (AnyOf(name, {"c-ip", "c-dns", "%Ses->client.ip%", "hostname"})) {
    own("host", u, 0, ".", false, false, false);
  } else if (AnyOf(name, {"date"})) {
    own("date", u, 0, "/", true, false, false);
  } else if (AnyOf(name, {"time"})) {
    own("time", u, 0, ":", true, false, true);
  } else if (AnyOf(name, {"cs-username"})) {
    own("flat", u, 0, "", false, false, false);
  } else if (AnyOf(name, {"cs-status", "sc-status", "c-status"})) {
    own("response", u, 0, "", false, false, false);
  } else if (AnyOf(name, {"cs-method", "s-operation"})) {
    own("flat", u, 0, "", false, false, false);
  } else if (AnyOf(name, {"cs-version", "cs-protocol"})) {
    own("flat", u, 0, "", false, false, false);
  } else if (AnyOf(name, {"sc-bytes", "x-bytes-received", "BYTES_SENT", "BYTES"}) ||
             ExactlyOneOf(name, {"len", "Acct-Output-Octets", "total-bytes"}) ||
             AnyOf(name, {"%Req->vars.p2c-cl%", "%Req->srvhdrs.content-length%", "filesize"})) {
    // The three names compared exactly are sizes only in that spelling; "LEN", for example, falls
    // through to the last branch and becomes a flat field.
    own("size", u, 0, "", false, false, true);
  } else if (AnyOf(name, {"cs(User-Agent)", "c-agent", "agent", "%Req->headers.user-agent%", "browser"})) {
    std::string field = own("agent", u, 0, "", false, false, false);
    // Tied to W3C because the same column name in a header of another kind says nothing about plus
    // signs.
    if (w3c && AnyOf(name, {"cs(User-Agent)"})) MarkPlusMeansSpace(ts, field);
  } else if (AnyOf(name, {"cs(Referer)", "cs-referred", "cs-referer", "referrer", "referer", "%Req->headers.referer%"})) {
    std::string field = fixed("referrer", "referrer", u, 0, "/", true, false, false);
    if (w3c && AnyOf(name, {"cs(Referer)"})) MarkPlusMeansSpace(ts, field);
  } else {
    // Any unknown name becomes a flat field without its quotes and percent signs, so "%Foo%" is
    // defined as "Foo". If nothing is left, no field is made, yet the column is still counted
    // because 0 is returned.
    std::string cleaned;
    for (char c : name) {
      if (c != '"' && c != '\'' && c != '%') cleaned.push_back(c);
    }
    if (!cleaned.empty()) setup.AddFromRawName(cleaned.c_str(), "flat", u, 0, "", true, false, false);
  }
  return 0;
}

// The column names of the rest of a header line. With a separator, a name ends where the
// separator next occurs. Without one the columns of the data are split at white space,
// where a run of blanks is one gap; the names are split the same way.
std::vector<std::string> ColumnNames(const char* rest, const std::string& separator) {
  std::vector<std::string> names;
  if (separator.empty()) {
    const char* p = rest;
    while (*p != 0) {
      while (*p == ' ' || *p == '\t') p++;
      // Blanks at the end of the line must not add an empty name, which would count as a column.
      if (*p == 0) break;
      const char* start = p;
      while (*p != 0 && *p != ' ' && *p != '\t') p++;
      names.emplace_back(start, static_cast<size_t>(p - start));
    }
  } else {
    std::string text(rest);
    size_t start = 0;
    while (true) {
      size_t end = text.find(separator, start);
      // The text after the last separator is a name even when empty. Empty names are kept so that
      // later ones hold their place: "a,,b" gives "a", "" and "b", and b is column 3.
      if (end == std::string::npos) {
        names.push_back(text.substr(start));
        break;
      }
      names.push_back(text.substr(start, end - start));
      start = end + separator.size();
    }
  }
  for (std::string& name : names) {
    // Needed above all when the separator is the quote, space, quote of FW1NG: the line "num"
    // "date" "time" splits into "num, date and time", leaving one quote at each outer end. The
    // second emptiness test covers a name that was a single quote.
    if (!name.empty() && name.front() == '"') name.erase(0, 1);
    if (!name.empty() && name.back() == '"') name.pop_back();
  }
  return names;
}

// Keeps the accepted line in the profile's database directory, replacing the file whole.
void KeepLastFormatLine(ThreadStruct* ts, const char* line) {
  GlobalsStruct* gs = ts->gs;
  // Without a database there is no directory to write to, and the header is still parsed; keeping
  // the line is a side effect, not a condition.
  if (gs->currentProfile == nullptr || gs->theDatabase == nullptr) return;
  sstring directory = get_database_directory(ts);
  MakeDirectoryPath(ts, directory.text, PermissionsPreference(ts, "database_directory_permissions"));
  WriteWholeFile(ts, sstring(line), JoinPath(directory, kLastFormatLineFile));
}

[[noreturn]] void RaiseUnknownKind(ThreadStruct* ts, int line) {
  // The parameter has to be set before raising, since it supplies the detail for the message: the
  // source position at which the kind was refused.
  SetErrorParameter(ts, 1, sstring((std::string("log_file_format:") + std::to_string(line)).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
}

}  // namespace

// The kind is matched with its exact case, and an unknown one raises before anything is changed.
// "CSV" and "CSV GENERIC" are treated alike. Apart from the W3C checks, the line is not tested for
// being a header, so the caller must pass only lines that are.
void ParseLogFormatHeaderLine(ThreadStruct* ts, const char* line, const char* kind) {
  GlobalsStruct* gs = ts->gs;
  // Parsing servers read the header lines of the data themselves.
  if (ts->parsingServerFeeder != nullptr) return;
  // Everything below reaches the settings and fields through the current profile, so this must
  // come before the first use of it.
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for a format header line");
  const std::string kindText(kind);
  const bool w3c = kindText == "W3C";
  const bool csv = kindText == "CSV" || kindText == "CSV GENERIC";
  if (!w3c && !csv && kindText != "WebSTAR" && kindText != "Netscape" && kindText != "FW1NG" && kindText != "FW1")
    RaiseUnknownKind(ts, __LINE__);
  // Copied: the line may be a temporary string that the work below replaces. The CR of
  // a CR LF line end is no part of the last column name.
  std::string text(line);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();

  if (w3c) {
    // Other W3C directives, such as "#Version:" or "#Software:", carry no column names and must
    // leave the kept line and the settings alone.
    if (!StartsWithFormatHeaderLines(text.c_str(), "#Fields:") && !StartsWithFormatHeaderLines(text.c_str(), "# Date\tTime")) return;
    // Remembered for one profile only: another profile read by the same thread has
    // columns of its own still to learn from the same line.
    ConfigNode* profile = gs->currentProfile;
    // The address alone does not prove that it is the same profile, so the incarnation is compared
    // along with it.
    const bool sameProfile =
        ts->lastW3CFormatProfile == profile && ts->lastW3CFormatProfileIncarnation == profile->incarnation;
    // A header repeated further on in the data stops here, before the file is written or a field
    // is defined again. A line that differs in any character is handled in full.
    if (sameProfile && ts->lastW3CFormatLine == text.c_str()) return;
    ts->lastW3CFormatLine = text.c_str();
    ts->lastW3CFormatProfile = profile;
    ts->lastW3CFormatProfileIncarnation = profile->incarnation;
  }
  KeepLastFormatLine(ts, text.c_str());

  FormatSettings settings(ts);
  // Offset of the first column name. Kinds that leave it at 0 have names from the very start of
  // the line.
  size_t start = 0;
  bool namesAtSpaces = false;
  const char* message = nullptr;
  if (kindText == "WebSTAR") {
    settings.Set("date_format", "m/d/y");
    settings.Set("time_format", "hh:mm:ss");
    // This is the separator of the data; the names in the header are split at single spaces
    // instead, further down.
    settings.Set("field_separator", "\t");
    settings.SetFlag("treat_brackets_as_quotes", false);
    start = 13;
    message = "$lang_messages.MSG_PARSING_LOG_FORMAT_LINE";
  } else if (kindText == "Netscape") {
    settings.SetDateTime("dd/mmm/yyyy:hh:mm:ss");
    settings.SetFlag("treat_brackets_as_quotes", true);
    settings.SetFlag("common_log_format", true);
    start = 7;
    message = "$lang_messages.MSG_PARSING_FORMAT_LINE";
  } else if (kindText == "FW1NG") {
    settings.Set("date_format", "dmmmyyyy");
    settings.Set("time_format", "h:m:s");
    // Serves to split the quoted names of the header only, and is replaced by a single space once
    // the columns are defined.
    settings.Set("field_separator", "\" \"");
    settings.SetFlag("treat_brackets_as_quotes", false);
    settings.SetFlag("common_log_format", false);
    message = "$lang_messages.MSG_PARSING_FORMAT_LINE";
  } else if (w3c) {
    settings.Set("date_format", "auto");
    if (StartsWithFormatHeaderLines(text.c_str(), "#Fields: ") || StartsWithFormatHeaderLines(text.c_str(), "#Fields:\t")) {
      settings.Set("time_format", "hh:mm:ss");
      // Just past "#Fields:" and the blank or tab after it. The other W3C form, "# Date", has its
      // first name at offset 2.
      start = 9;
    } else {
      settings.Set("time_format", "h:m:s");
      // "#Fields:" run together with the first name starts at that name.
      start = StartsWithFormatHeaderLines(text.c_str(), "#Fields:") ? 8 : 2;
    }
    // Counted over the whole line, including the blank or tab that follows "#Fields:".
    size_t tabs = 0, spaces = 0;
    for (char c : text) {
      tabs += c == '\t';
      spaces += c == ' ';
    }
    // A tab already set in the profile is kept, whatever the counts say. Otherwise "#Fields: date
    // time" has 2 spaces and no tab and gives the empty separator, which splits at white space,
    // and "#Fields: a<tab>b<tab>c" has 1 space and 2 tabs and gives a tab.
    if (settings.Get("field_separator") != "\t") {
      const char* separator = spaces == 0 ? "\t" : tabs == 0 ? "" : spaces > tabs ? " " : "\t";
      settings.Set("field_separator", separator);
    }
    // A single tab among several spaces, as in "#Fields:<tab>date time c-ip cs-method" with 1 tab
    // and 3 spaces, means names parted by spaces over data parted by tabs. This must follow the
    // choice above, which would have picked a space here.
    if (tabs == 1 && spaces > 2) {
      namesAtSpaces = true;
      settings.Set("field_separator", "\t");
    }
    message = "$lang_messages.MSG_PARSING_FIELDS_LINE";
  } else if (kindText == "FW1") {
    settings.Set("date_format", "dmmmyyyy");
    settings.Set("time_format", "auto");
    // The fourth character is the separator, so "num;date;time" gives ";". A line of three
    // characters or fewer gives the empty one. The temporary string lives until the call to Set
    // ends, which keeps its pointer valid.
    settings.Set("field_separator", text.size() > 3 ? text.substr(3, 1).c_str() : "");
    settings.SetFlag("treat_brackets_as_quotes", false);
    message = "$lang_messages.MSG_PARSING_FW1_FORMAT_LINE";
  } else {
    // The date and time formats are left as the profile has them, since a CSV header does not
    // determine them.
    settings.Set("field_separator", ",");
    settings.SetFlag("treat_brackets_as_quotes", false);
    message = "$lang_messages.MSG_PARSING_CSV_FORMAT_LINE";
  }
  WriteLogDebugMessage(ts, kParsingDebugCategory, message, ": " + text);

  // The columns are defined in one go: the field list is read once, not once a column.
  LogFieldSetup setup(ts);
  if (!gs->globalDate.IsEmpty()) {
    // The date of every line comes from the data's declared date, not from a column.
    std::string label = GetLogFieldLabel(ts, "date");
    // Index 0 is no column of the data, as the header's columns are counted from 1.
    setup.Add("date", label.c_str(), "date", 0, 0, "/", true, false, false);
    if (ts->GetDebugStream(kParsingDebugCategory) != nullptr) {
      SetErrorParameter(ts, 1, sstring("date"));
      SetErrorParameter(ts, 2, sstring("#Date"));
      SetErrorParameter(ts, 3, sstring("#Date"));
      WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_SET_FIELD");
    }
  }

  // A line shorter than the prefix that its kind skips would otherwise put the position past the
  // end of the text; clamped, it yields no names to define.
  size_t position = start < text.size() ? start : text.size();
  while (position < text.size() && text[position] == ' ') position++;
  std::string separator;
  if (namesAtSpaces || kindText == "WebSTAR") {
    separator = " ";
  } else {
    // Read back from the profile rather than taken from the branches above, because Netscape sets
    // no separator and uses the one already there.
    separator = settings.Get("field_separator");
  }
  std::vector<std::string> names = ColumnNames(text.c_str() + position, separator);
  int64_t column = 1;
  for (const std::string& name : names) {
    // DefineColumn returns only the deviation from one step, and the increment below adds that
    // step. An empty name skips the definition but still uses up its column.
    if (!name.empty()) column += DefineColumn(ts, settings, setup, name, column, w3c);
    column++;
  }
  // Must wait until the names are split, because the quotes in this separator were needed for
  // that.
  if (settings.Get("field_separator") == "\" \"") settings.Set("field_separator", " ");
}
