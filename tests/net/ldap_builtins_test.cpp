// The LDAP built-ins against a private OpenLDAP server: binds with right, wrong and empty
// credentials, searches and the shape of their results, failed searches, ids that name
// no session, and a TLS server whose certificate nobody vouches for.
//
// The server (Debian's slapd) is started once per test program on loopback ports found
// free, with a configuration, an mdb database and a certificate made in a scratch folder,
// and stopped at the end. Where it cannot be started the tests skip and say why.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ldap.h>

#include "tarvic/builtins_text_fixture.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "core/thread_struct.h"
#include "test_support.h"

namespace {

constexpr const char* kBase = "dc=example,dc=org";
constexpr const char* kAdmin = "cn=admin,dc=example,dc=org";
constexpr const char* kAdminPassword = "admin-Secret-7";
constexpr const char* kAlice = "uid=alice,ou=people,dc=example,dc=org";
constexpr const char* kAlicePassword = "wonder;land 'x'";

const char* const kEntries = R"(dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: uid=alice,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: alice
cn: Alice Liddell
sn: Liddell
mail: alice@example.org
mail: a.liddell@example.org
userPassword: wonder;land 'x'

dn: uid=bob,ou=people,dc=example,dc=org
objectClass: inetOrgPerson
uid: bob
cn: Bob Builder
sn: Builder
userPassword: bob-password
)";

// Starts a program with its output appended to logPath; -1 when it cannot be started.
// The child is stopped when this process ends, however it ends, so that a test program
// that dies leaves no server behind.
pid_t Start(const std::vector<std::string>& argv, const std::string& logPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || devNull < 0) {
    if (log >= 0) close(log);
    if (devNull >= 0) close(devNull);
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    dup2(devNull, 0);
    dup2(log, 1);
    dup2(log, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(log);
  close(devNull);
  return pid;
}

// Runs a program to its end; true on exit status 0.
bool Run(const std::vector<std::string>& argv, const std::string& logPath) {
  pid_t pid = Start(argv, logPath);
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loopback port that was free a moment ago (the kernel's pick for port 0).
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// The private directory server of this test program.
struct LdapTestServer {
  ScratchDir folder;
  pid_t pid = -1;
  int port = 0;
  int tlsPort = 0;
  std::string failure;  // why the server is not there

  std::string Path(const char* name) const { return (folder.path / name).string(); }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port); }
  std::string TlsUrl(const char* host = "127.0.0.1") const {
    return std::string("ldaps://") + host + ":" + std::to_string(tlsPort);
  }

  LdapTestServer() {
    if (access("/usr/sbin/slapd", X_OK) != 0 || access("/usr/sbin/slapadd", X_OK) != 0) {
      failure = "slapd is not installed (Debian package slapd)";
      return;
    }
    std::string log = Path("server.log");
    std::filesystem::create_directories(folder.path / "db");
    // A certificate for the address 127.0.0.1 only (no host name), which the client
    // trusts only when a test names it as an authority.
    if (!Run({"/usr/bin/openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", Path("server.key"), "-out", Path("server.crt"), "-days", "3", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
             log)) {
      failure = "openssl could not make the test certificate";
      return;
    }
    std::ofstream(Path("slapd.conf"))
        << "include /etc/ldap/schema/core.schema\n"
           "include /etc/ldap/schema/cosine.schema\n"
           "include /etc/ldap/schema/inetorgperson.schema\n"
           "modulepath /usr/lib/ldap\n"
           "moduleload back_mdb\n"
           "pidfile " << Path("slapd.pid") << "\n"
        << "TLSCertificateFile " << Path("server.crt") << "\n"
        << "TLSCertificateKeyFile " << Path("server.key") << "\n"
        << "database mdb\n"
           "maxsize 10485760\n"
           "suffix \"" << kBase << "\"\n"
        << "rootdn \"" << kAdmin << "\"\n"
        << "rootpw " << kAdminPassword << "\n"
        << "directory " << Path("db") << "\n"
        << "access to attrs=userPassword by self read by anonymous auth by * none\n"
           "access to * by * read\n";
    std::ofstream(Path("entries.ldif")) << kEntries;
    if (!Run({"/usr/sbin/slapadd", "-f", Path("slapd.conf"), "-l", Path("entries.ldif")}, log)) {
      failure = "slapadd could not load the test entries: " + ReadFileText(log);
      return;
    }
    // A port found free can be taken before slapd binds it: try a few pairs.
    for (int attempt = 0; attempt < 5 && pid < 0; attempt++) {
      port = FreeLoopbackPort();
      tlsPort = FreeLoopbackPort();
      if (port == 0 || tlsPort == 0 || port == tlsPort) continue;
      std::string urls = Url() + "/ " + TlsUrl() + "/";
      // -d 0 keeps slapd in the foreground, a child of this process. It writes its pid
      // file once it holds its ports, so a port taken meanwhile by another program is
      // not mistaken for this server.
      std::filesystem::remove(Path("slapd.pid"));
      pid_t started = Start({"/usr/sbin/slapd", "-d", "0", "-f", Path("slapd.conf"), "-h", urls}, log);
      if (started < 0) break;
      for (int i = 0; i < 400; i++) {
        if (waitpid(started, nullptr, WNOHANG) == started) {
          started = -1;
          break;
        }
        if (atoi(ReadFileText(Path("slapd.pid")).c_str()) == started && Accepts(port) && Accepts(tlsPort)) {
          pid = started;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (pid < 0 && started > 0) {
        kill(started, SIGKILL);
        waitpid(started, nullptr, 0);
      }
    }
    if (pid < 0) failure = "slapd did not start: " + ReadFileText(log);
  }

  ~LdapTestServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

LdapTestServer* server = nullptr;

class LdapBuiltinsTest : public BuiltinTextFixture {
 protected:
  static void SetUpTestSuite() { server = new LdapTestServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    BuiltinTextFixture::SetUp();
    if (!server->failure.empty()) GTEST_SKIP() << "no private LDAP server: " << server->failure;
  }

  // Code that opens a session to the url in variable ld.
  static std::string Session(const std::string& url) {
    return "string ld = ldap_initialize('" + url + "'); ";
  }
  // Code that puts the name and password under volatile.who.
  static std::string BindAs(const std::string& dn, const std::string& password) {
    return "volatile.who.dn = '" + dn + "'; volatile.who.password = \"" + password + "\"; ";
  }
  // Code that puts a search under volatile.q (by default from the directory's root).
  static std::string Query(const std::string& scope, const std::string& filter, const std::string& base = kBase) {
    return "volatile.q.base = '" + base + "'; volatile.q.scope = '" + scope + "'; volatile.q.filter = '" +
           filter + "'; ";
  }

  std::string Volatile(const char* name) {
    ConfigNode* n = gs->volatileRoot->GetSubnode(ts, name, false, false);
    return n == nullptr ? "<absent>" : n->GetStringValue(ts);
  }
  void ClearStatus() {
    for (const char* name : {"ldap_error_return_code", "ldap_errno", "ldap_error_message", "ldap_error_message_ret"}) {
      ConfigNode* n = gs->volatileRoot->GetSubnode(ts, name, false, false);
      if (n != nullptr) gs->volatileRoot->DeleteNode(ts, n);
    }
  }
  std::string Status() {
    return Volatile("ldap_error_return_code") + "|" + Volatile("ldap_errno") + "|" + Volatile("ldap_error_message") +
           "|" + Volatile("ldap_error_message_ret");
  }

  // The dn values of the entries of the result node of the code, joined by "|".
  // The dn values of the entries of the result node of the code, sorted and joined by
  // "|" (the server chooses the order of the entries).
  std::string Dns(const std::string& code) {
    std::vector<std::string> dns;
    for (const std::string& line : Lines(Entries(code))) {
      size_t at = line.find(" dn=");
      if (at == std::string::npos) continue;
      size_t end = line.find(' ', at + 4);
      dns.push_back(line.substr(at + 4, end == std::string::npos ? end : end - at - 4));
    }
    std::sort(dns.begin(), dns.end());
    std::string out;
    for (const std::string& dn : dns) out += (out.empty() ? "" : "|") + dn;
    return out;
  }

  // The result node of the code, one line per entry: its name, then "name=value" of
  // each subnode in order, separated by " ".
  std::string Entries(const std::string& code) {
    std::string out;
    try {
      ConfigNode* value = ts->EvaluateCodeText(code.c_str());
      ConfigNode* result = value->GetNodeValue(ts);
      out = std::string(result->nameText) + ":";
      for (int64_t i = 0; i < result->NumNodes(ts); i++) {
        ConfigNode* entry = result->GetSubnodeByNumber(ts, i);
        out += "\n" + std::string(entry->nameText);
        for (int64_t j = 0; j < entry->NumNodes(ts); j++) {
          ConfigNode* field = entry->GetSubnodeByNumber(ts, j);
          out += std::string(" ") + field->nameText + "=" + field->GetStringValue(ts);
        }
      }
      delete_ConfigNode(ts, result);
      delete_ConfigNode(ts, value);
    } catch (const sstring& message) {
      out = std::string("error:") + message.text;
      ts->ClearError();
    }
    return out;
  }
};

TEST_F(LdapBuiltinsTest, BindSucceedsOnlyWithTheRightPassword) {
  std::string open = Session(server->Url());
  EXPECT_EQ(Eval(open + BindAs(kAlice, kAlicePassword) + "ldap_bind(ld, 'volatile.who')"), "bool:true");
  EXPECT_EQ(Status(), "0|0|Success|Success");
  EXPECT_EQ(Eval(open + BindAs(kAdmin, kAdminPassword) + "ldap_bind(ld, 'volatile.who')"), "bool:true");

  // Refused credentials: a wrong password, a name the directory does not hold, and the
  // empty name or password that would otherwise be an unauthenticated bind the server
  // accepts. None of them is a success, and the status says so.
  const struct {
    const char* dn;
    const char* password;
  } refused[] = {
      {kAlice, "wonderland"},
      {kAlice, ""},
      {"", ""},
      {"", kAlicePassword},
      {"uid=nobody,ou=people,dc=example,dc=org", "x"},
  };
  for (const auto& c : refused) {
    ClearStatus();
    EXPECT_EQ(Eval(open + BindAs(c.dn, c.password) + "ldap_bind(ld, 'volatile.who')"), "bool:false")
        << c.dn << " / " << c.password;
    EXPECT_EQ(Status(), "49|49|Invalid credentials|Invalid credentials") << c.dn << " / " << c.password;
  }

  // A session that was bound can be bound again as someone else, or fail to.
  EXPECT_EQ(Eval(open + BindAs(kAlice, kAlicePassword) + "string a = ldap_bind(ld, 'volatile.who'); " +
                 BindAs("uid=bob,ou=people,dc=example,dc=org", "wrong") + "a . '|' . ldap_bind(ld, 'volatile.who')"),
            "string:true|false");
}

TEST_F(LdapBuiltinsTest, PasswordsStayOutOfTheStatusAndErrors) {
  std::string secret = "Very-Secret-Pw";
  Eval(Session(server->Url()) + BindAs(kAlice, secret) + "ldap_bind(ld, 'volatile.who')");
  EXPECT_EQ(Status().find(secret), std::string::npos);
  std::string raised = Eval(BindAs(kAlice, secret) + "ldap_bind('77777', 'volatile.who')");
  EXPECT_EQ(raised.rfind("error:", 0), 0u) << raised;
  EXPECT_EQ(raised.find(secret), std::string::npos) << raised;
}

TEST_F(LdapBuiltinsTest, SearchGivesEntriesWithEveryValueInServerOrder) {
  ASSERT_EQ(Eval("volatile.ld = ldap_initialize('" + server->Url() + "'); " + BindAs(kAdmin, kAdminPassword) +
                 "ldap_bind(volatile.ld, 'volatile.who')"),
            "bool:true");
  ClearStatus();
  std::string open = "string ld = volatile.ld; ";
  EXPECT_EQ(Entries(open + Query("subtree", "(uid=alice)") + "ldap_search(ld, 'volatile.q')"),
            "result:\n0 dn=uid=alice,ou=people,dc=example,dc=org "
            "distinguishedName=uid=alice,ou=people,dc=example,dc=org objectClass=inetOrgPerson uid=alice "
            "cn=Alice Liddell sn=Liddell mail=alice@example.org mail=a.liddell@example.org "
            "userPassword=wonder;land 'x'");
  // An attribute list picks the attributes; the names come from the subnodes in order.
  // The entries are named by position, in the order the server chose.
  std::vector<std::string> found =
      Lines(Entries(open + Query("SubTree", "(objectClass=inetOrgPerson)") +
                    "volatile.want.1 = 'mail'; volatile.want.2 = 'cn'; ldap_search(ld, 'volatile.q', 'volatile.want')"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].substr(0, 2), "0 ");
  EXPECT_EQ(found[2].substr(0, 2), "1 ");
  std::vector<std::string> entries = {found[1].substr(2), found[2].substr(2)};
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries[0],
            "dn=uid=alice,ou=people,dc=example,dc=org distinguishedName=uid=alice,ou=people,dc=example,dc=org "
            "cn=Alice Liddell mail=alice@example.org mail=a.liddell@example.org");
  EXPECT_EQ(entries[1],
            "dn=uid=bob,ou=people,dc=example,dc=org distinguishedName=uid=bob,ou=people,dc=example,dc=org "
            "cn=Bob Builder");
  // A search that worked leaves no status.
  EXPECT_EQ(Status(), "<absent>|<absent>|<absent>|<absent>");
}

TEST_F(LdapBuiltinsTest, ScopesSelectTheEntriesBelowTheBase) {
  std::string open = Session(server->Url());
  std::string people = "ou=people,dc=example,dc=org";
  const struct {
    const char* scope;
    const char* dns;
  } cases[] = {
      {"base", "ou=people,dc=example,dc=org"},
      {"BASE", "ou=people,dc=example,dc=org"},
      {"onelevel", "uid=alice,ou=people,dc=example,dc=org|uid=bob,ou=people,dc=example,dc=org"},
      {"subtree", "ou=people,dc=example,dc=org|uid=alice,ou=people,dc=example,dc=org|uid=bob,ou=people,dc=example,dc=org"},
      // children searches the whole subtree here, the base entry too.
      {"children", "ou=people,dc=example,dc=org|uid=alice,ou=people,dc=example,dc=org|uid=bob,ou=people,dc=example,dc=org"},
  };
  for (const auto& c : cases) {
    std::string code = open + Query(c.scope, "(objectClass=*)", people) +
                       "volatile.want.1 = '1.1'; ldap_search(ld, 'volatile.q', 'volatile.want')";
    EXPECT_EQ(Dns(code), c.dns) << c.scope;
  }
  std::string bad = Eval(open + Query("sub", "(objectClass=*)") + "ldap_search(ld, 'volatile.q')");
  EXPECT_EQ(bad, "error:Unknown scope parameter: sub");
}

TEST_F(LdapBuiltinsTest, SearchesThatFindNothingOrFail) {
  std::string open = Session(server->Url());
  // No match: an empty result and no status.
  EXPECT_EQ(Entries(open + Query("subtree", "(uid=carol)") + "ldap_search(ld, 'volatile.q')"), "result:");
  EXPECT_EQ(Volatile("ldap_error_return_code"), "<absent>");
  // A base the directory does not hold: the server's refusal in the status.
  EXPECT_EQ(Entries(open + Query("subtree", "(uid=alice)", "ou=gone,dc=example,dc=org") +
                    "ldap_search(ld, 'volatile.q')"),
            "result:");
  EXPECT_EQ(Volatile("ldap_error_return_code"), "32");
  EXPECT_EQ(Volatile("ldap_errno"), "32");
  EXPECT_EQ(Volatile("ldap_error_message_ret"), "No such object");
  EXPECT_EQ(Volatile("ldap_error_message"), "(null)");
  // A base that is no name at all: the server's own diagnostic text.
  EXPECT_EQ(Entries(open + Query("subtree", "(uid=alice)", "not a name") + "ldap_search(ld, 'volatile.q')"),
            "result:");
  EXPECT_EQ(Status(), "34|34|invalid DN|Invalid DN syntax");
  // A filter the library cannot read never reaches the server.
  ClearStatus();
  EXPECT_EQ(Entries(open + Query("subtree", "(uid=alice") + "ldap_search(ld, 'volatile.q')"), "result:");
  EXPECT_EQ(Volatile("ldap_error_return_code"), "-7");
  EXPECT_EQ(Volatile("ldap_error_message_ret"), "Bad search filter");
  EXPECT_EQ(Volatile("ldap_error_message"), "(null)");
  // The user's password is not readable by others.
  EXPECT_EQ(Entries(open + BindAs("uid=bob,ou=people,dc=example,dc=org", "bob-password") +
                    "bool bound = ldap_bind(ld, 'volatile.who'); " + Query("subtree", "(uid=alice)") +
                    "volatile.want.1 = 'userPassword'; ldap_search(ld, 'volatile.q', 'volatile.want')"),
            "result:\n0 dn=uid=alice,ou=people,dc=example,dc=org "
            "distinguishedName=uid=alice,ou=people,dc=example,dc=org");
}

// A user name put into a filter is escaped by the code that builds the filter, so a name
// made of filter syntax matches nobody instead of everybody.
TEST_F(LdapBuiltinsTest, AnEscapedUserNameIsOnlyAName) {
  std::string escape =
      "subroutine(escape_filter_value(string v), "
      "replace_all(replace_all(replace_all(replace_all(v, '\\\\', '\\\\5c'), '*', '\\\\2a'), '(', '\\\\28'), ')', "
      "'\\\\29')); ";
  std::string open = Session(server->Url());
  // The number of entries found; the search itself must succeed.
  auto count = [&](const std::string& name) {
    ClearStatus();
    std::string n = Text(open + escape + "volatile.q.base = '" + kBase + "'; volatile.q.scope = 'subtree'; " +
                         "volatile.q.filter = '(uid=' . escape_filter_value('" + name + "') . ')'; " +
                         "num_subnodes(ldap_search(ld, 'volatile.q'))");
    EXPECT_EQ(Volatile("ldap_error_return_code"), "<absent>") << name;
    return n;
  };
  EXPECT_EQ(count("alice"), "1");
  EXPECT_EQ(count("*"), "0");
  EXPECT_EQ(count("*)(uid=*"), "0");
  EXPECT_EQ(count("alice)(|(uid=*"), "0");
}

TEST_F(LdapBuiltinsTest, IdsThatNameNoSessionAreRefused) {
  // A text that is no LDAP URL gives "0", which names nothing.
  EXPECT_EQ(Eval("ldap_initialize('not a url')"), "string:0");
  EXPECT_EQ(Eval("ldap_initialize('http://127.0.0.1/')"), "string:0");
  for (std::string id : {"0", "987654321", "", "abc"}) {
    std::string bound = Eval(BindAs(kAlice, kAlicePassword) + "ldap_bind('" + id + "', 'volatile.who')");
    EXPECT_EQ(bound, "error:Internal: ldap_bind(): no LDAP session with id '" + id + "'");
    std::string searched = Eval(Query("subtree", "(uid=alice)") + "ldap_search('" + id + "', 'volatile.q')");
    EXPECT_EQ(searched, "error:Internal: ldap_search(): no LDAP session with id '" + id + "'");
  }
  EXPECT_EQ(Volatile("ldap_error_return_code"), "<absent>");
  // Ids are read from their leading digits, and each session has its own.
  std::string code = Session(server->Url()) + "string other = ldap_initialize('" + server->Url() + "'); " +
                     BindAs(kAlice, kAlicePassword) + "ldap_bind(ld . ' session', 'volatile.who') . '|' . (ld ne other)";
  EXPECT_EQ(Eval(code), "string:true|true");
}

// For the length of a scope, the library's trusted authorities are those of the given
// file, as if ldap.conf named it; the setting before is put back after.
struct ScopedLdapAuthority {
  char* saved = nullptr;
  explicit ScopedLdapAuthority(const std::string& file) {
    ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &saved);
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, file.c_str());
    Renew();
  }
  ~ScopedLdapAuthority() {
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, saved);
    ldap_memfree(saved);
    Renew();
  }
  // The library's TLS context is made from its settings; a new one takes the changes.
  static void Renew() {
    int client = 0;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &client);
  }
  ScopedLdapAuthority(const ScopedLdapAuthority&) = delete;
  ScopedLdapAuthority& operator=(const ScopedLdapAuthority&) = delete;
};

TEST_F(LdapBuiltinsTest, TlsServersMustProveWhoTheyAre) {
  std::string bind = BindAs(kAlice, kAlicePassword) + "ldap_bind(ld, 'volatile.who')";
  // Signed by nobody this client trusts: no bind, and the password never sent.
  EXPECT_EQ(Eval(Session(server->TlsUrl()) + bind), "bool:false");
  EXPECT_EQ(Volatile("ldap_error_return_code"), "-1");
  EXPECT_EQ(Volatile("ldap_error_message_ret"), "Can't contact LDAP server");
  {
    ScopedLdapAuthority trusted(server->Path("server.crt"));
    EXPECT_EQ(Eval(Session(server->TlsUrl()) + bind), "bool:true");
    // Trusted, but the certificate is not for the host name the session was made for.
    ClearStatus();
    EXPECT_EQ(Eval(Session(server->TlsUrl("localhost")) + bind), "bool:false");
    EXPECT_EQ(Volatile("ldap_error_return_code"), "-1");
  }
}

// The program's own setting of trusted authorities holds for LDAP as for every other
// TLS client, without any change to the library's settings.
TEST_F(LdapBuiltinsTest, TheProgramsAuthorityFileIsTrustedForTls) {
  gs->preferences = new_ConfigNode_child(ts, gs->root, "preferences", true, true);
  config_set_string(ts, gs->preferences, "security.tls_ca_file", server->Path("server.crt").c_str());
  std::string bind = BindAs(kAlice, kAlicePassword) + "ldap_bind(ld, 'volatile.who')";
  EXPECT_EQ(Eval(Session(server->TlsUrl()) + bind), "bool:true");
  // Still only for the name on the certificate.
  EXPECT_EQ(Eval(Session(server->TlsUrl("localhost")) + bind), "bool:false");
  // A file that cannot be used is an error, as for the other clients.
  std::string missing = server->Path("missing.pem");
  config_set_string(ts, gs->preferences, "security.tls_ca_file", missing.c_str());
  EXPECT_EQ(Eval(Session(server->TlsUrl())), "error:Error loading SSL CA file '" + missing + "'");
}

TEST_F(LdapBuiltinsTest, NoServerAnsweringIsAFailedBind) {
  int closedPort = FreeLoopbackPort();
  EXPECT_EQ(Eval(Session("ldap://127.0.0.1:" + std::to_string(closedPort)) + BindAs(kAlice, kAlicePassword) +
                 "ldap_bind(ld, 'volatile.who')"),
            "bool:false");
  EXPECT_EQ(Volatile("ldap_error_return_code"), "-1");
}

}  // namespace
