/*
 * Turns the text of a server preference into scheme, host and port by stripping the scheme and one
 * trailing slash, splitting at the first colon and checking what remains; a separate textual test,
 * without any name lookup, recognises loopback hosts.
 */
#include "control/server_address.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "core/numbers.h"

sstring ServerAddress::HostAndPort() const { return host + ":" + DecimalText(static_cast<int64_t>(port)); }

bool ParseServerAddress(const sstring& text, ServerAddress& address) {
  std::string rest(text.text);
  // Starts from the defaults (no TLS, port 80). The host is stored last, so a false result leaves
  // it empty, though tls and port may already have changed.
  address = ServerAddress();
  if (strncasecmp(rest.c_str(), "https://", 8) == 0) {
    address.tls = true;
    address.port = 443;
    rest = rest.substr(8);
  } else if (strncasecmp(rest.c_str(), "http://", 7) == 0) {
    rest = rest.substr(7);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  // A second colon ends up among the digits and is refused, so "[::1]" does not parse.
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    host = rest.substr(0, colon);
    std::string digits = rest.substr(colon + 1);
    // Five digits give at most 99999, so the sum cannot overflow before the range check.
    if (digits.empty() || digits.size() > 5) return false;
    uint32_t port = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return false;
    address.port = static_cast<uint16_t>(port);
  }
  // A host name or a dotted address: letters, digits, "-" and ".", nothing that could
  // carry a path, a user or a second address.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  address.host = host.c_str();
  return true;
}

bool IsLoopbackHost(const sstring& host) {
  if (strcasecmp(host.text, "localhost") == 0) return true;
  // 127.a.b.c, each part a number of at most three digits no larger than 255.
  const char* p = host.text;
  if (strncmp(p, "127.", 4) != 0) return false;
  int parts = 0;
  while (*p) {
    int value = 0, digits = 0;
    // Stopping after four digits bounds value, yet still lets "0001" be refused as too long.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      value = value * 10 + (*p - '0');
      p++;
      digits++;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    parts++;
    if (*p == '.') {
      p++;
      if (*p == 0) return false;
    } else if (*p != 0) {
      return false;
    }
  }
  // The leading 127 counts as a part, so "127.1" gives 2 and is refused.
  return parts == 4;
}
