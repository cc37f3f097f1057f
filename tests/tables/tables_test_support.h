// Stand-ins for the neighbours of the hash maps and dictionaries: a profile database
// that owns one dictionary per field, and a table of integer cells and texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "tables/itemnums.h"
#include "tables/itemnums_database.h"
#include "tables/table_access.h"
#include "test_support.h"

// A context with a configuration root and a volatile node, and the thread's output
// going to a string.
struct TablesContext : TestContext {
  ConfigNode* root;
  std::ostringstream output;
  TablesContext() {
    root = new_ConfigNode_named(ts, nullptr, "root");
    gs->root = root;
    gs->volatileRoot = new_ConfigNode_child(ts, root, "volatile", true, true);
    ts->outputBuffer->target = &output;
  }
  ~TablesContext() {
    ts->outputStream->flush();
    ts->outputBuffer->target = &std::cout;
  }
  std::string Output() {
    ts->outputStream->flush();
    return output.str();
  }
  std::string Raised(const std::function<void()>& f) { return RaisedText(ts, f); }
};

// A database whose fields are described in the test, with dictionaries on disk below
// itemsDirectory.
class FakeItemnumsDatabase : public ItemnumsDatabase {
 public:
  FakeItemnumsDatabase(ThreadStruct* ts, std::string items) : threadStruct(ts), itemsDirectory(std::move(items)) {}
  ~FakeItemnumsDatabase() override {
    for (auto& entry : open) delete entry.second;
  }
  sstring GetItemsDirectory(ThreadStruct*) override { return itemsDirectory.c_str(); }
  void GetItemnumsFieldInfo(ThreadStruct*, int64_t fieldNum, ItemnumsFieldInfo& info) override {
    info = fields.at(fieldNum);
  }
  Itemnums* GetItemnums(ThreadStruct* ts, int64_t fieldNum) override {
    Itemnums*& d = open[fieldNum];
    if (d == nullptr) d = new Itemnums(ts, this, fieldNum, "", maxItemLength[fieldNum], readOnly, false);
    return d;
  }
  void CloseItemnums(ThreadStruct*, int64_t fieldNum) override {
    auto it = open.find(fieldNum);
    if (it == open.end()) return;
    delete it->second;
    open.erase(it);
  }
  // A field of the given name; returns its number.
  int64_t AddField(const char* name, bool caseSensitive, bool hostField, int64_t hashFunction = 0,
                   int64_t maxLength = 0) {
    ItemnumsFieldInfo info;
    info.name = name;
    info.label = (std::string(name) + " label").c_str();
    info.caseSensitive = caseSensitive;
    info.hostField = hostField;
    info.hashFunction = hashFunction;
    int64_t n = static_cast<int64_t>(fields.size());
    fields[n] = info;
    maxItemLength[n] = maxLength;
    return n;
  }

  ThreadStruct* threadStruct;
  std::string itemsDirectory;
  bool readOnly = false;
  std::map<int64_t, ItemnumsFieldInfo> fields;
  std::map<int64_t, int64_t> maxItemLength;
  std::map<int64_t, Itemnums*> open;
};

// A table whose column 0 holds the given integers and whose column 1 maps offsets to
// texts.
class FakeTable : public TableAccess {
 public:
  int64_t GetNumRows() override { return static_cast<int64_t>(cells.size()); }
  int64_t GetIntCell(ThreadStruct*, int64_t row, uint32_t, bool) override { return cells.at(row); }
  const char* GetStringValueFromOffset(ThreadStruct*, uint32_t, int64_t offset) override {
    // One buffer for every call, as a real table has.
    buffer = texts.at(offset);
    return buffer.c_str();
  }
  std::vector<int64_t> cells;
  std::map<int64_t, std::string> texts;
  std::string buffer;
};
