/*
 * Works out where the service's systemd unit goes, which account it runs as and what it says,
 * without itself writing a file. The folder is read from the environment anew on each call, so the
 * paths follow a change of the variable. ChooseServiceUser and BuildUnitText return false with a
 * message on bad input, and both apply the same name check before an account is accepted. Paths
 * are refused when they hold characters a unit cannot carry, and otherwise escaped for the line
 * they stand on.
 */
#include "service/systemd_unit.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "service/service_files.h"

namespace {

// A user name that can be looked up and written into a unit as it is.
bool IsPlainAccountName(const std::string& name) {
  // "web-1" passes and "-web" does not. The accepted set has no space, line break or "%", which
  // lets BuildUnitText put the name after User= without quoting or escaping.
  if (name.empty() || name.size() > 256 || name[0] == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool AccountExists(const std::string& name) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A missing account is no error for getpwnam_r: it returns 0 and leaves found null, so both are
  // tested. A lookup that fails also counts as no account.
  return getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
}

std::string AccountOf(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::string();
  // pw_name points into buffer, so it is copied into the result before buffer is freed.
  return found->pw_name;
}

// Characters systemd does not take in an executable's name (and that no folder of an
// installation needs): control characters, "\" and '"'.
bool HasUnusableCharacter(const std::string& text) {
  // As unsigned char, the bytes of UTF-8 text (0x80 and above) stay above 0x20; as signed char
  // they would be negative and refused as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') return true;
  return false;
}

// A value systemd takes as it is, apart from its specifiers ("%").
std::string EscapeSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string UnitFolder() {
  const char* folder = getenv(kUnitFolderVariable);
  // A variable set to nothing counts as unset. UnitFolderIsOverridden makes the same test, and the
  // two have to agree.
  return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string(kDefaultUnitFolder);
}

bool UnitFolderIsOverridden() {
  const char* folder = getenv(kUnitFolderVariable);
  return folder != nullptr && *folder != '\0';
}

std::string UnitFileName(const std::string& serviceName) { return serviceName + ".service"; }

std::string UnitFilePath(const std::string& serviceName) {
  return JoinServicePath(UnitFolder(), UnitFileName(serviceName));
}

std::string UnitEnableLinkPath(const std::string& serviceName) {
  return JoinServicePath(JoinServicePath(UnitFolder(), "multi-user.target.wants"), UnitFileName(serviceName));
}

bool ChooseServiceUser(std::string& user, std::string& message) {
  const char* named = getenv(kServiceUserVariable);
  if (named != nullptr && *named != '\0') {
    user = named;
  } else if (geteuid() != 0) {
    user = AccountOf(geteuid());
    if (user.empty()) {
      message = "the account of user id " + std::to_string(geteuid()) + " has no name; name the account in " +
                kServiceUserVariable;
      return false;
    }
  } else {
    const char* sudoUser = getenv("SUDO_USER");
    // SUDO_USER matters only when the effective user is root. The value "root" is treated like no
    // value, so running as root has to be asked for by name.
    if (sudoUser != nullptr && *sudoUser != '\0' && std::string(sudoUser) != "root") {
      user = sudoUser;
    } else {
      message = std::string("choose the account the service runs as with ") + kServiceUserVariable +
                "=<user> (" + kServiceUserVariable + "=root runs it as root)";
      return false;
    }
  }
  if (!IsPlainAccountName(user)) {
    message = "\"" + user + "\" is not a usable account name";
    return false;
  }
  if (!AccountExists(user)) {
    message = "there is no account \"" + user + "\"";
    return false;
  }
  return true;
}

std::string QuoteUnitCommandWord(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    // /opt/a%b becomes "/opt/a%%b", quotes included. Backslashes and quotes are escaped for other
    // callers; BuildUnitText refuses them before it gets here.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool BuildUnitText(const std::string& serviceName, const std::string& executablePath, const std::string& workingFolder,
                   const std::string& user, std::string& text, std::string& message) {
  if (executablePath.empty() || executablePath[0] != '/' || HasUnusableCharacter(executablePath)) {
    message = "the service's executable path \"" + executablePath + "\" cannot be written into a unit";
    return false;
  }
  if (workingFolder.empty() || workingFolder[0] != '/' || HasUnusableCharacter(workingFolder)) {
    message = "the installation folder \"" + workingFolder + "\" cannot be written into a unit";
    return false;
  }
  if (!IsPlainAccountName(user)) {
    message = "\"" + user + "\" is not a usable account name";
    return false;
  }
  // text is assigned only after all three checks, so a refused call leaves it as it was.
  // WorkingDirectory= takes the rest of its line unquoted, hence only "%" is doubled there.
  text = "[Unit]\n"
         "Description=Quorlin log analysis (" + serviceName + ")\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + QuoteUnitCommandWord(executablePath) + "\n"
         "WorkingDirectory=" + EscapeSpecifiers(workingFolder) + "\n"
         "User=" + user + "\n"
         // The stop signal reaches the service only; it asks its program to end and waits
         // for it, so the program is not killed in the middle of its work.
         "KillMode=mixed\n"
         "TimeoutStopSec=" + std::to_string(kUnitStopTimeoutSeconds) + "\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
  return true;
}
