/*
 * Presents the rows of a query as a table whose cells can be read and changed on their way into a
 * target table. Rows stream into a page in memory, are edited there, and go out through a table
 * loader when the page moves on or the table is finished. The page moves only forward, so callers
 * walk the rows in rising order and can go back only to rows still held. On the internal database
 * there is no page: cell calls go straight to the target table. Finish, or else the destructor,
 * sends out the last page, after which cell access raises.
 */
#include "database/sql_query_editor_table.h"

#include <cstring>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_connection.h"
#include "database/sql_query_result.h"
#include "database/sql_table_loader.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "tables/table_support.h"

namespace {

std::ostream* DebugSqlQueryEditorTable(ThreadStruct* ts, char letter) { return ts->DebugLine(DebugCategoryOfLetter(letter)); }

// The length of a text column that belongs to no database field: the longest default
// any back end gives a field.
constexpr int32_t kDefaultVarcharLength = 255;

// A value cut to the low bytes of a cell of that width, as an unsigned number.
uint64_t CutToWidth(int64_t value, int64_t width) {
  // Shifting a 64-bit number by 64 is undefined, so full-width cells skip the mask. At width 2 the
  // mask is 65535, which turns 70000 into 4464 and -1 into 65535.
  if (width >= 8) return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(value) & ((uint64_t{1} << (8 * width)) - 1);
}

// Folds only the letters A to Z, whatever the locale. Both texts must end together: date against
// date_time stops at the end of the shorter one and then compares its zero with the underscore, so
// they differ.
bool EqualsIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; a++, b++) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and the end

SQLQueryEditorTable::SQLQueryEditorTable(ThreadStruct* ts, const sstring& query, const sstring& target,
                                         ConfigNode* header, int64_t firstRow, uint64_t expectedRows,
                                         int64_t lookbackRows)
    : Table(ts, sstring("sqedit_") + target),
      threadStruct(ts),
      targetTableName(target),
      lookback(lookbackRows),
      firstRowNumber(firstRow) {
  if (std::ostream* debug = DebugSqlQueryEditorTable(ts, 'q')) {
    *debug << "Running query though Query Editor into table '" << target.text << "'; query='" << query.text
           << "'\n";
  }
  if (std::ostream* debug = DebugSqlQueryEditorTable(ts, 'q'))
    *debug << "Expected total number of rows: " << expectedRows << "; lookback=" << lookbackRows << "\n";
  // Earlier rows are kept in the page, which must still have room for the rows after
  // them; checked before anything runs.
  if (lookbackRows < 0 || lookbackRows >= kPageRows) {
    SetErrorParameter(ts, 1, DecimalText(lookbackRows));
    SetErrorParameter(ts, 2, target);
    SetErrorParameter(ts, 3, DecimalText(kPageRows - 1));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_QUERY_EDITOR_LOOKBACK_OUT_OF_RANGE");
  }
  try {
    Database* database = get_database(ts);
    SQLConnection* connection = database->GetSQLConnection(ts);
    SQLServerType serverType = connection->GetServerType();
    // Chooses between the two modes for the life of the object. When true, the page, the loader
    // and queryConnection stay unset, and the paging methods raise if they are called.
    directAccess = serverType == SQL_SERVER_TYPE_INTERNAL_SQL;

    sstring statement;
    if (!directAccess) {
      statement = query;
    } else if (query.IsEmpty()) {
      if (std::ostream* debug = DebugSqlQueryEditorTable(ts, 'Q'))
        *debug << "Using direct table access to " << target.text
               << "; no table-editing layer required with for direct access\n";
    } else {
      // The internal database writes the rows into the target itself: for a target t, "select a
      // from b" becomes "create table t select a from b". With an empty query nothing is run and
      // the table is taken as it already stands.
      statement = sstring("create table ") + target + " " + query;
      if (std::ostream* debug = DebugSqlQueryEditorTable(ts, 'Q'))
        *debug << "Using direct query into " << target.text << ", followed by direct access to " << target.text
               << "; no table-editing layer required with internal_sql\n";
    }
    // An empty query runs nothing in the paged mode either, but there the missing result makes the
    // column check further down raise.
    if (!statement.IsEmpty()) {
      connection->UseDatabase(ts, nullptr, true);
      if (serverType == SQL_SERVER_TYPE_MYSQL) {
        // The result stays open while the caller works through its rows, so the server must not
        // give up on a connection that is quiet for long. MySQL counts these limits in seconds:
        // 60000 is 16 hours 40 minutes, 3600 is one hour.
        delete connection->ExecuteQuery(ts, "SET SESSION wait_timeout = 60000", __FILE__, __LINE__);
        delete connection->ExecuteQuery(ts, "SET SESSION net_read_timeout=3600", __FILE__, __LINE__);
        delete connection->ExecuteQuery(ts, "SET SESSION net_write_timeout=3600", __FILE__, __LINE__);
      }
      queryResult = connection->RunQuery(ts, statement, __FILE__, __LINE__);
    }

    // A separate copy without a parent, owned by this object: the destructor deletes it, or the
    // catch block below if construction fails.
    headerNode = header->Clone(ts);
    headerNode->parentNode = nullptr;
    ReadHeader(ts);
    // Only the number the caller expects. The paging does not rely on it and learns of the real
    // end through queryDone.
    numRows = static_cast<int64_t>(expectedRows);
    queryDone = false;

    if (directAccess) {
      // The statement's result, if any, says nothing the table needs.
      delete queryResult;
      queryResult = nullptr;
      underlyingTable = NewLocalFileTable(ts, nullptr, target.text, false, false, nullptr, false, 0);
      // Cell calls pass their column numbers on unchanged, so both sides must have equally many
      // columns. Names and types are not compared.
      if (underlyingTable->numColumns != numColumns)
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: SQLQueryEditorTable::SQLQueryEditorTable(); table ") +
                                      target.text + " has " + std::to_string(underlyingTable->numColumns) +
                                      " columns, but the header has " + std::to_string(numColumns) + " columns");
      return;
    }

    pageSize = kPageRows;
    // No column has the number -1, so none is treated as a time until DeclareLoaderColumns finds a
    // date_time column.
    dateTimeColumn = -1;
    uint64_t resultColumns = queryResult == nullptr ? 0 : queryResult->GetNumColumns();
    // Result columns and header columns are matched by position alone, both when the loader's
    // columns are declared and when a row is downloaded, so the counts must agree before the first
    // fetch.
    if (queryResult == nullptr || resultColumns != static_cast<uint64_t>(headerNode->NumNodes(ts)))
      RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: SQLQueryEditorTable::SQLQueryEditorTable(); query result has ") +
                                    std::to_string(resultColumns) + " columns, but table has " +
                                    std::to_string(headerNode->NumNodes(ts)) + " columns");

    // The result streams on this connection until its last row: the database forgets
    // it, and its next request (the loader's) opens a second one.
    queryConnection = connection;
    // From here on this object owns the first connection, and ReleaseResources has to disconnect
    // and delete it.
    static_cast<SQLDatabase*>(database)->sqlConnection = nullptr;
    SQLConnection* second = database->GetSQLConnection(ts);
    loader = new SQLTableLoader(ts, second, target.text, true, false, false);
    if (serverType == SQL_SERVER_TYPE_MYSQL)
      delete second->ExecuteQuery(ts, "SET SESSION wait_timeout = 60000", __FILE__, __LINE__);

    // The rows themselves stay in the page. This local table lends its row layout (offsets,
    // widths, row size) and the methods that write and read cells in a row image, texts included.
    // One that still exists under the name is dropped first.
    sstring pageTableName = sstring("sqedit_lft_") + target;
    Table::DropTable(ts, pageTableName, false);
    underlyingTable = NewLocalFileTable(ts, headerNode, pageTableName.text, false, false, nullptr, false, 0);
    // Set at once, so that the folder also goes when the table ends early.
    underlyingTable->temporary = true;
    rowSize = static_cast<int64_t>(underlyingTable->rowSize);

    pageStart = 0;
    pageEnd = kPageRows - 1;
    page = static_cast<char*>(MM_ALLOCATE(ts, kPageRows * rowSize, "SQL query editor page"));
    memset(page, 0, static_cast<size_t>(kPageRows * rowSize));
    // This also declares the loader's columns. A query of 3 rows leaves pageSize at 3 and so
    // pageEnd at 2; a query without rows leaves them at 0 and -1.
    DownloadRowsFromQueryResultIntoPage(ts, 0, kPageRows - 1);
    // Rows after the query's last one are not there, in the first page as in any
    // other: reaching one raises rather than reading a row of zeros.
    pageEnd = pageStart + pageSize - 1;
  } catch (...) {
    // C++ runs no destructor for an object whose constructor throws, so whatever has been acquired
    // so far must be given back here.
    ReleaseResources(ts);
    if (headerNode != nullptr) delete_ConfigNode(ts, headerNode);
    headerNode = nullptr;
    throw;
  }
}

// An error that left a destructor would end the program, so a failure of Finish is only printed
// and cleared here, or kept quiet while another error is on its way. A caller that must know
// whether the rows arrived calls Finish itself beforehand.
SQLQueryEditorTable::~SQLQueryEditorTable() {
  ThreadStruct* ts = threadStruct;
  if (!finished) {
    if (std::uncaught_exceptions() > 0) {
      // An error is on its way: the rows still go out when they can, and what fails
      // meanwhile must not replace that error.
      RunQuietly(ts, [&]() { Finish(ts); });
    } else {
      try {
        Finish(ts);
      } catch (const sstring& error) {
        if (ts->outputStream != nullptr)
          *ts->outputStream << "Error while finishing table " << targetTableName << ": " << error << "\n";
        ts->ClearError();
      }
    }
  }
  ReleaseResources(ts);
  if (headerNode != nullptr) delete_ConfigNode(ts, headerNode);
  headerNode = nullptr;
}

// A second call does nothing. Together with PageForward this uploads each fetched row once: that
// method sends the rows leaving the page, this one those still in it. Nothing more is fetched
// here, so query rows beyond the current page are not among those sent.
void SQLQueryEditorTable::Finish(ThreadStruct* ts) {
  if (finished) return;
  // Set before the work, so that after a failure the destructor does not try to upload the same
  // rows again.
  finished = true;
  try {
    if (directAccess) {
      LocalFileTable* table = underlyingTable;
      // Cleared before the release, so that if the release raises, ReleaseResources does not
      // release the table a second time.
      underlyingTable = nullptr;
      release_table(ts, table);
    } else {
      // This has to come before the table is released, because the upload reads the column layout
      // and the texts from it.
      for (int64_t i = 0; i < pageSize; i++) UploadRowFromPageToTableLoader(ts, i);
      LocalFileTable* table = underlyingTable;
      underlyingTable = nullptr;
      release_table(ts, table);
      // If this raises, the loader pointer is still set, and ReleaseResources deletes the loader.
      loader->Finish(ts);
      delete loader;
      loader = nullptr;
    }
  } catch (...) {
    ReleaseResources(ts);
    throw;
  }
  ReleaseResources(ts);
}

// Ends whatever is still held, so it can follow a construction that failed half-way. Each pointer
// is cleared, and the destructor's call after the one in Finish therefore finds nothing to free.
// The bounds 0 and -1 describe a page without rows. The header copy is not touched; whoever ends
// the object deletes it.
void SQLQueryEditorTable::ReleaseResources(ThreadStruct* ts) {
  pageStart = 0;
  pageEnd = -1;
  if (underlyingTable != nullptr) {
    LocalFileTable* table = underlyingTable;
    underlyingTable = nullptr;
    RunQuietly(ts, [&]() { release_table(ts, table); });
  }
  if (loader != nullptr) {
    SQLTableLoader* l = loader;
    loader = nullptr;
    RunQuietly(ts, [&]() { delete l; });
  }
  if (page != nullptr) MM_FREE(page);
  page = nullptr;
  delete queryResult;
  queryResult = nullptr;
  // After its result: the connection the database gave up to the query ends here,
  // dropping the temporary tables it registered.
  if (queryConnection != nullptr) {
    SQLConnection* connection = queryConnection;
    queryConnection = nullptr;
    connection->Disconnect(ts);
    delete connection;
  }
}

void SQLQueryEditorTable::CheckFinished(ThreadStruct* ts) {
  if (finished)
    RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: SQLQueryEditorTable: table ") + targetTableName.text +
                                  " was used after it was finished");
}

// ---------------------------------------------------------------------------------------
// Reaching rows

char* SQLQueryEditorTable::ReachRow(ThreadStruct* ts, int64_t queryRow) {
  // The row is counted from 0 in the query, and the page moves forward as often as needed to hold
  // it. Each move sends rows out and shifts the kept ones, so an address obtained earlier must not
  // be used once a move has happened. For a row past the query's end, PageForward raises and so
  // ends the loop.
  CheckFinished(ts);
  if (directAccess)
    RAISE_ESCAPED_MESSAGE(ts, "Internal: SQLQueryEditorTable::GetRowPointer() called, but directAccess=true");
  while (queryRow > pageEnd) PageForward(ts);
  // Never another row's bytes: a row that left the page is gone.
  if (queryRow < pageStart) RaiseRowNotHeld(ts, queryRow + firstRowNumber);
  // With pageStart 990 and rows of 24 bytes, query row 995 lies 5 * 24 = 120 bytes into the page.
  return page + (queryRow - pageStart) * rowSize;
}

// Tells whether the rows reach as far as this one, not whether it is still held: a row that has
// left the page also gives true. Asking beyond the page moves it, with the same effect on earlier
// addresses as ReachRow. The end shows only when a fetch brings nothing, so after an exactly full
// page it takes one more move to find it.
bool SQLQueryEditorTable::HasRow(ThreadStruct* ts, int64_t row) {
  CheckFinished(ts);
  int64_t q = row - firstRowNumber;
  if (directAccess) return q < underlyingTable->GetNumRows();
  while (q > pageEnd && !queryDone) PageForward(ts);
  return q <= pageEnd;
}

void SQLQueryEditorTable::RaiseRowNotHeld(ThreadStruct* ts, int64_t row) {
  SetErrorParameter(ts, 1, DecimalText(row));
  SetErrorParameter(ts, 2, targetTableName);
  // Rows are reported in the caller's numbering: with firstRowNumber 1 and pageStart 990, the
  // earliest row still held is given as 991.
  SetErrorParameter(ts, 3, DecimalText(directAccess ? firstRowNumber : pageStart + firstRowNumber));
  SetErrorParameter(ts, 4, DecimalText(lookback));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_QUERY_EDITOR_ROW_NOT_HELD");
}

// Moves the window on by all rows but the lookback. With a page of 1000 rows and a lookback of 10,
// the first move sends out rows 0 to 989, brings 990 to 999 to the front as page rows 0 to 9, sets
// pageStart to 990 and fills page rows 10 to 999, up to query row 1989.
void SQLQueryEditorTable::PageForward(ThreadStruct* ts) {
  if (queryDone)
    RAISE_ESCAPED_MESSAGE(ts, "Internal: SQLQueryEditorTable::PageForward() called, but queryDone=true; rowsUploaded=" +
                                  std::to_string(rowsUploaded));
  if (directAccess)
    RAISE_ESCAPED_MESSAGE(ts,
                          "Internal: SQLQueryEditorTable::PageForward() called, but directAccess=true; rowsUploaded=" +
                              std::to_string(rowsUploaded));
  // This is at least 1: pageSize shrinks only when the query ends, a case refused above, and the
  // constructor keeps the lookback below a full page. With 0 the page would never advance, and the
  // loops that call this method would not end.
  int64_t leaving = pageSize - lookback;
  // The rows must go out before the move below overwrites them. Changes made to them up to this
  // point go along.
  for (int64_t i = 0; i < leaving; i++) UploadRowFromPageToTableLoader(ts, i);
  // The kept rows move to the front; the ranges may overlap.
  memmove(page, page + leaving * rowSize, static_cast<size_t>(lookback * rowSize));
  pageStart += leaving;
  DownloadRowsFromQueryResultIntoPage(ts, lookback, pageSize - 1);
  pageEnd = pageStart + pageSize - 1;
}

// ---------------------------------------------------------------------------------------
// Downloading and uploading rows

void SQLQueryEditorTable::DownloadRowsFromQueryResultIntoPage(ThreadStruct* ts, int64_t first, int64_t last) {
  if (directAccess)
    RAISE_ESCAPED_MESSAGE(
        ts, "Internal: SQLQueryEditorTable::DownloadRowsFromQueryResultIntePage() called, but directAccess=true");
  if (queryDone)
    RAISE_ESCAPED_MESSAGE(
        ts, "Internal: SQLQueryEditorTable::DownloadRowsFromQueryResultIntoPage() called, but queryDone=true");
  for (int64_t i = first; i <= last; i++) {
    DownloadRowFromQueryResultIntoPage(ts, i);
    if (queryDone) {
      // Page rows 0 to i - 1 are filled, the kept ones included. If a later page receives nothing
      // new, pageSize equals the lookback, and Finish still sends those kept rows.
      pageSize = i;
      break;
    }
  }
}

// Names come from the query result and types from the header, matched by position. The
// declarations must keep the column order in which UploadRowFromPageToTableLoader sends its cells,
// since a double is sent without a column name.
void SQLQueryEditorTable::DeclareLoaderColumns(ThreadStruct* ts) {
  SQLServerType serverType = queryConnection->GetServerType();
  for (int32_t i = 0; i < numColumns; i++) {
    sstring resultName(queryResult->GetColumName(ts, i));
    // A column of this name, in upper or lower case, is handled as a time whatever type the header
    // gives it. Its number is remembered so that download and upload treat it alike.
    if (EqualsIgnoringCase(resultName.text, "date_time")) {
      dateTimeColumn = i;
      loader->AddColumn(ts, SQL_LOADER_COLUMN_DATETIME, resultName.text, 0, false);
      continue;
    }
    sstring quoted = QuoteSQLIdentifier(ts, resultName.text, serverType);
    const TableColumnInfo& c = columns[static_cast<size_t>(i)];
    switch (c.type) {
      case TABLE_COLUMN_INT:
        // The width in bytes is passed on as bits: a 4-byte cell gives 32.
        loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, quoted.text, static_cast<int32_t>(c.width * 8), false);
        break;
      case TABLE_COLUMN_FLOAT: loader->AddColumn(ts, SQL_LOADER_COLUMN_DOUBLE, quoted.text, 0, false); break;
      case TABLE_COLUMN_DATABASE_ITEMNUM:
      case TABLE_COLUMN_CUSTOM_ITEMNUM: loader->AddColumn(ts, SQL_LOADER_COLUMN_INT, quoted.text, 0, false); break;
      case TABLE_COLUMN_VARCHAR: {
        // The length of the database field the column holds: found by its name on the
        // back end, else by its name in the result, else by the header's field.
        int64_t field = get_database_field_num(ts, quoted.text);
        if (field < 0) field = get_database_field_num(ts, resultName.text);
        if (field < 0) field = c.databaseFieldNum;
        int64_t length = kDefaultVarcharLength;
        // The test also covers the number taken from the header, which may name no field; the
        // default length then stands.
        if (field >= 0 && field < get_number_of_database_fields(ts))
          length = get_database_fields_info(ts)->GetFieldInfo(ts, field)->GetSQLFieldLength(ts);
        loader->AddColumn(ts, SQL_LOADER_COLUMN_STRING, quoted.text, static_cast<int32_t>(length), false);
        break;
      }
      default:
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unsupported column type '") +
                                      TableColumnTypeToString(ts, c.type) + "' creating header in SQLQueryEditorTable");
    }
  }
}

void SQLQueryEditorTable::DownloadRowFromQueryResultIntoPage(ThreadStruct* ts, int64_t pageRow) {
  if (queryDone)
    RAISE_ESCAPED_MESSAGE(
        ts,
        "Internal: SQLQueryEditorTable::DownloadRowFromQueryResultIntoPage() called, but queryDone=true; "
        "rowsUploaded=" +
            std::to_string(rowsUploaded));
  if (directAccess)
    RAISE_ESCAPED_MESSAGE(ts,
                          "Internal: SQLQueryEditorTable::DownloadRowFromQueryResultIntoPage() called, but "
                          "directAccess=true; ; rowsUploaded=" +
                              std::to_string(rowsUploaded));
  // Done before the first fetch and not after it, so that a query without rows still gives the
  // loader its columns.
  if (!loaderColumnsDeclared) {
    DeclareLoaderColumns(ts);
    loaderColumnsDeclared = true;
  }
  SQLQueryResultRow* row = queryResult->FetchRow(ts);
  // The end of the result leaves this page row unwritten; the calling loop sees queryDone and
  // shortens the page to the rows before it.
  if (row == nullptr) {
    queryDone = true;
    return;
  }
  char* image = page + pageRow * rowSize;
  LocalFileTable* t = underlyingTable;
  for (int32_t i = 0; i < numColumns; i++) {
    uint32_t column = static_cast<uint32_t>(i);
    // Tested ahead of the type switch, because the time is kept in the page as an integer, which
    // the upload reads back with GetIntCell.
    if (i == dateTimeColumn) {
      t->SetIntInRowBuffer(ts, image, column, row->GetColumnAsDateTime(i));
      continue;
    }
    switch (t->columns[column].type) {
      case TABLE_COLUMN_INT:
      case TABLE_COLUMN_DATABASE_ITEMNUM:
      case TABLE_COLUMN_CUSTOM_ITEMNUM: t->SetIntInRowBuffer(ts, image, column, row->GetColumnAsInteger(i)); break;
      case TABLE_COLUMN_FLOAT: t->SetFloatInRowBuffer(ts, image, column, row->GetColumnAsDouble(i)); break;
      case TABLE_COLUMN_VARCHAR: t->SetStringInRowBuffer(ts, image, column, row->GetColumnAsVarchar(i)); break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unsupported column type '") +
                                      TableColumnTypeToString(ts, t->columns[column].type) +
                                      "' loading data in SQLQueryEditorTable");
    }
  }
}

// Reads the cells from the row image, so changes made since the download reach the loader. The
// image itself stays as it is, and the caller must see to it that a row is not sent twice.
void SQLQueryEditorTable::UploadRowFromPageToTableLoader(ThreadStruct* ts, int64_t pageRow) {
  if (directAccess)
    RAISE_ESCAPED_MESSAGE(
        ts, "Internal: SQLQueryEditorTable::UploadRowFromPageToTableLoader() called, but directAccess=true");
  const char* image = page + pageRow * rowSize;
  LocalFileTable* t = underlyingTable;
  for (int32_t i = 0; i < numColumns; i++) {
    uint32_t column = static_cast<uint32_t>(i);
    const char* name = t->columns[column].name.text;
    if (i == dateTimeColumn) {
      int64_t seconds = t->GetIntCell(ts, image, column);
      // A time a filter set to NULL stays NULL.
      if (seconds == kTableNullInt)
        loader->SetIntCell(ts, name, seconds);
      else
        loader->SetDateTimeCell(ts, name, seconds);
      continue;
    }
    switch (t->columns[column].type) {
      case TABLE_COLUMN_INT:
      case TABLE_COLUMN_DATABASE_ITEMNUM:
      case TABLE_COLUMN_CUSTOM_ITEMNUM: loader->SetIntCell(ts, name, t->GetIntCell(ts, image, column)); break;
      case TABLE_COLUMN_FLOAT: {
        double value;
        // Copying the bytes works at any offset in the row, whereas reading through a pointer to
        // double would need an aligned address.
        memcpy(&value, image + t->columns[column].offset, 8);
        loader->SetDoubleCell(ts, value);
        break;
      }
      case TABLE_COLUMN_VARCHAR: loader->SetStringCell(ts, name, t->GetStringFromRowBuffer(ts, image, column)); break;
      default:
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unsupported column type '") +
                                      TableColumnTypeToString(ts, t->columns[column].type) +
                                      "' uploading data in SQLQueryEditorTable");
    }
  }
  rowsUploaded++;
}

// ---------------------------------------------------------------------------------------
// Cells

void SQLQueryEditorTable::SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  StoreIntCell(ts, row, column, value);
}

// Returns the number as the cell holds it, which differs from the argument when the cell is too
// narrow: in direct mode, 300 written to a 1-byte cell comes back as 44.
uint64_t SQLQueryEditorTable::StoreIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  if (directAccess) {
    // Finish clears underlyingTable and sets finished, so a null pointer here makes CheckFinished
    // raise before the next line can use it. The direct branches of the other cell methods rely on
    // the same test.
    if (underlyingTable == nullptr) CheckFinished(ts);
    underlyingTable->SetIntCellDirect(ts, DirectRow(ts, row), column, value);
    return CutToWidth(value, underlyingTable->columns[column].width);
  }
  char* image = GetRowPointer(ts, row);
  return underlyingTable->SetIntInRowBuffer(ts, image, column, value);
}

// The setSize flag has an effect only in direct mode; a read from the page ignores it.
int64_t SQLQueryEditorTable::GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    return underlyingTable->GetIntCell(ts, DirectRow(ts, row), column, setSize);
  }
  const char* image = GetRowPointer(ts, row);
  return underlyingTable->GetIntCell(ts, image, column);
}

// One look-up of the row serves all the columns. An empty list returns before that, so it neither
// moves the page nor raises for a row that is gone.
void SQLQueryEditorTable::GetIntCells(ThreadStruct* ts, int64_t row, const uint32_t* columns, size_t count,
                                      int64_t* values) {
  if (count == 0) return;
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    underlyingTable->GetIntCells(ts, DirectRow(ts, row), columns, count, values);
    return;
  }
  const char* image = GetRowPointer(ts, row);
  for (size_t k = 0; k < count; k++) values[k] = underlyingTable->GetIntCell(ts, image, columns[k]);
}

void SQLQueryEditorTable::SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) {
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    underlyingTable->SetFloatCell(ts, DirectRow(ts, row), column, value);
    return;
  }
  char* image = GetRowPointer(ts, row);
  underlyingTable->SetFloatInRowBuffer(ts, image, column, value);
}

double SQLQueryEditorTable::GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    return underlyingTable->GetFloatCell(ts, DirectRow(ts, row), column);
  }
  const char* image = GetRowPointer(ts, row);
  const TableColumnInfo& c = underlyingTable->columns[column];
  // 8 bytes from a narrower cell would read its neighbours (or past the row).
  if (c.width != 8)
    RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: attempt to read a float from column ") + std::to_string(column) +
                                  " of table '" + name.text + "', whose cells are " + std::to_string(c.width) +
                                  " bytes wide");
  double value;
  memcpy(&value, image + c.offset, 8);
  return value;
}

const char* SQLQueryEditorTable::GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    return underlyingTable->GetStringCell(ts, DirectRow(ts, row), column);
  }
  const char* image = GetRowPointer(ts, row);
  return underlyingTable->GetStringFromRowBuffer(ts, image, column);
}

int64_t SQLQueryEditorTable::SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) {
  if (directAccess) {
    if (underlyingTable == nullptr) CheckFinished(ts);
    return underlyingTable->SetStringCell(ts, DirectRow(ts, row), column, text);
  }
  char* image = GetRowPointer(ts, row);
  return underlyingTable->SetStringInRowBuffer(ts, image, column, text);
}

// Needs no row, so it does not move the page and works the same way in both modes.
const char* SQLQueryEditorTable::GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) {
  if (underlyingTable == nullptr) CheckFinished(ts);
  return underlyingTable->GetStringValueFromOffset(ts, column, offset);
}

// ---------------------------------------------------------------------------------------
// Operations a query editor table does not offer

void SQLQueryEditorTable::RaiseNotSupported(ThreadStruct* ts, const char* operation) {
  // This must always throw: two of the callers below have a return type but no return statement,
  // so coming back from here would be undefined behaviour.
  RAISE_ESCAPED_MESSAGE(ts, std::string("SQLQueryEditorTable::") + operation + "() is not supported");
}

// The signature has no thread argument, so the one stored at construction is used.
void SQLQueryEditorTable::SetNumRows(int64_t count) { RaiseNotSupported(threadStruct, "SetNumRows"); }
void SQLQueryEditorTable::Clear(ThreadStruct* ts) { RaiseNotSupported(ts, "Clear"); }
void SQLQueryEditorTable::AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) {
  RaiseNotSupported(ts, "AddSetItem");
}
void SQLQueryEditorTable::MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other, int64_t otherRow,
                                       uint32_t otherColumn) {
  RaiseNotSupported(ts, "MergeSetCell");
}
IntegerLists* SQLQueryEditorTable::GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) {
  RaiseNotSupported(ts, "GetSetColumnIntegerLists");
}
int64_t SQLQueryEditorTable::GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) {
  RaiseNotSupported(ts, "GetSetCellListNum");
}
void SQLQueryEditorTable::Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) {
  RaiseNotSupported(ts, "Sort");
}
void SQLQueryEditorTable::Verify(ThreadStruct* ts) { RaiseNotSupported(ts, "Verify"); }
SSQLRowSelector* SQLQueryEditorTable::GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) {
  RAISE_ESCAPED_MESSAGE(ts, "Internal: GetSSQLConditionRowSelector() is not implemented in MainTableTable");
}

// ---------------------------------------------------------------------------------------
// Dump

void SQLQueryEditorTable::Dump(ThreadStruct* ts, std::ostream* out) {
  if (directAccess) RAISE_ESCAPED_MESSAGE(ts, "Internal: SQLQueryEditorTable::Dump() called, but directAccess=true");
  CheckFinished(ts);
  // The text is collected first and written in one go, so a column type that raises leaves no
  // partial dump in the stream.
  std::ostringstream text;
  text << "Dumping page:\n";
  LocalFileTable* t = underlyingTable;
  // Shows only the rows held at the moment and moves nothing. The query row number counts from 0,
  // without firstRowNumber.
  for (int64_t i = 0; i < pageSize; i++) {
    const char* image = page + i * rowSize;
    text << "[pageRownum=" << i << "; queryRownum=" << (i + pageStart) << "]: ";
    for (int32_t j = 0; j < numColumns; j++) {
      uint32_t column = static_cast<uint32_t>(j);
      switch (t->columns[column].type) {
        case TABLE_COLUMN_INT:
        case TABLE_COLUMN_DATABASE_ITEMNUM:
        case TABLE_COLUMN_CUSTOM_ITEMNUM: text << t->GetIntCell(ts, image, column); break;
        case TABLE_COLUMN_FLOAT: {
          // Converting a double outside the 64-bit range to an integer is undefined, hence the
          // bounds just inside it. The conversion drops the fraction: 2.7 is shown as 2 and -2.7
          // as -2, while 1e19 is printed as a double.
          double value;
          memcpy(&value, image + t->columns[column].offset, 8);
          // The integer part; NULL (the largest double) and values past 64 bits as words.
          if (value == kTableNullFloat)
            text << "NULL";
          else if (value > -9.2e18 && value < 9.2e18)
            text << static_cast<int64_t>(value);
          else
            text << value;
          break;
        }
        case TABLE_COLUMN_VARCHAR: text << t->GetStringFromRowBuffer(ts, image, column); break;
        default:
          RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unsupported column type '") +
                                        TableColumnTypeToString(ts, t->columns[column].type) +
                                        "' dumping SQLQueryEditorTable");
      }
      text << ", ";
    }
    text << "\n";
  }
  // Without a stream from the caller the dump goes to debug stream 0, and if that is null as well,
  // the text is dropped.
  if (out == nullptr) out = ts->GetDebugStream(0);
  if (out != nullptr) *out << text.str();
}

// This source's own macros end here (a unity build compiles the next source after it).
