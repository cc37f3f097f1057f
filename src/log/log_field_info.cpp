/*
 * Turns the keys of one log field's config node into typed members and hands them out through
 * getters. Refresh does the reading: it checks the type first, then settles the dividers, then
 * collects the remaining keys in locals and assigns the members last. The getters go through
 * RefreshIfStale before they touch a member, so a changed node is read again on the next call. A
 * caller that reads a public member directly, as is needed for plusMeansSpace, has to call
 * RefreshIfStale itself.
 */
#include "log/log_field_info.h"

#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"

namespace {

ConfigNode* Key(ThreadStruct* ts, ConfigNode* node, const char* key) {
  return node->GetSubnode(ts, key, false, false, false, true);
}

bool BoolKey(ThreadStruct* ts, ConfigNode* node, const char* key, bool fallback) {
  ConfigNode* found = Key(ts, node, key);
  return found != nullptr ? found->GetBoolValue(ts) : fallback;
}

// A missing index and subindex give 0/0, the position that LogFieldSetup treats as holding no
// column.
int64_t IntKey(ThreadStruct* ts, ConfigNode* node, const char* key) {
  ConfigNode* found = Key(ts, node, key);
  return found != nullptr ? found->GetIntValue(ts) : 0;
}

}  // namespace

void LogFieldInfo::Refresh(ThreadStruct* ts) {
  ConfigNode* node = cachedNode;
  sstring fieldName(node->GetName());
  ConfigNode* typeNode = Key(ts, node, "type");
  // A field node without a type key is described as flat.
  sstring typeText(typeNode != nullptr ? typeNode->GetStringValue(ts) : "flat");
  int32_t code = LogFieldTypeNumber(typeText.text);
  // Code 1 is the answer for a type text that is not known; both parameters must be set before the
  // raise, since the message refers to them.
  if (code == 1) {
    SetErrorParameter(ts, 1, typeText);
    SetErrorParameter(ts, 2, fieldName);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_LOG_FIELD_TYPE");
  }
  ConfigNode* dividers = Key(ts, node, "hierarchy_dividers");
  // A field without the key keeps "/", except for the type hierarchical, which must name its
  // dividers. For a URL field the text chosen here is replaced below in either case.
  sstring dividerText("/");
  if (dividers != nullptr) {
    dividerText = dividers->GetStringValue(ts);
  } else if (typeText == "hierarchical") {
    RAISE_MESSAGE(ts, (sstring("No hierarchy_dividers specified for hierarchical field ") +
                       EscapeForMessage(fieldName))
                          .text);
  }
  // A URL is always divided at its path and at its query.
  if (code == kLogFieldUrl) dividerText = "/?";

  // Everything is read before anything is kept, so a refresh that raises leaves the
  // previous description as it was.
  int64_t newIndex = IntKey(ts, node, "index");
  int64_t newSubindex = IntKey(ts, node, "subindex");
  bool newLeadingDivider = BoolKey(ts, node, "leading_divider", false);
  bool newCaseSensitive = BoolKey(ts, node, "case_sensitive", false);
  // The one flag that is true when its key is missing.
  bool newLeftToRight = BoolKey(ts, node, "left_to_right", true);
  bool newPlusMeansSpace = BoolKey(ts, node, "plus_means_space", false);
  ConfigNode* defaultNode = Key(ts, node, "default");
  sstring newDefault(defaultNode != nullptr ? defaultNode->GetStringValue(ts) : "");
  name = fieldName;
  typeCode = code;
  index = newIndex;
  subindex = newSubindex;
  hierarchyDividers = dividerText;
  leadingDivider = newLeadingDivider;
  caseSensitive = newCaseSensitive;
  leftToRight = newLeftToRight;
  plusMeansSpace = newPlusMeansSpace;
  // Keeps a missing default apart from an empty one: an empty key makes GetDefaultValue return "",
  // a missing key makes it return null.
  hasDefault = defaultNode != nullptr;
  defaultValue = newDefault;
  defaultLength = strlen(defaultValue.text);
}

const char* LogFieldInfo::GetDefaultValue(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return hasDefault ? defaultValue.text : nullptr;
}

// The reference is to the member itself, so a later refresh changes the text that the caller sees;
// copy it to keep it.
const sstring& LogFieldInfo::GetName(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return name;
}

int32_t LogFieldInfo::GetType(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return typeCode;
}

int64_t LogFieldInfo::GetIndex(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return index;
}

int64_t LogFieldInfo::GetSubindex(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return subindex;
}

const sstring& LogFieldInfo::GetHierarchyDividers(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return hierarchyDividers;
}

bool LogFieldInfo::GetLeftToRight(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return leftToRight;
}

bool LogFieldInfo::GetLeadingDivider(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return leadingDivider;
}

bool LogFieldInfo::GetCaseSensitive(ThreadStruct* ts) {
  RefreshIfStale(ts);
  return caseSensitive;
}
