/*
 * Builds SQL text for several database servers from clauses gathered one call at a time, then runs
 * it. The Set methods replace a clause, the Add methods append to one, and a null clause means the
 * same as an empty one. Execute reads what has been gathered and works in a fixed order: create
 * the table, run the select (alone or as the source of an insert), then create the index. It
 * leaves the clauses in place, so Reset must come before the object serves an unrelated statement.
 */
#include "database/sql_query_builder.h"

#include <cstring>
#include <ostream>
#include <string>

#include "core/errors.h"
#include "core/fstring.h"
#include "core/md5.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/sql_query_result.h"

namespace {

bool IsEmptyClause(const fstring* clause) { return clause == nullptr || clause->length == 0; }

}  // namespace

QueryBuilder::QueryBuilder(ThreadStruct* ts, SQLServerType type) : ts(ts), serverType(type) {}

QueryBuilder::~QueryBuilder() { ReleaseClauses(); }

// Each clause is set to null once released, so a second call, such as the destructor's after
// Reset, releases nothing twice. A clause added to the class must be listed here too, or it would
// leak and survive a Reset.
void QueryBuilder::ReleaseClauses() {
  for (fstring** clause : {&createTable, &indexTable, &insertIntoTable, &columns, &autoIncrementColumn, &selectList,
                           &fromList, &conditions, &groupBy, &orderBy, &indexName, &indexColumns}) {
    if (*clause != nullptr) (*clause)->Release();
    *clause = nullptr;
  }
}

void QueryBuilder::Reset(ThreadStruct* ts) {
  ReleaseClauses();
  temporary = false;
}

fstring* QueryBuilder::Clause(ThreadStruct* ts, fstring*& clause) {
  if (clause == nullptr) clause = ts->GetEmptyFstring();
  return clause;
}

// The separator is written only when the clause already holds text: a and then b with ", " give
// "a, b", without a leading comma.
void QueryBuilder::AppendListItem(ThreadStruct* ts, fstring*& clause, const char* separator, const char* item) {
  fstring* text = Clause(ts, clause);
  if (text->length > 0) text->Append(separator);
  text->Append(item);
}

void QueryBuilder::SetCreateTable(ThreadStruct* ts, const char* table, bool isTemporary) {
  Clause(ts, createTable)->Assign(table);
  temporary = isTemporary;
}

void QueryBuilder::SetIndexTable(ThreadStruct* ts, const char* table) { Clause(ts, indexTable)->Assign(table); }

void QueryBuilder::SetInsertIntoTable(ThreadStruct* ts, const char* table) { Clause(ts, insertIntoTable)->Assign(table); }

sstring MySQLTextColumnType(int64_t length) { return sstring("varbinary(") + DecimalText(length) + ")"; }

// Words are compared in exact lower case. The internal database gets them unchanged; elsewhere
// int64 becomes BIGINT, or INTEGER on Oracle, which has no BIGINT. The result may be the argument
// itself, so it must not outlive it.
const char* QueryBuilder::MappedType(const char* type) const {
  bool oracle = serverType == SQL_SERVER_TYPE_ODBC_ORACLE;
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) return type;
  if (strcmp(type, "int8") == 0 || strcmp(type, "int16") == 0) return "SMALLINT";
  if (strcmp(type, "int32") == 0) return "INTEGER";
  if (strcmp(type, "int64") == 0) return oracle ? "INTEGER" : "BIGINT";
  if (strcmp(type, "int") == 0) return oracle ? "INTEGER" : "int";
  if (strcmp(type, "datetime") == 0) return oracle ? "TIMESTAMP" : "datetime";
  return type;
}

void QueryBuilder::AddColumn(ThreadStruct* ts, const char* name, const char* type) {
  std::string definition = std::string(name) + " " + MappedType(type);
  AppendListItem(ts, columns, ", ", definition.c_str());
}

void QueryBuilder::AddDateTimeColumn(ThreadStruct* ts, const char* name) {
  AddColumn(ts, name, serverType == SQL_SERVER_TYPE_ODBC_ORACLE ? "timestamp" : "datetime");
}

// Each server spells an automatic key differently: for a column id, MySQL gets "id int not null
// auto_increment, primary key (id)" as a single list item. The name is also kept in
// autoIncrementColumn, which Execute tests to refuse such a table on Oracle.
void QueryBuilder::AddAutoIncrementColumn(ThreadStruct* ts, const char* name) {
  std::string n(name);
  std::string definition;
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
    case SQL_SERVER_TYPE_ODBC_MYSQL:
      definition = n + " int not null auto_increment, primary key (" + n + ")";
      break;
    case SQL_SERVER_TYPE_ODBC_MSSQL:
      definition = n + " int not null identity, primary key (" + n + ")";
      break;
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      definition = n + " int auto_increment";
      break;
    case SQL_SERVER_TYPE_ODBC_ORACLE:
      definition = n + " NUMBER(10), primary key (" + n + ")";
      break;
  }
  AppendListItem(ts, columns, ", ", definition.c_str());
  Clause(ts, autoIncrementColumn)->Assign(name);
}

void QueryBuilder::AddSelect(ThreadStruct* ts, const char* expression) { AppendListItem(ts, selectList, ", ", expression); }

void QueryBuilder::AddFrom(ThreadStruct* ts, const char* table, const char* alias) {
  std::string item(table);
  if (alias != nullptr && *alias != 0) item += std::string(" ") + alias;
  AppendListItem(ts, fromList, ", ", item.c_str());
}

void QueryBuilder::AddLeftJoin(ThreadStruct* ts, const char* join) {
  fstring* from = Clause(ts, fromList);
  if (from->length > 0) from->Append(" left join ");
  from->Append(join);
}

void QueryBuilder::AddInnerJoin(ThreadStruct* ts, const char* join) {
  fstring* from = Clause(ts, fromList);
  if (from->length > 0) from->Append(" inner join ");
  from->Append(join);
}

// Conditions are joined as written, so one containing "or" must bring its own parentheses: "a=1 or
// b=2" followed by "c=3" would be read as a=1 or (b=2 and c=3).
void QueryBuilder::AddWhere(ThreadStruct* ts, const char* condition) { AppendListItem(ts, conditions, " and ", condition); }

void QueryBuilder::AddGroupBy(ThreadStruct* ts, const char* expression) { AppendListItem(ts, groupBy, ", ", expression); }

void QueryBuilder::AddOrderBy(ThreadStruct* ts, const char* expression) { AppendListItem(ts, orderBy, ", ", expression); }

// The name is tested after each piece. On Oracle the digest form has 3 + 26 = 29 characters, so a
// later one-character piece still fits into 30, while a two-character piece makes 31 and a new
// digest is taken, of the shortened name plus that piece. The same pieces in the same order thus
// give the same name, by which Execute drops an earlier index.
void QueryBuilder::AddIndexColumn(ThreadStruct* ts, const char* column, const char* namePiece) {
  AppendListItem(ts, indexColumns, ", ", column);
  fstring* name = Clause(ts, indexName);
  name->Append(namePiece);
  // Oracle names are at most 30 characters.
  if (serverType == SQL_SERVER_TYPE_ODBC_ORACLE && name->length >= 31) {
    std::string longName(name->Terminated());
    sstring digest = MD5Hex(longName.data(), static_cast<int64_t>(longName.size()));
    std::string shortName = "md5" + std::string(digest.text, 26);
    name->Assign(shortName.c_str());
    if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q')))
      *debug << "Size of index " << longName << " exceeds maximum (30)--using MD5 checksum: '" << shortName << "'\n";
  }
}

fstring* QueryBuilder::BuildCreateClause(ThreadStruct* ts) {
  fstring* text = ts->GetFstring("create ");
  bool mysqlOrInternal = serverType == SQL_SERVER_TYPE_MYSQL || serverType == SQL_SERVER_TYPE_INTERNAL_SQL;
  if (temporary && mysqlOrInternal) text->Append("temporary ");
  text->Append("table ");
  // SQL Server marks a temporary table by a # before its name instead of a keyword, so the insert
  // and index statements in Execute must write the same # again.
  if (temporary && serverType == SQL_SERVER_TYPE_ODBC_MSSQL) text->Append("#");
  if (createTable != nullptr) text->Append(createTable->Terminated());
  if (!IsEmptyClause(columns)) {
    text->Append(" (");
    text->Append(columns->Terminated());
    text->Append(")");
  }
  return text;
}

// MySQL and the internal database take create and select as one statement, "create table t (a int)
// select ...". SQL Server and Oracle get two, the create and then "insert into t select ...".
SQLQueryResult* QueryBuilder::Execute(ThreadStruct* ts, SQLConnection* connection) {
  bool mssql = serverType == SQL_SERVER_TYPE_ODBC_MSSQL;
  bool oracle = serverType == SQL_SERVER_TYPE_ODBC_ORACLE;
  // Refused before anything runs, so that no half-made table remains.
  if (oracle && !IsEmptyClause(autoIncrementColumn))
    RAISE_MESSAGE(ts, "Internal: Not supporting autoincrement for Oracle");
  bool hasCreate = !IsEmptyClause(createTable);
  bool hasSelect = !IsEmptyClause(selectList);

  struct Released {
    fstring* text;
    ~Released() {
      if (text != nullptr) text->Release();
    }
  };
  Released create{hasCreate ? BuildCreateClause(ts) : nullptr};
  if (hasCreate && (mssql || oracle || !hasSelect)) {
    delete connection->RunQueryBuffer(ts, create.text, __FILE__, __LINE__);
  }

  SQLQueryResult* result = nullptr;
  if (hasSelect) {
    Released statement{ts->GetEmptyFstring()};
    if ((mssql || oracle) && hasCreate) {
      statement.text->Append("insert into ");
      if (temporary && mssql) statement.text->Append("#");
      statement.text->Append(createTable->Terminated());
      statement.text->Append(" ");
    } else if (!IsEmptyClause(insertIntoTable)) {
      statement.text->Append("insert into ");
      statement.text->Append(insertIntoTable->Terminated());
      statement.text->Append(" ");
    } else if (hasCreate) {
      statement.text->Append(create.text->Terminated());
    }
    // The create text ends in a parenthesis or a name and needs a blank before select; the insert
    // texts already end in one, and an empty statement gets none.
    if (statement.text->length > 0 && statement.text->buffer[statement.text->length - 1] != ' ')
      statement.text->Append(" ");
    statement.text->Append("select ");
    statement.text->Append(selectList->Terminated());
    statement.text->Append(" from ");
    if (fromList != nullptr) statement.text->Append(fromList->Terminated());
    if (!IsEmptyClause(conditions)) {
      statement.text->Append(" where ");
      statement.text->Append(conditions->Terminated());
    }
    if (!IsEmptyClause(groupBy)) {
      statement.text->Append(" group by ");
      statement.text->Append(groupBy->Terminated());
    }
    if (!IsEmptyClause(orderBy)) {
      statement.text->Append(" order by ");
      statement.text->Append(orderBy->Terminated());
    }
    result = connection->RunQueryBuffer(ts, statement.text, __FILE__, __LINE__);
  }

  // The index comes last, once the select has filled the table. If no index table was set, it goes
  // on the created one.
  if (!IsEmptyClause(indexColumns)) {
    try {
      const char* table = !IsEmptyClause(indexTable) ? indexTable->Terminated()
                                                     : (createTable != nullptr ? createTable->Terminated() : "");
      std::string tableName(table);
      std::string name(indexName != nullptr ? indexName->Terminated() : "");
      connection->DropIndexIfExists(ts, name.c_str(), tableName.c_str());
      std::string statement = "create index " + name + " on " + (temporary && mssql ? "#" : "") + tableName + " (" +
                              indexColumns->Terminated() + ")";
      delete connection->ExecuteQuery(ts, statement.c_str(), __FILE__, __LINE__);
    } catch (...) {
      // The caller has not received the result yet, so it must be deleted here before the error
      // goes on.
      delete result;
      throw;
    }
  }
  return result;
}
