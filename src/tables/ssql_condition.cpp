/*
 * Decides whether a table row satisfies a WHERE condition held as a tree of nodes. RowMatches is
 * the way in: NOT, AND and OR recurse into their operands, while a comparison goes to texts when a
 * varchar column takes part and to numbers otherwise, an equality first asking an index if one is
 * found. Compiled patterns and index cursors are built in the nodes on first use and kept from row
 * to row, so ResetEvaluationState has to run before they may be built anew. Rows are best asked
 * for in ascending order, as going back restarts the index walk. The tree can also be copied,
 * written as text, or folded in place by BecomeTrue and BecomeOperand.
 */
#include "tables/ssql_condition.h"

#include <boost/regex.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/fstring.h"
#include "core/numbers.h"
#include "core/paging_caching_buffer.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "tables/local_file_table_index.h"
#include "tables/ssql_row_selector.h"
#include "tables/ssql_text.h"
#include "tables/table_support.h"
#include "tables/table.h"

// Keeps the pattern's text beside the expression, since a match that fails on a later row reports
// the text it was compiled from.
struct SSQLCompiledPattern {
  boost::regex expression;
  sstring text;
};

namespace {

// The thread's pooled string holding a copy of a text, given back at the end of the
// scope (also when an error is raised through it).
class PooledCopy {
 public:
  PooledCopy(ThreadStruct* ts, const char* text) : copy(ts->GetFstring(text)) {}
  ~PooledCopy() { copy->Release(); }
  PooledCopy(const PooledCopy&) = delete;
  PooledCopy& operator=(const PooledCopy&) = delete;
  const char* Text() { return copy->Terminated(); }

 private:
  fstring* copy;
};

// The operators that are false when a NULL cell takes part. "=" and "!=" are left out: they
// compare the NULL marker like an ordinary value.
bool IsOrdering(int32_t type) {
  return type == SSQL_CONDITION_GREATER_OR_EQUAL || type == SSQL_CONDITION_LESS_OR_EQUAL ||
         type == SSQL_CONDITION_GREATER || type == SSQL_CONDITION_LESS;
}

// Any type not listed acts as "!=", so callers must pass one of the six comparison types.
template <typename T>
bool Compare(int32_t type, T a, T b) {
  switch (type) {
    case SSQL_CONDITION_GREATER_OR_EQUAL:
      return a >= b;
    case SSQL_CONDITION_LESS_OR_EQUAL:
      return a <= b;
    case SSQL_CONDITION_GREATER:
      return a > b;
    case SSQL_CONDITION_LESS:
      return a < b;
    case SSQL_CONDITION_EQUAL:
      return a == b;
    default:  // SSQL_CONDITION_NOT_EQUAL
      return a != b;
  }
}

// NaN needs its own test because it equals nothing, itself included.
bool IsFloatNullSsqlCondition(double v) { return v == kTableNullFloat || std::isnan(v); }

}  // namespace

SSQLCondition::SSQLCondition() = default;

// A node owns both operands and its index, so deleting the root frees the whole tree.
SSQLCondition::~SSQLCondition() {
  delete left;
  delete right;
  delete index;
}

// Copies the shape and the texts only. Column numbers, parsed constant values, patterns and
// indices stay at their defaults, so the copy has to be given its columns and values before it can
// be evaluated.
SSQLCondition* SSQLCondition::Copy() const {
  auto copy = std::make_unique<SSQLCondition>();
  copy->type = type;
  copy->isFloat = isFloat;
  copy->text = text;
  if (left != nullptr) copy->left = left->Copy();
  if (right != nullptr) copy->right = right->Copy();
  return copy.release();
}

// Makes the next evaluation compile the pattern and look for an index again. It covers this node
// alone; the operands keep their own state.
void SSQLCondition::ResetEvaluationState() {
  compiledPattern.reset();
  indexChecked = false;
  delete index;
  index = nullptr;
  nextIndexedRow = 0;
  lastIndexedRowAsked = -1;
}

// Changes the node in place, so a parent's pointer to it stays valid.
void SSQLCondition::BecomeTrue() {
  delete left;
  delete right;
  left = nullptr;
  right = nullptr;
  ResetEvaluationState();
  type = SSQL_CONDITION_TRUE;
  text = sstring();
}

// Replaces the node by one of its operands without moving it: "a AND true" with keepRight false
// becomes "a". The other operand is freed.
void SSQLCondition::BecomeOperand(ThreadStruct* ts, bool keepRight) {
  SSQLCondition*& slot = keepRight ? right : left;
  SSQLCondition* kept = slot;
  if (kept == nullptr) RAISE_MESSAGE_TEXT(ts, "Internal: no operand to fold to in SSQLCondition::BecomeOperand()");
  // Detached before the swaps: otherwise the operand object would end up holding a pointer to
  // itself and be deleted twice.
  slot = nullptr;
  // Every field changes places: this node holds the operand's part, compiled state
  // included, and the operand object, holding what this node was, is freed.
  std::swap(type, kept->type);
  std::swap(isFloat, kept->isFloat);
  std::swap(text, kept->text);
  std::swap(left, kept->left);
  std::swap(right, kept->right);
  std::swap(tableName, kept->tableName);
  std::swap(fieldName, kept->fieldName);
  std::swap(value, kept->value);
  std::swap(outOfRange, kept->outOfRange);
  std::swap(floatValue, kept->floatValue);
  std::swap(hasFraction, kept->hasFraction);
  std::swap(columnNumber, kept->columnNumber);
  std::swap(compiledPattern, kept->compiledPattern);
  std::swap(indexChecked, kept->indexChecked);
  std::swap(index, kept->index);
  std::swap(indexList, kept->indexList);
  std::swap(indexCursor, kept->indexCursor);
  std::swap(nextIndexedRow, kept->nextIndexedRow);
  std::swap(lastIndexedRowAsked, kept->lastIndexedRowAsked);
  // It now has this node's former type and the operand that was not kept, which its destructor
  // frees.
  delete kept;
}

const char* SSQLCondition::TypeAsString(ThreadStruct* ts, int32_t type) {
  // Indexed by the type's value, so the names must stay in the order of the condition types, with
  // TRUE last.
  static const char* const kNames[] = {"identifier", "constant", ">=",      "<=",  ">",   "<",  "=",
                                       "!=",         "REGEXP",   "IS NULL", "NOT", "AND", "OR", "TRUE"};
  if (type >= 0 && type <= SSQL_CONDITION_TRUE) return kNames[type];
  RAISE_MESSAGE_TEXT(ts,
                     "Internal: Unknown SSQLConditionType " + DecimalText(type) + " in SSQLCondition::TypeAsString()");
}

// Binary nodes are put in parentheses so that the nesting survives without precedence rules: two
// equalities under AND give "((a = 1) AND (b = 2))".
sstring SSQLCondition::Dump(ThreadStruct* ts) const {
  const char* name = TypeAsString(ts, type);
  switch (type) {
    case SSQL_CONDITION_IDENTIFIER:
      if (SSQLIsVerbatimToken(text)) return text;
      if (SSQLHasCapital(text))
        RAISE_MESSAGE_TEXT(ts,
                           "Internal: the SSQL identifier '" + EscapeForMessage(text) + "' cannot be written as text");
      return SSQLQuoted(text, '"');
    case SSQL_CONDITION_CONSTANT:
      // A constant that is not a plain number is quoted, so that it cannot be read back as an
      // identifier or keyword.
      return SSQLIsPlainNumber(text.text) ? text : SSQLQuoted(text, '\'');
    case SSQL_CONDITION_GREATER_OR_EQUAL:
    case SSQL_CONDITION_LESS_OR_EQUAL:
    case SSQL_CONDITION_GREATER:
    case SSQL_CONDITION_LESS:
    case SSQL_CONDITION_EQUAL:
    case SSQL_CONDITION_NOT_EQUAL:
    case SSQL_CONDITION_REGEXP:
    case SSQL_CONDITION_AND:
    case SSQL_CONDITION_OR:
      return "(" + left->Dump(ts) + " " + name + " " + right->Dump(ts) + ")";
    case SSQL_CONDITION_IS_NULL:
      return left->Dump(ts) + " IS NULL";
    case SSQL_CONDITION_NOT:
      return " NOT (" + left->Dump(ts) + ")";
    case SSQL_CONDITION_TRUE:
      return "true";
    default:
      RAISE_MESSAGE_TEXT(ts, sstring("Internal: Unsupported SSQLCondition type ") + name + " in SSQLCondition::Dump()");
  }
}

// The operand as an integer; TRUE counts as 1. Comparison and logic nodes have no value and raise
// an error.
int64_t SSQLCondition::GetOperandValue(ThreadStruct* ts, Table* table, int64_t row) {
  switch (type) {
    case SSQL_CONDITION_CONSTANT:
      return value;
    case SSQL_CONDITION_TRUE:
      return 1;
    case SSQL_CONDITION_IDENTIFIER:
      if (isFloat) {
        double v = table->GetFloatCell(ts, row, columnNumber);
        // 2^63 is the first double past the int64 range.
        if (std::isnan(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0)
          return std::numeric_limits<int64_t>::min();
        // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. The range test comes first because
        // converting a double outside int64 is undefined in C++.
        return static_cast<int64_t>(v);
      }
      return table->GetIntCell(ts, row, columnNumber, true);
    default:
      RAISE_MESSAGE_TEXT(
          ts, sstring("Internal: SSQL condition part of type '") + TypeAsString(ts, type) + "' has no value");
  }
}

// Only a column's type counts here. A quoted constant does not by itself make a comparison
// textual.
bool SSQLCondition::IsVarcharIdentifier(ThreadStruct* ts, Table* table) const {
  return type == SSQL_CONDITION_IDENTIFIER && table->GetColumnType(columnNumber) == TABLE_COLUMN_VARCHAR;
}

// A cell's text may live in a buffer that the next cell read overwrites, so a caller needing two
// texts must copy the first.
const char* SSQLCondition::OperandText(ThreadStruct* ts, Table* table, int64_t row) const {
  switch (type) {
    case SSQL_CONDITION_IDENTIFIER:
      return table->GetCellValueAsString(ts, row, columnNumber, false);
    case SSQL_CONDITION_TRUE:
      return "1";
    default:
      return text.text;
  }
}

// The result is plain true or false, without SQL's third value for unknown. AND and OR stop at the
// first operand that settles them, so a right operand's index may be asked about only some of the
// rows, which its forward walk allows.
bool SSQLCondition::RowMatches(ThreadStruct* ts, Table* table, int64_t row) {
  switch (type) {
    case SSQL_CONDITION_GREATER_OR_EQUAL:
    case SSQL_CONDITION_LESS_OR_EQUAL:
    case SSQL_CONDITION_GREATER:
    case SSQL_CONDITION_LESS:
      // One varchar column is enough to compare as texts. With the cell "10", "x < 9" is true,
      // because '1' sorts before '9'.
      if (left->IsVarcharIdentifier(ts, table) || right->IsVarcharIdentifier(ts, table))
        return CompareTexts(ts, table, row);
      return CompareNumbers(ts, table, row);
    case SSQL_CONDITION_EQUAL:
      if (left->type == SSQL_CONDITION_IDENTIFIER && right->type == SSQL_CONDITION_CONSTANT && !left->isFloat &&
          !right->isFloat && !right->hasFraction && table->GetColumnType(left->columnNumber) != TABLE_COLUMN_VARCHAR) {
        // An integer column against an integer constant (a report's "x.page = 1"): the
        // comparison CompareNumbers makes, read in place.
        if (!indexChecked) FindEqualityIndex(ts, table);
        // A row the index does not list is rejected without reading its cell.
        if (index != nullptr && !IndexListsRow(ts, row)) return false;
        // Still compared when the index lists the row: IndexListsRow also answers true when it has
        // just dropped the index, and then only the cell can decide.
        return table->GetIntCell(ts, row, left->columnNumber, true) == right->value;
      }
      if (left->IsVarcharIdentifier(ts, table) || right->IsVarcharIdentifier(ts, table))
        return CompareTexts(ts, table, row);
      // Reached by the other equalities, such as those with a float column or with the constant on
      // the left; FindEqualityIndex turns these two down and the numbers are compared.
      if (!indexChecked) FindEqualityIndex(ts, table);
      if (index != nullptr && !IndexListsRow(ts, row)) return false;
      return CompareNumbers(ts, table, row);
    case SSQL_CONDITION_NOT_EQUAL:
      if (left->IsVarcharIdentifier(ts, table) || right->IsVarcharIdentifier(ts, table))
        return CompareTexts(ts, table, row);
      return CompareNumbers(ts, table, row);
    case SSQL_CONDITION_REGEXP:
      return MatchesPattern(ts, table, row);
    case SSQL_CONDITION_IS_NULL:
      if (left->type != SSQL_CONDITION_IDENTIFIER) return false;  // a constant is never NULL
      // A float cell has two NULL forms, the marker and NaN; an integer cell has just the marker.
      if (left->isFloat) return IsFloatNullSsqlCondition(table->GetFloatCell(ts, row, left->columnNumber));
      return table->GetIntCell(ts, row, left->columnNumber, true) == kTableNullInt;
    case SSQL_CONDITION_NOT:
      // Since an ordering comparison with NULL is false, "NOT (x > 5)" is true for a NULL x.
      return !left->RowMatches(ts, table, row);
    case SSQL_CONDITION_AND:
      return left->RowMatches(ts, table, row) && right->RowMatches(ts, table, row);
    case SSQL_CONDITION_OR:
      return left->RowMatches(ts, table, row) || right->RowMatches(ts, table, row);
    case SSQL_CONDITION_TRUE:
      return true;
    default:
      RAISE_MESSAGE_TEXT(ts, sstring("Internal: Unsupported SSQL where phrase type '") + TypeAsString(ts, type) +
                                 "' in SSQLCondition::RowMatches()");
  }
}

// Sets up the index walk for "column = constant", in that order of operands. On return index is
// either ready at its first item or null, and null means comparing cells.
void SSQLCondition::FindEqualityIndex(ThreadStruct* ts, Table* table) {
  // Set before the early returns, so that a search that finds nothing is not repeated for each
  // row.
  indexChecked = true;
  if (SSQLVolatileSwitch(ts, "disable_ssql_indices") || !table->IsLocalFileTable()) return;
  if (left->type != SSQL_CONDITION_IDENTIFIER || right->type != SSQL_CONDITION_CONSTANT) return;
  // Tested while still signed: a negative number would turn into a huge column number in the casts
  // below.
  if (left->columnNumber < 0 || left->columnNumber >= table->numColumns) return;
  // An index lists stored integers: a float column, a set column (compared by its size)
  // and a constant with a fraction are compared cell by cell.
  int32_t columnType = table->GetColumnType(static_cast<uint32_t>(left->columnNumber));
  if (left->isFloat || right->hasFraction || columnType == TABLE_COLUMN_SET || columnType == TABLE_COLUMN_FLOAT) return;
  sstring column(table->GetColumnName(static_cast<uint32_t>(left->columnNumber)));
  index = table->GetNonUniqueIndex(ts, column.text, false, true);
  if (index == nullptr) return;
  indexList = NonUniqueIndexListOf(right->value);
  try {
    // Pending items go in before the walk starts, as the cursor is set on the list as it then
    // stands.
    index->IntegratePendingItems(ts, indexList);
    nextIndexedRow = index->StartListIteration(ts, indexList, &indexCursor);
  } catch (const PagesChangedUnderReader&) {
    DropChangedIndex(ts);
  }
  // Below any row number, so the first row asked continues from the item just fetched instead of
  // restarting.
  lastIndexedRowAsked = -1;
}

// Walks the list alongside the scan, relying on ascending items, each a row number plus 1. With
// items 4 and 8 (rows 3 and 7), asking for row 5 moves on to 8 and answers false since 8 is not 6;
// asking for row 7 then answers true without moving. An ascending scan thus passes through the
// list once.
bool SSQLCondition::IndexListsRow(ThreadStruct* ts, int64_t row) {
  try {
    // The cursor only moves forward, so an earlier row needs a fresh start. Asking for the same
    // row again does not.
    if (row < lastIndexedRowAsked) nextIndexedRow = index->StartListIteration(ts, indexList, &indexCursor);
    lastIndexedRowAsked = row;
    while (nextIndexedRow != kListIterationEnd && nextIndexedRow - 1 < row)
      nextIndexedRow = index->GetNextListItem(ts, &indexCursor);
  } catch (const PagesChangedUnderReader&) {
    // The rows before this one were sorted out by pages loaded before the store
    // changed; this one and the rest are compared cell by cell.
    DropChangedIndex(ts);
    // Means "may match": the caller goes on to compare the cell.
    return true;
  }
  return nextIndexedRow == row + 1;
}

void SSQLCondition::DropChangedIndex(ThreadStruct* ts) {
  if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
    *d << "A filter pass changed the index store under the condition; comparing the cells from here on\n";
  // indexChecked stays true, so no new index is sought until ResetEvaluationState.
  delete index;
  index = nullptr;
}

// A fraction must not be cut off: an integer cell 2 against 2.5 compares as 2.0 with 2.5, not as 2
// with 2.
bool SSQLCondition::ComparesAsFloats() const {
  return left->isFloat || right->isFloat || (left->type == SSQL_CONDITION_CONSTANT && left->hasFraction) ||
         (right->type == SSQL_CONDITION_CONSTANT && right->hasFraction);
}

// Numbers compare as signed 64-bit integers, or, when a float column or a constant with
// a fraction takes part, as long doubles (whose 64-bit mantissa holds every int64; a
// constant beyond the integers takes part as the float it reads as). An ordering
// comparison with a NULL cell is false.
bool SSQLCondition::CompareNumbers(ThreadStruct* ts, Table* table, int64_t row) {
  if (!ComparesAsFloats()) {
    int64_t a = left->GetOperandValue(ts, table, row);
    int64_t b = right->GetOperandValue(ts, table, row);
    // Only columns are tested for NULL; a constant that happens to equal the marker is an ordinary
    // number.
    if (IsOrdering(type) && ((left->type == SSQL_CONDITION_IDENTIFIER && a == kTableNullInt) ||
                             (right->type == SSQL_CONDITION_IDENTIFIER && b == kTableNullInt)))
      return false;
    return Compare(type, a, b);
  }
  bool isNull = false;
  auto operand = [&](SSQLCondition* node) -> long double {
    switch (node->type) {
      case SSQL_CONDITION_CONSTANT:
        // A whole constant within range is taken from its integer form, which a double could round
        // once past 2^53.
        return node->hasFraction || node->outOfRange ? static_cast<long double>(node->floatValue)
                                                     : static_cast<long double>(node->value);
      case SSQL_CONDITION_IDENTIFIER:
        if (node->isFloat) {
          double v = table->GetFloatCell(ts, row, node->columnNumber);
          if (IsFloatNullSsqlCondition(v)) isNull = true;
          return v;
        } else {
          int64_t v = table->GetIntCell(ts, row, node->columnNumber, true);
          if (v == kTableNullInt) isNull = true;
          return static_cast<long double>(v);
        }
      default:
        return static_cast<long double>(node->GetOperandValue(ts, table, row));
    }
  };
  long double a = operand(left);
  long double b = operand(right);
  // Tested after both operands are read, since either may have set isNull. For "=" and "!=" a NaN
  // cell goes on to Compare, where it is unequal to everything.
  if (isNull && IsOrdering(type)) return false;
  return Compare(type, a, b);
}

// Texts compare byte by byte (as unsigned bytes, so UTF-8 texts order by code point). An
// ordering comparison with a NULL cell is false, as for numbers; "=" and "!=" compare
// NULL as the text "NULL".
bool SSQLCondition::CompareTexts(ThreadStruct* ts, Table* table, int64_t row) {
  if (IsOrdering(type) && (left->IsNullCell(ts, table, row) || right->IsNullCell(ts, table, row))) return false;
  // Both texts may come from the same per-thread buffer: the left one is copied first.
  PooledCopy leftText(ts, left->OperandText(ts, table, row));
  const char* rightText = right->OperandText(ts, table, row);
  int order = strcmp(leftText.Text(), rightText);
  // The sign of strcmp stands in for the two texts: "abc" against "abd" gives a negative order,
  // and "<" then asks whether it is below 0.
  return Compare(type, order, 0);
}

bool SSQLCondition::IsNullCell(ThreadStruct* ts, Table* table, int64_t row) const {
  return type == SSQL_CONDITION_IDENTIFIER && table->GetIntCell(ts, row, columnNumber, false) == kTableNullInt;
}

// The pattern is compiled from the right operand at the first row tested and reused for later
// rows, so it has to be the same for all of them.
bool SSQLCondition::MatchesPattern(ThreadStruct* ts, Table* table, int64_t row) {
  if (!compiledPattern) {
    auto compiled = std::make_unique<SSQLCompiledPattern>();
    compiled->text = right->OperandText(ts, table, row);
    try {
      // Groups are not recorded (nosubs), as only a yes or no is wanted.
      compiled->expression.assign(compiled->text.text, boost::regex::extended | boost::regex::nosubs);
    } catch (const std::exception& e) {
      SetErrorParameter(ts, 1, compiled->text);
      SetErrorParameter(ts, 2, sstring(e.what()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
    }
    // Stored only once compiled, so after an error the node holds no half-made pattern.
    compiledPattern = std::move(compiled);
  }
  const char* subject = left->OperandText(ts, table, row);
  try {
    // Searches anywhere in the text, so "b" matches "abc"; a pattern for the whole text needs its
    // own anchors. match_any accepts whichever match is found, as its position and length are not
    // used.
    return boost::regex_search(subject, subject + strlen(subject), compiledPattern->expression, boost::match_any);
  } catch (const std::exception& e) {
    // The library stops matches whose work grows past its bound (patterns such as
    // "(a*)*b" on long texts) instead of running for ever.
    SetErrorParameter(ts, 1, compiledPattern->text);
    SetErrorParameter(ts, 2, sstring(e.what()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_REGEXP_TOO_COMPLEX");
  }
}

// This source's own macros end here (a unity build compiles the next source after it).
