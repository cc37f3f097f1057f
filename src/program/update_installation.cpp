/*
 * Replaces an unpacked installation with another version in two phases, run by two different
 * programs. The installed program takes the update lock, downloads the changed files and the new
 * program into the data directory's update folder, checks their digests, and then starts the
 * downloaded program with volatile.update_phase set to copy_executable. That child checks the same
 * downloads again, writes each replacement beside its target and renames them into place,
 * signalling the running system through IPC files. The two phases share the update folder on disk
 * and the values on the child's command line, so names and layout must agree in both. Errors are
 * raised as messages, and those raised before the first rename leave the installed files as they
 * were.
 */
#include "program/update_installation.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "program/run.h"
#include "control/server_address.h"
#include "program/talkback.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/mutex.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "log/http_session.h"

namespace {

// Where dpkg keeps the lists of the files each package installed.
const char kPackageInfoFolder[] = "/var/lib/dpkg/info";
// The suffix of the replacement written beside its target before the rename.
const char kPendingSuffix[] = ".quorlin-update";

// The category is looked up on the first call and kept in the static for later ones.
int DebugC() {
  static const int category = DebugCategoryOfLetter('c');
  return category;
}

// Parameter 1 has to be set before the raise, because the message text is filled from it. As the
// function does not return, callers can use it as a plain guard with nothing after it.
[[noreturn]] void RaiseWithParameter(ThreadStruct* ts, const char* key, const sstring& parameter) {
  SetErrorParameter(ts, 1, parameter);
  RAISE_MESSAGE(ts, key);
}

// The error number comes in as an argument, so a caller that must close files first can save errno
// before those calls change it.
[[noreturn]] void RaiseFileError(ThreadStruct* ts, const char* key, const sstring& path, int error) {
  SetErrorParameter(ts, 1, path);
  SetErrorParameter(ts, 2, ErrnoText(error));
  RAISE_MESSAGE(ts, key);
}

// Resolves links and "..", so that two spellings of one folder compare equal later. realpath needs
// an existing path, so a missing one raises here.
sstring RealPath(ThreadStruct* ts, const sstring& path) {
  char resolved[PATH_MAX];
  if (realpath(path.text, resolved) == nullptr) RaiseFileError(ts, "$lang_messages.ERROR_READ_FILE_MSG", path, errno);
  return sstring(resolved);
}

// "/opt/q/prog" gives "/opt/q". Both "/prog" (last slash at 0) and a name without a slash (slash
// still -1) give "/".
sstring FolderOf(const sstring& path) {
  int64_t slash = -1;
  for (int64_t i = 0; i < path.length; i++)
    if (path.text[i] == '/') slash = i;
  if (slash <= 0) return sstring("/");
  return path.Substring(0, slash);
}

// Without a slash the start is -1 + 1 = 0, so the whole text comes back; "/opt/q/prog" gives
// "prog".
sstring NameOf(const sstring& path) {
  int64_t slash = -1;
  for (int64_t i = 0; i < path.length; i++)
    if (path.text[i] == '/') slash = i;
  return path.SubstringFrom(slash + 1);
}

// A missing parent, a missing subnode and an empty value all come back as empty text, so callers
// test only IsEmpty and cannot tell the three apart.
sstring OptionalValueUpdateInstallation(ThreadStruct* ts, ConfigNode* node, const char* path) {
  if (node == nullptr) return sstring();
  ConfigNode* found = node->GetSubnode(ts, path, false, false, false, false);
  return found != nullptr ? sstring(found->GetStringValue(ts)) : sstring();
}

// The text without trailing blanks and line ends.
sstring Trimmed(const sstring& text) {
  int64_t end = text.length;
  while (end > 0 && (text.text[end - 1] == '\n' || text.text[end - 1] == '\r' || text.text[end - 1] == ' ' ||
                     text.text[end - 1] == '\t'))
    end--;
  return text.Substring(0, end);
}

// Changes ASCII letters only, whatever the locale, which is enough for hex digits.
sstring Lowered(const sstring& text) {
  std::string out(text.text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return sstring(out.c_str());
}

// Accepts lowercase digits only, so callers pass the text through Lowered first. The length must
// match exactly: 32 for MD5, 64 for SHA-256.
bool IsHexDigest(const sstring& text, int64_t digits) {
  if (text.length != digits) return false;
  for (const char* p = text.text; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

int FolderPermissions(ThreadStruct* ts) { return PermissionsPreference(ts, "log_analysis_info_directory_permissions"); }

// The platform name of the program to fetch.
sstring UpdateArch(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  // The volatile value comes first because the first phase hands its choice to the child that way;
  // both then build the same "quorlin_<arch>" file name. The command line and this machine's own
  // platform are the fallbacks.
  sstring arch = OptionalValueUpdateInstallation(ts, gs->volatileRoot, "update_arch");
  if (arch.IsEmpty()) arch = OptionalValueUpdateInstallation(ts, gs->commandLine, "update_arch");
  if (arch.IsEmpty()) arch = get_platform_name();
  // The name goes into a URL and a file name, so it is checked wherever it came from, the platform
  // default included.
  if (!IsPlainUpdateName(arch)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_BAD_NAME", arch);
  return arch;
}

// The configured update server; plain HTTP only on this machine.
ServerAddress ConfiguredUpdateServer(ThreadStruct* ts) {
  sstring text = OptionalValueUpdateInstallation(ts, ts->gs->preferences, "miscellaneous.update_server");
  if (text.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_UPDATE_NO_SERVER");
  ServerAddress address;
  if (!ParseServerAddress(text, address)) RaiseWithParameter(ts, "$lang_messages.ERROR_BAD_SERVER_ADDRESS", text);
  // Without TLS the connection is accepted only for a loopback host, since the digests come over
  // the same connection as the files they vouch for.
  if (!address.tls && !IsLoopbackHost(address.host))
    RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_INSECURE_SERVER", text);
  return address;
}

// The path part of a URL for a pathname: each name encoded, joined by "/".
sstring EncodedPathname(const sstring& pathname) {
  std::list<sstring> names;
  SplitByString(names, pathname, "/");
  sstring encoded;
  // Each name is encoded on its own, because encoding the whole pathname would turn its "/" into
  // %2F. "a b/c" becomes "a%20b/c".
  for (const sstring& name : names) encoded += (encoded.IsEmpty() ? "" : "/") + EncodeQueryValue(name);
  return encoded;
}

// The local path of a listed file, refusing a path whose folders include a symbolic
// link (which could lead out of the data directory).
sstring LocalPathOf(ThreadStruct* ts, const sstring& dataDirectory, const sstring& pathname) {
  std::list<sstring> names;
  SplitByString(names, pathname, "/");
  sstring path = dataDirectory;
  size_t index = 0;
  for (const sstring& name : names) {
    path = JoinPath(path, name);
    // The last name is the file itself and is not examined here; callers test separately whether
    // it is a directory.
    if (++index == names.size()) break;
    struct stat st;
    // lstat looks at the link and not at what it points to, so a linked folder fails S_ISDIR, as
    // does a plain file in a folder's place. A folder that does not exist yet passes, because it
    // is created later.
    if (lstat(path.text, &st) == 0 && !S_ISDIR(st.st_mode))
      RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_BAD_PATHNAME", pathname);
  }
  return path;
}

// Downloads path into file; a reply "not found" is the missing-file error.
void DownloadRequired(ThreadStruct* ts, HTTPSession& session, const sstring& path, const sstring& file) {
  session.SaveURLToFile(ts, path, file);
  // The file's presence is tested as well as the reply, so later steps can count on having
  // something to read.
  if (session.notFound || !FileExists(ts, file)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_FILE_MISSING", path);
}

// The checksum list, parsed (the caller frees it).
ConfigNode* ReadChecksumList(ThreadStruct* ts, const sstring& file) {
  sstring text = ReadWholeFileTrimNewline(ts, file);
  ConfigNode* list = new_ConfigNode_named(ts, nullptr, "checksums");
  try {
    ParseConfigText(ts, list, text.text, "checksums.cfg", CFG_MODE_DEFAULT);
  } catch (...) {
    // Until the return this function owns the list, so a parse error must free it before going on
    // to the caller.
    delete_ConfigNode(ts, list);
    throw;
  }
  return list;
}

// Frees the parsed list on every way out of a phase, raised errors included. It must not be
// copied: both copies would delete the same node.
struct OwnedNode {
  ThreadStruct* ts;
  ConfigNode* node;
  ~OwnedNode() {
    if (node != nullptr) delete_ConfigNode(ts, node);
  }
};

// One file of the list: its pathname and lowercase MD5, both checked.
struct ListedFile {
  sstring pathname;
  sstring checksum;
};

// An entry without a pathname is skipped, but one bad pathname or checksum raises and rejects the
// whole list, so a phase never works from a partly valid one.
std::vector<ListedFile> ListedFiles(ThreadStruct* ts, ConfigNode* list) {
  std::vector<ListedFile> files;
  int64_t count = list->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* entry = list->GetSubnodeByNumber(ts, i);
    sstring pathname = OptionalValueUpdateInstallation(ts, entry, "pathname");
    if (pathname.IsEmpty()) continue;
    if (!IsUpdatePathnameSafe(pathname)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_BAD_PATHNAME", pathname);
    // A missing checksum arrives here as empty text and fails the 32-digit test below, so no file
    // enters the list without one.
    sstring checksum = Lowered(Trimmed(OptionalValueUpdateInstallation(ts, entry, "checksum")));
    if (!IsHexDigest(checksum, 32)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_CHECKSUM_MISMATCH", pathname);
    files.push_back(ListedFile{pathname, checksum});
  }
  return files;
}

// The SHA-256 the server published for the program: the first word of the file.
sstring PublishedProgramDigest(ThreadStruct* ts, const sstring& file, const sstring& shownName) {
  sstring text = ReadWholeFileToString(ts, file);
  std::string word;
  // Stopping at the first blank or line end accepts a bare digest as well as a line with the
  // digest followed by a file name.
  for (const char* p = text.text; *p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r'; p++) word.push_back(*p);
  sstring digest = Lowered(sstring(word.c_str()));
  if (!IsHexDigest(digest, 64)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_CHECKSUM_MISMATCH", shownName);
  return digest;
}

void VerifyDigest(ThreadStruct* ts, const sstring& file, const char* algorithm, const sstring& expected,
                  const sstring& shownName) {
  // The comparison is exact and FileDigestHex writes lowercase, so expected must be lowercase too.
  if (FileDigestHex(ts, file, algorithm) != expected)
    RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_CHECKSUM_MISMATCH", shownName);
}

void WriteOutputLine(ThreadStruct* ts, const sstring& text) {
  std::ostream* out = ts->gs->standardOutput != nullptr ? ts->gs->standardOutput : &std::cout;
  // Held across both the write and the flush, so that output of other threads taking this lock
  // cannot land in the middle of the line.
  MutexLockHolder hold(ProcessOutputLock());
  // In CGI mode a line meant for std::cout is dropped, while one for a separate standardOutput
  // stream is still written.
  if (!GetProcessCgiMode() || out != &std::cout) *out << text << "\n";
  out->flush();
  NoteStandardOutputFailure(out);
}

// ---- Phase 1: download and verify ----

void DownloadAndVerify(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring data = RealPath(ts, get_log_analysis_info_directory());
  // The resolved path is used from here on, so when the program was started through a link, the
  // real file is checked and replaced.
  sstring executable = RealPath(ts, own_executable_command());
  // Runs before the lock, the folders and the network, so an installation that cannot be updated
  // is refused before this function creates or deletes anything.
  CheckInstallationCanBeUpdated(ts, executable, data, kPackageInfoFolder);
  ServerAddress server = ConfiguredUpdateServer(ts);
  sstring arch = UpdateArch(ts);

  // Held until the process ends: a second update waits here, before it touches the
  // downloads of this one.
  sstring locks = JoinPath(data, "Locks");
  // The folder has to exist before the lock file can be created in it.
  MakeDirectory(ts, locks, false, FolderPermissions(ts));
  FileLock updateLock(ts, JoinPath(locks, "update_phase.lock"), true, false, true);

  // The second phase installs any listed file it finds under this folder, so downloads left by an
  // earlier update must be gone before new ones arrive.
  sstring update = JoinPath(data, "update");
  DeletePath(ts, update, true, false, false);
  DeletePath(ts, update, true, false, false);
  MakeDirectory(ts, update, true, FolderPermissions(ts));

  HTTPSession session(ts, server.HostAndPort(), nullptr, server.tls);
  // A version given on the command line wins; otherwise the server names its current one in
  // /production-version.
  sstring version = OptionalValueUpdateInstallation(ts, gs->commandLine, "update_to_version");
  if (version.IsEmpty()) {
    sstring versionFile = JoinPath(update, "version");
    DownloadRequired(ts, session, "/production-version", versionFile);
    version = Trimmed(ReadWholeFileToString(ts, versionFile));
  }
  // Checked for both sources, because the version becomes part of every URL path built from base.
  if (!IsPlainUpdateName(version)) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_BAD_NAME", version);
  sstring base = sstring("/download/quorlin/") + version;
  if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Updating to version " << version << "\n";

  sstring listFile = JoinPath(update, "checksums.cfg");
  // DownloadRequired is not used here because a missing list means that the version itself does
  // not exist, which has its own message.
  session.SaveURLToFile(ts, base + "/VedIvuzidarInfo/checksums.cfg", listFile);
  if (session.notFound || !FileExists(ts, listFile))
    RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_VERSION_NOT_FOUND", version);
  OwnedNode list{ts, ReadChecksumList(ts, listFile)};
  std::vector<ListedFile> files = ListedFiles(ts, list.node);

  sstring staged = JoinPath(update, "files");
  for (const ListedFile& file : files) {
    sstring local = LocalPathOf(ts, data, file.pathname);
    if (IsDirectory(ts, local)) continue;
    // "none" can never equal a 32-digit checksum, so a file missing here is always fetched, while
    // an unchanged one is skipped below.
    sstring localChecksum = FileExists(ts, local) ? FileDigestHex(ts, local, "md5") : sstring("none");
    if (localChecksum == file.checksum) continue;
    // The list's folder structure is repeated under update/files, and the second phase looks up
    // each file there by the same pathname.
    sstring target = JoinPath(staged, file.pathname);
    MakeParentDirectory(ts, target, FolderPermissions(ts));
    session.SaveURLToFile(ts, base + "/VedIvuzidarInfo/" + EncodedPathname(file.pathname), target);
    // A file the server does not have stays as it is here.
    if (session.notFound || !FileExists(ts, target)) continue;
    // A mismatch raises and ends the update while the installed files are still untouched.
    VerifyDigest(ts, target, "md5", file.checksum, file.pathname);
    if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Downloaded " << file.pathname << "\n";
  }

  sstring programName = sstring("quorlin_") + arch;
  sstring program = JoinPath(update, programName);
  sstring programDigest = JoinPath(update, programName + ".sha256");
  DownloadRequired(ts, session, base + "/" + programName + ".sha256", programDigest);
  DownloadRequired(ts, session, base + "/" + programName, program);
  session.Close();
  // Must come before the chmod and the start below, so that the program runs only once its content
  // matches the published digest.
  VerifyDigest(ts, program, "sha256", PublishedProgramDigest(ts, programDigest, programName), programName);
  if (chmod(program.text, 0700) != 0) RaiseFileError(ts, "$lang_messages.ERROR_WRITE_FILE", program, errno);

  // The new program does the rest, and so shows that it runs before it is installed.
  sstring childError = sstring("Task-") + DecimalText(CurrentProcessId()) + "-ChildErrorMessage";
  // Process ids are reused, so a message left under the same id by an earlier process could
  // otherwise be reported as this child's.
  DeleteIPCFile(ts, childError);
  // Only the program's name is passed; the child rebuilds its path from the folder that holds the
  // data directory. The arch goes along so that the child opens the same download.
  std::vector<sstring> arguments = {"-a", "ui", "volatile.update_phase", "copy_executable",
                                    "volatile.update_executable_name", NameOf(executable),
                                    "volatile.update_arch", arch,
                                    "volatile.cgi_mode", gs->cgiMode ? "true" : "false",
                                    "volatile.parent_pid", DecimalText(CurrentProcessId()),
                                    "-laid", data};
  // The update lock stays held while the child installs, which is why CommitUpdate takes none
  // itself.
  int status = static_cast<int>(SpawnProcess(ts, program.text, arguments, true, true));
  if (status != 0) {
    sstring message;
    if (IPCFileExistsNamed(ts, childError)) {
      try {
        message = ReadIPCFile(ts, childError);
      } catch (const sstring&) {
        // Failing to read the child's message must not hide the child's failure: the error is
        // cleared, and the status is reported with an empty message.
        ts->ClearError();
      }
    }
    SetErrorParameter(ts, 1, DecimalText(status));
    SetErrorParameter(ts, 2, message);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UPDATE_COPY_FAILED");
  }
  WriteOutputLine(ts, sstring("Updated to version ") + version + "; the previous program is kept as " + executable +
                          ".bak");
  updateLock.Release(ts);
}

// ---- Phase 2: put everything in place ----

// A replacement written beside its target, renamed over it at the end.
struct Replacement {
  sstring target;
  sstring pending;
};

// Copies source to a new file at path with exactly the mode, flushed to disk.
void WriteCopy(ThreadStruct* ts, const sstring& source, const sstring& path, int mode) {
  int in = open(source.text, O_RDONLY | O_CLOEXEC);
  if (in < 0) RaiseFileError(ts, "$lang_messages.ERROR_READ_FILE_MSG", source, errno);
  // O_EXCL below fails on an existing name, so a leftover from an interrupted update is removed
  // first. O_EXCL and O_NOFOLLOW together make sure the data goes into a new file and not through
  // a link.
  unlink(path.text);
  int out = open(path.text, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    // errno is saved before close, which may change it.
    int error = errno;
    close(in);
    RaiseFileError(ts, "$lang_messages.ERROR_WRITE_FILE", path, error);
  }
  // The mode given to open is reduced by the umask: with umask 022, 0775 would create 0755. fchmod
  // sets the exact bits.
  int error = fchmod(out, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  std::vector<char> buffer(1 << 20);
  while (error == 0) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    // write may take less than it was given, so the loop goes on from done until all n bytes are
    // out. With n = 1000 and a first write of 600, the next one starts at 600 and asks for 400.
    for (ssize_t done = 0; done < n && error == 0;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so it becomes EIO; otherwise the loop could run
      // forever.
      if (w <= 0) error = w < 0 ? errno : EIO;
      else done += w;
    }
  }
  // The content must reach the disk before the later rename gives it the target's name, or a crash
  // could leave that name on an incomplete file.
  if (error == 0 && fsync(out) != 0) error = errno;
  // close can report a delayed write error, so its result counts too, but an earlier error is kept
  // as the real cause.
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  if (error != 0) {
    unlink(path.text);
    RaiseFileError(ts, "$lang_messages.ERROR_WRITE_FILE", path, error);
  }
}

// Keeps the file's present content as "<path>.bak" (a second name for it when the file
// system allows, else a copy).
void KeepPrevious(ThreadStruct* ts, const sstring& path, int mode) {
  sstring backup = path + ".bak";
  // link fails when the name already exists. An older backup is dropped here, so only the content
  // from just before this update is kept.
  unlink(backup.text);
  // The second name keeps the old content because the target is replaced by a rename and never
  // written in place; writing into it would change the backup as well. The mode matters only for
  // the copy below.
  if (link(path.text, backup.text) == 0) return;
  WriteCopy(ts, path, backup, mode);
}

// Returns the permission bits of a regular file, including set-id and sticky bits. A missing file,
// a link or a folder gives the fallback.
int ModeOf(const sstring& path, int fallback) {
  struct stat st;
  if (lstat(path.text, &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return static_cast<int>(st.st_mode & 07777);
}

void CommitUpdate(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring data = RealPath(ts, get_log_analysis_info_directory());
  sstring name = OptionalValueUpdateInstallation(ts, gs->volatileRoot, "update_executable_name");
  // The name comes from the command line and becomes part of a path, so it has to be a single file
  // name.
  if (!IsSafeFileName(name.text)) RaiseWithParameter(ts, "$lang_messages.ERROR_INVALID_FILE_NAME", name);
  sstring executable = JoinPath(FolderOf(data), name);
  // Repeated here because this is a separate process started with its own arguments, and it is the
  // one that changes the files.
  CheckInstallationCanBeUpdated(ts, executable, data, kPackageInfoFolder);
  sstring arch = UpdateArch(ts);
  sstring update = JoinPath(data, "update");
  sstring programName = sstring("quorlin_") + arch;
  sstring program = JoinPath(update, programName);

  // Everything is checked again: the downloads may have changed since the first phase.
  VerifyDigest(ts, program, "sha256",
               PublishedProgramDigest(ts, JoinPath(update, programName + ".sha256"), programName), programName);
  // Reading the list through ListedFiles again also repeats the pathname and checksum checks.
  OwnedNode list{ts, ReadChecksumList(ts, JoinPath(update, "checksums.cfg"))};
  std::vector<ListedFile> files = ListedFiles(ts, list.node);

  std::vector<Replacement> replacements;
  auto removePending = [&]() {
    for (const Replacement& r : replacements) unlink(r.pending.text);
  };
  try {
    // Used only for files that are new here; an existing regular file passes its own mode on to
    // its replacement.
    int newFileMode = static_cast<int>(ModeForPermissions(PermissionsPreference(ts, "default_permissions")));
    for (const ListedFile& file : files) {
      // Only the files that were fetched: a listed file the server did not have is not
      // there, and a name may be a folder of the downloads holding others.
      sstring source = JoinPath(JoinPath(update, "files"), file.pathname);
      struct stat st;
      if (lstat(source.text, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      VerifyDigest(ts, source, "md5", file.checksum, file.pathname);
      sstring target = LocalPathOf(ts, data, file.pathname);
      if (IsDirectory(ts, target)) continue;
      MakeParentDirectory(ts, target, FolderPermissions(ts));
      // The pending file sits in the target's own folder because rename works only within one file
      // system, where it swaps the name in one step. For "docs/a.txt" it is
      // "docs/.a.txt.quorlin-update".
      sstring pending = JoinPath(FolderOf(target), sstring(".") + NameOf(target) + kPendingSuffix);
      WriteCopy(ts, source, pending, ModeOf(target, newFileMode));
      // Recorded only once the copy is complete: WriteCopy removes its own partial file, and
      // removePending deals with the finished ones.
      replacements.push_back(Replacement{target, pending});
    }
    // The program last: it is never world-writable, whatever it was.
    sstring pending = JoinPath(FolderOf(executable), sstring(".") + name + kPendingSuffix);
    // The mask drops write permission for others and the set-id bits: 0777 becomes 0775 and 04755
    // becomes 0755. A missing program file would get 0755.
    WriteCopy(ts, program, pending, ModeOf(executable, 0755) & 0775);
    // Last in the vector means renamed last, so the new program takes its name only after the
    // files it belongs with are in place.
    replacements.push_back(Replacement{executable, pending});
  } catch (...) {
    removePending();
    throw;
  }

  // Everything is on disk: the running system stops, and its supervisor waits while
  // the files change.
  WriteIPCFileLine(ts, "Updating", "UPDATING");
  // Written after "Updating", so whoever sees the request to stop can already see that an update
  // is the reason.
  WriteIPCFileLine(ts, "Terminate", "TERMINATE");
  for (size_t i = 0; i < replacements.size(); i++) {
    const Replacement& r = replacements[i];
    try {
      // A file that is new in this version has nothing to keep and gets no backup.
      if (FileExists(ts, r.target)) KeepPrevious(ts, r.target, ModeOf(r.target, 0640));
      if (rename(r.pending.text, r.target.text) != 0) RaiseFileError(ts, "$lang_messages.ERROR_WRITE_FILE", r.target, errno);
    } catch (...) {
      // Starts at i because the pending names before it have already been renamed away. Those
      // targets keep their new content; the failing one and the rest lose only their pending
      // copies.
      for (size_t k = i; k < replacements.size(); k++) unlink(replacements[k].pending.text);
      DeleteIPCFile(ts, "Updating");
      throw;
    }
    if (std::ostream* d = ts->DebugLine(DebugC())) *d << "Replaced " << r.target << "\n";
  }
  // The service starts the new program once the old one has ended.
  WriteIPCFileLine(ts, "Restart", "RESTART");
  // Removed only after "Restart" is written, so when the wait ends the request to start again is
  // already there.
  DeleteIPCFile(ts, "Updating");
}

}  // namespace

// Limits a listed pathname to 1024 characters and 64 names, each a plain file name. An empty name,
// as in "a//b", or ".." is left to IsSafeFileName to judge.
bool IsUpdatePathnameSafe(const sstring& pathname) {
  if (pathname.IsEmpty() || pathname.length > 1024) return false;
  std::list<sstring> names;
  SplitByString(names, pathname, "/");
  if (names.size() > 64) return false;
  for (const sstring& name : names)
    if (!IsSafeFileName(name.text)) return false;
  // The top folder "update" holds the downloads themselves, so a listed file must not land there.
  // Deeper down the name is allowed, as in "docs/update".
  if (names.front() == "update") return false;
  return true;
}

// Allows 1 to 64 letters, digits, ".", "-" and "_", without a leading dot. "8.1.2" passes; ".."
// fails on its first character and "a/b" on the slash.
bool IsPlainUpdateName(const sstring& name) {
  if (name.IsEmpty() || name.length > 64 || name.text[0] == '.') return false;
  for (const char* p = name.text; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Looks for the path as a whole line in each ".list" file of the folder. A list that cannot be
// opened is skipped and so counts as not naming the path.
bool IsListedByPackageManager(const sstring& path, const sstring& infoFolder) {
  std::vector<std::string> wanted = {std::string(path.text)};
  // Where /bin is a link to /usr/bin, the list may name either.
  if (path.StartsWith("/usr/")) wanted.push_back(std::string(path.text + 4));
  std::list<sstring> entries;
  ListDirectory(nullptr, infoFolder, entries, true);
  for (const sstring& entry : entries) {
    if (!entry.EndsWith(".list")) continue;
    int fd = open(entry.text, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // The leading line end, and the one added after the last line if needed, put every line
    // between two line ends. A search for "\n/usr/bin/prog\n" then finds the first and last lines
    // too, but not "/usr/bin/prog-doc".
    std::string text = "\n";
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (text.back() != '\n') text.push_back('\n');
    for (const std::string& w : wanted)
      if (text.find("\n" + w + "\n") != std::string::npos) return true;
  }
  return false;
}

// Reads in blocks of 1 MiB, so the file's size does not matter for memory. An algorithm name other
// than "sha256" selects MD5.
sstring FileDigestHex(ThreadStruct* ts, const sstring& path, const char* algorithm) {
  const EVP_MD* md = strcmp(algorithm, "sha256") == 0 ? EVP_sha256() : EVP_md5();
  int fd = open(path.text, O_RDONLY | O_CLOEXEC);
  if (fd < 0) RaiseFileError(ts, "$lang_messages.ERROR_READ_FILE_MSG", path, errno);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(context.get(), md, nullptr);
  std::vector<char> buffer(1 << 20);
  int error = 0;
  while (true) {
    ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
  }
  close(fd);
  // Raised only after the loop, so the descriptor is already closed, and a digest of a partly read
  // file is never returned.
  if (error != 0) RaiseFileError(ts, "$lang_messages.ERROR_READ_FILE_MSG", path, error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 0x3f becomes "3f". MD5's 16 bytes make 32 digits
  // and SHA-256's 32 bytes make 64, the lengths IsHexDigest is asked for.
  for (unsigned int i = 0; i < size; i++) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return sstring(hex.c_str());
}

// Both phases call this before changing installed files. The data directory is resolved before its
// parent is taken, so "/opt/q/prog" with "/opt/q/data" passes, but not when that data directory is
// a link to another place. The folder needs write permission too, because pending files and
// backups are created in it and renames change its entries.
void CheckInstallationCanBeUpdated(ThreadStruct* ts, const sstring& executable, const sstring& dataDirectory,
                                   const sstring& packageInfoFolder) {
  sstring folder = FolderOf(executable);
  struct stat st;
  // The program and its data directory side by side, as the installation was unpacked.
  if (stat(executable.text, &st) != 0 || !S_ISREG(st.st_mode) ||
      RealPath(ts, FolderOf(RealPath(ts, dataDirectory))) != RealPath(ts, folder)) {
    SetErrorParameter(ts, 1, executable);
    SetErrorParameter(ts, 2, dataDirectory);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UPDATE_NOT_UNPACKED");
  }
  if (IsListedByPackageManager(executable, packageInfoFolder))
    RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_PACKAGE_MANAGED", executable);
  // Also as root: an installation is updated by the user it belongs to.
  if (st.st_uid != geteuid()) RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_NOT_OWNER", executable);
  // A program without its owner's write permission was made read-only on purpose (root
  // could write it all the same).
  if ((st.st_mode & S_IWUSR) == 0 || faccessat(AT_FDCWD, executable.text, W_OK, AT_EACCESS) != 0 ||
      faccessat(AT_FDCWD, folder.text, W_OK | X_OK, AT_EACCESS) != 0)
    RaiseWithParameter(ts, "$lang_messages.ERROR_UPDATE_NOT_WRITABLE", executable);
}

// An empty phase means that a user started the update; "copy_executable" is set by
// DownloadAndVerify for the child it starts. Any other value raises an internal error that carries
// this place in the source.
void update_installation(ThreadStruct* ts) {
  sstring phase = OptionalValueUpdateInstallation(ts, ts->gs->volatileRoot, "update_phase");
  if (phase.IsEmpty()) {
    DownloadAndVerify(ts);
  } else if (phase == "copy_executable") {
    CommitUpdate(ts);
  } else {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(static_cast<int64_t>(__LINE__)));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
  }
}
