// TLS: the server and client contexts, and client connections to a loopback TLS server
// whose certificates come from a test CA made with openssl.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/errors.h"
#include "net/tls_contexts.h"
#include "net/unix_socket.h"
#include "net_test_support.h"

namespace {

// A TLS server on loopback for one connection, with the certificate pair of the current
// data directory, served through the accepting socket on a thread context of its own. It
// answers each line with "echo:" and the line, and the line "big" with one record of
// 15999 "x" and a line feed.
class TLSEchoServerTlsTest {
 public:
  explicit TLSEchoServerTlsTest(GlobalsStruct* gs)
      : thread_([this, gs] {
          ThreadStruct ts(gs);
          int connection = listener_.Accept(stop_);
          if (connection < 0) return;
          try {
            UnixSocket socket(&ts, connection, true);
            while (true) {
              sstring line = socket.ReadLine();
              if (!socket.open) break;
              if (line == "big") {
                std::string big(15999, 'x');
                big += "\n";
                socket.WriteBytes(&ts, big.data(), static_cast<int64_t>(big.size()), false);
              } else {
                socket.WriteString(&ts, (std::string("echo:") + line.text + "\n").c_str());
              }
            }
          } catch (const sstring& error) {
            serverError = error.text;
          }
        }) {}
  ~TLSEchoServerTlsTest() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t Port() const { return listener_.port; }
  std::string serverError;

 private:
  std::atomic<bool> stop_{false};
  LoopbackListener listener_;
  std::thread thread_;
};

// A context whose data directory serves the named certificate pair and whose client
// trusts the test CA.
struct TLSContext : NetContext {
  ServerDataDirectory data;
  explicit TLSContext(const char* pair, bool trustTestCA = true) : NetContext(), data(pair) {
    set_log_analysis_info_directory(sstring(data.str().c_str()));
    if (trustTestCA) SetPreference("security.tls_ca_file", Certificates().Path("ca.crt"));
  }
};

std::string Refusal(TLSContext& context, const char* host) {
  TLSEchoServerTlsTest server(context.gs);
  return RaisedText(context.ts, [&] { UnixSocket socket(context.ts, host, server.Port(), false, true, true); });
}

TEST(TLSTest, APeerWhoseCertificateChainsToATrustedCAIsReached) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TLSContext context("good");
    TLSEchoServerTlsTest server(context.gs);
    UnixSocket socket(context.ts, host, server.Port(), false, true, true);
    EXPECT_TRUE(socket.useSSL) << host;
    EXPECT_TRUE(socket.WriteString(context.ts, "hello\r\n"));
    EXPECT_STREQ(socket.ReadLine().text, "echo:hello");
    socket.Close();
  }
}

TEST(TLSTest, APeerWithAnotherNameIsRefused) {
  TLSContext context("misnamed");
  std::string refusal = Refusal(context, "localhost");
  EXPECT_EQ(refusal.rfind("SSLconnect error; conres=", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("certificate verification failed: hostname mismatch"), std::string::npos) << refusal;
}

TEST(TLSTest, APeerFromAnUnknownCAIsRefused) {
  TLSContext stranger("stranger");
  std::string refusal = Refusal(stranger, "localhost");
  EXPECT_NE(refusal.find("certificate verification failed"), std::string::npos) << refusal;

  // The system's store alone does not know the test CA either.
  TLSContext untrusted("good", false);
  refusal = Refusal(untrusted, "localhost");
  EXPECT_NE(refusal.find("certificate verification failed"), std::string::npos) << refusal;
}

TEST(TLSTest, DecryptedBytesAreReadWithoutWaitingForTheNetwork) {
  TLSContext context("good");
  TLSEchoServerTlsTest server(context.gs);
  UnixSocket socket(context.ts, "localhost", server.Port(), false, true, true);
  socket.timeout = 5;
  ASSERT_TRUE(socket.WriteString(context.ts, "big\n"));
  sstring first = socket.ReadString(true);
  ASSERT_EQ(first.length, 10000);
  // The rest of the record is in the session already: the socket has nothing more.
  EXPECT_TRUE(socket.DataAvailableForReading());
  sstring second = socket.ReadString(true);
  EXPECT_EQ(second.length, 6000);
  EXPECT_FALSE(socket.timedOut);
  EXPECT_TRUE(second.EndsWith("x\n"));
}

TEST(TLSTest, TheClientContextIsMadeOnceAndNeedsNoServerCertificate) {
  ScratchDir empty;
  NetContext net(empty.str() + "/");
  SSL_CTX* first = GetSSLClientContext(net.ts);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetSSLClientContext(net.ts), first);
  EXPECT_EQ(SSL_CTX_get_verify_mode(first) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);

  NetContext other(empty.str() + "/");
  other.SetPreference("security.tls_ca_file", empty.str() + "/missing.pem");
  EXPECT_EQ(RaisedText(other.ts, [&] { InitSSLClientContext(other.ts); }),
            "Error loading SSL CA file '" + empty.str() + "/missing.pem'");
  EXPECT_FALSE(other.ts->sslClientContextReady);
  other.SetPreference("security.tls_ca_file", Certificates().Path("ca.crt"));
  EXPECT_NE(GetSSLClientContext(other.ts), nullptr);
}

TEST(TLSTest, ServerContextFailuresNameTheFileAndAreTriedAgain) {
  ScratchDir folder;
  std::string directory = folder.str() + "/";
  NetContext net(directory);
  // A missing file is named, with the command that makes a self-signed pair for it.
  const std::string makePair = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 "
                               "-subj /CN=localhost -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout '" +
                               directory + "server.key' -out '" + directory + "server.crt'";
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }), "$lang_messages.ERROR_HTTPS_CERTIFICATE_MISSING");
  EXPECT_EQ(std::string(GetErrorParameter(net.ts, 1).text), directory + "server.crt");
  EXPECT_EQ(std::string(GetErrorParameter(net.ts, 2).text), makePair);
  std::ofstream(folder.path / "server.crt") << "not a certificate\n";
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }), "$lang_messages.ERROR_HTTPS_CERTIFICATE_MISSING");
  EXPECT_EQ(std::string(GetErrorParameter(net.ts, 1).text), directory + "server.key");

  // Files that are there and cannot be used are named as such.
  std::filesystem::copy_file(Certificates().Path("good.key"), folder.path / "server.key");
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }),
            "Error using SSL certificate file '" + directory + "server.crt'");
  std::filesystem::copy_file(Certificates().Path("good.crt"), folder.path / "server.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(folder.path / "server.key") << "not a key\n";
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }),
            "Error loading SSL key file '" + directory + "server.key'");

  // A key of the certificate's kind that does not belong to it is refused as it loads;
  // a key of another kind loads, and the check finds that no certificate goes with it.
  std::filesystem::copy_file(Certificates().Path("stranger.key"), folder.path / "server.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }),
            "Error loading SSL key file '" + directory + "server.key'");
  ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        (folder.path / "server.key").string()}),
            0);
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }), "SSL private key check failed");
  EXPECT_FALSE(net.ts->sslServerContextReady);

  std::filesystem::copy_file(Certificates().Path("good.key"), folder.path / "server.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(RaisedText(net.ts, [&] { InitSSLServerContext(net.ts); }), "<nothing raised>");
  EXPECT_TRUE(net.ts->sslServerContextReady);
}

TEST(TLSTest, ErrorCodesHaveTheLibrarysNames) {
  struct Case {
    int code;
    const char* name;
  };
  const Case cases[] = {
      {SSL_ERROR_NONE, "SSL_ERROR_NONE"},
      {SSL_ERROR_SSL, "SSL_ERROR_SSL"},
      {SSL_ERROR_WANT_READ, "SSL_ERROR_WANT_READ"},
      {SSL_ERROR_WANT_WRITE, "SSL_ERROR_WANT_WRITE"},
      {SSL_ERROR_WANT_X509_LOOKUP, "UNKNOWN"},
      {SSL_ERROR_SYSCALL, "SSL_ERROR_SYSCALL"},
      {SSL_ERROR_ZERO_RETURN, "SSL_ERROR_ZERO_RETURN"},
      {SSL_ERROR_WANT_CONNECT, "SSL_ERROR_WANT_CONNECT"},
      {99, "UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_STREQ(SSLErrorCodeName(c.code), c.name) << c.code;
}

TEST(TLSTest, HTTPSIsOnOnlyWhenThePreferenceSaysTrue) {
  NetContext net;
  EXPECT_FALSE(IsHTTPSEnabled(net.ts));
  net.SetPreference("server.https", "false");
  EXPECT_FALSE(IsHTTPSEnabled(net.ts));
  net.SetPreference("server.https", "true");
  EXPECT_TRUE(IsHTTPSEnabled(net.ts));
}

}  // namespace
