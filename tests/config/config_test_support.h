// Shared helpers of the configuration-tree tests.
#pragma once

#include <functional>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "test_support.h"

// A context whose globals object has a root node. The tree lives in memory only: the
// data-directory loader that another test of the process may have installed is set
// aside while the context lives.
struct TreeContext : TestContext {
  ConfigNode* root;
  ConfigTreeLoader* setAside;
  TreeContext() : setAside(SetConfigTreeLoader(nullptr)) {
    root = new_ConfigNode_named(ts, nullptr, "root");
    gs->root = root;
  }
  ~TreeContext() { SetConfigTreeLoader(setAside); }
  ConfigNode* Add(ConfigNode* parent, const char* name, const char* value = "") {
    return new_ConfigNode_child_with_value(ts, parent, name, true, true, value);
  }
  // The text of the error that f raises, or "<nothing raised>"; the thread is readied
  // for the next error.
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f); }
};
