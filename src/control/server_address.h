// The address of a server the program itself reaches out to (the update server, the
// usage-report server), as a preference gives it: "https://<host>[:<port>]",
// "http://<host>[:<port>]", or "<host>[:<port>]" for plain HTTP. A trailing "/" is
// allowed; a path, a user part, a query or anything the host may not hold is not.
#pragma once

#include <cstdint>

#include "core/sstring.h"

struct ServerAddress {
  bool tls = false;
  sstring host;
  uint16_t port = 80;
  // "<host>:<port>", as HTTPSession takes it.
  sstring HostAndPort() const;
};

// False when the text is not such an address (also when empty).
bool ParseServerAddress(const sstring& text, ServerAddress& address);

// True for "localhost" and the addresses 127.x.y.z: a server on this machine, reached
// without leaving it.
bool IsLoopbackHost(const sstring& host);
