// The TLS contexts every TLS connection of the program is made from, one pair per thread
// context: the server context (the web server's HTTPS connections: server.crt and
// server.key of the data directory) and the client context (outgoing TLS). The client
// context trusts the system's certificate store and, when the preference
// security.tls_ca_file names one, the certificate authorities of that PEM file; it
// verifies every peer and offers no certificate of its own. Both admit TLS 1.2 and later.
#pragma once

#include "core/sstring.h"

class ThreadStruct;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Makes the thread context's server context unless it exists. Failures raise "Error
// creating SSL server context: <errors>", $lang_messages.ERROR_HTTPS_CERTIFICATE_MISSING
// (param1 the missing server.crt or server.key, param2 the openssl command that makes a
// self-signed pair for localhost, 127.0.0.1 and server.server_hostname into the data
// directory), "Error using SSL certificate file '<path>'", "Error loading SSL key file
// '<path>'" or "SSL private key check failed"; the context is then left unmade, so a
// later call tries again.
void InitSSLServerContext(ThreadStruct* ts);

// The same for the client context: "Error creating SSL client context: <errors>", and
// "Error loading SSL CA file '<path>'" for a configured file that cannot be used.
void InitSSLClientContext(ThreadStruct* ts);

// The configured certificate authorities that client TLS trusts besides the system's
// store: the preference security.tls_ca_file, "" when none is named.
sstring ConfiguredCAFile(ThreadStruct* ts);
// The folder of the system's store of trusted certificate authorities.
const char* SystemCAFolder();

// The contexts, made first when needed (raising as above). Owned by the thread context.
SSL_CTX* GetSSLServerContext(ThreadStruct* ts);
SSL_CTX* GetSSLClientContext(ThreadStruct* ts);

// The texts of the TLS library's queued errors (each followed by "; "), which empties
// the queue; "" when none is queued.
sstring DumpSSLErrorQueue(ThreadStruct* ts);

// The name of the TLS library's error code for the result of a call on the session:
// "SSL_ERROR_NONE", "SSL_ERROR_SSL", "SSL_ERROR_WANT_READ", "SSL_ERROR_WANT_WRITE",
// "SSL_ERROR_SYSCALL", "SSL_ERROR_ZERO_RETURN", "SSL_ERROR_WANT_CONNECT", else "UNKNOWN".
sstring SSLErrorName(ThreadStruct* ts, SSL* session, int result);
// The same for an error code itself.
const char* SSLErrorCodeName(int code);

// True when the preference server.https exists and is true.
bool IsHTTPSEnabled(ThreadStruct* ts);
