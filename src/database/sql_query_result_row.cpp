/*
 * Reads single cells of a fetched result row and converts them to the type the caller asks for. A
 * value getter checks the column number, then the reader for the result's back end (client library
 * text, bound ODBC buffer or internal engine row) puts the cell into one common Value, and the
 * conversion works from that Value, so its rules are written once. Integer cells of the internal
 * engine take a shorter way without a Value. Column types, offsets and the ODBC row buffer belong
 * to the SQLQueryResult that the row points to, which must therefore outlive it.
 */
#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/charset.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/internal_sql_engine.h"
#include "database/sql_query_result.h"
#include "tables/table.h"

namespace {

// An optional "-" and the run of decimal digits after it; 0 when no digit follows.
int64_t LeadingInteger(const char* text) {
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    p++;
  }
  // Digits are gathered unsigned so that the lowest value can be formed: "-9223372036854775808"
  // gathers 9223372036854775808, which no int64_t holds, and 0 minus it is the right bit pattern.
  // Reading stops at the first other character, so "12.7" gives 12 and "+5" gives 0.
  uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + static_cast<uint64_t>(*p - '0');
  return static_cast<int64_t>(negative ? 0 - value : value);
}

// The digits of text[start, start + n) as a number; 0 where the text has ended.
int FieldAt(const char* text, size_t length, size_t start, size_t n) {
  int value = 0;
  for (size_t i = start; i < start + n && i < length; i++) {
    // A field shorter than its width ends at the first other character: two places of "3-" give 3.
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A year before 1970 gives 0, which also covers a zero date such as "0000-00-00". A month or day
// of 0 counts as the first one, so year 2024 with month 0 and day 0 is 1 January 2024.
int64_t CalendarSeconds(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1970) return 0;
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month > 0 ? month - 1 : 0;
  fields.tm_mday = day > 0 ? day : 1;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  int64_t seconds = tm_to_seconds_since_1970(&fields);
  return seconds < 0 ? 0 : seconds;
}

// "yyyy-mm-dd hh:mm:ss" (a plain date reads as its midnight) as seconds since 1970.
int64_t DateTimeTextSeconds(const char* text) {
  size_t length = strlen(text);
  // Fields are found by position, not by separator: year at 0, month at 5, day at 8, hour at 11,
  // minute at 14, second at 17. A plain date has 10 characters, so its time fields start behind
  // the end and read as 0; a fraction after position 18 is not looked at.
  return CalendarSeconds(FieldAt(text, length, 0, 4), FieldAt(text, length, 5, 2), FieldAt(text, length, 8, 2),
                         FieldAt(text, length, 11, 2), FieldAt(text, length, 14, 2), FieldAt(text, length, 17, 2));
}

// Null for a code without a name leaves the reaction to the caller; TypeName turns it into a
// raise.
const char* TypeNameOrNull(int code) {
  switch (code) {
    case SQL_CHAR: return "SQL_CHAR";
    case SQL_NUMERIC: return "SQL_NUMERIC";
    case SQL_DECIMAL: return "SQL_DECIMAL";
    case SQL_INTEGER: return "SQL_INTEGER";
    case SQL_SMALLINT: return "SQL_SMALLINT";
    case SQL_FLOAT: return "SQL_FLOAT";
    case SQL_REAL: return "SQL_REAL";
    case SQL_DOUBLE: return "SQL_DOUBLE";
    case SQL_DATETIME: return "SQL_DATETIME";
    case SQL_TIMESTAMP: return "SQL_TIMESTAMP";
    case SQL_VARCHAR: return "SQL_VARCHAR";
    case SQL_TYPE_DATE: return "SQL_TYPE_DATE";
    case SQL_TYPE_TIME: return "SQL_TYPE_TIME";
    case SQL_TYPE_TIMESTAMP: return "SQL_TYPE_TIMESTAMP";
    case SQL_GUID: return "SQL_GUID";
    case SQL_WLONGVARCHAR: return "SQL_WLONGVARCHAR";
    case SQL_WVARCHAR: return "SQL_WVARCHAR";
    case SQL_WCHAR: return "SQL_WCHAR";
    case SQL_TINYINT: return "SQL_TINYINT";
    case SQL_BIGINT: return "SQL_BIGINT";
    case SQL_LONGVARCHAR: return "SQL_LONGVARCHAR";
    default: return nullptr;
  }
}

// The name of a table column type, or its number when it has none.
std::string TableTypeName(ThreadStruct* ts, int32_t type) {
  if (type >= TABLE_COLUMN_INT && type <= TABLE_COLUMN_VARCHAR) return Table::TableColumnTypeToString(ts, type);
  return std::to_string(type);
}

}  // namespace

const char* SQLQueryResultRow::TypeName(ThreadStruct* ts, int code) {
  const char* name = TypeNameOrNull(code);
  if (name == nullptr) RAISE_ESCAPED_MESSAGE(ts, "Unknown ODBC type; " + std::to_string(code));
  return name;
}

SQLQueryResultRow::SQLQueryResultRow(ThreadStruct* ts, SQLQueryResult* result)
    : ts(ts), serverType(result->serverType), result(result) {}

// The back-end readers index their arrays without a test of their own, so a getter must pass
// through here before it calls one.
void SQLQueryResultRow::CheckColumn(int64_t column) {
  uint64_t count = result->GetNumColumns();
  if (column < 0 || static_cast<uint64_t>(column) >= count)
    RAISE_ESCAPED_MESSAGE(ts, "Internal: result column " + std::to_string(column) + " asked of a row of " +
                                  std::to_string(count) + " columns");
}

// The client library delivers numbers and dates as text too; the field type collected for the
// column decides how the text is parsed. The text pointer goes into the Value uncopied and lasts
// as long as the fetched row.
SQLQueryResultRow::Value SQLQueryResultRow::MySQLValue(int64_t column) {
  Value v;
  const char* text = mysqlRow[column];
  if (text == nullptr) return v;
  v.isNull = false;
  v.kind = static_cast<SQLColumnType>(result->mysqlFieldTypes[static_cast<size_t>(column)]);
  v.text = text;
  switch (v.kind) {
    case SQL_COLUMN_TYPE_INTEGER:
      v.integer = LeadingInteger(text);
      break;
    case SQL_COLUMN_TYPE_FLOAT:
      v.real = strtod(text, nullptr);
      break;
    case SQL_COLUMN_TYPE_DATETIME:
      v.integer = DateTimeTextSeconds(text);
      break;
    default:
      break;
  }
  return v;
}

SQLQueryResultRow::Value SQLQueryResultRow::ODBCValue(int64_t column) {
  Value v;
  ODBCResultColumn& c = result->odbcColumns[static_cast<size_t>(column)];
  // Tested before the slot is read, because for an SQL NULL the driver sets only the indicator and
  // the slot may still hold bytes of an earlier row.
  if (c.indicator == SQL_NULL_DATA) return v;
  v.isNull = false;
  const unsigned char* slot = result->rowBuffer + c.offset;
  switch (c.cType) {
    case SQL_C_SBIGINT:
      v.kind = SQL_COLUMN_TYPE_INTEGER;
      // Copying the bytes reads the slot without relying on its alignment or on its declared type.
      memcpy(&v.integer, slot, sizeof(v.integer));
      break;
    case SQL_C_DOUBLE:
      v.kind = SQL_COLUMN_TYPE_FLOAT;
      memcpy(&v.real, slot, sizeof(v.real));
      break;
    case SQL_C_TYPE_TIMESTAMP: {
      SQL_TIMESTAMP_STRUCT t;
      memcpy(&t, slot, sizeof(t));
      v.kind = SQL_COLUMN_TYPE_DATETIME;
      v.integer = CalendarSeconds(t.year, t.month, t.day, t.hour, t.minute, t.second);
      break;
    }
    case SQL_C_WCHAR:
      v.kind = SQL_COLUMN_TYPE_TEXT;
      // The indicator counts bytes while the conversion takes 16-bit units: 10 bytes are 5 units.
      v.text = ConvertUCS2ToUTF8(ts, reinterpret_cast<const uint16_t*>(slot),
                                 static_cast<int64_t>(c.indicator) / 2);
      break;
    case SQL_C_BINARY: {
      // The bytes as they are, ended where the indicator says (the slot has room).
      unsigned char* bytes = result->rowBuffer + c.offset;
      bytes[c.indicator] = 0;
      v.kind = SQL_COLUMN_TYPE_TEXT;
      v.text = reinterpret_cast<const char*>(bytes);
      break;
    }
    case SQL_C_GUID: {
      SQLGUID g;
      memcpy(&g, slot, sizeof(g));
      char text[64];
      // The text has 38 characters: 32 hex digits, 4 hyphens and 2 braces. The array ends with
      // this block, so the Value gets a copy in the thread's temporary strings.
      snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
               g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
      v.kind = SQL_COLUMN_TYPE_TEXT;
      v.text = ts->TempStrdup(text);
      break;
    }
    // Other column kinds arrive as character text. A decimal declared with 0 fraction digits turns
    // "12" into the integer 12; one with 2 turns "12.50" into the floating value 12.5, which the
    // text getters then write as "12.5".
    default: {
      const char* text = reinterpret_cast<const char*>(slot);
      v.text = text;
      if (c.sqlType == SQL_DECIMAL || c.sqlType == SQL_NUMERIC) {
        // A decimal without fraction digits counts as an integer, as on the MySQL
        // client library.
        if (c.decimalDigits == 0) {
          v.kind = SQL_COLUMN_TYPE_INTEGER;
          v.integer = strtoll(text, nullptr, 10);
        } else {
          v.kind = SQL_COLUMN_TYPE_FLOAT;
          v.real = strtod(text, nullptr);
        }
      } else {
        v.kind = SQL_COLUMN_TYPE_TEXT;
      }
      break;
    }
  }
  return v;
}

// The engine's cell by its table column type, so that every getter converts it as it
// converts the same value from a server: integers (item numbers and set sizes among
// them), doubles and texts, each with its NULL.
SQLQueryResultRow::Value SQLQueryResultRow::InternalValue(int64_t column) {
  Value v;
  int32_t type = internalRow->GetColumnType(ts, column);
  switch (type) {
    case TABLE_COLUMN_INT:
    case TABLE_COLUMN_DATABASE_ITEMNUM:
    case TABLE_COLUMN_SET:
      v.integer = internalRow->GetIntValue(ts, column);
      // The engine has no separate NULL flag for integers: the null integer itself marks the cell,
      // and it is kept in the Value next to isNull.
      v.isNull = v.integer == kSQLNullInteger;
      v.kind = SQL_COLUMN_TYPE_INTEGER;
      return v;
    case TABLE_COLUMN_FLOAT:
      v.real = internalRow->GetFloatValue(ts, column);
      // A NaN compares unequal to everything, itself included, so it needs its own test to count
      // as NULL.
      v.isNull = v.real == kTableNullFloat || std::isnan(v.real);
      v.kind = SQL_COLUMN_TYPE_FLOAT;
      return v;
    case TABLE_COLUMN_CUSTOM_ITEMNUM:
    case TABLE_COLUMN_VARCHAR:
      // The integer cell of a text column is NULL exactly when the text is.
      if (internalRow->GetIntValue(ts, column) == kSQLNullInteger) return v;
      v.isNull = false;
      v.text = ts->TempStrdup(internalRow->GetStringValue(ts, column).text);
      return v;
    default:
      RAISE_ESCAPED_MESSAGE(
          ts, std::string("Unsupported column type in ssqlQueryResultRow: ") + TableTypeName(ts, type) + "\n");
  }
}

// The common entry of the converting getters. A server type that is neither the MySQL client
// library nor the internal engine is read through ODBC.
SQLQueryResultRow::Value SQLQueryResultRow::CellValue(int64_t column) {
  CheckColumn(column);
  switch (serverType) {
    case SQL_SERVER_TYPE_MYSQL:
      return MySQLValue(column);
    case SQL_SERVER_TYPE_INTERNAL_SQL:
      return InternalValue(column);
    default:
      return ODBCValue(column);
  }
}

// The flag chooses how NULL is written: GetColumnAsString asks for "NULL", the varchar and GUID
// getters for an empty text. Numbers are written into temporary strings, while a text cell is
// returned by its own pointer.
const char* SQLQueryResultRow::ValueText(const Value& v, bool nullText) {
  if (v.isNull) return nullText ? "NULL" : "";
  switch (v.kind) {
    case SQL_COLUMN_TYPE_INTEGER:
      return ts->TempStrdup(std::to_string(v.integer).c_str());
    case SQL_COLUMN_TYPE_FLOAT: {
      char text[64];
      // Sixteen significant digits without trailing zeros: 0.1 is written "0.1" and 2.50 is
      // written "2.5".
      snprintf(text, sizeof(text), "%.16g", v.real);
      return ts->TempStrdup(text);
    }
    case SQL_COLUMN_TYPE_DATETIME:
      return EpochToDateTime(ts, v.integer);
    default:
      return v.text;
  }
}

int64_t SQLQueryResultRow::GetColumnAsInteger(int64_t column) {
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
    // An integer cell of the internal engine is the value itself (NULL included): read
    // at once, without building the general value (a report reads one per row and column).
    CheckColumn(column);
    const int32_t type = internalRow->GetColumnType(ts, column);
    if (type == TABLE_COLUMN_INT || type == TABLE_COLUMN_DATABASE_ITEMNUM || type == TABLE_COLUMN_SET)
      return internalRow->GetIntValue(ts, column);
  }
  Value v = CellValue(column);
  if (v.isNull) return kSQLNullInteger;
  switch (v.kind) {
    case SQL_COLUMN_TYPE_FLOAT: {
      double t = std::trunc(v.real);
      // Written as a negated range test so that a NaN fails it too. The upper bound is 2^63 and
      // excluded, since the largest int64_t has no exact double; -2.7 was cut to -2 before and
      // passes.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return kSQLNullInteger;
      return static_cast<int64_t>(t);
    }
    case SQL_COLUMN_TYPE_TEXT:
      return LeadingInteger(v.text);
    default:
      return v.integer;
  }
}

int64_t SQLQueryResultRow::GetColumnAsInt64(int64_t column) { return GetColumnAsInteger(column); }

double SQLQueryResultRow::GetColumnAsDouble(int64_t column) {
  Value v = CellValue(column);
  if (v.isNull) return 0;
  switch (v.kind) {
    case SQL_COLUMN_TYPE_FLOAT:
      return v.real;
    case SQL_COLUMN_TYPE_TEXT:
      return strtod(v.text, nullptr);
    default:
      return static_cast<double>(v.integer);
  }
}

float SQLQueryResultRow::GetColumnAsFloat(int64_t column) { return static_cast<float>(GetColumnAsDouble(column)); }

// Texts are parsed as calendar text, whereas integers and floating values are taken to be seconds
// since 1970 already.
int64_t SQLQueryResultRow::GetColumnAsDateTime(int64_t column) {
  Value v = CellValue(column);
  if (v.isNull) return 0;
  switch (v.kind) {
    case SQL_COLUMN_TYPE_TEXT:
      return DateTimeTextSeconds(v.text);
    case SQL_COLUMN_TYPE_FLOAT:
      return static_cast<int64_t>(v.real);
    default:
      return v.integer;
  }
}

const char* SQLQueryResultRow::GetColumnAsVarchar(int64_t column) {
  return ValueText(CellValue(column), false);
}

// Stricter than the other getters: an ODBC column of another SQL type raises instead of being
// converted. The back ends without GUID columns give an empty text, but still after the column
// check.
const char* SQLQueryResultRow::GetColumnAsGUID(int64_t column) {
  CheckColumn(column);
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL || serverType == SQL_SERVER_TYPE_MYSQL) return "";
  const ODBCResultColumn& c = result->odbcColumns[static_cast<size_t>(column)];
  if (c.sqlType != SQL_GUID) {
    RAISE_ESCAPED_MESSAGE(ts, std::string("Internal Error: Attempt to get SQL_GUID value from a ") +
                                  TypeName(ts, c.sqlType) + " ODBC table column " + std::to_string(column));
  }
  return ValueText(ODBCValue(column), false);
}

const char* SQLQueryResultRow::GetColumnAsString(int64_t column) { return ValueText(CellValue(column), true); }

// Answers from the column's description rather than its value, so a NULL cell reports its column's
// kind as well. The ODBC part has to follow the same choices as ODBCValue, the decimal rule
// included.
SQLColumnType SQLQueryResultRow::GetColumnType(int64_t column) {
  CheckColumn(column);
  if (serverType == SQL_SERVER_TYPE_INTERNAL_SQL) {
    int32_t type = internalRow->GetColumnType(ts, column);
    switch (type) {
      case TABLE_COLUMN_INT:
      case TABLE_COLUMN_SET:
        return SQL_COLUMN_TYPE_INTEGER;
      case TABLE_COLUMN_FLOAT:
        return SQL_COLUMN_TYPE_FLOAT;
      // Item number columns are announced as text although InternalValue reads
      // TABLE_COLUMN_DATABASE_ITEMNUM as an integer; the text getters then give the digits of the
      // number.
      case TABLE_COLUMN_DATABASE_ITEMNUM:
      case TABLE_COLUMN_CUSTOM_ITEMNUM:
      case TABLE_COLUMN_VARCHAR:
        return SQL_COLUMN_TYPE_TEXT;
      default:
        RAISE_ESCAPED_MESSAGE(ts, std::string("Internal: Unsupported table column type '") + TableTypeName(ts, type) +
                                      "' in SQLQueryResultRow::GetColumnType()");
    }
  }
  if (serverType == SQL_SERVER_TYPE_MYSQL)
    return static_cast<SQLColumnType>(result->mysqlFieldTypes[static_cast<size_t>(column)]);
  const ODBCResultColumn& c = result->odbcColumns[static_cast<size_t>(column)];
  switch (c.cType) {
    case SQL_C_SBIGINT:
      return SQL_COLUMN_TYPE_INTEGER;
    case SQL_C_DOUBLE:
      return SQL_COLUMN_TYPE_FLOAT;
    case SQL_C_TYPE_TIMESTAMP:
      return SQL_COLUMN_TYPE_DATETIME;
    default:
      if (c.sqlType == SQL_DECIMAL || c.sqlType == SQL_NUMERIC)
        return c.decimalDigits == 0 ? SQL_COLUMN_TYPE_INTEGER : SQL_COLUMN_TYPE_FLOAT;
      return SQL_COLUMN_TYPE_TEXT;
  }
}

// This source's own macros end here (a unity build compiles the next source after it).
