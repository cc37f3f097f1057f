// Named access to options below a node: the functions through which most of the system
// reads and writes one configuration value by dotted path. Getters look the path up as
// required (the lookup error when it is missing); setters get or create it. A null node
// raises "Attempt to access NULL configuration node" (except config_clear_modified).
//
// Every setter renews the generation stamp of the node it sets and of its ancestors, so
// option caches above it see the change. config_set_string and config_set_sstring also
// mark the node and its ancestors modified (for saving), unless the path begins with "_"
// (a working value that is never saved).
#pragma once

#include <cstdint>

#include "config/config_node.h"
#include "core/sstring.h"

class ThreadStruct;

const char* config_get_string(ThreadStruct* ts, ConfigNode* node, const char* path);
int64_t config_get_int(ThreadStruct* ts, ConfigNode* node, const char* path);
double config_get_float(ThreadStruct* ts, ConfigNode* node, const char* path);
bool config_get_bool(ThreadStruct* ts, ConfigNode* node, const char* path);
int64_t config_get_byte_size(ThreadStruct* ts, ConfigNode* node, const char* path);
int64_t config_get_octal(ThreadStruct* ts, ConfigNode* node, const char* path);

ConfigNode* config_set_string(ThreadStruct* ts, ConfigNode* node, const char* path, const char* text);
ConfigNode* config_set_sstring(ThreadStruct* ts, ConfigNode* node, const char* path, const sstring& text);
ConfigNode* config_set_integer(ThreadStruct* ts, ConfigNode* node, const char* path, int64_t n);
ConfigNode* config_set_bool(ThreadStruct* ts, ConfigNode* node, const char* path, bool flag);
void config_clear_modified(ThreadStruct* ts, ConfigNode* node, const char* path);

// The setters above for a key that is one name, as the readers of log formats write a
// field's or a format's keys many times a line of data: the key is looked for among the
// node's own subnodes and made there when missing, with no path to read. A key or node
// that the path lookup treats otherwise (a dotted or empty key, a node whose look-ups are
// sent elsewhere, one not loaded yet) takes the general setter, so each is that setter's
// exact equal.
ConfigNode* config_set_key_string(ThreadStruct* ts, ConfigNode* node, const char* key, const char* text);
ConfigNode* config_set_key_integer(ThreadStruct* ts, ConfigNode* node, const char* key, int64_t n);
ConfigNode* config_set_key_bool(ThreadStruct* ts, ConfigNode* node, const char* key, bool flag);
