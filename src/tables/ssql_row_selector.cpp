/*
 * Turns a WHERE condition into a tree of row selectors and estimates how many rows each part
 * admits. CreateRowSelector starts the work: it either wraps the whole condition in one scanning
 * selector or lets BuildTree mirror the AND, OR and NOT nodes. Leaves that BuildTree does not wrap
 * itself go to the table, and a local table may answer one from a unique index. The selectors keep
 * pointers to the condition and the table, so both must outlive the tree.
 */
#include "tables/ssql_row_selector.h"

#include <memory>
#include <ostream>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/local_file_table_index.h"
#include "tables/ssql_condition.h"
#include "tables/ssql_unique_index_condition_row_selector.h"
#include "tables/table.h"
#include "tables/table_support.h"

namespace {

// Only the order "column, operator, constant" counts as a range; with the constant on the left the
// test fails and the leaf is not considered for an index.
bool IsRangeLeaf(const SSQLCondition* node) {
  return (node->type == SSQL_CONDITION_GREATER_OR_EQUAL || node->type == SSQL_CONDITION_LESS_OR_EQUAL) &&
         node->left != nullptr && node->left->type == SSQL_CONDITION_IDENTIFIER && node->right != nullptr &&
         node->right->type == SSQL_CONDITION_CONSTANT;
}

SSQLRowSelector* BuildTree(ThreadStruct* ts, SSQLCondition* node, Table* table, bool disableIndexes) {
  switch (node->type) {
    case SSQL_CONDITION_AND: {
      // The children stay in unique_ptrs until the parent exists, so an exception while building
      // the right side or the parent frees them. Releasing them earlier would leak, and not
      // releasing them would delete them twice.
      std::unique_ptr<SSQLRowSelector> left(BuildTree(ts, node->left, table, disableIndexes));
      std::unique_ptr<SSQLRowSelector> right(BuildTree(ts, node->right, table, disableIndexes));
      auto* selector = new SSQLAndRowSelector(ts, left.get(), right.get(), table);
      left.release();
      right.release();
      return selector;
    }
    case SSQL_CONDITION_OR: {
      std::unique_ptr<SSQLRowSelector> left(BuildTree(ts, node->left, table, disableIndexes));
      std::unique_ptr<SSQLRowSelector> right(BuildTree(ts, node->right, table, disableIndexes));
      auto* selector = new SSQLOrRowSelector(ts, left.get(), right.get());
      left.release();
      right.release();
      return selector;
    }
    case SSQL_CONDITION_NOT: {
      std::unique_ptr<SSQLRowSelector> child(BuildTree(ts, node->left, table, disableIndexes));
      auto* selector = new SSQLNotRowSelector(ts, table, child.get(), true);
      child.release();
      return selector;
    }
    case SSQL_CONDITION_TRUE:
      // Nothing for a table to answer: every row is selected.
      return new SSQLConditionRowSelector(ts, table, node);
    default:
      // A leaf. With indexes allowed, a ">=" leaf of a local table is scanned; every
      // other leaf is offered to its table.
      if (!disableIndexes && table->IsLocalFileTable() && node->type == SSQL_CONDITION_GREATER_OR_EQUAL &&
          IsRangeLeaf(node))
        return new SSQLConditionRowSelector(ts, table, node);
      return table->GetSSQLConditionRowSelector(ts, node);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Building a tree

bool SSQLVolatileSwitch(ThreadStruct* ts, const char* name) {
  // Without a configuration root the switch reads as off, as it does when its node is absent.
  if (ts == nullptr || ts->gs == nullptr || ts->gs->root == nullptr) return false;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, (sstring("volatile.") + name).text, false, false, false, true);
  return node != nullptr && node->GetBoolValue(ts);
}

SSQLRowSelector* SSQLCondition::CreateRowSelector(ThreadStruct* ts, Table* table) {
  bool disableIndexes = SSQLVolatileSwitch(ts, "disable_ssql_indices");
  // The condition evaluates itself row by row here, connectives included, so no table is asked for
  // a selector and no index is used.
  if (SSQLVolatileSwitch(ts, "force_full_table_scan")) return new SSQLConditionRowSelector(ts, table, this);
  return BuildTree(ts, this, table, disableIndexes);
}

// The column number is range-checked before the type and name lookups that use it. A leaf that
// fails a test, or whose index comes back null, falls through to the scan at the end.
SSQLRowSelector* LocalFileTable::GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) {
  // A unique index orders stored integers; a varchar column's are string offsets, whose
  // order is not the texts'.
  if (IsRangeLeaf(condition) && condition->left->columnNumber >= 0 && condition->left->columnNumber < numColumns &&
      GetColumnType(static_cast<uint32_t>(condition->left->columnNumber)) != TABLE_COLUMN_VARCHAR) {
    const char* column = GetColumnName(static_cast<uint32_t>(condition->left->columnNumber));
    if (std::ostream* d = ts->DebugLine(kTableDebugCategory))
      *d << "Checking existence of unique index on " << column << " in table " << name << "\n";
    if (UniqueIndexExists(ts, column)) {
      if (std::ostream* d = ts->DebugLine(kTableDebugCategory)) *d << "Found unique index on " << column << "\n";
      LocalFileTableUniqueIndex* index = GetUniqueIndex(ts, column, false);
      if (index != nullptr) return new SSQLUniqueIndexConditionRowSelector(ts, this, index, condition);
    }
  }
  return new SSQLConditionRowSelector(ts, this, condition);
}

// ---------------------------------------------------------------------------------------
// The selectors

SSQLAndRowSelector::~SSQLAndRowSelector() {
  delete left;
  delete right;
}

int64_t SSQLAndRowSelector::EstimateNumRows(ThreadStruct* ts) {
  int64_t n = table->GetNumRows();
  // Avoids dividing by zero below.
  if (n == 0) return 0;
  double fractionLeft = static_cast<double>(left->EstimateNumRows(ts)) / static_cast<double>(n);
  double fractionRight = static_cast<double>(right->EstimateNumRows(ts)) / static_cast<double>(n);
  // Treats the two sides as independent: of 10 rows, estimates of 5 and 5 give 10 * 0.5 * 0.5 =
  // 2.5, cut to 2.
  return static_cast<int64_t>(static_cast<double>(n) * (fractionLeft * fractionRight));
}

SSQLOrRowSelector::~SSQLOrRowSelector() {
  delete left;
  delete right;
}

int64_t SSQLOrRowSelector::EstimateNumRows(ThreadStruct* ts) {
  // Rows matching both sides count twice, so two scanned leaves over 1000 rows give 2000.
  return left->EstimateNumRows(ts) + right->EstimateNumRows(ts);
}

SSQLNotRowSelector::~SSQLNotRowSelector() {
  // A child that is not owned must outlive this selector, which still calls it for estimates.
  if (ownsChild) delete child;
}

int64_t SSQLNotRowSelector::EstimateNumRows(ThreadStruct* ts) {
  return table->GetNumRows() - child->EstimateNumRows(ts);
}

bool SSQLConditionRowSelector::RowMatches(ThreadStruct* ts, int64_t row) {
  return condition->RowMatches(ts, table, row);
}

// A scan knows nothing of how many rows will match, so it reports the whole table.
int64_t SSQLConditionRowSelector::EstimateNumRows(ThreadStruct* ts) { return table->GetNumRows(); }
