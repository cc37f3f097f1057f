// Reading version-7 databases into export folders (see v7database.h).

#include "database/v7database.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_exporter.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "tables/itemnums.h"

namespace {

// The test is by prefix, so a longer name such as ssession_x counts too. The slot layout and the
// SQL select both rely on it to leave these fields out.
bool IsSessionField(const sstring& name) { return name.StartsWith("ssession"); }

// Callers append names by plain concatenation, as in databaseDirectory + "items/", so the slash
// must be there. An empty path becomes "/".
sstring WithTrailingSlash(const sstring& path) { return path.EndsWithChar('/') ? path : path + "/"; }

// The item text's leading integer (blanks and a sign allowed; 0 when no digits come).
int64_t LeadingIntegerV7database(const char* text) {
  // Null arrives here when the hour or day dictionary is absent or gives no text for the number;
  // the export then writes 0.
  if (text == nullptr) return 0;
  // Parsing stops at the first character that is no digit: " 7x" gives 7. Values too large for the
  // type are clamped to its limits by strtoll.
  return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

// Writes every item of a dictionary in the item-file format.
void WriteItemFile(ThreadStruct* ts, Itemnums* dictionary, const sstring& path) {
  // Opened before the null test, so that a null dictionary still leaves an empty file behind.
  ExportTextFile file(ts, path);
  if (dictionary != nullptr) {
    int64_t count = dictionary->GetNumItems(ts);
    // Item numbers run from 1 to count inclusive; 0 is not an item here.
    for (int64_t n = 1; n <= count; n++) {
      const char* text = dictionary->GetItemFromNum(ts, n);
      // A number without text leaves a gap. That does no harm to the other lines, since each
      // carries its own number.
      if (text == nullptr) continue;
      std::string escaped;
      for (const char* p = text; *p; p++) {
        // A raw line break would split the item over two lines. The percent sign is escaped as
        // well, so that a literal "%0A" in an item stays distinct from an escaped line break: it
        // becomes "%250A".
        if (*p == '%') escaped += "%25";
        else if (*p == '\n') escaped += "%0A";
        else if (*p == '\r') escaped += "%0D";
        else escaped += *p;
      }
      file.WriteLine(std::to_string(n) + "=" + escaped);
      ts->ResetTempStrings();
    }
  }
  file.Close();
}

}  // namespace

// Reads eight bytes with the lowest first, whatever the byte order of the machine: 01 02 and six
// zero bytes give 1 + 2 * 256 = 513. The value is built unsigned and cast at the end, so eight FF
// bytes give -1.
int64_t V7SlotInteger(const unsigned char* slot) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) value = (value << 8) | slot[i];
  return static_cast<int64_t>(value);
}

// Takes the same eight bytes as the bit pattern of a double: six zero bytes, then F0 3F, give 1.0.
// The copy with memcpy avoids reading an integer through a double pointer, which the language does
// not allow.
double V7SlotDouble(const unsigned char* slot) {
  uint64_t bits = static_cast<uint64_t>(V7SlotInteger(slot));
  double value;
  memcpy(&value, &bits, sizeof(value));
  return value;
}

// ---- V7Database ----

V7Database::V7Database(ThreadStruct* ts, const sstring& folder) {
  sstring directory = folder;
  if (directory.IsEmpty())
    directory = JoinPath(JoinPath(get_log_analysis_info_directory(), "Databases"), ts->gs->currentProfile->GetName());
  databaseDirectory = WithTrailingSlash(directory);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  // The entry layout is derived from the current profile's field list, not read from the database,
  // so order and types must match those the entries were written with. Example: a plain, a
  // session, a unique and a plain field get offsets 0, none, 8 and 24, and an entry size of 32.
  uint64_t offset = 0;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    uint64_t size = 8;
    // Tested before the unique type, so a session field takes no room whatever its type.
    if (IsSessionField(field->GetName(ts))) size = 0;
    else if (field->GetType(ts) == DATABASE_FIELD_TYPE_UNIQUE) size = 16;
    // Both vectors get an element even for a field without a slot, which keeps them indexed by
    // field number. The marker is needed because 0 is a valid offset.
    slotOffsets.push_back(size == 0 ? kNoSlot : offset);
    slotSizes.push_back(size);
    offset += size;
  }
  entrySize = offset;
}

V7Database::~V7Database() = default;

// The table is made on the first call and owned by this database, so the pointer must not outlive
// it. Later calls return the same table, which keeps the thread of the first call.
V7MainTable* V7Database::GetMainTable(ThreadStruct* ts) {
  if (!mainTable) mainTable = std::make_unique<V7MainTable>(ts, this, databaseDirectory + get_main_table_name(ts));
  return mainTable.get();
}

// ---- V7MainTable ----

V7MainTable::V7MainTable(ThreadStruct* ts, V7Database* owner, const sstring& folder)
    : threadStruct(ts), database(owner), mainTableDirectory(WithTrailingSlash(folder)) {
  // Required of every profile that is converted, though reading does not depend on it.
  maximumSegmentSize =
      ts->gs->currentProfile->GetSubnode(ts, "database.tuning.maximum_main_table_segment_size")->GetByteSizeValue(ts);
  while (FileExists(ts, GetSegmentPath(ts, numberOfSegments))) numberOfSegments++;
}

// ReadEntry leaves the last segment's file open between calls; it is closed here.
V7MainTable::~V7MainTable() {
  if (segmentFile != nullptr) fclose(segmentFile);
}

// Segments are numbered from 0. The constructor probes these paths until one is missing, so
// counting ends at the first gap: with 0, 1 and 3 on disk the count is 2.
sstring V7MainTable::GetSegmentPath(ThreadStruct* ts, int64_t segment) {
  return mainTableDirectory + DecimalText(segment) + "/table.dat";
}

// Copies one entry into buffer, which must hold entrySize bytes. One segment file stays open and a
// window of entries read from it is kept, so reading in ascending order touches the file once per
// window. Going back or changing segment works but costs a new read.
void V7MainTable::ReadEntry(ThreadStruct* ts, int64_t segment, int64_t entry, unsigned char* buffer) {
  int64_t size = static_cast<int64_t>(database->entrySize);
  if (segmentFile != nullptr && segment != openSegment) {
    fclose(segmentFile);
    segmentFile = nullptr;
    // Start 1 with end 0 is an empty window that no entry number falls into. Without this reset,
    // entry 0 of the new segment could be served from the old segment's bytes.
    windowStart = 1;
    windowEnd = 0;
  }
  if (segmentFile == nullptr) {
    segmentPath = GetSegmentPath(ts, segment);
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('d'))) *out << "Opening " << segmentPath.text << " for reading\n";
    segmentFile = OpenFileOrFail(ts, segmentPath, "rb");
    openSegment = segment;
    windowStart = 1;
    windowEnd = 0;
  }
  // The window covers windowStart up to but not including windowEnd: with 1000 and 2000, entry
  // 1999 is a hit and 2000 causes a read.
  if (entry < windowStart || entry >= windowEnd) {
    // Allocated on the first miss and then reused for every segment, as the entry size is the same
    // for all of them.
    if (window.empty()) window.resize(static_cast<size_t>(kWindowEntries * size));
    if (fseeko(segmentFile, static_cast<off_t>(entry * size), SEEK_SET) != 0)
      RAISE_ESCAPED_MESSAGE(ts, sstring("Error reading file ") + segmentPath + ": " + ErrnoText(errno));
    // fread counts whole entries only, so near the end of a segment the window is shorter and a
    // partial entry at the tail is not counted in windowEnd.
    size_t read = fread(window.data(), static_cast<size_t>(size), static_cast<size_t>(kWindowEntries), segmentFile);
    if (ferror(segmentFile))
      RAISE_ESCAPED_MESSAGE(ts, sstring("Error reading file ") + segmentPath + ": " + ErrnoText(errno));
    windowStart = entry;
    windowEnd = entry + static_cast<int64_t>(read);
    // Seeking past the end of a file succeeds, so an entry number that is too large shows up only
    // here, as a read that yields nothing without an error.
    if (read == 0)
      RAISE_ESCAPED_MESSAGE(
          ts, sstring("Error reading file ") + segmentPath + ": entry " + DecimalText(entry) + " is past its end");
  }
  memcpy(buffer, window.data() + (entry - windowStart) * size, static_cast<size_t>(size));
}

// ---- export_v7_database ----

void export_v7_database(ThreadStruct* ts, const sstring& v7Folder, const sstring& exportFolder) {
  V7Database v7(ts, v7Folder);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int permissions = PermissionsPreference(ts, "database_directory_permissions");
  MakeDirectory(ts, exportFolder, true, permissions);
  sstring items = v7.databaseDirectory + "items/";

  for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    sstring folder = items + field->GetName(ts);
    bool present = FileExists(ts, folder);
    // The import needs a file for every field that keeps a dictionary: one without a
    // version-7 folder gets an empty one.
    bool needed = field->GetSourceDatabaseFieldNum(ts) == n && field->IsNormalized(ts);
    // A folder that exists is exported even when the import does not need it.
    if (!present && !needed) continue;
    sstring path = ExportItemnumsPath(exportFolder, n);
    MakeParentDirectory(ts, path, permissions);
    std::unique_ptr<Itemnums> dictionary;
    if (present) dictionary = std::make_unique<Itemnums>(ts, nullptr, n, folder.text, 0, true, false);
    WriteItemFile(ts, dictionary.get(), path);
  }

  // The slots of the hour and day fields hold item numbers, while the main table gets the number
  // written in the item's text. These two dictionaries translate: if item 5 has the text "4", slot
  // value 5 is exported as 4.
  int64_t dateTimeField = fields->date_time_dbfieldnum;
  int64_t hourField = fields->hour_of_day_dbfieldnum;
  int64_t dayField = fields->day_of_week_dbfieldnum;
  std::unique_ptr<Itemnums> hours;
  std::unique_ptr<Itemnums> days;
  if (hourField >= 0 && FileExists(ts, items + "hour_of_day"))
    hours = std::make_unique<Itemnums>(ts, nullptr, -1, (items + "hour_of_day").text, 0, true, false);
  if (dayField >= 0 && FileExists(ts, items + "day_of_week"))
    days = std::make_unique<Itemnums>(ts, nullptr, -1, (items + "day_of_week").text, 0, true, false);

  V7MainTable* table = v7.GetMainTable(ts);
  std::vector<unsigned char> entry(static_cast<size_t>(v7.entrySize), 0);

  // The fields that get a value: the date/time field, the hour and day fields, string,
  // int and float fields; never a session field or a unique one.
  enum class Kind { kNone, kDateTime, kHour, kDay, kItem, kInteger, kFloat };
  // Decided once per field and indexed by field number, so the header and every row have the same
  // columns in the same order.
  std::vector<Kind> kinds;
  std::string header;
  for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    Kind kind = Kind::kNone;
    int32_t type = field->GetType(ts);
    // The order of the tests matters: fields without a slot are ruled out first, and the
    // date/time, hour and day fields are picked by number before their type could make them plain
    // items. A type that matches no branch gets no column.
    if (v7.slotOffsets[static_cast<size_t>(n)] == V7Database::kNoSlot || type == DATABASE_FIELD_TYPE_UNIQUE) kind = Kind::kNone;
    else if (n == dateTimeField) kind = Kind::kDateTime;
    else if (n == hourField) kind = Kind::kHour;
    else if (n == dayField) kind = Kind::kDay;
    else if (type == DATABASE_FIELD_TYPE_STRING) kind = Kind::kItem;
    else if (type == DATABASE_FIELD_TYPE_INT) kind = Kind::kInteger;
    else if (type == DATABASE_FIELD_TYPE_FLOAT) kind = Kind::kFloat;
    kinds.push_back(kind);
    if (kind == Kind::kNone) continue;
    header += field->GetName(ts).text;
    // The date/time field fills two columns, and every column ends with a comma, the last
    // included: "date_time,bottomleveldate,hits," goes with a row such as "1000,0,5,".
    if (kind == Kind::kDateTime) header += ",bottomleveldate";
    header += ",";
  }

  ExportTextFile mainTable(ts, ExportMainTablePath(exportFolder));
  mainTable.WriteLine(header);
  std::string line;
  for (int64_t segment = 0; segment < table->numberOfSegments; segment++) {
    sstring path = table->GetSegmentPath(ts, segment);
    int64_t size = FileSize(ts, path);
    if (size < 0) RAISE_ESCAPED_MESSAGE(ts, sstring("Error checking size of file ") + path);
    // The division drops an incomplete entry at the end: 100 bytes at 32 per entry give 3 entries.
    // The zero test covers a profile in which no field has a slot.
    int64_t entries = v7.entrySize == 0 ? 0 : size / static_cast<int64_t>(v7.entrySize);
    for (int64_t e = 0; e < entries; e++) {
      table->ReadEntry(ts, segment, e, entry.data());
      line.clear();
      for (size_t n = 0; n < kinds.size(); n++) {
        // Skipping first also keeps the no-slot marker from being added to the entry pointer
        // below.
        if (kinds[n] == Kind::kNone) continue;
        const unsigned char* slot = entry.data() + v7.slotOffsets[n];
        switch (kinds[n]) {
          case Kind::kDateTime: line += std::to_string(V7SlotInteger(slot)) + ",0"; break;
          case Kind::kHour:
          case Kind::kDay: {
            Itemnums* dictionary = kinds[n] == Kind::kHour ? hours.get() : days.get();
            const char* text = dictionary != nullptr ? dictionary->GetItemFromNum(ts, V7SlotInteger(slot)) : nullptr;
            line += std::to_string(LeadingIntegerV7database(text));
            break;
          }
          case Kind::kItem:
          case Kind::kInteger: line += std::to_string(V7SlotInteger(slot)); break;
          case Kind::kFloat: line += ExportFloatText(V7SlotDouble(slot)); break;
          case Kind::kNone: break;
        }
        line += ",";
      }
      mainTable.WriteLine(line);
      ts->ResetTempStrings();
    }
  }
  mainTable.Close();

  sstring config = v7.databaseDirectory + "config";
  CopyFileContents(ts, config.text, JoinPath(exportFolder, "config").text, true);
}

// ---- export_v7_sql_database ----

void export_v7_sql_database(ThreadStruct* ts, const sstring& exportFolder, const sstring& v7DatabaseName) {
  // The profile's server settings (host, port, socket) as for its own database.
  std::unique_ptr<SQLConnection> connection(NewProfileSQLConnection(ts));
  connection->UseDatabase(ts, v7DatabaseName.text, false);
  int permissions = PermissionsPreference(ts, "database_directory_permissions");
  MakeDirectory(ts, exportFolder, true, permissions);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  SQLServerType serverType = connection->GetServerType();

  for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    if (!field->IsNormalized(ts)) continue;
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('d'))) *out << "Exporting itemnums for " << n << "\n";
    sstring path = ExportItemnumsPath(exportFolder, n);
    MakeParentDirectory(ts, path, permissions);
    // The date/time field's item table is named after its second column, so bottomleveldateitemnum
    // is read rather than date_timeitemnum.
    sstring name = field->GetName(ts) == "date_time" ? sstring("bottomleveldate") : field->GetName(ts);
    sstring table = QuoteSQLIdentifier(ts, (name + "itemnum").text, serverType);
    ExportTextFile file(ts, path);
    // Columns are taken by position: 0 is the item number, 1 the text. Rows may come in any order,
    // since each line written carries its number.
    std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, sstring("select * from ") + table, __FILE__, __LINE__));
    while (result != nullptr) {
      SQLQueryResultRow* row = result->FetchRow(ts);
      if (row == nullptr) break;
      std::string text = row->GetColumnAsVarchar(1);
      std::string escaped;
      for (char c : text) {
        if (c == '%') escaped += "%25";
        else if (c == '\n') escaped += "%0A";
        else if (c == '\r') escaped += "%0D";
        else escaped += c;
      }
      file.WriteLine(std::to_string(row->GetColumnAsInt64(0)) + "=" + escaped);
      ts->ResetTempStrings();
    }
    // Frees the result before the next turn runs another query on the same connection.
    result.reset();
    file.Close();
  }

  int64_t dateTimeField = fields->date_time_dbfieldnum;
  // Field numbers in the order of the select list; the row loop walks the same list, so the
  // columns fetched match the header.
  std::vector<int64_t> selected;
  std::string header;
  std::string select = "select ";
  for (int64_t n = 0; n < fields->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    if (IsSessionField(field->GetName(ts)) || field->GetType(ts) == DATABASE_FIELD_TYPE_UNIQUE) continue;
    // Tested before the field is added, so that no comma precedes the first column.
    if (!selected.empty()) select += ", ";
    selected.push_back(n);
    header += field->GetName(ts).text;
    if (n == dateTimeField) {
      select += "date_time, bottomleveldate";
      header += ",bottomleveldate";
    } else {
      select += QuoteSQLIdentifier(ts, field->GetName(ts).text, serverType).text;
    }
    header += ",";
  }
  select += " from logfile";

  ExportTextFile mainTable(ts, ExportMainTablePath(exportFolder));
  mainTable.WriteLine(header);
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, sstring(select.c_str()), __FILE__, __LINE__));
  std::string line;
  while (result != nullptr) {
    SQLQueryResultRow* row = result->FetchRow(ts);
    if (row == nullptr) break;
    line.clear();
    // Counts result columns, not fields: the date/time field uses two, so a field selected right
    // after it at the start of the list reads column 2.
    int64_t c = 0;
    for (int64_t n : selected) {
      int32_t type = fields->GetFieldInfo(ts, n)->GetType(ts);
      if (n == dateTimeField) {
        // The two columns are read in separate statements, which fixes the order of the
        // increments: the date first, then bottomleveldate.
        line += std::to_string(row->GetColumnAsDateTime(c++)) + ",";
        line += std::to_string(row->GetColumnAsInt64(c++));
      } else if (type == DATABASE_FIELD_TYPE_FLOAT) {
        line += ExportFloatText(row->GetColumnAsDouble(c++));
      } else if (type == DATABASE_FIELD_TYPE_UNNORMALIZED_STRING) {
        // This type is written as the text itself, not as a number, so it has to be escaped to fit
        // a comma-separated line.
        line += EscapeExportText(row->GetColumnAsVarchar(c++));
      } else {
        line += std::to_string(row->GetColumnAsInt64(c++));
      }
      line += ",";
    }
    mainTable.WriteLine(line);
    ts->ResetTempStrings();
  }
  result.reset();
  mainTable.Close();

  // The field definitions come from the current profile, the same source as the columns exported
  // above, not from the SQL database.
  ConfigNode* fieldsNode = ts->gs->currentProfile->GetSubnode(ts, "database.fields");
  WriteWholeFile(ts, fieldsNode->ToConfigString(ts, sstring(), false, false), JoinPath(exportFolder, "database_fields.cfg"));
}
