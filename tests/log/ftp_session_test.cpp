// The FTP client: a real FTP server (pyftpdlib) in passive and active mode, the listing
// parser, and a scripted server for greetings, refusals, retries, hostile passive
// replies, stalled and aborted transfers and strangers on the active data port.

#include "log/ftp_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "log/remote_test_support.h"
#include "net/unix_socket.h"

namespace fs = std::filesystem;

namespace {

const char kUser[] = "loguser";
const char kPassword[] = "pa$$ {=word=}";

struct Entry {
  std::string label;
  std::string pathname;
  bool isDirectory;
  std::string type;
  int64_t size;
  bool operator==(const Entry& o) const {
    return label == o.label && pathname == o.pathname && isDirectory == o.isDirectory && type == o.type && size == o.size;
  }
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "{" << e.label << ", " << e.pathname << ", " << e.isDirectory << ", " << e.type << ", " << e.size << "}";
}

std::vector<Entry> EntriesOf(ThreadStruct* ts, ConfigNode* result) {
  std::vector<Entry> entries;
  for (int64_t i = 0; i < result->NumNodes(ts); i++) {
    ConfigNode* e = result->GetSubnodeByNumber(ts, i);
    EXPECT_STREQ(e->GetName(), std::to_string(i).c_str());
    entries.push_back({config_get_string(ts, e, "label"), config_get_string(ts, e, "pathname"),
                       config_get_bool(ts, e, "is_directory"), config_get_string(ts, e, "type"),
                       config_get_int(ts, e, "file_size")});
  }
  return entries;
}

}  // namespace

class FTPSessionTest : public LocalSourceTest {
 protected:
  std::vector<Entry> List(FileTransferSession& session) {
    ConfigNode* result = new_ConfigNode_named(c.ts, nullptr, "listing");
    session.ListDirectory(result);
    std::vector<Entry> entries = EntriesOf(c.ts, result);
    delete_ConfigNode(c.ts, result);
    return entries;
  }
  std::string ReadWhole(FileTransferSession& session, int64_t block = 7) {
    std::string data;
    std::vector<char> buffer(static_cast<size_t>(block));
    for (;;) {
      int64_t n = session.Read(buffer.data(), block);
      if (n == 0) break;
      data.append(buffer.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(session.Read(buffer.data(), block), 0);
    return data;
  }
  std::vector<Entry> Parse(const std::string& listing, const char* currentDirectory) {
    ConfigNode* result = new_ConfigNode_named(c.ts, nullptr, "listing");
    ParseFTPListing(c.ts, sstring(listing.c_str()), sstring(currentDirectory), result);
    std::vector<Entry> entries = EntriesOf(c.ts, result);
    delete_ConfigNode(c.ts, result);
    return entries;
  }
};

// Unix and DOS lines; lines of other kinds are passed over without ending the listing,
// and entry numbers stay consecutive.
TEST_F(FTPSessionTest, ListingsOfBothStyles) {
  std::string listing =
      "total 12\r\n"
      "drwxr-xr-x   2 user group 4096 Jan  5 12:34 logs\r\n"
      "\r\n"
      "lrwxrwxrwx 1 user group 7 Jan  5 12:34 x -> y\r\n"
      "-rw-r--r--   1 user group 1048576 Mar 10  2019 access log.txt\r\n"
      "01-05-20  12:34PM       <DIR>          old\n"
      "01-05-20  09:02AM            52341 a.log\n"
      "-rw-r--r--   1 user group 5000000000 Mar 10 12:00 big.log";
  std::vector<Entry> expected = {{"logs", "/logs/logs", true, "directory", 4096},
                                 {"access log.txt", "/logs/access log.txt", false, "file", 1048576},
                                 {"old", "/logs/old", true, "directory", 0},
                                 {"a.log", "/logs/a.log", false, "file", 52341},
                                 {"big.log", "/logs/big.log", false, "file", 5000000000}};
  EXPECT_EQ(Parse(listing, "/logs"), expected);
  // The pathname is the current folder, "/" and the name, whatever the folder.
  EXPECT_EQ(Parse("-rw-r--r-- 1 u g 3 Jan  5 12:34 a.log\n", "/")[0].pathname, "//a.log");
  EXPECT_EQ(Parse("-rw-r--r-- 1 u g 3 Jan  5 12:34 a.log\n", "")[0].pathname, "/a.log");
  EXPECT_TRUE(Parse("total 0\r\n\r\n", "/").empty());
}

// A real server, both kinds of data connection: login, folders, listing, files, a
// refused file, and the end of the session.
TEST_F(FTPSessionTest, TalksToARealServerInBothModes) {
  ScratchDir root;
  WritePlain(root.path / "logs" / "a.log", "first line\nsecond line\n");
  WritePlain(root.path / "logs" / "old" / "b.log", "old\n");
  FTPTestServer server(root.str(), kUser, kPassword);
  for (bool passive : {true, false}) {
    SCOPED_TRACE(passive ? "passive" : "active");
    FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, passive);
    EXPECT_STREQ(session.host.text, "127.0.0.1");
    EXPECT_EQ(session.port, server.Port());
    session.ChangeDirectory("logs");
    EXPECT_STREQ(session.currentDirectory.text, "logs");
    std::vector<Entry> entries = List(session);
    ASSERT_EQ(entries.size(), 2u);
    for (const Entry& e : entries) {
      if (e.label == "a.log") {
        EXPECT_EQ(e, (Entry{"a.log", "logs/a.log", false, "file", 23}));
      }
      if (e.label == "old") {
        EXPECT_TRUE(e.isDirectory);
      }
    }
    // A listed folder, and back up.
    session.ChangeDirectory("logs/old");
    EXPECT_STREQ(session.currentDirectory.text, "logs/old");
    EXPECT_EQ(List(session).at(0).pathname, "logs/old/b.log");
    session.ChangeDirectory("..");
    EXPECT_STREQ(session.currentDirectory.text, "logs");

    EXPECT_FALSE(session.OpenFile("logs/a.log"));
    EXPECT_EQ(ReadWhole(session), "first line\nsecond line\n");
    session.CloseFile();
    EXPECT_FALSE(session.OpenFile("logs/old/b.log"));
    EXPECT_EQ(ReadWhole(session, 65536), "old\n");
    session.CloseFile();
    // Refused under both names.
    EXPECT_TRUE(session.OpenFile("logs/missing.log"));
    EXPECT_EQ(RaisedText(c.ts, [&] { session.ChangeDirectory("nowhere"); }),
              "Unexpected response from the FTP server: '550 No such file or directory.\r\n'");
    session.Close();
    EXPECT_FALSE(session.controlSocket->open);
  }
  // A wrong password.
  EXPECT_EQ(RaisedMessage(c.ts, [&] { FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, "wrong", true); }),
            "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
}

// The greeting and the login: a closed connection, a greeting that is not 220, a login
// without password, a greeting in several lines that arrives in pieces.
TEST_F(FTPSessionTest, GreetingsAndLogins) {
  {
    ScriptedFTPServer server({"close"});
    EXPECT_EQ(RaisedText(c.ts, [&] { FTPSession s(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true); }),
              "The FTP server 127.0.0.1 closed the connection without a greeting");
  }
  {
    ScriptedFTPServer server({"send 120 Service ready in 5 minutes"});
    EXPECT_EQ(RaisedText(c.ts, [&] { FTPSession s(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true); }),
              "Unexpected response from the FTP server: '120 Service ready in 5 minutes\r\n'");
  }
  {
    ScriptedFTPServer server({"send 220 ready", "expect", "send 230 No password needed"});
    EXPECT_EQ(RaisedMessage(c.ts, [&] { FTPSession s(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true); }),
              "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  }
  {
    ScriptedFTPServer server({"raw 220-Welcome\\r\\n220-to the", "sleep 0.2", "raw  server\\r\\n220 ready\\r\\n", "expect",
                              "send 331 Password please", "expect", "send 230 Logged in", "expect", "send 200 OK",
                              "expect", "send 221 Goodbye"});
    FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true);
    session.Close();
    EXPECT_EQ(server.Commands(),
              (std::vector<std::string>{"USER loguser", std::string("PASS ") + kPassword, "TYPE I", "QUIT"}));
  }
}

// The password reaches the server but never the debug output; a line end in a value
// is refused before anything is sent.
TEST_F(FTPSessionTest, ThePasswordIsNotTraced) {
  ScriptedFTPServer server(Joined(LoginSteps(), {"expect", "send 221 Goodbye"}));
  {
    DebugCapture capture(c.ts, "tT");
    FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true);
    session.Close();
    EXPECT_NE(capture.Text().find("Sent command: PASS ****"), std::string::npos) << capture.Text();
    EXPECT_EQ(capture.Text().find("pa$$"), std::string::npos) << capture.Text();
  }
  EXPECT_EQ(server.Commands().at(1), std::string("PASS ") + kPassword);

  ScriptedFTPServer injected({"send 220 ready", "wait"});
  EXPECT_EQ(RaisedText(c.ts,
                       [&] { FTPSession s(c.ts, sstring(injected.Address().c_str()), "joe\r\nDELE x", kPassword, true); }),
            "Could not send the FTP command USER: its text holds a line end or another control character");
}

// A passive reply naming another host (here written with ", ") is not followed: the data
// connection goes to the control connection's peer. LIST with 550 is an empty folder;
// any other refusal of LIST is an error.
TEST_F(FTPSessionTest, PassiveRepliesAndListingRefusals) {
  ScriptedFTPServer server(Joined(
      LoginSteps(),
      {"expect", "pasv 227 Entering Passive Mode (10, 0, 0, 5, {p1}, {p2})", "expect", "send 150 Here it comes",
       "data 01-05-20  12:34PM       <DIR>          logs\\r\\n01-05-20  09:02AM            52341 a.log\\r\\n",
       "send 226 Done", "expect", "pasv", "expect", "send 550 No such directory", "expect", "pasv", "expect",
       "send 450 Busy", "expect", "send 227 (127,0,0,1", "expect", "send 227 Entering Passive Mode", "expect",
       "send 221 Goodbye"}));
  FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true);
  std::vector<Entry> entries = List(session);
  EXPECT_EQ(entries, (std::vector<Entry>{{"logs", "/logs", true, "directory", 0}, {"a.log", "/a.log", false, "file", 52341}}));
  EXPECT_TRUE(List(session).empty());
  EXPECT_EQ(RaisedText(c.ts, [&] { List(session); }), "Unexpected response from the FTP server: '450 Busy\r\n'");
  // A reply whose numbers are cut short names port 0, where nothing listens.
  EXPECT_EQ(RaisedMessage(c.ts, [&] { List(session); }), "$lang_messages.ERROR_CANT_CREATE_SOCKET");
  EXPECT_EQ(RaisedText(c.ts, [&] { List(session); }),
            "FTP server error; invalid passive mode response: 227 Entering Passive Mode\r\n");
  session.Close();
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER loguser", std::string("PASS ") + kPassword, "TYPE I",
                                                         "PASV", "LIST", "PASV", "LIST", "PASV", "LIST", "PASV", "PASV",
                                                         "QUIT"}));
}

// CWD falls back to the absolute form once; RETR is sent relative to the current folder,
// and a refusal is tried again with "/" on a fresh data connection; QUIT accepts 4xx.
TEST_F(FTPSessionTest, FoldersAndRefusedFiles) {
  ScriptedFTPServer server(Joined(
      LoginSteps(),
      {"expect", "send 550 No such folder", "expect", "send 250 OK", "expect", "send 250 OK", "expect", "pasv",
       "expect", "send 550 Not here", "expect", "pasv", "expect", "send 550 Not there either", "expect", "pasv",
       "expect", "send 150 Opening\\r\\n226 Transfer complete", "data abc", "expect", "send 421 Closing"}));
  FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true);
  session.ChangeDirectory("logs");
  EXPECT_STREQ(session.currentDirectory.text, "/logs");
  session.ChangeDirectory("archive");
  EXPECT_STREQ(session.currentDirectory.text, "/logs/archive");
  session.ChangeDirectory("/logs/archive");  // already there: nothing is sent
  EXPECT_TRUE(session.OpenFile("/logs/archive/a.log"));
  // The transfer reply comes with the 150 reply: it is not waited for again.
  EXPECT_FALSE(session.OpenFile("/logs/archive/b.log"));
  EXPECT_EQ(ReadWhole(session), "abc");
  session.CloseFile();
  session.Close();
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"USER loguser", std::string("PASS ") + kPassword, "TYPE I", "CWD logs", "CWD /logs",
                                      "CWD archive", "PASV", "RETR a.log", "PASV", "RETR /a.log", "PASV", "RETR b.log",
                                      "QUIT"}));
  // An empty name is refused.
  ScriptedFTPServer other(Joined(LoginSteps(), {"expect", "pasv", "expect", "send 200 OK"}));
  FTPSession second(c.ts, sstring(other.Address().c_str()), kUser, kPassword, true);
  EXPECT_EQ(RaisedMessage(c.ts, [&] { second.OpenFile(""); }), "$lang_messages.ERROR_NO_FTP_FILENAME_SPECIFIED");
  // QUIT answered "200 OK" is not a goodbye.
  EXPECT_EQ(RaisedMessage(c.ts, [&] { second.Close(); }), "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
}

// A transfer ends only at the server's close followed by its 2xx reply: silence on the
// data connection and an aborted transfer raise instead of passing for the end.
TEST_F(FTPSessionTest, StalledAndAbortedTransfersRaise) {
  ScriptedFTPServer server(Joined(LoginSteps(), {"expect", "pasv", "expect", "send 150 Opening", "data-hold partial",
                                                 "data-wait-close", "send 426 Aborted", "expect", "pasv", "expect",
                                                 "send 150 Opening", "data cut short", "send 426 Connection lost",
                                                 "expect", "send 221 Goodbye"}));
  FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, true);
  session.timeoutSeconds = 1;
  EXPECT_FALSE(session.OpenFile("a.log"));
  session.dataSocket->timeout = 1;
  char buffer[100];
  EXPECT_EQ(RaisedText(c.ts, [&] { session.Read(buffer, sizeof buffer); }),
            "The transfer of 'a.log' from 127.0.0.1 stopped: no data came for 1 seconds");
  session.CloseFile();
  EXPECT_FALSE(session.OpenFile("b.log"));
  EXPECT_EQ(RaisedText(c.ts,
                       [&] {
                         while (session.Read(buffer, sizeof buffer) > 0) {
                         }
                       }),
            "Unexpected response from the FTP server: '426 Connection lost\r\n'");
  session.CloseFile();
  session.Close();
}

// In active mode the data connection is taken only from the server's address: a
// stranger who connects first is turned away.
TEST_F(FTPSessionTest, ActiveModeRefusesStrangers) {
  ScriptedFTPServer server(Joined(LoginSteps(), {"expect", "port", "send 200 PORT OK", "expect",
                                                 "send 150 Opening", "intruder not the log\\n", "data the log\\n",
                                                 "send 226 Done", "expect", "send 221 Goodbye"}));
  FTPSession session(c.ts, sstring(server.Address().c_str()), kUser, kPassword, false);
  DebugCapture capture(c.ts, "t");
  EXPECT_FALSE(session.OpenFile("a.log"));
  EXPECT_EQ(ReadWhole(session), "the log\n");
  session.CloseFile();
  session.Close();
  EXPECT_NE(capture.Text().find("Refusing a data connection from 127.0.0.2"), std::string::npos) << capture.Text();
  std::vector<std::string> commands = server.Commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(commands[3].rfind("PORT 127,0,0,1,", 0), 0u) << commands[3];
}
