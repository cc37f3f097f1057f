// For the tests of the local-file source, the processed-file rules and the factory: a
// context bound to a scratch copy of the data directory (so messages expand in
// English), recording log-source services with a database_info node of the test's
// own, a folder for the log files, and writers of plain, gzip, bzip2 and zip files.
#pragma once

#include <bzlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <regex.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "data_directory_support.h"
#include "log/log_source_test_support.h"
#include "log/processed_files.h"

// What the services beyond RecordedServices were told.
struct LocalSourceRecords {
  struct StartedFile {
    std::string pathname;
    bool csv;
  };
  // The accessors return references to function-local statics because the service lambdas below
  // capture nothing and can reach only static state. What they record therefore outlives a test
  // unless Clear runs.
  static std::vector<StartedFile>& Files() {
    static std::vector<StartedFile> files;
    return files;
  }
  static int64_t& BytesRead() {
    static int64_t bytes = 0;
    return bytes;
  }
  static std::vector<std::string>& GlobalDates() {
    static std::vector<std::string> dates;
    return dates;
  }
  // Returns a reference to the pointer, so a test can assign its own compiled expression. Nothing
  // here frees it, and the expression must stay alive while the services may use it.
  static const regex_t*& DateExpression() {
    static const regex_t* expression = nullptr;
    return expression;
  }
  static void Clear() {
    Files().clear();
    BytesRead() = 0;
    GlobalDates().clear();
    DateExpression() = nullptr;
  }
  // Starts from the RecordedServices table and replaces four entries, so the other entries stay as
  // that table set them.
  static LogSourceServices Make() {
    LogSourceServices s = RecordedServices::Make();
    s.noteLocalLogFile = [](ThreadStruct*, const sstring& pathname, bool csv) {
      Files().push_back({pathname.text, csv});
    };
    // Sums over calls: reports of 100 and then 50 bytes leave 150.
    s.countLogBytesRead = [](ThreadStruct*, int64_t bytes) { BytesRead() += bytes; };
    s.globalDateFilenameExpression = [](ThreadStruct*) { return DateExpression(); };
    s.setGlobalDate = [](ThreadStruct*, const sstring& date) { GlobalDates().push_back(date.text); };
    return s;
  }
};

class LocalSourceTest : public ::testing::Test {
 protected:
  // Both initialisers read scratch.path, so scratch must be declared before c and logs; members
  // are initialised in declaration order.
  LocalSourceTest() : c(CopyShippedDataDirectory(scratch.path)), logs(scratch.path / "logs") {
    std::filesystem::create_directories(logs);
  }

  void SetUp() override {
    ForgetSeenDataList();
    RecordedServices::Clear();
    LocalSourceRecords::Clear();
    // Keeps the returned table so that TearDown can put it back for the tests that follow.
    saved = SetLogSourceServices(LocalSourceRecords::Make());
    // The node gets no parent, so the fixture owns it and TearDown deletes it.
    databaseInfo = new_ConfigNode_named(c.ts, nullptr, "database_info");
    RecordedServices::DatabaseInfo() = databaseInfo;
  }
  void TearDown() override {
    // The earlier services return before the node is deleted, so the recording table is no longer
    // installed when databaseInfo goes.
    SetLogSourceServices(saved);
    ForgetSeenDataList();
    RecordedServices::Clear();
    LocalSourceRecords::Clear();
    c.ts->progressMeter = nullptr;
    delete_ConfigNode(c.ts, databaseInfo);
    if (c.gs->currentProfile != nullptr) {
      delete_ConfigNode(c.ts, c.gs->currentProfile);
      // The context c outlives TearDown, so the pointer is cleared rather than left on a deleted
      // node.
      c.gs->currentProfile = nullptr;
    }
  }

  // A current profile holding the given log.processing values.
  void MakeProfile(const std::vector<std::pair<const char*, const char*>>& processing) {
    // A second call in one test replaces the profile, and pointers into the old one become
    // invalid.
    if (c.gs->currentProfile != nullptr) delete_ConfigNode(c.ts, c.gs->currentProfile);
    ConfigNode* profile = new_ConfigNode_named(c.ts, nullptr, "test_profile");
    // Set before the caller's values, so a pair with the key "allow_empty_log_source" comes later
    // and overrides it.
    config_set_string(c.ts, profile, "log.processing.allow_empty_log_source", "false");
    for (const auto& [key, value] : processing)
      config_set_string(c.ts, profile, (std::string("log.processing.") + key).c_str(), value);
    c.gs->currentProfile = profile;
  }

  // The names recorded in processed_filenames, decoded.
  bool Processed(const std::filesystem::path& path) {
    ConfigNode* processed = databaseInfo->GetSubnode(c.ts, "processed_filenames", false, false);
    // With no processed_filenames node, no name has been recorded, and the answer is false.
    if (processed == nullptr) return false;
    // The path is encoded and then looked up as a subnode name; the stored names themselves are
    // not decoded.
    sstring name = EncodeProcessedFileName(sstring(path.string().c_str()));
    return processed->GetSubnode(c.ts, name.text, false, false, false, false) != nullptr;
  }

  std::string Path(const std::string& name) const { return (logs / name).string(); }

  ScratchDir scratch;
  DataDirectoryContext c;
  std::filesystem::path logs;
  ConfigNode* databaseInfo = nullptr;
  LogSourceServices saved;
};

inline void WritePlain(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = fopen(path.c_str(), "wb");
  // A failed assertion returns from this writer only; the calling test runs on.
  ASSERT_NE(f, nullptr);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

inline void WriteGzip(const std::filesystem::path& path, const std::string& data) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Empty data skips the write, and gzclose still produces a complete gzip stream that unpacks to
  // nothing.
  if (!data.empty()) gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
}

// One bzip2 stream per text, one after another in the file.
inline void WriteBzip2(const std::filesystem::path& path, const std::vector<std::string>& streams) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (const std::string& data : streams) {
    int error = BZ_OK;
    BZFILE* b = BZ2_bzWriteOpen(&error, f, 9, 0, 0);
    ASSERT_EQ(error, BZ_OK);
    BZ2_bzWrite(&error, b, const_cast<char*>(data.data()), static_cast<int>(data.size()));
    // Ends this bzip2 stream but leaves f open, so the next text starts a new stream right behind
    // it. Texts "a" and "b" give two streams, and a reader that stops at the first end sees just
    // "a".
    BZ2_bzWriteClose(&error, b, 0, nullptr, nullptr);
  }
  fclose(f);
}

inline void WriteZip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    ASSERT_EQ(zipOpenNewFileInZip64(z, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    zipWriteInFileInZip(z, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(z);
  }
  // Writes the central directory, without which readers could not find the members.
  zipClose(z, nullptr);
}

// The names of a folder in the order the system lists them, dot-names left out.
inline std::vector<std::string> ListingOrder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// Text lines "<tag> <n>" from 0 to count - 1.
inline std::string NumberedLines(const std::string& tag, int count) {
  std::string text;
  // Tag "http" and count 2 give "http 0 some log text to compress" and "http 1 some log text to
  // compress", each with a line end. A count of 0 gives an empty text.
  for (int i = 0; i < count; i++) text += tag + " " + std::to_string(i) + " some log text to compress\n";
  return text;
}
