// The server reply reader against a scripted server that cuts its replies into reads as
// each case says, drops the connection, or falls silent.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/errors.h"
#include "net/server_response.h"
#include "net/unix_socket.h"
#include "net_test_support.h"

namespace {

// One call of the reader: what it accepts and what it should give.
struct Call {
  // At most four prefixes, since the test copies them into an array of four. A prefix may be
  // shorter than a code: "22" takes both the 227 and the 221 reply.
  std::vector<const char*> expected;
  const char* reply;       // the reply returned
  // What the reader had already received beyond the returned reply. The next call must start from
  // it.
  const char* kept = "";   // partialResponse afterwards
  bool raises = false;     // rejected: ERROR_UNEXPECTED_SERVER_RESPONSE (else "" returned)
};

// The calls of one case run in order on one connection, so a later call may be answered from what
// an earlier one kept, with no new read.
struct ReplyCase {
  const char* name;
  std::vector<std::string> reads;  // each arrives in a read of its own
  // With kStay the script blocks in ReceiveLine, so the connection stays open without another
  // byte. With kClose the script returns and ScriptedServer closes the connection.
  enum { kStay, kClose } end;      // after the reads the server stays silent, or closes
  std::vector<Call> calls;
  bool raiseOnUnexpected = true;
};

// In "three replies in one read" all the bytes come at once: the first call returns "331 A" and
// keeps the other two lines, the second returns "230 B" and keeps "200 C", and the third returns
// that and keeps nothing.
const ReplyCase kCases[] = {
    {"multi-line reply in one read", {"220-Welcome\r\n220 Ready\r\n"}, ReplyCase::kStay,
     {{{"220"}, "220-Welcome\r\n220 Ready\r\n"}}},
    {"multi-line reply over three reads", {"220-Welcome\r\n", " more text\r\n", "220 Ready\r\n"}, ReplyCase::kStay,
     {{{"220"}, "220-Welcome\r\n more text\r\n220 Ready\r\n"}}},
    {"two replies in one read", {"331 Password required\r\n230 Logged in\r\n"}, ReplyCase::kStay,
     {{{"331"}, "331 Password required\r\n", "230 Logged in\r\n"}, {{"230"}, "230 Logged in\r\n"}}},
    {"multi-line reply followed by another", {"230-Hello\r\n230 OK\r\n200 Type set\r\n"}, ReplyCase::kStay,
     {{{"230"}, "230-Hello\r\n230 OK\r\n", "200 Type set\r\n"}, {{"200"}, "200 Type set\r\n"}}},
    {"three replies in one read", {"331 A\r\n230 B\r\n200 C\r\n"}, ReplyCase::kStay,
     {{{"331"}, "331 A\r\n", "230 B\r\n200 C\r\n"}, {{"230"}, "230 B\r\n", "200 C\r\n"}, {{"200"}, "200 C\r\n"}}},
    {"code split over two reads", {"2", "20 OK\r\n"}, ReplyCase::kStay, {{{"220"}, "220 OK\r\n"}}},
    {"first line of a multi-line reply split", {"220-We", "lcome\r\n", "220 Ready\r\n"}, ReplyCase::kStay,
     {{{"220"}, "220-Welcome\r\n220 Ready\r\n"}}},
    {"reply and the start of the next", {"331 Password required\r\n230 Lo", "gged in\r\n"}, ReplyCase::kStay,
     {{{"331"}, "331 Password required\r\n", "230 Lo"}, {{"230"}, "230 Logged in\r\n"}}},
    {"short prefix accepts several codes", {"227 Entering Passive Mode\r\n221 Goodbye\r\n"}, ReplyCase::kStay,
     {{{"22"}, "227 Entering Passive Mode\r\n", "221 Goodbye\r\n"}, {{"22"}, "221 Goodbye\r\n"}}},
    {"reply without a final line", {"PARSED 12 3 0 0\r\n"}, ReplyCase::kStay, {{{"PARSED", "ERROR"}, "PARSED 12 3 0 0\r\n"}}},
    {"any of four prefixes", {"500 Unknown\r\n"}, ReplyCase::kStay, {{{"4", "22", "5", "1"}, "500 Unknown\r\n"}}},
    {"none of four prefixes", {"200 OK\r\n"}, ReplyCase::kStay, {{{"4", "22", "5", "1"}, "", "", true}}},
    {"kept reply is checked too", {"331 Password required\r\n530 Login incorrect\r\n"}, ReplyCase::kStay,
     {{{"331"}, "331 Password required\r\n", "530 Login incorrect\r\n"}, {{"230"}, "", "", true}}},
    {"connection closed before any byte", {}, ReplyCase::kClose, {{{"220"}, "", "", true}}},
    {"reply cut short by a close", {"221 Bye"}, ReplyCase::kClose, {{{"221"}, "221 Bye"}}},
    {"reply cut short by silence", {"220 Rea"}, ReplyCase::kStay, {{{"220"}, "", "", true}}},
    {"rejected without raising", {"550 No\r\n"}, ReplyCase::kStay, {{{"250"}, ""}}, false},
};

class ReplyReaderTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyReaderTest, ReadsAsTheCaseSays) {
  const ReplyCase& c = GetParam();
  NetContext net;
  ScriptedServer server([&](ScriptedServer& s, int connection) {
    for (size_t i = 0; i < c.reads.size(); i++) {
      // Without this wait TCP could join "2" and "20 OK\r\n" into one read, and the case would no
      // longer test a split code.
      if (i > 0) s.WaitUntilRead(connection);
      s.Send(connection, c.reads[i]);
    }
    // The client sends nothing, so this only holds the connection open. It ends when the client
    // closes or when the server's destructor sets the stop flag, which ReceiveLine looks at every
    // 50 ms.
    if (c.end == ReplyCase::kStay) s.ReceiveLine(connection);
  });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  // WaitUntilRead loops as long as this handle is -1, so a script with more than one read cannot
  // go on until it is set.
  server.clientHandle = socket.socketid;
  socket.timeout = 2;  // the silent cases end here
  for (const Call& call : c.calls) {
    // Prefixes the case does not name stay null.
    const char* e[4] = {nullptr, nullptr, nullptr, nullptr};
    for (size_t i = 0; i < call.expected.size(); i++) e[i] = call.expected[i];
    // The marker survives only if the reader raises, which keeps that outcome apart from an empty
    // reply.
    std::string result = "<raised>";
    std::string raised = RaisedText(net.ts, [&] {
      result = ReadExpectedServerResponse(net.ts, &socket, "FTP", c.raiseOnUnexpected, e[0], e[1], e[2], e[3]).text;
    });
    if (call.raises) {
      EXPECT_EQ(raised, "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE") << c.name;
      EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "FTP");
      EXPECT_TRUE(socket.failed) << c.name;
      // A rejected call has no reply to compare, and what it leaves in partialResponse is not part
      // of the check.
      continue;
    }
    EXPECT_EQ(raised, "<nothing raised>") << c.name;
    EXPECT_EQ(result, call.reply) << c.name;
    EXPECT_EQ(std::string(socket.partialResponse.text), call.kept) << c.name;
    // The one case that does not raise is a rejection, so reaching this line without raising must
    // leave the flag set. An accepted case with raiseOnUnexpected false would need another
    // expectation here.
    EXPECT_EQ(socket.failed, c.raiseOnUnexpected ? false : true) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplyReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique: "code split over two reads" becomes
                           // code_split_over_two_reads. Two case names that differ only in
                           // punctuation would clash.
                           std::string name;
                           for (const char* p = info.param.name; *p; p++)
                             name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return name;
                         });

TEST(ReplyReaderRejectionTest, TheRejectedReplyIsShownNotExpandedAndTheFlagStays) {
  NetContext net;
  ScriptedServer server([](ScriptedServer& s, int c) {
    s.Send(c, "500 ${=danger=}\r\n");
    // Keeps the accepted reply out of the read that brings the rejected one.
    s.WaitUntilRead(c);
    s.Send(c, "250 OK\r\n");
    s.ReceiveLine(c);
  });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  server.clientHandle = socket.socketid;
  EXPECT_EQ(RaisedText(net.ts, [&] { ReadExpectedServerResponse(net.ts, &socket, "SMTP", true, "250"); }),
            "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
  EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "SMTP");
  // Each of the characters $, { and } gets a backslash, so the server's text is not evaluated as
  // an expression when the message is shown. The line end stays as received.
  EXPECT_STREQ(GetErrorParameter(net.ts, 2).text, "500 \\$\\{=danger=\\}\r\n");
  // The next reply is read and accepted, and the failed flag is never cleared.
  EXPECT_STREQ(ReadExpectedServerResponse(net.ts, &socket, "SMTP", true, "250").text, "250 OK\r\n");
  EXPECT_TRUE(socket.failed);
}

// A peer that never ends its reply is given up once the reply passes the limit, not
// waited for until the time-out with everything it sends kept.
TEST(ReplyReaderRejectionTest, AnEndlessReplyClosesTheConnectionAtTheLimit) {
  NetContext net;
  for (bool raise : {true, false}) {
    ScriptedServer server([](ScriptedServer& s, int c) {
      // The text has no line end and is 200 times the limit set below. If the socket buffers fill,
      // Send blocks until the client closes, then returns on the failed send.
      s.Send(c, "220-" + std::string(200000, 'x'));
      s.ReceiveLine(c);
    });
    UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
    socket.maximumLineLength = 1000;
    // Long enough that the limit must act first, which the timedOut check at the end confirms.
    socket.timeout = 10;
    std::string result = "<raised>";
    std::string raised = RaisedText(net.ts, [&] {
      result = ReadExpectedServerResponse(net.ts, &socket, "FTP", raise, "220").text;
    });
    if (raise) {
      EXPECT_EQ(raised, "$lang_messages.ERROR_REPLY_TOO_LONG");
      EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "FTP");
      EXPECT_STREQ(GetErrorParameter(net.ts, 2).text, "1000");
    } else {
      // Without raising, the caller sees only an empty reply. The socket's flags tell it that the
      // connection is gone.
      EXPECT_EQ(result, "");
    }
    EXPECT_TRUE(socket.failed);
    EXPECT_FALSE(socket.open);
    EXPECT_FALSE(socket.timedOut);
  }
}

}  // namespace
