/*
 * Hands callbacks over the profile database to the code that needs them, so that this code calls
 * through function tables rather than the database classes. Two tables are filled and passed to
 * their setters, then a maker for log sources is set. The callbacks capture nothing: each works
 * from the thread and the arguments of its call.
 */
#include "database/database_services_install.h"

#include "database/database.h"
#include "database/database_field_info.h"
#include "database/odbc_log_source.h"
#include "log/database_fields_view.h"
#include "log/log_source_factory.h"
#include "tables/profile_database_access.h"

namespace {

// The cast is unchecked, so fields must be the pointer that the view's find returned, which is a
// DatabaseFieldsInfo behind its base type.
DatabaseFieldInfo* Field(ThreadStruct* ts, ConfigNodeCache* fields, int64_t d) {
  return static_cast<DatabaseFieldsInfo*>(fields)->GetFieldInfo(ts, d);
}

}  // namespace

void InstallDatabaseServices() {
  // Log entries read the database fields' log fields, types and numeric columns.
  DatabaseFieldsView view;
  view.find = [](ThreadStruct* ts) -> ConfigNodeCache* { return find_database_fields_info(ts); };
  view.count = [](ConfigNodeCache* fields) { return static_cast<DatabaseFieldsInfo*>(fields)->GetNumberOfFields(); };
  view.logFieldNum = [](ThreadStruct* ts, ConfigNodeCache* fields, int64_t d) {
    return Field(ts, fields, d)->GetLogFieldNum(ts);
  };
  view.type = [](ThreadStruct* ts, ConfigNodeCache* fields, int64_t d) { return Field(ts, fields, d)->GetType(ts); };
  // True only for an int or float field of the main table. On false, isFloat and integerBits stay
  // unwritten, so a caller must test the result before it reads them.
  view.numericColumn = [](ThreadStruct* ts, ConfigNodeCache* fields, int64_t d, bool* isFloat, int32_t* integerBits) {
    DatabaseFieldInfo* field = Field(ts, fields, d);
    const int32_t type = field->GetType(ts);
    if ((type != DATABASE_FIELD_TYPE_INT && type != DATABASE_FIELD_TYPE_FLOAT) || !field->IsMainTableField(ts))
      return false;
    *isFloat = type == DATABASE_FIELD_TYPE_FLOAT;
    *integerBits = field->GetSingleValueIntegerBits(ts);
    return true;
  };
  SetDatabaseFieldsView(view);

  ProfileDatabaseAccess tables;
  tables.open = open_database;
  tables.current = [](ThreadStruct* ts) -> ItemnumsDatabase* { return get_database(ts); };
  // The database is looked up anew on each call, here and in numFromItem, so no pointer is kept
  // that a closed database would leave dangling.
  tables.itemFromNum = [](ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
    return get_database(ts)->GetItemFromNum(ts, databaseFieldNum, itemNum);
  };
  tables.numFromItem = [](ThreadStruct* ts, int64_t databaseFieldNum, const char* item) {
    return get_database(ts)->GetNumFromItem(ts, databaseFieldNum, item);
  };
  tables.fieldNum = get_database_field_num;
  tables.dateFieldNums = [](ThreadStruct* ts) {
    DatabaseFieldsInfo* fields = get_database_fields_info(ts);
    ProfileDateFieldNums numbers;
    numbers.dateTime = fields->date_time_dbfieldnum;
    numbers.dayOfWeek = fields->day_of_week_dbfieldnum;
    numbers.hourOfDay = fields->hour_of_day_dbfieldnum;
    return numbers;
  };
  SetProfileDatabaseAccess(tables);
  // An "odbc" log source entry reads the rows of its query through an SQL connection.
  SetODBCLogSourceMaker([](ThreadStruct* ts, const sstring (&values)[6], bool skipSeenData) -> LogSource* {
    return new ODBCLogSource(ts, values[0], values[1], values[2], values[3], values[4], values[5], skipSeenData);
  });
}
