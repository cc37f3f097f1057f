/*
 * Reads log files from an FTP or SFTP server as one source of log data. Open logs in, walks the
 * folder and collects the pathnames that match in matches; LowLevelRead then takes them one after
 * the other by currentIndex. A plain file is read straight from the session, a compressed one from
 * a temporary local copy. Walk and reading share one session, which is dropped after an error and
 * made again for the next file. Open has to run before the first read, since it fills matches and
 * resets the position.
 */
#include "log/ftp_log_source.h"

#include <cstring>
#include <ostream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/regex_mutex.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/file_transfer_session.h"
#include "log/ftp_session.h"
#include "log/log_source_services.h"
#include "log/processed_files.h"
#include "log/sftp_session.h"
#include "log/temp_log_copy.h"

namespace {

// Subfolders are walked at most this deep below the source's folder.
constexpr int kMaximumFolderDepth = 64;

// The category is looked up once, on the first call, and kept for the rest of the process.
int DebugT() {
  static const int category = DebugCategoryOfLetter('t');
  return category;
}

// A value for a message that is expanded at once: shown as it is, never run.
void SetMessageValue(ThreadStruct* ts, const char* name, const sstring& value) {
  if (ts->gs != nullptr && ts->gs->volatileRoot != nullptr)
    config_set_sstring(ts, ts->gs->volatileRoot, name, EscapeExpressionMarkers(value));
}

sstring Expand(ThreadStruct* ts, const char* text) { return sstring(ExpandLangExpression(ts, text)); }

// The text with control characters shown as "?", for a warning about it.
sstring Printable(const sstring& text) {
  std::string shown(text.text);
  for (char& c : shown) {
    // Bytes from 0x80 up stay as they are, so UTF-8 names remain readable; "a", a tab and "b"
    // become "a?b".
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return sstring(shown.c_str());
}

const char* CopyEnding(CompressionKind kind) {
  switch (kind) {
    case CompressionKind::kGzip:
      return ".gz";
    case CompressionKind::kBzip2:
      return ".bz2";
    case CompressionKind::kZip:
      return ".zip";
    case CompressionKind::kNone:
      break;
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and the pattern

FTPFileLogSource::FTPFileLogSource(ThreadStruct* t, bool sftp, const sstring& host, const sstring& user,
                                   const sstring& storedPassword, const sstring& folder, const sstring& mask,
                                   bool patternIsRegularExpression, bool passive, bool subdirectories,
                                   bool skipSeenData)
    : LogSource(t),
      isSftp(sftp),
      hostname(host),
      username(user),
      password(storedPassword),
      directory(folder),
      fileMask(mask),
      usePassive(passive),
      processSubdirectories(subdirectories) {
  read_state.skip_seen_data = skipSeenData;
  // The mask is used in one of three ways: as a regular expression when the caller says so, as a
  // wildcard pattern when it holds "*" or "?", otherwise as a literal name. With the literal
  // "access.log" the dot is only a dot.
  if (patternIsRegularExpression) {
    regexpText = fileMask;
  } else if (fileMask.ContainsChar('*') || fileMask.ContainsChar('?')) {
    regexpText = sstring(WildcardToRegexp(ts, fileMask, true));
  } else {
    // A plain name is compared as text; the expression is not used for it.
    regexpText = sstring(".");
    // An empty mask is no literal name. It stays with the expression ".", which matches every name
    // of at least one character, so all files are taken.
    if (!fileMask.IsEmpty()) {
      isLiteralName = true;
      literalName = fileMask;
    }
  }
  int status;
  {
    // The regex mutex is held just for the library call. The inner block releases it before the
    // code below can raise an error or take it again.
    MutexLockHolder hold(regexMutex);
    status = regcomp(&compiledRegexp, regexpText.text, REG_EXTENDED);
  }
  if (status != 0) {
    // A mask given as a faulty regular expression is taken as a wildcard pattern.
    regexpText = sstring(WildcardToRegexp(ts, fileMask, true));
    char problem[256] = "";
    {
      MutexLockHolder hold(regexMutex);
      status = regcomp(&compiledRegexp, regexpText.text, REG_EXTENDED);
      if (status != 0) regerror(status, &compiledRegexp, problem, sizeof problem);
    }
    if (status != 0) {
      SetErrorParameter(ts, 1, regexpText);
      SetErrorParameter(ts, 2, sstring(problem));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_REGEXP");
    }
  }
  patternCompiled = true;
}

// The reader of the copy is closed before the copy is removed. The session is ended quietly,
// because a goodbye that fails would throw out of the destructor.
FTPFileLogSource::~FTPFileLogSource() {
  compressed.Close(true);
  DropCopy();
  EndSession(true);
  if (patternCompiled) {
    MutexLockHolder hold(regexMutex);
    regfree(&compiledRegexp);
  }
}

bool FTPFileLogSource::NameMatches(const sstring& label) {
  if (isLiteralName) {
    bool matched = label == literalName;
    if (std::ostream* out = ts->DebugLine(DebugT()))
      *out << "File matched filename '" << literalName << "': " << matched << "\n";
    return matched;
  }
  bool matched;
  {
    MutexLockHolder hold(regexMutex);
    // The expression is searched for anywhere in the name: a regular expression "log" also takes
    // "catalog.txt" unless it is anchored with "^" and "$".
    matched = regexec(&compiledRegexp, label.text, 0, nullptr, 0) == 0;
  }
  if (std::ostream* out = ts->DebugLine(DebugT())) *out << "File matched regexp: " << matched << "\n";
  return matched;
}

// This option decides between stopping and going on: without it, an empty match list or a file
// that fails to read raises an error; with it, the same becomes a warning. No profile or no such
// option counts as false.
bool FTPFileLogSource::EmptySourcesAllowed() {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  ConfigNode* option = profile->GetSubnode(ts, "log.processing.allow_empty_log_source", false, false);
  return option != nullptr && option->GetBoolValue(ts);
}

// ---------------------------------------------------------------------------------------
// The session

void FTPFileLogSource::Connect() {
  // The stored form of the password is decoded only for the login itself.
  sstring usable = DecodeStoredSecret(ts, password.text);
  try {
    // The session must be null here, since the pointer is overwritten without being deleted. When
    // the login throws, it stays null and the next EnsureSession tries again.
    if (isSftp) {
      session = new SFTPSession(ts, hostname, username, usable);
    } else {
      session = new FTPSession(ts, hostname, username, usable, usePassive);
    }
  } catch (...) {
    if (usable.length > 0) memset(usable.text, 0, static_cast<size_t>(usable.length));
    throw;
  }
  if (usable.length > 0) memset(usable.text, 0, static_cast<size_t>(usable.length));
}

void FTPFileLogSource::EnsureSession() {
  // During reading the session is missing only after an error ended it; the next file then gets a
  // new login and starts in the source's folder again.
  if (session != nullptr) return;
  Connect();
  session->ChangeDirectory(directory);
}

void FTPFileLogSource::EndSession(bool quiet) {
  if (session == nullptr) return;
  // A quiet end sends no goodbye. It is used where the connection has already failed or where
  // nothing may be thrown.
  if (!quiet) {
    try {
      session->Close();
    } catch (const sstring& error) {
      // All data has been read by now; a server that answers the goodbye oddly changes
      // nothing of it.
      if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Ending the session failed: " << error << "\n";
      ts->ClearError();
    }
  }
  delete session;
  session = nullptr;
}

// ---------------------------------------------------------------------------------------
// The walk

void FTPFileLogSource::ShowMatches() {
  // Works alone as well as from Open, whose session it then uses. The list is emptied first, so
  // that a second call does not list the files twice.
  if (session == nullptr) Connect();
  session->ChangeDirectory(directory);
  matches.clear();
  matchCount = 0;
  ScanForMatches(directory, false, false);
  if (std::ostream* out = ts->DebugLine(DebugT())) {
    *out << "Matches found in ScanForMatches:\n";
    for (const sstring& match : matches) *out << "  " << match << "\n";
  }
}

void FTPFileLogSource::ScanForMatches(const sstring& thisDirPathname, bool inSubdirectory, bool matchAll) {
  ScanFolder(thisDirPathname, inSubdirectory, matchAll, 0);
}

// Names come from the server and are joined to a folder with "/", so a label holding a "/" would
// point to some other place. Empty labels and those with control characters are refused too, each
// with a warning. "." and ".." are refused here only for files; the walk passes over such folders
// before it asks.
bool FTPFileLogSource::SafeLabel(const sstring& label, bool isDirectory, const sstring& folder) {
  bool safe = !label.IsEmpty() && !label.ContainsChar('/');
  for (const char* p = label.text; safe && *p; p++) safe = static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f;
  if (safe && !isDirectory && (label == "." || label == "..")) safe = false;
  if (safe) return true;
  if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Ignoring an entry with an unusable name: " << Printable(label) << "\n";
  SetMessageValue(ts, "warn_name", Printable(label));
  SetMessageValue(ts, "warn_folder", folder);
  ReportSourceWarning("UNSAFE_REMOTE_FILE_NAME", Expand(ts, "$lang_messages.WARNING_UNSAFE_REMOTE_FILE_NAME"));
  return false;
}

// ListDirectory takes no path, so the session must already be in the folder that thisDirPathname
// names. Each descent is therefore paired with a change to ".." after it. With matchAll set, files
// are taken without looking at the mask.
void FTPFileLogSource::ScanFolder(const sstring& thisDirPathname, bool inSubdirectory, bool matchAll, int depth) {
  if (std::ostream* out = ts->DebugLine(DebugT()))
    *out << "FTPFileLogSource::ScanForMatches(thisDirPathname='" << thisDirPathname << "'; matchAll=" << matchAll
         << ")\n";
  ConfigNode* listing = new_ConfigNode_named(ts, nullptr, "directory_listing");
  try {
    session->ListDirectory(listing);
    int64_t count = listing->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) {
      ConfigNode* entry = listing->GetSubnodeByNumber(ts, i);
      if (ts->GetDebugStream(DebugT()) != nullptr) {
        if (std::ostream* out = ts->DebugLine(DebugT())) *out << "SCANNING: " << entry->ToConfigString(ts) << "\n";
      }
      sstring label(config_get_string(ts, entry, "label"));
      bool isDirectory = config_get_bool(ts, entry, "is_directory");
      if (isDirectory) {
        if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Recursing directory\n";
        if (label == "." || label == "..") {
          if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Ignoring directory " << label << "\n";
          continue;
        }
        if (!SafeLabel(label, true, thisDirPathname)) continue;
        // A literal mask can also name a folder. With the mask "logs", a folder "logs" is entered
        // and every file in it is taken; its subfolder "old" is taken too, but only when
        // subfolders are processed. With the mask "access.log", a folder "other" directly in the
        // source's folder is not entered at all. With "*.log" and subfolders on, each folder is
        // entered, but its files still have to match.
        bool takeAll = isLiteralName && (label == literalName || (processSubdirectories && inSubdirectory));
        bool walk = takeAll || (processSubdirectories && (!isLiteralName || inSubdirectory));
        if (!walk) {
          if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Ignoring subdirectory " << label << "\n";
          continue;
        }
        sstring pathname(config_get_string(ts, entry, "pathname"));
        // Two paths are kept: the pathname from the listing moves the session, while this one,
        // built from the source's folder, becomes part of the names in matches.
        sstring below = thisDirPathname + "/" + label;
        // The source's folder has depth 0, so folders down to depth 64 are read and one at depth
        // 65 raises an error that ends the whole walk. Without a limit, links that form a loop
        // could be followed without end.
        if (depth + 1 > kMaximumFolderDepth) {
          SetErrorParameter(ts, 1, below);
          SetErrorParameter(ts, 2, DecimalText(kMaximumFolderDepth));
          RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_SOURCE_FOLDERS_TOO_DEEP");
        }
        if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Changing to directory " << pathname << "\n";
        session->ChangeDirectory(pathname);
        ScanFolder(below, true, takeAll ? true : matchAll, depth + 1);
        session->ChangeDirectory("..");
        continue;
      }
      if (!SafeLabel(label, false, thisDirPathname)) continue;
      bool matched = matchAll || NameMatches(label);
      if (std::ostream* out = ts->DebugLine(DebugT())) *out << "File matched: " << matched << "\n";
      if (!matched) continue;
      matches.push_back(thisDirPathname + "/" + label);
      matchCount++;
    }
  } catch (...) {
    // The listing belongs to this call and is freed on both ways out; the error itself goes on to
    // the caller.
    delete_ConfigNode(ts, listing);
    throw;
  }
  delete_ConfigNode(ts, listing);
}

// ---------------------------------------------------------------------------------------
// Opening and closing

void FTPFileLogSource::Open() {
  // A session left from an earlier Open or ShowMatches is ended; reading uses a new one.
  EndSession(false);
  Connect();
  session->ChangeDirectory(directory);
  ShowMatches();
  if (matchCount == 0 && ts->gs != nullptr && ts->gs->currentProfile != nullptr) {
    const LogSourceServices& services = GetLogSourceServices();
    sstring showMatches = services.getRequestVariable != nullptr ? services.getRequestVariable(ts, "showmatches") : sstring();
    // A request that has showmatches set only wants to see the list, so an empty one gives neither
    // error nor warning.
    if (showMatches.IsEmpty()) {
      if (!EmptySourcesAllowed()) {
        SetErrorParameter(ts, 1, directory);
        SetErrorParameter(ts, 2, fileMask);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_MATCHING_REGEXP_FILES");
      }
      ReportSourceWarning("NO_FILES_IN_LOG_SOURCE", Expand(ts, "$lang_messages.WARNING_NO_FILES_IN_LOG_SOURCE"));
    }
  }
  // LowLevelRead counts up before it uses the index, so -1 makes the first file number 0.
  currentIndex = -1;
  compressed.Close(true);
  DropCopy();
  fileOpen = false;
  markPending = false;
  // The step has one unit for each file; StartCurrentFile sets the position to the index of the
  // file.
  BeginReadingStep(static_cast<double>(matches.size()));
  closed = false;
}

void FTPFileLogSource::Close() {
  // A second Close does nothing, so the reading step is not ended twice.
  if (closed) return;
  compressed.Close(true);
  DropCopy();
  // A file whose end was seen but whose last bytes the reader never took is not
  // recorded.
  markPending = false;
  fileOpen = false;
  EndSession(false);
  closed = true;
  EndReadingStep();
}

void FTPFileLogSource::DropCopy() {
  // An empty pathname means that there is no copy, which lets every cleanup path call this without
  // asking first.
  if (tempPathname.IsEmpty()) return;
  RemoveTempLogsCopy(ts, tempPathname);
  tempPathname = sstring();
}

sstring FTPFileLogSource::GetReadingMessage() {
  SetMessageValue(ts, "param1", hostname);
  SetMessageValue(ts, "param2", currentPathname);
  return Expand(ts, "$lang_messages.MSG_GETTING_DATA_BY_FTP");
}

void FTPFileLogSource::ClearStepDescription() {
  const LogSourceServices& services = GetLogSourceServices();
  if (ts->progressMeter != nullptr && services.setCurrentStepDescription != nullptr)
    services.setCurrentStepDescription(ts, sstring());
}

// ---------------------------------------------------------------------------------------
// Reading

int64_t FTPFileLogSource::LowLevelRead(LogReadState* state, char* buffer, int64_t length) {
  // A result of 0 means the end of one file, or of all files when ended is set too. With two
  // files, the first gives its data and then 0; the next call records it, opens the second and
  // returns that one's data. The loop itself goes round only for files that are skipped or cannot
  // be opened.
  for (;;) {
    if (markPending) {
      // By now every byte of the file before has gone through the layers and been
      // counted in the read state.
      markPending = false;
      // This has to happen before StartCurrentFile, which hands the same state to StartNewFile for
      // the next file.
      MarkFileAsProcessed(ts, markPathname, state);
    }
    if (fileOpen) return ReadOpenFile(buffer, length);

    currentIndex++;
    if (currentIndex >= static_cast<int64_t>(matches.size())) {
      ended = true;
      return 0;
    }
    currentPathname = matches[static_cast<size_t>(currentIndex)];
    if (ShouldSkipLogFile(this, ts, state, currentPathname)) continue;
    if (EndsWithIgnoringCase(currentPathname, ".7z")) {
      // No reader for 7z archives: their bytes are not log lines.
      SetMessageValue(ts, "warn_pathname", currentPathname);
      ReportSourceWarning("UNSUPPORTED_ARCHIVE", Expand(ts, "$lang_messages.WARNING_UNSUPPORTED_ARCHIVE"));
      continue;
    }
    // The result can be ignored: fileOpen tells the next round whether to read this file or go on
    // to the following one.
    StartCurrentFile(state);
  }
}

bool FTPFileLogSource::StartCurrentFile(LogReadState* state) {
  StartNewFile(ts, currentPathname.text, state);
  const LogSourceServices& services = GetLogSourceServices();
  if (services.noteLocalLogFile != nullptr)
    services.noteLocalLogFile(ts, currentPathname, EndsWithIgnoringCase(currentPathname, ".csv"));
  bool refused = false;
  try {
    EnsureSession();
    refused = session->OpenFile(currentPathname);
  } catch (const sstring&) {
    // Without the option, the error goes on unchanged. With it, the session is dropped as well,
    // since its state after a failure is unknown, and the file is treated as refused.
    if (!EmptySourcesAllowed()) throw;
    ts->ClearError();
    EndSession(true);
    refused = true;
  }
  if (ts->progressMeter != nullptr) {
    if (services.setCurrentStepDescription != nullptr) {
      SetMessageValue(ts, "param1", currentPathname);
      services.setCurrentStepDescription(ts, Expand(ts, "$lang_stats.progress.downloading_file"));
    }
    ts->progressMeter->SetPosition(static_cast<double>(currentIndex));
  }
  ExtractGlobalDateFromFilename(ts, currentPathname);
  if (refused) {
    // Nothing of it is read, and it is not recorded: the next update tries it again.
    SetMessageValue(ts, "warn_pathname", currentPathname);
    ReportSourceWarning("CANT_READ_LOG_FILE", Expand(ts, "$lang_messages.WARNING_CANT_READ_LOG_FILE"));
    return false;
  }
  fileOpen = true;
  CompressionKind kind = CompressionKindOfName(currentPathname);
  currentIsPlain = kind == CompressionKind::kNone;
  if (kind != CompressionKind::kNone) {
    if (std::ostream* out = ts->DebugLine(DebugT()))
      *out << "Downloading compressed file " << currentPathname << " from FTP server\n";
    try {
      // The whole file is fetched before any of it is unpacked. Its bytes are counted here, as
      // they arrive, in their compressed size.
      tempPathname = DownloadToTempLogs(
          ts, CopyEnding(kind), [this](char* block, int64_t size) { return session->Read(block, size); },
          [this, &services](int64_t bytes) {
            if (services.countLogBytesRead != nullptr) services.countLogBytesRead(ts, bytes);
          });
      if (std::ostream* out = ts->DebugLine(DebugT()))
        *out << "Done reading compressed file " << currentPathname << " from FTP server\n";
      session->CloseFile();
    } catch (const sstring& error) {
      sstring reason = error;
      ts->ClearError();
      EndSession(true);
      // Either raises the error or, when the option allows it, gives a warning and clears
      // fileOpen, so that LowLevelRead goes on to the next file.
      ReadFailed(reason);
      return false;
    }
    // A copy that cannot be opened raises an error whatever the option says. The copy and fileOpen
    // are cleared first, so that no half-open file is left behind.
    if (!compressed.Open(tempPathname, kind, currentPathname)) {
      DropCopy();
      fileOpen = false;
      if (kind == CompressionKind::kZip) {
        SetErrorParameter(ts, 1, currentPathname);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_READING_LOCAL_ZIP");
      }
      RAISE_MESSAGE(ts, kind == CompressionKind::kBzip2 ? "Error reading local copy of bzipped FTP file"
                                                          : "Error reading local copy of gzipped FTP file");
    }
  }
  state->StartFile();
  return true;
}

int64_t FTPFileLogSource::ReadOpenFile(char* buffer, int64_t length) {
  if (compressed.IsOpen()) {
    int64_t n = compressed.Read(buffer, length);
    // The count is taken and dropped, since these bytes were already counted during the download.
    compressed.TakeConsumedBytes();
    if (n > 0) return n;
    if (n < 0) return ReadFailed(sstring(compressed.errorTag) + ": " + compressed.errorReason);
    return FinishFile();
  }
  int64_t n = 0;
  try {
    n = session->Read(buffer, length);
    // The close is inside the try block, so that an error reported only at the end of the transfer
    // makes the file a failed one, which is not recorded as processed.
    if (n == 0) session->CloseFile();
  } catch (const sstring& error) {
    sstring reason = error;
    ts->ClearError();
    EndSession(true);
    return ReadFailed(reason);
  }
  if (n > 0) {
    const LogSourceServices& services = GetLogSourceServices();
    if (services.countLogBytesRead != nullptr) services.countLogBytesRead(ts, n);
    return n;
  }
  return FinishFile();
}

int64_t FTPFileLogSource::FinishFile() {
  compressed.Close(false);
  DropCopy();
  fileOpen = false;
  // The file is only noted here. LowLevelRead records it on its next call, and a Close before that
  // call drops the note.
  markPending = true;
  markPathname = currentPathname;
  ClearStepDescription();
  return 0;
}

// markPending is left unset, so a file that breaks off is never recorded as processed. When the
// option allows going on, the 0 returned looks to the reader like the end of this file, and the
// next call moves on.
int64_t FTPFileLogSource::ReadFailed(const sstring& reason) {
  compressed.Close(true);
  DropCopy();
  fileOpen = false;
  ClearStepDescription();
  if (EmptySourcesAllowed()) {
    if (std::ostream* out = ts->DebugLine(DebugT())) *out << "Reading " << currentPathname << " failed: " << reason << "\n";
    SetMessageValue(ts, "warn_pathname", currentPathname);
    ReportSourceWarning("CANT_READ_LOG_FILE", Expand(ts, "$lang_messages.WARNING_CANT_READ_LOG_FILE"));
    return 0;
  }
  SetErrorParameter(ts, 1, currentPathname);
  SetErrorParameter(ts, 2, reason);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_READING_LOG_FILE");
}
