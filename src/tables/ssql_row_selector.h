// Row selectors: the compiled form of an SSQL condition over one table. A selector
// answers whether a row is selected and about how many rows will be. Query execution
// turns a WHERE tree into a selector tree once (SSQLCondition::CreateRowSelector) and
// then asks it about every row it visits; the query splitter asks it for its estimate.
//
// Each table decides how its own condition leaves are answered
// (Table::GetSSQLConditionRowSelector): a local table may answer a range leave from a
// unique index, other tables evaluate the condition row by row.
//
// A selector tree belongs to its caller, who deletes the root (which deletes the whole
// tree). Selectors never own the table or the condition nodes; those must outlive the
// tree. A tree is used by one thread.
#pragma once

#include <cstdint>

class ThreadStruct;
class Table;
class SSQLCondition;

class SSQLRowSelector {
 public:
  SSQLRowSelector() = default;
  virtual ~SSQLRowSelector() = default;
  SSQLRowSelector(const SSQLRowSelector&) = delete;
  SSQLRowSelector& operator=(const SSQLRowSelector&) = delete;

  // Whether the row (a row number as the table's row iteration yields it) is selected.
  virtual bool RowMatches(ThreadStruct* ts, int64_t row) = 0;
  // About how many rows are selected; may be negative for NOT over overlapping estimates.
  virtual int64_t EstimateNumRows(ThreadStruct* ts) = 0;
};

// Left and then right; right is not asked when left fails.
class SSQLAndRowSelector : public SSQLRowSelector {
 public:
  SSQLAndRowSelector(ThreadStruct* ts, SSQLRowSelector* leftSelector, SSQLRowSelector* rightSelector,
                     Table* selectedTable)
      : left(leftSelector), right(rightSelector), table(selectedTable) {}
  ~SSQLAndRowSelector() override;
  bool RowMatches(ThreadStruct* ts, int64_t row) override {
    return left->RowMatches(ts, row) && right->RowMatches(ts, row);
  }
  // The table's rows times the product of the two selected fractions.
  int64_t EstimateNumRows(ThreadStruct* ts) override;

  SSQLRowSelector* left;   // owned
  SSQLRowSelector* right;  // owned
  Table* table;
};

// Left, or else right; right is not asked when left matches.
class SSQLOrRowSelector : public SSQLRowSelector {
 public:
  SSQLOrRowSelector(ThreadStruct* ts, SSQLRowSelector* leftSelector, SSQLRowSelector* rightSelector)
      : left(leftSelector), right(rightSelector) {}
  ~SSQLOrRowSelector() override;
  bool RowMatches(ThreadStruct* ts, int64_t row) override {
    return left->RowMatches(ts, row) || right->RowMatches(ts, row);
  }
  // The sum of both estimates (not capped).
  int64_t EstimateNumRows(ThreadStruct* ts) override;

  SSQLRowSelector* left;   // owned
  SSQLRowSelector* right;  // owned
};

class SSQLNotRowSelector : public SSQLRowSelector {
 public:
  SSQLNotRowSelector(ThreadStruct* ts, Table* selectedTable, SSQLRowSelector* childSelector, bool ownsChildSelector)
      : threadStruct(ts), table(selectedTable), child(childSelector), ownsChild(ownsChildSelector) {}
  ~SSQLNotRowSelector() override;
  bool RowMatches(ThreadStruct* ts, int64_t row) override { return !child->RowMatches(ts, row); }
  // The table's rows less the child's estimate.
  int64_t EstimateNumRows(ThreadStruct* ts) override;

  ThreadStruct* threadStruct;
  Table* table;
  SSQLRowSelector* child;
  bool ownsChild;
};

// Evaluates the whole condition subtree under its node, row by row.
class SSQLConditionRowSelector : public SSQLRowSelector {
 public:
  SSQLConditionRowSelector(ThreadStruct* ts, Table* selectedTable, SSQLCondition* conditionNode)
      : table(selectedTable), condition(conditionNode) {}
  bool RowMatches(ThreadStruct* ts, int64_t row) override;
  // Every row of the table.
  int64_t EstimateNumRows(ThreadStruct* ts) override;

  Table* table;
  SSQLCondition* condition;
};

// Whether a boolean switch under the volatile configuration node is set (false when it
// is missing). Switches change how the engine works, never what it computes.
bool SSQLVolatileSwitch(ThreadStruct* ts, const char* name);
