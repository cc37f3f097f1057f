/*
 * Turns the text of one SSQL statement into the fields of an SSQLQuery and later binds its
 * conditions to a table. The constructor runs Parse, which lowers the text outside quotes, picks a
 * statement parser by the opening words and hands it an SSQLRest, a cursor that the token and
 * clause methods advance as they read. Anything a method cannot accept raises, and text left
 * unread at the end is an error too. Conditions are read by recursive descent into trees of
 * SSQLCondition nodes, bounded both in nesting and in height. CompileCondition then resolves the
 * tree's columns and constants against a given table and folds the parts that read no row, so it
 * has to run before rows are tested.
 */
#include "tables/ssql_query.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "log/normalize_date_time.h"
#include "tables/local_file_table.h"
#include "tables/ssql_row_selector.h"
#include "tables/ssql_text.h"
#include "tables/table.h"
#include "tables/table_column_lookup.h"

namespace {

// Debug category of the statements the SSQL engine parses and runs (verbose letter q).
const int kStatementDebugCategory = 22;

// Date and time codes of the log formats whose rules read yyyy-mm-dd hh:mm:ss texts.
const int32_t kIsoDateFormatCode = 3;
const int32_t kIsoTimeFormatCode = 4;

// Nested primaries the condition parser enters: twice the tree depth (and a little),
// so that the text form of any tree it accepts reads back within the bound.
const int32_t kMaxConditionNesting = 2 * kSSQLMaxConditionDepth + 2;

// A literal message carrying outside text; the caller escapes that text with Q.
sstring Q(const sstring& outside) { return EscapeForMessage(outside); }

// Raises a message looked up by key, with one parameter. The line is passed in by the macro below,
// so the error points at the check that failed and not at this helper.
[[noreturn]] void RaiseKey(ThreadStruct* ts, const char* key, const sstring& param1, int64_t line) {
  SetErrorParameter(ts, 1, param1);
  RaiseMessage(ts, key, __FILE__, line);
}
#define SSQL_RAISE_KEY(ts, key, param1) RaiseKey((ts), (key), (param1), __LINE__)

bool IsLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A table a statement names: a name of its own (CheckTableName), short enough that the
// work tables and folders named after it are too.
void CheckStatementTableName(ThreadStruct* ts, const sstring& name) {
  CheckTableName(ts, name);
  CheckNameLength(ts, name, kLongestTableEntityName);
}

// An index name has to pass the folder name test and keep within the same length limit as a table
// name.
void CheckIndexName(ThreadStruct* ts, const sstring& name) {
  if (!IsFolderName(name)) SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_INVALID_INDEX_NAME", name);
  CheckNameLength(ts, name, kLongestTableEntityName);
}

// A good name leaves early once its length is checked; what follows the if only builds the error.
void CheckColumnName(ThreadStruct* ts, const sstring& column, const sstring& table) {
  if (IsFolderName(column)) {
    CheckNameLength(ts, column, kLongestTableEntityName);
    return;
  }
  // Parameter 2 has to be set before the macro, which fills parameter 1 and does not return.
  SetErrorParameter(ts, 2, table);
  SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_INVALID_TABLE_COLUMN_NAME", column);
}

// Words that begin a clause after a table name: never an alias. A statement that ends
// in one (or in "group by", "order by", "left join", ...) was cut short.
bool IsClauseKeyword(const sstring& word) {
  // Compared as lower case words; Parse has lowered the statement outside quotes by the time these
  // are looked up.
  static const char* const kKeywords[] = {"where", "group", "order", "limit", "on", "join", "inner", "left", "right"};
  for (const char* keyword : kKeywords)
    if (word == keyword) return true;
  return false;
}

// True when the text is nothing but the opening of a clause. "group by" with or without trailing
// blanks qualifies, "group by a" does not, so a clause with content gets the general error about
// unexpected text instead.
bool IsClauseEnd(const sstring& text) {
  sstring rest(text);
  rest.TrimTrailingWhitespace();
  for (const char* twoWords : {"group by", "order by", "inner join", "left join", "right join"})
    if (rest == twoWords) return true;
  return IsClauseKeyword(rest);
}

// The length of the text up to the first blank, or of all of it.
int64_t WordLength(const char* s) {
  const char* blank = strchr(s, ' ');
  return blank == nullptr ? static_cast<int64_t>(strlen(s)) : blank - s;
}

// Pairs a type word as a statement may write it with the word that is stored for it. Several
// written forms can share one canonical word.
struct ColumnType {
  const char* written;
  const char* canonical;
};

// A datetime holds seconds since 1970 in 64 bits, so that dates after 2038 stay real
// dates.
const ColumnType kColumnTypes[] = {
    {"int", "int"},     {"int8", "int8"},   {"int16", "int16"},         {"int32", "int32"},
    {"int64", "int64"}, {"float", "float"}, {"double precision", "float"}, {"datetime", "int64"},
    {"set", "set"},
};

// The canonical type word of a written type, or null.
const char* CanonicalColumnType(const sstring& written) {
  // The table's words must match in full, while varchar matches by its beginning: "varchar(255)"
  // gives "varchar" and the length is dropped. The result points to static text, so the caller
  // must not free it.
  for (const ColumnType& t : kColumnTypes)
    if (written == t.written) return t.canonical;
  if (written.StartsWith("varchar")) return "varchar";
  return nullptr;
}

// A name that is no operator gives SSQL_AGGREGATION_NONE, and ParseFieldDescription then reads it
// as an ordinary column name.
int32_t AggregationOfName(const sstring& name) {
  if (name == "count") return SSQL_AGGREGATION_COUNT;
  if (name == "sum") return SSQL_AGGREGATION_SUM;
  if (name == "max") return SSQL_AGGREGATION_MAX;
  if (name == "min") return SSQL_AGGREGATION_MIN;
  if (name == "avg") return SSQL_AGGREGATION_AVG;
  if (name == "set") return SSQL_AGGREGATION_SET;
  return SSQL_AGGREGATION_NONE;
}

// The result -1 tells ParsePrimaryAt that no comparison follows, as before "and", ")" or the end
// of the text; the operand then stands alone or is followed by "is null".
int32_t ComparisonOfToken(const sstring& token) {
  if (token == "=") return SSQL_CONDITION_EQUAL;
  if (token == ">=") return SSQL_CONDITION_GREATER_OR_EQUAL;
  if (token == "<=") return SSQL_CONDITION_LESS_OR_EQUAL;
  if (token == ">") return SSQL_CONDITION_GREATER;
  if (token == "<") return SSQL_CONDITION_LESS;
  if (token == "!=") return SSQL_CONDITION_NOT_EQUAL;
  if (token == "regexp") return SSQL_CONDITION_REGEXP;
  return -1;
}

// Tokens that only punctuate: they can never stand for a value.
bool IsPunctuation(const sstring& token) {
  // "(" and "!" are not listed because ParsePrimaryAt handles both before it asks for an operand.
  return token == ")" || token == "," || token == "=" || token == ">" || token == "<" || token == "!=" ||
         token == ">=" || token == "<=";
}

// A node that names a column or holds a constant. ParseJoins requires this of both sides of the ON
// equality, so "x = true" is refused there.
bool IsLeafOperand(const SSQLCondition* node) {
  return node->type == SSQL_CONDITION_IDENTIFIER || node->type == SSQL_CONDITION_CONSTANT;
}

// Wider than IsLeafOperand: the word true may also stand beside a comparison operator.
bool IsValueNode(const SSQLCondition* node) {
  return IsLeafOperand(node) || node->type == SSQL_CONDITION_TRUE;
}

// A leaf has height 1 and each operator above it adds 1. A tree of exactly kSSQLMaxConditionDepth
// levels is still accepted.
void CheckConditionHeight(ThreadStruct* ts, int32_t height) {
  if (height > kSSQLMaxConditionDepth)
    SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_NESTED_TOO_DEEPLY", DecimalText(kSSQLMaxConditionDepth));
}

// A LIMIT number: an optional sign and at least one digit, clamped to 32 bits, ended by
// the end of the text, whitespace or (after the first number) a comma.
int64_t ReadLimitNumber(ThreadStruct* ts, SSQLRest& rest, bool commaMayFollow) {
  rest.TrimLeadingWhitespace();
  const char* s = rest.p();
  int64_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  int64_t digitsStart = i;
  int64_t magnitude = 0;
  while (IsDigit(s[i])) {
    // Digits stop being added once the magnitude exceeds 2147483648, so a number of any length
    // cannot overflow 64 bits. The value kept is still beyond the 32-bit range and is clamped
    // below: 99999999999 ends as 2147483647. The remaining digits are still stepped over.
    if (magnitude <= static_cast<int64_t>(INT32_MAX) + 1) magnitude = magnitude * 10 + (s[i] - '0');
    i++;
  }
  char next = s[i];
  bool ended = next == 0 || IsSSQLWhitespace(next) || (commaMayFollow && next == ',');
  // A bare sign has no digit and "10x" does not end properly; both raise before the cursor has
  // moved, so the message shows the number as written.
  if (i == digitsStart || !ended) SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_INVALID_LIMIT", rest.Text());
  rest.Skip(i);
  int64_t value = negative ? -magnitude : magnitude;
  return std::clamp<int64_t>(value, INT32_MIN, INT32_MAX);
}

// The month must be 1 to 12, since it indexes the table; the caller checks that first. 2000 is a
// leap year, 1900 is not.
int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// yyyy-mm-dd hh:mm:ss (or with "T" between date and time), every field in its range.
bool IsValidDateTimeConstant(const char* s) {
  // In the pattern d stands for a digit and ? for a blank or "T"; other characters stand for
  // themselves. The loop returns at the first mismatch, and a terminating zero matches none of
  // them, so a shorter text is not read past its end. Length beyond 19 is not looked at here;
  // CompileConstant has already checked it.
  static const char kShape[] = "dddd-dd-dd?dd:dd:dd";
  for (int i = 0; i < 19; i++) {
    char want = kShape[i];
    if (want == 'd' ? !IsDigit(s[i]) : want == '?' ? (s[i] != ' ' && s[i] != 'T') : s[i] != want) return false;
  }
  auto number = [s](int at, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // The month test has to come before DaysInMonth in this chain. 2023-02-29 fails here, 2024-02-29
  // passes.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

}  // namespace

// This and the two functions below open the helpers of the unnamed namespace to other sources, so
// that they apply the same rules to types and names as the parser.
const char* SSQLCanonicalColumnType(const sstring& written) { return CanonicalColumnType(written); }
void SSQLCheckStatementTableName(ThreadStruct* ts, const sstring& name) { CheckStatementTableName(ts, name); }
void SSQLCheckColumnName(ThreadStruct* ts, const sstring& column, const sstring& table) {
  CheckColumnName(ts, column, table);
}

// ---------------------------------------------------------------------------------------
// The remaining text

bool SSQLRest::StartsWith(const char* prefix) const { return strncmp(p(), prefix, strlen(prefix)) == 0; }

void SSQLRest::TrimLeadingWhitespace() {
  while (IsSSQLWhitespace(*p())) position++;
}

// ---------------------------------------------------------------------------------------
// Construction

SSQLQuery::SSQLQuery(ThreadStruct* ts, const char* text) : threadStruct(ts), queryText(text) {
  // The destructor does not run for an object whose constructor throws, so conditions and joins
  // that were already stored have to be freed here before the error goes on.
  try {
    Parse(text);
  } catch (...) {
    FreeParsedParts();
    throw;
  }
}

SSQLQuery::~SSQLQuery() {
  // Selectors first: they refer to the tables and the condition nodes.
  ReleaseExecutionState(threadStruct);
  FreeParsedParts();
}

// Pointers are cleared as they are freed, so a second call finds nothing left to delete.
void SSQLQuery::FreeParsedParts() {
  delete whereCondition;
  whereCondition = nullptr;
  for (SSQLJoin* join : joins) delete join;
  joins.clear();
}

// Chooses the statement parser by the opening words. StartsWith does not consume them, so each
// parser still finds its own keywords at the cursor and reads past them itself. The prefixes end
// in a blank, which keeps a longer word such as "selected" from matching.
void SSQLQuery::Parse(const char* text) {
  ThreadStruct* ts = threadStruct;
  if (std::ostream* d = ts->DebugLine(kStatementDebugCategory)) *d << "Parsing SSQL query: '" << text << "'\n";

  // Keywords are matched in lower case from here on, while quoted text keeps its case. The call
  // also returns the offset of a quote that is not closed, and the message shows the text from
  // that quote.
  sstring lowered(text);
  int64_t unclosed = SSQLLowerOutsideQuotes(lowered);
  if (unclosed >= 0) SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_UNTERMINATED_QUOTE", lowered.SubstringFrom(unclosed));
  SSQLRest rest(lowered);

  if (rest.StartsWith("use "))
    ParseUse(rest, lowered);
  else if (rest.StartsWith("create index ") || rest.StartsWith("create unique index "))
    ParseCreateIndex(rest);
  else if (rest.StartsWith("drop index "))
    ParseDropIndex(rest);
  else if (rest.StartsWith("drop table "))
    ParseDropTable(rest);
  else if (rest.StartsWith("delete from "))
    ParseDeleteFrom(rest);
  else if (rest.StartsWith("show tables "))
    ParseShowTables(rest);
  else if (rest.StartsWith("create table ") || rest.StartsWith("create temporary table "))
    ParseCreateTable(rest);
  else if (rest.StartsWith("insert into "))
    ParseInsertInto(rest);
  else if (rest.StartsWith("select ")) {
    queryType = SSQL_SELECT;
    ParseSelectBody(rest);
    // ParseSelectBody has already taken the joins written before WHERE; this call accepts joins
    // that follow the last clause.
    ParseJoins(rest);
  } else if (rest.StartsWith("alter "))
    ParseAlter(rest);
  else
    RAISE_MESSAGE_TEXT(ts, "Unknown SSQL query type: " + Q(lowered));

  if (rest.IsEmpty()) return;
  // Statement parsers leave alone what they do not recognise, and it surfaces here. "select a from
  // t where" leaves "where", which is reported as a statement cut short; other remains are
  // reported as unexpected text.
  sstring left = rest.Text();
  left.TrimLeadingWhitespace();
  if (IsClauseEnd(left)) RaiseCutShort(left);
  RAISE_MESSAGE_TEXT(ts, "Unexpected text at end of SSQL query: '" + Q(rest.Text()) + "'");
}

void SSQLQuery::RaiseCutShort(const sstring& lastWords) {
  sstring words(lastWords);
  words.TrimTrailingWhitespace();
  SSQL_RAISE_KEY(threadStruct, "$lang_messages.ERROR_SSQL_STATEMENT_CUT_SHORT", words);
}

// ---------------------------------------------------------------------------------------
// Tokens

int64_t SSQLQuery::TokenLength(const SSQLRest& rest) {
  // A negative length means that a quote opened in this token is not closed. Raising here lets the
  // callers use the length without a test of their own.
  int64_t n = SSQLTokenLength(rest.p());
  if (n < 0) SSQL_RAISE_KEY(threadStruct, "$lang_messages.ERROR_SSQL_UNTERMINATED_QUOTE", rest.Text());
  return n;
}

// Reads one token and moves past it. A pair of double quotes around the token is removed, but
// single quotes stay on, and ParseOperand relies on that: "name" in double quotes becomes a
// column, 'name' in single quotes a constant. At the end of the text the token is empty.
sstring SSQLQuery::NextToken(SSQLRest& rest) {
  rest.TrimLeadingWhitespace();
  int64_t n = TokenLength(rest);
  const char* s = rest.p();
  sstring token = n >= 2 && s[0] == '"' && s[n - 1] == '"' ? SSQLStripQuotePair(s, n, '"') : sstring(s, n);
  rest.Skip(n);
  return token;
}

// Looks at the next token without moving the cursor. Quotes stay on, unlike in NextToken, so a
// column written "desc" or "as" in double quotes is not mistaken for the keyword by callers that
// peek.
sstring SSQLQuery::PeekToken(const SSQLRest& rest) {
  const char* s = rest.p();
  while (IsSSQLWhitespace(*s)) s++;
  int64_t n = SSQLTokenLength(s);
  if (n < 0) SSQL_RAISE_KEY(threadStruct, "$lang_messages.ERROR_SSQL_UNTERMINATED_QUOTE", sstring(s));
  return sstring(s, n);
}

// Consumes the next token only if it is the given word, and raises otherwise. The comparison sees
// the token with its quotes, so a quoted keyword does not count.
void SSQLQuery::ExpectToken(SSQLRest& rest, const char* word) {
  rest.TrimLeadingWhitespace();
  int64_t n = TokenLength(rest);
  sstring token(rest.p(), n);
  if (!(token == word))
    RAISE_MESSAGE_TEXT(threadStruct,
                       sstring("Error parsing SSQL query; expected '") + Q(word) + "'; found '" + Q(token) + "'");
  rest.Skip(n);
}

// Reads a table name and an optional alias, split at blanks rather than into tokens. "log l where"
// gives the alias l. In "log where" the next word begins a clause, so the alias stays empty and
// the word is left unread for the caller.
void SSQLQuery::ScanTableAndAlias(SSQLRest& rest, sstring& tableName, sstring& alias) {
  rest.TrimLeadingWhitespace();
  int64_t n = WordLength(rest.p());
  tableName = sstring(rest.p(), n);
  rest.Skip(n);
  CheckStatementTableName(threadStruct, tableName);
  alias = "";
  rest.TrimLeadingWhitespace();
  if (rest.IsEmpty()) return;
  n = WordLength(rest.p());
  sstring word(rest.p(), n);
  if (IsClauseKeyword(word)) return;
  alias = word;
  rest.Skip(n);
}

// ---------------------------------------------------------------------------------------
// Statements

void SSQLQuery::ParseUse(SSQLRest& rest, const sstring& lowered) {
  queryType = SSQL_USE;
  // The whole statement is kept, with the word "use", and the cursor is emptied so that Parse does
  // not take the argument for unexpected text.
  useArgument = lowered;
  rest.Clear();
}

void SSQLQuery::ParseCreateIndex(SSQLRest& rest) {
  queryType = SSQL_CREATE_INDEX;
  ExpectToken(rest, "create");
  if (PeekToken(rest) == "unique") {
    NextToken(rest);
    // The flag is set only after the peek has confirmed the word, because "unique" is optional
    // while "index" must follow either way.
    isUniqueIndex = 1;
  }
  ExpectToken(rest, "index");
  indexName = NextToken(rest);
  CheckIndexName(threadStruct, indexName);
  ExpectToken(rest, "on");
  indexTableName = NextToken(rest);
  CheckStatementTableName(threadStruct, indexTableName);
  ExpectToken(rest, "(");
  indexFieldName = NextToken(rest);
  // Indexes cover one column; further columns are read and not used.
  while (PeekToken(rest) == ",") {
    NextToken(rest);
    NextToken(rest);
  }
  ExpectToken(rest, ")");
}

void SSQLQuery::ParseDropIndex(SSQLRest& rest) {
  queryType = SSQL_DROP_INDEX;
  ExpectToken(rest, "drop");
  ExpectToken(rest, "index");
  indexName = NextToken(rest);
  CheckIndexName(threadStruct, indexName);
  ExpectToken(rest, "on");
  indexTableName = NextToken(rest);
  CheckStatementTableName(threadStruct, indexTableName);
}

void SSQLQuery::ParseDropTable(SSQLRest& rest) {
  queryType = SSQL_DROP_TABLE;
  ExpectToken(rest, "drop");
  ExpectToken(rest, "table");
  dropTableName = NextToken(rest);
  CheckStatementTableName(threadStruct, dropTableName);
}

void SSQLQuery::ParseDeleteFrom(SSQLRest& rest) {
  queryType = SSQL_DELETE_FROM;
  ExpectToken(rest, "delete");
  ExpectToken(rest, "from");
  ScanTableAndAlias(rest, fromTableName, fromTableAlias);
  // Joins may stand between the table and WHERE. The WHERE itself is mandatory here, unlike in a
  // select: a DELETE without a condition raises instead of covering the whole table.
  ParseJoins(rest);
  ExpectToken(rest, "where");
  whereCondition = ParseCondition(rest);
}

void SSQLQuery::ParseShowTables(SSQLRest& rest) {
  queryType = SSQL_SHOW_TABLES;
  ExpectToken(rest, "show");
  ExpectToken(rest, "tables");
  ExpectToken(rest, "like");
  showTablesPattern = NextToken(rest);
  // NextToken leaves single quotes on the pattern, so they still have to be removed.
  showTablesPattern.StripQuotes();
}

void SSQLQuery::ParseCreateTable(SSQLRest& rest) {
  queryType = SSQL_CREATE_TABLE;
  isTemporaryTable = rest.StartsWith("create temporary table ");
  // 23 and 13 are the lengths of "create temporary table " and "create table ", trailing blank
  // included.
  rest.Skip(isTemporaryTable ? 23 : 13);
  const char* blank = strchr(rest.p(), ' ');
  if (blank == nullptr) RAISE_MESSAGE_TEXT(threadStruct, "Expected space after table name at '" + Q(rest.Text()) + "'");
  // The name runs up to the first blank, so the column list must be set apart from it: "t(a int)"
  // would give the name "t(a".
  createTableName = sstring(rest.p(), blank - rest.p());
  CheckStatementTableName(threadStruct, createTableName);
  rest.Skip(blank - rest.p() + 1);
  rest.TrimLeadingWhitespace();
  if (rest.At(0) == '(') {
    rest.Skip(1);
    ParseColumnList(rest);
  }
  rest.TrimLeadingWhitespace();
  if (rest.StartsWith("select ")) {
    // A select may follow the column list or take its place. Only then does the statement become
    // SSQL_CREATE_TABLE_SELECT, with the columns read so far kept beside it.
    queryType = SSQL_CREATE_TABLE_SELECT;
    ParseSelectBody(rest);
  } else if (!rest.IsEmpty()) {
    RAISE_MESSAGE_TEXT(threadStruct, "Invalid SSQL query; expected end of query; found '" + Q(rest.Text()) + "'");
  }
}

void SSQLQuery::ParseColumnList(SSQLRest& rest) {
  ThreadStruct* ts = threadStruct;
  // Kept across entries, because a comma ends an entry even inside nested parentheses and the
  // closing one is then met in the next entry.
  int32_t nested = 0;
  for (;;) {
    // An entry ends at a comma, or at a closing parenthesis that closes no nested one
    // (which also ends the list). Quoted text is part of the entry. An entry the text
    // ends in stays unread.
    const char* s = rest.p();
    int64_t i = 0;
    bool complete = false;
    bool endOfList = false;
    while (s[i] != 0) {
      char c = s[i];
      if (c == '\'' || c == '"') {
        // Jumps over the quoted stretch as a whole, so commas and parentheses within it do not
        // split the entry. A stretch without an end runs to the end of the text, which leaves the
        // entry incomplete.
        int64_t n = SSQLQuotedStretchLength(s + i);
        i = n < 0 ? static_cast<int64_t>(strlen(s)) : i + n;
        continue;
      }
      if (c == '(') {
        nested++;
      } else if (c == ',') {
        complete = true;
        break;
      } else if (c == ')') {
        if (nested == 0) {
          complete = endOfList = true;
          break;
        }
        nested--;
      }
      i++;
    }
    if (!complete) return;
    sstring entry(s, i);
    // The extra 1 is the comma or closing parenthesis that ended the entry.
    rest.Skip(i + 1);
    rest.TrimLeadingWhitespace();

    // The first blank outside quotes parts name and type. Everything after it belongs to the type,
    // which is how "x double precision" keeps its two-word type.
    int64_t blank = SSQLFindOutsideQuotes(entry.text, " ");
    if (blank < 0)
      RAISE_MESSAGE_TEXT(ts, "Invalid 'name type' specification in CREATE fields list: '" + Q(entry) + "'");
    SSQLColumnDefinition column;
    column.name = entry.Substring(0, blank);
    column.name.StripQuotes();
    sstring type = entry.SubstringFrom(blank + 1);
    // The attribute has to come off before the type is looked up, because the lookup matches whole
    // words: "int auto_increment" must reach it as "int".
    if (type.Contains(" auto_increment")) {
      column.autoIncrement = true;
      type.ReplaceAll(ts, " auto_increment", "");
    }
    const char* canonical = CanonicalColumnType(type);
    if (canonical == nullptr)
      RAISE_MESSAGE_TEXT(ts, "Unsupported field type in CREATE TABLE field list: '" + Q(type) + "'");
    column.type = canonical;
    CheckColumnName(ts, column.name, createTableName);
    createColumns.push_back(column);
    if (endOfList) return;
  }
}

void SSQLQuery::ParseInsertInto(SSQLRest& rest) {
  queryType = SSQL_INSERT_SELECT;
  // 12 is the length of "insert into ". The name ends at the next blank and the select has to
  // follow at once, since ParseSelectBody raises on anything else, a column list included.
  rest.Skip(12);
  const char* blank = strchr(rest.p(), ' ');
  if (blank == nullptr)
    RAISE_MESSAGE_TEXT(threadStruct, "Invalid INSERT/SELECT syntax in SSQL query; space expected after INSERT INTO");
  insertTableName = sstring(rest.p(), blank - rest.p());
  CheckStatementTableName(threadStruct, insertTableName);
  rest.Skip(blank - rest.p() + 1);
  ParseSelectBody(rest);
}

void SSQLQuery::ParseAlter(SSQLRest& rest) {
  ExpectToken(rest, "alter");
  ExpectToken(rest, "table");
  alterTableName = NextToken(rest);
  CheckStatementTableName(threadStruct, alterTableName);
  sstring action = NextToken(rest);
  // ADD is followed directly by the column name and its type, whereas DROP needs the word "column"
  // before the name.
  if (action == "add") {
    queryType = SSQL_ALTER_TABLE_ADD;
    alterFieldName = NextToken(rest);
    CheckColumnName(threadStruct, alterFieldName, alterTableName);
    alterFieldType = NextToken(rest);
  } else if (action == "drop") {
    ExpectToken(rest, "column");
    queryType = SSQL_ALTER_TABLE_DROP_COLUMN;
    alterFieldName = NextToken(rest);
    CheckColumnName(threadStruct, alterFieldName, alterTableName);
  } else {
    RAISE_MESSAGE_TEXT(threadStruct, "Expected ADD or DROP in ALTER TABLE query, found '" + Q(action) + "'");
  }
}

// ---------------------------------------------------------------------------------------
// The select body

void SSQLQuery::ParseSelectBody(SSQLRest& rest) {
  // Shared by SELECT, CREATE TABLE ... SELECT and INSERT ... SELECT. The clauses are tried once
  // each in a fixed order: joins, WHERE, GROUP BY, ORDER BY, LIMIT. One written out of order is
  // not picked up at its place and ends as an error.
  ThreadStruct* ts = threadStruct;
  rest.TrimLeadingWhitespace();
  if (!rest.StartsWith("select ")) RAISE_MESSAGE_TEXT(ts, "Expected 'select ' at '" + Q(rest.Text()) + "'");
  rest.Skip(7);
  // The search skips quoted text, so a constant containing " from " does not end the select list.
  // The 6 skipped below is the length of " from ".
  int64_t from = SSQLFindOutsideQuotes(rest.p(), " from ");
  if (from < 0) RAISE_MESSAGE_TEXT(ts, "Expected 'from' at '" + Q(rest.Text()) + "'");
  sstring list(rest.p(), from);
  list.TrimTrailingWhitespace();
  rest.Skip(from + 6);
  // The list is parsed before the FROM table is scanned, so fromTableName is still empty when
  // ParseFieldDescription gives it to a column without a table prefix.
  ParseSelectList(list);

  ScanTableAndAlias(rest, fromTableName, fromTableAlias);
  ParseJoins(rest);

  rest.TrimLeadingWhitespace();
  if (rest.StartsWith("where ")) {
    rest.Skip(6);
    whereCondition = ParseCondition(rest);
  } else {
    // A select without WHERE still gets a condition node, so whereCondition is not null after this
    // method.
    whereCondition = new SSQLCondition();
  }

  // The cursor is trimmed before each clause test because StartsWith compares at the exact
  // position.
  rest.TrimLeadingWhitespace();
  if (rest.StartsWith("group by ")) ParseGroupBy(rest);
  rest.TrimLeadingWhitespace();
  if (rest.StartsWith("order by ")) ParseOrderBy(rest);
  rest.TrimLeadingWhitespace();
  if (rest.StartsWith("limit ")) ParseLimit(rest);
}

// Three lists are recognised as a whole and set flags without adding to selectColumns. They must
// match exactly: "count(*), a" goes through the loop instead, where ParseFieldDescription refuses
// the * inside the operator.
void SSQLQuery::ParseSelectList(const sstring& list) {
  if (list == "*") {
    isSelectStar = true;
    return;
  }
  if (list == "sum(*)") {
    isSelectStar = hasAggregation = true;
    return;
  }
  if (list == "count(*)") {
    isCountStar = hasAggregation = true;
    return;
  }
  // One column per comma outside quoted text.
  const char* s = list.text;
  for (;;) {
    int64_t comma = SSQLFindOutsideQuotes(s, ",");
    int64_t n = comma < 0 ? static_cast<int64_t>(strlen(s)) : comma;
    sstring piece(s, n);
    piece.TrimLeadingWhitespace();
    SSQLSelectColumn column;
    ParseFieldDescription(piece, column);
    if (column.aggregation != SSQL_AGGREGATION_NONE) hasAggregation = true;
    // NextToken removes double quotes only when they enclose the whole token, so quotes around
    // just part of a name are taken out here.
    if (column.fieldName.ContainsChar('"')) column.fieldName.ReplaceAll(threadStruct, "\"", "");
    selectColumns.push_back(column);
    if (comma < 0) break;
    s += comma + 1;
  }
}

// Parses one select column, and also a GROUP BY word for the multi-profile merge. "count(distinct
// t.a) as n" gives the set aggregation, table t, field a and alias n; "a n" gives field a with
// alias n. Text beyond these forms raises.
void SSQLQuery::ParseFieldDescription(const sstring& piece, SSQLSelectColumn& column) {
  ThreadStruct* ts = threadStruct;
  sstring trimmed(piece);
  trimmed.TrimTrailingWhitespace();
  SSQLRest rest(trimmed);
  sstring name = NextToken(rest);
  // An operator name counts as one only when a parenthesis follows, so a column that is itself
  // called "count" or "min" can still be selected.
  int32_t aggregation = PeekToken(rest) == "(" ? AggregationOfName(name) : SSQL_AGGREGATION_NONE;
  if (aggregation != SSQL_AGGREGATION_NONE) {
    ExpectToken(rest, "(");
    name = NextToken(rest);
    if (name == "distinct") {
      if (aggregation != SSQL_AGGREGATION_COUNT)
        RAISE_MESSAGE_TEXT(ts, "SSQL: DISTINCT is supported only with COUNT()");
      // Distinct values are gathered as a set, so count(distinct a) is stored with the same
      // aggregation as set(a).
      aggregation = SSQL_AGGREGATION_SET;
      name = NextToken(rest);
    }
    if (name == "*") RAISE_MESSAGE_TEXT(ts, "SSQL does not support * within aggregation operators (e.g., MIN(*))");
    ExpectToken(rest, ")");
  } else if (!(PeekToken(rest) == "as")) {
    // An alias may follow a plain column without "as". When nothing follows, the token is empty
    // and so is the alias. After an operator's closing parenthesis this branch is not taken, so
    // "as" is required there.
    column.alias = NextToken(rest);
  }
  if (PeekToken(rest) == "as") {
    NextToken(rest);
    column.alias = NextToken(rest);
  }
  column.aggregation = aggregation;
  // Split at the first dot: "t.bytes" gives table t and field bytes, and further dots stay in the
  // field name.
  int64_t dot = name.FindChar('.');
  if (dot >= 0) {
    column.tableName = name.Substring(0, dot);
    column.fieldName = name.SubstringFrom(dot + 1);
  } else {
    column.tableName = fromTableName;
    column.fieldName = name;
  }
  if (!rest.IsEmpty())
    RAISE_MESSAGE_TEXT(ts, "Unexpected text at end of SSQL field description: '" + Q(rest.Text()) + "'");
  column.fieldName.StripQuotes();
}

// Reads joins one after another until the text begins with something else, and stores them in the
// order written. Each ON condition is parsed as a full condition and then taken apart into one
// equality and an optional rest.
void SSQLQuery::ParseJoins(SSQLRest& rest) {
  for (;;) {
    rest.TrimLeadingWhitespace();
    int32_t joinType;
    if (rest.StartsWith("join ")) {
      joinType = SSQL_INNER_JOIN;
      rest.Skip(5);
    } else if (rest.StartsWith("inner join ")) {
      joinType = SSQL_INNER_JOIN;
      rest.Skip(11);
    } else if (rest.StartsWith("left join ")) {
      joinType = SSQL_LEFT_JOIN;
      rest.Skip(10);
    } else if (rest.StartsWith("right join ")) {
      joinType = SSQL_RIGHT_JOIN;
      rest.Skip(11);
    } else {
      return;
    }
    // Held by a unique_ptr until it enters joins, so a raise in the steps between does not leak
    // it.
    auto join = std::make_unique<SSQLJoin>();
    join->joinType = joinType;
    ScanTableAndAlias(rest, join->tableName, join->tableAlias);
    ExpectToken(rest, "on");
    std::unique_ptr<SSQLCondition> on(ParseCondition(rest));
    SSQLCondition* equality = nullptr;
    if (on->type == SSQL_CONDITION_EQUAL) {
      equality = on.get();
    } else if (on->type == SSQL_CONDITION_AND && on->left->type == SSQL_CONDITION_EQUAL) {
      // Conditions group to the right, so in "x = y and a = 1 or b = 2" the left side is x = y and
      // the right side is the whole of "a = 1 or b = 2". The equality must therefore be written
      // first.
      equality = on->left;
      join->extraCondition = on->right;
      // The extra condition now belongs to the join. Detaching it keeps it from being freed
      // together with the rest of the ON tree.
      on->right = nullptr;
    }
    // Both sides of the equality must name values: a column or a constant.
    if (equality == nullptr || !IsLeafOperand(equality->left) || !IsLeafOperand(equality->right))
      RAISE_MESSAGE_TEXT(
          threadStruct,
          "SSQL: The only supported syntaxes for JOIN ... ON clauses are 'x = y' or 'x = y and E' where E is "
          "conditional expression");
    // Only the two texts are taken from the equality; its nodes go away with the ON tree when this
    // round of the loop ends.
    join->leftField = equality->left->text;
    join->rightField = equality->right->text;
    joins.push_back(join.release());
  }
}

// Reads blank-separated words until the text ends or "order" or "limit" comes up, which stays
// unread for ParseSelectBody. Commas inside a word become blanks: "a,b c" is stored as the two
// entries "a b" and "c", while "a, b" is stored as "a" and "b".
void SSQLQuery::ParseGroupBy(SSQLRest& rest) {
  hasGroupBy = true;
  rest.Skip(9);
  do {
    rest.TrimLeadingWhitespace();
    int64_t n = WordLength(rest.p());
    sstring word(rest.p(), n);
    // The statement may not end here; an empty list before ORDER BY or LIMIT is
    // passed over.
    if (word.IsEmpty() && groupByFields.empty()) RaiseCutShort("group by");
    if (word == "order" || word == "limit") return;
    rest.Skip(n);
    rest.TrimLeadingWhitespace();
    for (char* p = word.text; *p; p++)
      if (*p == ',') *p = ' ';
    word.TrimTrailingWhitespace();
    groupByFields.push_back(word);
  } while (!rest.IsEmpty());
}

void SSQLQuery::ParseOrderBy(SSQLRest& rest) {
  rest.Skip(9);
  for (;;) {
    SSQLOrderByColumn column;
    column.fieldName = NextToken(rest);
    // No name was found: either nothing follows "order by", or the text ended after a comma. The
    // message names whichever of the two came last.
    if (column.fieldName.IsEmpty()) RaiseCutShort(orderByColumns.empty() ? "order by" : ",");
    // At most one modifier is read per column, "desc" or "itemnum". Without either, both flags
    // keep their defaults.
    sstring modifier = PeekToken(rest);
    if (modifier == "desc") {
      NextToken(rest);
      column.descending = true;
    } else if (modifier == "itemnum") {
      NextToken(rest);
      column.byItemnum = true;
    }
    orderByColumns.push_back(column);
    if (!(PeekToken(rest) == ",")) return;
    ExpectToken(rest, ",");
  }
}

// Stores the range as first and last row, counted from 0 and both included. "limit 10" gives 0 to
// 9 and "limit 20,10" gives 20 to 29. "limit 0" gives a limitEnd of -1, below the start, so the
// range holds no row.
void SSQLQuery::ParseLimit(SSQLRest& rest) {
  hasLimit = true;
  ExpectToken(rest, "limit");
  limitStart = ReadLimitNumber(threadStruct, rest, true);
  // Tested before it is known whether the number is a start or a count, so a negative single
  // number is refused as well. Zero is accepted.
  if (limitStart < 0) RAISE_MESSAGE_TEXT(threadStruct, "Invalid LIMIT; start of range must be > 0");
  rest.TrimLeadingWhitespace();
  int64_t count;
  if (rest.At(0) == ',') {
    rest.Skip(1);
    count = ReadLimitNumber(threadStruct, rest, false);
  } else {
    // Without a comma the number just read was the count, and the range starts at the first row.
    count = limitStart;
    limitStart = 0;
  }
  limitEnd = limitStart + count - 1;
  rest.TrimLeadingWhitespace();
}

// ---------------------------------------------------------------------------------------
// Conditions

SSQLCondition* SSQLQuery::ParseCondition(SSQLRest& rest) {
  // The height matters only inside the recursion, where each level adds to it; it is dropped here.
  int32_t height;
  return ParseConditionAt(rest, 0, height);
}

// Reads a single primary and leaves a following "and" or "or" unread. It starts at nesting 1, the
// level a primary has directly inside a full condition.
SSQLCondition* SSQLQuery::ParseConditionPrimary(SSQLRest& rest) {
  int32_t height;
  return ParsePrimaryAt(rest, 1, height);
}

// The two measures bound different things. Nesting counts the recursion on the way down, so it
// grows with parentheses too; height is that of the finished tree, to which parentheses add
// nothing. The caller owns the returned node.
SSQLCondition* SSQLQuery::ParseConditionAt(SSQLRest& rest, int32_t nesting, int32_t& height) {
  // primary {("and" | "or") primary}: both operators bind alike and group to the right,
  // so the chain is read in a loop and built from its end.
  std::vector<std::unique_ptr<SSQLCondition>> operands;
  // Runs parallel to operands, while operators holds one entry fewer: operators[i] stands between
  // operands i and i + 1.
  std::vector<int32_t> heights;
  std::vector<int32_t> operators;
  for (;;) {
    int32_t h;
    operands.emplace_back(ParsePrimaryAt(rest, nesting + 1, h));
    heights.push_back(h);
    sstring next = PeekToken(rest);
    int32_t op = next == "and" ? SSQL_CONDITION_AND : next == "or" ? SSQL_CONDITION_OR : -1;
    if (op < 0) break;
    // Every operator adds a level to the tree that is being built.
    CheckConditionHeight(threadStruct, static_cast<int32_t>(operators.size()) + 2);
    NextToken(rest);
    operators.push_back(op);
  }
  std::unique_ptr<SSQLCondition> node = std::move(operands.back());
  int32_t h = heights.back();
  // Joins the chain from its last operand backwards. "a and b or c" first becomes or(b, c) with
  // height 2, then and(a, or(b, c)) with height 3. Reading "and" as binding tighter than "or"
  // would change what existing statements mean.
  for (size_t i = operators.size(); i-- > 0;) {
    auto parent = std::make_unique<SSQLCondition>();
    parent->type = operators[i];
    h = 1 + std::max(heights[i], h);
    CheckConditionHeight(threadStruct, h);
    parent->left = operands[i].release();
    parent->right = node.release();
    node = std::move(parent);
  }
  height = h;
  return node.release();
}

// Reads a parenthesised condition, a negation, or an operand with an optional comparison or "is
// null" after it. The height it sets is that of the returned tree, with 1 for an operand standing
// alone.
SSQLCondition* SSQLQuery::ParsePrimaryAt(SSQLRest& rest, int32_t nesting, int32_t& height) {
  // Checked before any token is read, so deeply nested parentheses end in an error message and not
  // in an exhausted stack.
  if (nesting > kMaxConditionNesting)
    SSQL_RAISE_KEY(threadStruct, "$lang_messages.ERROR_SSQL_NESTED_TOO_DEEPLY", DecimalText(kSSQLMaxConditionDepth));
  sstring token = NextToken(rest);
  if (token == "(") {
    // The nesting is passed on unchanged, because ParseConditionAt adds 1 for its own primaries.
    // The height comes straight from the inner tree.
    std::unique_ptr<SSQLCondition> inner(ParseConditionAt(rest, nesting, height));
    ExpectToken(rest, ")");
    return inner.release();
  }
  if (token == "not" || token == "!") {
    int32_t h;
    // The operand of a negation is a whole primary, comparison included: "not a = b" means not(a =
    // b), but "not a and b" means (not a) and b.
    std::unique_ptr<SSQLCondition> operand(ParsePrimaryAt(rest, nesting + 1, h));
    auto node = std::make_unique<SSQLCondition>();
    node->type = SSQL_CONDITION_NOT;
    height = h + 1;
    CheckConditionHeight(threadStruct, height);
    node->left = operand.release();
    return node.release();
  }
  std::unique_ptr<SSQLCondition> operand(ParseOperand(rest, token));
  sstring next = PeekToken(rest);
  int32_t comparison = ComparisonOfToken(next);
  if (comparison >= 0) {
    NextToken(rest);
    int32_t h;
    // The right side is read as a primary as well, so "a = b = c" parses as a = (b = c). The
    // parser lets that through, and CompileNode raises on it, because a comparison is no value.
    std::unique_ptr<SSQLCondition> right(ParsePrimaryAt(rest, nesting + 1, h));
    auto node = std::make_unique<SSQLCondition>();
    node->type = comparison;
    // The left side is a single operand of height 1, so the right side alone can make the tree
    // higher.
    height = 1 + std::max(1, h);
    CheckConditionHeight(threadStruct, height);
    node->left = operand.release();
    node->right = right.release();
    return node.release();
  }
  if (next == "is") {
    NextToken(rest);
    // Only "is null" is read; the opposite is written with a leading not, as in "not a is null".
    ExpectToken(rest, "null");
    auto node = std::make_unique<SSQLCondition>();
    node->type = SSQL_CONDITION_IS_NULL;
    node->left = operand.release();
    height = 2;
    return node.release();
  }
  height = 1;
  return operand.release();
}

SSQLCondition* SSQLQuery::ParseOperand(SSQLRest& rest, const sstring& token) {
  // An empty token (text that starts no token, or the end of the statement) or mere
  // punctuation is no value; reading it as an empty constant would compare with 0.
  if (token.IsEmpty() || IsPunctuation(token))
    SSQL_RAISE_KEY(threadStruct, "$lang_messages.ERROR_SSQL_EXPECTED_VALUE", token + rest.Text());
  auto node = std::make_unique<SSQLCondition>();
  if (token == "true") {
    node->type = SSQL_CONDITION_TRUE;
  } else if (IsLetterOrUnderscore(token.text[0])) {
    // The first character decides: a letter or underscore starts a column name, and what remains,
    // such as a number or a text in single quotes, is a constant.
    node->type = SSQL_CONDITION_IDENTIFIER;
    node->text = token;
  } else {
    node->type = SSQL_CONDITION_CONSTANT;
    // Takes off the single quotes that NextToken left on. Afterwards '5' and 5 are the same
    // constant, and the node does not record which was written.
    int64_t n = static_cast<int64_t>(strlen(token.text));
    if (n >= 2 && token.text[0] == '\'' && token.text[n - 1] == '\'')
      node->text = SSQLStripQuotePair(token.text, n, '\'');
    else
      node->text = token;
  }
  return node.release();
}

namespace {

// Folds the parts of a compiled condition that read no row: a comparison of two
// constants ("1=1", which every report's WHERE starts with) is decided once here, not
// at every row. A part found true becomes TRUE; "true AND x" and "x AND true" become x,
// "false OR x" and "x OR false" become x, "true OR x" becomes TRUE (x was never
// evaluated there). Nothing is dropped that a row's evaluation would have reached first
// and could raise an error in: "x OR true" stays. Returns 1 for a part that is true for
// every row, 0 for one that is false for every row, -1 for one that reads rows; folded
// is set when the tree changed.
int FoldConstantParts(ThreadStruct* ts, SSQLCondition* node, Table* table, bool& folded) {
  switch (node->type) {
    case SSQL_CONDITION_TRUE:
      return 1;
    case SSQL_CONDITION_GREATER_OR_EQUAL:
    case SSQL_CONDITION_LESS_OR_EQUAL:
    case SSQL_CONDITION_GREATER:
    case SSQL_CONDITION_LESS:
    case SSQL_CONDITION_EQUAL:
    case SSQL_CONDITION_NOT_EQUAL: {
      if (node->left->type != SSQL_CONDITION_CONSTANT || node->right->type != SSQL_CONDITION_CONSTANT) return -1;
      // Two constants: the comparison reads no cell, whatever the row.
      bool truth = node->RowMatches(ts, table, 0);
      // Only a true comparison is rewritten. A false one keeps its node and merely reports 0, and
      // the OR above it can then drop it.
      if (truth) {
        node->BecomeTrue();
        folded = true;
      }
      return truth ? 1 : 0;
    }
    case SSQL_CONDITION_NOT: {
      int inner = FoldConstantParts(ts, node->left, table, folded);
      // Swaps 0 and 1. The NOT node itself stays as it is, and the parent acts on the reported
      // value.
      return inner < 0 ? -1 : 1 - inner;
    }
    case SSQL_CONDITION_AND: {
      int left = FoldConstantParts(ts, node->left, table, folded);
      int right = FoldConstantParts(ts, node->right, table, folded);
      if (left == 1) {
        // The argument true keeps the right operand and false the left one. For "1=1 and a > 5"
        // the node turns into a > 5 and the result is -1, since that part reads rows.
        node->BecomeOperand(ts, true);
        folded = true;
        return right;
      }
      if (right == 1) {
        node->BecomeOperand(ts, false);
        folded = true;
        return left;
      }
      // A false right side is not reported as 0 when the left side reads rows, because evaluating
      // the left side could raise an error and must still happen.
      return left == 0 ? 0 : -1;
    }
    case SSQL_CONDITION_OR: {
      int left = FoldConstantParts(ts, node->left, table, folded);
      // Returns before the right side is folded, since BecomeTrue leaves no use for it.
      if (left == 1) {
        node->BecomeTrue();
        folded = true;
        return 1;
      }
      int right = FoldConstantParts(ts, node->right, table, folded);
      if (left == 0) {
        node->BecomeOperand(ts, true);
        folded = true;
        return right;
      }
      if (right == 0) {
        node->BecomeOperand(ts, false);
        folded = true;
        return left;
      }
      return -1;
    }
    // Lone columns and constants, IS NULL and REGEXP are left to be evaluated for each row.
    default:
      return -1;
  }
}

}  // namespace

void SSQLQuery::CompileCondition(ThreadStruct* ts, SSQLCondition* condition, Table* table) {
  // Has to come before folding, which evaluates constant comparisons and needs the values that
  // CompileConstant stores in the nodes.
  CompileNode(ts, condition, table);
  bool folded = false;
  FoldConstantParts(ts, condition, table, folded);
  // A selector made of the tree before it was folded names parts that are gone.
  if (folded && condition == whereCondition) {
    delete whereRowSelector;
    whereRowSelector = nullptr;
  }
}

// Walks the tree and fills in what evaluation needs: column numbers for names, numeric values for
// constants. It also refuses trees that parse but have no meaning, such as a condition used as a
// value.
void SSQLQuery::CompileNode(ThreadStruct* ts, SSQLCondition* node, Table* table) {
  const char* name = SSQLCondition::TypeAsString(ts, node->type);
  node->ResetEvaluationState();
  switch (node->type) {
    case SSQL_CONDITION_IDENTIFIER: {
      int64_t dot = node->text.FindChar('.');
      // A name without a prefix is looked up under the FROM table; "t.bytes" is looked up as field
      // bytes under t.
      node->tableName = dot >= 0 ? node->text.Substring(0, dot) : fromTableName;
      node->fieldName = dot >= 0 ? node->text.SubstringFrom(dot + 1) : node->text;
      node->columnNumber =
          FindColumnNumFromTableAliasAndFieldName(ts, table, node->tableName, node->fieldName, true);
      node->isFloat = table->GetColumnType(node->columnNumber) == TABLE_COLUMN_FLOAT;
      return;
    }
    case SSQL_CONDITION_CONSTANT:
      CompileConstant(ts, node);
      return;
    case SSQL_CONDITION_TRUE:
      return;
    case SSQL_CONDITION_IS_NULL:
    case SSQL_CONDITION_NOT:
      // These two have only a left operand, so the right one must not be visited.
      CompileNode(ts, node->left, table);
      return;
    case SSQL_CONDITION_AND:
    case SSQL_CONDITION_OR:
      CompileNode(ts, node->left, table);
      CompileNode(ts, node->right, table);
      return;
    case SSQL_CONDITION_GREATER_OR_EQUAL:
    case SSQL_CONDITION_LESS_OR_EQUAL:
    case SSQL_CONDITION_GREATER:
    case SSQL_CONDITION_LESS:
    case SSQL_CONDITION_EQUAL:
    case SSQL_CONDITION_NOT_EQUAL:
    case SSQL_CONDITION_REGEXP:
      // A comparison compares values; a condition in its place ("a = b = c",
      // "a = not b") has none.
      for (SSQLCondition* operand : {node->left, node->right})
        if (!IsValueNode(operand))
          SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_CONDITION_AS_VALUE", operand->Dump(ts));
      // Both sides are compiled before the range check below, which reads the outOfRange mark set
      // by CompileConstant.
      CompileNode(ts, node->left, table);
      CompileNode(ts, node->right, table);
      // A number no integer cell can hold would compare as a saturated value (the
      // largest one is NULL). Compared as a text (beside a varchar column, or as a
      // pattern) or as a float it is what it says.
      if (node->type != SSQL_CONDITION_REGEXP && !node->left->IsVarcharIdentifier(ts, table) &&
          !node->right->IsVarcharIdentifier(ts, table) && !node->ComparesAsFloats())
        for (SSQLCondition* operand : {node->left, node->right})
          if (operand->type == SSQL_CONDITION_CONSTANT && operand->outOfRange)
            SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_NUMBER_OUT_OF_RANGE", operand->text);
      return;
    default:
      RAISE_MESSAGE_TEXT(ts,
                         sstring("Internal: Unsupported SSQL type '") + name + "' in SSQLQuery::CompileCondition()");
  }
}

// Gives a constant its integer value and its float value, together with the marks that say whether
// it has a fraction and whether it exceeds the integer range. The text is kept, because some
// comparisons use it instead.
void SSQLQuery::CompileConstant(ThreadStruct* ts, SSQLCondition* node) {
  const char* text = node->text.text;
  // Length 19 with a dash at the fifth place is taken as a date and time. A text of that form that
  // names no real moment raises here and is not passed on as an ordinary text.
  if (strlen(text) == 19 && text[4] == '-') {
    // A date and time, yyyy-mm-dd hh:mm:ss: its value is seconds since 1970 (UTC).
    if (!IsValidDateTimeConstant(text))
      SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_INVALID_DATE_CONSTANT", node->text);
    sstring date(NormalizeDate(ts, text, kIsoDateFormatCode, nullptr));
    sstring time(NormalizeTime(ts, text, kIsoTimeFormatCode, nullptr));
    if (date == kCorruptDateMarker || time == kCorruptDateMarker)
      SSQL_RAISE_KEY(ts, "$lang_messages.ERROR_SSQL_INVALID_DATE_CONSTANT", node->text);
    node->value = DateTimeToEpoch(ts, (date + " " + time).text);
    // Set as well, so that the moment can also be compared with a float.
    node->floatValue = static_cast<double>(node->value);
    node->hasFraction = false;
    return;
  }
  // Zero is put in first, so the value is defined even for a text that does not begin with a
  // number.
  node->value = 0;
  node->outOfRange = !SSQLLeadingInteger(text, node->value);
  node->floatValue = static_cast<double>(node->value);
  node->hasFraction = false;
  // For a plain number the float value is read again from the full text, since the integer has
  // lost the decimals. "2.50" gives 2.5 with hasFraction set; "3.00" gives 3 without it, because
  // only digits other than 0 after the point count.
  if (SSQLIsPlainNumber(text)) {
    node->floatValue = strtod(text, nullptr);
    const char* point = strchr(text, '.');
    if (point != nullptr)
      for (const char* p = point + 1; *p; p++)
        if (*p != '0') node->hasFraction = true;
  }
}

// This source's own macros end here (a unity build compiles the next source after it).
#undef SSQL_RAISE_KEY
