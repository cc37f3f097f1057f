// Helpers for the integer-list store tests: stores in scratch folders, their entries and
// values, the words of header.dat, and debug lines caught in a string.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/memory_manager.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_ostream.h"
#include "tables/integer_lists.h"
#include "table_test_support.h"

struct IntegerListsTest : TableTest {
  fs::path StoreDir(const std::string& name) const { return dir.path / "stores" / name; }

  IntegerLists* OpenStore(const std::string& name, bool readOnly = false, bool buffered = false,
                          int64_t granularity = 0) {
    return new IntegerLists(ts, StoreDir(name).c_str(), readOnly, buffered, granularity);
  }
  IntegerLists* MemoryStore(bool buffered = true) { return new IntegerLists(ts, "", false, buffered, 0); }

  // The raw entries of list n.
  std::vector<int64_t> Entries(IntegerLists* lists, int64_t n) {
    std::vector<int64_t> entries;
    int64_t length = lists->GetListInfoInBufferForReading(ts, n)->length;
    for (int64_t j = 0; j < length; j++) entries.push_back(lists->GetListItem(ts, n, j));
    return entries;
  }
  // The values of list n, as iteration gives them.
  std::vector<int64_t> Values(IntegerLists* lists, int64_t n) {
    std::vector<int64_t> values;
    ListIterator it;
    for (int64_t v = lists->StartListIteration(ts, n, &it); v != kListIterationEnd; v = lists->GetNextListItem(ts, &it))
      values.push_back(v);
    return values;
  }
  // Fills list n with the entries as written.
  // Stores a (the usual way, folder aName) and b (folder bName) hold the same lists 0 to
  // last (entries, largest value, last item, last access) and judge a later value alike;
  // closed and deleted, their files are byte-identical.
  void ExpectTheSameStoreAndClose(IntegerLists* a, const std::string& aName, IntegerLists* b,
                                  const std::string& bName, int64_t last, int64_t laterValue,
                                  const std::string& label) {
    for (int64_t n = 0; n <= last; n++) {
      EXPECT_EQ(Entries(b, n), Entries(a, n)) << label << " list " << n;
      EXPECT_EQ(b->GetListInfoInBufferForReading(ts, n)->max, a->GetListInfoInBufferForReading(ts, n)->max)
          << label << " list " << n;
      EXPECT_EQ(b->GetLastItemAdded(ts, n), a->GetLastItemAdded(ts, n)) << label << " list " << n;
      EXPECT_EQ(b->GetLastAccess(ts, n), a->GetLastAccess(ts, n)) << label << " list " << n;
    }
    for (IntegerLists* s : {a, b})
      for (int64_t n = 0; n <= last; n++) s->AddItemToList(ts, n, laterValue);
    a->Close(ts);
    b->Close(ts);
    delete a;
    delete b;
    for (const char* file : {"header.dat", "lists.dat"})
      EXPECT_EQ(ReadFileText(StoreDir(bName) / file), ReadFileText(StoreDir(aName) / file)) << label << " " << file;
  }

  void SetEntries(IntegerLists* lists, int64_t n, const std::vector<int64_t>& entries) {
    std::string text = "{";
    for (size_t i = 0; i < entries.size(); i++) text += (i ? ";" : "") + std::to_string(entries[i]);
    lists->ParseListText(ts, n, (text + "}").c_str());
  }
  std::string Text(IntegerLists* lists, int64_t n) {
    std::ostringstream out;
    lists->WriteListAsText(ts, n, out);
    return out.str();
  }

  static int64_t Word(const std::string& bytes, size_t at) {
    int64_t v = 0;
    if (at + 8 <= bytes.size()) memcpy(&v, bytes.data() + at, 8);
    return v;
  }
};

// Debug lines of one category go to a string for the life of the object.
struct DebugCapture {
  ThreadStruct* ts;
  uint64_t flags;
  bool parsed;
  std::ostringstream out;
  std::ostream* savedTarget;
  DebugCapture(ThreadStruct* t, int category)
      : ts(t), flags(t->debugFlags), parsed(t->debugFlagsParsed), savedTarget(t->outputBuffer->target) {
    ts->debugFlags = uint64_t{1} << category;
    ts->debugFlagsParsed = true;
    ts->outputBuffer->target = &out;
  }
  ~DebugCapture() {
    ts->outputBuffer->target = savedTarget;
    ts->debugFlags = flags;
    ts->debugFlagsParsed = parsed;
  }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;
  std::string Text() {
    ts->outputStream->flush();
    return out.str();
  }
  int Count(const std::string& needle) {
    std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }
};

// The memory budget for the length of a scope, then the old one again.
struct ScopedMemoryBudget {
  int64_t saved = MemoryManager::Instance().GetMaximumMemoryUsage();
  explicit ScopedMemoryBudget(int64_t bytes) { MemoryManager::Instance().SetMaximumMemoryUsageBytes(bytes); }
  ~ScopedMemoryBudget() { MemoryManager::Instance().SetMaximumMemoryUsageBytes(saved); }
  ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
  ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;
};
