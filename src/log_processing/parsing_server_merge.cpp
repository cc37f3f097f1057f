// Merging a parsing server's reply: its item numbers are valid for one reply only, so
// each item text is looked up once in the master's dictionary of its field and every
// record then maps its numbers through a plain array. Each record becomes one row of
// the feeder's main-table loader, with the very cells a one-process build would give it.
#include <cerrno>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "control/tasks.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/test_kill_point.h"
#include "core/text_bytes.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_table_loader.h"
#include "log/log_fields_info.h"
#include "log_processing/log_reading.h"
#include "log_processing/parsing_server.h"
#include "log_processing/parsing_server_protocol.h"
#include "net/pisocket.h"
#include "tables/itemnums.h"

namespace {

[[noreturn]] void InvalidBody(ThreadStruct* ts, int line) {
  RaiseEscapedMessage(ts, "Invalid format of PARSED response from parsing server", __FILE__, line);
}

// One main-table field as a record carries it.
struct MergeColumn {
  int64_t databaseFieldNum = 0;
  int32_t type = 0;
  bool dateTime = false;
  int32_t bits = 0;
};

// The columns of a record, in field order.
std::vector<MergeColumn> MergeColumns(ThreadStruct* ts) {
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  std::vector<MergeColumn> columns;
  for (int64_t i = 0; i < fields->GetNumberOfFields(); i++) {
    DatabaseFieldInfo* field = fields->GetFieldInfo(ts, i);
    if (!field->IsMainTableField(ts)) continue;
    MergeColumn column;
    column.databaseFieldNum = i;
    column.type = field->GetType(ts);
    int64_t logField = GetLogFieldIndexOfDatabaseField(ts, i);
    column.dateTime = logField >= 0 && IsDateTimeLogField(ts, logField);
    column.bits = field->GetSingleValueIntegerBits(ts);
    columns.push_back(column);
  }
  return columns;
}

[[noreturn]] void RaiseTooWide(ThreadStruct* ts, const char* value, const MergeColumn& column, int line) {
  RaiseEscapedMessage(
      ts,
      AsMessageText(std::string("The value ") + value + " of the database field " +
                    get_database_fields_info(ts)->GetFieldInfo(ts, column.databaseFieldNum)->GetName(ts).text +
                    " does not fit its " + std::to_string(column.bits) + "-bit column"),
      __FILE__, line);
}

[[noreturn]] void RaiseUnlistedItem(ThreadStruct* ts, int64_t j, const MergeColumn& column, int line) {
  RaiseEscapedMessage(
      ts,
      AsMessageText("Invalid format of PARSED response from parsing server -- item number " + std::to_string(j) +
                    " of field " +
                    get_database_fields_info(ts)->GetFieldInfo(ts, column.databaseFieldNum)->GetName(ts).text +
                    " is not in its item list"),
      __FILE__, line);
}

// Whether a field of this type numbers its values in a dictionary of items. A thread or
// a server lists the fields it keeps values of, a text stored as it is among them (with
// no values), and the master asks only these for their dictionaries.
bool IsItemField(int32_t type) {
  return type != DATABASE_FIELD_TYPE_UNIQUE && type != DATABASE_FIELD_TYPE_UNNORMALIZED_STRING &&
         type != DATABASE_FIELD_TYPE_INT && type != DATABASE_FIELD_TYPE_FLOAT;
}

// The item texts arrive with LF and "%" encoded.
std::string DecodeItemText(const char* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '%' && i + 2 < length + 0 && text[i + 1] == '0' && text[i + 2] == 'A') {
      out += '\n';
      i += 2;
    } else if (text[i] == '%' && i + 2 < length && text[i + 1] == '2' && text[i + 2] == '5') {
      out += '%';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void ParsingServerFeeder::ReadServerReply(ThreadStruct* ts, int64_t servernum) {
  GlobalsStruct* gs = ts->gs;
  ParsingServerRecord& server = servers[static_cast<size_t>(servernum)];
  PISocket* socket = server.socket;
  // The server's rejected lines come first, each on a "WARNING" line; they are reported
  // as this run's own. One read may bring several lines, the result line among them.
  sstring reply;
  while (reply.IsEmpty()) {
    sstring lines =
        ExpectParsingServerReply(ts, socket, {"PARSED", "ERROR", "WARNING"}, "while parsing " + server.request);
    for (const char* line = lines.text; *line != 0 && reply.IsEmpty();) {
      const char* end = strstr(line, "\r\n");
      const size_t length = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
      if (strncmp(line, "WARNING ", 8) == 0) {
        ReportRejectedLine(ts, sstring(std::string(line + 8, length - 8).c_str()));
      } else {
        reply = sstring(std::string(line, end != nullptr ? length + 2 : length).c_str());
      }
      line += end != nullptr ? length + 2 : length;
    }
  }
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "Got SPS response: " << reply.text;
  const std::string where = "Parsing server at [" + std::string(server.hostname.text) + ":" + std::to_string(server.port) + "]";
  if (!reply.StartsWith("PARSED ")) {
    if (reply.StartsWith("ERROR ")) {
      std::string text(reply.text + 6);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      lastServerError = HTMLToPlainText(sstring(text.c_str()));
      RAISE_ESCAPED_MESSAGE(ts, std::string("Error from parsing server: ") + lastServerError.text);
    }
    RAISE_ESCAPED_MESSAGE(ts, std::string("Expected 'PARSED {numbytes} {numlines}'; got '") + reply.text + "'");
  }
  if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "Got PARSED line from parsing server: " << reply.text;
  ParsedResultLine result = ParseParsedResultLine(ts, reply);
  if (std::ostream* out = ParsingServerDebug(ts, 'U')) *out << "numParsedBytes=" << result.bodyLength << "\n";

  std::vector<char> body(static_cast<size_t>(result.bodyLength) + 1);
  SendLineToParsingServer(ts, socket, "200 Ready for parsed data", "after parsing " + server.request);
  // The body may follow text the reply reader read ahead.
  int64_t got = 0;
  size_t kept = strlen(socket->partialResponse.text);
  if (kept > 0) {
    size_t take = kept < static_cast<size_t>(result.bodyLength) ? kept : static_cast<size_t>(result.bodyLength);
    memcpy(body.data(), socket->partialResponse.text, take);
    socket->partialResponse = sstring(socket->partialResponse.text + take);
    got = static_cast<int64_t>(take);
  }
  if (got < result.bodyLength) got += socket->ReadBytes(ts, body.data() + got, result.bodyLength - got);
  if (got != result.bodyLength)
    RAISE_ESCAPED_MESSAGE(
        ts, where + (socket->remoteClose ? " closed the connection unexpectedly after sending " : " sent ") +
                std::to_string(got) + " of the " + std::to_string(result.bodyLength) +
                " announced bytes of parsed data of " + server.request);
  body[static_cast<size_t>(result.bodyLength)] = 0;
  if (std::ostream* out = ParsingServerDebug(ts)) *out << "Read " << result.bodyLength << " bytes of parsed data.\n";

  // The master counted the lines of the blocks it sent as it read them; a server that
  // read a whole file itself reports that file's lines.
  if (server.submittedFile.IsEmpty()) result.lines = 0;
  if (result.bodyLength != 0) {
    ReadParsedBody(ts, servernum, body.data(), result.bodyLength, result.lines, result.rawBytes, result.dataBytes);
  } else {
    gs->logLinesProcessed += result.lines;
    if (std::ostream* out = ParsingServerDebug(ts, 'U'))
      *out << "ts.gs.logLinesProcessed=" << gs->logLinesProcessed << "\n";
  }
  SendLineToParsingServer(ts, socket, "200 Parsed data received", "after sending the parsed data of " + server.request);
  ExpectParsingServerReply(ts, socket, {"200"}, "after sending the parsed data of " + server.request);
  ts->ResetTempStrings();
  if (gs->theDatabase != nullptr) wait_for_database_users(gs->theDatabase, ts, gs->logEntriesAccepted);
}

void ParsingServerFeeder::MergeThreadResult(ThreadStruct* ts, int64_t servernum) {
  GlobalsStruct* gs = ts->gs;
  ParsedBlock parsed = servers[static_cast<size_t>(servernum)].thread->TakeResult();
  for (const sstring& warning : parsed.warnings) ReportRejectedLine(ts, warning);
  if (parsed.failed) {
    // As a server's ERROR line gives it.
    std::string text;
    for (const char* p = parsed.error.text; *p != 0; p++) text += (*p == '\r' || *p == '\n') ? ' ' : *p;
    lastServerError = HTMLToPlainText(sstring(text.c_str()));
    RAISE_ESCAPED_MESSAGE(ts, std::string("Error from parsing server: ") + lastServerError.text);
  }
  // The lines of a block were counted as the master read them.
  if (parsed.binary) {
    MergeParsedRecords(ts, servernum, parsed);
    // The buffers left here (the cells hold the room of rows stored before) serve the
    // thread's next blocks.
    servers[static_cast<size_t>(servernum)].thread->GiveBack(std::move(parsed));
  } else if (!parsed.body.empty())
    ReadParsedBody(ts, servernum, parsed.body.data(), static_cast<int64_t>(parsed.body.size()), 0, parsed.rawBytes,
                   parsed.dataBytes);
  ts->ResetTempStrings();
  if (gs->theDatabase != nullptr) wait_for_database_users(gs->theDatabase, ts, gs->logEntriesAccepted);
}

int64_t ParsingServerFeeder::ReadParsedBody(ThreadStruct* ts, int64_t servernum, char* body, int64_t length,
                                            int64_t lines, int64_t rawBytes, int64_t dataBytes) {
  GlobalsStruct* gs = ts->gs;
  Database* database = get_database(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  const int64_t numFields = fields->GetNumberOfFields();
  char* p = body;
  char* end = body + length;

  // Item sections: server number -> master number, per field.
  itemnumMaps.assign(static_cast<size_t>(numFields), std::vector<int64_t>());
  std::vector<bool> hasSection(static_cast<size_t>(numFields), false);
  while (true) {
    if (end - p >= 17 && strncmp(p, "all itemnums end\n", 17) == 0) {
      p += 17;
      break;
    }
    char* lf = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (lf == nullptr) InvalidBody(ts, __LINE__);
    std::string name(p, static_cast<size_t>(lf - p));
    int64_t fieldNum = get_database_field_num(ts, name.c_str());
    if (fieldNum < 0 || fieldNum >= numFields)
      RAISE_ESCAPED_MESSAGE(
          ts, "Internal: Parsing server returned itemnums list for unknown database field '" + name + "'");
    p = lf + 1;
    const int32_t type = fields->GetFieldInfo(ts, fieldNum)->GetType(ts);
    // A unique field's column is never filled from its text (as in a one-process build),
    // and a text stored as it is has no dictionary: neither is looked up.
    const bool lookUp = IsItemField(type);
    std::vector<int64_t>& map = itemnumMaps[static_cast<size_t>(fieldNum)];
    hasSection[static_cast<size_t>(fieldNum)] = true;
    Itemnums* dictionary = lookUp ? database->GetItemnums(ts, fieldNum) : nullptr;
    while (true) {
      if (end - p >= 10 && strncmp(p, "items end\n", 10) == 0) {
        p += 10;
        break;
      }
      char* equals = static_cast<char*>(memchr(p, '=', static_cast<size_t>(end - p)));
      if (equals == nullptr || equals == p) InvalidBody(ts, __LINE__);
      for (char* d = p; d < equals; d++)
        if (*d < '0' || *d > '9') InvalidBody(ts, __LINE__);
      int64_t j = ParseProtocolLength(p);
      if (j <= 0) InvalidBody(ts, __LINE__);
      char* itemEnd = static_cast<char*>(memchr(equals + 1, '\n', static_cast<size_t>(end - equals - 1)));
      if (itemEnd == nullptr)
        RAISE_ESCAPED_MESSAGE(
            ts, "Invalid format of PARSED response from parsing server -- no end-of-line after itemnum line");
      if (static_cast<int64_t>(map.size()) <= j) map.resize(static_cast<size_t>(j) + 1, 0);
      if (lookUp) {
        std::string text = DecodeItemText(equals + 1, static_cast<size_t>(itemEnd - equals - 1));
        int64_t master = dictionary->GetNumFromItem(ts, text.c_str(), true);
        if (master == 0) RAISE_MESSAGE(ts, "Internal: computed main table itemnum=0 in parsing server feeder");
        map[static_cast<size_t>(j)] = master;
      } else {
        map[static_cast<size_t>(j)] = 1;
      }
      p = itemEnd + 1;
    }
  }

  const std::vector<MergeColumn> columns = MergeColumns(ts);

  const bool recordsFollow = !(end - p >= 12 && strncmp(p, "records end\n", 12) == 0);
  if (recordsFollow && mainTableLoader == nullptr)
    RAISE_MESSAGE(ts, "Internal: a parsing server returned rows, but this run has no main table to load them into");

  // A record must end within the body; a cut one fails the merge.
  auto cut = [&]() {
    RAISE_ESCAPED_MESSAGE(ts, "Internal: Looked past end of parseddata without finding 'records end'");
  };
  // The value at p up to its separator (a tab, or the record's LF); p moves past it.
  auto nextValue = [&](char*& value, char*& valueEnd, bool last) {
    value = p;
    while (p < end && *p != '\t' && *p != '\n') p++;
    if (p >= end) cut();
    if ((*p == '\n') != last)
      RAISE_ESCAPED_MESSAGE(
          ts, "Invalid format of PARSED response from parsing server -- wrong number of values in a record");
    valueEnd = p;
    *p = 0;
    p++;
  };
  auto integerOf = [&](const char* value, const char* valueEnd, int64_t& out) {
    const char* q = value;
    bool negative = *q == '-';
    if (negative) q++;
    if (q == valueEnd) return false;
    uint64_t magnitude = 0;
    for (; q < valueEnd; q++) {
      if (*q < '0' || *q > '9') return false;
      uint64_t digit = static_cast<uint64_t>(*q - '0');
      if (magnitude > (static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0) - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
  };
  auto invalidValue = [&]() {
    RAISE_ESCAPED_MESSAGE(ts,
                          "Invalid format of PARSED response from parsing server -- a record holds an invalid value");
  };

  int64_t records = 0;
  while (true) {
    if (end - p >= 12 && strncmp(p, "records end\n", 12) == 0) break;
    if (p >= end) cut();
    records++;
    // Every cell of the row is worked out before the first one reaches the loader, so a
    // bad record leaves no partial row behind.
    struct Cell {
      int64_t value = 0;
      double real = 0;
      int64_t seconds = 0;
      const char* text = nullptr;
    };
    static thread_local std::vector<Cell> cells;
    cells.assign(columns.size(), Cell());
    for (size_t c = 0; c < columns.size(); c++) {
      const MergeColumn& column = columns[c];
      Cell& cell = cells[c];
      const bool last = c + 1 == columns.size();
      char* value;
      char* valueEnd;
      if (column.dateTime) {
        nextValue(value, valueEnd, false);
        if (!integerOf(value, valueEnd, cell.seconds)) invalidValue();
      }
      nextValue(value, valueEnd, last);
      switch (column.type) {
        case DATABASE_FIELD_TYPE_INT:
          if (!integerOf(value, valueEnd, cell.value)) invalidValue();
          if (!FitsSignedBits(cell.value, column.bits)) RaiseTooWide(ts, value, column, __LINE__);
          break;
        case DATABASE_FIELD_TYPE_FLOAT: {
          char* parsedEnd = nullptr;
          cell.real = strtod(value, &parsedEnd);
          if (parsedEnd != valueEnd) invalidValue();
          break;
        }
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
          PercentDecodeValueInPlace(value, static_cast<size_t>(valueEnd - value));
          cell.text = value;
          break;
        case DATABASE_FIELD_TYPE_UNIQUE: cell.value = kSQLNullInteger; break;
        default: {
          int64_t j = 0;
          if (!integerOf(value, valueEnd, j)) invalidValue();
          const std::vector<int64_t>& map = itemnumMaps[static_cast<size_t>(column.databaseFieldNum)];
          // Only numbers the reply listed: the master never looks outside its map.
          if (!hasSection[static_cast<size_t>(column.databaseFieldNum)] || j <= 0 ||
              j >= static_cast<int64_t>(map.size()) || map[static_cast<size_t>(j)] == 0)
            RaiseUnlistedItem(ts, j, column, __LINE__);
          cell.value = map[static_cast<size_t>(j)];
          break;
        }
      }
    }
    TestKillPoint("load");
    mainTableLoader->SetIntCell(ts, "loadorder", database->GetNextLoadOrder(ts));
    mainTableLoader->SetIntCell(ts, "db_filters_computed", database->LoadedRowsFilteredMark(ts));
    for (size_t c = 0; c < columns.size(); c++) {
      const MergeColumn& column = columns[c];
      const Cell& cell = cells[c];
      if (column.dateTime) mainTableLoader->SetDateTimeCell(ts, "date_time", cell.seconds);
      switch (column.type) {
        case DATABASE_FIELD_TYPE_FLOAT: mainTableLoader->SetDoubleCell(ts, cell.real); break;
        case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING: mainTableLoader->SetStringCell(ts, nullptr, cell.text); break;
        default: mainTableLoader->SetIntCell(ts, nullptr, cell.value); break;
      }
    }
  }

  itemnumMaps.clear();
  gs->logLinesProcessed += lines;
  gs->logBytesRead += dataBytes;
  gs->totalLogBytesRead += dataBytes;
  gs->rawLogBytesRead += rawBytes;
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->linesProcessed.store(static_cast<uint64_t>(gs->logLinesProcessed), std::memory_order_relaxed);
    ts->progressMeter->bytesProcessed.store(static_cast<uint64_t>(gs->totalLogBytesRead), std::memory_order_relaxed);
  }
  gs->logEntriesAccepted += records;
  (void)servernum;
  return records;
}

void ParsingServerFeeder::MergeParsedRecords(ThreadStruct* ts, int64_t servernum, ParsedBlock& parsed) {
  GlobalsStruct* gs = ts->gs;
  Database* database = get_database(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  const int64_t numFields = fields->GetNumberOfFields();

  // Each item text is looked up once per thread: the thread's numbers -> the master's,
  // per field, kept from block to block until the thread numbers its items afresh. The
  // items new in a block follow the thread's earlier ones in the order the block first
  // names them, so the master numbers its new items in the order a one-process build
  // meets them.
  if (threadItemnumMaps.size() <= static_cast<size_t>(servernum))
    threadItemnumMaps.resize(static_cast<size_t>(servernum) + 1);
  std::vector<ItemNumberMap>& maps = threadItemnumMaps[static_cast<size_t>(servernum)];
  if (parsed.itemsRestarted) maps.clear();
  blocksKeepingItems += parsed.itemsRestarted ? 0 : 1;
  restartsAtBound += parsed.itemsRestartedAtBound ? 1 : 0;
  fieldsRenumbered += parsed.fieldsRenumbered;
  maps.resize(static_cast<size_t>(numFields));
  for (const ParsedItems& items : parsed.items) {
    const int64_t fresh = items.count - items.first + 1;
    if (items.databaseFieldNum < 0 || items.databaseFieldNum >= numFields || items.first < 1 || fresh < 0 ||
        static_cast<int64_t>(items.ends.size()) < fresh)
      RAISE_MESSAGE(ts, "Internal: a parsing thread gave items of an unknown field");
    ItemNumberMap& map = maps[static_cast<size_t>(items.databaseFieldNum)];
    // A field the thread numbered afresh for this block (in new room: rows queued before
    // still read the old numbers).
    if (items.first == 1) map.clear();
    if (map.empty()) map.resize(1);
    if (static_cast<int64_t>(map.size()) != items.first)
      RAISE_MESSAGE(ts, "Internal: a parsing thread gave items out of their order");
    map.resize(static_cast<size_t>(items.count) + 1);
    // A unique field's column is never filled from its text (as in a one-process build),
    // and a text stored as it is has no dictionary: neither is looked up.
    const bool lookUp = IsItemField(fields->GetFieldInfo(ts, items.databaseFieldNum)->GetType(ts));
    Itemnums* dictionary = lookUp ? database->GetItemnums(ts, items.databaseFieldNum) : nullptr;
    // Values that store the same text come one after another (the times of one hour,
    // numbered as they come): such a text is looked up once.
    const char* previousText = nullptr;
    size_t previousLength = 0;
    int64_t previousMaster = 0;
    for (int64_t j = items.first; j <= items.count; j++) {
      if (!lookUp) {
        map[static_cast<size_t>(j)] = 1;
        continue;
      }
      const size_t k = static_cast<size_t>(j - items.first);
      const size_t start = k > 0 ? items.ends[k - 1] + 1 : 0;
      const char* text = items.texts.data() + start;
      const size_t length = items.ends[k] - start;
      if (previousText != nullptr && length == previousLength && memcmp(text, previousText, length) == 0) {
        map[static_cast<size_t>(j)] = previousMaster;
        continue;
      }
      // Another thread's item first: the memo answers texts the dictionary has numbered
      // in this load; the others go to the dictionary in the order they come. The maps
      // and the memo are the feeder's own answers per text, so the dictionary need not
      // keep a copy of each text as its last look-up.
      const uint64_t hash = RecentTextHash(text, length);
      const size_t field = static_cast<size_t>(items.databaseFieldNum);
      int64_t master = threadItemsMemo.Find(field, text, length, hash);
      if (master == 0) {
        master = dictionary->GetNumFromItemUncopied(ts, text, true);
        if (master == 0) RAISE_MESSAGE(ts, "Internal: computed main table itemnum=0 in parsing server feeder");
        threadItemsMemo.Remember(field, text, length, hash, master);
      }
      map[static_cast<size_t>(j)] = master;
      previousText = text;
      previousLength = length;
      previousMaster = master;
    }
  }

  const std::vector<MergeColumn> columns = MergeColumns(ts);
  if (parsed.records > 0 && mainTableLoader == nullptr)
    RAISE_MESSAGE(ts, "Internal: a parsing server returned rows, but this run has no main table to load them into");
  size_t perRecord = 0;
  for (const MergeColumn& column : columns) perRecord += column.dateTime ? 2 : 1;
  // Each record comes as its row: the load order's and rebuild mark's cells, then its own.
  const size_t width = perRecord + 2;
  if (parsed.records < 0 || parsed.cells.size() != width * static_cast<size_t>(parsed.records))
    RAISE_MESSAGE(ts, "Internal: a parsing thread gave records of the wrong size");

  // How each cell is checked and mapped, worked out once per block: the maps do not
  // change while its rows are loaded. One step per cell of a record, in record order (a
  // date/time column's seconds are a cell of their own, taken as they come); a record's
  // cells land at the same places in the row after its first two.
  enum class CellKind : int32_t { kAsIs, kInteger, kText, kUnique, kItem };
  struct CellStep {
    CellKind kind = CellKind::kAsIs;
    const MergeColumn* column = nullptr;
    // kItem: the map and its size (at least 1); kInteger: the bounds of the column's width.
    const int64_t* map = nullptr;
    uint64_t mapSize = 0;
    const ItemNumberMap* numbers = nullptr;
    int64_t lowest = INT64_MIN;
    int64_t highest = INT64_MAX;
  };
  std::vector<CellStep> steps;
  steps.reserve(perRecord);
  // For the rows sent in runs: the record's cell of each column.
  std::vector<size_t> cellOfColumn(columns.size());
  bool integersOnly = true;
  for (size_t c = 0; c < columns.size(); c++) {
    const MergeColumn& column = columns[c];
    if (column.dateTime) steps.push_back(CellStep{CellKind::kAsIs, &column});
    cellOfColumn[c] = steps.size();
    CellStep step;
    step.column = &column;
    switch (column.type) {
      case DATABASE_FIELD_TYPE_INT:
        step.kind = CellKind::kInteger;
        if (column.bits > 0 && column.bits < 64) {
          step.highest = (int64_t{1} << (column.bits - 1)) - 1;
          step.lowest = -step.highest - 1;
        }
        break;
      case DATABASE_FIELD_TYPE_FLOAT:
        step.kind = CellKind::kAsIs;
        integersOnly = false;
        break;
      case DATABASE_FIELD_TYPE_UNNORMALIZED_STRING:
        step.kind = CellKind::kText;
        integersOnly = false;
        break;
      case DATABASE_FIELD_TYPE_UNIQUE: step.kind = CellKind::kUnique; break;
      default: {
        step.kind = CellKind::kItem;
        const ItemNumberMap& map = maps[static_cast<size_t>(column.databaseFieldNum)];
        step.map = map.data();
        step.numbers = &map;
        // A field without items yet: every number is out of the map.
        step.mapSize = map.empty() ? 1 : static_cast<uint64_t>(map.size());
        break;
      }
    }
    steps.push_back(step);
  }

  // Stored on the storing thread: the block's rows go to it in one batch once all of
  // them are merged, in the very cells the thread gave (a bad record stops the merge
  // after the rows before it, which are stored as the inline store would have stored
  // them). The storing thread puts the master's numbers, the load orders and the NULLs
  // in the rows' cells just before it stores them (it reads each row then anyway), so
  // that a block whose bounds pass is merged without a read of its rows here.
  if (storeOnThread && parsed.records > 0 && storingStage == nullptr)
  {
    storingStage = std::make_unique<StoringStage>(ts, mainTableLoader);
    if (std::ostream* out = ParsingServerDebug(ts, 't')) *out << "The merged rows are stored on a thread of their own\n";
  }
  StoringStage* stage = storingStage.get();
  const bool settleThere = stage != nullptr && parsed.records > 0;
  // A spare comes back with no cells to map or null and no map's room (see the storing
  // thread's return of spares).
  StoringBatch batch;
  if (settleThere) batch = stage->TakeSpare();

  // The block is checked (and mapped in place, when stored here) a column at a time (the
  // map and the bounds of a column stay put over its rows), in the order a row's checks
  // run: the item cells, the integers, the texts. A column stops at its first bad cell,
  // which it leaves as given, and the columns after it go no further than the first bad
  // row, so the rows before that row are whole, and that row's first bad cell (in check
  // order) is the one the error names: the rows before it are stored, as when rows were
  // checked one at a time. A column whose least and greatest values (as the thread gave
  // them) are within what it takes has no bad cell, and its cells are not read to check.
  const size_t rows = static_cast<size_t>(parsed.records);
  int64_t* const cells = parsed.cells.data();
  const uint64_t textBytes = static_cast<uint64_t>(parsed.strings.size());
  const bool bounded = rows > 0 && parsed.cellLowest.size() == perRecord && parsed.cellHighest.size() == perRecord;
  auto within = [&](size_t i, int64_t lowest, int64_t highest) {
    return bounded && parsed.cellLowest[i] >= lowest && parsed.cellHighest[i] <= highest;
  };
  size_t good = rows;
  // The first bad cell of the first bad row: its cell in the record, or perRecord.
  size_t badCell = perRecord;
  auto stopAt = [&](size_t r, size_t i) {
    if (r < good) {
      good = r;
      badCell = i;
    }
  };
  std::vector<size_t> textCells, uniqueCells;
  for (size_t i = 0; i < perRecord; i++) {
    const CellStep& step = steps[i];
    if (step.kind != CellKind::kItem) continue;
    const int64_t* map = step.map;
    // value - 1 < bound: 0 < value < the map's size (negatives wrap to the top).
    const uint64_t bound = step.mapSize - 1;
    int64_t* p = cells + 2 + i;
    size_t r = 0;
    if (settleThere) {
      // Mapped on the storing thread through the map's numbers so far, which every cell
      // the check passes lies within.
      if (!within(i, 1, static_cast<int64_t>(bound))) {
        for (; r < good; r++, p += width)
          if (static_cast<uint64_t>(*p) - 1 >= bound) break;
        stopAt(r, i);
      }
      batch.mapped.push_back(StoringBatch::MappedCell{i + 2, map});
      batch.rooms.push_back(step.numbers->Room());
      continue;
    }
    // Four rows a step while all four are in the map. Every number from 1 to the map's
    // size less one has its master number (not 0: the items of a block are all looked up
    // before its rows), so the bound is the whole check; a step that finds a number
    // out of it leaves the rest to the row-at-a-time loop.
    const size_t w = width;
    for (; r + 4 <= good; r += 4, p += 4 * w) {
      const uint64_t v0 = static_cast<uint64_t>(p[0]);
      const uint64_t v1 = static_cast<uint64_t>(p[w]);
      const uint64_t v2 = static_cast<uint64_t>(p[2 * w]);
      const uint64_t v3 = static_cast<uint64_t>(p[3 * w]);
      if (v0 - 1 >= bound || v1 - 1 >= bound || v2 - 1 >= bound || v3 - 1 >= bound) break;
      p[0] = map[v0];
      p[w] = map[v1];
      p[2 * w] = map[v2];
      p[3 * w] = map[v3];
    }
    for (; r < good; r++, p += width) {
      const int64_t value = *p;
      if (static_cast<uint64_t>(value) - 1 >= bound) break;
      const int64_t master = map[value];
      if (master == 0) break;
      *p = master;
    }
    stopAt(r, i);
  }
  for (size_t i = 0; i < perRecord; i++) {
    const CellStep& step = steps[i];
    if (step.kind == CellKind::kText) textCells.push_back(i);
    if (step.kind == CellKind::kUnique) uniqueCells.push_back(i);
    if (step.kind != CellKind::kInteger || (step.lowest == INT64_MIN && step.highest == INT64_MAX)) continue;
    if (within(i, step.lowest, step.highest)) continue;
    const int64_t* p = cells + 2 + i;
    size_t r = 0;
    for (; r < good; r++, p += width)
      if (*p < step.lowest || *p > step.highest) break;
    stopAt(r, i);
  }
  for (const size_t i : textCells) {
    if (textBytes > 0 && within(i, 0, static_cast<int64_t>(textBytes - 1))) continue;
    const int64_t* p = cells + 2 + i;
    size_t r = 0;
    for (; r < good; r++, p += width)
      if (static_cast<uint64_t>(*p) >= textBytes) break;
    stopAt(r, i);
  }
  for (const size_t i : uniqueCells) {
    if (settleThere) {
      batch.nulled.push_back(i + 2);
      continue;
    }
    int64_t* p = cells + 2 + i;
    for (size_t r = 0; r < good; r++, p += width) *p = kSQLNullInteger;
  }
  // The error of the first bad row (value: its first bad cell), once the rows before it
  // are on their way.
  auto raiseBadCell = [&](int64_t value) {
    const CellStep& step = steps[badCell];
    if (step.kind == CellKind::kItem) RaiseUnlistedItem(ts, value, *step.column, __LINE__);
    if (step.kind == CellKind::kInteger) RaiseTooWide(ts, std::to_string(value).c_str(), *step.column, __LINE__);
    RAISE_MESSAGE(ts, "Internal: a parsing thread gave a text outside its record texts");
  };

  if (settleThere) {
    batch.rowWidth = width;
    batch.rows = 0;
    batch.breaks.clear();
    batch.breakIsText.clear();
    batch.texts.clear();
    for (size_t c = 0; c < columns.size(); c++) {
      const CellStep& step = steps[cellOfColumn[c]];
      if (step.kind != CellKind::kText && step.column->type != DATABASE_FIELD_TYPE_FLOAT) continue;
      batch.breaks.push_back(cellOfColumn[c] + 2);
      batch.breakIsText.push_back(step.kind == CellKind::kText);
    }
    // The texts go with the rows (the block is done with them).
    if (!batch.breaks.empty()) batch.texts.swap(parsed.strings);
    // The rows go in the very cells the thread gave; those of a bad row and after it
    // stay where they are, unread. The first bad cell is read before they go.
    const int64_t badValue = good < rows ? cells[good * width + 2 + badCell] : 0;
    batch.cells.swap(parsed.cells);
    struct QueueWhatIsMerged {
      StoringStage* stage;
      StoringBatch* batch;
      ~QueueWhatIsMerged() {
        if (stage != nullptr && batch->rows > 0 && std::uncaught_exceptions() > 0) stage->QueueQuietly(std::move(*batch));
      }
    } queueOnError{stage, &batch};
    // The storing thread reaches the point "load" before it stores the row. Nothing
    // here changes the rebuild mark between the rows.
    if (good > 0) {
      batch.settle = true;
      batch.firstLoadOrder = database->TakeLoadOrders(ts, static_cast<int64_t>(good));
      batch.mark = database->LoadedRowsFilteredMark(ts);
      batch.rows = static_cast<int64_t>(good);
    }
    if (good < rows) raiseBadCell(badValue);

    queueOnError.stage = nullptr;
    stage->Queue(ts, std::move(batch));
    gs->logEntriesAccepted += parsed.records;
    return;
  }

  // Stored here, row by row, with the calls a one-process build makes: the integer
  // cells in runs between the texts and floats.
  int64_t* row = cells;
  for (size_t r = 0; r < good; r++, row += width) {
    TestKillPoint("load");
    row[0] = database->GetNextLoadOrder(ts);
    row[1] = database->LoadedRowsFilteredMark(ts);
    if (integersOnly) {
      mainTableLoader->SetIntCells(ts, row, width);
      continue;
    }
    size_t runStart = 0;
    for (size_t c = 0; c < columns.size(); c++) {
      const CellStep& step = steps[cellOfColumn[c]];
      if (step.kind != CellKind::kText && step.column->type != DATABASE_FIELD_TYPE_FLOAT) continue;
      const size_t k = cellOfColumn[c] + 2;
      const int64_t value = row[k];
      mainTableLoader->SetIntCells(ts, row + runStart, k - runStart);
      if (step.kind == CellKind::kText) {
        mainTableLoader->SetStringCell(ts, nullptr, parsed.strings.data() + value);
      } else {
        double real;
        memcpy(&real, &value, sizeof(real));
        mainTableLoader->SetDoubleCell(ts, real);
      }
      runStart = k + 1;
    }
    mainTableLoader->SetIntCells(ts, row + runStart, width - runStart);
  }
  if (good < rows) raiseBadCell(cells[good * width + 2 + badCell]);
  gs->logEntriesAccepted += parsed.records;
}
