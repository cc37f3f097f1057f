// One compact, stable text form of a code tree, for the expectations of the parser tests.
//
//   constant        name=<value>   "text" (string), 12 (int64), f:1.5 (float), true/false
//                                  (bool), null (node), t<N>:<text> (any other type)
//   built-in node   name=<type>{<parameter> <parameter> ...}
//   other group     name={<subnode> <subnode> ...}
//
// With lines set, every node's name is followed by "@" and the source line stamped into it.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config_node.h"
#include "core/thread_struct.h"

inline std::string QuotedText(const char* s) {
  std::string out = "\"";
  for (const char* p = s; *p; p++) {
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += *p;
    }
  }
  return out + "\"";
}

inline std::string CodeTreeText(ThreadStruct* ts, ConfigNode* node, bool lines = false) {
  if (node == nullptr) return "<null>";
  // Code kept as text (a subroutine's body) is built first, as any reader builds it.
  if (!node->loaded && node->fileType == CONFIG_FILE_DEFERRED_CODE) node->Load(ts);
  std::string out = node->GetName();
  if (lines) out += "@" + std::to_string(node->sourceLine);
  out += "=";
  int64_t count = node->SubnodeCount();
  int64_t first = 0;
  if (count > 0) {
    ConfigNode* type = node->SubnodeAt(0);
    if (strcmp(type->GetName(), "type") == 0 && type->SubnodeCount() == 0) {
      out += type->GetStringValue(ts);
      first = 1;
    }
    const char* own = node->GetStringValue(ts);
    if (own[0] != 0) out += QuotedText(own);
    out += "{";
    for (int64_t i = first; i < count; i++) {
      if (i > first) out += " ";
      out += CodeTreeText(ts, node->SubnodeAt(i), lines);
    }
    return out + "}";
  }
  char buffer[64];
  switch (node->nodeType) {
    case CONFIG_NODE_STRING: return out + QuotedText(node->GetStringValue(ts));
    case CONFIG_NODE_INT64: return out + std::to_string(node->GetInt64Value(ts));
    case CONFIG_NODE_FLOAT:
      snprintf(buffer, sizeof buffer, "f:%.17g", node->GetFloatValue(ts));
      return out + buffer;
    case CONFIG_NODE_BOOL: return out + (node->GetBoolValue(ts) ? "true" : "false");
    case CONFIG_NODE_NODE: return out + (node->GetNodeValue(ts) == nullptr ? "null" : "node");
    default:
      return out + "t" + std::to_string(node->nodeType) + ":" + node->GetStringValue(ts);
  }
}
