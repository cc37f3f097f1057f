// Ownership of a parentless node (and with it its subtree) for a scope: the parser's
// nodes while a tree is being built, the interpreter's intermediate results, the code and
// result of a message expansion. A raise that unwinds the scope gives the node back.
#pragma once

#include "config/config_node.h"

class ThreadStruct;

// Owns a node until it is handed on. A node is released from its guard at the moment it
// is attached to another node or returned.
class NodeGuard {
 public:
  explicit NodeGuard(ThreadStruct* ts, ConfigNode* node = nullptr) : ts_(ts), node_(node) {}
  ~NodeGuard() { Free(); }
  NodeGuard(const NodeGuard&) = delete;
  NodeGuard& operator=(const NodeGuard&) = delete;

  ConfigNode* get() const { return node_; }
  ConfigNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // Hands the node on; the guard owns nothing afterwards.
  ConfigNode* release() {
    ConfigNode* n = node_;
    node_ = nullptr;
    return n;
  }
  // Frees the node held (if any) and holds node instead.
  void reset(ConfigNode* node = nullptr) {
    Free();
    node_ = node;
  }

 private:
  // A node already freed by the code it was given to is left alone. Freeing runs while a
  // raise unwinds too, where a second error must not end the process.
  void Free() {
    ConfigNode* n = node_;
    node_ = nullptr;
    if (n == nullptr || n->deleted) return;
    try {
      delete_ConfigNode(ts_, n);
    } catch (...) {
    }
  }
  ThreadStruct* ts_;
  ConfigNode* node_;
};
