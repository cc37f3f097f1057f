// Loading an export folder into a profile's database (see database_importer.h).

#include "database/database_importer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/config_access.h"
#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_exporter.h"
#include "database/database_field_info.h"
#include "database/database_info.h"
#include "database/erase_database.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "tables/itemnums.h"

namespace {

[[noreturn]] void RaiseText(ThreadStruct* ts, const sstring& message, int line) {
  RaiseMessage(ts, EscapeForMessage(message).text, __FILE__, line);
}

// A line of an import file that cannot be read: names the file and the line.
[[noreturn]] void RaiseLineError(ThreadStruct* ts, const sstring& path, int64_t lineNumber, const sstring& problem) {
  SetErrorParameter(ts, 1, DecimalText(lineNumber));
  SetErrorParameter(ts, 2, path);
  SetErrorParameter(ts, 3, problem);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMPORT_SYNTAX");
}

[[noreturn]] void RaiseMissingFile(ThreadStruct* ts, const sstring& path, int error) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMPORT_FILE_MISSING");
}

// How one main-table field is read from the lines of main_table.txt.
struct ImportField {
  ExportColumn column;
  sstring label;  // the SQL column name, for the loader and debug lines
  // The field's value in each line, and the date/time field's bottom-level item number;
  // -1 when the header does not name it.
  int64_t valueIndex = -1;
  int64_t bottomLevelIndex = -1;
  // The width of an integer column: a value that does not fit is refused, never cut.
  int32_t bits = 64;
};

// One row's values, all read before the first goes to the loader.
struct ImportCell {
  int64_t value = 0;
  int64_t seconds = 0;
  int64_t bottomLevel = 0;
  double real = 0;
  std::string text;
};

// The header names, split at the commas.
std::vector<std::string> SplitValues(const std::string& line) {
  std::vector<std::string> values;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    if (comma == std::string::npos) break;
    values.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  // Text after the last comma is no value: every value is followed by one.
  return values;
}

// One line of a file without its line end; false at the end of the file.
bool ReadTextLine(ThreadStruct* ts, FILE* file, std::string& line) {
  fstring* read = ReadLine(ts, file);
  if (read->length == 0) {
    read->Release();
    return false;
  }
  line.assign(read->buffer, static_cast<size_t>(read->length));
  read->Release();
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// An optional "-" and digits, the whole text, within 64 bits.
bool ParseWholeNumber(const std::string& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    i++;
  }
  if (i == text.size()) return false;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool ParseFloat(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = strtod(text.c_str(), &end);
  // Out of range is kept as strtod gives it (a huge value or 0); only the text must be
  // a number and nothing else.
  return end == text.c_str() + text.size();
}

class MainTableReader {
 public:
  MainTableReader(ThreadStruct* threadStruct, const sstring& filePath) : ts(threadStruct), path(filePath) {}

  // Matches the header's names to the fields.
  void ReadHeader(FILE* file, std::vector<ImportField>& fields) {
    std::string header;
    if (!ReadTextLine(ts, file, header)) RaiseLineError(ts, path, 1, sstring("the header line is missing"));
    std::vector<std::string> names = SplitValues(header);
    neededValues = 0;
    for (ImportField& field : fields) {
      for (size_t i = 0; i < names.size(); i++) {
        if (names[i] != field.column.name.text) continue;
        field.valueIndex = static_cast<int64_t>(i);
        if (field.column.dateTime && i + 1 < names.size() && names[i + 1] == "bottomleveldate")
          field.bottomLevelIndex = static_cast<int64_t>(i + 1);
        break;
      }
      neededValues = std::max(neededValues, std::max(field.valueIndex, field.bottomLevelIndex) + 1);
    }
  }

  // Reads the values of one data line into cells; a missing or malformed value raises
  // the syntax error naming the file and line.
  void ParseLine(const std::string& line, int64_t lineNumber, const std::vector<ImportField>& fields,
                 std::vector<ImportCell>& cells) {
    std::vector<std::string> values = SplitValues(line);
    if (static_cast<int64_t>(values.size()) < neededValues) {
      RaiseLineError(ts, path, lineNumber,
                     sstring("it holds ") + DecimalText(static_cast<int64_t>(values.size())) + " values, " +
                         DecimalText(neededValues) + " are needed");
    }
    cells.resize(fields.size());
    for (size_t f = 0; f < fields.size(); f++) {
      const ImportField& field = fields[f];
      ImportCell& cell = cells[f];
      cell = ImportCell();
      if (field.valueIndex < 0) continue;
      const std::string& text = values[static_cast<size_t>(field.valueIndex)];
      auto bad = [&](const char* kind) {
        RaiseLineError(ts, path, lineNumber,
                       sstring("'") + text.c_str() + "' is not " + kind + " (field " + field.column.name + ")");
      };
      if (field.column.dateTime) {
        if (!ParseWholeNumber(text, cell.seconds)) bad("a date/time in seconds");
        if (field.bottomLevelIndex >= 0) {
          const std::string& level = values[static_cast<size_t>(field.bottomLevelIndex)];
          if (!ParseWholeNumber(level, cell.bottomLevel) || cell.bottomLevel < 0) {
            RaiseLineError(ts, path, lineNumber,
                           sstring("'") + level.c_str() + "' is not an item number (bottomleveldate)");
          }
        }
        continue;
      }
      switch (field.column.type) {
        case DATABASE_FIELD_TYPE_FLOAT:
          if (!ParseFloat(text, cell.real)) bad("a number");
          break;
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: cell.text = UnescapeExportText(text); break;
        default:
          if (!ParseWholeNumber(text, cell.value)) bad("a whole number");
          if (!FitsSignedBits(cell.value, field.bits)) {
            RaiseLineError(ts, path, lineNumber,
                           sstring("the value ") + text.c_str() + " does not fit the " + DecimalText(field.bits) +
                               "-bit column of the field " + field.column.name);
          }
          break;
      }
    }
  }

  ThreadStruct* ts;
  sstring path;
  int64_t neededValues = 0;
};

// The fields of the main table, as the loader takes them.
std::vector<ImportField> ImportFields(ThreadStruct* ts) {
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  std::vector<ImportField> fields;
  for (const ExportColumn& column : MainTableExportColumns(ts)) {
    ImportField field;
    field.column = column;
    DatabaseFieldInfo* settings = info->GetFieldInfo(ts, column.databaseFieldNum);
    field.label = settings->GetSQLColumnName(ts);
    if (column.type != DATABASE_FIELD_TYPE_UNIQUE) field.bits = settings->GetSingleValueIntegerBits(ts);
    fields.push_back(field);
  }
  return fields;
}

// The normalized fields that keep their own dictionary: each has an item file.
std::vector<int64_t> DictionaryFields(ThreadStruct* ts) {
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  std::vector<int64_t> numbers;
  for (int64_t n = 0; n < info->GetNumberOfFields(); n++) {
    DatabaseFieldInfo* field = info->GetFieldInfo(ts, n);
    if (field->GetSourceDatabaseFieldNum(ts) == n && field->IsNormalized(ts)) numbers.push_back(n);
  }
  return numbers;
}

// The whole folder is read once before anything changes.
void CheckExportFolder(ThreadStruct* ts, const sstring& directory, const std::vector<ImportField>& fields) {
  for (int64_t n : DictionaryFields(ts)) {
    sstring path = ExportItemnumsPath(directory, n);
    FILE* file = fopen(path.text, "rbe");
    if (file == nullptr) RaiseMissingFile(ts, path, errno);
    std::string line;
    int64_t lineNumber = 0;
    try {
      while (ReadTextLine(ts, file, line)) {
        lineNumber++;
        size_t equals = line.find('=');
        int64_t number = 0;
        if (equals == std::string::npos || !ParseWholeNumber(line.substr(0, equals), number) || number < 1)
          RaiseLineError(ts, path, lineNumber, sstring("it is no '<item number>=<item>' line"));
      }
    } catch (...) {
      fclose(file);
      throw;
    }
    fclose(file);
  }
  sstring path = ExportMainTablePath(directory);
  FILE* file = fopen(path.text, "rbe");
  if (file == nullptr) RaiseMissingFile(ts, path, errno);
  try {
    MainTableReader reader(ts, path);
    std::vector<ImportField> checked = fields;
    reader.ReadHeader(file, checked);
    std::vector<ImportCell> cells;
    std::string line;
    for (int64_t lineNumber = 2; ReadTextLine(ts, file, line); lineNumber++) {
      reader.ParseLine(line, lineNumber, checked, cells);
      ts->ResetTempStrings();
    }
  } catch (...) {
    fclose(file);
    throw;
  }
  fclose(file);
}

// The database's information starts empty: what the dropped tables had (upload marks,
// row counts, the load-order counter) no longer holds.
void ResetDatabaseInfo(ThreadStruct* ts) {
  sstring path = get_database_info_pathname(ts);
  MakeParentDirectory(ts, path, PermissionsPreference(ts, "database_directory_permissions"));
  WriteWholeFile(ts, sstring("database_info = {\r\n}\r\n"), path);
  if (ts->databaseInfo != nullptr) delete_ConfigNode(ts, ts->databaseInfo);
  if (ts->databaseInfoBaseline != nullptr) delete_ConfigNode(ts, ts->databaseInfoBaseline);
  ts->databaseInfo = nullptr;
  ts->databaseInfoBaseline = nullptr;
  ts->databaseInfoLoaded = false;
}

// processed_filenames and seen_data of the exported database, when the folder has them.
void ImportProcessedDataRecord(ThreadStruct* ts, const sstring& directory, ConfigNode* info) {
  sstring path = JoinPath(directory, "database_info.cfg");
  if (!FileExists(ts, path)) return;
  ConfigNode* record = new_ConfigNode_named(ts, nullptr, "database_info");
  try {
    ReadConfigFileAtPath(ts, record, path, path.text, CFG_MODE_DATABASE_INFO);
    for (const char* name : {"processed_filenames", "seen_data"}) {
      ConfigNode* source = record->GetSubnode(ts, name, false, false, false, false);
      if (source == nullptr) continue;
      if (ConfigNode* old = info->GetSubnode(ts, name, false, false, false, false)) info->DeleteNode(ts, old);
      ConfigNode* copy = source->Clone(ts);
      copy->parentNode = nullptr;
      info->AddSubnode(ts, copy);
    }
  } catch (...) {
    delete_ConfigNode(ts, record);
    throw;
  }
  delete_ConfigNode(ts, record);
}

void DeleteIfPresent(ThreadStruct* ts, const sstring& path) {
  if (FileExists(ts, path)) DeletePath(ts, path, true, false, false);
}

}  // namespace

void CheckImportFolder(ThreadStruct* ts, const sstring& exportDirectory) {
  CheckExportFolder(ts, exportDirectory, ImportFields(ts));
}

void RebuildFiltersAndCrossReferences(ThreadStruct* ts) {
  config_set_string(ts, ts->gs->commandLine, "force_rebuild", "true");
  ts->rebuildingAllRows = true;
  // With force_rebuild the filter pass takes every row of the main table; the
  // cross-reference tables are built within that pass.
  ApplyDatabaseFiltersToNewRows(ts);
}

DatabaseImporter::DatabaseImporter(ThreadStruct* ts, const sstring& directory, Database* db)
    : exportDirectory(directory), database(db) {
  if (ts->useSQLDatabase == 0) RaiseText(ts, "DatabaseExporter::DatabaseExporter() only works with SQL databases", __LINE__);
  SQLDatabase* sqlDatabase = static_cast<SQLDatabase*>(database);
  std::vector<ImportField> fields = ImportFields(ts);
  CheckExportFolder(ts, exportDirectory, fields);

  // From here on the old content goes.
  DropDatabaseTables(database, ts);
  SQLConnection* connection = database->GetSQLConnection(ts);
  for (int64_t g = 0; g < get_number_of_xref_groups(ts); g++)
    connection->DropTableIfExistsByName(ts, sqlDatabase->GetXrefTableName(ts, g));
  ResetDatabaseInfo(ts);
  sqlDatabase->loadOrderSequence = -1;

  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  ProgressMeter::StartStep(ts, sstring("importing_itemnums"), static_cast<double>(info->GetNumberOfFields()));
  sqlDatabase->CreateItemnumTable(ts);
  for (int64_t n : DictionaryFields(ts)) {
    if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(n));
    Itemnums::Import(ts, database, n, ExportItemnumsPath(exportDirectory, n).text);
  }
  ProgressMeter::FinishStep(ts, sstring("importing_itemnums"));

  sstring databaseDirectory = database->GetDatabaseDirectory(ts);
  // One attempt: the sessions information is made again with the sessions.
  unlink(JoinPath(databaseDirectory, "session_table_info.cfg").text);
  DeleteIfPresent(ts, JoinPath(databaseDirectory, "hierarchies"));
  DeleteIfPresent(ts, JoinPath(JoinPath(databaseDirectory, get_main_table_name(ts)), "xrefs"));
  DeleteIfPresent(ts, JoinPath(databaseDirectory, "database_filters_info.cfg"));

  sqlDatabase->CreateMainTable(ts);
  int64_t dateTimeField = -1;
  for (const ImportField& field : fields)
    if (field.column.dateTime) dateTimeField = field.column.databaseFieldNum;
  Itemnums* dateItems = dateTimeField >= 0 ? database->GetItemnums(ts, dateTimeField) : nullptr;
  // Fields the file does not name hold the empty item.
  std::vector<int64_t> emptyItems(fields.size(), 0);
  for (size_t f = 0; f < fields.size(); f++) {
    const ImportField& field = fields[f];
    if (field.column.type == DATABASE_FIELD_TYPE_STRING && !field.column.dateTime)
      emptyItems[f] = database->GetItemnums(ts, field.column.databaseFieldNum)->GetNumFromItem(ts, "", true);
  }

  sstring path = ExportMainTablePath(exportDirectory);
  FILE* file = OpenFileOrFail(ts, path, "rb");
  std::unique_ptr<SQLTableLoader> loader;
  try {
    loader.reset(sqlDatabase->CreateMainTableLoader(ts));
    ProgressMeter::StartStep(ts, sstring("importing_main_table"), 1);
    MainTableReader reader(ts, path);
    reader.ReadHeader(file, fields);
    std::vector<ImportCell> cells;
    std::string line;
    int64_t loadOrder = 1;
    for (int64_t lineNumber = 2; ReadTextLine(ts, file, line); lineNumber++) {
      if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('D'))) *out << "Importing main table line: " << line << "\n";
      reader.ParseLine(line, lineNumber, fields, cells);
      loader->SetIntCell(ts, "loadorder", loadOrder++);
      loader->SetIntCell(ts, "db_filters_computed", 1);
      for (size_t f = 0; f < fields.size(); f++) {
        const ImportField& field = fields[f];
        ImportCell& cell = cells[f];
        bool named = field.valueIndex >= 0;
        if (field.column.dateTime) {
          loader->SetDateTimeCell(ts, "date_time", cell.seconds);
          if (cell.bottomLevel == 0) cell.bottomLevel = EpochToDateTimeItemnum(ts, cell.seconds, dateItems);
          loader->SetIntCell(ts, "bottomleveldate", cell.bottomLevel);
          continue;
        }
        switch (field.column.type) {
          case DATABASE_FIELD_TYPE_FLOAT: loader->SetDoubleCell(ts, cell.real); break;
          case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: loader->SetStringCell(ts, field.label.text, cell.text.c_str()); break;
          case DATABASE_FIELD_TYPE_UNIQUE:
            loader->SetIntCell(ts, field.label.text, named ? cell.value : kSQLNullInteger);
            break;
          case DATABASE_FIELD_TYPE_STRING:
            loader->SetIntCell(ts, field.label.text, named ? cell.value : emptyItems[f]);
            break;
          default: loader->SetIntCell(ts, field.label.text, cell.value); break;
        }
      }
      ts->ResetTempStrings();
    }
    CloseFile(ts, file);
    loader->Finish(ts);
    loader.reset();
  } catch (...) {
    if (file != nullptr) fclose(file);
    throw;
  }
  connection->ClearTableNumRowsCache(ts, sqlDatabase->MainTableSQLName(ts));
  // The dictionaries, with the date items the rows may have added, reach the server.
  sqlDatabase->UpdateNormalizationTables(ts);

  for (int64_t n = 0; n < info->GetNumberOfFields(); n++) database->UpdateHierarchyTables(ts, n, true);
  RebuildFiltersAndCrossReferences(ts);

  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  write_database_config_snapshot(holder, ts);
  ProgressMeter::FinishStep(ts, sstring("importing_main_table"));
  ConfigNode* infoNode = holder->GetDatabaseInfoNode(ts);
  ImportProcessedDataRecord(ts, exportDirectory, infoNode);
  config_set_bool(ts, infoNode, "initial_build_done", true);
  holder->Save(ts);
}
