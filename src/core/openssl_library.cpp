// OpenSSL (libcrypto and libssl), loaded when the program first hashes, draws random
// bytes, encrypts or speaks TLS rather than at start-up (see core/shared_library.h): most
// runs do none of these, and mapping and initialising both libraries costs about as much
// CPU as a short action takes as a whole. The functions the program calls are defined
// here with the declarations of the OpenSSL headers and forward to the Debian package's
// shared libraries, so its security updates keep applying.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "core/shared_library.h"

namespace {

// The sonames the Debian packages install; the program was built against their headers.
constinit LazySharedLibrary cryptoLibrary{"libcrypto.so.3", "cryptography library", true};
// Each forwarder below names the library that exports its function: the SSL_, TLS_ and
// OPENSSL_init_ssl entries belong here, the others to cryptoLibrary. A new entry under the wrong
// library would be looked up where it is not defined. constinit makes the compiler insist on
// constant initialization, so both objects are ready before any constructor runs at start-up.
// SSL_CTX_ctrl and SSL_ctrl are listed because OpenSSL's headers define many settings as macros
// over them, for example SSL_CTX_set_min_proto_version and SSL_set_tlsext_host_name; callers need
// them without naming them.
constinit LazySharedLibrary sslLibrary{"libssl.so.3", "TLS library"};

}  // namespace

// Basic I/O objects (the TLS connections' own transport).
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, BIO_clear_flags, (BIO * b, int flags), (b, flags))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_free, (BIO * a), (a))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void*, BIO_get_data, (BIO * a), (a))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_get_new_index, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_meth_set_create, (BIO_METHOD * biom, int (*create)(BIO*)),
                      (biom, create))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_meth_set_ctrl, (BIO_METHOD * biom, long (*ctrl)(BIO*, int, long, void*)),
                      (biom, ctrl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_meth_set_read, (BIO_METHOD * biom, int (*read)(BIO*, char*, int)),
                      (biom, read))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, BIO_meth_set_write, (BIO_METHOD * biom, int (*write)(BIO*, const char*, int)),
                      (biom, write))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, BIO*, BIO_new, (const BIO_METHOD* type), (type))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, BIO_set_flags, (BIO * b, int flags), (b, flags))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, BIO_set_init, (BIO * a, int init), (a, init))

// Errors, comparison, random bytes.
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, CRYPTO_memcmp, (const void* in_a, const void* in_b, size_t len),
                      (in_a, in_b, len))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, ERR_clear_error, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, unsigned long, ERR_get_error, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, OSSL_PROVIDER*, OSSL_PROVIDER_load, (OSSL_LIB_CTX * ctx, const char* name),
                      (ctx, name))

// Ciphers.
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, EVP_CIPHER*, EVP_CIPHER_fetch,
                      (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties), (ctx, algorithm, properties))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, EVP_CIPHER_free, (EVP_CIPHER * cipher), (cipher))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_CIPHER_get_block_size, (const EVP_CIPHER* cipher), (cipher))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_CIPHER_get_iv_length, (const EVP_CIPHER* cipher), (cipher))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_CIPHER_get_key_length, (const EVP_CIPHER* cipher), (cipher))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* outm, int* outl),
                      (ctx, outm, outl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DecryptInit_ex,
                      (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv),
                      (ctx, cipher, impl, key, iv))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DecryptUpdate,
                      (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                      (ctx, out, outl, in, inl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
                      (ctx, out, outl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_EncryptInit_ex,
                      (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                       const unsigned char* iv),
                      (ctx, cipher, impl, key, iv))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_EncryptUpdate,
                      (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                      (ctx, out, outl, in, inl))

// Digests and key derivation.
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_Digest,
                      (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                       ENGINE* impl),
                      (data, count, md, size, type, impl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                      (ctx, md, s))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                      (ctx, type, impl))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt),
                      (ctx, d, cnt))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, const EVP_MD*, EVP_md5, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, const EVP_MD*, EVP_sha256, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, PKCS5_PBKDF2_HMAC,
                      (const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                       const EVP_MD* digest, int keylen, unsigned char* out),
                      (pass, passlen, salt, saltlen, iter, digest, keylen, out))

// Certificates.
QUORLIN_LAZY_FUNCTION(cryptoLibrary, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),
                      (param, ipasc))
QUORLIN_LAZY_FUNCTION(cryptoLibrary, const char*, X509_get_default_cert_dir, (void), ())
QUORLIN_LAZY_FUNCTION(cryptoLibrary, const char*, X509_verify_cert_error_string, (long n), (n))

// TLS.
QUORLIN_LAZY_FUNCTION(sslLibrary, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings),
                      (opts, settings))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))
QUORLIN_LAZY_FUNCTION(sslLibrary, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg),
                      (ctx, cmd, larg, parg))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
// The tests read back the verification a context was given.
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_load_verify_locations,
                      (SSL_CTX * ctx, const char* CAfile, const char* CApath), (ctx, CAfile, CApath))
QUORLIN_LAZY_FUNCTION(sslLibrary, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                      (ctx, mode, callback))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type),
                      (ctx, file, type))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file),
                      (ctx, file))
QUORLIN_LAZY_FUNCTION(sslLibrary, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_do_handshake, (SSL * s), (s))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_free, (SSL * ssl), (ssl))
QUORLIN_LAZY_FUNCTION(sslLibrary, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
QUORLIN_LAZY_FUNCTION(sslLibrary, long, SSL_get_verify_result, (const SSL* ssl), (ssl))
QUORLIN_LAZY_FUNCTION(sslLibrary, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_peek, (SSL * ssl, void* buf, int num), (ssl, buf, num))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_pending, (const SSL* s), (s))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_set_accept_state, (SSL * s), (s))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
QUORLIN_LAZY_FUNCTION(sslLibrary, void, SSL_set_connect_state, (SSL * s), (s))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_shutdown, (SSL * s), (s))
QUORLIN_LAZY_FUNCTION(sslLibrary, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
QUORLIN_LAZY_FUNCTION(sslLibrary, const SSL_METHOD*, TLS_client_method, (void), ())
QUORLIN_LAZY_FUNCTION(sslLibrary, const SSL_METHOD*, TLS_server_method, (void), ())
