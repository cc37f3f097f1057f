/*
 * Puts database filters into run order, groups them into partitions that share one row order, and
 * carries their variables from one run to the next. OrderDatabaseFilters produces a list in which
 * a filter comes after those its conditions name, and ChooseDatabaseFilterPartitions walks that
 * list to fill the partitions. The variables live in holder nodes on the thread, indexed by the
 * filter's position in the configuration and not by run order. ResetDatabaseFilterVariables must
 * make the holders before InitializeDatabaseFilterVariables fills them;
 * SaveDatabaseFilterVariables writes the values to the database info node, where the next
 * initialization looks them up by filter and variable name.
 */
#include "database/database_filters.h"

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/write_database.h"
#include "log/log_fields_info.h"

namespace {

// Chains of preceded_by_database_filter deeper than this are refused rather than
// followed (each level is a stack frame).
const int64_t kMaxPrecedingDepth = 1000;

// Callers test the result for null before writing, so the debug text is put together only when
// there is a stream to take it.
std::ostream* FilterDebug(ThreadStruct* ts) { return ts->DebugLine(DebugCategoryOfLetter('h')); }

// A direct subnode, or null.
ConfigNode* Child(ThreadStruct* ts, ConfigNode* node, const char* name) {
  // Null in gives null out, so look-ups can be chained: with no saved database_filters node, the
  // look-up of a filter in it and of a variable in that filter both give null.
  if (node == nullptr) return nullptr;
  return node->FindDirectSubnode(ts, name, strlen(name));
}

// A key the configuration must have: the configuration lookup error when it is missing.
ConfigNode* RequiredKey(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->GetSubnode(ts, name, false, true, false, false);
}

sstring KeyTextDatabaseFilters(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return sstring(RequiredKey(ts, node, name)->GetStringValue(ts));
}

// A condition without a type is a configuration error here, not merely a mismatch.
bool ConditionIs(ThreadStruct* ts, ConfigNode* condition, const char* type) {
  return strcmp(RequiredKey(ts, condition, "type")->GetStringValue(ts), type) == 0;
}

// The filters' conditions node, or null when it has none.
ConfigNode* Conditions(ThreadStruct* ts, ConfigNode* filter) {
  ConfigNode* conditions = filter->GetSubnode(ts, "conditions", false, false, false, false);
  if (conditions != nullptr) conditions->NumNodes(ts);  // loaded, so SubnodeAt sees them
  return conditions;
}

// A missing filters node counts as zero filters, so the loops over it do nothing. The NumNodes
// call also comes before the SubnodeAt calls that rely on the subnodes being loaded.
int64_t FilterCount(ThreadStruct* ts, ConfigNode* filters) { return filters == nullptr ? 0 : filters->NumNodes(ts); }

// False without globals, without a command line, or when the command line has no force_rebuild.
bool ForceRebuild(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->commandLine == nullptr) return false;
  ConfigNode* force = gs->commandLine->GetSubnode(ts, "force_rebuild", false, false, false, false);
  return force != nullptr && force->GetBoolValue(ts);
}

bool IsListed(const std::vector<DatabaseFilterOrderEntry>& order, const sstring& name) {
  for (const DatabaseFilterOrderEntry& entry : order)
    if (entry.name == name) return true;
  return false;
}

// Depth first: the filters named by preceded_by_database_filter conditions are placed by recursion
// before the filter itself is appended. If A is preceded by B and B by C, asking for A appends C,
// B, A. The placing list holds the names on the current path, from the filter first asked for down
// to the one being placed; order holds those already finished.
void AddInOrder(ThreadStruct* ts, ConfigNode* filters, std::vector<DatabaseFilterOrderEntry>& order,
                const sstring& name, std::vector<sstring>& placing) {
  // Finished filters are skipped, so one that several others name as predecessor is placed once,
  // at the earliest point it is needed.
  if (IsListed(order, name)) return;
  // A filter met again while its own predecessors are being placed: the conditions go
  // round in a circle, which would otherwise recurse without end.
  for (size_t k = 0; k < placing.size(); k++) {
    if (placing[k] != name) continue;
    // The message shows only the circle, not the path leading to it: with A, B, C being placed and
    // B met again, k is 1 and the text is "B -> C -> B".
    sstring circle;
    for (size_t j = k; j < placing.size(); j++) circle += placing[j] + " -> ";
    circle += name;
    SetErrorParameter(ts, 1, circle);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_FILTER_CYCLE");
  }
  if (static_cast<int64_t>(placing.size()) >= kMaxPrecedingDepth) {
    SetErrorParameter(ts, 1, name);
    SetErrorParameter(ts, 2, DecimalText(kMaxPrecedingDepth));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_DATABASE_FILTERS_NESTED_TOO_DEEPLY");
  }
  // Must be on the path before the conditions are read, or a filter that names itself as
  // predecessor would not be noticed.
  placing.push_back(name);
  bool found = false;
  int64_t count = FilterCount(ts, filters);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* filter = filters->SubnodeAt(i);
    if (name != filter->GetName()) continue;
    found = true;
    // Stays 0 without a lookback condition; with several, the last one read counts.
    int64_t lookbackRows = 0;
    ConfigNode* conditions = Conditions(ts, filter);
    for (int64_t c = 0; conditions != nullptr && c < conditions->SubnodeCount(); c++) {
      ConfigNode* condition = conditions->SubnodeAt(c);
      if (ConditionIs(ts, condition, "preceded_by_database_filter")) {
        AddInOrder(ts, filters, order, KeyTextDatabaseFilters(ts, condition, "database_filter"), placing);
      } else if (ConditionIs(ts, condition, "lookback")) {
        lookbackRows = RequiredKey(ts, condition, "rows")->GetInt64Value(ts);
      }
    }
    // Appended only after the loop over the conditions, when the predecessors are already in the
    // list. The filter number is the position in the configuration, by which the partitions refer
    // to the filter.
    DatabaseFilterOrderEntry entry;
    entry.filterNumber = static_cast<uint64_t>(i);
    entry.name = name;
    entry.lookbackRows = lookbackRows;
    order.push_back(entry);
  }
  // Taken off the path so that a later branch can name this filter again without it looking like a
  // circle. When an error is raised instead, the list is dropped with the call that owns it.
  placing.pop_back();
  // Reached when a preceded_by_database_filter condition names a filter that the configuration
  // does not have.
  if (!found) {
    RAISE_MESSAGE(
        ts, (sstring("Internal: Didn't find database filter '") + EscapeForMessage(name) + "' during filter ordering").text);
  }
}

// A new variable node of the condition's type holding its initial value.
ConfigNode* NewVariable(ThreadStruct* ts, ConfigNode* condition, const sstring& variableName,
                        const sstring& variableType) {
  // The node returned has no parent and belongs to the caller until it is added to a holder.
  ConfigNode* variable = nullptr;
  if (variableType == "int") {
    variable = new_int_value_node(ts, RequiredKey(ts, condition, "initial_value")->GetInt64Value(ts));
  } else if (variableType == "uint") {
    // Read before the node is made, so a missing initial_value raises without leaving a node
    // behind.
    uint64_t value = RequiredKey(ts, condition, "initial_value")->GetUInt64Value(ts);
    variable = new_ConfigNode_named(ts, nullptr, variableName.text);
    variable->nodeType = CONFIG_NODE_UINT;
    variable->valueWord.u = 0;
    variable->SetUIntValue(ts, value);
  } else if (variableType == "string") {
    variable = new_string_value_node(ts, KeyTextDatabaseFilters(ts, condition, "initial_value").text);
  } else if (variableType == "bool") {
    variable = new_bool_value_node(ts, RequiredKey(ts, condition, "initial_value")->GetBoolValue(ts));
  } else if (variableType == "node") {
    // A node variable starts out referring to an empty node of the same name; initial_value is not
    // read for this type here. The target is not a subnode of the variable, so it is recorded on
    // the thread along with its incarnation.
    ConfigNode* target = new_string_value_node(ts, "");
    target->SetName(ts, variableName.text);
    ts->databaseFilterVariableTargets.emplace_back(target, target->incarnation);
    variable = new_node_value_node(ts, target);
  } else {
    RAISE_MESSAGE(ts, (sstring("unsupported variable type: ") + EscapeForMessage(variableType)).text);
  }
  variable->parentNode = nullptr;
  variable->SetName(ts, variableName.text);
  return variable;
}

// What is saved for a variable: a copy of its value, or for a node variable a copy of
// the node it refers to (an empty node when the expression left it referring to none),
// named like the variable.
ConfigNode* SavedCopy(ThreadStruct* ts, ConfigNode* variable) {
  ConfigNode* copy = nullptr;
  if (variable->nodeType != CONFIG_NODE_NODE) {
    copy = variable->Clone(ts);
  } else if (ConfigNode* target = variable->ReferencedNode()) {
    copy = target->Clone(ts);
  } else {
    copy = new_string_value_node(ts, "");
  }
  copy->parentNode = nullptr;
  // The name is the key by which the next run finds the value again.
  copy->SetName(ts, variable->GetName());
  return copy;
}

// Takes the value the previous run saved, when there is one.
void RestoreVariable(ThreadStruct* ts, ConfigNode* variable, ConfigNode* saved) {
  if (variable->nodeType == CONFIG_NODE_NODE) {
    // The variable gets a clone, so filter code that changes the node during this run does not
    // change the saved tree. The clone takes the place of the empty target that NewVariable made,
    // and is recorded on the thread in the same way.
    ConfigNode* copy = saved->Clone(ts);
    copy->parentNode = nullptr;
    copy->SetName(ts, variable->GetName());
    ts->databaseFilterVariableTargets.emplace_back(copy, copy->incarnation);
    variable->SetNodeValue(ts, copy);
    return;
  }
  variable->CopyValueFrom(ts, saved);
}

}  // namespace

// ---------------------------------------------------------------------------
// Run order

void AddDatabaseFilterInOrder(ThreadStruct* ts, ConfigNode* filters, std::vector<DatabaseFilterOrderEntry>& order,
                              const sstring& name) {
  // Each request starts with an empty path, while order carries over from call to call and keeps
  // filters from being placed twice.
  std::vector<sstring> placing;
  AddInOrder(ts, filters, order, name, placing);
}

// Configuration order is kept except where a predecessor has to move ahead. With filters a, b, c
// numbered 0, 1, 2 and a preceded by c, the result is c (2), a (0), b (1); the later request for c
// finds it listed and adds nothing.
void OrderDatabaseFilters(ThreadStruct* ts, ConfigNode* filters, std::vector<DatabaseFilterOrderEntry>& order) {
  int64_t count = FilterCount(ts, filters);
  for (int64_t i = 0; i < count; i++) AddDatabaseFilterInOrder(ts, filters, order, sstring(filters->SubnodeAt(i)->GetName()));
}

// ---------------------------------------------------------------------------
// Variables

void ResetDatabaseFilterVariables(ThreadStruct* ts, int64_t count) {
  ts->ReleaseDatabaseFilterVariableNodes();
  // Cleared together with the release so that no holder of an earlier run stays current.
  ts->databaseFilterVariables = nullptr;
  // One holder per filter, even for a filter without variables, so that the index of a holder is
  // the filter's number.
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* node = new_string_value_node(ts, "");
    node->SetName(ts, "variables");
    ts->databaseFilterVariablesByFilter.push_back(node);
  }
}

// Values come from the saved copy when there is one, otherwise from the condition's initial_value.
void InitializeDatabaseFilterVariables(ThreadStruct* ts, ConfigNode* filters) {
  int64_t count = FilterCount(ts, filters);
  if (static_cast<int64_t>(ts->databaseFilterVariablesByFilter.size()) < count) {
    RAISE_MESSAGE(ts, "Internal: database filter variables were not made for every filter");
  }
  bool force = ForceRebuild(ts);
  ConfigNode* saved = nullptr;
  // On a forced rebuild saved stays null, so the look-ups below find nothing and the variables
  // keep their initial values.
  if (!force) {
    ConfigNode* info = GetDatabaseInfoHolder()->GetDatabaseInfoNode(ts);
    saved = Child(ts, info, "database_filters");
  }
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* filter = filters->SubnodeAt(i);
    ConfigNode* variables = ts->databaseFilterVariablesByFilter[static_cast<size_t>(i)];
    ConfigNode* savedFilter = Child(ts, saved, filter->GetName());
    ConfigNode* conditions = Conditions(ts, filter);
    for (int64_t c = 0; conditions != nullptr && c < conditions->SubnodeCount(); c++) {
      ConfigNode* condition = conditions->SubnodeAt(c);
      if (!ConditionIs(ts, condition, "variable")) continue;
      sstring variableName = KeyTextDatabaseFilters(ts, condition, "variable_name");
      sstring variableType = KeyTextDatabaseFilters(ts, condition, "variable_type");
      ConfigNode* variable = NewVariable(ts, condition, variableName, variableType);
      // Until it is added to the holder nothing else owns the variable, so an error while it is
      // being completed has to delete it here.
      try {
        // The flag becomes a subnode of the variable, where PrepareFilterCellColumn looks for it:
        // a true flag lets a cell built-in find its column once, when its code is compiled,
        // instead of on every call.
        if (ConfigNode* constant = Child(ts, condition, "constant")) {
          ConfigNode* flag = new_bool_value_node(ts, constant->GetBoolValue(ts));
          flag->SetName(ts, "constant");
          variable->AddSubnode(ts, flag);
        }
        if (ConfigNode* savedVariable = Child(ts, savedFilter, variableName.text))
          RestoreVariable(ts, variable, savedVariable);
      } catch (...) {
        delete_ConfigNode(ts, variable);
        throw;
      }
      variables->AddSubnode(ts, variable);
    }
  }
}

// Writes to database_filters, then filter name, then variable name, the same path that
// InitializeDatabaseFilterVariables reads. Saved values of variables that are no longer declared
// are left in place.
void SaveDatabaseFilterVariables(ThreadStruct* ts, ConfigNode* filters) {
  DatabaseInfoHolder* holder = GetDatabaseInfoHolder();
  ConfigNode* info = holder->GetDatabaseInfoNode(ts);
  int64_t count = FilterCount(ts, filters);
  for (int64_t i = 0; i < count && i < static_cast<int64_t>(ts->databaseFilterVariablesByFilter.size()); i++) {
    ConfigNode* variables = ts->databaseFilterVariablesByFilter[static_cast<size_t>(i)];
    // A filter without variables gets no entry in the database info.
    if (variables->SubnodeCount() == 0) continue;
    const char* filterName = filters->SubnodeAt(i)->GetName();
    ConfigNode* saved = Child(ts, info, "database_filters");
    if (saved == nullptr) saved = new_ConfigNode_child_with_value(ts, info, "database_filters", true, true, "");
    ConfigNode* entry = Child(ts, saved, filterName);
    if (entry == nullptr) entry = new_ConfigNode_child_with_value(ts, saved, filterName, true, true, "");
    for (int64_t v = 0; v < variables->SubnodeCount(); v++) {
      ConfigNode* variable = variables->SubnodeAt(v);
      // The copy is made before the old value is deleted, so an error while cloning leaves the old
      // value in the tree.
      ConfigNode* copy = SavedCopy(ts, variable);
      if (ConfigNode* old = Child(ts, entry, variable->GetName())) entry->DeleteNode(ts, old);
      entry->AddSubnode(ts, copy);
    }
  }
  // Saved once, after the values of all the filters are in the tree.
  holder->Save(ts);
}

// ---------------------------------------------------------------------------
// Partitions

void ChooseDatabaseFilterPartitions(ThreadStruct* ts, ConfigNode* filters,
                                    const std::vector<DatabaseFilterOrderEntry>& order,
                                    std::vector<DatabaseFilterPartition>& partitions) {
  // Filters are taken in run order and each joins the first partition whose row order suits it.
  // For filters sorted by nothing, x, y and nothing: the first opens partition 0, the second gives
  // that partition the order x, the third opens partition 1 with y, and the fourth joins partition
  // 0.
  bool optimizeSeen = false;
  uint64_t optimizeNumber = 0;
  for (const DatabaseFilterOrderEntry& entry : order) {
    if (std::ostream* d = FilterDebug(ts))
      *d << "Picking partition for " << entry.name.text << " (" << entry.filterNumber << ")\n";
    if (entry.name == "internal_optimize") {
      if (std::ostream* d = FilterDebug(ts)) *d << "This is internal_optimize; we'll partition it later\n";
      // Only its number is kept; its own sort, lookback and separate_pass settings play no part.
      // It is appended at the very end, so that rows reach the cross-reference and index builds
      // after the other filters have worked on them.
      optimizeSeen = true;
      optimizeNumber = entry.filterNumber;
      continue;
    }
    ConfigNode* filter = filters->GetSubnodeByNumber(ts, static_cast<int64_t>(entry.filterNumber));

    // The filter's order: its sort condition's fields; "variable:<name>" stands for the
    // initial value of one of its variables (collected first, so a variable declared
    // after the sort condition serves it too).
    sstring clause;
    ConfigNode* conditions = Conditions(ts, filter);
    if (conditions != nullptr) {
      std::vector<std::pair<sstring, sstring>> variables;
      for (int64_t c = 0; c < conditions->SubnodeCount(); c++) {
        ConfigNode* condition = conditions->SubnodeAt(c);
        if (!ConditionIs(ts, condition, "variable")) continue;
        sstring name = KeyTextDatabaseFilters(ts, condition, "variable_name");
        // The configured initial value is used, not one saved by an earlier run, and a variable
        // without initial_value raises here even if no sort condition refers to it.
        sstring text = KeyTextDatabaseFilters(ts, condition, "initial_value");
        bool replaced = false;
        // When a name is declared twice, the later declaration replaces the earlier value.
        for (auto& [known, value] : variables)
          if (known == name) {
            value = text;
            replaced = true;
          }
        if (!replaced) variables.emplace_back(name, text);
      }
      for (int64_t c = 0; c < conditions->SubnodeCount(); c++) {
        ConfigNode* condition = conditions->SubnodeAt(c);
        if (!ConditionIs(ts, condition, "sort")) continue;
        // Text already in the clause means that an earlier sort condition supplied fields.
        if (!clause.IsEmpty()) {
          RAISE_MESSAGE(ts, (sstring("Database filter ") + EscapeForMessage(sstring(filter->GetName())) +
                             " has multiple sort conditions")
                                .text);
        }
        ConfigNode* fields = RequiredKey(ts, condition, "fields");
        int64_t fieldCount = fields->NumNodes(ts);
        for (int64_t f = 0; f < fieldCount; f++) {
          if (!clause.IsEmpty()) clause += ", ";
          sstring column = KeyTextDatabaseFilters(ts, fields->SubnodeAt(f), "column_name");
          // For example, fields "date_time" and "variable:key", where key has the initial value
          // "session_id", give the clause "date_time, session_id".
          if (column.StartsWith("variable:")) {
            sstring name(column.text + strlen("variable:"));
            const sstring* value = nullptr;
            for (const auto& [known, text] : variables)
              if (known == name) value = &text;
            // An empty value is refused like an unknown name, since it would leave a blank term in
            // the clause.
            if (value == nullptr || value->IsEmpty()) {
              RAISE_MESSAGE(ts,
                            (sstring("Unknown variable in database filter sort clause: ") + EscapeForMessage(name) + "\n")
                                .text);
            }
            column = *value;
          }
          clause += column;
        }
      }
    }
    if (std::ostream* d = FilterDebug(ts)) *d << "orderByClause=" << clause.text << "\n";

    DatabaseFilterPartition* chosen = nullptr;
    size_t chosenIndex = 0;
    // With separate_pass the search of the existing partitions is skipped, so chosen stays null
    // and a new partition is opened below.
    ConfigNode* separate = filter->GetSubnode(ts, "separate_pass", false, false, false, false);
    if (separate != nullptr && separate->GetBoolValue(ts)) {
      if (std::ostream* d = FilterDebug(ts))
        *d << "Keeping database filter in its own partition because separate_pass=true\n";
    } else {
      for (size_t i = 0; i < partitions.size() && chosen == nullptr; i++) {
        DatabaseFilterPartition& partition = partitions[i];
        // Clauses are compared as text, so "a, b" and "b, a" are different orders. A filter
        // without a sort accepts whatever order the partition has.
        if (clause.IsEmpty() || partition.orderBy == clause) {
          if (std::ostream* d = FilterDebug(ts))
            *d << "Partition " << i << " has what we need: '" << clause.text << "'\n";
        } else if (partition.orderBy.IsEmpty()) {
          // The filters already in an unsorted partition asked for no order, so the partition can
          // take this one without disturbing them.
          partition.orderBy = clause;
          if (std::ostream* d = FilterDebug(ts)) *d << "Modified partition " << i << " to use '" << clause.text << "'\n";
        } else {
          continue;
        }
        chosen = &partition;
        chosenIndex = i;
      }
    }
    if (chosen == nullptr) {
      partitions.emplace_back();
      chosenIndex = partitions.size() - 1;
      // Taken after the vector has grown, because growing may move the elements. The pointer is
      // used only within this pass of the loop, before another partition can be added.
      chosen = &partitions.back();
      chosen->orderBy = clause;
      if (std::ostream* d = FilterDebug(ts))
        *d << "Created new partition " << chosenIndex << " for '" << clause.text << "'\n";
    }
    // Since the filters arrive in run order, the numbers within a partition are in run order too.
    chosen->filterNumbers.push_back(entry.filterNumber);
    if (std::ostream* d = FilterDebug(ts))
      *d << "Added filter " << entry.filterNumber << " to partition " << chosenIndex << "\n";
    // The partition keeps the largest lookback of its filters: 5, 20 and 10 rows give 20.
    if (entry.lookbackRows > chosen->lookbackRows) chosen->lookbackRows = entry.lookbackRows;
  }

  if (!optimizeSeen) return;
  // True only when internal_optimize is the sole filter; its partition then has no sort order and
  // no lookback.
  if (partitions.empty()) {
    partitions.emplace_back();
    if (std::ostream* d = FilterDebug(ts)) *d << "Created single partition for internal_optimize\n";
  }
  if (std::ostream* d = FilterDebug(ts)) *d << "Adding internal_optimize to the end of the last partition\n";
  partitions.back().filterNumbers.push_back(optimizeNumber);
}
