/*
 * Runs a password-authenticated SFTP session on top of libssh, from connecting to listing folders
 * and reading files. Constructing the object does the whole login: connect, check the host key,
 * authenticate, then open the SFTP channel, in that order, so the password goes out only after the
 * key was accepted. Listing and reading then share one channel and at most one open file. Failures
 * are raised as messages, except that OpenFile reports its own through its return value. Release
 * frees the three libssh handles and serves the failed constructor, Close and the destructor
 * alike.
 */
#include "log/sftp_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

// A server that keeps asking keyboard-interactive questions is given up on after this
// many rounds.
constexpr int kMaximumPromptRounds = 16;
// A folder listing of more entries than this is refused rather than held in memory.
constexpr int64_t kMaximumListingEntries = 1000000;

// The category is looked up once and kept in a function-local static. The letter 't' carries the
// steps of the session; the separate 'T' category below adds file handles and raw byte counts.
int DebugTSftpSession() {
  static const int category = DebugCategoryOfLetter('t');
  return category;
}
int DebugTTSftpSession() {
  static const int category = DebugCategoryOfLetter('T');
  return category;
}

// Marked noreturn so that callers need no return or break after it. It takes text put together at
// run time, such as a fixed prefix plus SessionError().
[[noreturn]] void RaiseText(ThreadStruct* ts, const sstring& text) { RAISE_MESSAGE(ts, text.text); }

// The answer is false when there is no globals structure, no current profile or no such option, so
// a new server is refused unless the option is there and true.
bool ProfileAcceptsNewHostKeys(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  ConfigNode* option = profile->GetSubnode(ts, "network.accept_new_ssh_host_keys", false, false);
  return option != nullptr && option->GetBoolValue(ts);
}

}  // namespace

// A preference that is present but empty counts as not set, and the file in the data directory is
// used. Connect and CheckHostKey both call this, so the file libssh looks in is the one new keys
// are appended to.
sstring SSHKnownHostsPath(ThreadStruct* ts) {
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  ConfigNode* setting =
      preferences != nullptr ? preferences->GetSubnode(ts, "network.ssh_known_hosts_file", false, false) : nullptr;
  if (setting != nullptr && setting->GetStringValue(ts)[0] != 0) return sstring(setting->GetStringValue(ts));
  return JoinPath(get_log_analysis_info_directory(), "ssh_known_hosts");
}

// When a constructor throws, the object's own destructor doesn't run. The catch block therefore
// releases whatever Connect had already created before it passes the error on.
SFTPSession::SFTPSession(ThreadStruct* ts, const sstring& host, const sstring& username, const sstring& password)
    : FileTransferSession(ts, host, username, password) {
  sshSession = ssh_new();
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "SFTP session: " << static_cast<const void*>(sshSession) << "\n";
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "SFTP hostname: " << host << "\n";
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "SFTP username: " << username << "\n";
  if (sshSession == nullptr) RAISE_MESSAGE(ts, "SSH connection failed: no session could be created");
  try {
    Connect(ts);
  } catch (...) {
    Release();
    throw;
  }
}

SFTPSession::~SFTPSession() { Release(); }

// Handles go from the inside out: the open file needs the SFTP session, which in turn needs the
// SSH session. Each pointer is checked first and nulled afterwards, so a second call, such as the
// destructor after Close, does nothing, and a login that stopped halfway can be cleaned up too.
void SFTPSession::Release() {
  if (sftpFile != nullptr) {
    sftp_close(sftpFile);
    sftpFile = nullptr;
  }
  if (sftpSession != nullptr) {
    sftp_free(sftpSession);
    sftpSession = nullptr;
  }
  if (sshSession != nullptr) {
    if (ssh_is_connected(sshSession)) ssh_disconnect(sshSession);
    ssh_free(sshSession);
    sshSession = nullptr;
  }
}

// Reads the text out of the live SSH session, so it has to be called before Release. A later
// libssh call may replace the text.
sstring SFTPSession::SessionError() { return EscapeForMessage(sstring(ssh_get_error(sshSession))); }

void SFTPSession::Connect(ThreadStruct* ts) {
  port = SplitHostAndPort(host, 22);
  // ssh_options_set takes untyped pointers and reads each value by the type the option demands:
  // unsigned int for the port, int for the verbosity, long for the timeout, bool for the
  // configuration switch. These locals have exactly those types; passing the address of a member
  // of another width would make libssh read the wrong bytes.
  unsigned int portNumber = port;
  int verbosity = SSH_LOG_NOLOG;
  long timeout = static_cast<long>(timeoutSeconds);
  bool processConfig = false;
  sstring knownHosts = SSHKnownHostsPath(ts);
  ssh_options_set(sshSession, SSH_OPTIONS_HOST, host.text);
  ssh_options_set(sshSession, SSH_OPTIONS_PORT, &portNumber);
  ssh_options_set(sshSession, SSH_OPTIONS_USER, username.text);
  ssh_options_set(sshSession, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(sshSession, SSH_OPTIONS_TIMEOUT, &timeout);
  // The user's own SSH configuration and known hosts play no part: the program's file
  // is the one that holds the servers it trusts.
  ssh_options_set(sshSession, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
  // Both the user and the global list are pointed at the same file, because libssh consults both
  // and would otherwise fall back to its default locations for the one left unset.
  ssh_options_set(sshSession, SSH_OPTIONS_KNOWNHOSTS, knownHosts.text);
  ssh_options_set(sshSession, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHosts.text);

  if (ssh_connect(sshSession) != SSH_OK) RaiseText(ts, sstring("SSH connection failed: ") + SessionError());
  // Has to come before Authenticate: it raises for a server that isn't accepted, and no password
  // has been sent by then.
  CheckHostKey(ts);

  // The banner is optional, so null is normal here. It is only logged, and the string belongs to
  // the caller, who must free it.
  char* banner = ssh_get_issue_banner(sshSession);
  if (banner != nullptr) {
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "banner: " << banner << "\n";
    ssh_string_free_char(banner);
  }
  Authenticate(ts);

  // The channel can be opened only on an authenticated session. A failure here or in sftp_init
  // leaves through the constructor's catch block, which frees what was made.
  sftpSession = sftp_new(sshSession);
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
    *out << "sftpSession: " << static_cast<const void*>(sftpSession) << "\n";
  if (sftpSession == nullptr) RaiseText(ts, sstring("Error initializing SFTP channel: ") + SessionError());
  if (sftp_init(sftpSession) != SSH_OK) RaiseText(ts, sstring("Error initialising SFTP: ") + SessionError());
}

// Three things are allocated in turn, the key, its hash and the printable text, and each is freed
// on the path where it was obtained. Any step that fails leaves the result empty, so the messages
// about a refused key can still be raised without a fingerprint.
sstring SFTPSession::HostKeyFingerprint() {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(sshSession, &key) != SSH_OK) return sstring();
  unsigned char* hash = nullptr;
  size_t length = 0;
  sstring result;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == SSH_OK) {
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    if (text != nullptr) {
      result = sstring(text);
      ssh_string_free_char(text);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return result;
}

void SFTPSession::CheckHostKey(ThreadStruct* ts) {
  sstring knownHosts = SSHKnownHostsPath(ts);
  // The port is named only when it isn't the default: host "logs" gives "logs" on port 22 and
  // "logs:2222" on port 2222.
  sstring server = port == 22 ? host : host + ":" + DecimalText(port);
  enum ssh_known_hosts_e state = ssh_session_is_known_server(sshSession);
  switch (state) {
    case SSH_KNOWN_HOSTS_OK:
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "SSH_SERVER_KNOWN_OK\n";
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    // This state means that the file holds a key of another type for the server. It is refused
    // just like a changed key, whatever the profile's option says.
    case SSH_KNOWN_HOSTS_OTHER:
      // Someone else may be answering for the server: nothing is sent to it.
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
        *out << (state == SSH_KNOWN_HOSTS_CHANGED ? "SSH_SERVER_KNOWN_CHANGED\n" : "SSH_SERVER_FOUND_OTHER\n");
      SetErrorParameter(ts, 1, server);
      SetErrorParameter(ts, 2, HostKeyFingerprint());
      SetErrorParameter(ts, 3, knownHosts);
      // Raising leaves the function, which is why this case has no break and doesn't run on into
      // the recording code below.
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSH_HOST_KEY_CHANGED");
    case SSH_KNOWN_HOSTS_UNKNOWN:
    // The second state means that the known-hosts file doesn't exist yet. It is handled like an
    // unrecorded server, and the open call below creates the file.
    case SSH_KNOWN_HOSTS_NOT_FOUND: {
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "SSH_SERVER_NOT_KNOWN\n";
      if (!ProfileAcceptsNewHostKeys(ts)) {
        SetErrorParameter(ts, 1, server);
        SetErrorParameter(ts, 2, HostKeyFingerprint());
        SetErrorParameter(ts, 3, knownHosts);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_SSH_HOST_KEY_UNKNOWN");
      }
      char* entry = nullptr;
      if (ssh_session_export_known_hosts_entry(sshSession, &entry) != SSH_OK || entry == nullptr)
        RaiseText(ts, sstring("SSH server error: ") + SessionError());
      std::string line(entry);
      ssh_string_free_char(entry);
      // Entries are one per line, so a missing line end is added; otherwise the next key appended
      // would run into this one.
      if (line.empty() || line.back() != '\n') line.push_back('\n');
      // Appending keeps the servers already recorded. O_NOFOLLOW makes the open fail when the last
      // part of the path is a symbolic link, and a newly created file is readable and writable by
      // its owner only.
      int fd = open(knownHosts.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      // The whole entry goes out in one write, and a short count is treated as a failure. The
      // login then stops instead of going on with a key that wasn't fully recorded.
      bool written = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      int error = errno;
      if (fd >= 0) {
        if (written) written = fsync(fd) == 0;
        close(fd);
      }
      if (!written) {
        SetErrorParameter(ts, 1, knownHosts);
        SetErrorParameter(ts, 2, ErrnoText(error));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
      }
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
        *out << "Recorded the host key of " << server << " in " << knownHosts << "\n";
      break;
    }
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      RaiseText(ts, sstring("SSH server error: ") + SessionError());
  }
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "ssh_is_server_known() passes\n";
}

// Tries the plain password method first and goes on to keyboard-interactive only when the server
// denies it; any other answer but success raises. The null user name makes libssh use the one set
// in Connect.
void SFTPSession::Authenticate(ThreadStruct* ts) {
  int result = ssh_userauth_password(sshSession, nullptr, password.text);
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
    *out << "Ssh server response on ssh_userauth_password(): " << result << "\n";
  if (result == SSH_AUTH_SUCCESS) {
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
      *out << "Ssh server password authentication now succeeds (SSH_AUTH_SUCCESS)\n";
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "ssh_userauth_password passes\n";
    return;
  }
  if (result != SSH_AUTH_DENIED) {
    RaiseText(ts, sstring("Unknown ssh server keyboard-interactive authentication response: ") + DecimalText(result));
  }
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
    *out << "Ssh server password authentication failed (SSH_AUTH_DENIED)\n";
  if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "ssh_userauth_password passes\n";

  // Each call of ssh_userauth_kbdint either starts the exchange or sends the answers set in the
  // previous round. SSH_AUTH_INFO means that the server has questions to answer before the next
  // call.
  for (int round = 0;; round++) {
    result = ssh_userauth_kbdint(sshSession, nullptr, nullptr);
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "kbint res=" << result << "\n";
    if (result == SSH_AUTH_SUCCESS) {
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
        *out << "Ssh server keyboard-interactive authentication now succeeds (SSH_AUTH_SUCCESS)\n";
      return;
    }
    // Rounds count from 0, so questions are answered in rounds 0 to 15, and a further
    // SSH_AUTH_INFO in round 16 ends the login with the same message as a denial.
    if (result == SSH_AUTH_DENIED || (result == SSH_AUTH_INFO && round >= kMaximumPromptRounds)) {
      SetErrorParameter(ts, 1, host);
      SetErrorParameter(ts, 2, username);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_SFTP_AUTHENTICATION_FAILED");
    }
    if (result == SSH_AUTH_ERROR) {
      RaiseText(ts, sstring("Internal: Error occurred with ssh_userauth_kbdint()") + DecimalText(result));
    }
    if (result != SSH_AUTH_INFO) {
      RaiseText(ts, sstring("Unknown ssh server keyboard-interactive authentication response: ") + DecimalText(result));
    }
    int prompts = ssh_userauth_kbdint_getnprompts(sshSession);
    const char* name = ssh_userauth_kbdint_getname(sshSession);
    const char* instruction = ssh_userauth_kbdint_getinstruction(sshSession);
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "Detected SSH_AUTH_INFO response\n";
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "Number of SSH server prompts: " << prompts << "\n";
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
      *out << "SSH Server prompts name: " << (name != nullptr ? name : "") << "\n";
    if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
      *out << "SSH Server prompts instruction: " << (instruction != nullptr ? instruction : "") << "\n";
    // A round may hold no prompts at all; the loop is then skipped and the next call simply
    // carries the exchange on.
    for (int i = 0; i < prompts; i++) {
      char echo = 0;
      const char* prompt = ssh_userauth_kbdint_getprompt(sshSession, static_cast<unsigned int>(i), &echo);
      sstring text(prompt != nullptr ? prompt : "");
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession())) *out << "prompt=" << text << "\n";
      // Only these two spellings are answered. Any other question, for instance one for a one-time
      // code, raises before the password is given as its answer.
      if (text != "Password:" && text != "Password: ") {
        RaiseText(ts, sstring("Unknown SSH server prompt '") + EscapeForMessage(text) +
                          "' -- only 'Password:' is supported");
      }
      if (std::ostream* out = ts->DebugLine(DebugTSftpSession()))
        *out << "SSH server password prompt detected; answering with password\n";
      ssh_userauth_kbdint_setanswer(sshSession, static_cast<unsigned int>(i), password.text);
    }
  }
}

void SFTPSession::ChangeDirectory(const sstring& directory) {
  // Going up is taken from the folder the session is in; any other folder is taken as
  // given.
  currentDirectory = directory == ".." ? ResolveRemoteDirectory(currentDirectory, directory) : directory;
}

// Lists the remembered folder, or "." when none was set, which the server resolves itself. Entries
// are added to result one by one, so after an error it may hold part of the listing.
void SFTPSession::ListDirectory(ConfigNode* result) {
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Opening directory '" << currentDirectory << "'\n";
  const char* path = currentDirectory.IsEmpty() ? "." : currentDirectory.text;
  sftp_dir directory = sftp_opendir(sftpSession, path);
  if (directory == nullptr) RaiseText(owner, sstring("Error opening SFTP directory: ") + SessionError());
  int64_t count = 0;
  while (sftp_attributes attributes = sftp_readdir(sftpSession, directory)) {
    sstring name(attributes->name != nullptr ? attributes->name : "");
    const char* longname = attributes->longname != nullptr ? attributes->longname : "";
    if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) {
      *out << "DIR ENTRY: name=" << name << "; type=" << static_cast<int>(attributes->type)
           << "; extended_type=" << (attributes->extended_type != nullptr ? ssh_string_get_char(attributes->extended_type) : "")
           << "; flags=" << attributes->flags << "; longname=" << longname << "\n";
    }
    // The type the server states; the listing-style long name where it states none.
    bool isDirectory = attributes->type == SSH_FILEXFER_TYPE_DIRECTORY ||
                       (attributes->type == SSH_FILEXFER_TYPE_UNKNOWN && longname[0] == 'd');
    // The server's size is unsigned 64-bit. A value above INT64_MAX, such as 9223372036854775808,
    // is capped at 9223372036854775807 instead of turning negative.
    int64_t size = attributes->size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(attributes->size);
    // longname points into this structure, so it must not be used from here on. Freeing before the
    // limit check means the raise below has only the directory left to close.
    sftp_attributes_free(attributes);
    // The entry with count 999999 is the millionth and is still added; one more raises.
    if (count >= kMaximumListingEntries) {
      sftp_closedir(directory);
      SetErrorParameter(owner, 1, host);
      SetErrorParameter(owner, 2, DecimalText(kMaximumListingEntries) + " entries");
      RAISE_MESSAGE(owner, "$lang_messages.ERROR_REMOTE_LISTING_TOO_LARGE");
    }
    AppendDirectoryEntry(owner, result, count, name, currentDirectory + "/" + name, isDirectory, size);
    count++;
  }
  // sftp_readdir returns null both at the end and on an error, and only this test tells them
  // apart. Without it a broken listing would pass for a complete one.
  if (!sftp_dir_eof(directory)) {
    // The text is taken before the directory is closed, as closing talks to the server and could
    // replace the error.
    sstring message = sstring("Error reading SFTP directory contents: ") + SessionError();
    sftp_closedir(directory);
    RaiseText(owner, message);
  }
  if (sftp_closedir(directory) != SSH_OK) RaiseText(owner, sstring("Error closing SFTP directory: ") + SessionError());
  if (owner->GetDebugStream(DebugTSftpSession()) != nullptr) {
    if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Directory contents: " << result->ToConfigString(owner) << "\n";
  }
}

// Returns true when the file could NOT be opened, and raises nothing, so the caller decides what a
// missing file means. A file still open is closed first, its close status ignored.
bool SFTPSession::OpenFile(const sstring& pathname) {
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Opening SFTP file " << pathname << "\n";
  if (sftpFile != nullptr) {
    sftp_close(sftpFile);
    sftpFile = nullptr;
  }
  sftpFile = sftp_open(sftpSession, pathname.text, O_RDONLY, 0);
  if (std::ostream* out = owner->DebugLine(DebugTTSftpSession())) *out << "sftpFile: " << static_cast<const void*>(sftpFile) << "\n";
  return sftpFile == nullptr;
}

// May deliver fewer bytes than asked for. 0 means the end of the file, but also no open file or a
// size of 0 or less; a read error raises instead.
int64_t SFTPSession::Read(char* buffer, int64_t size) {
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Reading up to " << size << " bytes via SFTP\n";
  if (std::ostream* out = owner->DebugLine(DebugTTSftpSession())) *out << "sftpFile=" << static_cast<const void*>(sftpFile) << "\n";
  if (sftpFile == nullptr || size <= 0) return 0;
  ssize_t n = sftp_read(sftpFile, buffer, static_cast<size_t>(size));
  if (std::ostream* out = owner->DebugLine(DebugTTSftpSession())) *out << "bytesRead=" << n << "\n";
  if (n < 0) RaiseText(owner, sstring("Error reading from SFTP file (") + DecimalText(sftp_get_error(sftpSession)) + ")");
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Read " << n << " via SFTP\n";
  return static_cast<int64_t>(n);
}

// Does nothing further when no file is open. The pointer is cleared before the status is checked,
// so that Release doesn't close the same handle again after an error.
void SFTPSession::CloseFile() {
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession()))
    *out << "Closing SFTP file (" << static_cast<const void*>(sftpFile) << ")\n";
  if (sftpFile == nullptr) return;
  int status = sftp_close(sftpFile);
  sftpFile = nullptr;
  if (status != SSH_OK) RaiseText(owner, sstring("Error closing SFTP file: ") + SessionError());
}

// The session can't be used again afterwards: only the constructor creates the SSH handle, so
// another connection needs a new object.
void SFTPSession::Close() {
  if (std::ostream* out = owner->DebugLine(DebugTSftpSession())) *out << "Closing SFTP session\n";
  Release();
}
