#include "web/password.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/base64.h"
#include "core/errors.h"
#include "core/md5.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/thread_struct.h"

namespace {

// The mark that a decoded SEA1 text begins with.
constexpr char kSea1Mark[] = "__SEA1__";
constexpr size_t kSea1MarkLength = 8;
// The SEA1 scrambling constant. Changing it makes every stored SEA1 text unreadable.
constexpr unsigned char kSea1Constant = 0xA7;

// The built-in pass phrase of the session key (115 characters), the default of the
// preference security.session_secret_pass_phrase. Changing either makes every session
// file unreadable, which only logs its users out.
constexpr char kBuiltInPassPhrase[] =
    "Quorlin keeps the passwords of its login sessions enciphered; this phrase seeds "
    "the key of that cipher (115 chars).";
static_assert(sizeof(kBuiltInPassPhrase) - 1 == 115, "the pass phrase has 115 characters");

// The fixed initialisation vector of the session cipher (as many leading bytes as the
// cipher's IV takes).
constexpr unsigned char kSessionIV[16] = {0x3e, 0x91, 0x5c, 0x07, 0xd2, 0x68, 0xaf, 0x14,
                                          0x7b, 0xe0, 0x29, 0x86, 0x4d, 0xf3, 0x50, 0xc8};

const char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ToHex(const unsigned char* bytes, size_t length) {
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; i++) {
    out.push_back(kHexDigits[bytes[i] >> 4]);
    out.push_back(kHexDigits[bytes[i] & 15]);
  }
  return out;
}

// The bytes of whole hexadecimal pairs (either case); false for anything else.
bool FromHex(const char* text, size_t length, std::string& out) {
  if (length % 2 != 0) return false;
  out.clear();
  out.reserve(length / 2);
  for (size_t i = 0; i < length; i += 2) {
    int high = HexValue(text[i]);
    int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  return true;
}

std::string Sea1Encode(const std::string& secret) {
  std::string marked = std::string(kSea1Mark) + secret;
  std::string out;
  out.reserve(marked.size() * 2);
  for (unsigned char c : marked) {
    unsigned char scrambled = static_cast<unsigned char>(255 - (c ^ kSea1Constant));
    out.push_back(kHexDigits[scrambled >> 4]);
    out.push_back(kHexDigits[scrambled & 15]);
  }
  return out;
}

// The unscrambled bytes of a SEA1 text (mark included); false when the text is not
// whole hexadecimal pairs.
bool Sea1Decode(const char* text, std::string& out) {
  if (!FromHex(text, strlen(text), out)) return false;
  for (char& c : out) c = static_cast<char>((255 - static_cast<unsigned char>(c)) ^ kSea1Constant);
  return true;
}

// Blowfish lives in OpenSSL 3's legacy provider; the default provider must be loaded
// beside it, since loading any provider explicitly stops the automatic loading of the
// default one. Loaded once for the process, never unloaded.
void LoadCipherProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
  });
}

std::string SessionPassPhrase(ThreadStruct* ts) {
  ConfigNode* preferences = ts->gs != nullptr ? ts->gs->preferences : nullptr;
  if (preferences != nullptr) {
    ConfigNode* node = preferences->GetSubnode(ts, "security.session_secret_pass_phrase", false, false);
    if (node != nullptr && node->GetStringValue(ts)[0] != 0) return node->GetStringValue(ts);
  }
  return kBuiltInPassPhrase;
}

// The session key material: the MD5 digest, as hexadecimal text, of the SEA1 form of the
// pass phrase.
std::string SessionKeyText(ThreadStruct* ts) {
  std::string sea1 = Sea1Encode(SessionPassPhrase(ts));
  return std::string(MD5Hex(sea1.data(), static_cast<int64_t>(sea1.size())).text);
}

// One cipher context with its fetched cipher, freed on every path.
struct CipherContext {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* context = nullptr;
  ~CipherContext() {
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
  }
};

// Readies a context for the named cipher with the session key and IV; false when the
// cipher is unknown or cannot take them.
bool InitSessionCipher(ThreadStruct* ts, CipherContext& c, const char* cipherName, bool encrypt) {
  LoadCipherProviders();
  c.cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
  if (c.cipher == nullptr) return false;
  c.context = EVP_CIPHER_CTX_new();
  if (c.context == nullptr) return false;
  std::string keyText = SessionKeyText(ts);
  int keyLength = EVP_CIPHER_get_key_length(c.cipher);
  int ivLength = EVP_CIPHER_get_iv_length(c.cipher);
  if (keyLength > static_cast<int>(keyText.size()) || ivLength > static_cast<int>(sizeof(kSessionIV)))
    return false;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(keyText.data());
  return (encrypt ? EVP_EncryptInit_ex(c.context, c.cipher, nullptr, key, kSessionIV)
                  : EVP_DecryptInit_ex(c.context, c.cipher, nullptr, key, kSessionIV)) == 1;
}

[[noreturn]] void RaiseUnknownCipher(ThreadStruct* ts, const char* cipherName) {
  sstring message = sstring("Unknown cipher: '") + cipherName + "'";
  RAISE_MESSAGE(ts, EscapeForMessage(message).text);
}

}  // namespace

sstring scrypt_transform(ThreadStruct* ts, const char* text, const char* algorithm, bool encode) {
  if (strcmp(algorithm, "SEA1") == 0) {
    if (encode) return sstring(Sea1Encode(text).c_str());
    std::string plain;
    if (!Sea1Decode(text, plain)) return sstring("Invalid SEA1");
    return sstring(plain.data(), static_cast<int64_t>(plain.size()));
  }
  if (strcmp(algorithm, "Base64") == 0) {
    if (encode) RAISE_MESSAGE(ts, "Base64 encoding is not supported");
    size_t length = strlen(text);
    size_t capacity = static_cast<size_t>(Base64DecodedCapacity(static_cast<int64_t>(length)));
    unsigned char* buffer =
        static_cast<unsigned char*>(smalloc(ts, capacity, "allocating base64 decryption buffer"));
    int64_t decoded = Base64Decode(text, buffer);
    // A zero byte ends the text, as for every configuration string.
    sstring result(reinterpret_cast<const char*>(buffer),
                   static_cast<int64_t>(strnlen(reinterpret_cast<const char*>(buffer), static_cast<size_t>(decoded))));
    free(buffer);
    return result;
  }
  sstring message = sstring("Unknown encryption algorithm: '") + algorithm + "'";
  RAISE_MESSAGE(ts, EscapeForMessage(message).text);
}

sstring encode_stored_password(ThreadStruct* ts, const char* secret) {
  return scrypt_transform(ts, secret, "SEA1", true);
}

sstring decode_stored_password(ThreadStruct* ts, const char* stored) {
  std::string plain;
  if (!Sea1Decode(stored, plain) || plain.size() < kSea1MarkLength ||
      plain.compare(0, kSea1MarkLength, kSea1Mark) != 0)
    return sstring(stored);
  std::string secret = plain.substr(kSea1MarkLength);
  return sstring(secret.data(), static_cast<int64_t>(secret.size()));
}

sstring encrypt_session_secret(ThreadStruct* ts, const char* cipherName, const std::string& data) {
  if (data.empty()) RAISE_MESSAGE(ts, "Internal: attempt to encrypt 0 bytes of data");
  CipherContext c;
  if (!InitSessionCipher(ts, c, cipherName, true)) RaiseUnknownCipher(ts, cipherName);
  std::vector<unsigned char> out(data.size() + 32 + static_cast<size_t>(EVP_CIPHER_get_block_size(c.cipher)));
  int written = 0;
  if (EVP_EncryptUpdate(c.context, out.data(), &written, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1)
    RAISE_MESSAGE(ts, "Error on EVP_EncryptUpdate()");
  int finalBytes = 0;
  if (EVP_EncryptFinal_ex(c.context, out.data() + written, &finalBytes) != 1)
    RAISE_MESSAGE(ts, "Error on EVP_EncryptFinal()");
  return sstring(ToHex(out.data(), static_cast<size_t>(written + finalBytes)).c_str());
}

std::string decrypt_session_secret(ThreadStruct* ts, const char* cipherName, const char* hexText,
                                   bool raiseOnError) {
  std::string cipherText;
  if (!FromHex(hexText, strlen(hexText), cipherText) || cipherText.empty()) {
    if (raiseOnError) RAISE_MESSAGE(ts, "Error in EVP_DecryptUpdate()");
    return "***ERROR***";
  }
  CipherContext c;
  if (!InitSessionCipher(ts, c, cipherName, false)) {
    if (raiseOnError) RaiseUnknownCipher(ts, cipherName);
    return "***ERROR***";
  }
  std::vector<unsigned char> out(cipherText.size() + 32 + static_cast<size_t>(EVP_CIPHER_get_block_size(c.cipher)));
  int written = 0;
  if (EVP_DecryptUpdate(c.context, out.data(), &written, reinterpret_cast<const unsigned char*>(cipherText.data()),
                        static_cast<int>(cipherText.size())) != 1) {
    if (raiseOnError) RAISE_MESSAGE(ts, "Error in EVP_DecryptUpdate()");
    return "***ERROR***";
  }
  int finalBytes = 0;
  if (EVP_DecryptFinal_ex(c.context, out.data() + written, &finalBytes) != 1) {
    if (raiseOnError) RAISE_MESSAGE(ts, "Error in EVP_DecryptFinal_ex()");
    return "***ERROR***";
  }
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written + finalBytes));
}
