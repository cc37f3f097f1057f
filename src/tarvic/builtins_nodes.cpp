// Node-tree built-ins and the node sort.

#include "tarvic/builtins_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "config/read_command_line_config.h"
#include "config/read_config_file.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "tarvic/builtins_expand.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// "Evaluation error: " + key + " (at <file>:<line>)" raised for the call node.
[[noreturn]] void RaiseEvaluationErrorBuiltinsNodes(ThreadStruct* ts, ConfigNode* call, const char* key) {
  // The path is escaped and the key is not: callers pass a "$lang_messages." reference, which has
  // to keep its "$" to be one.
  std::string message = std::string("Evaluation error: ") + key;
  // A call node without a source node gives the message without its place.
  if (call->sourceNode != nullptr) {
    message += std::string(" (at ") + EscapeForMessage(call->sourceNode->GetFilePathname(ts)).text + ":" +
               std::to_string(call->sourceLine) + ")";
  }
  RAISE_MESSAGE(ts, message.c_str());
}

// The text of a parameter as the code wrote it, for messages.
std::string ParameterText(ThreadStruct* ts, ConfigNode* parameter) {
  // Only reads the parameter's nodes and evaluates nothing, so building an error message runs no
  // code. A parameter without a "type" subnode stands for its own value; otherwise its second
  // subnode is shown when that is a text, and failing that the type, as "type(...)".
  if (parameter->nodeType == CONFIG_NODE_NODE) return "(node)";
  ConfigNode* type = parameter->FindDirectSubnode(ts, "type", 4);
  if (type == nullptr) return parameter->GetStringValue(ts);
  ConfigNode* name = parameter->SubnodeCount() >= 2 ? parameter->SubnodeAt(1) : nullptr;
  if (name != nullptr && name->nodeType == CONFIG_NODE_STRING) return name->GetStringValue(ts);
  return std::string(type->GetStringValue(ts)) + "(...)";
}

[[noreturn]] void RaiseNullNode(ThreadStruct* ts, ConfigNode* call, ConfigNode* parameter, const char* builtin) {
  std::string message = std::string("NULL node in ") + builtin + "(); node name=" +
                        EscapeForMessage(sstring(ParameterText(ts, parameter).c_str())).text + "\n";
  RAISE_MESSAGE(ts, message.c_str());
}

// The node at path from the root when each of its names is a direct subnode of the node
// before it, which is then what GetNodeValue's look-up finds: below the root, every node
// on the way is read already, no data folder, and sends no look-up elsewhere (language
// modules, docs); and the root's own name is none it sends on (lang_...) or reads
// specially (root, *). Null otherwise, and for a miss: the look-up then decides, and
// reports what it does not find. A set_subnode_value('volatile.NAME', ...) in a loop
// names its node this way on every pass.
ConfigNode* FoundDirectlyFromRoot(ThreadStruct* ts, const char* path) {
  GlobalsStruct* g = ts->gs;
  // Null from here is never an error, only a sign that the caller must use the full look-up.
  if (g == nullptr || g->root == nullptr || !g->root->loaded) return nullptr;
  // Held until the return, so the whole walk sees one state of the tree.
  ConfigTreeLockHolder hold(ts);
  ConfigNode* at = g->root;
  const char* segment = path;
  for (;;) {
    const char* point = strchr(segment, '.');
    size_t length = point != nullptr ? static_cast<size_t>(point - segment) : strlen(segment);
    // Empty names, as in "a..b" or a path ending in ".", and "*" are left to the full look-up.
    if (length == 0 || (length == 1 && segment[0] == '*')) return nullptr;
    // These names are special directly below the root only: "lang_x.y" is turned away,
    // "volatile.lang_x" is not.
    if (at == g->root &&
        ((length >= 5 && memcmp(segment, "lang_", 5) == 0) || (length == 4 && memcmp(segment, "root", 4) == 0)))
      return nullptr;
    ConfigNode* next = at->FindDirectSubnode(ts, segment, length);
    // With "volatile.count", "volatile" is followed by a point and goes on to the tests below,
    // while "count" is the last name and is returned as found, or as null for a miss. The last
    // node is not tested, because nothing is looked up below it.
    if (next == nullptr || point == nullptr) return next;
    if (!next->loaded || next->fileType == CONFIG_FILE_DIRECTORY || next == g->root || next == g->currentLanguage ||
        next == g->docs || next == g->languages)
      return nullptr;
    at = next;
    segment = point + 1;
  }
}

// The node a node operand names: a reference's target, or the node at a text's dotted
// path from the root (the missing-node error when there is none). Anything that gives
// no node is an orderly error naming the built-in.
ConfigNode* NodeOperand(ThreadStruct* ts, ConfigNode* call, ConfigNode* parameter, const char* builtin) {
  // Read in place where it can be: the node is found before any other code runs.
  OperandValue value(ts, parameter, true);
  // Stays null for an empty text, a reference without a target and a value of another type, so all
  // of them end in the same error below.
  ConfigNode* node = nullptr;
  if (value->nodeType == CONFIG_NODE_NODE) {
    node = value->ReferencedNode();
  } else if (value->nodeType == CONFIG_NODE_STRING) {
    const char* path = value->GetStringValue(ts);
    if (path[0] != 0) {
      node = FoundDirectlyFromRoot(ts, path);
      if (node == nullptr) node = value->GetNodeValue(ts);
    }
  }
  // A reference can outlive its place in the tree, so a target marked as deleted is refused like a
  // missing one.
  if (node == nullptr || node->deleted) RaiseNullNode(ts, call, parameter, builtin);
  return node;
}

// Parameters count from 1. The node is borrowed: it belongs to its tree, and the built-ins change
// it in place. It is never null, which is why callers use it without a test.
ConfigNode* NodeParameter(ThreadStruct* ts, ConfigNode* call, int64_t n, const char* builtin) {
  return NodeOperand(ts, call, PositionalParameter(ts, call, n), builtin);
}

// Returns a string of its own, because the operand that holds the text ends with this function.
sstring NodeTextParameter(ThreadStruct* ts, ConfigNode* call, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, call, n), true);
  return sstring(value->GetStringValue(ts));
}

int64_t IntParameter(ThreadStruct* ts, ConfigNode* call, int64_t n) {
  OperandValue value(ts, PositionalParameter(ts, call, n), true);
  return value->GetInt64Value(ts);
}

// The path text of a parameter for the existence tests: a reference's full name.
std::string ExistenceText(ThreadStruct* ts, ConfigNode* value) {
  // A reference is tested by its name, not by its pointer, so a node outside the tree counts as
  // existing only when the root has something under that name. A reference without a target
  // becomes the path "NULL", looked up like any other.
  if (value->nodeType == CONFIG_NODE_NODE) {
    if (value->ReferencedNode() == nullptr) return "NULL";
    return value->ReferencedNode()->GetFullName(ts);
  }
  return value->GetStringValue(ts);
}

// Looks without creating: a miss gives null. An empty path counts as missing.
bool PathExists(ThreadStruct* ts, const std::string& path) {
  if (path.empty()) return false;
  return ts->gs->root->GetSubnode(ts, path.c_str(), false, false, false, true) != nullptr;
}

// Gives a node another type, its value converted (a node or table value starts empty).
void ConvertNodeType(ThreadStruct* ts, ConfigNode* node, uint32_t type) {
  // The value is left alone when the type is already the right one, so a node or table keeps its
  // content.
  if (node->nodeType == type) return;
  // The old value is copied first, because the node is emptied before the new value is written.
  NodeGuard old(ts, new_value_node_copy(ts, node));
  if (type == CONFIG_NODE_STRING) {
    node->AssignString(ts, old->GetStringValue(ts));
    return;
  }
  // Assigning an empty text gives up the old value through the node's own method. Only then are
  // the type and the raw fields written directly.
  node->AssignString(ts, "");
  node->nodeType = type;
  node->valueWord.u = 0;
  node->nodeValue = nullptr;
  if (type == CONFIG_NODE_FLOAT) node->valueWord.f = 0.0;
  // Only plain values are carried over. A node, table or data value has no counterpart in the
  // other types, so turning a table into an int leaves 0.
  if (type != CONFIG_NODE_NODE && type != CONFIG_NODE_TABLE && type != CONFIG_NODE_DATA &&
      old->nodeType != CONFIG_NODE_NODE && old->nodeType != CONFIG_NODE_TABLE && old->nodeType != CONFIG_NODE_DATA) {
    node->CopyValueFrom(ts, old.get());
  }
  // The fields above were written directly, so the change of generation has to be made by hand.
  // The text branch returns earlier and leaves it to AssignString.
  node->TouchGeneration();
}

// Takes the type and value of source (a node reference keeps its target).
void AssignTypeAndValue(ThreadStruct* ts, ConfigNode* node, ConfigNode* source) {
  // source must be a different node from node, since for any type but text the node is emptied
  // before source is read. The caller passes a value it has just evaluated.
  if (source->nodeType == CONFIG_NODE_STRING) {
    node->AssignString(ts, source->GetStringValue(ts));
    return;
  }
  node->AssignString(ts, "");
  // A uint value is stored as an int; the other types are taken as they are.
  node->nodeType = source->nodeType == CONFIG_NODE_UINT ? CONFIG_NODE_INT : source->nodeType;
  node->valueWord.u = 0;
  node->nodeValue = nullptr;
  if (source->nodeType == CONFIG_NODE_NODE) {
    node->SetNodeValue(ts, source->ReferencedNode());
  } else if (source->nodeType == CONFIG_NODE_TABLE) {
    node->SetTableValue(ts, source->GetTableValue(ts));
  } else {
    node->CopyValueFrom(ts, source);
  }
}

// True when candidate is node or lies below it.
bool IsSelfOrDescendant(ConfigNode* node, ConfigNode* candidate) {
  // Climbs from the candidate to the top of its tree, so the cost is its depth and not the size of
  // the subtree. A null candidate gives false.
  for (ConfigNode* p = candidate; p != nullptr; p = p->parentNode) {
    if (p == node) return true;
  }
  return false;
}

// Must run before the child is detached. Putting "a" below "a.b" climbs from "a.b" to "a", meets
// the child and raises; without this, the two would hang below each other, cut off from the root.
void RefuseCycle(ThreadStruct* ts, ConfigNode* parent, ConfigNode* child, const char* builtin) {
  if (IsSelfOrDescendant(child, parent)) {
    RAISE_MESSAGE(ts, (std::string("Internal: ") + builtin +
                       "() cannot put a node below itself or below one of its own subnodes")
                          .c_str());
  }
}

// The structural nodes the program holds pointers to; deleting one would leave them
// dangling.
bool IsBoundRoot(ThreadStruct* ts, ConfigNode* node) {
  GlobalsStruct* g = ts->gs;
  // Some of these may be unset, which is why null entries are skipped below.
  ConfigNode* const roots[] = {g->root,          g->profiles,       g->preferences,     g->languages,
                               g->currentLanguage, g->englishLanguage, g->docs,          g->currentDocs,
                               g->englishDocs,   g->commandLine,    g->internal,        g->volatileRoot,
                               g->templates,     g->progressTemplates, g->schedule,     g->databaseRoot,
                               g->actionParameters, g->volatileLocal, g->currentContext};
  for (ConfigNode* r : roots) {
    if (r != nullptr && r == node) return true;
  }
  return false;
}

// Deletes nothing itself. It refuses the bound nodes and drops a current profile that is about to
// go; the caller then removes the node. Other built-ins call it on a bound node just for the
// error.
void DeleteFromTree(ThreadStruct* ts, ConfigNode* node) {
  if (IsBoundRoot(ts, node)) {
    // Set before the raise, because the message refers to it as $volatile.param1.
    SetErrorParameter(ts, 1, sstring(node->GetFullName(ts)));
    RAISE_MESSAGE(ts, "Internal: delete_node() cannot delete the working node $volatile.param1");
  }
  // The profile being deleted stops being current.
  if (ts->gs->currentProfile != nullptr && IsSelfOrDescendant(node, ts->gs->currentProfile))
    ts->gs->currentProfile = nullptr;
}

// ---- Built-ins ----

ConfigNode* builtin_node_name(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return new_string_value_node(ts, NodeParameter(ts, node, 1, "node_name")->GetName());
}

ConfigNode* builtin_node_exists(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  return new_bool_value_node(ts, PathExists(ts, ExistenceText(ts, value.get())));
}

ConfigNode* builtin_node_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // A copy, so freeing the result leaves the node in the tree alone.
  return new_value_node_copy(ts, NodeParameter(ts, node, 1, "node_value"));
}

// The target must exist: a missing one raises, where set_subnode_value creates the subnode it is
// given.
ConfigNode* builtin_set_node_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "set_node_value");
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  target->CopyValueFrom(ts, value.get());
  // save_changes decides by the modified marks what to write, so a change without its mark could
  // be left out of the files.
  target->MarkModified(ts, true, false);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_set_subnode_value(ThreadStruct* ts, ConfigNode* node, EvaluationFlags* flags) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "subnode_value");
  sstring name = NodeTextParameter(ts, node, 2);
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  // The subnode is created only after the value has been evaluated, so a value that raises leaves
  // no empty subnode behind.
  ConfigNode* subnode = parent->GetSubnode(ts, name.text, false, false, true, true);
  AssignTypeAndValue(ts, subnode, value.get());
  subnode->MarkModified(ts, true, false);
  return EmptyResult(ts, flags);
}

// Gives null for a type it does not know, which node_type turns into an internal error.
const char* TypeName(uint32_t type) {
  switch (type) {
    case CONFIG_NODE_STRING: return "string";
    case CONFIG_NODE_BOOL: return "bool";
    case CONFIG_NODE_INT: return "int";
    case CONFIG_NODE_UINT: return "uint";
    // Arithmetic and declared int locals are 64-bit: they are the language's "int".
    case CONFIG_NODE_INT64: return "int";
    case CONFIG_NODE_UINT64: return "uint64";
    case CONFIG_NODE_FLOAT: return "float";
    case CONFIG_NODE_TABLE: return "table";
    case CONFIG_NODE_DATA: return "data";
    case CONFIG_NODE_NODE: return "node";
    default: return nullptr;
  }
}

ConfigNode* builtin_node_type(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "node_type");
  const char* name = TypeName(target->nodeType);
  if (name == nullptr) {
    // The message has no details of its own, so the place in this source goes into the error
    // parameter before the raise.
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + sstring(std::to_string(__LINE__).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
  return new_string_value_node(ts, name);
}

ConfigNode* builtin_set_node_type(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "set_node_type");
  sstring name = NodeTextParameter(ts, node, 2);
  static const struct {
    const char* name;
    uint32_t type;
  } kTypes[] = {{"string", CONFIG_NODE_STRING}, {"uint64", CONFIG_NODE_UINT64}, {"int", CONFIG_NODE_INT},
                {"uint", CONFIG_NODE_UINT},     {"bool", CONFIG_NODE_BOOL},     {"float", CONFIG_NODE_FLOAT},
                {"node", CONFIG_NODE_NODE},     {"table", CONFIG_NODE_TABLE}};
  // A name that is not in the table, "data" for one, makes the node a string. "int" sets the plain
  // int type, though node_type also reports a 64-bit integer as "int".
  uint32_t type = CONFIG_NODE_STRING;
  for (const auto& t : kTypes) {
    if (strcmp(name.text, t.name) == 0) {
      type = t.type;
      break;
    }
  }
  ConvertNodeType(ts, target, type);
  return new_string_value_node(ts, "");
}

sstring WrittenNode(ThreadStruct* ts, ConfigNode* target, bool showTypes) {
  return target->ToConfigString(ts, sstring(), false, true, nullptr, showTypes ? static_cast<uint32_t>(CFG_WRITE_TYPE_TAGS) : 0u);
}

ConfigNode* builtin_node_as_string(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard value(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  bool showTypes = false;
  // A call node has one subnode more than it has parameters, so 3 means that the optional second
  // parameter was given. The counts in clone_node and sort follow the same rule.
  if (node->SubnodeCount() == 3) {
    NodeGuard flag(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
    showTypes = flag->GetBoolValue(ts);
  }
  if (value->nodeType == CONFIG_NODE_NODE) {
    ConfigNode* target = value->ReferencedNode();
    if (target == nullptr) RaiseNullNode(ts, node, PositionalParameter(ts, node, 1), "node_as_string");
    return new_string_value_node(ts, WrittenNode(ts, target, showTypes).text);
  }
  // A table is shown by a number that tells it from other tables, not by its content. The text
  // needs at most 29 of the 64 bytes: 7 for "[TABLE:", 20 for the digits, the bracket and the end
  // byte.
  if (value->nodeType == CONFIG_NODE_TABLE) {
    char text[64];
    snprintf(text, sizeof(text), "[TABLE:%llu]",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(value->GetTableValue(ts))));
    return new_string_value_node(ts, text);
  }
  const char* path = value->GetStringValue(ts);
  // An empty path gets an error of its own, with the place of the call, before any look-up.
  if (path[0] == 0) RaiseEvaluationErrorBuiltinsNodes(ts, node, "$lang_messages.ERROR_NODE_AS_STRING_ZERO_LENGTH");
  ConfigNode* target = ts->gs->root->GetSubnode(ts, path, false, true, false, true);
  return new_string_value_node(ts, WrittenNode(ts, target, showTypes).text);
}

ConfigNode* builtin_string_to_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  sstring text = NodeTextParameter(ts, node, 1);
  ConfigNode* made = new_string_value_node(ts, "");
  made->SetName(ts, "untitleds");
  // Nothing else holds the new node until a reference is returned, so it is freed on an exception
  // of any type, which then goes on unchanged.
  try {
    ParseConfigText(ts, made, text.text, "string_to_node", CFG_MODE_RENAME);
  } catch (...) {
    delete_ConfigNode(ts, made);
    throw;
  }
  return new_node_value_node(ts, made);
}

ConfigNode* builtin_new_node(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  // The node has no parent. It stays outside the tree until add_subnode or insert_node gives it a
  // place, or delete_node frees it.
  ConfigNode* made = new_string_value_node(ts, "");
  made->SetName(ts, "untitleds");
  return new_node_value_node(ts, made);
}

ConfigNode* builtin_node_parent(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // The root and a detached node have no parent. The result is then a reference without a target,
  // and a built-in that needs a node raises when it is given one.
  return new_node_value_node(ts, NodeParameter(ts, node, 1, "node_parent")->parentNode);
}

ConfigNode* builtin_add_subnode(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "add_subnode");
  ConfigNode* child = NodeParameter(ts, node, 2, "add_subnode");
  // Both refusals, this one and the one for bound nodes, come before the child is detached, so a
  // refused call leaves the tree as it was.
  RefuseCycle(ts, parent, child, "add_subnode");
  if (IsBoundRoot(ts, child)) DeleteFromTree(ts, child);  // raises
  // Detached first: a node is never in two subnode lists.
  if (child->parentNode != nullptr) child->parentNode->RemoveSubnode(ts, child);
  child->parentNode = nullptr;
  // A parent that has not been read yet is loaded first, so that the child joins its real
  // subnodes.
  if (!parent->loaded) parent->Load(ts);
  parent->AddSubnode(ts, child, nullptr, nullptr, false);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_insert_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "insert_node");
  ConfigNode* child = NodeParameter(ts, node, 2, "insert_node");
  int64_t index = IntParameter(ts, node, 3);
  RefuseCycle(ts, parent, child, "insert_node");
  if (IsBoundRoot(ts, child)) DeleteFromTree(ts, child);  // raises
  if (!parent->loaded) parent->Load(ts);
  // Checked before the node leaves its old place, so a bad position loses nothing.
  if (index < 0) parent->GetSubnodeByNumber(ts, index);
  if (child->parentNode != nullptr) child->parentNode->RemoveSubnode(ts, child);
  child->parentNode = nullptr;
  // Worked out after the child has left its old place, so within one parent the position counts
  // the list without it. With a, b, c, moving a to 1 leaves b, c, picks c as the node to stand
  // before and gives b, a, c. A position at or past the end gives null, and the child goes last.
  ConfigNode* before = index < parent->SubnodeCount() ? parent->SubnodeAt(index) : nullptr;
  parent->AddSubnode(ts, child, before, nullptr, true);
  return new_string_value_node(ts, "");
}

// With one parameter the copy is returned without a parent. With two it replaces the node at the
// given path. The source is not used once it has been copied, so it may itself lie below the node
// being replaced.
ConfigNode* builtin_clone_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* source = NodeParameter(ts, node, 1, "clone_node");
  // The copy is made first, so a failure leaves whatever is at the target path alone.
  ConfigNode* copy = source->Clone(ts);
  if (node->SubnodeCount() < 3) {
    copy->MarkModified(ts, true, true);
    return new_node_value_node(ts, copy);
  }
  // Frees the copy if a step below raises before the parent takes it over.
  NodeGuard copyGuard(ts, copy);
  sstring path = NodeTextParameter(ts, node, 2);
  // Setting an empty text finds the node at the path or creates it, along with the parent and the
  // last name that the copy is to take.
  ConfigNode* old = config_set_string(ts, ts->gs->root, path.text, "");
  ConfigNode* parent = old->parentNode;
  // The root has no parent and a bound node must stay, so either one ends in DeleteFromTree's
  // error.
  if (parent == nullptr || IsBoundRoot(ts, old)) DeleteFromTree(ts, old);
  // Taken before the old node and its name are deleted.
  sstring name(old->GetName());
  parent->DeleteNode(ts, old);
  copy->SetName(ts, name.text);
  // From here on the parent owns the copy and the guard no longer frees it; the plain pointer is
  // still good for the mark below.
  parent->AddSubnode(ts, copyGuard.release(), nullptr, nullptr, false);
  copy->MarkModified(ts, true, true);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_overlay_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "overlay_node");
  ConfigNode* source = NodeParameter(ts, node, 2, "overlay_node");
  // The source is written under the target's name without being renamed, and in full
  // before anything is merged: so a node overlaid on itself stays as it is, and one
  // overlaid on its own ancestor or descendant merges the source as it was.
  sstring text = source->ToConfigString(ts, sstring(), false, false, target->GetName(), 0);
  ParseConfigText(ts, target, text.text, "overlay_node", CFG_MODE_DEFAULT);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_rename_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "rename_node");
  sstring name = NodeTextParameter(ts, node, 2);
  target->SetName(ts, name.text);
  // The parent's look-up map was built with the old name and would go on finding the node under
  // it.
  if (target->parentNode != nullptr) target->parentNode->DeleteLookupMap();
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_delete_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parameter = PositionalParameter(ts, node, 1);
  NodeGuard value(ts, EvaluateParameter(ts, parameter));
  // The name is taken while the node still exists; it decides below which way the node is removed.
  std::string path = ExistenceText(ts, value.get());
  bool exists = PathExists(ts, path);
  // Deleting a path that is not there does nothing. A reference without a target is an error
  // instead, raised below.
  if (value->nodeType == CONFIG_NODE_STRING && !exists) return new_string_value_node(ts, "");
  ConfigNode* target = nullptr;
  if (value->nodeType == CONFIG_NODE_NODE) {
    target = value->ReferencedNode();
  } else if (value->nodeType == CONFIG_NODE_STRING) {
    target = value->GetNodeValue(ts);
  }
  if (target == nullptr || target->deleted) RaiseNullNode(ts, node, parameter, "delete_node");
  DeleteFromTree(ts, target);
  // Read before the removal, since the node can't be asked afterwards.
  ConfigNode* parent = target->parentNode;
  // The path is used only when it leads back to this very node. A reference may point at a node
  // whose name finds another one, and deleting by path would then remove the wrong node. Such a
  // node is taken out through its parent, and one without a parent is freed directly.
  if (parent != nullptr && exists && ts->gs->root->GetSubnode(ts, path.c_str(), false, false, false, true) == target) {
    delete_node_by_path(ts, path.c_str());
    parent->MarkModified(ts, true, false);
  } else if (parent != nullptr) {
    parent->DeleteNode(ts, target);
  } else {
    delete_ConfigNode(ts, target);
  }
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_save_node(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "save_node");
  // Tested before the save, so a node outside the tree or with an unsuitable name never reaches
  // the file system.
  if (!IsSavableNodeName(ts, target)) {
    SetErrorParameter(ts, 1, sstring(target->GetFullName(ts)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
  }
  target->SaveToFile(ts);
  return new_string_value_node(ts, "");
}

// Entries of the schedule marked for removal go before the schedule is saved.
void DropMarkedScheduleEntries(ThreadStruct* ts, ConfigNode* schedule) {
  // Runs backwards because a deletion moves the later entries down: with entry 1 of 0 to 2
  // deleted, the old entry 2 moves to place 1, and it has been looked at already.
  for (int64_t i = schedule->SubnodeCount() - 1; i >= 0; i--) {
    ConfigNode* entry = schedule->SubnodeAt(i);
    ConfigNode* flag = entry->GetSubnode(ts, "delete_this_node_before_saving", false, false, false, false);
    if (flag != nullptr && flag->GetBoolValue(ts)) schedule->DeleteNode(ts, entry);
  }
}

// Writes only what is marked as modified: the preferences, the schedule, each profile and the
// default profile.
ConfigNode* builtin_save_changes(ThreadStruct* ts, ConfigNode*, EvaluationFlags*) {
  GlobalsStruct* g = ts->gs;
  if (g->preferences != nullptr && g->preferences->isModified) g->preferences->SaveToFile(ts);
  if (g->schedule != nullptr && g->schedule->isModified) {
    // Has to come before the save, or the entries marked for removal would be written to the file.
    DropMarkedScheduleEntries(ts, g->schedule);
    g->schedule->SaveToFile(ts);
  }
  if (g->profiles != nullptr) {
    for (int64_t i = 0; i < g->profiles->SubnodeCount(); i++) {
      ConfigNode* profile = g->profiles->SubnodeAt(i);
      // A profile that was never read is passed over even when it is marked, so its file is not
      // replaced by a node without its content.
      if (profile->isModified && profile->loaded) save_profile_config(ts, profile);
    }
  }
  // The default profile hangs directly below the root, so the loop over the profiles does not meet
  // it. 15 is the length of its name.
  if (ConfigNode* defaultProfile = g->root->FindDirectSubnode(ts, "default_profile", 15)) {
    if (defaultProfile->isModified && defaultProfile->loaded) save_profile_config(ts, defaultProfile);
  }
  // Comes last: a save that raises leaves the marks in place, and the next call tries again.
  g->root->ClearModified(ts, true);
  return new_string_value_node(ts, "");
}

ConfigNode* builtin_num_subnodes(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  return new_int_value_node(ts, NodeParameter(ts, node, 1, "num_subnodes")->NumNodes(ts));
}

ConfigNode* builtin_subnode_by_name(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "subnode_by_name");
  sstring name = NodeTextParameter(ts, node, 2);
  // Creates the subnode when it is missing. Code that only wants to know whether it is there uses
  // subnode_exists, which does not create it.
  return new_node_value_node(ts, parent->GetSubnode(ts, name.text, false, false, true, true));
}

ConfigNode* builtin_subnode_exists(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "subnode_exists");
  sstring name = NodeTextParameter(ts, node, 2);
  // An empty name is false without a look-up.
  if (name.IsEmpty()) return new_bool_value_node(ts, false);
  return new_bool_value_node(ts, parent->GetSubnode(ts, name.text, false, false, false, true) != nullptr);
}

ConfigNode* builtin_subnode_by_number(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* parent = NodeParameter(ts, node, 1, "subnode_by_number");
  int64_t index = IntParameter(ts, node, 2);
  // Positions count from 0.
  return new_node_value_node(ts, parent->GetSubnodeByNumber(ts, index));
}

ConfigNode* builtin_get_node_name_from_shortcut(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  sstring shortcut = NodeTextParameter(ts, node, 1);
  // The map belongs to the thread and is built on the first call that finds it empty, provided the
  // configuration has option_info to build it from.
  if (ts->optionShortcutMap.empty() && ts->gs->root->SubnodeExists(ts, "option_info")) rebuild_shortcut_map(ts);
  auto entry = ts->optionShortcutMap.find(shortcut);
  if (entry != ts->optionShortcutMap.end()) return new_string_value_node(ts, entry->second->GetFullName(ts));
  if (shortcut.IsEmpty()) return new_string_value_node(ts, "");
  // A text that is no shortcut may already be a node name, so it is looked up as a path. When that
  // fails too, the result is an empty text and not an error.
  ConfigNode* found = ts->gs->root->GetSubnode(ts, shortcut.text, false, false, false, true);
  return new_string_value_node(ts, found != nullptr ? found->GetFullName(ts) : "");
}

// ---- sort ----

enum SortType { kSortInteger = 0, kSortFloat = 1, kSortAlphabetical = 2, kSortChronological = 3 };

// The sort method taken apart once, before any record is read, from a text of the form
// "field:key,type,direction".
struct SubnodeSortSpec {
  ThreadStruct* ts;
  sstring key;
  int32_t sortType;
  bool ascending;
  // Used by the alphabetical sort only.
  bool expand;
  // Set when the key is "value": each record is then sorted by its own value instead of a
  // subnode's.
  bool byValue;
};

// One record's key, computed once before anything moves.
struct SortRecord {
  // Borrowed from the target's list; a record never frees its node.
  ConfigNode* node;
  // The key for integer and chronological sorts. A float sort uses number and an alphabetical one
  // text, so one key field is filled for each sort.
  int64_t integer = 0;
  double number = 0;
  std::string text;
  // Set for a key that has no place in the order. Such records are kept out of the sorted range.
  bool incomparable = false;
};

[[noreturn]] void RaiseMethodError(ThreadStruct* ts, ConfigNode* call, const char* variable, const sstring& value,
                                   const char* key) {
  // The message refers to the rejected text through a volatile node, "method" or "type", so that
  // node is filled before the raise.
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  if (volatileRoot != nullptr) {
    ConfigNode* slot = volatileRoot->GetSubnode(ts, variable, false, false, true);
    slot->AssignString(ts, EscapeForMessage(value).text);
  }
  RaiseEvaluationErrorBuiltinsNodes(ts, call, key);
}

// The key text of an alphabetical record: language references expanded, once per
// record; embedded code in sorted values (often log data) is never run.
std::string AlphabeticalKey(ThreadStruct* ts, const char* value, bool expand) {
  // Most of the work is avoided here: a text without a language reference is its own key.
  if (!expand || strstr(value, "$lang_") == nullptr) return value;
  std::string out;
  for (const char* p = value; *p;) {
    if (strncmp(p, "$lang_", 6) != 0) {
      out.push_back(*p++);
      continue;
    }
    const char* end = p + 1;
    // A point belongs to the name only when something other than a second point or the end
    // follows. "$lang_stats.hits, total" gives the name "lang_stats.hits" and leaves ", total" to
    // be copied.
    while (*end != 0 && ((*end >= 'a' && *end <= 'z') || (*end >= 'A' && *end <= 'Z') ||
                         (*end >= '0' && *end <= '9') || *end == '_' || (*end == '.' && end[1] != 0 && end[1] != '.')))
      end++;
    std::string name(p + 1, end);
    // In "$lang_stats.hits. More" the point is followed by a space, so the loop above took it. It
    // is given back here, because it ends the sentence and not the name.
    while (!name.empty() && name.back() == '.') {
      name.pop_back();
      end--;
    }
    ConfigNode* text = ts->gs->root->GetSubnode(ts, name.c_str(), false, false, false, true);
    if (text == nullptr) {
      out.append(p, end);  // no such language text: compared as written
    } else {
      // Only the language text found in the configuration is expanded. The record's own text
      // around it is copied byte by byte.
      NodeGuard expanded(ts, expand_string_variables(ts, text, nullptr));
      out += expanded->GetStringValue(ts);
    }
    // Goes on behind the name; the inserted text is not scanned again for references.
    p = end;
  }
  return out;
}

// Compares without regard to case for the letters A to Z only, so the order does not depend on the
// locale. "Apple" and "apple" are equal and keep their order, and a text that begins another comes
// before it.
bool AlphabeticalLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    char ca = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char cb = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    // Compared as signed on every platform, so bytes from 0x80 up are negative and come before all
    // ASCII characters: 0xC3 counts as -61.
    signed char sa = static_cast<signed char>(ca);
    signed char sb = static_cast<signed char>(cb);
    if (sa != sb) return sa < sb;
  }
  return a.size() < b.size();
}

ConfigNode* KeyNodeOf(ThreadStruct* ts, ConfigNode* record, const SubnodeSortSpec& spec, int64_t& cache) {
  // Records tend to have their subnodes in the same order, so the place where the key was last
  // found is tried first. The name is compared all the same, so a record laid out differently
  // costs a search and never gives a wrong key.
  if (cache >= 0 && cache < record->SubnodeCount() && strcmp(record->SubnodeAt(cache)->GetName(), spec.key.text) == 0)
    return record->SubnodeAt(cache);
  int64_t count = record->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    if (strcmp(record->SubnodeAt(i)->GetName(), spec.key.text) == 0) {
      cache = i;
      return record->SubnodeAt(i);
    }
  }
  // Raised for whichever record lacks the key, not only for the first one.
  RAISE_MESSAGE(ts, (std::string("Subnode ") + EscapeForMessage(spec.key).text +
                     " not found in first node of data")
                        .c_str());
}

ConfigNode* builtin_sort(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  ConfigNode* target = NodeParameter(ts, node, 1, "sort");
  sstring method = NodeTextParameter(ts, node, 2);
  bool expand = true;
  if (node->SubnodeCount() >= 4) {
    NodeGuard flag(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
    expand = flag->GetBoolValue(ts);
  }
  // With nothing to sort the method text is not examined, so even an unknown method returns
  // quietly.
  if (target->NumNodes(ts) == 0) return new_string_value_node(ts, "");
  target->MarkModified(ts, true, false);

  if (!method.StartsWith("field:")) RaiseMethodError(ts, node, "method", method, "$lang_messages.ERROR_UNKNOWN_SORT_METHOD");
  // 6 is the length of "field:". In "field:hits,integer,descending" the rest has its commas at 4
  // and 12, so the key is "hits" and the type is the 7 characters from 5, "integer".
  std::string rest(method.text + 6);
  size_t comma1 = rest.find(',');
  if (comma1 == std::string::npos)
    RaiseMethodError(ts, node, "method", method, "$lang_messages.ERROR_INVALID_FIELD_SORT_SYNTAX");
  size_t comma2 = rest.find(',', comma1 + 1);
  if (comma2 == std::string::npos)
    RaiseMethodError(ts, node, "method", method, "$lang_messages.ERROR_INVALID_FIELD_SORT_SYNTAX");
  SubnodeSortSpec spec{ts, sstring(rest.substr(0, comma1).c_str()), 0, false, expand, false};
  std::string typeText = rest.substr(comma1 + 1, comma2 - comma1 - 1);
  if (typeText == "integer") {
    spec.sortType = kSortInteger;
  } else if (typeText == "float") {
    spec.sortType = kSortFloat;
  } else if (typeText == "alphabetical") {
    spec.sortType = kSortAlphabetical;
  } else if (typeText == "chronological") {
    spec.sortType = kSortChronological;
  } else {
    RaiseMethodError(ts, node, "type", sstring(typeText.c_str()), "$lang_messages.ERROR_UNKNOWN_SORT_TYPE");
  }
  // Any other last part, misspelt or empty, sorts descending.
  spec.ascending = rest.substr(comma2 + 1) == "ascending";
  spec.byValue = spec.key == "value";

  // Every key first: a record without the key fails before anything has moved.
  int64_t sortKeyPositionCache = -1;
  std::vector<SortRecord> records;
  int64_t count = target->SubnodeCount();
  records.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) {
    SortRecord r;
    r.node = target->SubnodeAt(i);
    ConfigNode* valueNode = spec.byValue ? r.node : KeyNodeOf(ts, r.node, spec, sortKeyPositionCache);
    switch (spec.sortType) {
      case kSortInteger:
        r.integer = valueNode->GetInt64Value(ts);
        break;
      case kSortFloat:
        r.number = valueNode->GetFloatValue(ts);
        // A NaN compares false with everything, itself included, which would break the ordering
        // that the sort relies on.
        r.incomparable = std::isnan(r.number);
        break;
      case kSortAlphabetical:
        r.text = AlphabeticalKey(ts, valueNode->GetStringValue(ts), spec.expand);
        break;
      case kSortChronological:
        if (spec.key == "hour_of_day") {
          r.integer = valueNode->GetInt64Value(ts);
        } else if (spec.key == "day_of_week") {
          // Cut to 32 bits, where hour_of_day keeps all 64.
          r.integer = static_cast<int32_t>(valueNode->GetInt64Value(ts));
        } else {
          std::string text = valueNode->GetStringValue(ts);
          // This length test also keeps the look at position 11 inside the text.
          if (text.size() < 20) {
            r.incomparable = true;
          } else {
            // With "_" at position 11, the key is made of characters 0 to 10, a space and the 8
            // characters from 23. A text of 31 characters is so cut to 20. One of 23 or fewer has
            // nothing there and keeps only the first part and the space.
            if (text[11] == '_') text = text.substr(0, 11) + " " + (text.size() > 23 ? text.substr(23, 8) : "");
            r.integer = DateTimeToEpoch(ts, text.c_str());
          }
        }
        break;
    }
    records.push_back(std::move(r));
  }
  // Records that compare with nothing (a float that is not a number, a date text too
  // short to read) stay together at one end, so the order is a strict weak one: before
  // the others when ascending by float, after them otherwise.
  const bool incomparableFirst = spec.sortType == kSortFloat && spec.ascending;
  // Stable, so the records that can't be compared keep their order among themselves.
  std::stable_partition(records.begin(), records.end(), [&](const SortRecord& r) {
    return incomparableFirst ? r.incomparable : !r.incomparable;
  });
  auto first = records.begin();
  auto last = records.end();
  // Finds the border between the two groups. The sort below gets only the comparable side.
  auto middle = std::find_if(records.begin(), records.end(), [&](const SortRecord& r) {
    return incomparableFirst ? !r.incomparable : r.incomparable;
  });
  if (incomparableFirst) {
    first = middle;
  } else {
    last = middle;
  }
  const bool ascending = spec.ascending;
  // Descending order swaps the two sides and does not negate the result, so equal keys compare as
  // equal either way and keep their earlier order.
  std::stable_sort(first, last, [&](const SortRecord& a, const SortRecord& b) {
    switch (spec.sortType) {
      case kSortFloat:
        return ascending ? a.number < b.number : a.number > b.number;
      case kSortAlphabetical:
        return ascending ? AlphabeticalLess(a.text, b.text) : AlphabeticalLess(b.text, a.text);
      default:
        return ascending ? a.integer < b.integer : b.integer < a.integer;
    }
  });
  // Puts the same nodes back into the same list in the new order. None is added, dropped or
  // copied, so ownership and references to them do not change.
  for (size_t i = 0; i < records.size(); i++) (*target->nodes)[i] = records[i].node;
  // The look-up map was built for the old order of the list.
  target->DeleteLookupMap();
  return new_string_value_node(ts, "");
}

}  // namespace

// True when the node is under the root and each part of its full name can serve as a file name.
// For "profiles.site" both "profiles" and "site" are tested, and one bad part is enough to refuse
// the node.
bool IsSavableNodeName(ThreadStruct* ts, ConfigNode* node) {
  if (!node->IsUnderRoot(ts)) return false;
  std::string fullName = node->GetFullName(ts);
  // Without this, an empty name would go into the loop as a single empty part.
  if (fullName.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = fullName.find('.', start);
    std::string component = fullName.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!IsSafeFileName(component.c_str())) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

void list_folder_flags(ThreadStruct* ts, ConfigNode* entry, const char* folderPath) {
  // Stays true when the folder can't be opened, so such a folder is reported as empty and without
  // subdirectories.
  bool isEmpty = true;
  bool hasSubdirectories = false;
  DirectoryListing* listing = OpenDirectoryListing(ts, folderPath);
  if (listing != nullptr) {
    while (const char* name = ReadDirectoryEntry(ts, listing, folderPath, false)) {
      isEmpty = false;
      if (IsDirectory(ts, JoinPath(sstring(folderPath), sstring(name)))) {
        hasSubdirectories = true;
        // One subdirectory settles both answers, so the rest of a large folder is not read. A
        // folder holding only files is read to its end.
        break;
      }
    }
    CloseDirectoryListing(ts, listing);
  }
  entry->SetSubnodeBool(ts, "has_subdirectories", hasSubdirectories);
  entry->SetSubnodeBool(ts, "is_empty", isEmpty);
}

// Fills only the slots of the built-ins in this file; the array must be large enough for the
// highest of these constants.
void RegisterNodeBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_node_name] = builtin_node_name;
  slots[kTarvic_node_exists] = builtin_node_exists;
  slots[kTarvic_node_value] = builtin_node_value;
  slots[kTarvic_set_node_value] = builtin_set_node_value;
  slots[kTarvic_set_subnode_value] = builtin_set_subnode_value;
  slots[kTarvic_node_type] = builtin_node_type;
  slots[kTarvic_set_node_type] = builtin_set_node_type;
  slots[kTarvic_node_as_string] = builtin_node_as_string;
  slots[kTarvic_string_to_node] = builtin_string_to_node;
  slots[kTarvic_new_node] = builtin_new_node;
  slots[kTarvic_node_parent] = builtin_node_parent;
  slots[kTarvic_add_subnode] = builtin_add_subnode;
  slots[kTarvic_insert_node] = builtin_insert_node;
  slots[kTarvic_clone_node] = builtin_clone_node;
  slots[kTarvic_overlay_node] = builtin_overlay_node;
  slots[kTarvic_rename_node] = builtin_rename_node;
  slots[kTarvic_delete_node] = builtin_delete_node;
  slots[kTarvic_save_node] = builtin_save_node;
  slots[kTarvic_save_changes] = builtin_save_changes;
  slots[kTarvic_num_subnodes] = builtin_num_subnodes;
  slots[kTarvic_subnode_by_name] = builtin_subnode_by_name;
  slots[kTarvic_subnode_exists] = builtin_subnode_exists;
  slots[kTarvic_subnode_by_number] = builtin_subnode_by_number;
  slots[kTarvic_get_node_name_from_shortcut] = builtin_get_node_name_from_shortcut;
  slots[kTarvic_sort] = builtin_sort;
}
