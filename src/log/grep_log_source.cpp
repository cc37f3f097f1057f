#include "log/grep_log_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/log_source_services.h"
#include "log/processed_files.h"

namespace {

// Subfolders are scanned at most this deep below the source's folder.
constexpr int kMaximumFolderDepthGrepLogSource = 64;

int DebugUGrepLogSource() {
  static const int category = DebugCategoryOfLetter('U');
  return category;
}
int DebugL() {
  static const int category = DebugCategoryOfLetter('l');
  return category;
}

// A value for a message that is expanded at once (not registered as an error): shown as
// it is, never run.
void SetMessageValueGrepLogSource(ThreadStruct* ts, const char* name, const sstring& value) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, EscapeExpressionMarkers(value));
}

sstring ExpandGrepLogSource(ThreadStruct* ts, const char* text) { return sstring(ExpandLangExpression(ts, text)); }

[[noreturn]] void RaiseWithPathGrepLogSource(ThreadStruct* ts, const char* key, const sstring& path) {
  SetErrorParameter(ts, 1, path);
  RAISE_MESSAGE(ts, key);
}

// A file or folder this user may not read: the error names the path and the user.
[[noreturn]] void RaisePermissionDenied(ThreadStruct* ts, const char* key, const sstring& path) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, RunningUserName());
  RAISE_MESSAGE(ts, key);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and the pattern

GrepLogSource::GrepLogSource(ThreadStruct* t, const sstring& dir, const sstring& fileMask, bool patternIsRegularExpression,
                             bool subdirectories, bool skipSeenData)
    : LogSource(t), directory(dir), processSubdirectories(subdirectories) {
  read_state.skip_seen_data = skipSeenData;
  if (patternIsRegularExpression) {
    regexpText = fileMask;
  } else {
    regexpText = sstring(WildcardToRegexp(ts, fileMask, true));
    if (!fileMask.ContainsChar('*') && !fileMask.ContainsChar('?')) {
      isLiteralName = true;
      literalName = fileMask;
    }
  }
  sstring problem;
  if (!CompilePattern(regexpText, REG_EXTENDED | REG_ICASE, &problem)) {
    // A mask given as a faulty regular expression is taken as a wildcard pattern.
    regexpText = sstring(WildcardToRegexp(ts, fileMask, true));
    if (!CompilePattern(regexpText, REG_EXTENDED | REG_ICASE, &problem)) {
      SetErrorParameter(ts, 1, regexpText);
      SetErrorParameter(ts, 2, problem);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
    }
  }
}

GrepLogSource::~GrepLogSource() {
  CloseHandles(true);
  FreePattern();
}

bool GrepLogSource::CompilePattern(const sstring& text, int flags, sstring* problem) {
  FreePattern();
  MutexLockHolder hold(regexMutex);
  int status = regcomp(&compiledRegexp, text.text, flags);
  if (status == 0) {
    patternCompiled = true;
    return true;
  }
  char message[256];
  regerror(status, &compiledRegexp, message, sizeof message);
  *problem = sstring(message);
  return false;
}

void GrepLogSource::FreePattern() {
  if (!patternCompiled) return;
  MutexLockHolder hold(regexMutex);
  regfree(&compiledRegexp);
  patternCompiled = false;
}

bool GrepLogSource::NameMatches(const char* name) {
  // A plain file name is that one name: file names differ by case.
  if (isLiteralName) return strcmp(name, literalName.text) == 0;
  if (!patternCompiled) return false;
  MutexLockHolder hold(regexMutex);
  return regexec(&compiledRegexp, name, 0, nullptr, 0) == 0;
}

bool GrepLogSource::EmptySourcesAllowed() {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  ConfigNode* option = profile->GetSubnode(ts, "log.processing.allow_empty_log_source", false, false);
  return option != nullptr && option->GetBoolValue(ts);
}

void GrepLogSource::WarnCantRead(const sstring& pathname) {
  SetMessageValueGrepLogSource(ts, "warn_pathname", pathname);
  ReportSourceWarning("CANT_READ_LOG_FILE", ExpandGrepLogSource(ts, "$lang_messages.WARNING_CANT_READ_LOG_FILE"));
}

// ---------------------------------------------------------------------------------------
// The scan

void GrepLogSource::Scan() {
  totalSize = 0;
  std::vector<FolderIdentity> path;
  ScanFolder(directory, path);
}

void GrepLogSource::ScanFolder(const sstring& folder, std::vector<FolderIdentity>& path) {
  if (ts->progressMeter != nullptr) {
    const LogSourceServices& services = GetLogSourceServices();
    if (services.setCurrentStepDescription != nullptr) {
      SetMessageValueGrepLogSource(ts, "param1", folder);
      services.setCurrentStepDescription(ts, ExpandGrepLogSource(ts, "$lang_stats.progress.scanning_log_source"));
    }
  }
  sstring normalized = NormalizeDirectoryPath(ts, folder);
  struct stat folderStatus;
  if (stat(normalized.text, &folderStatus) == 0) {
    path.emplace_back(static_cast<uint64_t>(folderStatus.st_dev), static_cast<uint64_t>(folderStatus.st_ino));
  } else {
    path.emplace_back(UINT64_MAX, UINT64_MAX);
  }

  DirectoryListing* listing = OpenDirectoryListing(ts, normalized.text);
  if (listing == nullptr) {
    int error = errno;
    path.pop_back();
    if (EmptySourcesAllowed()) {
      SetMessageValueGrepLogSource(ts, "warn_log_source_directory", folder);
      ReportSourceWarning("CANT_OPEN_LOG_SOURCE_DIRECTORY",
                          ExpandGrepLogSource(ts, "$lang_messages.WARNING_CANT_OPEN_LOG_SOURCE_DIRECTORY"));
      return;
    }
    // A plain file name in a folder that is not there is reported by Open as the file
    // that does not exist. Anything else that cannot be listed would leave its files
    // out unseen, so it is an error.
    bool topLevel = path.empty();
    if (topLevel && isLiteralName && error == ENOENT && ts->gs != nullptr && ts->gs->currentProfile != nullptr) return;
    if (error == EACCES) RaisePermissionDenied(ts, "$lang_messages.ERROR_LOG_FOLDER_PERMISSION_DENIED", folder);
    SetErrorParameter(ts, 1, folder);
    SetErrorParameter(ts, 2, ErrnoText(error));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_DIR_CONTENTS");
  }

  std::vector<MatchedFile> records;
  // Without subfolders an entry whose name does not match is passed over whatever it is,
  // before its status is read: a folder of many files (the rotated logs beside the one a
  // profile names) then costs its listing, not a status call a file, on each scan, and
  // an update scans its source up to four times.
  const bool nameChecked = !processSubdirectories;
  try {
    while (const char* entry = ReadDirectoryEntry(ts, listing, normalized.text, false)) {
      if (nameChecked && !NameMatches(entry)) continue;
      sstring name(entry);
      sstring full = JoinPath(normalized, name);
      struct stat status;
      bool statusRead = stat(full.text, &status) == 0;
      if (statusRead && S_ISDIR(status.st_mode)) {
        if (!processSubdirectories) continue;
        FolderIdentity identity(static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino));
        // A folder already on the path (a link back up the tree) would be scanned
        // without end.
        if (std::find(path.begin(), path.end(), identity) != path.end()) {
          if (std::ostream* debug = ts->DebugLine(DebugL()))
            *debug << "Not scanning " << full.text << " again: it is one of the folders that hold it\n";
          continue;
        }
        if (static_cast<int>(path.size()) > kMaximumFolderDepthGrepLogSource) {
          SetErrorParameter(ts, 1, full);
          SetErrorParameter(ts, 2, sstring(DecimalText(kMaximumFolderDepthGrepLogSource)));
          RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_SOURCE_FOLDERS_TOO_DEEP");
        }
        ScanFolder(full, path);
        continue;
      }
      if (!nameChecked && !NameMatches(name.text)) continue;
      int64_t modificationTime = statusRead ? static_cast<int64_t>(status.st_mtime) : 0;
      if (EndsWithIgnoringCase(full, ".zip")) {
        AddArchiveSize(full);
      } else if (statusRead) {
        totalSize += static_cast<double>(status.st_size);
      }
      if (statusRead && modificationTime > newestModificationTime) {
        newestModificationTime = modificationTime;
        newestPathname = full;
      }
      records.push_back({full, modificationTime});
    }
  } catch (...) {
    CloseDirectoryListing(ts, listing);
    path.pop_back();
    throw;
  }
  CloseDirectoryListing(ts, listing);
  path.pop_back();

  const LogSourceServices& services = GetLogSourceServices();
  if (services.isQuietReading != nullptr && services.isQuietReading(ts)) {
    std::stable_sort(records.begin(), records.end(), [](const MatchedFile& a, const MatchedFile& b) {
      return a.modificationTime > b.modificationTime;
    });
  }
  for (MatchedFile& record : records) matches.push_back(record.pathname);
}

void GrepLogSource::AddArchiveSize(const sstring& pathname) {
  unzFile archive = OpenZipArchive(pathname);
  if (archive == nullptr) {
    // The archive stays in the list, and fails again when it is read.
    if (EmptySourcesAllowed()) {
      WarnCantRead(pathname);
      return;
    }
    RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_READ_FILE", pathname);
  }
  if (unzGoToFirstFile(archive) != UNZ_OK) {
    unzClose(archive);
    RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_READ_FILE", pathname);
  }
  do {
    unz_file_info64 info;
    char name[200];
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    totalSize += static_cast<double>(info.uncompressed_size);
  } while (unzGoToNextFile(archive) == UNZ_OK);
  unzClose(archive);
}

void GrepLogSource::ShowMatches() { Scan(); }

double GrepLogSource::GetTotalSize() {
  if (totalSize == -1.0) Scan();
  return totalSize;
}

int64_t GrepLogSource::RescanFiles() {
  sstring problem;
  if (!CompilePattern(regexpText, REG_EXTENDED | REG_ICASE, &problem)) {
    SetErrorParameter(ts, 1, regexpText);
    SetErrorParameter(ts, 2, problem);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
  }
  matches.clear();
  Scan();
  return newestModificationTime;
}

std::vector<sstring>& GrepLogSource::GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct*) {
  for (const sstring& match : matches) pathnames.push_back(match);
  return pathnames;
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void GrepLogSource::Open() {
  if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "GrepLogSource::Open()\n";
  matches.clear();
  Scan();
  if (isLiteralName && matches.empty() && ts->gs != nullptr && ts->gs->currentProfile != nullptr) {
    if (!EmptySourcesAllowed()) RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_LOG_FILE_DOES_NOT_EXIST", JoinPath(directory, literalName));
    ReportSourceWarning("NO_FILES_IN_LOG_SOURCE", ExpandGrepLogSource(ts, "$lang_messages.WARNING_NO_FILES_IN_LOG_SOURCE"));
  }
  currentIndex = -1;
  CloseHandles(false);
  markPending = false;
  currentIsPlain = false;
  BeginReadingStep(GetTotalSize());
  closed = false;
}

void GrepLogSource::Close() {
  if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "GrepLogSource::Close()\n";
  if (closed) return;
  CloseHandles(false);
  // A file whose end was seen but whose last bytes the reader never took is not
  // recorded.
  markPending = false;
  closed = true;
  EndReadingStep();
}

void GrepLogSource::CloseHandles(bool quiet) {
  auto closeFile = [&](FILE*& file) {
    if (file == nullptr) return;
    if (quiet) {
      ts->OpenFileNames.erase(file);
      fclose(file);
      file = nullptr;
    } else {
      CloseFile(ts, file);
    }
  };
  closeFile(plainFile);
  compressed.Close(quiet);
}

// ---------------------------------------------------------------------------------------
// Texts

sstring GrepLogSource::GetReadingMessage() {
  SetMessageValueGrepLogSource(ts, "param1", directory);
  if (isLiteralName) {
    SetMessageValueGrepLogSource(ts, "param2", literalName);
    return ExpandGrepLogSource(ts, "$lang_messages.MSG_READING_LOG_FILE");
  }
  SetMessageValueGrepLogSource(ts, "param2", regexpText);
  return ExpandGrepLogSource(ts, "$lang_messages.MSG_READING_LOG_REGEXP");
}

sstring GrepLogSource::GetProgressLabel() {
  SetMessageValueGrepLogSource(ts, "param1", currentPathname);
  return ExpandGrepLogSource(ts, "$lang_stats.progress.reading_log_file");
}

// ---------------------------------------------------------------------------------------
// Reading

int64_t GrepLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  for (;;) {
    if (markPending) {
      // By now every byte of the file before has gone through the layers and been
      // counted in the read state.
      markPending = false;
      MarkFileAsProcessed(ts, markPathname, state);
    }
    if (AnyFileOpen()) return ReadOpenFile(state, buffer, length);

    currentIndex++;
    if (currentIndex >= static_cast<int64_t>(matches.size())) {
      ended = true;
      return 0;
    }
    currentPathname = matches[static_cast<size_t>(currentIndex)];
    if (ShouldSkipLogFile(this, ts, state, currentPathname)) continue;
    ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
    ConfigNode* skipNewest =
        profile != nullptr ? profile->GetSubnode(ts, "log.processing.skip_most_recent_file", false, false) : nullptr;
    if (skipNewest != nullptr && skipNewest->GetBoolValue(ts) && currentPathname == newestPathname) {
      if (std::ostream* debug = ts->DebugLine(DebugL())) {
        SetMessageValueGrepLogSource(ts, "param1", currentPathname);
        *debug << ExpandLangExpression(ts, "$lang_messages.MSG_SKIPPING_MOST_RECENT_FILE\n");
      }
      continue;
    }
    if (!StartCurrentFile(state)) continue;
  }
}

bool GrepLogSource::StartCurrentFile(LogReadState* state) {
  StartNewFile(ts, currentPathname.text, state);
  const LogSourceServices& services = GetLogSourceServices();
  if (services.noteLocalLogFile != nullptr)
    services.noteLocalLogFile(ts, currentPathname, EndsWithIgnoringCase(currentPathname, ".csv"));
  struct stat status;
  bool exists = stat(currentPathname.text, &status) == 0;
  if (exists && S_ISDIR(status.st_mode)) RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_LOG_FILE_IS_DIRECTORY", currentPathname);
  bool debugOn = ts->GetDebugStream(DebugL()) != nullptr;
  if (debugOn || (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr)) {
    sstring label = GetProgressLabel();
    if (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr)
      services.setCurrentStepDescription(ts, label);
    if (std::ostream* debug = ts->DebugLine(DebugL())) *debug << label.text << "\n";
  }
  if (!exists && EmptySourcesAllowed()) {
    SetMessageValueGrepLogSource(ts, "warn_pathname", currentPathname);
    ReportSourceWarning("WARNING_LOG_FILE_DOESNT_EXIST", ExpandGrepLogSource(ts, "$lang_messages.WARNING_LOG_FILE_DOESNT_EXIST"));
    return false;
  }
  if (!OpenCurrentFile()) return false;
  ExtractGlobalDateFromFilename(ts, currentPathname);
  state->StartFile();
  return true;
}

bool GrepLogSource::OpenCurrentFile() {
  const sstring& path = currentPathname;
  if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "OPENING " << path.text << "\n";
  currentIsPlain = false;
  CompressionKind kind = CompressionKindOfName(path);
  if (kind == CompressionKind::kGzip) {
    if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "LowLevelRead(): Open a .gz file: " << path.text << "\n";
    if (std::ostream* debug = ts->DebugLine(DebugL())) {
      SetMessageValueGrepLogSource(ts, "param1", path);
      *debug << ExpandLangExpression(ts, "$lang_messages.MSG_OPENING_GZIP_FILE\n");
    }
  } else if (kind == CompressionKind::kBzip2) {
    if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "LowLevelRead(): Open a .bz file: " << path.text << "\n";
    if (std::ostream* debug = ts->DebugLine(DebugL())) {
      SetMessageValueGrepLogSource(ts, "param1", path);
      *debug << ExpandLangExpression(ts, "$lang_messages.MSG_OPENING_BZIP_FILE\n");
    }
  } else if (kind == CompressionKind::kZip) {
    if (std::ostream* debug = ts->DebugLine(DebugUGrepLogSource())) *debug << "LowLevelRead(): Open a ZIP file: " << path.text << "\n";
  }
  if (kind != CompressionKind::kNone) {
    compressed.Open(path, kind, path);
  } else {
    if (std::ostream* debug = ts->DebugLine(DebugL())) *debug << "Opening file " << path.text << " for reading\n";
    plainFile = OpenFileOptional(ts, path.text, "rb", false);
    if (plainFile == nullptr && !EmptySourcesAllowed()) {
      // Waiting mends neither a file that is gone nor one this user may not read.
      int error = errno;
      if (error == ENOENT) RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_LOG_FILE_DOES_NOT_EXIST", path);
      if (error == EACCES) RaisePermissionDenied(ts, "$lang_messages.ERROR_LOG_FILE_PERMISSION_DENIED", path);
      // Retried for a while, in case another program holds the file just now; the
      // last failure is raised.
      plainFile = OpenFile(ts, path.text, "rb", true, true);
    }
    currentIsPlain = plainFile != nullptr;
    DecideWhetherCurrentFileMayGrow();
  }
  if (AnyFileOpen()) return true;
  if (EmptySourcesAllowed()) {
    WarnCantRead(path);
    return false;
  }
  // (A plain file that could not be opened at all has raised the opening error.)
  RaiseWithPathGrepLogSource(ts, "$lang_messages.ERROR_READ_FILE", path);
}

int64_t GrepLogSource::ReadOpenFile(LogReadState*, char* buffer, int64_t length) {
  if (length <= 0) return 0;
  if (plainFile != nullptr) return ReadPlain(buffer, length);
  return ReadCompressed(buffer, length);
}

void GrepLogSource::CountBytes(int64_t bytes) {
  if (bytes <= 0) return;
  const LogSourceServices& services = GetLogSourceServices();
  if (services.countLogBytesRead != nullptr) services.countLogBytesRead(ts, bytes);
}

int64_t GrepLogSource::FinishFile() {
  CloseHandles(false);
  markPending = true;
  markPathname = currentPathname;
  return 0;
}

int64_t GrepLogSource::ReadFailed(const char* tag, const sstring& reason) {
  if (std::ostream* debug = ts->DebugLine(0)) *debug << "### " << tag << " READ ERROR\n";
  CloseHandles(true);
  if (EmptySourcesAllowed()) {
    WarnCantRead(currentPathname);
    return 0;
  }
  SetErrorParameter(ts, 1, currentPathname);
  SetErrorParameter(ts, 2, reason);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_READING_LOG_FILE");
}

int64_t GrepLogSource::ReadPlain(char* buffer, int64_t length) {
  size_t n = fread(buffer, 1, static_cast<size_t>(length), plainFile);
  if (n > 0) {
    CountBytes(static_cast<int64_t>(n));
    return static_cast<int64_t>(n);
  }
  if (ferror(plainFile)) return ReadFailed("PLAIN", ErrnoText(errno));
  // Written to while it was read: its last line may be unfinished after all.
  DecideWhetherCurrentFileMayGrow();
  return FinishFile();
}

void GrepLogSource::DecideWhetherCurrentFileMayGrow() {
  currentMayGrow = false;
  if (plainFile == nullptr || currentPathname != newestPathname) return;
  // A read that only samples the data, or prints it (process_logs), records nothing, so
  // nothing of it is read twice.
  const LogSourceServices& services = GetLogSourceServices();
  if (services.isQuietReading != nullptr && services.isQuietReading(ts)) return;
  if (ts->processLogsInitialized) return;
  int64_t wait = 60;
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (ConfigNode* node =
          profile != nullptr ? profile->GetSubnode(ts, "log.processing.unfinished_line_wait_seconds", false, false)
                             : nullptr)
    wait = node->GetIntValue(ts);
  struct stat status;
  if (fstat(fileno(plainFile), &status) != 0) return;
  const int64_t age = static_cast<int64_t>(time(nullptr)) - static_cast<int64_t>(status.st_mtime);
  // A wait of 0 holds nothing back, also for a file whose time is a second ahead of the
  // clock (time() reads a coarse clock that can lag the file's stamp by a tick).
  currentMayGrow = wait > 0 && age < wait;
}

// Data already processed is passed over by moving the file position, where the bytes
// are the same as reading would give: the skip must end inside the regular file, right
// after a line end (reading holds back an unfinished line and would stop before it).
bool GrepLogSource::SeekForwardInFile(int64_t held, int64_t count) {
  if (plainFile == nullptr || !currentIsPlain || count < held) return false;
  off_t position = ftello(plainFile);
  if (position < 0) return false;
  int64_t target = static_cast<int64_t>(position) - held + count;
  if (target <= 0) return false;
  int fd = fileno(plainFile);
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || target > static_cast<int64_t>(status.st_size)) return false;
  char last = 0;
  if (pread(fd, &last, 1, static_cast<off_t>(target - 1)) != 1 || (last != '\n' && last != '\r')) return false;
  if (fseeko(plainFile, static_cast<off_t>(target), SEEK_SET) != 0) return false;
  seek_end_byte = last;
  // Counted as read, as the bytes would have been.
  CountBytes(target - static_cast<int64_t>(position));
  return true;
}

int64_t GrepLogSource::ReadCompressed(char* buffer, int64_t length) {
  int64_t n = compressed.Read(buffer, length);
  CountBytes(compressed.TakeConsumedBytes());
  if (n > 0) return n;
  if (n < 0) return ReadFailed(compressed.errorTag, compressed.errorReason);
  return FinishFile();
}
