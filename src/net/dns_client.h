// The reverse DNS client: PTR queries for dotted IPv4 addresses, sent without waiting
// (StartDNSLookup) and answered later on the lookup's own socket (ReadDNSResponse), so
// that log reading can keep many lookups in flight. Standard DNS over UDP, or over TCP
// with the two-byte length prefix when the profile's network.use_tcp_for_dns is set.
//
// Every query carries a fresh random ID; an answer counts only when its ID matches, it
// is a response, its RCODE is 0 and it echoes the question. The UDP socket is connected
// to the server, so the kernel drops datagrams from anybody else. Names in answers are
// decoded iteratively with a bound on compression pointers (each must point back), and
// every read is checked against the received length.
//
// The settings are read from the current profile at every call: network.dns_server
// (empty: the first IPv4 name server of the system's resolver configuration),
// network.secondary_dns_server, network.use_tcp_for_dns and network.dns_timeout. A
// server is a name or address, optionally followed by ":" and a port (53 otherwise).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ThreadStruct;
class PISocket;

// Sends the PTR query for the address and returns the open lookup socket (its timeout
// is network.dns_timeout), or null: for "0.0.0.0", a text with fewer than three dots,
// or when no DNS server could be reached.
PISocket* StartDNSLookup(ThreadStruct* ts, const char* address);

// Reads the answer on a socket from StartDNSLookup (waiting at most its timeout) and
// closes it; the host name (thread's temporary strings), or null when no usable name
// came. The caller deletes the socket.
const char* ReadDNSResponse(ThreadStruct* ts, PISocket* socket);

// Decodes the domain name at *position of the message (starting at the DNS header) and
// moves *position past it; the name in the thread's temporary strings, "" when it is
// malformed (then *position is unspecified).
const char* ReadDNSName(ThreadStruct* ts, const uint8_t* message, int64_t* position, int64_t length);

// ---- The message format, without sockets (the client, tests and fuzzing use these) ----

// The query message for the address (no TCP prefix), or empty for a text with fewer
// than three dots. The labels are the texts between the dots, as they stand.
std::vector<uint8_t> BuildDNSQuery(const char* address, uint16_t id);

// The name at *position as DecodeDNSName reads it: true with the name (labels joined
// by "."), false when it is malformed: a read past the data, a label character outside
// 32 to 127, a name longer than 999 characters, a pointer that does not point back or
// more than kMaximumDNSPointerHops pointers, or no label at all.
constexpr int kMaximumDNSPointerHops = 32;
bool DecodeDNSName(const uint8_t* message, int64_t length, int64_t* position, std::string* name);

// The host name an answer gives for the query (ID and question section as sent, the
// question section being the bytes after the 12-byte header), or false. ts may be null
// (no debug lines).
bool DecodeDNSAnswer(ThreadStruct* ts, const uint8_t* message, int64_t length, uint16_t id,
                     const uint8_t* question, int64_t questionLength, std::string* name);

// The port DNS servers are reached on: 53. Tests and benchmarks that run a DNS server
// of their own on loopback point the client at its port; 0 restores 53.
void SetDNSServerPort(uint16_t port);
