/*
 * Picks the table for a report query by elimination. Queries that can only be answered from single
 * rows are sent to the main table first. For the rest, the fields tested by the filter and the
 * fields shown by the columns vote on the cross-reference groups, and one missing field rules a
 * group out. The smallest group left wins, and -1 stands for the main table. Votes are kept per
 * group number, so the position in the vote arrays is also the number returned.
 */
#include "report/report_table_choice.h"

#include <cstring>
#include <ostream>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"
#include "database/page_descriptor.h"
#include "database/xref_group_info.h"
#include "report/report_filter_nodes.h"

namespace {

// Does not return, so a branch that calls it needs no exit of its own. The type text is escaped
// before it enters the message.
[[noreturn]] void RaiseUnknownFilterType(ThreadStruct* ts, const char* type) {
  RAISE_MESSAGE(ts, (sstring("Unknown statistics filter type ") + EscapeForMessage(sstring(type))).text);
}

// One vote per group: 0 none yet, 1 usable, -1 excluded for good.
struct GroupVotes {
  // Runs parallel to groups: votes[j] belongs to groups[j], and j is the group number.
  std::vector<int64_t> votes;
  std::vector<XrefGroupInfo*> groups;

  explicit GroupVotes(ThreadStruct* ts) {
    int64_t count = get_number_of_xref_groups(ts);
    for (int64_t j = 0; j < count; j++) groups.push_back(get_xref_group_info(ts, j));
    votes.assign(groups.size(), 0);
  }
  // Every group that is not disabled votes on a field the query needs.
  void VoteOnField(int64_t field) {
    for (size_t j = 0; j < groups.size(); j++) {
      if (groups[j]->disabled) continue;
      // The exclusion is final because only a vote of 0 can rise to 1. A group that lacks the
      // first field and holds the second goes 0, -1, -1; one that holds both goes 0, 1, 1.
      if (!groups[j]->ContainsField(field)) {
        votes[j] = -1;
      } else if (votes[j] == 0) {
        votes[j] = 1;
      }
    }
  }
};

}  // namespace

// Stops at the first condition that rules the cross-reference tables out. A null tree gives false
// even for a removal of rows; choose_xref_group catches that case by its own flag test.
bool filter_needs_main_table(ThreadStruct* ts, ConfigNode* filterTree, ReportQueryInfo* query) {
  if (filterTree == nullptr) return false;
  if ((query->flags & ReportQueryInfo::removeDataQuery) != 0) return true;
  // Walked with a stack of its own: the tree comes from a request.
  std::vector<ConfigNode*> pending{filterTree};
  while (!pending.empty()) {
    ConfigNode* node = pending.back();
    pending.pop_back();
    const char* type = filter_node_type(ts, node);
    if (type == nullptr) continue;
    // A whole-day bound can be answered from the day items of a cross-reference table;
    // any other comparison needs the rows' own times.
    if (strcmp(type, "numerical_less_than_or_equal") == 0) {
      // A bound ending in " 23:59:59" takes in the whole day and passes; one ending in " 12:00:00"
      // cuts a day in two and forces the main table.
      if (!sstring(filter_node_operand(ts, node, "value2")->GetStringValue(ts)).EndsWith(" 23:59:59")) return true;
      continue;
    }
    if (strcmp(type, "numerical_greater_than_or_equal") == 0) {
      if (!sstring(filter_node_operand(ts, node, "value2")->GetStringValue(ts)).EndsWith(" 00:00:00")) return true;
      continue;
    }
    // Strict bounds force the main table whatever time they name, even midnight.
    if (strcmp(type, "numerical_greater_than") == 0 || strcmp(type, "numerical_less_than") == 0) return true;
    for (int64_t i = node->SubnodeCount() - 1; i >= 0; i--) pending.push_back(node->SubnodeAt(i));
  }
  return false;
}

// Only sets marks and never clears one, so the caller must pass zeroed bytes. An unknown node type
// raises an error instead of being skipped, since a field left unmarked could let a group without
// it be chosen.
void mark_filter_fields(ThreadStruct* ts, ConfigNode* filterTree, uint8_t* marks, int64_t count) {
  if (filterTree == nullptr) return;
  std::vector<ConfigNode*> pending{filterTree};
  while (!pending.empty()) {
    ConfigNode* node = pending.back();
    pending.pop_back();
    const char* type = filter_node_type(ts, node);
    if (type == nullptr) continue;
    if (strcmp(type, "within") == 0 || strcmp(type, "matches") == 0 || strcmp(type, "matches_regexp") == 0 ||
        filter_node_is_comparison(ts, node)) {
      int64_t field = get_database_field_num(ts, filter_node_field_name(ts, node).text);
      // The range test keeps an unknown name (-1) from writing outside marks.
      if (field >= 0 && field < count) marks[field] = 1;
    } else if (strcmp(type, "and") == 0 || strcmp(type, "or") == 0) {
      // Pushed in reverse, so that value1 is popped and walked first.
      pending.push_back(filter_node_operand(ts, node, "value2"));
      pending.push_back(filter_node_operand(ts, node, "value1"));
    } else if (strcmp(type, "not") == 0) {
      pending.push_back(filter_node_operand(ts, node, "expression"));
    } else {
      RaiseUnknownFilterType(ts, type);
    }
  }
}

int64_t choose_xref_group(Database* database, ThreadStruct* ts, ConfigNode* header, ConfigNode* filterTree,
                          ReportQueryInfo* query) {
  if (filter_needs_main_table(ts, filterTree, query)) return -1;
  ConfigNode* fromMain = ts->gs->root->GetSubnode(ts, "internal.query_from_main_table", false, false, false, true);
  if (fromMain != nullptr && fromMain->GetBoolValue(ts)) return -1;
  const uint64_t mainTableKinds =
      ReportQueryInfo::rawRowsQuery | ReportQueryInfo::removeDataQuery | ReportQueryInfo::sessionQuery;
  // Repeats the removal test for a query without a filter, where filter_needs_main_table returned
  // false.
  if ((query->flags & mainTableKinds) != 0) return -1;

  GroupVotes votes(ts);
  DatabaseFieldsInfo* fields = get_database_fields_info(ts);
  int64_t numberOfFields = fields->GetNumberOfFields();
  std::vector<uint8_t> filterFields(static_cast<size_t>(numberOfFields), 0);
  mark_filter_fields(ts, filterTree, filterFields.data(), numberOfFields);
  for (int64_t i = 0; i < numberOfFields; i++) {
    // Marks are per field, so a field tested by several conditions votes once.
    if (filterFields[static_cast<size_t>(i)] != 0) votes.VoteOnField(i);
  }

  bool forceMainTable = false;
  if (header != nullptr) {
    int64_t columns = header->NumNodes(ts);
    for (int64_t c = 0; c < columns; c++) {
      ConfigNode* column = header->GetSubnodeByNumber(ts, c);
      // An expression column casts no vote, and its field name is not checked.
      if (column->GetSubnode(ts, "is_expression", false, true, false, false)->GetBoolValue(ts)) continue;
      sstring name(column->GetSubnode(ts, "field_name", false, true, false, false)->GetStringValue(ts));
      int64_t field = get_database_field_num(ts, name.text);
      if (field == -1) {
        RAISE_MESSAGE(ts, (sstring("Unknown database field '") + EscapeForMessage(name) + "' in " +
                           EscapeForMessage(sstring(header->GetFullName(ts))))
                              .text);
      }
      ConfigNode* level = column->GetSubnode(ts, "subitems_level", false, false, false, false);
      if (level != nullptr && level->GetIntValue(ts) == -2) {
        // Every row's own time: only the main table has it. The other columns are still
        // checked for unknown fields.
        forceMainTable = true;
        continue;
      }
      votes.VoteOnField(field);
    }
  } else {
    // Every field the totals read: a group without one of them cannot answer.
    for (int64_t i = 0; i < numberOfFields; i++) {
      int32_t code = fields->GetFieldInfo(ts, i)->GetAggregationOperator(ts);
      if ((code >= AGGREGATION_INT_SUM && code <= AGGREGATION_COUNT) || code == AGGREGATION_INT64_SUM)
        votes.VoteOnField(i);
    }
  }
  // Tested only after the loop, so that an unknown field in a later column still raises its error.
  if (forceMainTable) return -1;

  int64_t chosen = -1;
  // Only a strictly smaller group displaces the one chosen, so the lowest number wins a tie:
  // usable groups 0, 1 and 2 with 5, 3 and 3 fields give 1.
  for (size_t j = 0; j < votes.groups.size(); j++) {
    XrefGroupInfo* group = votes.groups[j];
    // A vote still at 0 means that no field was voted on; if that holds for every group, the
    // result stays -1.
    if (group->disabled || votes.votes[j] != 1) continue;
    int64_t number = static_cast<int64_t>(j);
    if (chosen == -1) {
      if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q')))
        *debug << "Using xref " << number << " because it has all the fields we need\n";
      chosen = number;
    } else if (group->numberOfFields < votes.groups[static_cast<size_t>(chosen)]->numberOfFields) {
      if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('Q')))
        *debug << "Using xref " << number << " because it's simpler than xref " << chosen << "\n";
      chosen = number;
    }
  }
  return chosen;
}
