// Plain sockets against loopback peers: connecting, reading lines and blocks with their
// deadlines, writing to a peer that has gone, datagrams.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "core/errors.h"
#include "net/unix_socket.h"
#include "net_test_support.h"

namespace {

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
  // The listener is destroyed as the function returns, after its port number has been copied out,
  // so the caller gets a number whose listening socket is gone.
  LoopbackListener listener;
  return listener.port;
}

TEST(SocketTest, AnEmptyHostGivesAnObjectWithoutAConnection) {
  NetContext net;
  // As the tests here use them, the three flags after the port choose datagrams over a stream,
  // raising over flagging a refused connection, and TLS.
  UnixSocket socket(net.ts, "", 80, false, true, false);
  EXPECT_FALSE(socket.failed);
  EXPECT_EQ(socket.socketid, -1);
  char buffer[4];
  EXPECT_EQ(socket.Read(buffer, sizeof(buffer)), 0);
  // Without a connection a read gives 0, as at the end of a stream, while a write gives a negative
  // count, so a caller can't take lost output for an empty write.
  EXPECT_LT(socket.Write("x", 1), 0);
  EXPECT_FALSE(socket.WriteString(net.ts, "x"));
  EXPECT_FALSE(socket.DataAvailableForReading());
}

TEST(SocketTest, ARefusedConnectionIsFlaggedOrRaised) {
  NetContext net;
  uint16_t port = ClosedPort();
  std::unique_ptr<PISocket> quiet(NewClientSocket(net.ts, "127.0.0.1", port, false, false));
  EXPECT_TRUE(quiet->failed);
  EXPECT_FALSE(quiet->open);

  EXPECT_EQ(RaisedText(net.ts, [&] { UnixSocket loud(net.ts, "127.0.0.1", port, false, true, false); }),
            "$lang_messages.ERROR_CANT_CREATE_SOCKET");
  // The raised text is only a message name. Its parameters stay readable on the thread context
  // afterwards, numbered from 1: port, host, then the system's reason.
  EXPECT_EQ(std::string(GetErrorParameter(net.ts, 1).text), std::to_string(port));
  EXPECT_STREQ(GetErrorParameter(net.ts, 2).text, "127.0.0.1");
  EXPECT_STREQ(GetErrorParameter(net.ts, 3).text, "Connection refused");

  // A name that can't be resolved raises even with the raising flag off, unlike the refused
  // connection above. The .invalid domain is reserved, so no lookup should find it.
  EXPECT_EQ(RaisedText(net.ts, [&] { UnixSocket s(net.ts, "no-such-host.invalid", port, false, false, false); }),
            "$lang_messages.ERROR_INVALID_HOSTNAME");
}

TEST(SocketTest, AddressesAndNamesBothConnectAndHandlesAreCloseOnExec) {
  NetContext net;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    // After its greeting the server waits for a line, which keeps the connection up while the
    // client's checks run.
    ScriptedServer server([](ScriptedServer& s, int c) { s.Send(c, "hello\r\n"); s.ReceiveLine(c); });
    std::unique_ptr<PISocket> socket(NewClientSocket(net.ts, host, server.Port(), false, true));
    // The factory returns the base type, and the descriptor checked below belongs to UnixSocket.
    UnixSocket* unix = dynamic_cast<UnixSocket*>(socket.get());
    ASSERT_NE(unix, nullptr);
    EXPECT_FALSE(socket->failed) << host;
    EXPECT_NE(fcntl(unix->socketid, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_STREQ(socket->ReadLine().text, "hello");
    socket->Close();
  }
}

TEST(SocketTest, ReadLineEndsAtLineFeedOrClose) {
  NetContext net;
  struct Case {
    std::string sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abc\r\n", {"abc"}},
      {"abc\n", {"abc"}},
      {"\r\n", {""}},
      {"one\r\ntwo\nthree\r\n", {"one", "two", "three"}},
      {"ab", {"ab"}},  // then the peer closes
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](ScriptedServer& s, int connection) { s.Send(connection, c.sent); });
    UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
    for (const std::string& line : c.lines) EXPECT_EQ(std::string(socket.ReadLine().text), line);
    // Only this case reads past the last line feed and so has to meet the peer's close. The others
    // are complete at their line feed, so nothing is claimed about their flags.
    if (c.sent == "ab") {
      EXPECT_TRUE(socket.remoteClose);
      EXPECT_FALSE(socket.open);
    }
  }
}

// A peer held in memory that counts the receives made on it; it can look ahead as a
// connected socket can.
class CountingSocket : public PISocket {
 public:
  CountingSocket(ThreadStruct* ts, std::string data) : PISocket(ts), data(std::move(data)) {}
  // Public reads pass through ReadBefore too, so they are counted with those that ReadLine makes.
  int64_t Read(void* buffer, int64_t size) override { return ReadBefore(buffer, size, 0); }
  int64_t Write(const void*, int64_t) override { return -1; }
  bool DataAvailableForReading() override { return position < data.size(); }
  void Close() override { open = false; }
  std::string Rest() const { return data.substr(position); }
  int receives = 0;

 protected:
  // A receive is a peek that also moves the position. Peeks themselves are not counted, so the
  // count shows how often data was taken, not how often it was looked at.
  int64_t ReadBefore(void* buffer, int64_t size, int64_t deadline) override {
    receives++;
    int64_t n = PeekBefore(buffer, size, deadline);
    position += static_cast<size_t>(n);
    return n;
  }
  int64_t PeekBefore(void* buffer, int64_t size, int64_t) override {
    size_t n = std::min(static_cast<size_t>(size), data.size() - position);
    // Nothing left to give stands for the peer's close. A request for 0 bytes would set the flag
    // as well.
    if (n == 0) remoteClose = true;
    memcpy(buffer, data.data() + position, n);
    return static_cast<int64_t>(n);
  }
  void WaitForWriting(int64_t) override {}

 private:
  std::string data;
  size_t position = 0;
};

TEST(SocketTest, ReadLineTakesBlocksAndNothingAfterTheLine) {
  NetContext net;
  std::string longLine(10000, 'x');
  CountingSocket socket(net.ts, longLine + "\r\nLOG 5\r\nabcde");
  EXPECT_EQ(std::string(socket.ReadLine().text), longLine);
  // Taken byte by byte, the line and its end would need 10002 receives; at most 3 shows that it is
  // taken in blocks.
  EXPECT_LE(socket.receives, 3);
  EXPECT_STREQ(socket.ReadLine().text, "LOG 5");
  // The two lines take 10002 and 7 bytes. Anything ReadLine took beyond them would be missing
  // here.
  EXPECT_EQ(socket.Rest(), "abcde");

  // Over a connection too: the data after a request line is left for the reads that
  // follow.
  ScriptedServer server([](ScriptedServer& s, int c) {
    // It all goes out in one send, and no line end parts the block from QUIT, so only exact counts
    // on the client's side keep the two apart.
    s.Send(c, "LOG 5\r\nabcdeQUIT\n");
    s.ReceiveLine(c);
  });
  UnixSocket connection(net.ts, "127.0.0.1", server.Port(), false, true, false);
  EXPECT_STREQ(connection.ReadLine().text, "LOG 5");
  char block[5];
  ASSERT_EQ(connection.ReadBytes(net.ts, block, 5), 5);
  EXPECT_EQ(std::string(block, 5), "abcde");
  EXPECT_STREQ(connection.ReadLine().text, "QUIT");
}

TEST(SocketTest, ALineLongerThanTheLimitClosesTheConnection) {
  NetContext net;
  // This comes before the sockets are made, since each is expected to hold the limit as soon as it
  // is constructed.
  net.SetPreference("network.maximum_line_length", "16");
  struct Case {
    std::string sent;
    bool refused;
  };
  // The limit counts the text without its line end: 16 letters with CR LF are 18 bytes and pass.
  // Only one CR belongs to the line end, so in the fourth case the other CR makes 17 characters.
  const Case cases[] = {
      {std::string(16, 'a') + "\r\n", false},
      {std::string(16, 'a') + "\n", false},
      {std::string(17, 'a') + "\r\n", true},
      {std::string(16, 'a') + "\r\r\n", true},
      // A line that never ends is not gathered beyond the limit.
      {std::string(100000, 'a'), true},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](ScriptedServer& s, int connection) {
      s.Send(connection, c.sent);
      s.ReceiveLine(connection);
    });
    UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
    EXPECT_EQ(socket.maximumLineLength, 16);
    socket.timeout = 10;
    // This text stays if ReadLine raises, because the assignment in the lambda is then never
    // reached.
    std::string line = "<raised>";
    std::string raised = RaisedText(net.ts, [&] { line = socket.ReadLine().text; });
    if (c.refused) {
      EXPECT_EQ(raised, "$lang_messages.ERROR_LINE_TOO_LONG") << c.sent.size();
      EXPECT_STREQ(GetErrorParameter(net.ts, 1).text, "16");
      EXPECT_STREQ(GetErrorParameter(net.ts, 2).text, ("127.0.0.1:" + std::to_string(server.Port())).c_str());
      EXPECT_FALSE(socket.open);
    } else {
      EXPECT_EQ(line, std::string(16, 'a'));
      EXPECT_TRUE(socket.open);
    }
  }
  CountingSocket endless(net.ts, std::string(1000000, 'a'));
  endless.maximumLineLength = 16;
  EXPECT_EQ(RaisedText(net.ts, [&] { endless.ReadLine(); }), "$lang_messages.ERROR_LINE_TOO_LONG");
  // Exactly 18 bytes are taken, the limit of 16 and two for a possible CR LF, which is enough to
  // know that the line is too long.
  EXPECT_EQ(endless.Rest().size(), 1000000u - 18u);
}

TEST(SocketTest, ALineOrReadFromASilentPeerEndsAtTheTimeout) {
  NetContext net;
  ScriptedServer server([](ScriptedServer& s, int c) {
    s.Send(c, "par");
    s.ReceiveLine(c);  // silent until the client goes
  });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  socket.timeout = 1;
  // At the deadline ReadLine returns what it has without raising, so "par" looks like a whole
  // line. Only timedOut tells the two apart, and the connection stays usable.
  EXPECT_STREQ(socket.ReadLine().text, "par");
  EXPECT_TRUE(socket.timedOut);
  EXPECT_TRUE(socket.open);
  EXPECT_STREQ(socket.ReadString(true).text, "");
  EXPECT_STREQ(socket.ReadString(false).text, "");
  EXPECT_FALSE(socket.remoteClose);
}

TEST(SocketTest, ReadStringStopsAtOnceWhenThePeerHasClosed) {
  NetContext net;
  ScriptedServer server([](ScriptedServer& s, int c) { s.Send(c, "last words"); });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  EXPECT_STREQ(socket.ReadString(true).text, "last words");
  EXPECT_STREQ(socket.ReadString(true).text, "");
  EXPECT_TRUE(socket.remoteClose);
  // An empty result can mean silence or a close. Here remoteClose is set and timedOut is not, the
  // reverse of the silent peer's case.
  EXPECT_FALSE(socket.timedOut);
  EXPECT_STREQ(socket.ReadString(true).text, "");
}

TEST(SocketTest, ReadBytesGathersSplitDataAndReportsAShortCount) {
  NetContext net;
  ScriptedServer server([](ScriptedServer& s, int c) {
    // Ten bytes go out as 4 and 6, with a wait between them so that they can't arrive as one
    // piece. ReadBytes has to go on after the first 4.
    s.Send(c, "0123");
    s.WaitUntilRead(c);
    s.Send(c, "456789");
    s.WaitUntilRead(c);
    s.Send(c, "ab");
  });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  // The descriptor exists only once the client is connected, so the server is given it here,
  // before the first read.
  server.clientHandle = socket.socketid;
  char buffer[16] = {0};
  EXPECT_EQ(socket.ReadBytes(net.ts, buffer, 10), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  // Five bytes are asked for and the peer closes after two. The count is the only sign of this, as
  // the buffer still holds digits of the earlier read behind "ab".
  EXPECT_EQ(socket.ReadBytes(net.ts, buffer, 5), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  EXPECT_TRUE(socket.remoteClose);
}

TEST(SocketTest, DataAvailableSeesAKeptReplyWithoutTheNetwork) {
  NetContext net;
  // The server sends nothing, so the later true can come only from the text placed in
  // partialResponse.
  ScriptedServer server([](ScriptedServer& s, int c) { s.ReceiveLine(c); });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  EXPECT_FALSE(socket.DataAvailableForReading());
  socket.partialResponse = "230 Logged in\r\n";
  EXPECT_TRUE(socket.DataAvailableForReading());
}

TEST(SocketTest, WritingToAPeerThatHasGoneFailsWithoutASignal) {
  NetContext net;
  ScriptedServer server([](ScriptedServer&, int) {});
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  // Wait for the peer's close without reading it, so the socket stays open here.
  struct pollfd entry = {socket.socketid, POLLIN, 0};
  // A close makes the socket readable, so poll reports it while the end of the stream stays
  // unread.
  ASSERT_EQ(poll(&entry, 1, 30000), 1);
  // The first bytes may still be taken; once the peer has answered them with a reset,
  // a write fails, and the process gets no SIGPIPE (which would end this test program).
  bool written = true;
  // The bound turns a write that never fails into a failed check instead of an endless loop.
  for (int i = 0; i < 100000 && written; i++) written = socket.WriteString(net.ts, "x");
  EXPECT_FALSE(written);

  char c;
  EXPECT_EQ(socket.Read(&c, 1), 0);
  EXPECT_TRUE(socket.remoteClose);
  EXPECT_FALSE(socket.WriteString(net.ts, "anyone there?\r\n"));
}

TEST(SocketTest, CloseTwiceClosesOnce) {
  NetContext net;
  ScriptedServer server([](ScriptedServer& s, int c) { s.ReceiveLine(c); });
  UnixSocket socket(net.ts, "127.0.0.1", server.Port(), false, true, false);
  socket.Close();
  EXPECT_FALSE(socket.open);
  // With the descriptor reset to -1, the second Close has no old number to close, which the
  // process may have given to another file by then.
  EXPECT_EQ(socket.socketid, -1);
  socket.Close();
  EXPECT_FALSE(socket.open);
  char c;
  EXPECT_EQ(socket.Read(&c, 1), 0);
}

TEST(SocketTest, DatagramsGoBothWays) {
  NetContext net;
  // Here the name still means the system call; further down a local variable called socket hides
  // it.
  int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(peer, reinterpret_cast<struct sockaddr*>(&address), size), 0);
  // The zeroed address asked for port 0, so bind let the kernel choose one. This call writes the
  // chosen port into the address for the client to use.
  ASSERT_EQ(getsockname(peer, reinterpret_cast<struct sockaddr*>(&address), &size), 0);

  UnixSocket socket(net.ts, "127.0.0.1", ntohs(address.sin_port), true, true, false);
  ASSERT_FALSE(socket.failed);
  EXPECT_EQ(socket.Write("query", 5), 5);
  char buffer[16];
  struct sockaddr_in from;
  socklen_t fromSize = sizeof(from);
  // The peer's socket is not connected, so the sender's address has to be kept from this call for
  // the answer to find its way back.
  ssize_t n = recvfrom(peer, buffer, sizeof(buffer), 0, reinterpret_cast<struct sockaddr*>(&from), &fromSize);
  ASSERT_EQ(n, 5);
  ASSERT_EQ(sendto(peer, "answer", 6, 0, reinterpret_cast<struct sockaddr*>(&from), fromSize), 6);
  EXPECT_TRUE(socket.DataAvailableForReading());
  EXPECT_EQ(socket.Read(buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "answer");
  close(peer);
}

}  // namespace
