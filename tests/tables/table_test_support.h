// A context for table tests: a current profile whose database folder is a scratch folder,
// that folder also serving as the data directory (background deletion moves folders
// into its TemporaryFiles/DeleteMe). Everything process-wide is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/async_io_manager.h"
#include "core/memory_manager.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tables/local_file_table.h"
#include "tables/table_factory.h"
#include "test_support.h"

namespace fs = std::filesystem;

struct TableTest : ::testing::Test {
  TestContext c;
  ScratchDir dir;
  ThreadStruct* ts = c.ts;
  ConfigNode* profile = nullptr;
  sstring savedDataDirectory;

  void SetUp() override {
    savedDataDirectory = get_log_analysis_info_directory();
    set_log_analysis_info_directory(sstring(dir.str().c_str()));
    profile = new_ConfigNode_named(ts, nullptr, "tableprofile");
    config_set_string(ts, profile, "database.options.server.database_directory", (dir.str() + "/db").c_str());
    c.gs->currentProfile = profile;
  }
  void TearDown() override {
    // The asynchronous writer stays for the rest of the process (it cannot be started
    // again once stopped); only its queue is drained.
    wait_for_async_io_to_finish(ts);
    c.gs->currentProfile = nullptr;
    delete_ConfigNode(ts, profile);
    set_log_analysis_info_directory(savedDataDirectory);
  }

  fs::path TablesDir() const { return dir.path / "db" / "main" / "Tables"; }
  fs::path TableDir(const std::string& name) const { return TablesDir() / name; }

  // A header node: one column per (name, type text) pair; extra keys per column as
  // "column.key" = value entries.
  ConfigNode* Header(const std::vector<std::pair<std::string, std::string>>& cols,
                     const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
    for (const auto& [name, type] : cols) {
      ConfigNode* col = new_ConfigNode_child_with_value(ts, header, name.c_str(), true, true, "");
      new_ConfigNode_child_with_value(ts, col, "table_field_type", true, true, type.c_str());
    }
    for (const auto& [path, value] : extra) {
      std::string column = path.substr(0, path.find('.'));
      std::string key = path.substr(path.find('.') + 1);
      ConfigNode* col = header->FindDirectSubnode(ts, column.c_str(), column.size());
      new_ConfigNode_child_with_value(ts, col, key.c_str(), true, true, value.c_str());
    }
    return header;
  }

  // Opens (creating from header when given and new) a file table, or an in-memory one.
  LocalFileTable* Open(const char* name, ConfigNode* header = nullptr, bool readOnly = false) {
    return NewLocalFileTable(ts, header, name, false, readOnly, nullptr, false, 0);
  }
  // The same, taking over the header node (freed also when the open fails).
  LocalFileTable* Create(const char* name, ConfigNode* header) {
    return Consuming(header, [&] { return Open(name, header); });
  }
  LocalFileTable* InMemory(ConfigNode* header, int64_t initialRows) {
    return Consuming(header, [&] {
      return NewLocalFileTable(ts, header, "memtable", false, false, nullptr, true, initialRows);
    });
  }
  LocalFileTable* Consuming(ConfigNode* header, const std::function<LocalFileTable*()>& open) {
    try {
      LocalFileTable* t = open();
      delete_ConfigNode(ts, header);
      return t;
    } catch (...) {
      delete_ConfigNode(ts, header);
      throw;
    }
  }

  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f); }
};

// A memory budget far below what the process uses, for the life of the object: a sort
// then takes a buffer of a quarter of it. The clean-up is paused meanwhile, so other
// allocations are served over the budget instead of failing.
struct TinyBudget {
  int64_t saved = MemoryManager::Instance().GetMaximumMemoryUsage();
  explicit TinyBudget(int64_t sortBufferBytes) {
    MemoryManager::Instance().PauseMemoryCleanup();
    MemoryManager::Instance().SetMaximumMemoryUsageBytes(4 * sortBufferBytes);
  }
  ~TinyBudget() {
    MemoryManager::Instance().SetMaximumMemoryUsageBytes(saved);
    MemoryManager::Instance().UnpauseMemoryCleanup(CurrentThreadStruct());
  }
};

// Debug lines of the table engine (category Q) go to a string for the life of the object.
struct TableDebugCapture {
  ThreadStruct* ts;
  uint64_t flags;
  bool parsed;
  std::ostringstream out;
  std::ostream* savedTarget;
  explicit TableDebugCapture(ThreadStruct* t)
      : ts(t), flags(t->debugFlags), parsed(t->debugFlagsParsed), savedTarget(t->outputBuffer->target) {
    ts->debugFlags = flags | (uint64_t{1} << 23);
    ts->debugFlagsParsed = true;
    ts->outputBuffer->target = &out;
  }
  ~TableDebugCapture() {
    ts->outputBuffer->target = savedTarget;
    ts->debugFlags = flags;
    ts->debugFlagsParsed = parsed;
  }
  int Count(const std::string& needle) const {
    std::string text = out.str();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }
};
