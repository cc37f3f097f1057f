#include "log/normalize_date_time.h"

#include <cstring>
#include <string>

#include "core/pending_services.h"
#include "core/thread_struct.h"

const char* const kCorruptDateMarker = "{corrupt}";

namespace {

const char* const kMonthAbbreviations[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* InTempStrings(ThreadStruct* ts, const std::string& text) {
  char* out = ts->CarveTempString(static_cast<int64_t>(text.size()) + 1);
  memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

const char* NormalizeDate(ThreadStruct* ts, const char* text, int32_t dateFormatCode, LogEntry* entry) {
  if (dateFormatCode != 3) RaiseServiceNotAvailable(ts, "Reading log dates of this format");
  // yyyy?mm?dd...: the month must be two digits from 01 to 12; day and year are copied.
  if (strlen(text) < 19 || !IsDigit(text[5]) || !IsDigit(text[6])) return kCorruptDateMarker;
  int month = (text[5] - '0') * 10 + (text[6] - '0');
  if (month < 1 || month > 12) return kCorruptDateMarker;
  std::string out;
  out.append(text + 8, 2);
  out += '/';
  out += kMonthAbbreviations[month];
  out += '/';
  out.append(text, 4);
  return InTempStrings(ts, out);
}

const char* NormalizeTime(ThreadStruct* ts, const char* text, int32_t timeFormatCode, LogEntry* entry) {
  if (timeFormatCode != 2 && timeFormatCode != 4) RaiseServiceNotAvailable(ts, "Reading log times of this format");
  size_t length = strlen(text);
  if (length < 17) return kCorruptDateMarker;
  size_t start = (text[10] == ' ' || text[10] == 'T') ? 11 : 9;
  if (start + 8 > length) return kCorruptDateMarker;
  const char* t = text + start;
  std::string out;
  out.append(t, 2);
  out += ':';
  out.append(t + 3, 2);
  out += ':';
  out.append(t + 6, 2);
  return InTempStrings(ts, out);
}
