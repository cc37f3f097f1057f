// Writing a profile's database as a folder of text files (see database_exporter.h).

#include "database/database_exporter.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_result.h"
#include "database/write_database.h"
#include "log/log_fields_info.h"
#include "tables/itemnums.h"

namespace {

// Dumps a profile's SQL database into a folder of text files, with all the work done by the
// DatabaseExporter constructor. It writes one item-number file for each normalized field that is
// its own source, then streams the main table out as comma-terminated lines, then writes the field
// definitions and the record of processed data as configuration files. One list of export columns
// drives the header line, the select statement and the reading of each row, so these three must
// agree in order. Output goes through ExportTextFile, whose Close must be called for late write
// errors to be raised. Progress is reported only when the thread has a meter.
void SetProgressPosition(ThreadStruct* ts, double position) {
  if (ts->progressMeter != nullptr) ts->progressMeter->SetPosition(position);
}

// The text with every LF turned into CR LF (configuration files are written so).
std::string WithCRLF(const sstring& text) {
  // Only a bare LF gains a CR, so "a\nb" becomes "a\r\nb" while an existing "\r\n" passes through
  // unchanged.
  std::string out;
  for (int64_t i = 0; i < text.length; i++) {
    char c = text.text[i];
    if (c == '\n' && (i == 0 || text.text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- The format ----

std::vector<ExportColumn> MainTableExportColumns(ThreadStruct* ts) {
  // Fields outside the main table are skipped, so a column's position can differ from its field
  // number. If field 1 of 0, 1, 2 is skipped, columns[1].databaseFieldNum is 2; look fields up by
  // that number, not by the index.
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  std::vector<ExportColumn> columns;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsMainTableField(ts)) continue;
    ExportColumn column;
    column.databaseFieldNum = i;
    column.name = field->GetName(ts);
    column.type = field->GetType(ts);
    // The same rule as the main table's: a string field fed by a date/time log field
    // has the date_time column beside its item number.
    int64_t logField = GetLogFieldIndexOfDatabaseField(ts, i);
    // The test for a negative index comes first, so a field without a log field never reaches
    // IsDateTimeLogField.
    column.dateTime = column.type == DATABASE_FIELD_TYPE_STRING && logField >= 0 && IsDateTimeLogField(ts, logField);
    columns.push_back(column);
  }
  return columns;
}

// A date/time column contributes two names because each row carries two values for it. Every name
// is followed by a comma, the last one too, as in the row lines: columns a and b give "a,b,".
std::string ExportHeaderLine(const std::vector<ExportColumn>& columns) {
  std::string line;
  for (const ExportColumn& column : columns) {
    line += column.name.text;
    if (column.dateTime) line += ",bottomleveldate";
    line += ",";
  }
  return line;
}

std::string ExportFloatText(double value) {
  char text[40];
  snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

// Keeps a value on one line and within one comma-separated slot. The percent sign is escaped as
// well, which makes the result reversible: "a,b" becomes "a%2Cb", while a literal "%2C" becomes
// "%252C".
std::string EscapeExportText(const char* text) {
  std::string out;
  for (const char* p = text; *p; p++) {
    switch (*p) {
      case '%': out += "%25"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      case ',': out += "%2C"; break;
      default: out += *p; break;
    }
  }
  return out;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes just the four codes that EscapeExportText produces, with hex digits in either case.
// Anything else stays as it stands, such as "%41" or a "%2" cut off at the end. A decoded
// character is not scanned again, so "%252C" gives "%2C" and not a comma.
std::string UnescapeExportText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
      int value = HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]);
      if (value == '%' || value == '\n' || value == '\r' || value == ',') {
        out += static_cast<char>(value);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Field 3 gives itemnums/dbfieldnum_3.txt under the export directory. The subdirectory has to
// exist before the file is opened.
sstring ExportItemnumsPath(const sstring& exportDirectory, int64_t databaseFieldNum) {
  return JoinPath(JoinPath(exportDirectory, "itemnums"), sstring("dbfieldnum_") + DecimalText(databaseFieldNum) + ".txt");
}

sstring ExportMainTablePath(const sstring& exportDirectory) { return JoinPath(exportDirectory, "main_table.txt"); }

// ---- ExportTextFile ----

ExportTextFile::ExportTextFile(ThreadStruct* threadStruct, const sstring& filePath) : ts(threadStruct), path(filePath) {
  int fd = OpenCreatingWithExactMode(path.text, O_WRONLY | O_TRUNC, PermissionsPreference(ts, "database_file_permissions"));
  if (fd >= 0) {
    file = fdopen(fd, "wb");
    // When fdopen fails the descriptor still belongs to this code, and the destructor does not run
    // for a constructor that raises, so it is closed here.
    if (file == nullptr) close(fd);
  }
  if (file == nullptr) RAISE_ESCAPED_MESSAGE(ts, sstring("Error writing file ") + path + ": " + ErrnoText(errno));
}

ExportTextFile::~ExportTextFile() {
  // Reached with an open file only when Close was not called, for example while an error unwinds.
  // A failure to write the buffered rest goes unreported here.
  if (file != nullptr) fclose(file);
}

// Needs a file that is still open, so it must not be called after Close. Success means only that
// the stream accepted the bytes.
void ExportTextFile::Write(const std::string& text) {
  if (fwrite(text.data(), 1, text.size(), file) != text.size())
    RAISE_ESCAPED_MESSAGE(ts, sstring("Error writing file ") + path + ": " + ErrnoText(errno));
}

void ExportTextFile::Close() {
  FILE* closing = file;
  // Cleared before anything can raise, so the destructor does not close the same stream a second
  // time. Close may be called only once.
  file = nullptr;
  // Buffered data reaches the disk only here: a full disk shows at the flush or close.
  bool failed = fflush(closing) != 0;
  // Saved at once because fclose can overwrite errno. The stream is closed even after a failed
  // flush, and the first error is the one reported.
  int error = errno;
  if (fclose(closing) != 0 && !failed) {
    failed = true;
    error = errno;
  }
  if (failed) RAISE_ESCAPED_MESSAGE(ts, sstring("Error closing file ") + path + ": " + ErrnoText(error));
}

void ExportProcessedDataRecord(ThreadStruct* ts, const sstring& exportDirectory) {
  ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
  std::string text = "database_info = {\n";
  for (const char* name : {"processed_filenames", "seen_data"}) {
    ConfigNode* node = info->GetSubnode(ts, name, false, false, false, false);
    // A missing node is left out; with neither present the file still holds an empty database_info
    // group.
    if (node == nullptr) continue;
    sstring part = node->ToConfigString(ts, sstring("  "), false, false);
    text += part.text;
    // Keeps the next node or the closing brace on a line of its own.
    if (text.back() != '\n') text += "\n";
  }
  text += "}\n";
  ExportTextFile file(ts, JoinPath(exportDirectory, "database_info.cfg"));
  file.Write(WithCRLF(sstring(text.c_str(), static_cast<int64_t>(text.size()))));
  file.Close();
}

// ---- The export ----

DatabaseExporter::DatabaseExporter(ThreadStruct* ts, const sstring& directory, Database* db)
    : exportDirectory(directory), database(db) {
  // Checked before anything is written: a half export of a database that cannot be
  // exported helps nobody.
  if (ts->useSQLDatabase == 0)
    RAISE_ESCAPED_MESSAGE(ts, "DatabaseExporter::DatabaseExporter() only works with SQL databases");
  int permissions = PermissionsPreference(ts, "database_directory_permissions");
  MakeDirectory(ts, exportDirectory, true, permissions);

  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t numberOfFields = fields->GetNumberOfFields();
  ProgressMeter::StartStep(ts, sstring("exporting_itemnums"), static_cast<double>(numberOfFields));
  for (int64_t n = 0; n < numberOfFields; n++) {
    SetProgressPosition(ts, static_cast<double>(n));
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, n);
    // A field that takes its item numbers from another field gets no file of its own, nor does a
    // field that is not normalized.
    if (field->GetSourceDatabaseFieldNum(ts) != n || !field->IsNormalized(ts)) continue;
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('d')))
      *out << "Exporting itemnums for database field " << field->GetName(ts).text << "\n";
    sstring path = ExportItemnumsPath(exportDirectory, n);
    MakeParentDirectory(ts, path, permissions);
    database->GetItemnums(ts, n)->Export(ts, n, path.text, nullptr);
  }
  ProgressMeter::FinishStep(ts, sstring("exporting_itemnums"));

  std::vector<ExportColumn> columns = MainTableExportColumns(ts);
  ExportTextFile mainTable(ts, ExportMainTablePath(exportDirectory));
  mainTable.WriteLine(ExportHeaderLine(columns));

  // The columns by their SQL names (quoted where the back end needs it).
  std::string select = "select ";
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) select += ", ";
    // The date_time value goes directly before its field's own column; the row loop below reads
    // the values in this same order.
    if (columns[i].dateTime) select += "date_time, ";
    select += fields->GetFieldInfo(ts, columns[i].databaseFieldNum)->GetSQLColumnName(ts).text;
  }
  select += std::string(" from ") + sql_table_name_of(ts, get_main_table_name(ts)).text;
  SQLConnection* connection = database->GetSQLConnection(ts);
  // The row count is asked before the rows stream in: a streaming result allows no other
  // statement on the connection until it is read.
  double expectedRows = static_cast<double>(database->GetLoadOrderSequence(ts));
  std::unique_ptr<SQLQueryResult> result(connection->RunQuery(ts, sstring(select.c_str()), __FILE__, __LINE__));

  // The expected count only scales the progress meter. The loop ends when FetchRow returns null,
  // whatever the count said.
  ProgressMeter::StartStep(ts, sstring("exporting_main_table"), expectedRows);
  int64_t rowsWritten = 0;
  std::string line;
  while (result != nullptr) {
    SetProgressPosition(ts, static_cast<double>(rowsWritten));
    SQLQueryResultRow* row = result->FetchRow(ts);
    if (row == nullptr) break;
    line.clear();
    // Counts result columns, not export columns, since a date/time column uses two. With a
    // date/time field followed by a float field, the values are read from 0, 1 and 2.
    int64_t c = 0;
    for (const ExportColumn& column : columns) {
      if (column.dateTime) {
        line += std::to_string(row->GetColumnAsDateTime(c++));
        line += ",";
      }
      switch (column.type) {
        case DATABASE_FIELD_TYPE_FLOAT: line += ExportFloatText(row->GetColumnAsDouble(c++)); break;
        // Free text is the one kind of value that can contain commas or line breaks, so it alone
        // is escaped; the default case writes whole numbers, item numbers among them.
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: line += EscapeExportText(row->GetColumnAsVarchar(c++)); break;
        default: line += std::to_string(row->GetColumnAsInt64(c++)); break;
      }
      line += ",";
    }
    mainTable.WriteLine(line);
    rowsWritten++;
  }
  result.reset();
  // Closed explicitly so that a failed flush raises before the step is marked finished.
  mainTable.Close();
  ProgressMeter::FinishStep(ts, sstring("exporting_main_table"));

  ConfigNode* fieldsNode = ts->gs->currentProfile->GetSubnode(ts, "database.fields");
  ExportTextFile fieldsFile(ts, JoinPath(exportDirectory, "database_fields.cfg"));
  fieldsFile.Write(WithCRLF(fieldsNode->ToConfigString(ts, sstring(), false, false)));
  fieldsFile.Close();
  ExportProcessedDataRecord(ts, exportDirectory);
}
