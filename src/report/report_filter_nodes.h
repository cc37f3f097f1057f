// Reading a statistics filter tree: the code tree that the Tarvic parser makes from a
// report's filter text with database-field recognition on. A node's kind is the value of
// its subnode `type`; a constant ("true", "false", an item text) has none. Operands are
// the named subnodes (`value1`, `value2`, `expression`, `database_field_name`, ...), and
// a field reference is a "database_field_value" node whose `database_field_name` holds
// the field's name.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The node's kind, or null for a constant (a node without `type`).
const char* filter_node_type(ThreadStruct* ts, ConfigNode* node);
// True when the node's kind is the given one.
bool filter_node_is(ThreadStruct* ts, ConfigNode* node, const char* type);
// The operand of that name; a missing one raises the lookup error.
ConfigNode* filter_node_operand(ThreadStruct* ts, ConfigNode* node, const char* name);
// The name of the field a condition tests: `value1`'s `database_field_name` for "within"
// and the numerical comparisons, `database_field_name`'s `database_field_name` for
// "matches" and "matches_regexp". A missing operand raises the lookup error.
sstring filter_node_field_name(ThreadStruct* ts, ConfigNode* node);
// True for the four numerical comparisons.
bool filter_node_is_comparison(ThreadStruct* ts, ConfigNode* node);
