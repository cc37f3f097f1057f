/*
 * Finds the host name of an IPv4 address with a reverse DNS query, in two steps so that the caller
 * can wait in between. StartDNSLookup builds the query, picks a server, sends the query and
 * returns the open socket; ReadDNSResponse later reads from that socket, checks the answer and
 * returns the name. The socket carries the query's id and question from the first step to the
 * second, since an answer counts only when it echoes both. Which server is tried first depends on
 * a flag on the thread, which outlives a single lookup.
 */
#include "net/dns_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "net/get_hostname.h"
#include "net/unix_socket.h"

namespace {

// Process-wide, and atomic because lookups on several threads may read it while SetDNSServerPort
// writes it. It applies only to a server setting that names no port of its own.
std::atomic<uint16_t> dnsServerPort{53};

// A lookup's socket: the connection to the server and what the answer must echo.
class DNSLookupSocket : public UnixSocket {
 public:
  DNSLookupSocket(ThreadStruct* ts, const char* host, uint16_t port, bool datagram)
      : UnixSocket(ts, host, port, datagram, false, false) {}
  uint16_t queryId = 0;
  std::vector<uint8_t> question;  // the query's question section
};

// The category is worked out once, at the first call; C++ makes that first initialization of a
// local static safe between threads.
int CategoryN() {
  static const int category = DebugCategoryOfLetter('N');
  return category;
}
int Categoryn() {
  static const int category = DebugCategoryOfLetter('n');
  return category;
}
// Null without a thread or when the category gives no line, so callers test the pointer before
// they format anything. This also lets DecodeDNSAnswer run with a null ts, which it uses for
// nothing else.
std::ostream* DebugN(ThreadStruct* ts) { return ts != nullptr ? ts->DebugLine(CategoryN()) : nullptr; }
std::ostream* Debugn(ThreadStruct* ts) { return ts != nullptr ? ts->DebugLine(Categoryn()) : nullptr; }

// Null both when no profile is loaded and when the lookup finds no node, so each caller below
// supplies its own default: an empty text, UDP, or a time-out of 5.
ConfigNode* NetworkSetting(ThreadStruct* ts, const char* name) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) return nullptr;
  return profile->GetSubnode(ts, (std::string("network.") + name).c_str(), false, false);
}
std::string TextSetting(ThreadStruct* ts, const char* name) {
  ConfigNode* node = NetworkSetting(ts, name);
  return node != nullptr ? std::string(node->GetStringValue(ts)) : std::string();
}
bool UseTCP(ThreadStruct* ts) {
  ConfigNode* node = NetworkSetting(ts, "use_tcp_for_dns");
  return node != nullptr && node->GetBoolValue(ts);
}
int64_t TimeoutSetting(ThreadStruct* ts) {
  ConfigNode* node = NetworkSetting(ts, "dns_timeout");
  return node != nullptr ? node->GetIntValue(ts) : 5;
}

// The first IPv4 name server of the system's resolver configuration, or "".
std::string SystemNameServer() {
  struct __res_state state;
  // The state is local to this call, so the process's shared resolver state is not touched;
  // res_ninit expects it zeroed, and res_nclose must release it once the init has succeeded.
  memset(&state, 0, sizeof(state));
  if (res_ninit(&state) != 0) return std::string();
  std::string found;
  for (int i = 0; i < state.nscount && found.empty(); i++) {
    // IPv6 servers are passed over, as the sockets here are opened to IPv4 addresses only. With
    // none left the result is empty, which OpenServerSocket turns into a failed socket and
    // StartDNSLookup into a fallback on the secondary server.
    if (state.nsaddr_list[i].sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &state.nsaddr_list[i].sin_addr, text, sizeof(text)) != nullptr) found = text;
  }
  res_nclose(&state);
  return found;
}

// The server's address as dotted text without raising, or "" when it has none.
std::string ServerAddress(const std::string& server) {
  struct in_addr address;
  if (inet_pton(AF_INET, server.c_str(), &address) == 1) return server;
  // Text that has the form of a dotted quad but that inet_pton refused is no host name, so it is
  // not handed to the system's resolver.
  if (server.empty() || IsDottedQuad(server.c_str())) return std::string();
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // Restricting the family to AF_INET is what makes the cast of ai_addr to sockaddr_in below
  // valid. Only the first address of the list is used.
  hints.ai_family = AF_INET;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::string();
  char text[INET_ADDRSTRLEN] = {0};
  const auto* in = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr);
  std::string result;
  if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) result = text;
  freeaddrinfo(list);
  return result;
}

// A server setting "<host>" or "<host>:<port>" split into its host and port (the
// process's DNS port when none is given); false for a port that is no number 1-65535.
bool SplitServerSetting(const std::string& setting, std::string& host, uint16_t& port) {
  host = setting;
  port = dnsServerPort.load();
  const size_t colon = setting.rfind(':');
  if (colon == std::string::npos) return true;
  const std::string digits = setting.substr(colon + 1);
  // At most five digits are let through, so strtol cannot overflow and the range check below sees
  // the true value.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const long value = strtol(digits.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  host = setting.substr(0, colon);
  port = static_cast<uint16_t>(value);
  return true;
}

// A socket to the server; failed is set when it cannot be reached (a name without an
// address included: that must fail over, not raise).
DNSLookupSocket* OpenServerSocket(ThreadStruct* ts, const std::string& server, bool datagram) {
  std::string host;
  uint16_t port = 0;
  const std::string address = SplitServerSetting(server, host, port) ? ServerAddress(host) : std::string();
  if (address.empty()) {
    // Never returns null: a server without a usable address still yields a socket object, marked
    // failed, so the caller tests one flag for both kinds of failure. The caller owns the object
    // either way.
    auto* socket = new DNSLookupSocket(ts, "", dnsServerPort.load(), datagram);
    socket->failed = true;
    return socket;
  }
  return new DNSLookupSocket(ts, address.c_str(), port, datagram);
}

uint16_t RandomQueryId() {
  uint16_t id = 0;
  size_t got = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&id);
  // getrandom may be interrupted by a signal before it gives any bytes, so EINTR tries again;
  // other errors end the loop. A random id makes it unlikely that a late answer to another query
  // matches this one.
  while (got < sizeof(id)) {
    ssize_t n = getrandom(bytes + got, sizeof(id) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      break;
    }
  }
  return id;
}

// DNS numbers are big-endian: bytes 0x01 0x2C read as 300. Two bytes must be readable at p;
// callers check the length first.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Folds only A-Z, independent of the locale, as DNS names compare.
char LowerAscii(uint8_t c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); }

}  // namespace

// Port 0 restores the standard port 53.
void SetDNSServerPort(uint16_t port) { dnsServerPort.store(port == 0 ? 53 : port); }

std::vector<uint8_t> BuildDNSQuery(const char* address, uint16_t id) {
  std::vector<std::string> parts;
  const char* start = address;
  for (int i = 0; i < 3; i++) {
    const char* dot = strchr(start, '.');
    if (dot == nullptr) return {};
    parts.emplace_back(start, static_cast<size_t>(dot - start));
    start = dot + 1;
  }
  parts.emplace_back(start);
  // The 12-byte header: the id, flags with only "recursion desired" set, a question count of 1,
  // and zero for the three other counts. StartDNSLookup and DecodeDNSAnswer rely on the question
  // starting right after it, at byte 12.
  std::vector<uint8_t> query = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id & 0xFF), 0x01, 0x00, 0x00, 0x01,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  auto label = [&query](const std::string& text) {
    // A label holds at most 63 bytes; a longer part cannot be asked about.
    query.push_back(static_cast<uint8_t>(text.size()));
    query.insert(query.end(), text.begin(), text.end());
  };
  for (int i = 3; i >= 0; i--) {
    if (parts[static_cast<size_t>(i)].empty() || parts[static_cast<size_t>(i)].size() > 63) return {};
    label(parts[static_cast<size_t>(i)]);
  }
  label("in-addr");
  label("arpa");
  query.insert(query.end(), {0x00, 0x00, 0x0C, 0x00, 0x01});
  return query;
}

// Reads a possibly compressed name as dotted text. On success position moves past the name as it
// stands in the record, not to where a pointer led; on failure position is unchanged, but name may
// hold a part. The root name counts as a failure, so true means a non-empty name.
bool DecodeDNSName(const uint8_t* message, int64_t length, int64_t* position, std::string* name) {
  name->clear();
  int64_t pos = *position;
  if (pos < 0) return false;
  int64_t after = -1;
  int hops = 0;
  for (;;) {
    if (pos >= length) return false;
    const uint8_t byte = message[pos];
    if ((byte & 0xC0) != 0) {
      if (pos + 1 >= length) return false;
      // The lower 14 bits are an offset from the start of the message: bytes 0xC0 0x0C point to
      // 12, the first byte of the question. This is why callers pass the whole message and not
      // just a record.
      const int64_t target = ((byte & 0x3F) << 8) | message[pos + 1];
      // Only pointers back into the message: every hop moves to an earlier position,
      // so no chain can loop, and the hop count bounds the work.
      if (target >= pos || ++hops > kMaximumDNSPointerHops) return false;
      // Only the first pointer sets the end: the name occupies two bytes there, however many
      // further hops follow.
      if (after < 0) after = pos + 2;
      pos = target;
      continue;
    }
    if (byte == 0) {
      if (after < 0) after = pos + 1;
      break;
    }
    // The top two bits are clear here, so byte is a length of 1 to 63; the label must lie wholly
    // inside the message before its characters are read.
    if (pos + 1 + byte > length) return false;
    for (int64_t i = pos + 1; i <= pos + byte; i++) {
      if (message[i] < 32 || message[i] > 127) return false;
    }
    name->append(reinterpret_cast<const char*>(message + pos + 1), byte);
    name->push_back('.');
    if (name->size() > 999) return false;
    pos += 1 + byte;
  }
  if (name->empty()) return false;
  // Drops the dot added after the last label.
  name->pop_back();
  *position = after;
  return true;
}

// A name that cannot be decoded comes back as an empty string, not null, and leaves position where
// it was. The result is a temporary string of the thread.
const char* ReadDNSName(ThreadStruct* ts, const uint8_t* message, int64_t* position, int64_t length) {
  std::string name;
  if (!DecodeDNSName(message, length, position, &name)) name.clear();
  return ts->TempStrdup(name.c_str());
}

// Takes the name from the first PTR record of an answer that matches the query. The checks go from
// cheap to detailed, and every read is preceded by a length check; use name only when this returns
// true.
bool DecodeDNSAnswer(ThreadStruct* ts, const uint8_t* message, int64_t length, uint16_t id,
                     const uint8_t* question, int64_t questionLength, std::string* name) {
  if (length < 12) return false;
  if (Read16(message) != id) {
    if (std::ostream* out = DebugN(ts)) *out << "DNS response has the wrong ID; ignored\n";
    return false;
  }
  const bool isResponse = (message[2] & 0x80) != 0;
  const int rcode = message[3] & 0x0F;
  // Wants the response bit set, a result code of 0 and exactly one question, as the query had.
  if (!isResponse || rcode != 0 || Read16(message + 4) != 1) {
    if (std::ostream* out = DebugN(ts)) *out << "DNS response is no answer (rcode=" << rcode << ")\n";
    return false;
  }
  if (12 + questionLength > length) return false;
  for (int64_t i = 0; i < questionLength; i++) {
    // Case is ignored because a server may echo the name in other case. Folding cannot hide a
    // different label length: lengths are at most 63, below 'A' (65).
    if (LowerAscii(message[12 + i]) != LowerAscii(question[i])) {
      if (std::ostream* out = DebugN(ts)) *out << "DNS response does not echo the question; ignored\n";
      return false;
    }
  }
  const int answers = Read16(message + 6);
  if (std::ostream* out = DebugN(ts)) *out << "ANCOUNT=" << answers << "\n";
  int64_t pos = 12 + questionLength;
  std::string owner;
  for (int i = 1; i <= answers; i++) {
    if (std::ostream* out = DebugN(ts)) *out << "Examining answer " << i << "\n";
    if (!DecodeDNSName(message, length, &pos, &owner)) return false;
    // After the owner name come ten fixed bytes: type at 0, class at 2, time to live at 4 and data
    // length at 8. The data starts at 10.
    if (pos + 10 > length) return false;
    const uint16_t type = Read16(message + pos);
    const uint16_t rdLength = Read16(message + pos + 8);
    const int64_t dataStart = pos + 10;
    if (dataStart + rdLength > length) return false;
    if (std::ostream* out = DebugN(ts)) *out << "answer type=0x" << std::hex << type << std::dec << "\n";
    if (type == 12) {
      int64_t at = dataStart;
      if (!DecodeDNSName(message, length, &at, name)) return false;
      if (std::ostream* out = DebugN(ts)) *out << "DNS response included PTR value: " << *name << "\n";
      return true;
    }
    // A reverse zone may be delegated through a CNAME, with the PTR record following it in the
    // same answer, so the loop goes on to the next record.
    if (type == 5) {
      if (std::ostream* out = DebugN(ts)) *out << "DNS response included CNAME; skipping it\n";
    }
    pos = dataStart + rdLength;
  }
  if (std::ostream* out = DebugN(ts)) *out << "No A or PTR records found in DNS response\n";
  return false;
}

// Returns a socket the caller owns, with the query written to it, or null when the address cannot
// be asked about or no server could be opened.
PISocket* StartDNSLookup(ThreadStruct* ts, const char* address) {
  if (std::ostream* out = Debugn(ts)) *out << "Starting DNS lookup of " << address << "\n";
  if (strcmp(address, "0.0.0.0") == 0) {
    if (std::ostream* out = Debugn(ts)) *out << "Not trying to look up 0.0.0.0 with DNS\n";
    return nullptr;
  }
  const uint16_t id = RandomQueryId();
  std::vector<uint8_t> query = BuildDNSQuery(address, id);
  if (query.empty()) return nullptr;
  const bool datagram = !UseTCP(ts);
  std::string primary = TextSetting(ts, "dns_server");
  if (primary.empty()) {
    if (std::ostream* out = Debugn(ts)) *out << "No DNS server specified-- auto-detecting\n";
    primary = SystemNameServer();
    if (std::ostream* out = Debugn(ts)) *out << "Auto-detected DNS server: " << primary << "\n";
  }
  DNSLookupSocket* socket = nullptr;
  if (!ts->dnsPrimaryFailed) {
    socket = OpenServerSocket(ts, primary, datagram);
    if (std::ostream* out = DebugN(ts)) *out << "Opened socket to primary DNS server: " << primary << "\n";
  }
  // The order of the test matters: socket is null when the flag was already set, and is then not
  // looked at.
  if (ts->dnsPrimaryFailed || socket->failed) {
    if (std::ostream* out = Debugn(ts)) *out << "Failed to connect to primary DNS server: " << primary << "\n";
    // Stays set while the secondary server can be opened, so this thread's later lookups go
    // straight there instead of trying the primary each time.
    ts->dnsPrimaryFailed = true;
    const std::string secondary = TextSetting(ts, "secondary_dns_server");
    if (!secondary.empty()) {
      delete socket;
      socket = nullptr;
      if (std::ostream* out = Debugn(ts)) *out << "Falling back on secondary DNS server: " << secondary << "\n";
      socket = OpenServerSocket(ts, secondary, datagram);
    }
    if (socket == nullptr || socket->failed) {
      if (std::ostream* out = DebugN(ts)) *out << "Failed to connect to secondary DNS server: " << secondary << "\n";
      // With neither server usable the flag is cleared, so the next lookup starts again with the
      // primary.
      ts->dnsPrimaryFailed = false;
      delete socket;
      if (std::ostream* out = DebugN(ts)) *out << "DNS lookup failed-- no DNS servers answered\n";
      return nullptr;
    }
  }
  socket->queryId = id;
  socket->question.assign(query.begin() + 12, query.end());
  std::vector<uint8_t> message;
  if (!datagram) {
    // Over TCP a message is preceded by its length in two bytes: 0x00 0x28 for a query of 40.
    message.push_back(static_cast<uint8_t>(query.size() >> 8));
    message.push_back(static_cast<uint8_t>(query.size() & 0xFF));
  }
  message.insert(message.end(), query.begin(), query.end());
  // A query that could not be sent gets no answer; the caller's time-out ends it.
  socket->WriteBytes(ts, message.data(), static_cast<int64_t>(message.size()), true);
  socket->timeout = TimeoutSetting(ts);
  return socket;
}

// Reads and decodes the answer to a query from StartDNSLookup; null means no name was found. The
// socket is closed but not deleted, so the object stays with the caller.
const char* ReadDNSResponse(ThreadStruct* ts, PISocket* socket) {
  auto* lookup = dynamic_cast<DNSLookupSocket*>(socket);
  if (lookup == nullptr || lookup->failed) {
    if (socket != nullptr) socket->Close();
    return nullptr;
  }
  const bool tcp = !lookup->datagram;
  // A UDP answer without EDNS holds at most 512 bytes; over TCP the length prefix says
  // how much belongs to the message, and it may arrive in pieces.
  std::vector<uint8_t> buffer(tcp ? 65537 : 1000);
  int64_t count = lookup->Read(buffer.data(), static_cast<int64_t>(buffer.size()));
  if (tcp) {
    // Reads on until the prefix and the bytes it announces are there: a prefix of 80 needs 82
    // bytes in all. With a single byte so far the bound is 2, which completes the prefix first.
    while (count > 0 && count < 2 + (count >= 2 ? Read16(buffer.data()) : 0)) {
      const int64_t more = lookup->Read(buffer.data() + count, static_cast<int64_t>(buffer.size()) - count);
      if (more <= 0) break;
      count += more;
    }
  }
  lookup->Close();
  if (std::ostream* out = DebugN(ts)) *out << "Read " << count << " bytes of data on DNS socket\n";
  if (ts->GetDebugStream(CategoryN()) != nullptr) {
    std::ostream* out = ts->GetDebugStream(0);
    *out << "Response: ";
    for (int64_t i = 0; i < count; i++) {
      *out << i << ":" << static_cast<int>(buffer[static_cast<size_t>(i)]);
      if (buffer[static_cast<size_t>(i)] >= 32 && buffer[static_cast<size_t>(i)] <= 127)
        *out << "(" << static_cast<char>(buffer[static_cast<size_t>(i)]) << ")";
      *out << " ";
    }
    *out << "\n";
  }
  const uint8_t* message = buffer.data();
  int64_t length = count;
  if (tcp) {
    if (count < 2) return nullptr;
    message += 2;
    // Bytes past the announced length are left out, and a message cut short is decoded only as far
    // as it arrived.
    length = std::min<int64_t>(count - 2, Read16(buffer.data()));
  }
  std::string name;
  if (!DecodeDNSAnswer(ts, message, length, lookup->queryId, lookup->question.data(),
                       static_cast<int64_t>(lookup->question.size()), &name))
    return nullptr;
  return ts->TempStrdup(name.c_str());
}
