/*
 * Turns host names into IPv4 addresses and back with the system's blocking resolver calls, and
 * combines both directions to complete a short host name. The local domain takes a round trip: own
 * host name to address, address back to full name, then the text from its first dot. The canonical
 * name borrows that domain when the host has no dot and falls back to an address when there is
 * none. No answers are kept here, so a repeated question goes to the resolver again. A failed
 * forward lookup of a caller's name raises; a failed reverse lookup gives the address back.
 */
#include "net/get_hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/local_ip_address.h"
#include "net/networking.h"

namespace {

// The names whose trailing dot a published host name loses.
const char* const kTrailingDotDomains[] = {".com.", ".org.", ".net.", ".edu.", ".mil.", ".gov."};

// The first IPv4 address of the name, or false.
bool FirstIPv4Address(const char* hostname, sstring& dotted) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  // An empty name fails here without asking the resolver. On this path there is no list to free,
  // and dotted keeps its old value.
  if (hostname[0] == 0 || getaddrinfo(hostname, nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (struct addrinfo* a = list; a != nullptr && !found; a = a->ai_next) {
    if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) == nullptr) continue;
    dotted = text;
    found = true;
  }
  freeaddrinfo(list);
  return found;
}

// True when the current profile asks that addresses are never looked up.
bool NeverLookUpAddresses(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  // Without a current profile, or without the option in it, lookups are allowed.
  if (profile == nullptr) return false;
  ConfigNode* option = profile->GetSubnode(ts, "network.never_look_up_ip_numbers", false, false);
  return option != nullptr && option->GetBoolValue(ts);
}

}  // namespace

bool IsDottedQuad(const char* text) {
  // Four numbers 0-255 in their plain decimal form: anything looser ("10.9.8.257",
  // "0.0.0.168364289", "010.1.1.1") reads as the number of another address and would
  // take over that address's name in the IP-number cache.
  const char* p = text;
  for (int part = 0; part < 4; part++) {
    // The dot is required before parts two to four only, and the test also steps past it.
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    int value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      // Stopping at the fourth digit keeps value at 999 or less, so a long run of digits cannot
      // overflow it.
      if (++digits > 3) return false;
      value = value * 10 + (*p - '0');
    }
    // p stands just past the part, so p[-digits] is its first digit: "0" passes with one digit,
    // while "00" and "010" fail.
    if (value > 255 || (digits > 1 && p[-digits] == '0')) return false;
  }
  return *p == 0;
}

sstring LookUpHostAddress(ThreadStruct* ts, const char* hostname) {
  InitializeNetworking(ts);
  sstring dotted;
  if (FirstIPv4Address(hostname, dotted)) return dotted;
  // The parameter is set before the raise, which leaves the function; that is why no return
  // follows.
  SetErrorParameter(ts, 1, sstring(hostname));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_HOSTNAME");
}

sstring ResolveHostnameToIP(ThreadStruct* ts, const char* host) {
  if (IsDottedQuad(host)) return sstring(host);
  return LookUpHostAddress(ts, host);
}

sstring LookUpHostnameOfIPNumber(ThreadStruct* ts, const char* address) {
  if (NeverLookUpAddresses(ts)) return sstring(address);
  InitializeNetworking(ts);
  struct sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  // A text that inet_pton does not accept comes back unchanged, like an address without a name.
  if (inet_pton(AF_INET, address, &in.sin_addr) != 1) return sstring(address);
  char name[NI_MAXHOST];
  // NI_NAMEREQD makes getnameinfo fail when there is no name; without it the call would succeed
  // with the address as text.
  if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&in), sizeof(in), name, sizeof(name),
                  nullptr, 0, NI_NAMEREQD) != 0) {
    return sstring(address);
  }
  sstring result(name);
  result.TrimTrailingWhitespace();
  for (int64_t i = 0; result.text[i] != 0; i++) {
    char c = result.text[i];
    // Only A to Z are changed, by arithmetic, so the result does not depend on the process's
    // locale.
    if (c >= 'A' && c <= 'Z') result.text[i] = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

sstring GetLocalHostname(ThreadStruct* ts) {
  InitializeNetworking(ts);
  char name[99];
  // A name that does not fit may be cut without a terminator, so a buffer with no NUL in it counts
  // as a failure.
  if (gethostname(name, sizeof(name)) != 0 || memchr(name, 0, sizeof(name)) == nullptr) {
    int error = errno != 0 ? errno : ENAMETOOLONG;
    if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('e'))) {
      *out << "gethostname returned " << error << "\n";
      if ((out = ts->DebugLine(DebugCategoryOfLetter('e')))) *out << "strerror(err): " << ErrnoText(error) << "\n";
    }
    return sstring("(unresolvable)");
  }
  return sstring(name);
}

sstring GetLocalDomainSuffix(ThreadStruct* ts) {
  sstring hostname = GetLocalHostname(ts);
  // A machine whose own name has no address cannot tell its domain.
  sstring address;
  if (IsDottedQuad(hostname.text)) {
    address = hostname;
  } else if (!FirstIPv4Address(hostname.text, address)) {
    return sstring();
  }
  // A host name that is itself an address ends here; otherwise its first dot would pass for the
  // start of a domain.
  if (hostname == address) return sstring();
  sstring fullName = LookUpHostnameOfIPNumber(ts, address.text);
  int64_t dot = fullName.FindChar('.');
  if (dot < 0) return sstring();
  // The dot is kept: "box.example.com" gives ".example.com", ready to be appended to a bare name.
  return fullName.SubstringFrom(dot);
}

sstring GetCanonicalHostname(ThreadStruct* ts, const char* host) {
  sstring text(host);
  if (IsDottedQuad(host)) return text;
  // A name that already has a dot, even just a final one, is neither extended nor looked up.
  if (!text.ContainsChar('.')) {
    sstring suffix = GetLocalDomainSuffix(ts);
    if (suffix.StartsWithChar('.')) {
      text += suffix;
    } else if (!suffix.IsEmpty()) {
      text += ".";
      text += suffix;
    }
  }
  // Still no dot means that no domain was found. The address takes the name's place, and a name
  // that does not resolve raises from here.
  if (!text.ContainsChar('.')) text = ResolveHostnameToIP(ts, text.text);
  for (const char* ending : kTrailingDotDomains) {
    if (text.EndsWith(ending)) {
      // Only the last character goes: "box.example.com." becomes "box.example.com".
      text = text.Substring(0, text.length - 1);
      break;
    }
  }
  return text;
}
