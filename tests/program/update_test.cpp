// The self-update: its checks inside the process (paths of the file list, names, server
// addresses, digests, which installations may update themselves, HTTPS downloads), and
// the built program updating a copied installation from an update site served on
// loopback, or refusing to and leaving it as it was.

#include "program/update_installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "control/file_server.h"
#include "control/program_fixture.h"
#include "control/server_address.h"
#include "log/http_session.h"

namespace fs = std::filesystem;

namespace {

// ---- In the process ----

TEST(UpdateChecksTest, ListedPathsStayInsideTheDataFolder) {
  // The good and the bad names below are printed on failure, because the expectation itself shows
  // just the variable. The good ones include nested folders and a space, so the check may not be
  // narrowed to single names or to words without blanks.
  for (const char* good : {"actions.cfg", "lib/action.cfv", "templates/admin/page.cfg", "a b/c.cfg"})
    EXPECT_TRUE(IsUpdatePathnameSafe(good)) << good;
  // The rows cover an empty name, an absolute path, climbing at the start and in the middle, empty
  // components, a leading dot, a backslash and a line break. The name under update/ has none of
  // these faults of form and must be refused all the same.
  for (const char* bad : {"", "/etc/passwd", "../QuorlinCL", "lib/../../x", "lib//x", "lib/", "./x", ".hidden",
                          "lib\\..\\x", "update/quorlin_x64_linux", "a\nb"})
    EXPECT_FALSE(IsUpdatePathnameSafe(bad)) << bad;
  for (const char* good : {"9.1", "9.1.0-rc_2", "x64_linux"}) EXPECT_TRUE(IsPlainUpdateName(good)) << good;
  // These are strings and not literals because the last one is built here: 65 digits, each an
  // allowed character, so it can be refused for its length alone.
  for (const std::string& bad : std::vector<std::string>{"", "..", ".9", "9/../1", "9 1", "9?x=1", "9%2F1", std::string(65, '9')})
    EXPECT_FALSE(IsPlainUpdateName(bad.c_str())) << bad;
}

TEST(UpdateChecksTest, ServerAddressesAndLoopback) {
  // When ok is false the remaining fields are placeholders: the loop goes on to the next row
  // before it reads them.
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* hostAndPort;
    bool loopback;
  } cases[] = {
      {"https://updates.example.org", true, true, "updates.example.org:443", false},
      {"https://updates.example.org:8443/", true, true, "updates.example.org:8443", false},
      {"http://127.0.0.1:8080", true, false, "127.0.0.1:8080", true},
      {"HTTP://localhost", true, false, "localhost:80", true},
      {"talkback.example.org", true, false, "talkback.example.org:80", false},
      {"http://127.0.0.1.example.org", true, false, "127.0.0.1.example.org:80", false},
      {"http://127.0.0.256", true, false, "127.0.0.256:80", false},
      {"", false, false, "", false},
      {"https://", false, false, "", false},
      {"https://host/path", false, false, "", false},
      {"https://user@host", false, false, "", false},
      {"http://host:0", false, false, "", false},
      {"http://host:70000", false, false, "", false},
      {"http://host:80x", false, false, "", false},
      {"ftp://host", false, false, "", false},
  };
  for (const Case& c : cases) {
    ServerAddress address;
    EXPECT_EQ(ParseServerAddress(c.text, address), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(address.tls, c.tls) << c.text;
    EXPECT_STREQ(address.HostAndPort().text, c.hostAndPort) << c.text;
    EXPECT_EQ(IsLoopbackHost(address.host), c.loopback) << c.text;
  }
}

TEST(UpdateChecksTest, DigestsOfFiles) {
  ScratchDir scratch;
  TestContext context;
  WriteFileText(scratch.path / "abc", "abc");
  sstring path((scratch.path / "abc").c_str());
  // The two expected values are the well-known test digests of the three bytes "abc", so a line
  // break added to the file, or text-mode reading that changed it, would show here.
  EXPECT_STREQ(FileDigestHex(context.ts, path, "md5").text, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(FileDigestHex(context.ts, path, "sha256").text,
               "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be read has to raise instead of yielding a digest. The wording of the error
  // is left open; the comparison just rules out the text returned when the code ends normally.
  EXPECT_NE(RaisedText(context.ts, [&] { FileDigestHex(context.ts, path + "-missing", "md5"); }), "<nothing raised>");
}

// An installation as a user unpacks it: the program (a copy of its own) beside the data
// folder.
struct UnpackedInstallation {
  fs::path folder;
  fs::path program;
  fs::path data;
  // The folder is made first because copy_file does not create missing parents. Tests that change
  // the program's mode or owner pass copyProgram, so that the change lands on a separate file and
  // not on the built program.
  explicit UnpackedInstallation(const fs::path& root, bool copyProgram = false) : folder(root / "quorlin") {
    fs::create_directories(folder);
    program = folder / "QuorlinCL";
    if (copyProgram) {
      fs::copy_file(QuorlinProgramPath(), program);
    } else {
      program = ProgramInFolder(folder);
    }
    data = CopyShippedDataDirectory(folder);
  }
};

TEST(UpdateChecksTest, OnlyAnUnpackedInstallationOfThisUserUpdatesItself) {
  ScratchDir scratch;
  UnpackedInstallation installation(scratch.path, true);
  DataDirectoryContext context(installation.data.string());
  ThreadStruct* ts = context.ts;
  // This folder stands in for the package manager's file lists, so the result does not depend on
  // what is installed on the machine running the test.
  fs::path packages = scratch.path / "dpkg-info";
  WriteFileText(packages / "other.list", "/.\n/usr\n/usr/bin/other\n");
  // Returns the key of the raised message, or "<nothing raised>" when the installation may be
  // updated.
  auto check = [&](const fs::path& program, const fs::path& data) {
    return RaisedMessage(ts, [&] {
      CheckInstallationCanBeUpdated(ts, program.c_str(), data.c_str(), packages.c_str());
    });
  };
  // The untouched installation has to pass first; otherwise the refusals below could have some
  // other cause than the one each step sets up.
  EXPECT_EQ(check(installation.program, installation.data), "<nothing raised>");

  // The program and its data folder apart.
  fs::path elsewhere = scratch.path / "elsewhere" / "VedIvuzidarInfo";
  fs::create_directories(elsewhere);
  // The other data folder has the right name but a different parent, so matching the name is not
  // enough.
  EXPECT_EQ(check(installation.program, elsewhere), "$lang_messages.ERROR_UPDATE_NOT_UNPACKED");

  // Listed by the package manager, under its own path or, where /bin is /usr/bin, the
  // other one.
  WriteFileText(packages / "quorlin.list", "/.\n/opt\n" + installation.program.string() + "\n");
  EXPECT_EQ(check(installation.program, installation.data), "$lang_messages.ERROR_UPDATE_PACKAGE_MANAGED");
  EXPECT_TRUE(IsListedByPackageManager("/usr/bin/other", packages.c_str()));
  // The list now holds /bin/other while the question stays /usr/bin/other, which must still be
  // found.
  WriteFileText(packages / "other.list", "/.\n/bin/other\n");
  EXPECT_TRUE(IsListedByPackageManager("/usr/bin/other", packages.c_str()));
  // A path that is only the beginning of a listed one is no match: entries are compared as whole
  // lines.
  EXPECT_FALSE(IsListedByPackageManager("/usr/bin/othe", packages.c_str()));
  // With this list left in place the installation would still count as package-managed, and the
  // later checks would not show the refusals they are about.
  fs::remove(packages / "quorlin.list");

  // A program made read-only: refused also for root, who could still write it.
  fs::permissions(installation.program, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec);
  EXPECT_EQ(check(installation.program, installation.data), "$lang_messages.ERROR_UPDATE_NOT_WRITABLE");
  fs::permissions(installation.program, fs::perms::owner_write, fs::perm_options::add);
  // Passing again after the write bit returns proves that the next refusal comes from the owner or
  // the folder, not from the mode changed above.
  EXPECT_EQ(check(installation.program, installation.data), "<nothing raised>");

  // Another user's program: refused also for root, who could write it.
  if (geteuid() == 0) {
    // Changing the owner takes root, hence the two branches. The assertion stops the test if it
    // fails, since the check after it would then say nothing.
    ASSERT_EQ(chown(installation.program.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check(installation.program, installation.data), "$lang_messages.ERROR_UPDATE_NOT_OWNER");
  } else {
    // The program itself stays writable here. Putting a new file in its place changes the folder's
    // entries, and that needs write permission on the folder.
    fs::permissions(installation.folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(check(installation.program, installation.data), "$lang_messages.ERROR_UPDATE_NOT_WRITABLE");
    // Write permission has to come back before the scratch folder is cleared, because an ordinary
    // user cannot delete entries of a closed folder.
    fs::permissions(installation.folder, fs::perms::owner_all);
  }
}

TEST(UpdateChecksTest, HTTPSDownloadsVerifyTheServer) {
  ScratchDir scratch;
  WriteFileText(scratch.path / "site" / "file.txt", "over TLS\n");
  std::string data = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext context(data);
  ThreadStruct* ts = context.ts;
  // The authority that signed the test certificates is set before the first session is opened, so
  // that the "good" server can be verified.
  config_set_string(ts, ts->gs->preferences, "security.tls_ca_file", Certificates().Path("ca.crt").c_str());
  {
    TestFileServer server((scratch.path / "site").string(), "good");
    HTTPSession session(ts, sstring(("127.0.0.1:" + std::to_string(server.Port())).c_str()), nullptr, true);
    sstring target((scratch.path / "got.txt").c_str());
    session.SaveURLToFile(ts, "/file.txt", target);
    EXPECT_EQ(ReadFileText(scratch.path / "got.txt"), "over TLS\n");
  }
  // A certificate of an authority nobody trusts ends the connection.
  TestFileServer stranger((scratch.path / "site").string(), "stranger");
  // Both the making of the session and the request are inside the lambda, so the error is caught
  // whichever of them opens the connection.
  std::string error = RaisedText(ts, [&] {
    HTTPSession session(ts, sstring(("127.0.0.1:" + std::to_string(stranger.Port())).c_str()), nullptr, true);
    session.Get("/file.txt");
  });
  // Looking for SSLconnect ties the failure to the TLS handshake; a missing file or another later
  // error would not satisfy it.
  EXPECT_NE(error.find("SSLconnect"), std::string::npos) << error;
}

// ---- The built program ----

const char kVersion[] = "9.1";

// An update site: the files of one version under download/quorlin/<version>/ and the
// production version.
class UpdateSite {
 public:
  // The production version is published at once, so a site is usable for the unknown-version case
  // even before a file is listed.
  explicit UpdateSite(const fs::path& root) : root_(root), version_(root / "download" / "quorlin" / kVersion) {
    WriteFileText(root_ / "production-version", std::string(kVersion) + "\n");
  }
  fs::path DataFile(const std::string& pathname) const { return version_ / "VedIvuzidarInfo" / pathname; }
  // Lists the MD5 of the content given here. A test that later overwrites DataFile(pathname)
  // directly gets a served file that no longer matches its entry.
  void AddDataFile(const std::string& pathname, const std::string& content) {
    WriteFileText(DataFile(pathname), content);
    List(pathname, Md5(content));
  }
  // An entry of the list only (the server may not have the file).
  void List(const std::string& pathname, const std::string& checksum) {
    // The counter keeps the node names distinct: the first entry is f0, the next f1, even when the
    // same pathname is listed twice.
    listing_ += "  f" + std::to_string(entries_++) + " = {\n    pathname = \"" + pathname + "\"\n    checksum = \"" +
                checksum + "\"\n  }\n";
    // The whole list is written again on each call, so the file on the site is complete and closed
    // with its brace after any number of additions.
    WriteFileText(DataFile("checksums.cfg"), "checksums = {\n" + listing_ + "}\n");
  }
  // The program: a copy of the built one with bytes appended, so that it differs and
  // still runs; its published digest, or the one given.
  std::string AddProgram(const std::string& mark, const std::string& digest = "") {
    fs::path program = version_ / "quorlin_x64_linux";
    fs::create_directories(version_);
    fs::copy_file(QuorlinProgramPath(), program, fs::copy_options::overwrite_existing);
    {
      // The stream lives in its own block: it has to be closed, and the appended bytes written
      // out, before the digest below is taken.
      std::ofstream out(program, std::ios::binary | std::ios::app);
      out << mark;
    }
    TestContext context;
    std::string actual = FileDigestHex(context.ts, program.c_str(), "sha256").text;
    WriteFileText(version_ / "quorlin_x64_linux.sha256", (digest.empty() ? actual : digest) + "  quorlin_x64_linux\n");
    return actual;
  }
  static std::string Md5(const std::string& content) {
    ScratchDir scratch;
    WriteFileText(scratch.path / "f", content);
    TestContext context;
    // The result becomes a std::string here, before the digest's own buffer and the scratch folder
    // go away.
    return FileDigestHex(context.ts, (scratch.path / "f").c_str(), "md5").text;
  }

 private:
  fs::path root_;
  fs::path version_;
  std::string listing_;
  int entries_ = 0;
};

class UpdateProgramTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the server, the site and the installation use folders
  // inside it.
  ScratchDir scratch;
  std::unique_ptr<UnpackedInstallation> installation;
  UpdateSite site{scratch.path / "site"};
  std::unique_ptr<TestFileServer> server;

  void Install(bool copyProgram = false) { installation = std::make_unique<UnpackedInstallation>(scratch.path, copyProgram); }

  // Replaces what stands between the quotes of update_server, in the preferences and in their
  // defaults. Both files must already contain the setting with exactly this indentation, since the
  // position is computed from the found prefix.
  void SetUpdateServer(const std::string& address) {
    for (fs::path file : {installation->data / "preferences.cfg", installation->data / "default" / "preferences.cfg"}) {
      std::string text = ReadFileText(file);
      std::string prefix = "    update_server = \"";
      size_t start = text.find(prefix) + prefix.size();
      text.replace(start, text.find('"', start) - start, address);
      WriteFileText(file, text);
    }
  }
  // Call it after Install, because the address is written into the installed preferences. The port
  // is known only once the server runs, so the server is started first.
  void Serve() {
    server = std::make_unique<TestFileServer>((scratch.path / "site").string());
    SetUpdateServer("http://127.0.0.1:" + std::to_string(server->Port()));
  }

  // Extra arguments go between the action and the data folder: with a named version the command
  // line is -a ui command_line.update_to_version 9.1 -laid and the folder. The installation's own
  // program is run, so it is the one that has to replace itself.
  ProgramResult Update(std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), {"-a", "ui"});
    arguments.push_back("-laid");
    arguments.push_back(installation->data.string());
    ProgramRunOptions options;
    options.program = installation->program.string();
    return RunQuorlinWith(arguments, installation->folder.string(), options);
  }

  // Tells whether a path still names the same file: a renamed file keeps its number, a new one put
  // in its place has another. Links are not followed, and 0 means that nothing is there.
  static ino_t Inode(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // The files of the installation whose names end in ".bak" (outside the downloads).
  std::vector<std::string> Backups() {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(installation->folder)) {
      std::string relative = fs::relative(entry.path(), installation->folder).string();
      if (relative.rfind("VedIvuzidarInfo/update", 0) == 0) continue;
      if (entry.path().extension() == ".bak") found.push_back(relative);
    }
    // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
    // literal list.
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(UpdateProgramTest, UpdatesAnUnpackedInstallationAndTheNewProgramRuns) {
  Install();
  fs::path data = installation->data;
  // The shipped text plus one comment line: the checksum differs, yet the file stays valid for the
  // new program, which has to run with it.
  std::string changedActions = ReadFileText(data / "actions.cfg") + "# from the update\n";
  site.AddDataFile("actions.cfg", changedActions);
  site.AddDataFile("lib/added.cfv", "added by the update");
  site.List("option_info.cfg", UpdateSite::Md5(ReadFileText(data / "option_info.cfg")));  // unchanged
  site.List("absent.cfg", std::string(32, '0'));                                           // not on the server
  site.List("lib", std::string(32, '0'));                                                  // a folder here
  std::string newDigest = site.AddProgram("NEW PROGRAM");
  Serve();
  // Taken before the update, as the comparison afterwards is between file numbers and not
  // contents.
  ino_t oldProgram = Inode(installation->program);
  ino_t optionInfo = Inode(data / "option_info.cfg");

  ProgramResult result = Update();
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Updated to version 9.1"), std::string::npos) << result.output;

  // The program was replaced by the new one, the old one kept.
  TestContext context;
  EXPECT_STREQ(FileDigestHex(context.ts, installation->program.c_str(), "sha256").text, newDigest.c_str());
  // The backup has the old program's file number, so the old program was kept as the same file and
  // not copied.
  EXPECT_EQ(Inode(fs::path(installation->program.string() + ".bak")), oldProgram);
  EXPECT_EQ(ModeOf(installation->program.string()) & 0111, 0111);
  // Changed and new data files, the old content kept; what matched stays untouched.
  EXPECT_EQ(ReadFileText(data / "actions.cfg"), changedActions);
  EXPECT_EQ(ReadFileText(data / "lib" / "added.cfv"), "added by the update");
  EXPECT_EQ(Inode(data / "option_info.cfg"), optionInfo);
  EXPECT_FALSE(fs::exists(data / "absent.cfg"));
  // The list is exact: lib/added.cfv had no earlier content to keep, and option_info.cfg already
  // matched, so neither has a backup.
  EXPECT_EQ(Backups(), (std::vector<std::string>{"QuorlinCL.bak", "VedIvuzidarInfo/actions.cfg.bak"}));
  // The running system is asked to stop and the service to start the new program.
  EXPECT_TRUE(fs::exists(data / "IPC" / "Terminate"));
  EXPECT_TRUE(fs::exists(data / "IPC" / "Restart"));
  EXPECT_FALSE(fs::exists(data / "IPC" / "Updating"));
  // The second phase was the new program's.
  size_t begins = 0;
  // The size is tested first because shorter log lines have no fields 2 and 3.
  for (const auto& line : TaskLogLines(data))
    if (line.size() > 3 && line[2] == "BEGIN_TASK" && line[3] == "update_installation") begins++;
  // One start is logged by the old program and one by the new program it hands over to.
  EXPECT_EQ(begins, 2u);

  // The installed program is the new one, and it works.
  ProgramRunOptions options;
  options.program = installation->program.string();
  ProgramResult listing = RunQuorlinWith({"-a", "lp", "-laid", data.string()}, installation->folder.string(), options);
  EXPECT_EQ(listing.exitCode, 0) << listing.output;

  // A named version is taken as it is, and files that match are not fetched again.
  std::vector<std::string> before = server->Requests();
  result = Update({"command_line.update_to_version", kVersion});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  std::vector<std::string> after = server->Requests();
  // The server's log keeps growing, so the requests of the second run are what follows the length
  // noted before it.
  std::vector<std::string> second(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
  // The production version is not asked for, since a version was named. The data files installed
  // by the first run match now and are skipped; the absent one is tried again, and the program is
  // fetched again with its digest.
  EXPECT_EQ(second, (std::vector<std::string>{"200 /download/quorlin/9.1/VedIvuzidarInfo/checksums.cfg",
                                              "404 /download/quorlin/9.1/VedIvuzidarInfo/absent.cfg",
                                              "200 /download/quorlin/9.1/quorlin_x64_linux.sha256",
                                              "200 /download/quorlin/9.1/quorlin_x64_linux"}));
  EXPECT_EQ(before.front(), "200 /production-version");
}

TEST_F(UpdateProgramTest, ARefusedUpdateLeavesTheInstallationAsItWas) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> arguments;
    const char* message;
  };
  std::vector<Case> cases = {
      {"data file that does not match",
       [&] {
         // The sound file is listed before the spoiled one, so the case also shows that a file
         // which passed its check is not installed when a later one fails.
         site.AddDataFile("lib/added.cfv", "added");
         site.AddDataFile("actions.cfg", "changed");
         // Written after the listing, so the entry still holds the MD5 of "changed".
         WriteFileText(site.DataFile("actions.cfg"), "changed on the way");
         site.AddProgram("NEW");
         Serve();
       },
       {},
       "does not match its checksum"},
      {"program that does not match",
       [&] {
         site.AddDataFile("actions.cfg", "changed");
         // A digest of the right length and alphabet that is simply not the program's; the data
         // file beside it is sound and must stay uninstalled too.
         site.AddProgram("NEW", std::string(64, 'a'));
         Serve();
       },
       {},
       "'quorlin_x64_linux' from the update server does not match its checksum"},
      {"path out of the data folder",
       [&] {
         site.AddDataFile("actions.cfg", "changed");
         site.List("../QuorlinCL", std::string(32, 'a'));
         site.AddProgram("NEW");
         Serve();
       },
       {},
       "names '../QuorlinCL', which is not a file inside the VedIvuzidarInfo folder"},
      {"unknown version",
       [&] {
         // No data file is listed: the version asked for has no folder on this site, so its list
         // cannot be found.
         site.AddProgram("NEW");
         Serve();
       },
       {"command_line.update_to_version", "9.9"},
       "Information for version 9.9 cannot be found on the update server"},
      {"plain HTTP from another machine",
       [&] { SetUpdateServer("http://192.0.2.1:8080"); },
       {},
       "updates are fetched over HTTPS, plain HTTP only from a server on this machine"},
      {"no update server", [] {}, {}, "No update server is configured"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installation and server are dropped before their folders are removed, and the site is made
    // anew only afterwards, because its constructor writes into the folder.
    installation.reset();
    server.reset();
    fs::remove_all(scratch.path / "quorlin");
    fs::remove_all(scratch.path / "site");
    // The assignment also empties the listing and its counter, so no entry of the previous case is
    // carried over.
    site = UpdateSite(scratch.path / "site");
    Install();
    // Runs after Install because preparing may write the server address into the installation. The
    // file numbers are taken after it, just before the update.
    c.prepare();
    ino_t program = Inode(installation->program);
    ino_t actions = Inode(installation->data / "actions.cfg");
    ProgramResult result = Update(c.arguments);
    EXPECT_EQ(result.exitCode, 255) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    EXPECT_EQ(Inode(installation->program), program);
    EXPECT_EQ(Inode(installation->data / "actions.cfg"), actions);
    EXPECT_FALSE(fs::exists(installation->data / "lib" / "added.cfv"));
    EXPECT_EQ(Backups(), std::vector<std::string>{});
    // A refused update must not stop the running system either.
    EXPECT_FALSE(fs::exists(installation->data / "IPC" / "Terminate"));
  }
}

TEST_F(UpdateProgramTest, AProgramThisUserMayNotReplaceIsRefusedBeforeAnythingIsFetched) {
  bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> close;
    // Undoes what close did where it would hinder clearing the folder; the read-only program needs
    // nothing, as deleting a file depends on its folder.
    std::function<void()> reopen;
    const char* message;
  };
  std::vector<Case> cases = {
      {"read-only program",
       [&] { fs::permissions(installation->program, fs::perms::owner_write, fs::perm_options::remove); },
       [] {}, "cannot write the program"},
      // As root, which can write anything, the program belongs to another user;
      // otherwise its folder is closed for writing.
      {root ? "another user's program" : "closed folder",
       [&] {
         if (root) {
           // A failed assertion leaves this lambda only, not the test that called it.
           ASSERT_EQ(chown(installation->program.c_str(), 65534, 65534), 0);
         } else {
           fs::permissions(installation->folder, fs::perms::owner_read | fs::perms::owner_exec);
         }
       },
       [&] {
         if (!root) fs::permissions(installation->folder, fs::perms::owner_all);
       },
       root ? "belongs to another user" : "cannot write the program"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    installation.reset();
    fs::remove_all(scratch.path / "quorlin");
    fs::remove_all(scratch.path / "site");
    site = UpdateSite(scratch.path / "site");
    // A separate copy, because the cases change its mode or owner.
    Install(true);
    // The update on offer is complete and sound, so the refusal can only come from the program's
    // permissions.
    site.AddDataFile("actions.cfg", "changed");
    site.AddProgram("NEW");
    Serve();
    ino_t program = Inode(installation->program);
    c.close();
    ProgramResult result = Update();
    // Reopened before the expectations, so the folder can be examined and cleared whatever they
    // find.
    c.reopen();
    EXPECT_EQ(result.exitCode, 255) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // Not even the production version was asked for, so the permission check comes before the
    // first request.
    EXPECT_EQ(server->Requests(), std::vector<std::string>{});
    EXPECT_EQ(Inode(installation->program), program);
    EXPECT_EQ(Backups(), std::vector<std::string>{});
  }
}

}  // namespace
