/*
 * Translates a page descriptor, a comma-separated list of terms, into the text of a filter
 * expression, and keeps a report query's join clauses free of duplicates. The public functions fix
 * one current time for the whole descriptor, split it and pass each term to TermExpression, which
 * picks the translation by the term's prefix. Terms for recent days, yesterday and last month are
 * checked against the items of the date_time field, so they name only dates the database holds.
 * Malformed terms and dates without data end in a raised message instead of an expression.
 */
#include "database/page_descriptor.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "tables/itemnums.h"

namespace {

// Month names of the date_time items, whatever the locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A descriptor containing one of these anywhere is translated; with none of them it is returned
// unchanged.
const char* const kMarkers[] = {"singlefilter:", "multifilter:", "daterange:", "matches:",
                                "regexp:",       "recentdays:",  "yesterday",  "lastmonth"};

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Callers depend on this not returning: the code after their checks uses the positions and pieces
// just tested.
[[noreturn]] void RaiseFormatting(ThreadStruct* ts, const std::string& term) {
  RaiseMessage(ts, EscapeForMessage(sstring(("Incorrect formatting in page descriptor: " + term).c_str())).text,
               __FILE__, __LINE__);
}

// The text inside a Tarvic string literal: backslash and double quote escaped.
std::string Literal(const std::string& text) {
  // For example a"b\c becomes a\"b\\c. Without the backslashes a quote in a value would end the
  // literal early and the rest would be read as part of the expression.
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A field named in a term must be a database field of the profile.
std::string CheckedField(ThreadStruct* ts, const std::string& field, const std::string& term) {
  // The name goes into the expression unquoted, so only names the database knows get through.
  if (field.empty() || get_database_field_num(ts, field.c_str()) < 0) RaiseFormatting(ts, term);
  return field;
}

// Only the value is escaped; the field has to be a fixed name or come from CheckedField.
std::string Within(const std::string& field, const std::string& value) {
  return "(" + field + " within \"" + Literal(value) + "\")";
}

// Empty pieces are kept and there is always at least one: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. The piece counts tested by callers rely on this.
std::vector<std::string> Split(const std::string& text, char divider) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(divider, start)) != std::string::npos; start = at + 1)
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// Names the day in the machine's local time zone. The text must equal the stored item exactly, as
// it is looked up by name: 5 March 2024 gives "05/Mar/2024 __:__:__".
std::string DayItem(int64_t moment) {
  time_t t = static_cast<time_t>(moment);
  struct tm local;
  localtime_r(&t, &local);
  char text[40];
  snprintf(text, sizeof(text), "%02d/%s/%04d __:__:__", local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900);
  return text;
}

// The date_time field's dictionary, its hierarchy (which holds the month items) brought
// up to date; null when the profile has no date_time field.
Itemnums* DateTimeItems(ThreadStruct* ts) {
  Database* database = get_database(ts);
  int64_t field = get_database_field_num(ts, "date_time");
  if (field < 0) return nullptr;
  database->UpdateHierarchyTables(ts, field, false);
  return database->GetItemnums(ts, field);
}

// Null items count as "not there", so a profile without a date_time field ends in the same message
// as one without matching dates.
bool ItemExists(ThreadStruct* ts, Itemnums* items, const std::string& item) {
  return items != nullptr && items->ItemExists(ts, item.c_str());
}

std::string RecentDays(ThreadStruct* ts, const std::string& count, int64_t now) {
  int64_t n = 0;
  // At most 18 digits keeps the number below the 64-bit limit, so stoll cannot throw for overflow.
  // An empty count, a sign or any other non-digit is refused here, and zero just below.
  bool valid = !count.empty() && count.size() <= 18;
  for (char c : count) valid = valid && c >= '0' && c <= '9';
  if (valid) n = std::stoll(count);
  if (!valid || n < 1) RAISE_MESSAGE(ts, "$lang_messages.ERROR_RECENTDAYS_INVALID");
  Itemnums* items = DateTimeItems(ts);
  std::string inner;
  int64_t moment = now;
  // A huge count stops after the longest run there is.
  for (int64_t i = 1; i <= n && i <= kMaxRecentDays; i++, moment -= 86400) {
    std::string day = DayItem(moment);
    if (!ItemExists(ts, items, day)) continue;
    if (!inner.empty()) inner += " or ";
    inner += Within("date_time", day);
  }
  if (inner.empty()) {
    SetErrorParameter(ts, 1, DecimalText(n));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_RECENTDAYS_NO_MATCHES");
  }
  // The parentheses hold the "or" chain together when the caller joins it to other terms with
  // "and".
  return "(" + inner + ")";
}

std::string Yesterday(ThreadStruct* ts, int64_t now) {
  Itemnums* items = DateTimeItems(ts);
  std::string day = DayItem(now - 86400);
  if (!ItemExists(ts, items, day)) {
    SetErrorParameter(ts, 1, sstring("1"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_RECENTDAYS_NO_MATCHES");
  }
  return Within("date_time", day);
}

std::string LastMonth(ThreadStruct* ts, int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm local;
  localtime_r(&t, &local);
  // tm_mon runs from 0 to 11, so January gives -1 and wraps to December of the year before: in
  // January 2024 the item is "__/Dec/2023 __:__:__".
  int month = local.tm_mon - 1;
  int year = local.tm_year + 1900;
  if (month < 0) {
    month = 11;
    year--;
  }
  char text[40];
  snprintf(text, sizeof(text), "__/%s/%04d __:__:__", kMonths[month], year);
  Itemnums* items = DateTimeItems(ts);
  if (!ItemExists(ts, items, text)) {
    SetErrorParameter(ts, 1, sstring("1"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LASTMONTH_MATCHES");
  }
  return Within("date_time", text);
}

// An empty return means the term adds no condition, which covers "incremental" and terms not
// recognized here; the caller skips it.
std::string TermExpression(ThreadStruct* ts, const std::string& term, int64_t now) {
  if (term == "incremental") return "";
  if (StartsWith(term, "singlefilter:") || StartsWith(term, "singlelimit:") || StartsWith(term, "multifilter:")) {
    // Only the first two colons divide the term, so the value may hold more. In
    // "singlefilter:page:/a:b" they are at 12 and 17, giving the field "page" (4 characters from
    // 13) and the value "/a:b".
    size_t first = term.find(':');
    size_t second = term.find(':', first + 1);
    if (second == std::string::npos) RaiseFormatting(ts, term);
    std::string field = CheckedField(ts, term.substr(first + 1, second - first - 1), term);
    std::string value = term.substr(second + 1);
    if (!StartsWith(term, "multifilter:")) return Within(field, value);
    // "multifilter:page:a;b" becomes ((page within "a") or (page within "b")).
    std::string group;
    for (const std::string& piece : Split(value, ';')) {
      if (!group.empty()) group += " or ";
      group += Within(field, piece);
    }
    return "(" + group + ")";
  }
  if (StartsWith(term, "daterange:")) {
    // Needs exactly one '-', so neither date may contain one. Both ends belong to the range, and
    // the dates are passed on without a check of their form.
    std::vector<std::string> range = Split(term.substr(strlen("daterange:")), '-');
    if (range.size() != 2) RaiseFormatting(ts, term);
    return "((date_time >= \"" + Literal(range[0]) + "\") and (date_time <= \"" + Literal(range[1]) + "\"))";
  }
  if (StartsWith(term, "matches:") || StartsWith(term, "regexp:")) {
    // Unlike the filters above, this splits at every colon and accepts exactly three pieces, so a
    // pattern with a colon is raised as a formatting error.
    std::vector<std::string> pieces = Split(term, ':');
    if (pieces.size() != 3) RaiseFormatting(ts, term);
    std::string field = CheckedField(ts, pieces[1], term);
    const char* op = pieces[0] == "matches" ? " matches \"" : " matches_regexp \"";
    return "(" + field + op + Literal(pieces[2]) + "\")";
  }
  if (StartsWith(term, "recentdays:")) return RecentDays(ts, term.substr(strlen("recentdays:")), now);
  if (term == "yesterday") return Yesterday(ts, now);
  if (term == "lastmonth") return LastMonth(ts, now);
  return "";
}

}  // namespace

sstring page_descriptor_to_filter_expression_at(ThreadStruct* ts, const sstring& descriptor, int64_t now) {
  std::string text(descriptor.text, static_cast<size_t>(descriptor.length));
  // Both words mean no restriction and become an expression that holds for every row.
  if (text == "allroots" || text == "nofilters") return sstring("true");
  bool marked = false;
  for (const char* marker : kMarkers) marked = marked || text.find(marker) != std::string::npos;
  if (!marked) return descriptor;

  std::string rest = text;
  if (!rest.empty() && rest.front() == '(') rest.erase(0, 1);
  if (!rest.empty() && rest.back() == ')') rest.pop_back();
  std::string result;
  // Commas divide terms before anything else is looked at, so a value cannot contain one.
  for (const std::string& term : Split(rest, ',')) {
    if (term.empty()) continue;
    std::string expression = TermExpression(ts, term, now);
    // Skipped before the " and " is added, so an ignored term leaves no dangling operator.
    if (expression.empty()) continue;
    if (!result.empty()) result += " and ";
    result += expression;
  }
  result = "(" + result + ")";
  // Takes off the pair added just above when the terms bring their own. One term returns as (page
  // within "a") instead of with doubled parentheses; two return as (A) and (B).
  if (result.size() >= 4 && StartsWith(result, "((") && result.compare(result.size() - 2, 2, "))") == 0)
    result = result.substr(1, result.size() - 2);
  return sstring(result.c_str());
}

sstring page_descriptor_to_filter_expression(ThreadStruct* ts, const sstring& descriptor) {
  int64_t now = GetProcessCurrentTime();
  // A time of 0 is taken as not yet set, and is refreshed before dates are worked out from it.
  if (now == 0) now = RefreshProcessCurrentTime();
  return page_descriptor_to_filter_expression_at(ts, descriptor, now);
}

// Clauses are compared byte by byte, so two that differ only in spacing both stay. The order of
// first addition is kept.
void ReportQueryInfo::AddJoinClause(const sstring& clause) {
  for (const sstring& existing : joinClauses) {
    // The length test comes first so that memcmp never reads past the end of the shorter clause.
    if (existing.length == clause.length && memcmp(existing.text, clause.text, static_cast<size_t>(clause.length)) == 0)
      return;
  }
  joinClauses.push_back(clause);
}
