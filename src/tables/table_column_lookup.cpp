/*
 * Turns a qualifier and a field name into a column index. The qualifier first narrows the table's
 * columns to a list of indexes in table order, and the field name then picks the first match from
 * that list. Qualifiers are compared with sstring's own equality, field names without regard to
 * ASCII case.
 */
#include "tables/table_column_lookup.h"

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/table.h"

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  // The loop ends with the shorter text, so the texts are equal only if both ended here: "id"
  // against "idx" compares the terminator with 'x' and gives false.
  return *a == *b;
}

}  // namespace

std::vector<int32_t> ColumnsOfQualifier(Table* table, const sstring& qualifier) {
  // An alias hides the name of the table it stands for: in "few a join few b", "b"
  // names the second table's columns, and "few" (no alias) the first table's.
  bool byAlias = false;
  for (int32_t i = 0; i < table->numColumns && !byAlias; i++) byAlias = table->columns[i].tableAlias == qualifier;
  std::vector<int32_t> found;
  for (int32_t i = 0; i < table->numColumns; i++) {
    const TableColumnInfo& c = table->columns[i];
    if (byAlias ? c.tableAlias == qualifier : c.tableName == qualifier) found.push_back(i);
  }
  return found;
}

int32_t FindColumnNumFromTableAliasAndFieldName(ThreadStruct* ts, Table* table, const sstring& tableAlias,
                                                const sstring& fieldName, bool raiseIfMissing) {
  if (table->headerNode == nullptr)
    RAISE_MESSAGE(ts, "Internal: JoinTable::FindColumnNumFromTableAliasAndFieldName() called on a table "
                      "with a NULL header node");
  for (int32_t i : ColumnsOfQualifier(table, tableAlias))
    if (EqualIgnoringCase(table->columns[i].tableFieldName.text, fieldName.text)) return i;
  // Also reached when the qualifier names no column, since the loop then runs over an empty list.
  if (!raiseIfMissing) return -1;
  sstring message = sstring("Can't find tableAlias=") + EscapeForMessage(tableAlias) +
                    ", fieldName=" + EscapeForMessage(fieldName) + " in table " + EscapeForMessage(table->name);
  RAISE_MESSAGE(ts, message.text);
}
