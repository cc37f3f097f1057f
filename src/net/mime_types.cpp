#include "net/mime_types.h"

#include <cstring>

#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

sstring get_mime_type(ThreadStruct* ts, const char* fileName) {
  // The tree lock serialises the lookups of the worker threads, which share the
  // preferences (a lookup builds the node's index on first use).
  ConfigTreeLockHolder hold(ts);
  ConfigNode* types = ts->mimeTypesNode;
  if (types == nullptr || types->deleted || types->incarnation != ts->mimeTypesNodeIncarnation) {
    // Without the list no file could be told from a page: its absence is the lookup's
    // error.
    ConfigNode* preferences = ts->gs->preferences;
    if (preferences == nullptr) RAISE_MESSAGE(ts, "Internal: MIME types are looked up before the preferences are read");
    types = preferences->GetSubnode(ts, "miscellaneous.mime_types");
    types->Load(ts);
    ts->mimeTypesNode = types;
    ts->mimeTypesNodeIncarnation = types->incarnation;
  }
  const char* dot = strrchr(fileName, '.');
  if (dot == nullptr) return sstring("unknown/unknown");
  const char* extension = dot + 1;
  ConfigNode* type = types->FindDirectSubnode(ts, extension, strlen(extension));
  return type != nullptr ? sstring(type->GetStringValue(ts)) : sstring("unknown/unknown");
}
