/*
 * Turns the name of a log date or time format into its numeric code, which is the name's position
 * in a table. Both public functions pass their own alias list and name table to one shared
 * template, which swaps an alias for its table name and then scans the table. A result of 0 means
 * no match, and the callers turn it into a raised error.
 */
#include "log/date_time_format_codes.h"

#include <cstring>

#include "core/errors.h"
#include "core/thread_struct.h"

// Position is the code, so inserting or reordering names would renumber those after them.
const char* const kLogDateFormatNames[41] = {
    "",
    "dd/mmm/yyyy:hh:mm:ss", "www mmm dd hh:mm:ss GMT-hh:mm yyyy", "yyyy/mm/dd hh:mm:ss",
    "mm/dd/yyyy:hh:mm:ss", "mm/dd/yy", "mm/dd/yyyy", "dd/mm/yy", "dd/mm/yyyy", "ddmmmyy",
    "dd/mmm/yy", "dmmmyyyy", "d/mmm/yyyy", "mmm/dd/yyyy", "mmm/dd/yy", "yyyymmdd", "yymmdd",
    "yyyy/m/d", "yyyy/mm/dd", "mmddyyyy", "yyyymmddhhmmss", "yymmdd-hhmmss", "m/d/yy h:mm",
    "m/d/yy", "m/d/y", "y/m/d", "m/d/yyyy", "d/m/yyyy", "d/m/yy", "d/m/y", "mmdd", "mm/dd",
    "mmm/dd", "dd mmm", "mmm dd yyyy", "yyyy/mmm/dd", "mmmmm/dd/yyyy", "seconds_since_jan1_1970",
    "TAI64N", "auto", "mmm dd hh:mm:ss yyyy",
};

// Numbered apart from the date table: "yyyymmddhhmmss" is 5 here but 20 there.
const char* const kLogTimeFormatNames[20] = {
    "",
    "dd/mmm/yyyy:hh:mm:ss", "mm/dd/yyyy:hh:mm:ss", "www mmm dd hh:mm:ss GMT-hh:mm yyyy",
    "yyyy/mm/dd hh:mm:ss", "yyyymmddhhmmss", "yymmdd-hhmmss", "m/d/yy h:mm", "hh:mm:ss", "hhmmss",
    "h:mm:ss", "h:m:s", "hhmm", "h:mm", "h:mm:ss AM/PM", "h:mm AM/PM", "seconds_since_jan1_1970",
    "TAI64N", "auto", "mmm dd hh:mm:ss yyyy",
};

namespace {

struct FormatAlias {
  const char* name;
  const char* target;
};

// Each target must be spelled exactly as in the name table, or its alias ends in the unknown-name
// error. "yyyy-mm-dd" becomes "yyyy/m/d", code 17.
const FormatAlias kDateAliases[] = {
    {"dd/mmm/yyyy hh:mm:ss", "dd/mmm/yyyy:hh:mm:ss"}, {"mmm dd", "mmm/dd"},
    {"ddmmmyyyy", "dmmmyyyy"},                        {"dd/mmm/yyyy", "d/mmm/yyyy"},
    {"yyyy-mm-dd", "yyyy/m/d"},
};

const FormatAlias kTimeAliases[] = {
    {"h:mm:ss GMT", "h:m:s"},
    {"h:m:s GMT", "h:m:s"},
};

// Aliases are resolved once, so a target is never itself looked up as an alias.
template <size_t AliasCount, size_t NameCount>
int32_t Lookup(const char* name, const FormatAlias (&aliases)[AliasCount], const char* const (&names)[NameCount]) {
  for (const FormatAlias& alias : aliases) {
    if (strcmp(name, alias.name) == 0) {
      name = alias.target;
      break;
    }
  }
  // Starts at 1 so that an empty name does not match entry 0 and counts as unknown.
  for (size_t code = 1; code < NameCount; code++)
    if (strcmp(name, names[code]) == 0) return static_cast<int32_t>(code);
  return 0;
}

}  // namespace

int32_t DateFormatNameToCode(ThreadStruct* ts, const sstring& name) {
  int32_t code = Lookup(name.text, kDateAliases, kLogDateFormatNames);
  if (code == 0) {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_DATE_FORMAT");
  }
  return code;
}

int32_t TimeFormatNameToCode(ThreadStruct* ts, const sstring& name) {
  int32_t code = Lookup(name.text, kTimeAliases, kLogTimeFormatNames);
  if (code == 0) {
    SetErrorParameter(ts, 1, name);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_TIME_FORMAT");
  }
  return code;
}
