/*
 * Reads the nodes of a report filter by the text of their "type" subnode. The other helpers build
 * on that lookup, which gives null for a null node or one without a type, so callers can test a
 * kind without checking first.
 */
#include "report/report_filter_nodes.h"

#include <cstring>

#include "config/config_node.h"

const char* filter_node_type(ThreadStruct* ts, ConfigNode* node) {
  if (node == nullptr) return nullptr;
  ConfigNode* type = node->FindDirectSubnode(ts, "type", 4);
  return type != nullptr ? type->GetStringValue(ts) : nullptr;
}

bool filter_node_is(ThreadStruct* ts, ConfigNode* node, const char* type) {
  const char* kind = filter_node_type(ts, node);
  return kind != nullptr && strcmp(kind, type) == 0;
}

ConfigNode* filter_node_operand(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->GetSubnode(ts, name, false, true, false, false);
}

// The field name sits two levels down: a "matches" node is read at database_field_name, then
// database_field_name again, while other kinds, and untyped nodes, go through value1.
sstring filter_node_field_name(ThreadStruct* ts, ConfigNode* node) {
  const char* kind = filter_node_type(ts, node);
  const char* operand =
      kind != nullptr && (strcmp(kind, "matches") == 0 || strcmp(kind, "matches_regexp") == 0) ? "database_field_name"
                                                                                                : "value1";
  ConfigNode* reference = filter_node_operand(ts, node, operand);
  return sstring(filter_node_operand(ts, reference, "database_field_name")->GetStringValue(ts));
}

// Only the four ordering kinds count; an equality test or a node without a type gives false.
bool filter_node_is_comparison(ThreadStruct* ts, ConfigNode* node) {
  const char* kind = filter_node_type(ts, node);
  if (kind == nullptr) return false;
  return strcmp(kind, "numerical_greater_than") == 0 || strcmp(kind, "numerical_greater_than_or_equal") == 0 ||
         strcmp(kind, "numerical_less_than") == 0 || strcmp(kind, "numerical_less_than_or_equal") == 0;
}
