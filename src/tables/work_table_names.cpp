#include "tables/work_table_names.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "core/numbers.h"

namespace {

// Decimal digits (with an optional "-") from the start of text; 0 without digits.
int64_t LeadingNumberWorkTableNames(const char* text) {
  bool negative = *text == '-';
  if (negative) text++;
  int64_t value = 0;
  bool any = false;
  while (*text >= '0' && *text <= '9') {
    if (value < std::numeric_limits<int64_t>::max() / 10) value = value * 10 + (*text - '0');
    text++;
    any = true;
  }
  return any ? (negative ? -value : value) : 0;
}

// "123" or "123_4_5": decimal numbers joined by single "_".
bool IsNumberList(const char* text) {
  if (*text == 0) return false;
  bool digitBefore = false;
  for (; *text != 0; text++) {
    if (*text >= '0' && *text <= '9') {
      digitBefore = true;
    } else if (*text == '_' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// The last two are a sort's own: the item numbers of a field in the order of their texts,
// and each item's rank, built when a sort orders an item column by text and dropped when
// the sort ends. Nothing but that sort reads them, so they are work tables like the
// others: their files are written without waiting for the disk, and a process that dies
// in the middle of the sort leaves them to the clean-up of the next start, which drops
// them once their process is gone.
const char* const kTemporaryTablePrefixes[] = {"filtertmp_",
                                               "blitmp_",
                                               "join_maptable_",
                                               "_select_result_",
                                               "dategetmp_",
                                               "reporttmp_",
                                               "session_users_stage1_",
                                               "session_ids_",
                                               "logins_and_logouts_",
                                               "itemnums_in_order_",
                                               "itemnum_to_sequence_number_"};

}  // namespace

int64_t TemporaryTableProcessId(const sstring& name) {
  for (const char* prefix : kTemporaryTablePrefixes) {
    if (!name.StartsWith(prefix)) continue;
    const char* rest = name.text + strlen(prefix);
    return IsNumberList(rest) ? LeadingNumberWorkTableNames(rest) : 0;
  }
  if (!name.StartsWith("rows_")) return 0;
  // rows_<number>_<process id>: the id stands after the first "_" from the sixth
  // character on. A report's drill-down tables carry one more letter, "o" or "x", and
  // those of the levels above the deepest "o_level<n>".
  std::string numbers(name.text + 5);
  size_t level = numbers.rfind("o_level");
  if (level != std::string::npos && level + 7 < numbers.size() &&
      numbers.find_first_not_of("0123456789", level + 7) == std::string::npos)
    numbers.erase(level);
  else if (!numbers.empty() && (numbers.back() == 'o' || numbers.back() == 'x'))
    numbers.pop_back();
  if (!IsNumberList(numbers.c_str())) return 0;
  size_t second = numbers.find('_');
  return second != std::string::npos ? LeadingNumberWorkTableNames(numbers.c_str() + second + 1) : 0;
}

sstring NextSelectResultName() {
  static std::atomic<int64_t> counter{0};
  return "_select_result_" + DecimalText(CurrentProcessId()) + "_" + DecimalText(counter++);
}
