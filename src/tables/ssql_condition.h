// SSQLCondition: one node of the condition tree of an SSQL statement (the WHERE clause of
// SELECT and DELETE, and the extra "and E" part of a JOIN ... ON clause). The grammar
// that builds trees and the binding of identifiers to columns live in SSQLQuery
// (ssql_query.h); a node decides rows once it is bound.
//
// A tree belongs to one query on one thread: evaluation keeps state in the nodes (the
// compiled pattern of a REGEXP node), so a tree is never evaluated by two threads at
// once. The depth of every tree is bounded by the parser (kSSQLMaxConditionDepth), so
// the recursive walks here stay within a small stack.
#pragma once

#include <cstdint>
#include <memory>

#include "core/sstring.h"
#include "tables/integer_lists.h"

class ThreadStruct;
class Table;
class IntegerLists;
class SSQLRowSelector;
struct SSQLCompiledPattern;

enum SSQLConditionType : int32_t {
  SSQL_CONDITION_IDENTIFIER = 0,
  SSQL_CONDITION_CONSTANT = 1,
  SSQL_CONDITION_GREATER_OR_EQUAL = 2,
  SSQL_CONDITION_LESS_OR_EQUAL = 3,
  SSQL_CONDITION_GREATER = 4,
  SSQL_CONDITION_LESS = 5,
  SSQL_CONDITION_EQUAL = 6,
  SSQL_CONDITION_NOT_EQUAL = 7,
  SSQL_CONDITION_REGEXP = 8,
  SSQL_CONDITION_IS_NULL = 9,
  SSQL_CONDITION_NOT = 10,
  SSQL_CONDITION_AND = 11,
  SSQL_CONDITION_OR = 12,
  SSQL_CONDITION_TRUE = 13,
};

// The deepest condition tree the parser builds (the root is level 1). Deeper trees
// raise ERROR_SSQL_NESTED_TOO_DEEPLY while they are parsed.
constexpr int32_t kSSQLMaxConditionDepth = 500;

class SSQLCondition {
 public:
  SSQLCondition();
  // Frees the operands (recursively), the compiled pattern and the index store.
  ~SSQLCondition();
  SSQLCondition(const SSQLCondition&) = delete;
  SSQLCondition& operator=(const SSQLCondition&) = delete;

  // A deep copy of type, isFloat, text and the constant's value texts, operands
  // included. The copy is unbound (no table, field or column) and has no evaluation
  // state: it is compiled again before use.
  SSQLCondition* Copy() const;

  // The name of a node type ("identifier", ">=", "REGEXP", ...); another value raises.
  static const char* TypeAsString(ThreadStruct* ts, int32_t type);

  // The text form of the tree: comparisons as "(" L " op " R ")", L " IS NULL",
  // " NOT (" L ")", "(" L " AND " R ")", "true". Identifiers and constants are written
  // so that the text reads back as the same tree: a constant that is no plain decimal
  // number is quoted ('...', inner quotes doubled), an identifier that is no plain
  // token is double-quoted.
  sstring Dump(ThreadStruct* ts) const;

  // The value of an operand node for the row: a constant's value; a float column's
  // cell truncated toward zero (outside the int64 range, NULL included, INT64_MIN);
  // another column's integer cell (a set's item count; NULL is INT64_MAX). TRUE is 1.
  int64_t GetOperandValue(ThreadStruct* ts, Table* table, int64_t row);
  // The node is an identifier bound to a varchar column of table.
  bool IsVarcharIdentifier(ThreadStruct* ts, Table* table) const;
  // Whether the row satisfies the (compiled) condition.
  bool RowMatches(ThreadStruct* ts, Table* table, int64_t row);
  // A new selector tree for the (compiled) tree under this node, evaluated over table;
  // the caller owns it (ssql_row_selector.h). With the volatile switch
  // force_full_table_scan, one selector evaluates the whole tree row by row; with
  // disable_ssql_indices, every leaf is offered to its table.
  SSQLRowSelector* CreateRowSelector(ThreadStruct* ts, Table* table);

  // ---- The node ----
  int32_t type = SSQL_CONDITION_TRUE;
  // Identifier bound to a float column.
  bool isFloat = false;
  // Identifier: the token as written (may be alias.column). Constant: its text without
  // its quotes.
  sstring text;
  SSQLCondition* left = nullptr;   // owned
  SSQLCondition* right = nullptr;  // owned
  // Identifier, after binding: the table or alias it names and the column name.
  sstring tableName;
  sstring fieldName;
  // Constant, after binding: its integer value (a date is seconds since 1970; other
  // texts their leading decimal number with its sign, 0 when there is none).
  int64_t value = 0;
  // Constant, after binding: its leading number lies beyond what an integer cell holds
  // (value is then 0); comparing it as an integer is refused.
  bool outOfRange = false;
  // Constant, after binding: the text read as a decimal number with its fraction
  // (equal to value for dates and texts that are no number), and whether the fraction
  // is non-zero. Comparisons with float columns, and with such fractions, are made on
  // these, so 3.9 > 3.7 and 3 < 3.7 hold.
  double floatValue = 0;
  bool hasFraction = false;
  // Identifier, after binding: the column's number in the table it was bound to.
  int32_t columnNumber = -1;
  // REGEXP: the pattern, compiled on the first evaluation.
  std::unique_ptr<SSQLCompiledPattern> compiledPattern;
  // "=": the search for a non-unique index of the column has been made; the index
  // lists (null when none), the list of the constant and the position in it, the next
  // row (+1) that the list names (kListIterationEnd after the last), and the last row
  // asked about (rows are asked in ascending order; an earlier row starts the list
  // again).
  bool indexChecked = false;
  IntegerLists* index = nullptr;
  int64_t indexList = 0;
  ListIterator indexCursor;
  int64_t nextIndexedRow = 0;
  int64_t lastIndexedRowAsked = -1;

  // Forgets what evaluation learned (compiled pattern, index), as binding to another
  // table must.
  void ResetEvaluationState();
  // Folding a compiled tree: the node becomes TRUE (its operands freed), or becomes one
  // of its operands (the right one when keepRight, else the left one), the other freed.
  void BecomeTrue();
  void BecomeOperand(ThreadStruct* ts, bool keepRight);

  // A numeric comparison made on long doubles: a float column or a constant with a
  // fraction takes part.
  bool ComparesAsFloats() const;

 private:
  bool CompareNumbers(ThreadStruct* ts, Table* table, int64_t row);
  // "=" with a column and a constant: looks for the column's non-unique index once.
  void FindEqualityIndex(ThreadStruct* ts, Table* table);
  // Whether the index lists the row under the constant (rows it does not list cannot
  // match, and their cells are not read).
  bool IndexListsRow(ThreadStruct* ts, int64_t row);
  // Lets go of an index whose store a filter pass began to change after it was opened
  // (a page load found it out): the condition compares cells from then on.
  void DropChangedIndex(ThreadStruct* ts);
  // The comparison of the operands' texts (a varchar column takes part).
  bool CompareTexts(ThreadStruct* ts, Table* table, int64_t row);
  // An identifier whose cell in the row is NULL.
  bool IsNullCell(ThreadStruct* ts, Table* table, int64_t row) const;
  bool MatchesPattern(ThreadStruct* ts, Table* table, int64_t row);
  const char* OperandText(ThreadStruct* ts, Table* table, int64_t row) const;
};
