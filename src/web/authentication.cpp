#include "web/authentication.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/upper_layer_hooks.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/md5.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "web/cookies.h"
#include "web/language_module.h"
#include "web/request_headers.h"
#include "web/request_variables.h"

extern char** environ;

namespace {

const char kExpired[] = "Thu, 01-Jan-1970 00:00:00 GMT";
const char kHashScheme[] = "pbkdf2_sha256";
// Credentials beyond this many bytes are no credentials (they would only cost work).
const size_t kMaximumCredentialBytes = 4096;
// Output of the authentication command beyond this many bytes is not read.
const size_t kMaximumCommandOutput = 1024 * 1024;

ConfigNode* Preference(ThreadStruct* ts, const char* path) {
  ConfigNode* preferences = ts->gs->preferences;
  if (preferences == nullptr && ts->gs->root != nullptr)
    preferences = ts->gs->root->GetSubnode(ts, "preferences", false, false, false, false);
  return preferences == nullptr ? nullptr : preferences->GetSubnode(ts, path, false, false, false, false);
}

sstring PreferenceText(ThreadStruct* ts, const char* path) {
  ConfigNode* node = Preference(ts, path);
  return node == nullptr ? sstring() : sstring(node->GetStringValue(ts));
}

void SetVolatile(ThreadStruct* ts, const char* name, const char* text) {
  if (ts->gs->volatileRoot != nullptr) config_set_string(ts, ts->gs->volatileRoot, name, text);
}
void SetVolatileBool(ThreadStruct* ts, const char* name, bool flag) {
  if (ts->gs->volatileRoot != nullptr) config_set_bool(ts, ts->gs->volatileRoot, name, flag);
}

std::string HexOf(const unsigned char* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; i++) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

bool BytesOfHex(const std::string& hex, std::vector<unsigned char>& bytes) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  bytes.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (size_t j = i; j < i + 2; j++) {
      char c = hex[j];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    bytes.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// Random bytes from the system's generator as hex; the process ends rather than hand out
// a guessable id.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(buffer.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    got += static_cast<size_t>(n);
  }
  return HexOf(buffer.data(), bytes);
}

bool Pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out, size_t outLength) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(outLength),
                           out) == 1;
}

sstring AuthSessionsFolder() { return JoinPath(get_log_analysis_info_directory(), "auth_sessions"); }

// The session folder, made owner-only when missing.
void EnsureAuthSessionsFolder(ThreadStruct* ts) {
  sstring folder = AuthSessionsFolder();
  struct stat info;
  if (lstat(folder.text, &info) == 0 && S_ISDIR(info.st_mode)) return;
  MakeDirectory(ts, folder, true, 0700);
}

int SecretFilePermissions(ThreadStruct* ts) {
  ConfigNode* node = Preference(ts, "security.secret_file_permissions");
  int mode = node == nullptr ? 0 : PermissionsPreference(ts, "secret_file_permissions");
  return mode > 0 ? mode : 0600;
}

// A session as its file holds it.
struct AuthSession {
  std::string username;
  int64_t lastAccessTime = 0;
  bool hasLastAccessTime = false;
  bool administrator = false;
  bool trustedHost = false;
  std::string csrfToken;
  // The users record's credentials_generation when the session began: a new password
  // gives the record a new one, which ends every session made before it.
  std::string credentialsGeneration;
};

// Reads the session of a valid id; false when there is none or it cannot be read.
bool ReadAuthSession(ThreadStruct* ts, const char* id, AuthSession& session) {
  if (!IsValidAuthSessionId(id)) return false;
  sstring path = AuthSessionPath(id);
  struct stat info;
  if (lstat(path.text, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  ConfigNode* holder = new_ConfigNode_named(ts, nullptr, id);
  bool ok = true;
  try {
    sstring text = ReadWholeFileToString(ts, path);
    ParseConfigText(ts, holder, text.text, path.text, CFG_MODE_FILE);
    ConfigNode* user = holder->GetSubnode(ts, "username", false, false, false, false);
    if (user == nullptr) {
      ok = false;
    } else {
      session.username = user->GetStringValue(ts);
      ConfigNode* last = holder->GetSubnode(ts, "last_access_time", false, false, false, false);
      session.hasLastAccessTime = last != nullptr;
      session.lastAccessTime = last != nullptr ? last->GetInt64Value(ts) : 0;
      ConfigNode* admin = holder->GetSubnode(ts, "administrator", false, false, false, false);
      session.administrator = admin != nullptr && admin->GetBoolValue(ts);
      ConfigNode* trusted = holder->GetSubnode(ts, "trusted_host", false, false, false, false);
      session.trustedHost = trusted != nullptr && trusted->GetBoolValue(ts);
      ConfigNode* token = holder->GetSubnode(ts, "csrf_token", false, false, false, false);
      session.csrfToken = token != nullptr ? token->GetStringValue(ts) : "";
      ConfigNode* generation = holder->GetSubnode(ts, "credentials_generation", false, false, false, false);
      session.credentialsGeneration = generation != nullptr ? generation->GetStringValue(ts) : "";
    }
  } catch (const sstring&) {
    // A damaged session file is no session.
    ts->ClearError();
    ok = false;
  }
  delete_ConfigNode(ts, holder);
  return ok;
}

// A durable write waits for the disk; a touch (a new last_access_time) does not: one
// lost to a crash leaves the session looking older than it is, so at worst it times out
// sooner, and a file damaged by the crash is no session.
void WriteAuthSession(ThreadStruct* ts, const char* id, const AuthSession& session, bool durable = true) {
  EnsureAuthSessionsFolder(ts);
  ConfigNode* holder = new_ConfigNode_named(ts, nullptr, id);
  try {
    holder->SetSubnodeString(ts, "username", session.username.c_str());
    holder->SetSubnodeInt64(ts, "last_access_time", session.lastAccessTime);
    holder->SetSubnodeBool(ts, "administrator", session.administrator);
    holder->SetSubnodeBool(ts, "trusted_host", session.trustedHost);
    holder->SetSubnodeString(ts, "csrf_token", session.csrfToken.c_str());
    holder->SetSubnodeString(ts, "credentials_generation", session.credentialsGeneration.c_str());
    sstring text = holder->ToConfigString(ts, sstring(), false, false, nullptr, 0);
    text += "\r\n";
    // Both writers give a new file exactly these permissions, whatever the umask, and a
    // replaced one keeps its own: every session file is made here, so it stays 0600.
    sstring path = AuthSessionPath(id);
    if (durable) {
      WriteFileAtomically(ts, text.text, static_cast<int64_t>(strlen(text.text)), path.text, 0600, false);
    } else {
      WriteScratchFile(ts, text, path, 0600);
    }
  } catch (const sstring&) {
    delete_ConfigNode(ts, holder);
    throw;
  }
  delete_ConfigNode(ts, holder);
}

void DeleteAuthSessionFile(ThreadStruct* ts, const char* id) {
  if (!IsValidAuthSessionId(id)) return;
  sstring path = AuthSessionPath(id);
  if (unlink(path.text) != 0 && errno != ENOENT) DeleteFileWithRetry(ts, path, false);
}

std::string RequestCookie(ThreadStruct* ts, const std::string& name) {
  auto found = ts->requestCookies.find(name);
  return found == ts->requestCookies.end() ? std::string() : found->second;
}

// The session id the request's cookie carries, or "" when the value is not a valid id.
std::string CookieSessionId(ThreadStruct* ts) {
  std::string value = RequestCookie(ts, auth_session_cookie_name(ts).text);
  return IsValidAuthSessionId(value.c_str()) ? value : std::string();
}

// Visits the users records whose username is exactly the name; the last one is kept.
ConfigNode* FindUserRecord(ThreadStruct* ts, const sstring& username) {
  ConfigNode* users = ts->gs->root == nullptr ? nullptr : ts->gs->root->GetSubnode(ts, "users", false, false, false, false);
  if (users == nullptr) return nullptr;
  ConfigNode* found = nullptr;
  int64_t count = users->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* record = users->GetSubnodeByNumber(ts, i);
    ConfigNode* name = record->GetSubnode(ts, "username", false, false, false, false);
    if (name != nullptr && username == name->GetStringValue(ts)) found = record;
  }
  return found;
}

// The legacy MD5 checksum of a password.
sstring PasswordChecksum(const sstring& password) { return MD5Hex(password); }

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The users-record node name of a user name: lower case, with ".", blank, quotes and
// backquote as "_".
sstring UserNodeName(const std::string& username) {
  std::string name;
  for (char c : username) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.' || c == ' ' || c == '"' || c == '\'' || c == '`') c = '_';
    name.push_back(c);
  }
  return sstring(name.c_str());
}

// A node name from a user name must be one plain name of the tree and of a file.
bool UsableNodeName(const sstring& name) {
  if (name.IsEmpty() || name == "." || name == "..") return false;
  for (const char* p = name.text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7f || c == '{' || c == '}' || c == '=' || c == '#' || c == '$')
      return false;
  }
  return true;
}

void Trace(ThreadStruct* ts, char letter, const std::string& text) {
  if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter(letter))) *d << text << "\n";
}

// The record's password becomes the hash; a legacy checksum beside it goes. A new
// generation (when given) ends the sessions made with the password before.
void StorePasswordHash(ThreadStruct* ts, ConfigNode* record, const std::string& hash, const std::string& generation) {
  record->SetSubnodeString(ts, "password_hash", hash.c_str());
  if (ConfigNode* old = record->FindDirectSubnode(ts, "password_checksum", 17)) record->DeleteNode(ts, old);
  if (!generation.empty()) record->SetSubnodeString(ts, "credentials_generation", generation.c_str());
}

// The record's credentials_generation, "" when it has none.
std::string CredentialsGenerationOf(ThreadStruct* ts, ConfigNode* record) {
  ConfigNode* node =
      record == nullptr ? nullptr : record->GetSubnode(ts, "credentials_generation", false, false, false, false);
  return node == nullptr ? std::string() : std::string(node->GetStringValue(ts));
}

// The parts of a password_hash text; false when it is not one.
struct StoredHash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
};
bool ParseStoredHash(const std::string& stored, StoredHash& hash) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = stored.find('$', start);
    parts.push_back(stored.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kHashScheme) return false;
  if (parts[1].empty() || parts[1].size() > 8 || parts[1].find_first_not_of("0123456789") != std::string::npos)
    return false;
  hash.iterations = std::stoi(parts[1]);
  return hash.iterations >= 1 && BytesOfHex(parts[2], hash.salt) && BytesOfHex(parts[3], hash.expected) &&
         hash.expected.size() <= 64;
}

// The work of checking a password against a stored hash, done where no stored hash is
// checked (a name nobody has), so that the answer takes as long for a name that exists
// as for one that does not. The rounds are those of the first stored hash, which the
// users' hashes were made with, else those new hashes take.
void DoPasswordHashWork(ThreadStruct* ts, const sstring& password) {
  int iterations = 0;
  ConfigNode* users = ts->gs->root == nullptr ? nullptr : ts->gs->root->GetSubnode(ts, "users", false, false, false, false);
  for (int64_t i = 0; users != nullptr && i < users->NumNodes(ts) && iterations == 0; i++) {
    ConfigNode* hash = users->GetSubnodeByNumber(ts, i)->GetSubnode(ts, "password_hash", false, false, false, false);
    StoredHash parsed;
    if (hash != nullptr && ParseStoredHash(hash->GetStringValue(ts), parsed)) iterations = parsed.iterations;
  }
  if (iterations < 1) iterations = PasswordHashIterations(ts);
  std::vector<unsigned char> salt(16, 0);
  unsigned char derived[32];
  Pbkdf2(password.text, salt, iterations, derived, sizeof(derived));
}

// Checks the password against a users record, replacing a legacy MD5 checksum by a hash
// after it matched once; hashed tells whether a stored hash was checked.
bool RecordAcceptsPassword(ThreadStruct* ts, ConfigNode* record, const sstring& password, bool& hashed) {
  ConfigNode* hash = record->GetSubnode(ts, "password_hash", false, false, false, false);
  if (hash != nullptr && *hash->GetStringValue(ts) != 0) {
    hashed = true;
    return VerifyPasswordHash(password.text, hash->GetStringValue(ts));
  }
  ConfigNode* checksum = record->GetSubnode(ts, "password_checksum", false, false, false, false);
  if (checksum == nullptr) return false;
  std::string stored = checksum->GetStringValue(ts);
  if (stored.size() != 32 || !ConstantTimeEqual(PasswordChecksum(password).text, stored)) return false;
  sstring nodeName(record->GetName());
  std::string newHash = HashPassword(password.text, PasswordHashIterations(ts));
  ChangeUserRecords(ts, [&](ThreadStruct* t, ConfigNode* users) {
    if (ConfigNode* target = users->FindDirectSubnode(t, nodeName.text, strlen(nodeName.text)))
      StorePasswordHash(t, target, newHash, "");
  });
  return true;
}

// Runs the command by the shell with the credentials on its standard input; its whole
// output (bounded). False when it cannot be started.
bool RunAuthenticationCommand(const std::string& command, const std::string& input, std::string& output,
                              int& status) {
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return false;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  if (spawned != 0) {
    close(toChild[1]);
    close(fromChild[0]);
    return false;
  }
  // The credentials are far smaller than a pipe's buffer; a command that does not read
  // them only loses them.
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(toChild[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(toChild[1]);
  char chunk[4096];
  while (true) {
    ssize_t n = read(fromChild[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaximumCommandOutput) output.append(chunk, static_cast<size_t>(n));
  }
  close(fromChild[0]);
  status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

struct CommandRecordValues {
  sstring username;
  std::string hash;
  bool administrator;
  std::vector<sstring> roles;
  std::vector<sstring> profiles;
};

void FillCommandLineUser(ThreadStruct* ts, ConfigNode* record, const CommandRecordValues& v) {
  record->SetSubnodeString(ts, "username", v.username.text);
  record->SetSubnodeString(ts, "password_hash", v.hash.c_str());
  ConfigNode* entry = record->GetSubnode(ts, "access.0", false, false, true, false);
  entry->GetSubnode(ts, "profiles", false, false, true, false)->isGroup = true;
  ConfigNode* roles = entry->GetSubnode(ts, "roles", false, false, true, false);
  roles->isGroup = true;
  entry->SetSubnodeString(ts, "created_by_user", "command_line_authentication");
  entry->SetSubnodeBool(ts, "all_profiles", v.administrator);
  record->GetSubnode(ts, "access", false, false, false, false)->isGroup = true;
  entry->isGroup = true;
  record->SetSubnodeString(ts, "created_by_user", "command_line_authentication");
  if (v.administrator) {
    roles->SetSubnodeString(ts, "0", "role_1");
    return;
  }
  if (v.roles.empty()) roles->SetSubnodeString(ts, "0", "role_2");
  for (size_t i = 0; i < v.roles.size(); i++) roles->SetSubnodeString(ts, std::to_string(i).c_str(), v.roles[i].text);
  record->GetSubnode(ts, "profiles", false, false, true, false)->isGroup = true;
  ConfigNode* profiles = entry->GetSubnode(ts, "profiles", false, false, false, false);
  for (size_t i = 0; i < v.profiles.size(); i++)
    profiles->SetSubnodeString(ts, std::to_string(i).c_str(), v.profiles[i].text);
}

// Parses an IPv4 or IPv6 address (an IPv4-mapped IPv6 address counts as its IPv4
// address) into 16 bytes; family 4 or 6.
bool ParseAddress(const std::string& text, unsigned char bytes[16], int& family) {
  struct in_addr v4;
  struct in6_addr v6;
  memset(bytes, 0, 16);
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    memcpy(bytes, &v4, 4);
    family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(v6.s6_addr, kMapped, 12) == 0) {
      memcpy(bytes, v6.s6_addr + 12, 4);
      family = 4;
    } else {
      memcpy(bytes, v6.s6_addr, 16);
      family = 6;
    }
    return true;
  }
  return false;
}

bool EntryMatches(const std::string& entry, const unsigned char address[16], int family) {
  std::string base = entry;
  int prefix = -1;
  size_t slash = entry.find('/');
  if (slash != std::string::npos) {
    base = entry.substr(0, slash);
    std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
    prefix = std::stoi(bits);
  }
  unsigned char network[16];
  int networkFamily = 0;
  if (!ParseAddress(base, network, networkFamily) || networkFamily != family) return false;
  int width = family == 4 ? 32 : 128;
  if (prefix < 0) prefix = width;
  if (prefix > width) return false;
  for (int bit = 0; bit < prefix; bit++) {
    int byte = bit / 8;
    int mask = 0x80 >> (bit % 8);
    if ((network[byte] & mask) != (address[byte] & mask)) return false;
  }
  return true;
}

// After a login or a session: the request's declared form variables apply once.
void FinishAuthentication(ThreadStruct* ts) {
  if (!ts->requestVariablesApplied) {
    ts->requestVariablesApplied = true;
    ApplyRequestVariables(ts);
  }
}

void ShowAuthenticationPage(ThreadStruct* ts) {
  DisplayPageFromBelow(ts, "templates.authentication");
  RAISE_MESSAGE(ts, "No error -- exit");
}

// ---- Failed logins ----
//
// Every failed login from a client address, and for a user name (whether a user has it
// or not), slows the next ones down: after kFreeFailures failures within
// kFailureWindowSeconds, an attempt first waits a delay that doubles with each further
// failure, up to kMaximumDelayMilliseconds, so the user who owns the name waits a few
// seconds at worst whatever others try. The attempts from one address take their turns
// (a lock on the address's file while an attempt runs), so one address never has more
// than one password check running; an attempt that cannot get its turn within
// kTurnWaitMilliseconds fails without being checked. The counts live in files of the data
// directory's folder login_failures ("<count> <milliseconds since 1970 of the last>"),
// so that every request-handler process sees them.
const int kFreeFailures = 3;
const int64_t kFailureWindowSeconds = 15 * 60;
const int64_t kFirstDelayMilliseconds = 250;
const int64_t kMaximumDelayMilliseconds = 3000;
const int64_t kTurnWaitMilliseconds = 10000;
// Beyond this many files, files of failures older than the window are removed.
const size_t kMaximumFailureFiles = 10000;

int64_t NowMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMilliseconds(int64_t milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec wait = {static_cast<time_t>(milliseconds / 1000), static_cast<long>((milliseconds % 1000) * 1000000)};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

sstring LoginFailuresFolder() { return JoinPath(get_log_analysis_info_directory(), "login_failures"); }

// The failures of one key, read from and written to its file, which stays open (and,
// for the address, locked) while the attempt runs.
class FailureRecord {
 public:
  FailureRecord(ThreadStruct* ts, const std::string& kind, const std::string& key) {
    sstring folder = LoginFailuresFolder();
    struct stat info;
    if (lstat(folder.text, &info) != 0) MakeDirectory(ts, folder, true, 0700);
    sstring name(MD5Hex(sstring(key.c_str())));
    path_ = JoinPath(folder, sstring((kind + "-").c_str()) + name).text;
    fd_ = OpenCreatingWithExactMode(path_.c_str(), O_RDWR | O_CLOEXEC, 0600);
  }
  ~FailureRecord() {
    if (fd_ >= 0) close(fd_);
  }
  FailureRecord(const FailureRecord&) = delete;
  FailureRecord& operator=(const FailureRecord&) = delete;

  // Waits for the lock until the deadline; false when it did not come.
  bool Lock(int64_t waitMilliseconds) {
    if (fd_ < 0) return true;
    int64_t deadline = NowMilliseconds() + waitMilliseconds;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return true;
      if (NowMilliseconds() >= deadline) return false;
      SleepMilliseconds(20);
    }
    return true;
  }
  void Unlock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }

  // How long an attempt waits now.
  int64_t Delay() {
    Read();
    if (count_ <= kFreeFailures) return 0;
    int64_t delay = kFirstDelayMilliseconds;
    for (int64_t n = kFreeFailures + 1; n < count_ && delay < kMaximumDelayMilliseconds; n++) delay *= 2;
    if (delay > kMaximumDelayMilliseconds) delay = kMaximumDelayMilliseconds;
    int64_t waited = NowMilliseconds() - last_;
    return waited >= delay ? 0 : delay - (waited < 0 ? 0 : waited);
  }

  // The attempt failed (one more failure) or succeeded (the count starts over).
  void Record(bool failed) {
    Read();
    Write(failed ? count_ + 1 : 0, failed ? NowMilliseconds() : 0);
  }

 private:
  void Read() {
    count_ = 0;
    last_ = 0;
    if (fd_ < 0) return;
    char text[64] = {0};
    ssize_t n = pread(fd_, text, sizeof(text) - 1, 0);
    if (n <= 0) return;
    long long count = 0;
    long long last = 0;
    if (sscanf(text, "%lld %lld", &count, &last) != 2 || count < 0) return;
    if (NowMilliseconds() - last > kFailureWindowSeconds * 1000) return;
    count_ = count > 1000000 ? 1000000 : count;
    last_ = last;
  }
  void Write(int64_t count, int64_t last) {
    if (fd_ < 0) return;
    std::string text = std::to_string(count) + " " + std::to_string(last) + "\n";
    if (pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
      (void)!ftruncate(fd_, static_cast<off_t>(text.size()));
  }

  std::string path_;
  int fd_ = -1;
  int64_t count_ = 0;
  int64_t last_ = 0;
};

// Removes the files of failures older than the window once there are too many files.
void PruneLoginFailures() {
  sstring folder = LoginFailuresFolder();
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.text)) {
    while (struct dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(listing);
  }
  if (names.size() <= kMaximumFailureFiles) return;
  time_t oldest = time(nullptr) - static_cast<time_t>(kFailureWindowSeconds);
  for (const std::string& name : names) {
    std::string path = std::string(folder.text) + "/" + name;
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_mtime < oldest) unlink(path.c_str());
  }
}

// One login attempt of a web request: it waits its turn and its delay when made, and
// records how it ended.
class LoginAttempt {
 public:
  LoginAttempt(ThreadStruct* ts, const sstring& username)
      : address_(ts, "address", ts->gs->clientAddress.text), user_(ts, "user", username.text) {
    admitted_ = address_.Lock(kTurnWaitMilliseconds);
    if (!admitted_) return;
    int64_t delay = std::max(address_.Delay(), user_.Delay());
    SleepMilliseconds(std::min(delay, kMaximumDelayMilliseconds));
  }
  ~LoginAttempt() { address_.Unlock(); }
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;

  bool Admitted() const { return admitted_; }
  void Finish(bool accepted) {
    address_.Record(!accepted);
    if (user_.Lock(kTurnWaitMilliseconds)) {
      user_.Record(!accepted);
      user_.Unlock();
    }
    if (!accepted) PruneLoginFailures();
  }

 private:
  FailureRecord address_;
  FailureRecord user_;
  bool admitted_ = false;
};

// ---- Cookies of the interface ----

// "<prefix>_<port>_<version>", the version's characters other than letters and digits
// written "_": servers on other ports, and other versions, keep their own.
sstring InterfaceCookieName(ThreadStruct* ts, const char* prefix) {
  std::string port;
  if (ts->gs->webServerPort != 0) {
    port = std::to_string(ts->gs->webServerPort);
  } else {
    port = PreferenceText(ts, "server.web_server_port").text;
  }
  std::string version = get_version_string().text;
  for (char& c : version)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  for (char& c : port)
    if (!(c >= '0' && c <= '9')) c = '_';
  return sstring((std::string(prefix) + "_" + port + "_" + version).c_str());
}

// The login form of this browser: the form's field and the browser's cookie carry the
// same token. A page of another site can post a form, but cannot read or set this
// site's cookie, so a login it posts never matches.
bool LoginFormTokenMatches(ThreadStruct* ts) {
  std::string cookie = RequestCookie(ts, login_form_cookie_name(ts).text);
  std::string field = get_post_variable(ts, "cgionly_login_token").text;
  return IsValidAuthSessionId(cookie.c_str()) && ConstantTimeEqual(cookie, field);
}

// The users record of the user logged in, or null.
ConfigNode* AuthenticatedUserRecord(ThreadStruct* ts) {
  return ts->authenticated ? FindUserRecord(ts, ts->authenticatedUsername) : nullptr;
}

// A value of a users record reads as yes: "true", "1" or "yes", in any case.
bool RecordValueIsYes(ThreadStruct* ts, ConfigNode* parent, const char* name) {
  ConfigNode* node = parent->GetSubnode(ts, name, false, false, false, false);
  if (node == nullptr) return false;
  std::string value = node->GetStringValue(ts);
  for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "1" || value == "yes";
}

// The session of this request goes on under the record's new credentials generation: the
// one that changed its own user's password stays logged in.
void KeepOwnSession(ThreadStruct* ts, const std::string& username, const std::string& generation) {
  if (!ts->authenticated || username != ts->authenticatedUsername.text) return;
  AuthSession session;
  if (!ReadAuthSession(ts, ts->authSessionId.text, session) || session.username != username) return;
  session.credentialsGeneration = generation;
  WriteAuthSession(ts, ts->authSessionId.text, session);
}

}  // namespace

sstring login_form_cookie_name(ThreadStruct* ts) { return InterfaceCookieName(ts, "qn_loginform"); }

std::string LoginFormToken(ThreadStruct* ts) {
  ConfigNode* given = ts->gs->volatileRoot == nullptr
                          ? nullptr
                          : ts->gs->volatileRoot->GetSubnode(ts, "login_form_token", false, false, false, false);
  if (given != nullptr) return given->GetStringValue(ts);
  sstring name = login_form_cookie_name(ts);
  std::string token = RequestCookie(ts, name.text);
  if (!IsValidAuthSessionId(token.c_str())) {
    token = RandomHex(16);
    SetCookie(ts, name.text, token.c_str(), "/", nullptr);
  }
  SetVolatile(ts, "login_form_token", token.c_str());
  return token;
}

bool UserIsAdministrator(ThreadStruct* ts) {
  ConfigNode* record = AuthenticatedUserRecord(ts);
  return record != nullptr && (ts->isAdministrator || IsAdministratorRecord(ts, record));
}

bool UserMaySeeProfile(ThreadStruct* ts, const char* profileName) {
  if (profileName == nullptr || *profileName == 0) return false;
  if (UserIsAdministrator(ts)) return true;
  ConfigNode* record = AuthenticatedUserRecord(ts);
  ConfigNode* access = record == nullptr ? nullptr : record->GetSubnode(ts, "access", false, false, false, false);
  for (int64_t i = 0; access != nullptr && i < access->NumNodes(ts); i++) {
    ConfigNode* entry = access->GetSubnodeByNumber(ts, i);
    if (RecordValueIsYes(ts, entry, "all_profiles")) return true;
    ConfigNode* profiles = entry->GetSubnode(ts, "profiles", false, false, false, false);
    for (int64_t j = 0; profiles != nullptr && j < profiles->NumNodes(ts); j++)
      if (strcmp(profiles->GetSubnodeByNumber(ts, j)->GetStringValue(ts), profileName) == 0) return true;
  }
  return false;
}

// The rounds a new password hash takes: security.password_hash_iterations when it is a
// whole number in range, else the default. Stored hashes carry their own count, so a
// change applies to passwords set after it.
int PasswordHashIterations(ThreadStruct* ts) {
  std::string text = PreferenceText(ts, "security.password_hash_iterations").text;
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789") != std::string::npos)
    return kDefaultPasswordHashIterations;
  int iterations = std::stoi(text);
  return iterations < kMinimumPasswordHashIterations ? kDefaultPasswordHashIterations : iterations;
}

bool IsValidAuthSessionId(const char* id) {
  if (id == nullptr || strlen(id) != 32) return false;
  for (const char* p = id; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

sstring AuthSessionPath(const char* id) { return JoinPath(AuthSessionsFolder(), sstring(id) + ".cfg"); }

std::string HashPassword(const std::string& password, int iterations) {
  std::vector<unsigned char> salt;
  BytesOfHex(RandomHex(16), salt);
  unsigned char derived[32];
  if (!Pbkdf2(password, salt, iterations, derived, sizeof(derived))) abort();
  return std::string(kHashScheme) + "$" + std::to_string(iterations) + "$" + HexOf(salt.data(), salt.size()) + "$" +
         HexOf(derived, sizeof(derived));
}

bool VerifyPasswordHash(const std::string& password, const std::string& stored) {
  StoredHash hash;
  if (!ParseStoredHash(stored, hash)) return false;
  std::vector<unsigned char> derived(hash.expected.size());
  if (!Pbkdf2(password, hash.salt, hash.iterations, derived.data(), derived.size())) return false;
  return CRYPTO_memcmp(derived.data(), hash.expected.data(), hash.expected.size()) == 0;
}

void ChangeUserRecords(ThreadStruct* ts, const std::function<void(ThreadStruct*, ConfigNode*)>& change) {
  GlobalsStruct* gs = ts->gs;
  sstring folder = get_log_analysis_info_directory();
  sstring locks = JoinPath(folder, "Locks");
  MakeDirectory(ts, locks, false, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  FileLock lock(ts, JoinPath(locks, "users.lock"), true, false, true);
  sstring path = JoinPath(folder, "users.cfg");
  ConfigNode* fresh = new_ConfigNode_named(ts, nullptr, "users");
  try {
    struct stat info;
    if (stat(path.text, &info) == 0) {
      sstring text = ReadWholeFileToString(ts, path);
      ParseConfigText(ts, fresh, text.text, path.text, CFG_MODE_FILE);
    }
    change(ts, fresh);
    sstring text = fresh->ToConfigString(ts, sstring(), false, false, nullptr, 0);
    text += "\r\n";
    int mode = SecretFilePermissions(ts);
    WriteFileAtomically(ts, text.text, static_cast<int64_t>(strlen(text.text)), path.text, mode, false);
    chmod(path.text, static_cast<mode_t>(mode));
  } catch (const sstring&) {
    delete_ConfigNode(ts, fresh);
    throw;
  }
  delete_ConfigNode(ts, fresh);
  lock.Release(ts);
  // The loaded tree gets the same change, without marking it for another save.
  if (gs->root != nullptr) {
    ConfigNode* users = gs->root->GetSubnode(ts, "users", false, false, true, false);
    users->NumNodes(ts);
    change(ts, users);
  }
}

void password_form_hook() {}

bool AddressMatchesTrustedHosts(const char* address, const char* list) {
  if (address == nullptr || list == nullptr) return false;
  unsigned char client[16];
  int family = 0;
  if (!ParseAddress(address, client, family)) return false;
  std::string text(list);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(" \t", start);
    std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty() && EntryMatches(entry, client, family)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

bool IsTrustedHost(ThreadStruct* ts) {
  sstring list = PreferenceText(ts, "security.trusted_hosts");
  if (list.IsEmpty()) return false;
  const char* address = ts->gs->clientAddress.text;
  bool trusted = AddressMatchesTrustedHosts(address, list.text);
  if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('a'))) {
    SetErrorParameter(ts, 1, EscapeForMessage(sstring(address)));
    *d << ExpandLangExpression(ts, trusted ? "$lang_messages.MSG_VERIFIED_DO_TRUST"
                                           : "$lang_messages.MSG_VERIFIED_DONT_TRUST")
       << "\n";
  }
  return trusted;
}

sstring auth_session_cookie_name(ThreadStruct* ts) { return InterfaceCookieName(ts, "qn_authsessionid"); }

void StartAuthSession(ThreadStruct* ts, const sstring& username, const sstring& password, bool administrator) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* record = FindUserRecord(ts, username);
  if (record == nullptr) {
    SetErrorParameter(ts, 1, EscapeForMessage(username));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_USER");
  }
  ts->authenticated = true;
  ts->anonymousRequest = false;
  ts->isAdministrator = administrator;
  ts->authenticatedUsername = username;
  ts->authenticatedPassword = password;
  ts->authenticatedUserNode = record;
  gs->authenticatedUsername = sstring(record->GetName());
  SetVolatile(ts, "authenticated_user_node_path", record->GetFullName(ts));
  select_interface_language(ts);
  SetVolatile(ts, "authenticated_user", username.text);
  // The pages read whether the session is an administrator's (a trusted host, or an
  // authentication command's *ADMIN*); users records say so through their roles.
  SetVolatileBool(ts, "authenticated_user_administrator", administrator);

  std::string id = CookieSessionId(ts);
  std::string generation = CredentialsGenerationOf(ts, record);
  AuthSession session;
  bool keep = !id.empty() && ReadAuthSession(ts, id.c_str(), session) && session.username == username.text &&
              session.credentialsGeneration == generation;
  if (keep) {
    // The session goes on; a session started from a trusted host stays one.
    if (session.csrfToken.empty()) {
      session.csrfToken = RandomHex(16);
      WriteAuthSession(ts, id.c_str(), session);
    }
  } else {
    id = RandomHex(16);
    session = AuthSession();
    session.username = username.text;
    session.lastAccessTime = static_cast<int64_t>(time(nullptr));
    session.administrator = administrator;
    session.trustedHost = username == "trusted_host_administrator" && administrator;
    session.csrfToken = RandomHex(16);
    session.credentialsGeneration = generation;
    WriteAuthSession(ts, id.c_str(), session);
  }
  ts->authSessionId = id.c_str();
  ts->csrfToken = session.csrfToken.c_str();
  SetVolatile(ts, "csrf_token", session.csrfToken.c_str());
  sstring cookieName = auth_session_cookie_name(ts);
  if (RequestCookie(ts, cookieName.text) != id) SetCookie(ts, cookieName.text, id.c_str(), "/", nullptr);
}

bool CommandLineAuthentication(ThreadStruct* ts, const sstring& username, const sstring& password, bool checkOnly) {
  GlobalsStruct* gs = ts->gs;
  sstring command = PreferenceText(ts, "security.authentication_command_line");
  std::string user = username.text;
  std::string secret = password.text;
  // A line end inside a credential would make a line of its own on the command's input.
  if (user.find_first_of("\r\n") != std::string::npos || secret.find_first_of("\r\n") != std::string::npos) return false;
  std::string output;
  int status = 0;
  bool started = RunAuthenticationCommand(command.text, user + "\n" + secret + "\n", output, status);
  // The shell's own "cannot run" statuses say the command is not there to ask.
  if (!started || (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))) {
    SetErrorParameter(ts, 1, EscapeForMessage(command));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_EXECUTE_COMMAND");
  }
  // A command that failed or crashed has not accepted anybody, whatever it printed.
  bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  ts->commandLineProfiles.clear();
  ts->commandLineRoles.clear();
  std::string line;
  for (char c : output) {
    if (c != '\n' && c != '\r') {
      line.push_back(c);
      continue;
    }
    Trace(ts, 'c', "Command line authentication: line: " + line);
    if (line == "*FAILED*") {
      Trace(ts, 'c', "Command line authentication: authentication failed");
      failed = true;
    } else if (line == "*ADMIN*") {
      Trace(ts, 'c', "Command line authentication: found *ADMIN*");
      ts->isAdministrator = true;
    } else if (line.rfind("*ROLE*:", 0) == 0) {
      Trace(ts, 'c', "Command line authentication: found role " + line.substr(7));
      ts->commandLineRoles.push_back(sstring(line.substr(7).c_str()));
    } else if (!line.empty()) {
      Trace(ts, 'c', "Command line authentication: found profile " + line);
      ts->commandLineProfiles.push_back(sstring(line.c_str()));
    }
    line.clear();
  }
  if (failed) return false;
  if (checkOnly) return true;

  sstring nodeName = UserNodeName(user);
  sstring rootAdmin;
  if (gs->root != nullptr) {
    ConfigNode* admin = gs->root->GetSubnode(ts, "users.root_admin.username", false, false, false, false);
    if (admin != nullptr) rootAdmin = UserNodeName(admin->GetStringValue(ts));
  }
  if (!UsableNodeName(nodeName)) return false;
  if (nodeName != rootAdmin && nodeName != "root_admin") {
    CommandRecordValues values{username, HashPassword(secret, PasswordHashIterations(ts)), ts->isAdministrator,
                               ts->commandLineRoles, ts->commandLineProfiles};
    ChangeUserRecords(ts, [&](ThreadStruct* t, ConfigNode* users) {
      users->isGroup = true;
      if (ConfigNode* old = users->FindDirectSubnode(t, nodeName.text, strlen(nodeName.text))) users->DeleteNode(t, old);
      ConfigNode* record = new_ConfigNode_named(t, users, nodeName.text);
      users->AddSubnode(t, record, nullptr, nullptr, false);
      record->isGroup = true;
      FillCommandLineUser(t, record, values);
    });
  }
  // A name that folds onto the root administrator's logs in only as that very user.
  if (FindUserRecord(ts, username) == nullptr) return false;
  StartAuthSession(ts, username, password, ts->isAdministrator);
  return true;
}

namespace {

// The check of CheckLogin without its turn and delay.
bool CheckCredentials(ThreadStruct* ts, const sstring& username, const sstring& password, bool checkOnly) {
  if (!PreferenceText(ts, "security.authentication_command_line").IsEmpty())
    return CommandLineAuthentication(ts, username, password, checkOnly);
  ConfigNode* users = ts->gs->root == nullptr ? nullptr : ts->gs->root->GetSubnode(ts, "users", false, false, false, false);
  bool hashed = false;
  int64_t count = users == nullptr ? 0 : users->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* record = users->GetSubnodeByNumber(ts, i);
    ConfigNode* name = record->GetSubnode(ts, "username", false, false, false, false);
    if (name == nullptr || username != name->GetStringValue(ts)) continue;
    if (!RecordAcceptsPassword(ts, record, password, hashed)) continue;
    if (!checkOnly) StartAuthSession(ts, username, password, false);
    return true;
  }
  if (!hashed) DoPasswordHashWork(ts, password);
  return false;
}

}  // namespace

bool CheckLogin(ThreadStruct* ts, const sstring& username, const sstring& password, bool checkOnly) {
  if (username.IsEmpty() || password.IsEmpty()) return false;
  if (strlen(username.text) > kMaximumCredentialBytes || strlen(password.text) > kMaximumCredentialBytes) return false;
  // A command-line run is its account's own; a web request takes its turn.
  if (!ts->gs->webOrCGIMode && !ts->gs->cgiMode) return CheckCredentials(ts, username, password, checkOnly);
  LoginAttempt attempt(ts, username);
  if (!attempt.Admitted()) return false;
  bool accepted = CheckCredentials(ts, username, password, checkOnly);
  attempt.Finish(accepted);
  return accepted;
}

void AuthenticateRequest(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  SetVolatileBool(ts, "authentication_failed", false);
  if (ts->authenticated) {
    FinishAuthentication(ts);
    return;
  }
  if (!gs->webOrCGIMode && !gs->cgiMode) return;
  SetVolatile(ts, "authenticated_user", "");
  SetVolatileBool(ts, "authenticated_user_administrator", false);
  EnsureAuthSessionsFolder(ts);

  bool trusted = IsTrustedHost(ts);
  if (trusted) {
    StartAuthSession(ts, sstring("trusted_host_administrator"), sstring("none"), true);
    FinishAuthentication(ts);
    return;
  }

  sstring username = get_post_variable(ts, "cgionly_authusername");
  sstring password = get_post_variable(ts, "cgionly_authpassword");
  bool offered = !username.IsEmpty() || !password.IsEmpty();
  if (offered && !LoginFormTokenMatches(ts)) {
    // Not this browser's login form (another site's page posted it, or the form is from
    // before the browser was closed): nothing is checked.
    offered = false;
    SetVolatile(ts, "authentication_state", "login_form_expired");
    ShowAuthenticationPage(ts);
  }
  if (!username.IsEmpty()) {
    if (!password.IsEmpty()) CheckLogin(ts, username, password, false);
  } else {
    std::string id = CookieSessionId(ts);
    AuthSession session;
    if (!id.empty() && ReadAuthSession(ts, id.c_str(), session)) {
      int64_t timeout = 3600;
      sstring timeoutText = PreferenceText(ts, "security.server_session_timeout");
      if (!timeoutText.IsEmpty()) timeout = strtoll(timeoutText.text, nullptr, 10);
      int64_t now = static_cast<int64_t>(time(nullptr));
      bool timedOut = !session.hasLastAccessTime || (timeout != 0 && now - session.lastAccessTime > timeout);
      if (timedOut) {
        DeleteAuthSessionFile(ts, id.c_str());
        SetVolatile(ts, "authentication_state", "session_timed_out");
        ShowAuthenticationPage(ts);
      }
      // A session from a trusted host is good only while the client is trusted; one
      // whose user is gone, or whose password has changed since, is no session.
      ConfigNode* record = session.trustedHost ? nullptr : FindUserRecord(ts, sstring(session.username.c_str()));
      if (record != nullptr && CredentialsGenerationOf(ts, record) != session.credentialsGeneration) {
        DeleteAuthSessionFile(ts, id.c_str());
        record = nullptr;
      }
      if (record != nullptr) {
        // Every request that uses the session marks it used now; within the second of
        // the last mark the file says so already and is left as it is.
        if (session.lastAccessTime != now) {
          session.lastAccessTime = now;
          WriteAuthSession(ts, id.c_str(), session, false);
        }
        StartAuthSession(ts, sstring(session.username.c_str()), sstring(), session.administrator);
      }
    }
  }
  if (!ts->authenticated) {
    if (offered) SetVolatileBool(ts, "authentication_failed", true);
    SetVolatile(ts, "authentication_state", "not_authenticated");
    ShowAuthenticationPage(ts);
  }
  FinishAuthentication(ts);
}

void end_authentication_session(ThreadStruct* ts) {
  sstring cookieName = auth_session_cookie_name(ts);
  for (const char* name : {static_cast<const char*>(cookieName.text), "authusername7", "authpassword7", "adminpass", "session_id"})
    SetCookie(ts, name, "", "/", kExpired);
  std::string id = ts->authSessionId.text;
  if (id.empty()) id = CookieSessionId(ts);
  DeleteAuthSessionFile(ts, id.c_str());
  SetVolatile(ts, "authentication_state", "not_authenticated");
}

std::string MakeSetupToken(ThreadStruct* ts) {
  if (ts->gs->root->GetSubnode(ts, "system.setup_done", false, false, false, false) != nullptr) {
    DeleteIPCFile(ts, "SetupToken");
    return "";
  }
  std::string token = RandomHex(16);
  WriteIPCPrivateFile(ts, "SetupToken", token, false);
  return token;
}

bool RequestHasSetupToken(ThreadStruct* ts) {
  ConfigNode* given = ts->gs->commandLine != nullptr
                          ? ts->gs->commandLine->GetSubnode(ts, "setup_token", false, false, false, false)
                          : nullptr;
  if (given == nullptr || !IPCFileExistsNamed(ts, "SetupToken")) return false;
  std::string kept = ReadIPCFile(ts, "SetupToken").text;
  std::string sent = given->GetStringValue(ts);
  return IsValidAuthSessionId(kept.c_str()) && ConstantTimeEqual(sent, kept);
}

std::string CurrentSetupToken(ThreadStruct* ts) {
  if (!IPCFileExistsNamed(ts, "SetupToken")) return std::string();
  std::string kept = ReadIPCFile(ts, "SetupToken").text;
  return IsValidAuthSessionId(kept.c_str()) ? kept : std::string();
}

bool IsAdministratorRecord(ThreadStruct* ts, ConfigNode* record) {
  if (strcmp(record->GetName(), "root_admin") == 0) return true;
  ConfigNode* access = record->GetSubnode(ts, "access", false, false, false, false);
  if (access == nullptr) return false;
  for (int64_t i = 0; i < access->NumNodes(ts); i++) {
    ConfigNode* roles = access->GetSubnodeByNumber(ts, i)->GetSubnode(ts, "roles", false, false, false, false);
    if (roles == nullptr) continue;
    for (int64_t j = 0; j < roles->NumNodes(ts); j++)
      if (strcmp(roles->GetSubnodeByNumber(ts, j)->GetStringValue(ts), "role_1") == 0) return true;
  }
  return false;
}

namespace {

// The record of the user name among the users records (the last one, as the login
// check finds it), or nullptr.
ConfigNode* UserRecordIn(ThreadStruct* ts, ConfigNode* users, const std::string& username) {
  ConfigNode* found = nullptr;
  for (int64_t i = 0; i < users->NumNodes(ts); i++) {
    ConfigNode* record = users->GetSubnodeByNumber(ts, i);
    ConfigNode* name = record->GetSubnode(ts, "username", false, false, false, false);
    if (name != nullptr && username == name->GetStringValue(ts)) found = record;
  }
  return found;
}

// The administrators among the users records other than the one left out.
int OtherAdministrators(ThreadStruct* ts, ConfigNode* users, ConfigNode* leftOut) {
  int count = 0;
  for (int64_t i = 0; i < users->NumNodes(ts); i++) {
    ConfigNode* record = users->GetSubnodeByNumber(ts, i);
    if (record != leftOut && record->GetSubnode(ts, "username", false, false, false, false) != nullptr &&
        IsAdministratorRecord(ts, record))
      count++;
  }
  return count;
}

// The profile names of a list separated by commas or line ends, blanks around them
// dropped.
std::vector<std::string> ProfileNames(const std::string& list) {
  std::vector<std::string> names;
  std::string name;
  auto flush = [&] {
    size_t start = name.find_first_not_of(" \t");
    size_t end = name.find_last_not_of(" \t");
    if (start != std::string::npos) names.push_back(name.substr(start, end - start + 1));
    name.clear();
  };
  for (char c : list) {
    if (c == ',' || c == '\n' || c == '\r') {
      flush();
    } else {
      name.push_back(c);
    }
  }
  flush();
  return names;
}

bool UsableUserName(const std::string& username) {
  if (username.empty() || username.size() > kMaximumCredentialBytes) return false;
  for (unsigned char c : username)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

void RaiseUserError(ThreadStruct* ts, const char* key, const std::string& username) {
  SetErrorParameter(ts, 1, EscapeForMessage(sstring(username.c_str())));
  RAISE_MESSAGE(ts, key);
}

// Within a web request only an administrator changes users records, whatever page
// asks; before the first set-up nobody is logged in, and the set-up page makes the
// first one. A command-line run is its account's own.
void RequireUserManager(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  if (!gs->webOrCGIMode && !gs->cgiMode) return;
  if (gs->root == nullptr || gs->root->GetSubnode(ts, "system.setup_done", false, false, false, false) == nullptr) return;
  if (!UserIsAdministrator(ts)) RAISE_MESSAGE(ts, "$lang_messages.ERROR_ACCESS_DENIED");
}

// Changes the one users record that decide picks. decide runs once, on the users file
// read afresh under its lock: it makes the checks (a raise there changes nothing) and
// returns the record's node name. act then makes the change on the record of that name,
// in the file's tree and again in the loaded tree; record is nullptr where a tree has
// none of that name.
void ChangeUserRecord(ThreadStruct* ts, const std::function<std::string(ThreadStruct*, ConfigNode* users)>& decide,
                      const std::function<void(ThreadStruct*, ConfigNode* users, ConfigNode* record,
                                               const std::string& name)>& act) {
  bool decided = false;
  std::string target;
  ChangeUserRecords(ts, [&](ThreadStruct* t, ConfigNode* users) {
    if (!decided) {
      target = decide(t, users);
      decided = true;
    }
    act(t, users, users->FindDirectSubnode(t, target.c_str(), target.size()), target);
  });
}

// The user's record in users, raising ERROR_UNKNOWN_USER when there is none.
ConfigNode* ExistingUserRecord(ThreadStruct* ts, ConfigNode* users, const std::string& username) {
  ConfigNode* record = UserRecordIn(ts, users, username);
  if (record == nullptr) RaiseUserError(ts, "$lang_messages.ERROR_UNKNOWN_USER", username);
  return record;
}

}  // namespace

void SetUserRecord(ThreadStruct* ts, const std::string& username, const std::string& password, bool administrator,
                   const std::string& profiles, const std::string& recordName) {
  RequireUserManager(ts);
  if (!UsableUserName(username) || (!recordName.empty() && (!UsableNodeName(sstring(recordName.c_str())) ||
                                                            recordName.find('.') != std::string::npos)))
    RaiseUserError(ts, "$lang_messages.ERROR_USER_NAME_INVALID", username);
  if (password.size() > kMaximumCredentialBytes) RaiseUserError(ts, "$lang_messages.ERROR_USER_NAME_INVALID", username);
  std::string hash = password.empty() ? std::string() : HashPassword(password, PasswordHashIterations(ts));
  std::string generation = password.empty() ? std::string() : RandomHex(16);
  std::vector<std::string> granted = ProfileNames(profiles);
  auto decide = [&](ThreadStruct* t, ConfigNode* users) {
    ConfigNode* existing = UserRecordIn(t, users, username);
    std::string target;
    if (!recordName.empty()) {
      target = recordName;
    } else if (existing != nullptr) {
      target = existing->GetName();
    } else {
      // A new record's name comes from the user name; one already taken by another
      // user gets a number.
      std::string base = UserNodeName(username).text;
      if (!UsableNodeName(sstring(base.c_str())) || base.find('.') != std::string::npos || base == "root_admin")
        base = "user";
      target = base;
      for (int n = 2; users->FindDirectSubnode(t, target.c_str(), target.size()) != nullptr; n++)
        target = base + "_" + std::to_string(n);
    }
    ConfigNode* record = users->FindDirectSubnode(t, target.c_str(), target.size());
    if (record == nullptr && hash.empty()) RaiseUserError(t, "$lang_messages.ERROR_USER_PASSWORD_REQUIRED", username);
    // A record of another user is taken over only when the caller names it (set-up
    // makes root_admin whatever it held); no user gets a second record.
    if (record != nullptr && recordName.empty()) {
      ConfigNode* name = record->GetSubnode(t, "username", false, false, false, false);
      if (name != nullptr && username != name->GetStringValue(t))
        RaiseUserError(t, "$lang_messages.ERROR_USER_NAME_INVALID", username);
    }
    if (existing != nullptr && existing != record) RaiseUserError(t, "$lang_messages.ERROR_USER_NAME_INVALID", username);
    if (record != nullptr && !administrator && target != "root_admin" && IsAdministratorRecord(t, record) &&
        OtherAdministrators(t, users, record) == 0)
      RaiseUserError(t, "$lang_messages.ERROR_LAST_ADMINISTRATOR", username);
    return target;
  };
  ChangeUserRecord(ts, decide, [&](ThreadStruct* t, ConfigNode* users, ConfigNode* record, const std::string& name) {
    users->isGroup = true;
    if (record == nullptr) {
      record = new_ConfigNode_named(t, users, name.c_str());
      users->AddSubnode(t, record, nullptr, nullptr, false);
    }
    record->isGroup = true;
    record->SetSubnodeString(t, "username", username.c_str());
    if (!hash.empty()) StorePasswordHash(t, record, hash, generation);
    if (ConfigNode* old = record->FindDirectSubnode(t, "access", 6)) record->DeleteNode(t, old);
    ConfigNode* entry = record->GetSubnode(t, "access.0", false, false, true, false);
    record->GetSubnode(t, "access", false, false, false, false)->isGroup = true;
    entry->isGroup = true;
    ConfigNode* roles = entry->GetSubnode(t, "roles", false, false, true, false);
    roles->isGroup = true;
    roles->SetSubnodeString(t, "0", administrator ? "role_1" : "role_2");
    entry->SetSubnodeBool(t, "all_profiles", administrator);
    ConfigNode* list = entry->GetSubnode(t, "profiles", false, false, true, false);
    list->isGroup = true;
    if (!administrator)
      for (size_t i = 0; i < granted.size(); i++) list->SetSubnodeString(t, std::to_string(i).c_str(), granted[i].c_str());
  });
  if (!generation.empty()) KeepOwnSession(ts, username, generation);
}

void DeleteUserRecord(ThreadStruct* ts, const std::string& username) {
  RequireUserManager(ts);
  if (ts->authenticated && username == ts->authenticatedUsername.text)
    RaiseUserError(ts, "$lang_messages.ERROR_DELETE_OWN_USER", username);
  auto decide = [&](ThreadStruct* t, ConfigNode* users) {
    ConfigNode* record = ExistingUserRecord(t, users, username);
    if (IsAdministratorRecord(t, record) && OtherAdministrators(t, users, record) == 0)
      RaiseUserError(t, "$lang_messages.ERROR_LAST_ADMINISTRATOR", username);
    return std::string(record->GetName());
  };
  ChangeUserRecord(ts, decide, [](ThreadStruct* t, ConfigNode* users, ConfigNode* record, const std::string&) {
    if (record != nullptr) users->DeleteNode(t, record);
  });
}

void SetUserPassword(ThreadStruct* ts, const std::string& username, const std::string& password) {
  RequireUserManager(ts);
  if (password.empty() || password.size() > kMaximumCredentialBytes)
    RaiseUserError(ts, "$lang_messages.ERROR_USER_PASSWORD_REQUIRED", username);
  std::string hash = HashPassword(password, PasswordHashIterations(ts));
  std::string generation = RandomHex(16);
  auto decide = [&](ThreadStruct* t, ConfigNode* users) {
    return std::string(ExistingUserRecord(t, users, username)->GetName());
  };
  ChangeUserRecord(ts, decide, [&](ThreadStruct* t, ConfigNode*, ConfigNode* record, const std::string&) {
    if (record != nullptr) StorePasswordHash(t, record, hash, generation);
  });
  KeepOwnSession(ts, username, generation);
}
