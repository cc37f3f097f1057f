/*
 * Finds, creates and updates subnodes of config nodes for the table classes, and raises messages
 * and runs clean-up steps on the thread's error state. The four setters share one path: look up
 * the old subnode, return false if it already stands for the value, else build a fresh node and
 * let PutValueNode swap it in. A true result therefore means the tree was changed.
 */
#include "tables/table_support.h"

#include <cstring>
#include <sstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/database_paths.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tables/table_stand_ins.h"

void RaiseTableMessage(ThreadStruct* ts, const sstring& text, const char* sourceFile,
                       int64_t sourceLine) {
  RaiseMessage(ts, EscapeExpressionMarkers(text).text, sourceFile, sourceLine);
}

bool RunQuietly(ThreadStruct* ts, const std::function<void()>& step) {
  // The error state is copied before the step runs, because a failing step overwrites these same
  // fields.
  std::string stream = ts->errorStream != nullptr ? ts->errorStream->str() : std::string();
  sstring traceback = ts->errorTraceback;
  sstring sourceFile = ts->errorSourceFile;
  int64_t sourceLine = ts->errorSourceLine;
  try {
    step();
    return true;
  } catch (const sstring&) {
    // Only a thrown sstring is swallowed; another exception type passes through with nothing
    // restored. The stream is emptied and then written to, rather than set with str(stream), so
    // that later output is appended after the old message instead of overwriting it.
    if (ts->errorStream != nullptr) {
      ts->errorStream->str(std::string());
      *ts->errorStream << stream;
    }
    ts->errorTraceback = traceback;
    ts->errorSourceFile = sourceFile;
    ts->errorSourceLine = sourceLine;
    return false;
  }
}

ConfigNode* FindTableNode(ThreadStruct* ts, ConfigNode* node, const char* name) {
  if (node == nullptr) return nullptr;
  if (!node->loaded) node->Load(ts);
  return node->FindDirectSubnode(ts, name, strlen(name));
}

ConfigNode* EnsureTableNode(ThreadStruct* ts, ConfigNode* node, const char* name) {
  ConfigNode* child = FindTableNode(ts, node, name);
  if (child != nullptr) return child;
  // Here node must not be null: the lookup above accepts null, but adding the child does not.
  child = new_ConfigNode_named(ts, node, name);
  node->AddSubnode(ts, child);
  return child;
}

namespace {

// Puts fresh in the place of the subnode called name (or appends it), named name.
void PutValueNode(ThreadStruct* ts, ConfigNode* node, const char* name, ConfigNode* fresh) {
  fresh->SetName(ts, name);
  ConfigNode* old = FindTableNode(ts, node, name);
  if (old == nullptr) {
    node->AddSubnode(ts, fresh);
    return;
  }
  // The old node is freed only after it has left the parent, so the parent never points at freed
  // memory.
  node->ReplaceSubnode(ts, old, fresh);
  delete_ConfigNode(ts, old);
}

bool HasNoSubnodes(ConfigNode* node) { return node->SubnodeCount() == 0; }

}  // namespace

bool SetTableIntNode(ThreadStruct* ts, ConfigNode* node, const char* name, int64_t value) {
  ConfigNode* old = FindTableNode(ts, node, name);
  // Number and text must both match: for 7, a node with the text "007" is replaced, while a string
  // node with the text "7" stays as it is. A node with subnodes is replaced too, and they go with
  // it.
  if (old != nullptr && HasNoSubnodes(old) && old->nodeType != CONFIG_NODE_BOOL &&
      old->GetInt64Value(ts) == value && strcmp(old->GetStringValue(ts), DecimalText(value).text) == 0)
    return false;
  PutValueNode(ts, node, name, new_int_value_node(ts, value));
  return true;
}

bool SetTableUInt64Node(ThreadStruct* ts, ConfigNode* node, const char* name, uint64_t value) {
  ConfigNode* old = FindTableNode(ts, node, name);
  if (old != nullptr && HasNoSubnodes(old) && old->nodeType != CONFIG_NODE_BOOL &&
      old->GetUInt64Value(ts) == value &&
      strcmp(old->GetStringValue(ts), UnsignedToTempString(ts, value)) == 0)
    return false;
  PutValueNode(ts, node, name, new_uint64_value_node(ts, value));
  return true;
}

bool SetTableBoolNode(ThreadStruct* ts, ConfigNode* node, const char* name, bool value) {
  ConfigNode* old = FindTableNode(ts, node, name);
  // Only the text counts, so a string node "true" is kept for true.
  if (old != nullptr && HasNoSubnodes(old) &&
      strcmp(old->GetStringValue(ts), value ? "true" : "false") == 0)
    return false;
  PutValueNode(ts, node, name, new_bool_value_node(ts, value));
  return true;
}

bool SetTableTextNode(ThreadStruct* ts, ConfigNode* node, const char* name, const char* value) {
  ConfigNode* old = FindTableNode(ts, node, name);
  // The type counts here: an integer node 7 is replaced when the text "7" is set.
  if (old != nullptr && HasNoSubnodes(old) && old->nodeType == CONFIG_NODE_STRING &&
      strcmp(old->GetStringValue(ts), value) == 0)
    return false;
  PutValueNode(ts, node, name, new_string_value_node(ts, value));
  return true;
}

namespace {

sstring ProfileServerText(ThreadStruct* ts, const char* key) {
  // Without globals, a profile or the key the text is empty, which leaves the bare main table name
  // in MainTableSQLName.
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return sstring();
  ConfigNode* node = profile->GetSubnode(ts, (sstring("database.options.server.") + key).text, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

}  // namespace

sstring MainTableSQLName(ThreadStruct* ts) {
  return ProfileServerText(ts, "sql_table_name_prefix") + get_main_table_name(ts) +
         ProfileServerText(ts, "sql_table_name_suffix");
}

int64_t VolatileIntegerSwitch(ThreadStruct* ts, const char* name, int64_t fallback) {
  if (ts->gs == nullptr || ts->gs->root == nullptr) return fallback;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, (sstring("volatile.") + name).text, false, false, false, true);
  // The fallback stands in only for a missing node; a node holding 0 gives 0.
  return node == nullptr ? fallback : node->GetInt64Value(ts);
}
