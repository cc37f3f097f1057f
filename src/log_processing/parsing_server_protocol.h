// The line protocol between a parsing-server feeder (the master) and a parsing server:
// the pieces that both sides must read and write alike. What each side does with them
// lives in parsing_server.cpp (server) and parsing_server_feeder.cpp (master).
//
// After the greeting the master authenticates with "AUTH <token>": a spawned server's
// token is made fresh for each run and reaches the child through its environment
// (kParsingServerTokenVariable); a server started by hand takes the profile's
// log.processing.distributed.server_secret, and the master sends the secret of the
// listed server. A server without a token does not start; a wrong token closes the
// connection.
//
// Before the result line of a request ("PARSED ...") the server may send lines
// "WARNING <text>": the warnings of the lines it rejected (a value that cannot be
// stored), which the master reports as its own.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/sstring.h"

class PISocket;
class ThreadStruct;

// A debug line of the parsing server or its master: of category 't' unless another
// letter is given; null when that category is off.
std::ostream* ParsingServerDebug(ThreadStruct* ts, char letter = 't');

inline constexpr const char* kParsingServerGreeting = "200 Quorlin Parsing Server protocol v1.0";
inline constexpr const char* kParsingServerTokenVariable = "QUORLIN_PARSING_SERVER_TOKEN";
// The largest block or body either side accepts (the length is read as a signed 32-bit
// number).
inline constexpr int64_t kParsingServerMaximumLength = 2147483647;

// What one request gives back: the reply body (item sections and records), the warnings
// about its rejected lines, its counters, and the error that ended its parsing.
// The item texts of one field as a parsing thread gives them: item j (1 to count) is
// the text that ends at ends[j - 1], followed by a NUL, and starts after the NUL of the
// one before.
// The stored texts of a field's items first to count (each ends in a NUL; item j's text
// ends at ends[j - first]). A parsing thread keeps its numbers from block to block, so
// a block names only the items that are new since the thread's blocks before it.
struct ParsedItems {
  int64_t databaseFieldNum = 0;
  int64_t first = 1;
  int64_t count = 0;
  std::string texts;
  std::vector<size_t> ends;
};
struct ParsedBlock {
  std::string body;
  // A parsing thread's records as values in place of the body: per record, two cells
  // the master fills (the row's load order and rebuild mark), then per main-table field
  // in order, the seconds first for a date/time field, then the integer, the double's
  // bits, the item number (the thread's own) or the offset of the text in strings.
  bool binary = false;
  int64_t records = 0;
  std::vector<int64_t> cells;
  std::string strings;
  std::vector<ParsedItems> items;
  // Per cell of a record, the least and the greatest value it holds over the block's
  // rows (empty: not worked out), which the thread works out while its cells are in its
  // own cache: a column that holds nothing outside what it takes is checked by them
  // alone, and the merge need not read its cells.
  std::vector<int64_t> cellLowest;
  std::vector<int64_t> cellHighest;
  // Whether the thread numbered its items afresh for this block: the numbers of its
  // earlier blocks then mean nothing any more.
  bool itemsRestarted = true;
  // Shown on a debug line when the build ends: whether the thread started afresh because
  // what it kept had outgrown its bound, and the fields it numbered afresh while keeping
  // the others.
  bool itemsRestartedAtBound = false;
  int64_t fieldsRenumbered = 0;
  std::vector<sstring> warnings;
  int64_t lines = 0;
  int64_t rawBytes = 0;
  int64_t dataBytes = 0;
  bool failed = false;
  sstring error;
};
// The info block of a LOG request line: the four values as configuration text with
// every LF written as backslash n.
struct ParsingServerInfo {
  sstring pathname;
  sstring action;
  sstring outputFile;
  int64_t servernum = 0;
  bool hasAction = false;
  bool hasOutputFile = false;
  // Beside the four keys every server reads: how many format lines stand in front of
  // the block, and whether the data is CSV (a CSV header is recognised by its place).
  int64_t formatLineCount = 0;
  bool logDataIsCSV = false;
  // The global date in force where the block begins: lines dated only by an earlier
  // "#Date:" line (or date line) get their date on whichever server parses them.
  sstring globalDate;
  bool hasGlobalDate = false;
};
sstring EncodeParsingServerInfo(ThreadStruct* ts, const ParsingServerInfo& info);
// Reads the text back; a missing pathname raises the configuration lookup error.
ParsingServerInfo DecodeParsingServerInfo(ThreadStruct* ts, const sstring& text);

// One request line as the server reads it.
enum class ParsingServerRequestKind { kGoodbye, kQuit, kLogAt, kLog, kInvalid };
struct ParsingServerRequest {
  ParsingServerRequestKind kind = ParsingServerRequestKind::kInvalid;
  sstring pathname;      // LOG AT
  int64_t length = 0;    // LOG
  bool hasInfo = false;  // LOG: an info block follows the length
  sstring info;
};
// peerClosed: the connection ended before a line came (that counts as GOODBYE).
ParsingServerRequest ClassifyParsingServerRequest(const sstring& line, bool peerClosed);

// The leading decimal digits as a signed 32-bit number: no digits give 0, and digits
// past the range are refused (-1).
int64_t ParseProtocolLength(const char* text);

// The numbers of a "PARSED <body length> <lines> <raw bytes> <data bytes>" line
// (trailing CR LF allowed). A missing number raises "Invalid format of PARSED line".
struct ParsedResultLine {
  int64_t bodyLength = 0;
  int64_t lines = 0;
  int64_t rawBytes = 0;
  int64_t dataBytes = 0;
};
ParsedResultLine ParseParsedResultLine(ThreadStruct* ts, const sstring& line);

// Values of unnormalized strings cross the wire in a record: tab, LF, CR and "%" are
// written as %09, %0A, %0D and %25 and read back by the master.
void AppendPercentEncodedValue(std::string& out, const char* text);
// Decodes in place (the text only shrinks); returns the new length.
size_t PercentDecodeValueInPlace(char* text, size_t length);

// The output file a server writes: "-<servernum>" before the last "." of the name, or
// at its end when it has no ".".
sstring ServerOutputFileName(const sstring& name, int64_t servernum);

// A fresh random token (hex) from the operating system's generator.
sstring NewParsingServerToken(ThreadStruct* ts);
// Compares without leaking where they differ.
bool ParsingServerTokensEqual(std::string_view a, std::string_view b);

// How long a server gives a new connection to authenticate, and a master gives a server
// to greet it and take its token, in milliseconds: the profile's
// log.processing.distributed.authentication_timeout (seconds, fractions allowed), else
// 10 seconds.
int64_t ParsingServerAuthenticationTimeout(ThreadStruct* ts);

// The master's side. A server that has gone is named in the errors as "Parsing server
// at [<host>:<port>] closed the connection unexpectedly " followed by when, the step the
// conversation was at ("while parsing ...").
//
// Sends the text and CR LF; a connection that takes no more raises.
void SendLineToParsingServer(ThreadStruct* ts, PISocket* socket, const std::string& text, const std::string& when);
// One reply that must begin with one of the expected texts. A server that closed the
// connection, said nothing within the socket's time-out or never ended its reply raises
// an error that says so; any other reply raises
// $lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE (param1 "SPS", param2 the reply).
sstring ExpectParsingServerReply(ThreadStruct* ts, PISocket* socket, std::initializer_list<const char*> expected,
                                 const std::string& when);
