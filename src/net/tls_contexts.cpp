/*
 * Builds the OpenSSL contexts on first use and keeps them in the thread context. Each Get function
 * calls its Init function, which returns at once when the ready flag is set; otherwise it
 * configures a new context completely and only then stores it, the flag last. UnixSocket makes its
 * sessions from these contexts and words its failures with the error helpers at the end.
 */
#include "net/tls_contexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "net/get_hostname.h"

namespace {

int TLSCategory() { return DebugCategoryOfLetter('t'); }

void InitializeTLSLibrary() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// The deleter travels with the pointer, so a shared_ptr<void> can still free the context. Sessions
// hold their own reference, so an open one outlives this owner.
std::shared_ptr<void> OwnContext(SSL_CTX* context) {
  return std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
}

// A literal error text (outside text in it shown, never expanded) raised.
[[noreturn]] void RaiseTLSError(ThreadStruct* ts, const std::string& text) {
  RAISE_MESSAGE(ts, text.c_str());
}

// Paths and queued library errors pass through here before they join a raised text, so that
// expression markers in them are shown, not evaluated.
std::string Shown(const sstring& text) { return EscapeExpressionMarkers(text).text; }

// An optional preference as text; false when it is absent or empty.
bool PreferenceText(ThreadStruct* ts, const char* path, sstring& value) {
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  if (preferences == nullptr) return false;
  ConfigNode* node = preferences->GetSubnode(ts, path, false, false);
  if (node == nullptr) return false;
  value = node->GetStringValue(ts);
  return !value.IsEmpty();
}

void Trace(ThreadStruct* ts, const std::string& text) {
  if (std::ostream* out = ts->DebugLine(TLSCategory())) *out << text << "\n";
}

// A text as one word of a shell command line.
std::string ShellWord(const char* text) {
  // Inside single quotes the shell treats only the closing quote specially, so a quote in the text
  // ends the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string word = "'";
  for (const char* p = text; *p; p++) word += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
  return word + "'";
}

// The command that makes a self-signed pair for this server into the data directory:
// for localhost, 127.0.0.1 and the configured host name, if any.
std::string SelfSignedPairCommand(ThreadStruct* ts, const sstring& certificate, const sstring& key) {
  sstring host;
  std::string names = "DNS:localhost,IP:127.0.0.1";
  if (PreferenceText(ts, "server.server_hostname", host) && host != "localhost" && host != "127.0.0.1")
    names += std::string(IsDottedQuad(host.text) ? ",IP:" : ",DNS:") + host.text;
  // This is only text for the error message; nothing here runs it. With -nodes the key has no
  // passphrase, so loading it asks for none.
  return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 825 -subj /CN=localhost "
         "-addext " + ShellWord(("subjectAltName=" + names).c_str()) + " -keyout " + ShellWord(key.text) + " -out " +
         ShellWord(certificate.text);
}

// Loads server.crt and server.key of the data directory into the context and checks
// that they belong together.
void LoadServerCertificate(ThreadStruct* ts, SSL_CTX* context) {
  sstring directory = get_log_analysis_info_directory();
  sstring certificate = JoinPath(directory, "server.crt");
  sstring key = JoinPath(directory, "server.key");
  for (const sstring& file : {certificate, key}) {
    // Both files are looked for before either is loaded. F_OK tests existence alone, so a file
    // that exists but can't be read fails in the loading calls below.
    if (access(file.text, F_OK) == 0) continue;
    SetErrorParameter(ts, 1, file);
    SetErrorParameter(ts, 2, sstring(SelfSignedPairCommand(ts, certificate, key).c_str()));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_HTTPS_CERTIFICATE_MISSING");
  }
  Trace(ts, std::string("Using cert file '") + certificate.text + "'");
  if (SSL_CTX_use_certificate_chain_file(context, certificate.text) != 1) {
    // The raised text names just the file, so the queued details are dropped; left behind, they
    // could make a later SSL_get_error on this thread report a failure that isn't its own.
    ERR_clear_error();
    RaiseTLSError(ts, "Error using SSL certificate file '" + Shown(certificate) + "'");
  }
  Trace(ts, std::string("Successfully loading cert file '") + certificate.text + "'");
  if (SSL_CTX_use_PrivateKey_file(context, key.text, SSL_FILETYPE_PEM) != 1) {
    ERR_clear_error();
    RaiseTLSError(ts, "Error loading SSL key file '" + Shown(key) + "'");
  }
  Trace(ts, std::string("Successfully loading private key file '") + key.text + "'");
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    RaiseTLSError(ts, "SSL private key check failed");
  }
  Trace(ts, "Successfully checked private key");
}

}  // namespace

void InitSSLServerContext(ThreadStruct* ts) {
  // The certificate and key are read once per thread context, so replaced files have no effect
  // while this flag stays set.
  if (ts->sslServerContextReady) return;
  Trace(ts, "Initializing SSL Server");
  InitializeTLSLibrary();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    RaiseTLSError(ts, "Error creating SSL server context: " + Shown(DumpSSLErrorQueue(ts)));
  }
  // Owned from here on: if loading the certificate raises, unwinding frees the half-configured
  // context and the flag stays false.
  std::shared_ptr<void> owned = OwnContext(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  LoadServerCertificate(ts, context);
  ts->sslServerContext = owned;
  ts->sslServerContextReady = true;
}

void InitSSLClientContext(ThreadStruct* ts) {
  if (ts->sslClientContextReady) return;
  Trace(ts, "Initializing SSL Client");
  InitializeTLSLibrary();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    RaiseTLSError(ts, "Error creating SSL client context: " + Shown(DumpSSLErrorQueue(ts)));
  }
  std::shared_ptr<void> owned = OwnContext(context);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Peers are trusted only through a certificate authority: the system's store, and the
  // configured file when there is one. The host name is checked per connection.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // A failure here raises nothing: the configured file can still supply authorities, and with none
  // at all SSL_VERIFY_PEER makes the handshakes fail.
  if (SSL_CTX_set_default_verify_paths(context) != 1) ERR_clear_error();
  sstring caFile = ConfiguredCAFile(ts);
  if (!caFile.IsEmpty()) {
    if (SSL_CTX_load_verify_locations(context, caFile.text, nullptr) != 1) {
      ERR_clear_error();
      RaiseTLSError(ts, "Error loading SSL CA file '" + Shown(caFile) + "'");
    }
    Trace(ts, std::string("Trusting the certificate authorities of '") + caFile.text + "'");
  }
  ts->sslClientContext = owned;
  ts->sslClientContextReady = true;
}

sstring ConfiguredCAFile(ThreadStruct* ts) {
  sstring caFile;
  PreferenceText(ts, "security.tls_ca_file", caFile);
  return caFile;
}

const char* SystemCAFolder() { return X509_get_default_cert_dir(); }

SSL_CTX* GetSSLServerContext(ThreadStruct* ts) {
  InitSSLServerContext(ts);
  return static_cast<SSL_CTX*>(ts->sslServerContext.get());
}

SSL_CTX* GetSSLClientContext(ThreadStruct* ts) {
  InitSSLClientContext(ts);
  return static_cast<SSL_CTX*>(ts->sslClientContext.get());
}

sstring DumpSSLErrorQueue(ThreadStruct* ts) {
  std::string text;
  // ERR_get_error takes the oldest entry off this thread's queue, so the texts come in the order
  // the errors arose: two errors give "first; second; ".
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
    char buffer[1024];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    Trace(ts, std::string("SSL Error Queue error: ") + buffer);
    text += buffer;
    text += "; ";
  }
  return sstring(text.c_str());
}

const char* SSLErrorCodeName(int code) {
  switch (code) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    default: return "UNKNOWN";
  }
}

sstring SSLErrorName(ThreadStruct* ts, SSL* session, int result) {
  (void)ts;
  // Ask directly after the call that gave result, on the same thread and before DumpSSLErrorQueue,
  // because SSL_get_error also looks at the error queue.
  return sstring(SSLErrorCodeName(SSL_get_error(session, result)));
}

bool IsHTTPSEnabled(ThreadStruct* ts) {
  // A thread context without global data or preferences counts as HTTPS switched off.
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  if (preferences == nullptr) return false;
  ConfigNode* https = preferences->GetSubnode(ts, "server.https", false, false);
  return https != nullptr && https->GetBoolValue(ts);
}
