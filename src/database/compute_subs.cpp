// Reading a field's item tree from its subitem table: an item's direct subitems, the
// leaves under an item, the whole tree as configuration nodes or as printed text.
//
// The tree comes from the back end, so a damaged table may hold a cycle or an item
// reached twice. Every walk here is iterative and visits each item at most once: an
// item met again raises the corrupt-database error instead of looping or recursing
// without end.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/sql_query_result.h"
#include "tables/itemnums.h"

namespace {

[[noreturn]] void RaiseCorrupt(ThreadStruct* ts, const char* what, int64_t item) {
  RaiseMessage(ts,
               EscapeForMessage(sstring("Internal: Database is corrupt; ") + what + " '" + DecimalText(item) +
                                "' is its own grandparent")
                   .text,
               __FILE__, __LINE__);
}

}  // namespace

void SQLDatabase::GetSubitems(std::vector<int64_t>& result, ThreadStruct* ts, int64_t databaseFieldNum,
                              int64_t itemNum) {
  result.clear();
  SQLConnection* connection = GetSQLConnection(ts);
  sstring table = SubitemsTableName(ts, databaseFieldNum);
  std::unique_ptr<SQLQueryResult> rows(connection->RunQuery(
      ts, sstring("select subitem from ") + table + " where superitem = " + DecimalText(itemNum) + " order by subitem",
      __FILE__, __LINE__));
  if (rows == nullptr) return;
  while (SQLQueryResultRow* row = rows->FetchRow(ts)) result.push_back(row->GetColumnAsInt64(0));
}

int64_t Database::GetFirstSubitem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  GetSubitems(subitemsCache, ts, databaseFieldNum, itemNum);
  subitemsCursor = subitemsCache.empty() ? 0 : 1;
  return subitemsCache.empty() ? 0 : subitemsCache[0];
}

bool Database::HasSubitems(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  return GetFirstSubitem(ts, databaseFieldNum, itemNum) != 0;
}

std::vector<int64_t> Database::BottomLevelSubitems(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum,
                                                   int64_t guard) {
  if (databaseFieldNum == -1)
    RAISE_MESSAGE(ts, "Internal: Database::BottomLevelSubitems() called with dbfieldnum == -1");
  std::vector<int64_t> leaves;
  // Depth first, in the order the subitem queries give: a stack of the items still to
  // look at. The item itself and the guard (its super item) count as met, so a subitem
  // that leads back to either is found at once.
  std::vector<int64_t> pending;
  std::unordered_set<int64_t> seen;
  seen.insert(itemNum);
  if (guard != 0) seen.insert(guard);
  GetSubitems(subitemsCache, ts, databaseFieldNum, itemNum);
  for (auto it = subitemsCache.rbegin(); it != subitemsCache.rend(); ++it) pending.push_back(*it);
  std::vector<int64_t> subs;
  while (!pending.empty()) {
    int64_t next = pending.back();
    pending.pop_back();
    GetSubitems(subs, ts, databaseFieldNum, next);
    subitemsCache = subs;
    if (subs.empty()) {
      // A leaf met before is one the tree reaches twice.
      if (!seen.insert(next).second) RaiseCorrupt(ts, "item", next);
      leaves.push_back(next);
      continue;
    }
    if (!seen.insert(next).second) RaiseCorrupt(ts, "directSubitem", next);
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(*it);
  }
  return leaves;
}

int64_t Database::GetFirstBottomLevelSubitem(ThreadStruct* ts, int64_t databaseFieldNum, int64_t itemNum) {
  bottomLevelSubitemsCache = BottomLevelSubitems(ts, databaseFieldNum, itemNum, 0);
  bottomLevelSubitemsCursor = 0;
  return GetNextBottomLevelSubitem();
}

int64_t Database::GetNextBottomLevelSubitem() {
  if (bottomLevelSubitemsCursor >= static_cast<int64_t>(bottomLevelSubitemsCache.size())) return 0;
  return bottomLevelSubitemsCache[static_cast<size_t>(bottomLevelSubitemsCursor++)];
}

void SQLDatabase::GetFieldHierarchy(ThreadStruct* ts, const char* fieldName, ConfigNode* result) {
  int64_t field = get_database_field_num(ts, fieldName);
  if (field < 0) {
    SetErrorParameter(ts, 1, EscapeForMessage(sstring(fieldName)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_DATABASE_FIELD_NAME");
  }
  UpdateHierarchyTables(ts, field, false);
  struct Pending {
    int64_t item;
    ConfigNode* node;
  };
  std::vector<Pending> pending{{1, result}};
  std::unordered_set<int64_t> seen{1};
  std::vector<int64_t> subs;
  while (!pending.empty()) {
    Pending next = pending.back();
    pending.pop_back();
    GetSubitems(subs, ts, field, next.item);
    std::vector<Pending> children;
    for (int64_t sub : subs) {
      if (!seen.insert(sub).second) RaiseCorrupt(ts, "directSubitem", sub);
      sstring name = DecimalText(sub);
      ConfigNode* child = next.node->FindDirectSubnode(ts, name.text, static_cast<size_t>(name.length));
      if (child == nullptr) child = new_ConfigNode_child(ts, next.node, name.text, true, true);
      child->SetInt64Value(ts, sub);
      children.push_back({sub, child});
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
}

void print_hierarchy(ThreadStruct* ts, int64_t databaseFieldNum, std::ostream& out) {
  Database* database = get_database(ts);
  database->UpdateHierarchyTables(ts, databaseFieldNum, false);
  sstring fieldName = get_database_fields_info(ts)->GetFieldInfo(ts, databaseFieldNum)->GetName(ts);
  const bool showNumbers = ts->useSQLDatabase == 0;
  auto text = [&](int64_t item) {
    const char* t = database->GetItemFromNum(ts, databaseFieldNum, item);
    std::string line = std::string("\"") + (t != nullptr ? t : "") + "\"";
    if (showNumbers) line += std::string(" (") + DecimalText(item).text + ")";
    return line;
  };
  out << "Hierarchy for " << fieldName.text << ":\n";
  std::vector<int64_t> pending{1};
  std::unordered_set<int64_t> seen{1};
  std::vector<int64_t> subs;
  while (!pending.empty()) {
    int64_t item = pending.back();
    pending.pop_back();
    database->GetSubitems(subs, ts, databaseFieldNum, item);
    if (subs.empty()) continue;
    out << "Sub" << fieldName.text << "s of " << text(item) << ":\n";
    for (int64_t sub : subs) {
      if (!seen.insert(sub).second) RaiseCorrupt(ts, "directSubitem", sub);
      out << "  " << text(sub) << "\n";
    }
    out << "\n";
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) pending.push_back(*it);
  }
}
