// The socket built-ins against loopback servers made by the test: a plain TCP peer and a
// TLS echo server whose certificates come from a test CA; ids that name no connection,
// and data parameters that are no data values.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "config/config_node.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "net/net_test_support.h"
#include "net/unix_socket.h"
#include "tarvic/config_node_evaluate.h"

namespace {

std::string RunCode(ThreadStruct* ts, const std::string& code) {
  ConfigNode* result = ts->EvaluateCodeText(code.c_str());
  std::string text = result->GetStringValue(ts);
  delete_ConfigNode(ts, result);
  return text;
}

std::string Raised(ThreadStruct* ts, const std::string& code) {
  return RaisedMessage(ts, [&] { RunCode(ts, code); });
}

// A TLS server on loopback for one connection, serving the certificate pair of the
// current data directory from a thread context of its own; it answers each line with
// "echo:" and the line.
class TLSEchoServer {
 public:
  explicit TLSEchoServer(GlobalsStruct* gs)
      : thread_([this, gs] {
          ThreadStruct ts(gs);
          int connection = listener_.Accept(stop_);
          if (connection < 0) return;
          try {
            UnixSocket socket(&ts, connection, true);
            while (true) {
              sstring line = socket.ReadLine();
              if (!socket.open) break;
              socket.WriteString(&ts, (std::string("echo:") + line.text + "\n").c_str());
            }
          } catch (const sstring&) {
            // A client that refuses the certificate ends the handshake; nothing to serve.
          }
        }) {}
  ~TLSEchoServer() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t Port() const { return listener_.port; }

 private:
  std::atomic<bool> stop_{false};
  LoopbackListener listener_;
  std::thread thread_;
};

// A context whose data directory serves the named certificate pair and whose TLS client
// trusts the test CA.
struct SocketContext : NetContext {
  ServerDataDirectory data;
  explicit SocketContext(const char* pair = "good") : NetContext(), data(pair) {
    set_log_analysis_info_directory(sstring(data.str().c_str()));
    SetPreference("security.tls_ca_file", Certificates().Path("ca.crt"));
  }
};

TEST(SocketBuiltinsTest, APlainConnectionWritesReadsAndSeesThePeerClose) {
  SocketContext context;
  std::string received;
  ScriptedServer server([&](ScriptedServer& s, int connection) {
    received = s.ReceiveLine(connection);
    s.Send(connection, "echo:" + received + "\n");
    // Only the bytes the data value holds are sent, however long the length given.
    received += "|" + s.ReceiveLine(connection);
  });
  std::string port = std::to_string(server.Port());
  std::string out =
      RunCode(context.ts, "string s = connect('127.0.0.1', " + port + ", false); data d = 'hello\\n'; "
                      "write_to_socket(s, d, 6); data r; read_from_socket(s, r, 1000); string got = r; "
                      "d = 'more\\n'; write_to_socket(s, d, 1000); read_from_socket(s, r, 1000); "
                      "got = got . '|' . r . '|'; disconnect(s); got");
  EXPECT_EQ(out, "echo:hello\n||");
  // The script appends the second line on its own thread, after the client's last read.
  server.Finish();
  EXPECT_EQ(received, "hello|more");
}

TEST(SocketBuiltinsTest, AShortReadTakesWhatIsThereAndTheRestFollows) {
  SocketContext context;
  ScriptedServer server([&](ScriptedServer& s, int connection) {
    s.Send(connection, "0123456789");
    s.ReceiveLine(connection);  // until the client is done
  });
  std::string port = std::to_string(server.Port());
  EXPECT_EQ(RunCode(context.ts, "string s = connect('localhost', " + port + "); data r; read_from_socket(s, r, 4); "
                            "string got = r . '|'; read_from_socket(s, r, 1000); got = got . r; "
                            "disconnect(s); got"),
            "0123|456789");
}

TEST(SocketBuiltinsTest, TLSConnectionsVerifyThePeer) {
  {
    SocketContext context("good");
    TLSEchoServer server(context.gs);
    std::string port = std::to_string(server.Port());
    EXPECT_EQ(RunCode(context.ts, "string s = connect('localhost', " + port + ", true); data d = 'over tls\\n'; "
                              "write_to_socket(s, d, 9); data r; read_from_socket(s, r, 100); disconnect(s); r"),
              "echo:over tls\n");
  }
  {
    // A certificate from an authority nobody trusts is refused, and no id is handed out.
    SocketContext context("stranger");
    TLSEchoServer server(context.gs);
    std::string port = std::to_string(server.Port());
    std::string text = RaisedText(context.ts, [&] { RunCode(context.ts, "connect('localhost', " + port + ", true)"); });
    EXPECT_NE(text.find("SSLconnect error"), std::string::npos) << text;
  }
}

TEST(SocketBuiltinsTest, FailedConnectionsRaiseTheSocketError) {
  SocketContext context;
  uint16_t closed;
  {
    LoopbackListener listener;
    closed = listener.port;
  }
  EXPECT_EQ(Raised(context.ts, "connect('127.0.0.1', " + std::to_string(closed) + ")"),
            "$lang_messages.ERROR_CANT_CREATE_SOCKET");
  // A port beyond 16 bits would otherwise reach another port.
  EXPECT_EQ(Raised(context.ts, "connect('127.0.0.1', 65536 + " + std::to_string(closed) + ")"),
            "$lang_messages.ERROR_CANT_CREATE_SOCKET");
}

TEST(SocketBuiltinsTest, IdsThatNameNoConnectionAndBadParametersAreRefused) {
  SocketContext context;
  ScriptedServer server([&](ScriptedServer& s, int connection) { s.ReceiveLine(connection); });
  std::string port = std::to_string(server.Port());
  std::string id = RunCode(context.ts, "connect('127.0.0.1', " + port + ")");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string code;
    const char* expected;
  } cases[] = {
      {"data d; read_from_socket('999999', d, 10)", "Internal: read_from_socket(): no connection with id '999999'"},
      {"data d; write_to_socket('0', d, 1)", "Internal: write_to_socket(): no connection with id '0'"},
      {"disconnect('')", "Internal: disconnect(): no connection with id ''"},
      {"string d = 'x'; write_to_socket('" + id + "', d, 1)",
       "Internal: write_to_socket(): the data parameter is not a data value"},
      {"data d; read_from_socket('" + id + "', d, -1)", "Internal: read_from_socket(): negative length -1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Raised(context.ts, c.code), c.expected) << c.code;
  RunCode(context.ts, "disconnect('" + id + "')");
  // Gone once disconnected.
  EXPECT_EQ(Raised(context.ts, "disconnect('" + id + "')"),
            "Internal: disconnect(): no connection with id '" + id + "'");
  EXPECT_EQ(Raised(context.ts, "data d = 'x'; write_to_socket('" + id + "', d, 1)"),
            "Internal: write_to_socket(): no connection with id '" + id + "'");
}

}  // namespace
