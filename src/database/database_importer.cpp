// Loading an export folder into a profile's database (see database_importer.h).

#include "database/database_importer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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
#include "core/raise_text.h"
#include "core/test_kill_point.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_exporter.h"
#include "database/database_field_info.h"
#include "database/database_info.h"
#include "database/erase_database.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "database/super_items.h"
#include "database/write_database.h"
#include "database/xref_group_info.h"
#include "tables/itemnums.h"

namespace {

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

// One line of a file; false at its end. complete tells whether the line had its line end
// (the last line of a file that was cut short has none).
bool ReadLineOfFile(ThreadStruct* ts, FILE* file, std::string& line, bool& complete) {
  fstring* read = ReadLine(ts, file);
  if (read->length == 0) {
    read->Release();
    return false;
  }
  line.assign(read->buffer, static_cast<size_t>(read->length));
  read->Release();
  complete = !line.empty() && line.back() == '\n';
  if (complete) line.pop_back();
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

  // Matches the header's names to the fields. Every name must be a main-table field of
  // the profile (bottomleveldate right after the date/time field), each once: a name the
  // profile does not know means another layout, or a misspelt field whose values would
  // be lost.
  void ReadHeader(FILE* file, std::vector<ImportField>& fields) {
    std::string header;
    bool complete = true;
    if (!ReadLineOfFile(ts, file, header, complete)) RaiseLineError(ts, path, 1, sstring("the header line is missing"));
    std::vector<std::string> names = SplitValues(header);
    std::vector<bool> matched(names.size(), false);
    neededValues = 0;
    for (ImportField& field : fields) {
      field.valueIndex = field.bottomLevelIndex = -1;
      for (size_t i = 0; i < names.size(); i++) {
        if (names[i] != field.column.name.text || matched[i]) continue;
        matched[i] = true;
        field.valueIndex = static_cast<int64_t>(i);
        if (field.column.dateTime && i + 1 < names.size() && names[i + 1] == "bottomleveldate") {
          field.bottomLevelIndex = static_cast<int64_t>(i + 1);
          matched[i + 1] = true;
        }
        break;
      }
      neededValues = std::max(neededValues, std::max(field.valueIndex, field.bottomLevelIndex) + 1);
    }
    for (size_t i = 0; i < names.size(); i++) {
      if (matched[i]) continue;
      SetErrorParameter(ts, 1, path);
      SetErrorParameter(ts, 2, sstring(names[i].c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMPORT_HEADER");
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
          // Item numbers are numbered anew before they are stored.
          if (field.column.type != DATABASE_FIELD_TYPE_STRING && !FitsSignedBits(cell.value, field.bits)) {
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

// The item numbers of one dictionary as an export gives them. The import numbers them
// anew from 1 in the same order (the root item 1 first), so that what a dictionary and
// the tables built from it cost follows the items, not the largest number; an export
// whose numbers run 1..n (any export of a database that was never purged) keeps them.
struct ExportDictionary {
  int64_t field = -1;
  sstring path;
  std::vector<int64_t> numbers;  // sorted, each once, 1 among them
  bool dense = true;
  // The new number of an exported one; 0 when the file does not have it.
  int64_t NewNumber(int64_t old) const {
    if (dense) return old >= 1 && old <= static_cast<int64_t>(numbers.size()) ? old : 0;
    auto at = std::lower_bound(numbers.begin(), numbers.end(), old);
    return at != numbers.end() && *at == old ? static_cast<int64_t>(at - numbers.begin()) + 1 : 0;
  }
};

// The largest item number an item file may give (the dictionaries' own limit).
const int64_t kMaxItemNumber = int64_t{1} << 32;

[[noreturn]] void RaiseItemLineError(ThreadStruct* ts, const char* key, int64_t lineNumber, const sstring& path,
                                     const sstring& third) {
  SetErrorParameter(ts, 1, DecimalText(lineNumber));
  SetErrorParameter(ts, 2, path);
  SetErrorParameter(ts, 3, third);
  RaiseMessage(ts, key, __FILE__, __LINE__);
}

struct FileCloser {
  FILE* file;
  ~FileCloser() {
    if (file != nullptr) fclose(file);
  }
};

FILE* OpenExportFile(ThreadStruct* ts, const sstring& path) {
  FILE* file = fopen(path.text, "rbe");
  if (file == nullptr) RaiseMissingFile(ts, path, errno);
  return file;
}

// Reads an item file whole: every line "<number>=<text>", numbers 1 to the limit, no
// number or text twice (the same line twice is one line), the root item 1 empty, and
// the last line complete.
ExportDictionary CheckItemFile(ThreadStruct* ts, const sstring& directory, int64_t field) {
  ExportDictionary dictionary;
  dictionary.field = field;
  dictionary.path = ExportItemnumsPath(directory, field);
  FileCloser file{OpenExportFile(ts, dictionary.path)};
  std::unordered_map<std::string, int64_t> texts{{std::string(), 1}};
  std::vector<std::pair<int64_t, int64_t>> numbers{{1, 0}};  // number, line
  std::string line;
  bool complete = true;
  for (int64_t lineNumber = 1; ReadLineOfFile(ts, file.file, line, complete); lineNumber++) {
    if (!complete) RaiseLineError(ts, dictionary.path, lineNumber, sstring("the file ends inside it: it was cut short"));
    size_t equals = line.find('=');
    if (equals == std::string::npos) RaiseLineError(ts, dictionary.path, lineNumber, sstring("it has no '='"));
    std::string digits = line.substr(0, equals);
    int64_t number = 0;
    if (digits.empty() || digits[0] == '-' || !ParseWholeNumber(digits, number) || number < 1 ||
        number > kMaxItemNumber) {
      RaiseItemLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_BAD_NUMBER", lineNumber, dictionary.path,
                         sstring(digits.c_str()));
    }
    auto [at, added] = texts.emplace(UnescapeExportText(line.substr(equals + 1)), number);
    if (!added) {
      if (at->second == number) continue;  // the same line again
      RaiseItemLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_ITEM", lineNumber, dictionary.path,
                         DecimalText(at->second));
    }
    numbers.emplace_back(number, lineNumber);
  }
  std::sort(numbers.begin(), numbers.end());
  dictionary.numbers.reserve(numbers.size());
  for (size_t i = 0; i < numbers.size(); i++) {
    if (i > 0 && numbers[i].first == numbers[i - 1].first) {
      RaiseItemLineError(ts, "$lang_messages.ERROR_ITEMNUMS_IMPORT_DUPLICATE_NUMBER",
                         std::max(numbers[i].second, numbers[i - 1].second), dictionary.path,
                         DecimalText(numbers[i].first));
    }
    dictionary.numbers.push_back(numbers[i].first);
    if (numbers[i].first != static_cast<int64_t>(i) + 1) dictionary.dense = false;
  }
  return dictionary;
}

// The field types the export was made with (its database_fields.cfg, when it has one)
// must be this profile's: the values of a field of another type would be read wrongly.
void CheckExportFieldTypes(ThreadStruct* ts, const sstring& directory, const std::vector<ImportField>& fields) {
  sstring path = JoinPath(directory, "database_fields.cfg");
  if (!FileExists(ts, path)) return;
  ConfigNode* exported = new_ConfigNode_named(ts, nullptr, "fields");
  try {
    ReadConfigFileAtPath(ts, exported, path, path.text, CFG_MODE_NO_NAME_CHECK);
    for (const ImportField& field : fields) {
      if (field.valueIndex < 0) continue;
      ConfigNode* node = exported->FindDirectSubnode(ts, field.column.name.text, static_cast<size_t>(field.column.name.length));
      ConfigNode* type = node != nullptr ? node->FindDirectSubnode(ts, "type", 4) : nullptr;
      sstring typeName = type != nullptr ? sstring(type->GetStringValue(ts)) : sstring("string");
      const char* ours = kDatabaseFieldTypeNames[field.column.type];
      if (node != nullptr && strings_equal_ignore_case(typeName.text, ours)) continue;
      SetErrorParameter(ts, 1, path);
      SetErrorParameter(ts, 2, field.column.name);
      SetErrorParameter(ts, 3, node != nullptr ? typeName : sstring("(none)"));
      SetErrorParameter(ts, 4, sstring(ours));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMPORT_FIELD_TYPE");
    }
  } catch (...) {
    delete_ConfigNode(ts, exported);
    throw;
  }
  delete_ConfigNode(ts, exported);
}

// The dictionary that the item numbers of a main-table field name (its source field's),
// or null for a field whose values are no item numbers (the day of the week and the hour
// of the day stand for themselves).
const ExportDictionary* DictionaryOf(ThreadStruct* ts, const ImportField& field,
                                     const std::vector<ExportDictionary>& dictionaries) {
  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  int64_t n = field.column.databaseFieldNum;
  if (field.column.type != DATABASE_FIELD_TYPE_STRING || n == info->day_of_week_dbfieldnum ||
      n == info->hour_of_day_dbfieldnum)
    return nullptr;
  int64_t source = info->GetFieldInfo(ts, n)->GetSourceDatabaseFieldNum(ts);
  for (const ExportDictionary& dictionary : dictionaries)
    if (dictionary.field == source) return &dictionary;
  return nullptr;
}

// The whole folder is read before anything changes: the item files, the field types,
// main_table.txt's header against the profile's fields, and every line of it, with the
// item numbers it names.
std::vector<ExportDictionary> CheckExportFolder(ThreadStruct* ts, const sstring& directory,
                                                std::vector<ImportField>& fields) {
  std::vector<ExportDictionary> dictionaries;
  for (int64_t n : DictionaryFields(ts)) dictionaries.push_back(CheckItemFile(ts, directory, n));
  sstring path = ExportMainTablePath(directory);
  FileCloser file{OpenExportFile(ts, path)};
  MainTableReader reader(ts, path);
  reader.ReadHeader(file.file, fields);
  CheckExportFieldTypes(ts, directory, fields);
  std::vector<const ExportDictionary*> references;
  for (const ImportField& field : fields) references.push_back(DictionaryOf(ts, field, dictionaries));
  std::vector<ImportCell> cells;
  std::string line;
  bool complete = true;
  for (int64_t lineNumber = 2; ReadLineOfFile(ts, file.file, line, complete); lineNumber++) {
    reader.ParseLine(line, lineNumber, fields, cells);
    for (size_t f = 0; f < fields.size(); f++) {
      const ExportDictionary* dictionary = references[f];
      if (dictionary == nullptr || fields[f].valueIndex < 0) continue;
      int64_t item = fields[f].column.dateTime ? cells[f].bottomLevel : cells[f].value;
      // A date without its bottom-level item gets one computed from the time.
      if (fields[f].column.dateTime && (item == 0 || fields[f].bottomLevelIndex < 0)) continue;
      if (dictionary->NewNumber(item) != 0) continue;
      SetErrorParameter(ts, 1, DecimalText(lineNumber));
      SetErrorParameter(ts, 2, path);
      SetErrorParameter(ts, 3, DecimalText(item));
      SetErrorParameter(ts, 4, fields[f].column.name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_IMPORT_UNKNOWN_ITEM");
    }
    ts->ResetTempStrings();
  }
  return dictionaries;
}

// An item file with the new numbers, for a dictionary whose numbers change.
sstring RenumberedItemFile(ThreadStruct* ts, const ExportDictionary& dictionary, const sstring& folder) {
  if (dictionary.dense) return dictionary.path;
  sstring path = JoinPath(folder, sstring("renumbered_") + DecimalText(dictionary.field) + ".txt");
  FileCloser in{OpenExportFile(ts, dictionary.path)};
  FILE* out = OpenFileOrFail(ts, path, "wb");
  try {
    std::string line;
    bool complete = true;
    while (ReadLineOfFile(ts, in.file, line, complete)) {
      size_t equals = line.find('=');
      int64_t number = 0;
      ParseWholeNumber(line.substr(0, equals), number);
      std::string renumbered = std::to_string(dictionary.NewNumber(number)) + line.substr(equals) + "\n";
      WriteBytes(ts, out, renumbered.data(), static_cast<int64_t>(renumbered.size()));
    }
  } catch (...) {
    fclose(out);
    throw;
  }
  CloseFile(ts, out);
  return path;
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

// ---- The staging copy and its swap ----
//
// The import fills a new database beside the old one: the folder import_staging/main of
// the database directory, and on a server tables whose names carry the staging prefix
// after the profile's own. Only a whole one is put in place. The commit is one step: the
// mark file below, written into the staging folder, lists the server tables to swap;
// then the tables are renamed (the old ones to the old prefix, the new ones to their
// names), the folders exchanged (the mark moves into the main folder with them), and
// the old tables, the staging folder and the mark go. A writer that finds the mark
// finishes those steps (each one may have been done); one that finds a staging folder
// without it deletes it and its tables.

const char kStagingFolder[] = "import_staging";
const char kStagingTablePrefix[] = "qstage_";
const char kOldTablePrefix[] = "qold_";
const char kImportCommittedMark[] = "import_committed";

struct ImportPaths {
  sstring staging, stagingMain, main;
  explicit ImportPaths(ThreadStruct* ts) {
    sstring database = WithoutTrailingSlash(get_database_directory(ts).text);
    staging = JoinPath(database, kStagingFolder);
    stagingMain = JoinPath(staging, "main");
    main = WithoutTrailingSlash(get_main_database_directory(ts).text);
  }
};

ConfigNode* ServerOptions(ThreadStruct* ts) {
  return ts->gs->currentProfile->GetSubnode(ts, "database.options.server", false, false, false, true);
}

sstring TablePrefix(ThreadStruct* ts) {
  ConfigNode* node = ServerOptions(ts)->FindDirectSubnode(ts, "sql_table_name_prefix", 21);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

bool OnServer(ThreadStruct* ts) { return get_database_server_type(ts) != SQL_SERVER_TYPE_INTERNAL_SQL; }

// The name of a table of the database under another prefix (staging or old).
sstring WithPrefix(ThreadStruct* ts, const sstring& table, const char* extra) {
  sstring prefix = TablePrefix(ts);
  return prefix + extra + sstring(table.text + prefix.length);
}

// The thread and the profile point at the staging copy while it is filled: the profile's
// database directory is the staging folder and, on a server, its table prefix the
// staging one. The thread's database information and defaulted paths follow.
class StagingProfile {
 public:
  StagingProfile(ThreadStruct* threadStruct, const ImportPaths& paths) : ts(threadStruct) {
    Remember("database_directory", directory);
    Set("database_directory", paths.staging + "/");
    if (OnServer(ts)) {
      Remember("sql_table_name_prefix", prefix);
      Set("sql_table_name_prefix", prefix.value + kStagingTablePrefix);
    }
    Follow();
  }
  ~StagingProfile() {
    Restore("database_directory", directory);
    Restore("sql_table_name_prefix", prefix);
    Follow();
  }

 private:
  struct Option {
    bool saved = false;
    bool present = false;
    sstring value;
  };
  void Remember(const char* key, Option& option) {
    ConfigNode* node = ServerOptions(ts)->FindDirectSubnode(ts, key, strlen(key));
    option.saved = true;
    option.present = node != nullptr;
    if (node != nullptr) option.value = node->GetStringValue(ts);
  }
  void Set(const char* key, const sstring& value) { config_set_sstring(ts, ServerOptions(ts), key, value); }
  void Restore(const char* key, const Option& option) {
    if (!option.saved) return;
    if (option.present) {
      Set(key, option.value);
    } else if (ConfigNode* node = ServerOptions(ts)->FindDirectSubnode(ts, key, strlen(key))) {
      ServerOptions(ts)->DeleteNode(ts, node);
    }
  }
  void Follow() {
    ts->SetDatabaseInfoPathname(sstring());
    ts->SetItemsDirectory(sstring());
    GetDatabaseInfoHolder()->Forget(ts);
  }

  ThreadStruct* ts;
  Option directory;
  Option prefix;
};

// The swap of the server tables: each table of the old database under its name, with
// the staging table that takes its place (empty for an old table the import did not
// make again). As the mark file holds it: one "<table>\t<staging table>" line each.
using TableSwaps = std::vector<std::pair<sstring, sstring>>;

TableSwaps ServerTableSwaps(ThreadStruct* ts, SQLConnection* connection, Database* old) {
  TableSwaps swaps;
  if (!OnServer(ts)) return swaps;
  std::set<sstring> listed = connection->ListTables(ts);
  sstring staged = TablePrefix(ts) + kStagingTablePrefix;
  std::set<sstring> names;
  for (const sstring& name : listed) {
    if (strncmp(name.text, staged.text, static_cast<size_t>(staged.length)) != 0) continue;
    sstring real = TablePrefix(ts) + sstring(name.text + staged.length);
    swaps.emplace_back(real, name);
    names.insert(real);
  }
  for (const sstring& name : DatabaseTableNames(old, ts))
    if (names.count(name) == 0 && listed.count(name) != 0) swaps.emplace_back(name, sstring());
  return swaps;
}

sstring SwapsText(const TableSwaps& swaps) {
  std::string text;
  for (const auto& [real, staged] : swaps) text += std::string(real.text) + "\t" + staged.text + "\n";
  return sstring(text.c_str());
}

TableSwaps ReadSwaps(ThreadStruct* ts, const sstring& path) {
  TableSwaps swaps;
  sstring text = ReadWholeFileToString(ts, path);
  std::string all(text.text, static_cast<size_t>(text.length));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    size_t tab = line.find('\t');
    if (tab != std::string::npos)
      swaps.emplace_back(sstring(line.substr(0, tab).c_str()), sstring(line.substr(tab + 1).c_str()));
    start = end + 1;
  }
  return swaps;
}

// The steps after the commit; each may have been done by a run that died.
void FinishImportCommit(ThreadStruct* ts, SQLConnection* connection, const ImportPaths& paths, const TableSwaps& swaps) {
  if (FileExists(ts, JoinPath(paths.stagingMain, kImportCommittedMark))) {
    for (const auto& [real, staged] : swaps) {
      bool stagedThere = !staged.IsEmpty() && connection->TableExistsByName(ts, staged);
      if (!staged.IsEmpty() && !stagedThere) continue;  // swapped already
      if (connection->TableExistsByName(ts, real)) {
        sstring old = WithPrefix(ts, real, kOldTablePrefix);
        connection->DropTableIfExistsByName(ts, old);
        connection->RenameTable(ts, real, old);
      }
      if (stagedThere) connection->RenameTable(ts, staged, real);
    }
    TestKillPoint("import");
    ExchangePaths(ts, paths.stagingMain, paths.main, paths.stagingMain + ".moved");
    TestKillPoint("import");
  }
  for (const auto& swap : swaps) connection->DropTableIfExistsByName(ts, WithPrefix(ts, swap.first, kOldTablePrefix));
  if (FileExists(ts, paths.staging)) DeletePath(ts, paths.staging, true, false, false);
  sstring mark = JoinPath(paths.main, kImportCommittedMark);
  if (FileExists(ts, mark)) DeleteFileWithRetry(ts, mark, false);
  GetDatabaseInfoHolder()->Forget(ts);
}

// An uncommitted staging copy goes, with its tables.
void DeleteStagingCopy(ThreadStruct* ts, SQLConnection* connection, const ImportPaths& paths) {
  if (OnServer(ts)) {
    sstring staged = TablePrefix(ts) + kStagingTablePrefix;
    for (const sstring& name : connection->ListTables(ts))
      if (strncmp(name.text, staged.text, static_cast<size_t>(staged.length)) == 0) connection->DropTable(ts, name.text);
  }
  if (FileExists(ts, paths.staging)) DeletePath(ts, paths.staging, true, false, false);
}

// Loads the checked folder into the database (the staging copy, current and empty).
void LoadExportFolder(ThreadStruct* ts, const sstring& exportDirectory, SQLDatabase* database,
                      std::vector<ImportField>& fields, const std::vector<ExportDictionary>& dictionaries,
                      const sstring& workFolder) {
  database->loadOrderSequence = -1;
  SQLConnection* connection = database->GetSQLConnection(ts);
  connection->UseDatabase(ts, nullptr, true);

  DatabaseFieldsInfo* info = get_database_fields_info(ts);
  ProgressMeter::StartStep(ts, sstring("importing_itemnums"), static_cast<double>(info->GetNumberOfFields()));
  database->CreateItemnumTable(ts);
  for (const ExportDictionary& dictionary : dictionaries) {
    if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(static_cast<double>(dictionary.field));
    Itemnums::Import(ts, database, dictionary.field, RenumberedItemFile(ts, dictionary, workFolder).text);
  }
  ProgressMeter::FinishStep(ts, sstring("importing_itemnums"));

  database->CreateMainTable(ts);
  int64_t dateTimeField = -1;
  for (const ImportField& field : fields)
    if (field.column.dateTime) dateTimeField = field.column.databaseFieldNum;
  Itemnums* dateItems = dateTimeField >= 0 ? database->GetItemnums(ts, dateTimeField) : nullptr;
  // Fields the file does not name hold the empty item.
  std::vector<int64_t> emptyItems(fields.size(), 0);
  std::vector<const ExportDictionary*> references;
  for (size_t f = 0; f < fields.size(); f++) {
    const ImportField& field = fields[f];
    references.push_back(DictionaryOf(ts, field, dictionaries));
    if (field.column.type == DATABASE_FIELD_TYPE_STRING && !field.column.dateTime)
      emptyItems[f] = database->GetItemnums(ts, field.column.databaseFieldNum)->GetNumFromItem(ts, "", true);
  }

  sstring path = ExportMainTablePath(exportDirectory);
  FileCloser file{OpenExportFile(ts, path)};
  std::unique_ptr<SQLTableLoader> loader(database->CreateMainTableLoader(ts));
  ProgressMeter::StartStep(ts, sstring("importing_main_table"), 1);
  MainTableReader reader(ts, path);
  reader.ReadHeader(file.file, fields);
  std::vector<ImportCell> cells;
  std::string line;
  bool complete = true;
  int64_t loadOrder = 1;
  for (int64_t lineNumber = 2; ReadLineOfFile(ts, file.file, line, complete); lineNumber++) {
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
        cell.bottomLevel = cell.bottomLevel == 0 ? EpochToDateTimeItemnum(ts, cell.seconds, dateItems)
                                                 : references[f]->NewNumber(cell.bottomLevel);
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
          loader->SetIntCell(ts, field.label.text,
                             !named ? emptyItems[f] : references[f] != nullptr ? references[f]->NewNumber(cell.value) : cell.value);
          break;
        default: loader->SetIntCell(ts, field.label.text, cell.value); break;
      }
    }
    ts->ResetTempStrings();
  }
  loader->Finish(ts);
  loader.reset();
  ProgressMeter::FinishStep(ts, sstring("importing_main_table"));
  connection->ClearTableNumRowsCache(ts, database->MainTableSQLName(ts));
  // The dictionaries, with the date items the rows may have added, reach the server.
  database->UpdateNormalizationTables(ts);
  for (int64_t n = 0; n < info->GetNumberOfFields(); n++) database->UpdateHierarchyTables(ts, n, true);
  RebuildFiltersAndCrossReferences(ts);

  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  write_database_config_snapshot(holder, ts);
  ConfigNode* infoNode = holder->GetDatabaseInfoNode(ts);
  ImportProcessedDataRecord(ts, exportDirectory, infoNode);
  config_set_bool(ts, infoNode, "initial_build_done", true);
  holder->Save(ts);
}

}  // namespace

void CheckImportFolder(ThreadStruct* ts, const sstring& exportDirectory) {
  std::vector<ImportField> fields = ImportFields(ts);
  CheckExportFolder(ts, exportDirectory, fields);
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
  if (ts->useSQLDatabase == 0)
    RAISE_ESCAPED_MESSAGE(ts, "DatabaseExporter::DatabaseExporter() only works with SQL databases");
  std::vector<ImportField> fields = ImportFields(ts);
  std::vector<ExportDictionary> dictionaries = CheckExportFolder(ts, exportDirectory, fields);

  // The new database is made beside the old one, which stays as it is until the new one
  // is whole.
  RecoverDatabaseImport(ts);
  ImportPaths paths(ts);
  SQLConnection* connection = database->GetSQLConnection(ts);
  GlobalsStruct* gs = ts->gs;
  Database* current = gs->theDatabase;
  try {
    {
      StagingProfile staging(ts, paths);
      std::unique_ptr<SQLDatabase> staged(new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false));
      gs->theDatabase = staged.get();
      struct RestoreCurrent {
        GlobalsStruct* gs;
        Database* current;
        ~RestoreCurrent() { gs->theDatabase = current; }
      } restore{gs, current};
      LoadExportFolder(ts, exportDirectory, staged.get(), fields, dictionaries, paths.staging);
      // Closed here: the dictionaries and tables reach the disk.
      staged.reset();
    }
    TestKillPoint("import");
    // The last point where a cancel leaves the old database in place.
    ProgressMeter::StopIfCancelled(ts, true);
    TableSwaps swaps = ServerTableSwaps(ts, connection, database);
    WriteWholeFile(ts, SwapsText(swaps), JoinPath(paths.stagingMain, kImportCommittedMark));
    TestKillPoint("import");
  } catch (...) {
    try {
      DeleteStagingCopy(ts, connection, paths);
    } catch (...) {
      // The import's own error is the one reported; the next writer deletes the copy.
      ts->ClearError();
    }
    throw;
  }
  // Committed. The old database's dictionaries and loader let go of its files first.
  database->ReleaseTableLoader(ts);
  for (int64_t i = 0; i < database->numberOfFields; i++) database->CloseItemnums(ts, i);
  FinishImportCommit(ts, connection, paths, ReadSwaps(ts, JoinPath(paths.stagingMain, kImportCommittedMark)));
}

bool RecoverDatabaseImport(ThreadStruct* ts) {
  ImportPaths paths(ts);
  bool committed = FileExists(ts, JoinPath(paths.stagingMain, kImportCommittedMark));
  sstring markInMain = JoinPath(paths.main, kImportCommittedMark);
  bool swapped = FileExists(ts, markInMain);
  if (!committed && !swapped && !FileExists(ts, paths.staging)) return false;
  // Only a server's tables need a connection.
  std::unique_ptr<SQLConnection> connection(OnServer(ts) ? NewProfileSQLConnection(ts) : nullptr);
  if (connection != nullptr) connection->UseDatabase(ts, nullptr, true);
  if (!committed && !swapped) {
    DeleteStagingCopy(ts, connection.get(), paths);
    return false;
  }
  TableSwaps swaps = ReadSwaps(ts, committed ? JoinPath(paths.stagingMain, kImportCommittedMark) : markInMain);
  FinishImportCommit(ts, connection.get(), paths, swaps);
  return true;
}
