// Log sources over memory, for the tests of the reading layers, the seen-data check
// and the multiple source, and a fixture that gives each test a fresh seen-data list
// and recording services.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "log/log_source.h"
#include "log/log_source_services.h"
#include "log/seen_data.h"
#include "test_support.h"

struct MemoryFile {
  std::string name;
  std::string data;
  // A plain local file that may still grow (its unfinished last line is held back).
  bool mayGrow = false;
};

// Delivers its files one after the other, as a file-reading source does: at most
// maxRead bytes per LowLevelRead (0: as many as asked), 0 once at the end of each file.
class MemoryLogSource : public LogSource {
 public:
  MemoryLogSource(ThreadStruct* t, std::vector<MemoryFile> f, bool skipSeenData = true, int64_t maxRead = 0)
      : LogSource(t), files(std::move(f)), maximumRead(maxRead) {
    read_state.skip_seen_data = skipSeenData;
  }

  void Open() override {
    fileIndex = -1;
    inFile = false;
    opens++;
    matches.clear();
    for (const MemoryFile& f : files) matches.push_back(f.name.c_str());
    BeginReadingStep(GetTotalSize());
    closed = false;
  }
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override {
    lowLevelReads++;
    if (!inFile) {
      fileIndex++;
      if (fileIndex >= static_cast<int64_t>(files.size())) {
        ended = true;
        return 0;
      }
      StartNewFile(ts, files[fileIndex].name.c_str(), state);
      state->StartFile();
      inFile = true;
      position = 0;
    }
    const std::string& data = files[fileIndex].data;
    int64_t left = static_cast<int64_t>(data.size()) - position;
    if (left == 0) {
      inFile = false;
      return 0;
    }
    int64_t n = std::min(left, length);
    if (maximumRead > 0) n = std::min(n, maximumRead);
    memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    return n;
  }
  void Close() override {
    if (closed) return;
    closes++;
    closed = true;
    EndReadingStep();
  }
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override {
    for (const MemoryFile& f : files) matches.push_back(f.name.c_str());
  }
  sstring GetReadingMessage() override { return sstring(("memory " + std::to_string(files.size())).c_str()); }
  int64_t RescanFiles() override { return newestTime; }
  sstring GetProgressLabel() override { return GetCurrentFileName(); }
  const char* GetCurrentFileName() override {
    return fileIndex >= 0 && fileIndex < static_cast<int64_t>(files.size()) ? files[fileIndex].name.c_str() : "";
  }
  double GetTotalSize() override {
    if (totalSize != 0) return totalSize;
    double total = 0;
    for (const MemoryFile& f : files) total += static_cast<double>(f.data.size());
    return total;
  }
  bool IsLocalFileSource() override { return true; }
  std::vector<sstring>& GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct*) override {
    for (const MemoryFile& f : files) pathnames.push_back(f.name.c_str());
    return pathnames;
  }
  bool CurrentFileMayGrow() override {
    return fileIndex >= 0 && fileIndex < static_cast<int64_t>(files.size()) && files[fileIndex].mayGrow;
  }

  std::vector<MemoryFile> files;
  int64_t maximumRead;
  int64_t fileIndex = -1;
  int64_t position = 0;
  bool inFile = false;
  double totalSize = 0;
  int64_t newestTime = 0;
  int opens = 0;
  int closes = 0;
  int64_t lowLevelReads = 0;
};

// One stream without files (as command output or standard input is): it never starts
// a file and keeps answering 0 at its end.
class StreamLogSource : public LogSource {
 public:
  StreamLogSource(ThreadStruct* t, std::string d, bool skipSeenData = true) : LogSource(t), data(std::move(d)) {
    read_state.skip_seen_data = skipSeenData;
  }
  void Open() override {
    BeginReadingStep(0);
    closed = false;
  }
  int64_t LowLevelRead(LogReadState*, char* buffer, int64_t length) override {
    int64_t n = std::min(length, static_cast<int64_t>(data.size()) - position);
    memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    return n;
  }
  void Close() override {
    if (closed) return;
    closed = true;
    EndReadingStep();
  }
  bool OpenListsMatches() override { return false; }
  void ShowMatches() override { matches.push_back("$lang_admin.log_source.data_from_command"); }
  sstring GetReadingMessage() override { return sstring("stream"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring("stream"); }
  const char* GetCurrentFileName() override { return "command"; }
  double GetTotalSize() override { return -1; }

  std::string data;
  int64_t position = 0;
};

// Everything a source delivers, read in blocks of at most length bytes (each block is
// checked against the length).
inline std::string ReadAll(LogSource* source, int64_t length, std::vector<int64_t>* blocks = nullptr) {
  std::string all;
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  for (int guard = 0; guard < 10000000; guard++) {
    int64_t n = source->Read(buffer.data(), length);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, length);
    if (n <= 0) return all;
    if (blocks != nullptr) blocks->push_back(n);
    all.append(buffer.data(), static_cast<size_t>(n));
  }
  ADD_FAILURE() << "the source never ended";
  return all;
}

// Opens, reads to the end and closes.
inline std::string ReadSource(LogSource* source, int64_t length = 65536) {
  source->Open();
  std::string all = ReadAll(source, length);
  source->Close();
  return all;
}

// Recording services; one test at a time uses them.
struct RecordedServices {
  static std::vector<std::string>& Steps() {
    static std::vector<std::string> steps;
    return steps;
  }
  static std::vector<std::string>& NewFiles() {
    static std::vector<std::string> files;
    return files;
  }
  static ConfigNode*& DatabaseInfo() {
    static ConfigNode* node = nullptr;
    return node;
  }
  static int& Saves() {
    static int saves = 0;
    return saves;
  }
  static int& CounterResets() {
    static int resets = 0;
    return resets;
  }
  static bool& Quiet() {
    static bool quiet = false;
    return quiet;
  }
  static LogSourceServices Make() {
    LogSourceServices s;
    s.startStep = [](ThreadStruct*, const char* name, double maximum) {
      Steps().push_back(std::string("start ") + name + " " + std::to_string(static_cast<int64_t>(maximum)));
    };
    s.finishStep = [](ThreadStruct*, const char* name) { Steps().push_back(std::string("finish ") + name); };
    s.isQuietReading = [](ThreadStruct*) { return Quiet(); };
    s.noteNewLogFile = [](ThreadStruct*, const sstring& name) { NewFiles().push_back(name.text); };
    s.resetSourcePositionCounters = [](ThreadStruct*) { CounterResets()++; };
    s.getDatabaseInfoNode = [](ThreadStruct*) { return DatabaseInfo(); };
    s.saveDatabaseInfo = [](ThreadStruct*) { Saves()++; };
    return s;
  }
  static void Clear() {
    Steps().clear();
    NewFiles().clear();
    DatabaseInfo() = nullptr;
    Saves() = 0;
    CounterResets() = 0;
    Quiet() = false;
  }
};

// A fresh seen-data list and the recording services for each test; both are put back
// afterwards. The profile, when a test makes one, is freed too.
class LogSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSeenDataList();
    RecordedServices::Clear();
    saved = SetLogSourceServices(RecordedServices::Make());
  }
  void TearDown() override {
    SetLogSourceServices(saved);
    ForgetSeenDataList();
    RecordedServices::Clear();
    if (c.gs->currentProfile != nullptr) {
      delete_ConfigNode(c.ts, c.gs->currentProfile);
      c.gs->currentProfile = nullptr;
    }
  }
  // A current profile holding the given log.processing values.
  void MakeProfile(const std::vector<std::pair<const char*, const char*>>& processing) {
    if (c.gs->currentProfile != nullptr) delete_ConfigNode(c.ts, c.gs->currentProfile);
    ConfigNode* profile = new_ConfigNode_named(c.ts, nullptr, "test_profile");
    for (const auto& [key, value] : processing)
      config_set_string(c.ts, profile, (std::string("log.processing.") + key).c_str(), value);
    c.gs->currentProfile = profile;
  }

  TestContext c;
  LogSourceServices saved;
};
