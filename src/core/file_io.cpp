#include "core/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/raise_text.h"
#include "core/retry_wait.h"
#include "core/sync_batch.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "platform/machine.h"

namespace {

const int64_t kFileLimitMilliseconds = 10000;
const int kWholeFileAttempts = 10;
const int64_t kWholeFileAttemptPause = 100;
const int64_t kWholeFileBlock = 9998;
// A new dictionary's files (10 kB at most) go out in one write.
const int64_t kZeroBlock = 65536;
const int64_t kCopyBlock = 65536;
// The most one copy_file_range call is asked to copy.
const size_t kCopyRangePiece = size_t{1} << 30;
const int kNewFileMode = 0640;

std::atomic<int64_t> temporaryNameCounter{0};


bool Exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool LinkExists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// Literal messages carry paths; a "$" in them must be shown, not expanded.
sstring Shown(const sstring& outsideText) { return EscapeForMessage(outsideText); }

// A name next to path for a temporary copy of it: same folder, so a rename moves it.
sstring TemporarySibling(const sstring& path, const char* kind) {
  return path + "." + DecimalText(platform::ProcessId()) + "-" +
         DecimalText(temporaryNameCounter.fetch_add(1)) + kind;
}

// The canonical form of a path whose last component may not exist yet.
sstring CanonicalPath(const sstring& path) {
  char* resolved = realpath(path.text, nullptr);
  if (resolved != nullptr) {
    sstring r(resolved);
    free(resolved);
    return r;
  }
  if (path == ".") return path;
  int64_t slash = path.FindLastChar('/');
  if (slash < 0) return JoinPath(CanonicalPath(sstring(".")), path);
  sstring parent = slash == 0 ? sstring("/") : path.Substring(0, slash);
  return JoinPath(CanonicalPath(parent), path.SubstringFrom(slash + 1));
}

// True when path lies inside the folder (or is the folder).
bool IsInside(const sstring& path, const sstring& folder) {
  sstring p = CanonicalPath(path);
  sstring f = CanonicalPath(folder);
  return p == f || p.StartsWith(f.EndsWithChar('/') ? f : f + "/");
}

void RememberStream(ThreadStruct* ts, FILE* file, const char* path) {
  ts->OpenFileNames[file] = sstring(path);
}

// fopen with close-on-exec added to the mode.
FILE* OpenStream(const char* path, const char* mode) {
  std::string m(mode);
  if (m.find('e') == std::string::npos) m.push_back('e');
  return fopen(path, m.c_str());
}

// Opens a new or truncated file for writing, as a stream; a new file gets exactly the
// permissions given, an existing one keeps its mode.
FILE* OpenForWriting(ThreadStruct* ts, const char* path, int permissions) {
  int fd = OpenCreatingWithExactMode(path, O_WRONLY | O_TRUNC, permissions);
  if (fd < 0) {
    int error = errno;
    RAISE_MESSAGE_TEXT(ts, sstring("Can't open file ") + Shown(path) + " (mode=wb) (" + ErrnoText(error) +
                               ") [retry=0; gave up after 0 tries, total time waited: 0ms]");
  }
  FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    int error = errno;
    close(fd);
    RAISE_MESSAGE_TEXT(ts, sstring("Can't open file ") + Shown(path) + " (mode=wb) (" + ErrnoText(error) + ")");
  }
  RememberStream(ts, file, path);
  return file;
}

// Closes a stream on an error path, where the first error is the one to report.
void CloseQuietly(ThreadStruct* ts, FILE*& file) {
  if (file == nullptr) return;
  ts->OpenFileNames.erase(file);
  fclose(file);
  file = nullptr;
}

// Writes all of data to fd; false with errno set when the system wrote less.
bool WriteAll(int fd, const char* data, int64_t size, int64_t& written) {
  written = 0;
  while (written < size) {
    ssize_t n = write(fd, data + written, static_cast<size_t>(size - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    written += n;
  }
  return true;
}

// Makes a rename in the folder durable: now, or with the open sync batch.
void SyncFolderOf(const sstring& path, bool now = false) {
  int64_t slash = path.FindLastChar('/');
  sstring folder = slash < 0 ? sstring(".") : (slash == 0 ? sstring("/") : path.Substring(0, slash));
  if (now) {
    SyncFolderNow(folder.text);
  } else {
    SyncFolderOrDefer(folder.text);
  }
}

// SyncFolderOf (with the batch) for the folder of a file just made in it, whose status
// the batch's note gave: no look at the folder when the batch knows its filesystem.
void SyncFolderOfNewFile(const sstring& path, const struct stat& file) {
  int64_t slash = path.FindLastChar('/');
  sstring folder = slash < 0 ? sstring(".") : (slash == 0 ? sstring("/") : path.Substring(0, slash));
  SyncFolderOfNewFileOrDefer(folder.text, file);
}

[[noreturn]] void RaiseReadFile(ThreadStruct* ts, const char* path, int error) {
  // The cross-reference form of this message needs the profile's table folders, which
  // arrive with the database; until then every failure takes the general form.
  SetErrorParameter(ts, 1, sstring(path));
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_FILE_MSG");
}

[[noreturn]] void RaiseIsDirectory(ThreadStruct* ts, const char* path) {
  SetErrorParameter(ts, 1, sstring(path));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_FILE_IS_DIRECTORY");
}

// A whole-file read that failed after the open: a folder opens for reading but reads
// as EISDIR, and says so; anything else is a read error. (Asking first would cost every
// read a look at the name.)
[[noreturn]] void RaiseWholeReadFailure(ThreadStruct* ts, const char* path, int error) {
  if (error == EISDIR) RaiseIsDirectory(ts, path);
  RaiseReadFile(ts, path, error);
}

// Opens for a whole-file read: 10 attempts, 100 ms apart; null with errno after them.
FILE* OpenForWholeRead(ThreadStruct* ts, const char* path, int& error) {
  for (int attempt = 0; attempt < kWholeFileAttempts; attempt++) {
    FILE* file = OpenFile(ts, path, "rb", false, false);
    if (file != nullptr) return file;
    error = errno;
    RetrySleep(kWholeFileAttemptPause);
  }
  return nullptr;
}

void CopyLink(ThreadStruct* ts, const char* source, const char* target) {
  std::string buffer(PATH_MAX + 1, '\0');
  ssize_t n = readlink(source, buffer.data(), buffer.size() - 1);
  if (n < 0) RaiseReadFile(ts, source, errno);
  buffer.resize(static_cast<size_t>(n));
  unlink(target);
  if (symlink(buffer.c_str(), target) != 0) {
    SetErrorParameter(ts, 1, sstring(target));
    SetErrorParameter(ts, 2, ErrnoText(errno));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
  }
}

void CopyTree(ThreadStruct* ts, const sstring& source, const sstring& target, int permissions,
              const char* excluded, int filePermissions, bool linkFiles = false) {
  MakeDirectory(ts, target, true, permissions);
  DirectoryListing* listing = OpenDirectoryListing(ts, source.text, true);
  if (listing == nullptr) {
    int error = errno;
    if (error == ENOENT) return;  // nothing to copy
    SetErrorParameter(ts, 1, source);
    SetErrorParameter(ts, 2, ErrnoText(error));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_READ_DIR_CONTENTS");
  }
  try {
    while (const char* name = ReadDirectoryEntry(ts, listing, source.text, false)) {
      sstring from = JoinPath(source, sstring(name));
      sstring to = JoinPath(target, sstring(name));
      struct stat st;
      if (lstat(from.text, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (excluded != nullptr && strcmp(excluded, from.text) == 0) continue;
        CopyTree(ts, from, to, permissions, excluded, filePermissions, linkFiles);
      } else if (lstat(from.text, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link is copied as a link: following it could copy what lies outside the
        // tree, or loop for ever.
        CopyLink(ts, from.text, to.text);
      } else {
        // A link is made where the file system allows one; elsewhere the file is copied.
        if (linkFiles) unlink(to.text);
        if (!linkFiles || link(from.text, to.text) != 0)
          CopyFileContents(ts, from.text, to.text, true, filePermissions);
      }
    }
  } catch (...) {
    CloseDirectoryListing(ts, listing);
    throw;
  }
  CloseDirectoryListing(ts, listing);
}

}  // namespace

// ---- Opening and closing ----

FILE* OpenFile(ThreadStruct* ts, const char* path, const char* mode, bool report, bool retry) {
  if (strstr(path, "IN-MEMORY") != nullptr || strstr(path, "IN MEMORY") != nullptr)
    RAISE_MESSAGE(ts, "Internal: OpenFile() called with IN-MEMORY");
  RetryWaiter waiter(kFileLimitMilliseconds);
  int error = 0;
  for (;;) {
    FILE* file = OpenStream(path, mode);
    if (file == nullptr) {
      // Out of descriptors is the failure a second try can mend, once the memory
      // manager has closed files it keeps open for its caches.
      MemoryManager::Instance().CloseOneCachedFile(ts);
      MemoryManager::Instance().CloseOneCachedFile(ts);
      file = OpenStream(path, mode);
    }
    if (file != nullptr) {
      RememberStream(ts, file, path);
      return file;
    }
    error = errno;
    if (!retry || !waiter.WaitAfterFailure()) break;
    MemoryManager::Instance().CloseOneCachedFile(ts);
  }
  if (!report) {
    errno = error;
    return nullptr;
  }
  RAISE_MESSAGE_TEXT(ts, sstring("Can't open file ") + Shown(path) + " (mode=" + Shown(mode) + ") (" +
                             ErrnoText(error) + ") [retry=" + (retry ? "1" : "0") + "; gave up after " +
                             DecimalText(waiter.waits) + " tries, total time waited: " + DecimalText(waiter.waited) +
                             "ms]");
}

FILE* OpenFileOptional(ThreadStruct* ts, const char* path, const char* mode, bool report) {
  return OpenFile(ts, path, mode, report, false);
}

FILE* OpenFileOrFail(ThreadStruct* ts, const char* path, const char* mode) {
  return OpenFile(ts, path, mode, true, false);
}

FILE* OpenFileOrFail(ThreadStruct* ts, const sstring& path, const char* mode) {
  return OpenFile(ts, path.text, mode, true, false);
}

void CloseFile(ThreadStruct* ts, FILE*& file) {
  auto it = ts->OpenFileNames.find(file);
  bool known = it != ts->OpenFileNames.end();
  sstring path = known ? it->second : sstring("(unknown file)");
  if (known) ts->OpenFileNames.erase(it);
  FILE* closing = file;
  // Said before the close, while the stream's address still names a live stream.
  if (!known) {
    printf("#### Warning: internal: closing unknown file 0x%jx\n",
           static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(closing)));
    fflush(stdout);
  }
  // The stream is gone after fclose whatever it returns; the caller's variable must
  // not keep it, or a caller that catches the error would close it twice.
  file = nullptr;
  if (fclose(closing) != 0) {
    int error = errno;
    RAISE_MESSAGE_TEXT(ts, sstring("Can't close file ") + Shown(path) + " (" + ErrnoText(error) + ")");
  }
}

sstring FileNameOf(ThreadStruct* ts, FILE* file) {
  auto it = ts->OpenFileNames.find(file);
  return it == ts->OpenFileNames.end() ? sstring("(unknown file)") : it->second;
}

// ---- Reading and writing an open stream ----

fstring* ReadLine(ThreadStruct* ts, FILE* file) {
  fstring* line = ts->GetEmptyFstring();
  for (;;) {
    int c = getc(file);
    if (c == EOF) break;
    if (line->length + 1 >= line->capacity) line->Reserve(line->capacity * 2 + 16);
    line->buffer[line->length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (ferror(file)) {
    int error = errno;
    line->Release();
    RAISE_MESSAGE_TEXT(
        ts, sstring("Can't read line from file '") + Shown(FileNameOf(ts, file)) + "' (" + ErrnoText(error) + ")");
  }
  return line;
}

int64_t ReadExactly(ThreadStruct* ts, FILE* file, void* buffer, int64_t n) {
  size_t got = fread(buffer, 1, static_cast<size_t>(n), file);
  if (static_cast<int64_t>(got) != n) {
    int error = errno;
    RAISE_MESSAGE_TEXT(ts, sstring("Unable to read ") + DecimalText(n) + " bytes from " + Shown(FileNameOf(ts, file)) +
                               "; got only " + DecimalText(static_cast<int64_t>(got)) + " bytes (" + ErrnoText(error) +
                               ")");
  }
  return n;
}

int64_t WriteBytes(ThreadStruct* ts, FILE* file, const void* data, int64_t n) {
  size_t put = fwrite(data, 1, static_cast<size_t>(n), file);
  if (static_cast<int64_t>(put) != n) {
    int error = errno;
    SetErrorParameter(ts, 1, FileNameOf(ts, file));
    SetErrorParameter(ts, 2, DecimalText(n));
    SetErrorParameter(ts, 3, ErrnoText(error));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
  }
  return n;
}

int SeekFile(ThreadStruct* ts, FILE* file, int64_t offset, int origin) {
  if (fseeko(file, static_cast<off_t>(offset), origin) != 0) {
    int error = errno;
    RAISE_MESSAGE_TEXT(ts, sstring("Can't seek to ") + DecimalText(offset) + " in file '" +
                               Shown(FileNameOf(ts, file)) + "' (" + ErrnoText(error) + ")");
  }
  return 0;
}

int64_t FilePosition(ThreadStruct* ts, FILE* file) {
  off_t position = ftello(file);
  if (position < 0) {
    int error = errno;
    RAISE_MESSAGE_TEXT(
        ts, sstring("Can't get position in file '") + Shown(FileNameOf(ts, file)) + "' (" + ErrnoText(error) + ")");
  }
  return static_cast<int64_t>(position);
}

// ---- Whole files ----

int64_t FileSize(ThreadStruct* ts, const char* path) {
  RetryWaiter waiter(kFileLimitMilliseconds);
  for (;;) {
    struct stat st;
    if (stat(path, &st) == 0) return static_cast<int64_t>(st.st_size);
    if (!waiter.WaitAfterFailure()) RAISE_MESSAGE_TEXT(ts, sstring("Can't stat file '") + Shown(path) + "'");
  }
}

int64_t FileSize(ThreadStruct* ts, const sstring& path) { return FileSize(ts, path.text); }

void ReadWholeFile(ThreadStruct* ts, sstring& result, const char* path) {
  int error = 0;
  FILE* file = OpenForWholeRead(ts, path, error);
  if (file == nullptr) RaiseReadFile(ts, path, error);
  // Unbuffered: every read below asks for a size of its own, so the stream's buffer
  // would only cost its allocation and the status call that sizes it.
  setvbuf(file, nullptr, _IONBF, 0);
  std::string bytes;
  bool more = true;
  // A regular file's bytes are read in one call straight into the result, asking for
  // one byte more than its size (a short read is its end); a file that grew meanwhile is
  // read on to its end block by block.
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t asked = static_cast<size_t>(st.st_size) + 1;
    sstring text = sstring::Unfilled(static_cast<int64_t>(asked));
    size_t n = fread(text.text, 1, asked, file);
    if (n < asked && !ferror(file)) {
      CloseFile(ts, file);
      text.text[n] = 0;
      text.length = static_cast<int64_t>(n);
      result = std::move(text);
      return;
    }
    bytes.assign(text.text, n);
    more = n == asked;
  }
  char block[kWholeFileBlock];
  while (more) {
    size_t n = fread(block, 1, sizeof(block), file);
    bytes.append(block, n);  // every byte read, a NUL byte included
    more = n == sizeof(block);
  }
  if (ferror(file)) {
    error = errno;
    CloseQuietly(ts, file);
    RaiseWholeReadFailure(ts, path, error);
  }
  CloseFile(ts, file);
  sstring text(nullptr, static_cast<int64_t>(bytes.size()));
  memcpy(text.text, bytes.data(), bytes.size());
  result = std::move(text);
}

sstring ReadWholeFileToString(ThreadStruct* ts, const char* path) {
  sstring result;
  ReadWholeFile(ts, result, path);
  return result;
}

sstring ReadWholeFileToString(ThreadStruct* ts, const sstring& path) {
  return ReadWholeFileToString(ts, path.text);
}

bool FileHoldsText(ThreadStruct* ts, const sstring& path, const char* text, int64_t length) {
  if (!FileExists(ts, path)) return false;
  sstring held = ReadWholeFileToString(ts, path);
  return held.length == length && memcmp(held.text, text, static_cast<size_t>(length)) == 0;
}

sstring ReadWholeFileTrimNewline(ThreadStruct* ts, const char* path) {
  sstring result;
  ReadWholeFile(ts, result, path);
  if (result.length > 0 && result.text[result.length - 1] == '\n') {
    result.text[result.length - 1] = 0;
    result.length--;
  }
  return result;
}

sstring ReadWholeFileTrimNewline(ThreadStruct* ts, const sstring& path) {
  return ReadWholeFileTrimNewline(ts, path.text);
}

bool ReadDescriptorToEnd(int fd, std::string& text) {
  char block[65536];
  for (;;) {
    ssize_t got = ::read(fd, block, sizeof(block));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(block, static_cast<size_t>(got));
  }
}

char* ReadWholeFileToBuffer(ThreadStruct* ts, const char* path, int64_t& size) {
  int error = 0;
  FILE* file = OpenForWholeRead(ts, path, error);
  if (file == nullptr) RaiseReadFile(ts, path, error);
  setvbuf(file, nullptr, _IONBF, 0);  // each read asks for the room left: no stream buffer
  int64_t capacity = 10000;
  char* buffer =
      static_cast<char*>(MM_ALLOCATE(ts, capacity, "allocating buffer to read all data from file"));
  int64_t used = 0;
  for (;;) {
    size_t want = static_cast<size_t>(capacity - used - 1);
    size_t n = fread(buffer + used, 1, want, file);
    used += static_cast<int64_t>(n);
    if (n < want) break;
    capacity *= 2;
    buffer = static_cast<char*>(
        MM_REALLOCATE(ts, buffer, capacity, "reallocating buffer to read all data from file"));
  }
  if (ferror(file)) {
    error = errno;
    CloseQuietly(ts, file);
    MM_FREE(buffer);
    RaiseWholeReadFailure(ts, path, error);
  }
  CloseFile(ts, file);
  buffer[used] = 0;
  size = used;
  return buffer;
}

namespace {

// How a replacement reaches the disk: not waited for, synced with the open sync batch
// (at once without one), or synced at once.
enum class Durability { kNone, kBatched, kNow };

// With writtenFile given, the file written under its own name (a new one, or one overwritten
// in place) has its status after the write copied there; a replacement by rename leaves
// its st_ino 0 (its change time moves with the rename).
// With knownMissing, the caller made the file's folder itself just now, so nothing is
// there yet: a new file of a folder a build makes anew is then made without a look first
// (anything found there after all takes the usual way, from a look at it).
void ReplaceFileContents(ThreadStruct* ts, const char* data, int64_t size, const char* path, int permissions,
                         bool quiet, Durability durability, struct stat* writtenFile = nullptr,
                         bool knownMissing = false) {
  bool durable = durability != Durability::kNone;
  if (writtenFile != nullptr) writtenFile->st_ino = 0;
  sstring target(path);
  auto fail = [&](int error, const char* key, int64_t written) {
    if (quiet) return;
    SetErrorParameter(ts, 1, sstring(path));
    if (written >= 0) {
      SetErrorParameter(ts, 2, DecimalText(size));
      SetErrorParameter(ts, 3, ErrnoText(error));
    } else {
      SetErrorParameter(ts, 2, ErrnoText(error));
    }
    RAISE_MESSAGE(ts, key);
  };

  // Writes the bytes at fd's start, syncs them with the batch (a durable write) and
  // closes fd. On a failure a file made for them (isNew) is taken away again, and the
  // error is raised (unless quiet); false then.
  // The batch's look at the file last written (st_ino 0 when it took none).
  struct stat noted {};
  auto writeSynced = [&](int fd, bool isNew) {
    int64_t written;
    bool ok = WriteAll(fd, data, size, written);
    int error = errno;
    noted.st_ino = 0;
    bool synced = ok && (!durable || SyncFileOrDefer(fd, &noted));
    if (ok && !synced) error = errno;
    // The batch's own look serves when it took one; else one is taken here.
    if (ok && synced && writtenFile != nullptr) {
      *writtenFile = noted;
      if (writtenFile->st_ino == 0 && fstat(fd, writtenFile) != 0) writtenFile->st_ino = 0;
    }
    bool closed = close(fd) == 0;
    if (ok && synced && !closed) error = errno;
    if (ok && synced && closed) return true;
    if (writtenFile != nullptr) writtenFile->st_ino = 0;
    if (isNew) unlink(path);
    if (ok) fail(error, "$lang_messages.ERROR_WRITE_FILE", -1);
    else fail(error, "$lang_messages.ERROR_WRITE_SHORT", written);
    return false;
  };

  const bool inRemadeFolder = durability != Durability::kNow && NewFilesNeedNoRename(path);
  if (knownMissing && inRemadeFolder) {
    const int newMode = permissions != 0 ? permissions : kNewFileMode;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(newMode));
    if (fd >= 0) {
      SetExactModeOfNewFile(fd, newMode);
      if (writeSynced(fd, true) && durable) SyncFolderOfNewFile(target, noted);
      return;
    }
  }

  // One look at the name tells all but a link: whether there is a file to replace, its
  // mode and whether it is a folder. Writing through a link replaces what it points to,
  // not the link, so a link is followed and its target looked at.
  struct stat old;
  bool replacing = lstat(path, &old) == 0;
  const bool plainName = !replacing || !S_ISLNK(old.st_mode);
  if (replacing && S_ISLNK(old.st_mode)) {
    char* resolved = realpath(path, nullptr);
    if (resolved != nullptr) {
      target = resolved;
      free(resolved);
    }
    replacing = stat(target.text, &old) == 0;
  }
  if (replacing && S_ISDIR(old.st_mode)) RaiseIsDirectory(ts, path);
  int mode = permissions != 0 ? permissions : kNewFileMode;
  if (replacing) mode = static_cast<int>(old.st_mode & 07777);

  if (replacing && !S_ISREG(old.st_mode)) {
    // A device or a pipe is written in place: it cannot be replaced by a rename.
    int fd = open(target.text, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(errno, "$lang_messages.ERROR_WRITE_FILE", -1);
    int64_t written;
    bool ok = WriteAll(fd, data, size, written);
    int error = errno;
    close(fd);
    if (!ok) fail(error, "$lang_messages.ERROR_WRITE_SHORT", written);
    return;
  }

  // A new file in the folder an all-or-nothing batch makes anew (a build's tables and
  // dictionaries) is written under its own name: a crash before the batch's commit leaves
  // nothing there that is read again, and the commit syncs it with the rest, so the
  // temporary name and its rename would buy nothing. That holds for a new file written
  // without a sync too (a hierarchy's progress): the commit's sync covers it all the
  // same. A failed write takes the file away again, as the temporary one would have been.
  // A name that turns up meanwhile takes the usual way. Only a write synced at once keeps
  // its temporary name here.
  if (!replacing && inRemadeFolder) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
      SetExactModeOfNewFile(fd, mode);
      if (writeSynced(fd, true) && durable) SyncFolderOfNewFile(target, noted);
      return;
    }
  }

  // The same holds for a file of that folder that the build wrote before, with one name
  // and the size of the new bytes (a dictionary's header, marked changed and then clean
  // again): its bytes are overwritten where they are. Only a batched write does so: an
  // unsynced rewrite is still replaced whole.
  if (replacing && plainName && S_ISREG(old.st_mode) && old.st_nlink == 1 && old.st_size == size &&
      durability == Durability::kBatched && inRemadeFolder) {
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_ino != old.st_ino || opened.st_dev != old.st_dev)) {
      close(fd);  // not the file looked at: the usual way
      fd = -1;
    }
    if (fd >= 0) {
      // A cache of this process that kept the file (parsed information) must read it
      // again: where times are coarse, these bytes of the same length written within
      // the clock tick of its read leave inode, size and times as it saw them.
      ReleaseHeldFiles(ts, path, &opened);
      writeSynced(fd, false);
      return;
    }
  }

  sstring temporary = TemporarySibling(target, ".tmp");
  int fd = open(temporary.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(errno, "$lang_messages.ERROR_WRITE_FILE", -1);
  SetExactModeOfNewFile(fd, mode);  // the umask may have narrowed it
  int64_t written;
  if (!WriteAll(fd, data, size, written)) {
    int error = errno;
    close(fd);
    unlink(temporary.text);
    return fail(error, "$lang_messages.ERROR_WRITE_SHORT", written);
  }
  // The data must be on disk before the name points at it, or a crash could leave the
  // new name on an empty file.
  bool synced = !durable || (durability == Durability::kNow ? fsync(fd) == 0 : SyncFileOrDefer(fd));
  int syncError = errno;
  bool closed = close(fd) == 0;
  if (!synced || !closed) {
    int error = synced ? errno : syncError;
    unlink(temporary.text);
    return fail(error, "$lang_messages.ERROR_WRITE_FILE", -1);
  }
  if (rename(temporary.text, target.text) != 0) {
    int error = errno;
    unlink(temporary.text);
    return fail(error, "$lang_messages.ERROR_WRITE_FILE", -1);
  }
  if (durable) SyncFolderOf(target, durability == Durability::kNow);
}

}  // namespace

void WriteFileAtomically(ThreadStruct* ts, const char* data, int64_t size, const char* path,
                         int permissions, bool quiet) {
  ReplaceFileContents(ts, data, size, path, permissions, quiet, Durability::kBatched);
}

void WriteFileAtomicallyNoting(ThreadStruct* ts, const char* data, int64_t size, const char* path,
                               struct stat* written) {
  ReplaceFileContents(ts, data, size, path, 0, false, Durability::kBatched, written);
}

void WriteScratchFile(ThreadStruct* ts, const sstring& text, const sstring& path, int permissions) {
  ReplaceFileContents(ts, text.text, text.length, path.text, permissions, false, Durability::kNone);
}

void WriteWholeFileNoting(ThreadStruct* ts, const sstring& text, const sstring& path, bool durable,
                          struct stat* written, bool knownMissing) {
  ReplaceFileContents(ts, text.text, text.length, path.text, 0, false,
                      durable ? Durability::kBatched : Durability::kNone, written, knownMissing);
}

void WriteWholeFileSyncedNow(ThreadStruct* ts, const sstring& text, const sstring& path) {
  ReplaceFileContents(ts, text.text, text.length, path.text, 0, false, Durability::kNow);
}

void WriteWholeFile(ThreadStruct* ts, const sstring& text, const sstring& path, bool quiet) {
  WriteFileAtomically(ts, text.text, text.length, path.text, 0, quiet);
}

void WriteWholeFile(ThreadStruct* ts, const sstring& text, const sstring& path) {
  WriteWholeFile(ts, text, path, false);
}

void WriteStringToFile(ThreadStruct* ts, const char* text, const char* path) {
  WriteFileAtomically(ts, text, static_cast<int64_t>(strlen(text)), path, 0, false);
}

// Creates or truncates the file and fills it with size zero bytes; the stream stays open
// (unbuffered), still one of the thread's named open files.
static FILE* OpenZeroFilledFile(ThreadStruct* ts, const char* path, int64_t size);

void CreateZeroFilledFile(ThreadStruct* ts, const char* path, int64_t size) {
  FILE* file = OpenZeroFilledFile(ts, path, size);
  CloseFile(ts, file);
}

FILE* CreateZeroFilledFileKeptOpen(ThreadStruct* ts, const char* path, int64_t size) {
  FILE* file = OpenZeroFilledFile(ts, path, size);
  // The caller's own stream from here on, closed by fclose: no longer one of the
  // thread's named open files.
  ts->OpenFileNames.erase(file);
  return file;
}

static FILE* OpenZeroFilledFile(ThreadStruct* ts, const char* path, int64_t size) {
  FILE* file = OpenFile(ts, path, "w+b", true, false);
  // Written straight through: the stream's own buffer would split the writes and take a
  // status call to size itself.
  setvbuf(file, nullptr, _IONBF, 0);
  static const char zeros[kZeroBlock] = {0};
  int64_t left = size;
  try {
    while (left >= kZeroBlock) {
      if (fwrite(zeros, 1, kZeroBlock, file) != static_cast<size_t>(kZeroBlock)) {
        int error = errno;
        SetErrorParameter(ts, 1, FileNameOf(ts, file));
        SetErrorParameter(ts, 2, DecimalText(kZeroBlock));
        SetErrorParameter(ts, 3, ErrnoText(error));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_SHORT");
      }
      left -= kZeroBlock;
    }
    WriteBytes(ts, file, zeros, left);
  } catch (...) {
    CloseQuietly(ts, file);
    throw;
  }
  return file;
}

void CreateZeroFilledFile(ThreadStruct* ts, const sstring& path, int64_t size) {
  CreateZeroFilledFile(ts, path.text, size);
}

// copy_file_range's errors that say the kernel cannot copy between these two files
// (another filesystem, an old kernel, a file kind it does not take): before any byte
// moved, the copy goes through this process instead.
static bool KernelCannotCopyBetween(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF ||
         error == EPERM;
}

// A copy's errors that are the target's (no room, a quota, a size limit), not the source's.
static bool TargetIsFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

void CopyFileContents(ThreadStruct* ts, const char* source, const char* target, bool force,
                      int permissions) {
  if (!force && !Exists(source)) return;
  if (permissions == 0) permissions = PermissionsPreference(ts, "database_file_permissions");
  FILE* in = OpenFileOrFail(ts, source, "rb");
  FILE* out = nullptr;
  try {
    // Opening the target for writing empties it, so a target that is the source itself
    // (by another name, a link or a hard link) would lose its content: refuse it.
    struct stat from, to;
    if (fstat(fileno(in), &from) == 0 && stat(target, &to) == 0 && from.st_dev == to.st_dev &&
        from.st_ino == to.st_ino) {
      SetErrorParameter(ts, 1, sstring(target));
      SetErrorParameter(ts, 2, sstring("it is the file being copied, '") + source + "'");
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
    }
    out = OpenForWriting(ts, target, permissions);
    // The kernel copies between the two files without passing the bytes through this
    // process (a dictionary's files, copied before an update changes them, are megabytes);
    // where it cannot (another filesystem, an old kernel), the copy goes block by block.
    bool copied = false;
    for (int64_t done = 0;;) {
      ssize_t n = copy_file_range(fileno(in), nullptr, fileno(out), nullptr, kCopyRangePiece, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) {
        copied = true;
        break;
      }
      if (errno == EINTR) continue;
      if (done == 0 && KernelCannotCopyBetween(errno)) break;
      if (!TargetIsFull(errno)) RaiseReadFile(ts, source, errno);
      SetErrorParameter(ts, 1, sstring(target));
      SetErrorParameter(ts, 2, ErrnoText(errno));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
    }
    char* block = ts->CopyBuffer(kCopyBlock);
    int64_t blockSize = ts->copyBufferSize < kCopyBlock ? ts->copyBufferSize : kCopyBlock;
    while (!copied) {
      size_t got = fread(block, 1, static_cast<size_t>(blockSize), in);
      if (got > 0) {
        size_t put = fwrite(block, 1, got, out);
        if (put != got) {
          RAISE_MESSAGE_TEXT(ts, sstring("Internal: Error copying file; read ") +
                                     DecimalText(static_cast<int64_t>(got)) + " bytes, but only wrote " +
                                     DecimalText(static_cast<int64_t>(put)) + " bytes");
        }
      }
      if (got < static_cast<size_t>(blockSize)) break;
    }
    // A read error is not an end of file: stop and say so.
    if (!copied && ferror(in)) RaiseReadFile(ts, source, errno);
  } catch (...) {
    CloseQuietly(ts, in);
    CloseQuietly(ts, out);
    throw;
  }
  CloseFile(ts, in);
  CloseFile(ts, out);
}

void CopyFileBytesInto(ThreadStruct* ts, const char* source, int64_t from, int64_t length, const char* target,
                       int64_t at) {
  auto refuse = [&](const sstring& why) {
    SetErrorParameter(ts, 1, sstring(target));
    SetErrorParameter(ts, 2, why);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
  };
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) RaiseReadFile(ts, source, errno);
  int out = -1;
  try {
    out = open(target, O_WRONLY | O_CLOEXEC);
    if (out < 0) refuse(ErrnoText(errno));
    struct stat sourceStat, targetStat;
    if (fstat(in, &sourceStat) != 0) RaiseReadFile(ts, source, errno);
    if (fstat(out, &targetStat) != 0) refuse(ErrnoText(errno));
    if (sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino)
      refuse(sstring("it is the file being copied, '") + source + "'");
    if (from < 0 || length < 0 || sourceStat.st_size - from < length)
      refuse(sstring("'") + source + "' holds fewer than " + DecimalText(from + length) + " bytes");
    if (at < 0 || targetStat.st_size < at) refuse(sstring("it holds fewer than ") + DecimalText(at) + " bytes");
    // The kernel moves the bytes between the two files; where it cannot (another
    // filesystem, an old kernel), they go block by block through the thread's buffer.
    const int64_t end = from + length;
    loff_t inAt = from;
    loff_t outAt = at;
    bool kernel = true;
    while (inAt < end) {
      size_t want = static_cast<size_t>(std::min<int64_t>(end - inAt, static_cast<int64_t>(kCopyRangePiece)));
      ssize_t n = -1;
      if (kernel) {
        n = copy_file_range(in, &inAt, out, &outAt, want, 0);
        if (n < 0 && inAt == from && KernelCannotCopyBetween(errno)) {
          kernel = false;
          continue;
        }
      } else {
        char* through = ts->CopyBuffer(kCopyBlock);
        size_t block = static_cast<size_t>(std::min<int64_t>(ts->copyBufferSize < kCopyBlock ? ts->copyBufferSize : kCopyBlock,
                                                             static_cast<int64_t>(want)));
        n = pread(in, through, block, inAt);
        if (n > 0) {
          ssize_t put = 0;
          while (put < n) {
            ssize_t w = pwrite(out, through + put, static_cast<size_t>(n - put), outAt + put);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) refuse(ErrnoText(errno));
            put += w;
          }
          inAt += n;
          outAt += n;
        } else if (n < 0 && errno != EINTR) {
          RaiseReadFile(ts, source, errno);
        }
      }
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0) refuse(sstring("'") + source + "' ended before " + DecimalText(end) + " bytes");
      if (TargetIsFull(errno)) refuse(ErrnoText(errno));
      RaiseReadFile(ts, source, errno);
    }
    if (ftruncate(out, at + length) != 0) refuse(ErrnoText(errno));
  } catch (...) {
    close(in);
    if (out >= 0) close(out);
    throw;
  }
  close(in);
  if (close(out) != 0) refuse(ErrnoText(errno));
}

void CopyDirectoryTree(ThreadStruct* ts, const char* source, const char* target, int permissions,
                       const char* excluded) {
  CopyTree(ts, WithoutTrailingSlash(source), WithoutTrailingSlash(target), permissions, excluded,
           PermissionsPreference(ts, "database_file_permissions"));
}

void LinkDirectoryTree(ThreadStruct* ts, const sstring& source, const sstring& target, int permissions) {
  CopyTree(ts, WithoutTrailingSlash(source.text), WithoutTrailingSlash(target.text), permissions, nullptr,
           PermissionsPreference(ts, "database_file_permissions"), true);
}

void CopyDirectoryTree(ThreadStruct* ts, const sstring& source, const sstring& target,
                       int permissions, const sstring* excluded) {
  CopyDirectoryTree(ts, source.text, target.text, permissions,
                    excluded != nullptr ? excluded->text : nullptr);
}

void RenameWithRetry(ThreadStruct* ts, const char* from, const char* to, bool retry,
                     bool deleteSourceOnFailure) {
  sstring source = WithoutTrailingSlash(from);
  sstring target = WithoutTrailingSlash(to);
  RetryWaiter waiter(kFileLimitMilliseconds);
  bool targetCleared = false;
  int error = 0;
  for (;;) {
    if (rename(source.text, target.text) == 0) return;
    error = errno;
    if (error == EXDEV) break;  // only a copy moves across file systems
    bool targetInTheWay = error == ENOTEMPTY || error == EEXIST || error == EISDIR ||
                          error == ENOTDIR;
    if (targetInTheWay && !targetCleared && LinkExists(source.text) && LinkExists(target.text)) {
      // A non-empty folder, or a folder where a file goes (or the reverse), stands at the
      // target: the rename replaces it, as a rename onto a file does.
      targetCleared = true;
      DeletePath(ts, target, true, false, true);
      continue;
    }
    if (!retry) break;
    if (std::ostream* debug = ts->DebugLine(DebugCategoryOfLetter('c'))) {
      *debug << "Retrying rename of " << source << " to " << target << " (waited "
             << waiter.waited << " so far)\n";
    }
    if (!waiter.WaitAfterFailure()) break;
  }

  if (deleteSourceOnFailure) {
    DeletePath(ts, source, true, false, true);
    return;
  }
  struct stat st;
  if (lstat(source.text, &st) != 0) {
    RAISE_MESSAGE_TEXT(
        ts, sstring("Can't rename ") + Shown(source) + " to " + Shown(target) + " (" + ErrnoText(error) + ")");
  }
  if (S_ISDIR(st.st_mode) && IsInside(target, source)) {
    // A folder cannot be moved into itself, and a copy of it there would never end.
    RAISE_MESSAGE_TEXT(
        ts, sstring("Can't rename ") + Shown(source) + " to " + Shown(target) + " (" + ErrnoText(error) + ")");
  }
  // Copy beside the target first; the target is replaced only by a complete copy, and
  // the source is deleted only after that.
  sstring copy = TemporarySibling(target, ".copy");
  try {
    if (S_ISDIR(st.st_mode)) {
      CopyTree(ts, source, copy, PermissionsPreference(ts, "database_directory_permissions"),
               nullptr, PermissionsPreference(ts, "database_file_permissions"));
    } else if (S_ISLNK(st.st_mode)) {
      CopyLink(ts, source.text, copy.text);
    } else {
      CopyFileContents(ts, source.text, copy.text, true, static_cast<int>(st.st_mode & 07777));
    }
  } catch (...) {
    DeletePath(ts, copy, true, false, false);
    throw;
  }
  try {
    DeletePath(ts, target, true, false, true);
  } catch (const sstring&) {
    // What is left of the old target is replaced below, or the rename reports it.
    ts->ClearError();
  }
  if (rename(copy.text, target.text) != 0) {
    error = errno;
    DeletePath(ts, copy, true, false, false);
    RAISE_MESSAGE_TEXT(
        ts, sstring("Can't rename ") + Shown(source) + " to " + Shown(target) + " (" + ErrnoText(error) + ")");
  }
  DeletePath(ts, source, true, false, true);
}

void RenameWithRetry(ThreadStruct* ts, const sstring& from, const sstring& to, bool retry,
                     bool deleteSourceOnFailure) {
  RenameWithRetry(ts, from.text, to.text, retry, deleteSourceOnFailure);
}

void ExchangePaths(ThreadStruct* ts, const sstring& from, const sstring& to, const sstring& aside) {
  if (!LinkExists(to.text)) {
    RenameWithRetry(ts, from, to, true, false);
  } else if (renameat2(AT_FDCWD, from.text, AT_FDCWD, to.text, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      int error = errno;
      RAISE_MESSAGE_TEXT(
          ts, sstring("Can't exchange ") + Shown(from) + " and " + Shown(to) + " (" + ErrnoText(error) + ")");
    }
    RenameWithRetry(ts, to, aside, true, false);
    RenameWithRetry(ts, from, to, true, false);
    RenameWithRetry(ts, aside, from, true, false);
  }
  SyncFolderOf(to);
}

// This source's own macros end here (a unity build compiles the next source after it).
