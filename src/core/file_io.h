// Files with retries and error texts. Every subsystem opens, reads, writes, copies and
// renames files through these operations instead of calling the C library directly.
// They add three things: the thread remembers the path of every stream it opened
// (ThreadStruct::OpenFileNames), so every later failure names the file; waiting and
// retrying before a failure counts, where an operation asks for it; and one raised
// error with a fixed text or message key for every failure.
//
// Streams are C stdio streams opened close-on-exec; positions and sizes are 64-bit.
// Whole files are written to a temporary file in the same folder, flushed to disk and
// renamed over the old one, so a crash or a full disk never leaves a truncated file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/fstring.h"
#include "core/sstring.h"

class ThreadStruct;

// ---- Opening and closing ----

// Opens path with an fopen mode. A path holding "IN-MEMORY" or "IN MEMORY" is refused
// ("Internal: OpenFile() called with IN-MEMORY"). With retry a failure is retried by
// the waiting rule (141 waits, 10,011 ms). On failure: null, or with report the error
// "Can't open file <path> (mode=<mode>) (<error>) [retry=..; gave up after .. tries,
// total time waited: ..ms]". The path is recorded for the returned stream.
FILE* OpenFile(ThreadStruct* ts, const char* path, const char* mode, bool report, bool retry);
// OpenFile without retry.
FILE* OpenFileOptional(ThreadStruct* ts, const char* path, const char* mode, bool report);
// OpenFile with report and without retry.
FILE* OpenFileOrFail(ThreadStruct* ts, const char* path, const char* mode);
FILE* OpenFileOrFail(ThreadStruct* ts, const sstring& path, const char* mode);
// Closes the stream, forgets its path and sets the caller's variable to null. A failing
// close raises "Can't close file <path> (<error>)".
void CloseFile(ThreadStruct* ts, FILE*& file);
// The path recorded for the stream, or "(unknown file)".
sstring FileNameOf(ThreadStruct* ts, FILE* file);

// ---- Reading and writing an open stream ----

// One line including its newline, any length, from the thread's fstring pool (the caller
// releases it). At end of file, what was left (empty when nothing was).
fstring* ReadLine(ThreadStruct* ts, FILE* file);
// Reads exactly n bytes and returns n; fewer raise "Unable to read ...".
int64_t ReadExactly(ThreadStruct* ts, FILE* file, void* buffer, int64_t n);
// Writes n bytes and returns n; a short write raises ERROR_WRITE_SHORT.
int64_t WriteBytes(ThreadStruct* ts, FILE* file, const void* data, int64_t n);
// fseek with a 64-bit offset; returns 0 or raises "Can't seek to ...".
int SeekFile(ThreadStruct* ts, FILE* file, int64_t offset, int origin);
// The 64-bit position; failure raises "Can't get position in file ...".
int64_t FilePosition(ThreadStruct* ts, FILE* file);

// ---- Whole files ----

// The size from the file's status, retried by the waiting rule; then "Can't stat file".
int64_t FileSize(ThreadStruct* ts, const char* path);
int64_t FileSize(ThreadStruct* ts, const sstring& path);
// Reads the whole file. Up to 10 attempts to open it, 100 ms apart; then
// ERROR_READ_FILE_MSG. A folder raises ERROR_FILE_IS_DIRECTORY. Every byte is kept:
// result.length is the file's size even when the file holds a NUL byte (text
// operations see the text up to that byte; binary readers use ReadWholeFileToBuffer).
void ReadWholeFile(ThreadStruct* ts, sstring& result, const char* path);
sstring ReadWholeFileToString(ThreadStruct* ts, const char* path);
sstring ReadWholeFileToString(ThreadStruct* ts, const sstring& path);
// The same, without one final "\n".
sstring ReadWholeFileTrimNewline(ThreadStruct* ts, const char* path);
sstring ReadWholeFileTrimNewline(ThreadStruct* ts, const sstring& path);
// Whether the file exists and holds exactly these bytes (a rewrite would change nothing).
bool FileHoldsText(ThreadStruct* ts, const sstring& path, const char* text, int64_t length);
// Appends what is left to read of an open descriptor to text (retrying interrupted reads);
// false when a read fails.
bool ReadDescriptorToEnd(int fd, std::string& text);
// The file in a buffer from the memory manager (freed by the caller with MM_FREE), with
// a spare zero byte after the data; size gets the byte count.
char* ReadWholeFileToBuffer(ThreadStruct* ts, const char* path, int64_t& size);

// Replaces the file with the text's bytes (text.length of them), atomically: temporary
// file in the same folder, fsync (or the open sync batch's commit, see core/sync_batch.h),
// rename. The old file stays whole until the new one is complete on disk. A new file
// gets permissions 0640; a replaced one keeps its own.
// Failures raise ERROR_WRITE_FILE or ERROR_WRITE_SHORT unless quiet; a folder always
// raises ERROR_FILE_IS_DIRECTORY.
void WriteWholeFile(ThreadStruct* ts, const sstring& text, const sstring& path, bool quiet);
void WriteWholeFile(ThreadStruct* ts, const sstring& text, const sstring& path);
void WriteStringToFile(ThreadStruct* ts, const char* text, const char* path);
// The same replacement for a file that no crash needs (one of a scratch table that is
// dropped before the process ends), or whose every state a crash may leave (the old
// file, the new one, or an empty one) its reader recovers from: readers still see the
// old file or the new one whole, but nothing waits for the disk. A new file gets the
// permissions given (0 means 0640).
void WriteScratchFile(ThreadStruct* ts, const sstring& text, const sstring& path, int permissions = 0);
// WriteWholeFile (durable) or WriteScratchFile (not), telling what was written: when the
// bytes went to the file under its own name (a new file in a folder a build makes anew,
// or one overwritten in place), written gets its status as the write left it; when they
// went by a temporary file renamed over it, or on a failure, written->st_ino is 0.
// knownMissing: the caller made the file's folder itself just now, so there is nothing to
// look at first (a file found there after all is looked at and replaced as usual).
void WriteWholeFileNoting(ThreadStruct* ts, const sstring& text, const sstring& path, bool durable,
                          struct stat* written, bool knownMissing = false);
// The same replacement, synced at once also while a sync batch is open (a recovery mark
// that must be on disk before the changes it announces).
void WriteWholeFileSyncedNow(ThreadStruct* ts, const sstring& text, const sstring& path);
// The same for any bytes, with the permissions of a new file given (0 means 0640).
void WriteFileAtomically(ThreadStruct* ts, const char* data, int64_t size, const char* path,
                         int permissions, bool quiet);
// The same, telling what was written as WriteWholeFileNoting does.
void WriteFileAtomicallyNoting(ThreadStruct* ts, const char* data, int64_t size, const char* path,
                               struct stat* written);

// Creates or truncates the file and fills it with size zero bytes.
void CreateZeroFilledFile(ThreadStruct* ts, const char* path, int64_t size);
void CreateZeroFilledFile(ThreadStruct* ts, const sstring& path, int64_t size);
// The same, and the stream is left open for reading and writing (unbuffered) for the
// caller, who closes it.
FILE* CreateZeroFilledFileKeptOpen(ThreadStruct* ts, const char* path, int64_t size);
// Copies a file's bytes. A missing source does nothing unless force. A new target gets
// the permissions given (0: security.database_file_permissions). A target that is the
// source file itself (under any name or link) raises ERROR_WRITE_FILE and is left as it
// is.
void CopyFileContents(ThreadStruct* ts, const char* source, const char* target, bool force,
                      int permissions = 0);
// Copies length bytes of the existing file source, from byte from on, into the existing
// file target from byte at on, and cuts target after them (what lay there before goes).
// The kernel copies where it can. A target shorter than at, a source that ends before
// from + length or a source that is the target raise ERROR_WRITE_FILE; a failed read
// raises the read error.
void CopyFileBytesInto(ThreadStruct* ts, const char* source, int64_t from, int64_t length, const char* target,
                       int64_t at);
// Copies the folder source into target (created with the given folder permissions),
// every entry including dot-names; folders recursively, links as links, files with
// security.database_file_permissions. The folder that equals excluded exactly (source
// path + "/" + name) is left out with its content. A missing source copies nothing; a
// source that exists but cannot be listed raises ERROR_READ_DIR_CONTENTS.
void CopyDirectoryTree(ThreadStruct* ts, const char* source, const char* target, int permissions,
                       const char* excluded);
// The same tree made with hard links to the source's files (copies where the file system
// makes no link): cheap, but the two trees share each file until one is replaced, so a
// writer must unshare a file (copy it and rename the copy over it) before changing it in
// place.
void LinkDirectoryTree(ThreadStruct* ts, const sstring& source, const sstring& target, int permissions);
void CopyDirectoryTree(ThreadStruct* ts, const sstring& source, const sstring& target,
                       int permissions, const sstring* excluded);
// Renames a file or folder, replacing whatever is at the target. With retry a failure
// is retried by the waiting rule. When the rename cannot be done: with
// deleteSourceOnFailure the source is deleted (it was on its way to deletion anyway);
// without it the source is copied next to the target, the copy replaces the target, and
// only then is the source deleted. A source that cannot be copied stays where it is
// and the failure is raised.
void RenameWithRetry(ThreadStruct* ts, const char* from, const char* to, bool retry,
                     bool deleteSourceOnFailure);
void RenameWithRetry(ThreadStruct* ts, const sstring& from, const sstring& to, bool retry,
                     bool deleteSourceOnFailure);
// Puts what from names in the place of to and what to named at from, in one step where
// the file system exchanges two names (renameat2 with RENAME_EXCHANGE); a missing to is
// a plain rename. Elsewhere to is moved to aside first, from to to, and aside to from, so
// that a crash in between leaves aside and from, never a lost folder. The folder holding
// them is synced afterwards.
void ExchangePaths(ThreadStruct* ts, const sstring& from, const sstring& to, const sstring& aside);
