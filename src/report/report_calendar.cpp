// The calendar element: on which days the profile's database holds data, as a tree of
// year, month and day nodes that a report template draws as a calendar.
//
// On an SQL database one grouped query over the bottom-level date items answers it,
// run on the first enabled cross-reference table that holds the date/time field (a
// summary, so far fewer rows than the main table), else on the main table. Days are
// broken down in UTC, the form in which the dates are stored.

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/field_limit.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"

namespace {

// Whether a date item is fine enough to name a day: "dd/Mon/yyyy" with nothing masked.
// A hierarchical cross-reference table also keeps rows for the root (the empty item)
// and for whole years and months ("__/Mar/2024 __:__:__"); those hold no day of their
// own and would otherwise show as 1 January 1970 or the first of a month.
bool NamesADay(const char* item) {
  if (item == nullptr || strlen(item) < 11) return false;
  for (int i = 0; i < 11; i++)
    if (item[i] == '_') return false;
  return true;
}

// The day node of a bottom-level date item: year.month.day under result, made when
// missing, a bool true.
void AddCalendarDay(ThreadStruct* ts, Database* database, int64_t dateField, int64_t itemNum, ConfigNode* result) {
  const char* item = database->GetItemFromNum(ts, dateField, itemNum);
  if (!NamesADay(item)) return;
  time_t seconds = static_cast<time_t>(DateTimeToEpoch(ts, item));
  struct tm broken {};
  gmtime_r(&seconds, &broken);
  std::string path = std::to_string(broken.tm_year + 1900) + "." + std::to_string(broken.tm_mon + 1) + "." +
                     std::to_string(broken.tm_mday);
  result->SetSubnodeBool(ts, path.c_str(), true);
}

// The node's subnodes in ascending order of the number their names begin with (a name
// without leading digits counts as 0).
void SortByNumericName(ConfigNode* node) {
  if (node->nodes == nullptr || node->nodes->size() < 2) return;
  std::stable_sort(node->nodes->begin(), node->nodes->end(), [](ConfigNode* a, ConfigNode* b) {
    return strtoll(a->GetName(), nullptr, 10) < strtoll(b->GetName(), nullptr, 10);
  });
  node->DeleteLookupMap();
}

void SortCalendar(ConfigNode* result) {
  for (int64_t y = 0; y < result->SubnodeCount(); y++) {
    ConfigNode* year = result->SubnodeAt(y);
    SortByNumericName(year);
    for (int64_t m = 0; m < year->SubnodeCount(); m++) SortByNumericName(year->SubnodeAt(m));
  }
  SortByNumericName(result);
}

}  // namespace

void Database::generate_calendar_table(ThreadStruct* ts, ConfigNode* result) {
  const int64_t dateField = get_database_fields_info(ts)->date_time_dbfieldnum;
  if (dateField < 0) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_DATETIME_FIELD_FOR_CALENDAR");

  SQLDatabase* sqlDatabase = dynamic_cast<SQLDatabase*>(this);
  if (ts->useSQLDatabase != 0 && sqlDatabase != nullptr) {
    sstring table = sql_table_name_of(ts, get_main_table_name(ts));
    for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++) {
      XrefGroupInfo* group = get_xref_group_info(ts, g);
      if (!group->disabled && group->ContainsField(dateField)) {
        table = sqlDatabase->GetXrefTableName(ts, g);
        break;
      }
    }
    SQLConnection* connection = GetSQLConnection(ts);
    // Nothing built yet: a calendar without days.
    if (!connection->TableExistsByName(ts, table)) return;
    UpdateHierarchyTables(ts, dateField, false);
    sstring statement = sstring("select x.bottomleveldate, count(x.bottomleveldate) from ") + table +
                        " x inner join " + BottomLevelItemsTableName(ts, dateField) +
                        " b on x.bottomleveldate = b.bottomlevelitem group by x.bottomleveldate";
    std::unique_ptr<SQLQueryResult> rows(connection->RunQuery(ts, statement, __FILE__, __LINE__));
    if (rows) {
      while (SQLQueryResultRow* row = rows->FetchRow(ts))
        AddCalendarDay(ts, this, dateField, row->GetColumnAsInteger(0), result);
    }
  } else {
    FieldLimit limit(ts, dateField, 1);
    for (int64_t item = limit.First(); item != 0; item = limit.Next()) AddCalendarDay(ts, this, dateField, item, result);
  }
  SortCalendar(result);
}
