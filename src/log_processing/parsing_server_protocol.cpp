/*
 * Turns the messages between a parsing-server master and its servers into text and back, and holds
 * the small helpers both sides need. Encoders and decoders come in pairs that must change
 * together: the info block of a LOG request, and percent-encoded values inside records. Request
 * and result lines are only parsed here, while sending a line and waiting for its reply work on a
 * socket and raise an error naming the server when the connection fails. Nothing is kept between
 * calls; a caller passes in the thread, the socket and the text.
 */
#include "log_processing/parsing_server_protocol.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "net/pisocket.h"
#include "net/server_response.h"

namespace {

// The node is deleted when the scope ends, also when parsing it raised.
struct NodeHolder {
  ThreadStruct* ts;
  ConfigNode* node;
  ~NodeHolder() {
    if (node != nullptr) delete_ConfigNode(ts, node);
  }
};

}  // namespace

std::ostream* ParsingServerDebug(ThreadStruct* ts, char letter) { return ts->DebugLine(DebugCategoryOfLetter(letter)); }

// Builds a temporary node, prints it as configuration text and folds that onto one line, since the
// request is read line by line. The key names must match those looked up in
// DecodeParsingServerInfo.
sstring EncodeParsingServerInfo(ThreadStruct* ts, const ParsingServerInfo& info) {
  NodeHolder holder{ts, new_ConfigNode_named(ts, nullptr, "info")};
  config_set_sstring(ts, holder.node, "pathname", info.pathname);
  config_set_sstring(ts, holder.node, "action", info.action);
  config_set_sstring(ts, holder.node, "output_file", info.outputFile);
  config_set_integer(ts, holder.node, "servernum", info.servernum);
  config_set_integer(ts, holder.node, "format_lines", info.formatLineCount);
  config_set_bool(ts, holder.node, "log_data_is_csv", info.logDataIsCSV);
  // Written only when a date is in force, because the decoder takes the mere presence of the key
  // as hasGlobalDate.
  if (info.hasGlobalDate) config_set_sstring(ts, holder.node, "global_date", info.globalDate);
  sstring text = holder.node->ToConfigString(ts, sstring(), false, false);
  std::string out;
  for (const char* p = text.text; *p != 0; p++) {
    if (*p == '\n') {
      out += "\\n";
    } else {
      out += *p;
    }
  }
  return sstring(out.c_str());
}

// Undoes the line folding first and then lets the configuration parser read the result, so escapes
// other than backslash n are left for that parser.
ParsingServerInfo DecodeParsingServerInfo(ThreadStruct* ts, const sstring& text) {
  std::string decoded;
  for (const char* p = text.text; *p != 0; p++) {
    if (p[0] == '\\' && p[1] == '\\') {
      // A backslash of a value, which the configuration text writes doubled: kept as it
      // is, so that a value holding a backslash and an "n" (a Windows path) is not read
      // as holding a line end.
      decoded += "\\\\";
      // Steps over the second backslash too; otherwise it could pair with a following "n" and be
      // taken for a line end.
      p++;
    } else if (p[0] == '\\' && p[1] == 'n') {
      decoded += '\n';
      p++;
    } else {
      decoded += *p;
    }
  }
  NodeHolder holder{ts, new_ConfigNode_named(ts, nullptr, "info")};
  ParseConfigText(ts, holder.node, decoded.c_str(), "info", CFG_MODE_NO_NAME_CHECK);
  // The text may hold the group itself ("info = { ... }") or only its entries.
  ConfigNode* values = holder.node;
  // An "info" group that is absent or has no entries leaves values at the outer node, so the
  // lookups below work for both forms.
  if (ConfigNode* inner = holder.node->GetSubnode(ts, "info", false, false, false, false);
      inner != nullptr && inner->NumNodes(ts) > 0)
    values = inner;
  ParsingServerInfo info;
  info.pathname = sstring(values->GetSubnode(ts, "pathname")->GetStringValue(ts));
  // The optional keys are looked up with a null result allowed; a missing one keeps the default of
  // its field, and its has flag, where it has one, stays false.
  if (ConfigNode* node = values->GetSubnode(ts, "action", false, false, false, false)) {
    info.action = sstring(node->GetStringValue(ts));
    info.hasAction = true;
  }
  if (ConfigNode* node = values->GetSubnode(ts, "output_file", false, false, false, false)) {
    info.outputFile = sstring(node->GetStringValue(ts));
    info.hasOutputFile = true;
  }
  if (ConfigNode* node = values->GetSubnode(ts, "servernum", false, false, false, false))
    info.servernum = strtoll(node->GetStringValue(ts), nullptr, 10);
  if (ConfigNode* node = values->GetSubnode(ts, "format_lines", false, false, false, false))
    info.formatLineCount = strtoll(node->GetStringValue(ts), nullptr, 10);
  if (ConfigNode* node = values->GetSubnode(ts, "log_data_is_csv", false, false, false, false))
    info.logDataIsCSV = node->GetBoolValue(ts);
  if (ConfigNode* node = values->GetSubnode(ts, "global_date", false, false, false, false)) {
    info.globalDate = sstring(node->GetStringValue(ts));
    info.hasGlobalDate = true;
  }
  return info;
}

int64_t ParseProtocolLength(const char* text) {
  int64_t value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; p++) {
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value never exceeds the limit by more than one digit and cannot
    // overflow 64 bits however long the digits run. 2147483647 passes, 2147483648 gives -1.
    if (value > kParsingServerMaximumLength) return -1;
  }
  return value;
}

// A line that matches no known request keeps the default kind, kInvalid. QUIT and GOODBYE must
// match the whole line, so the line end has to be gone already.
ParsingServerRequest ClassifyParsingServerRequest(const sstring& line, bool peerClosed) {
  ParsingServerRequest request;
  if (peerClosed) {
    request.kind = ParsingServerRequestKind::kGoodbye;
    return request;
  }
  if (strcmp(line.text, "QUIT") == 0) {
    request.kind = ParsingServerRequestKind::kQuit;
    return request;
  }
  if (strcmp(line.text, "GOODBYE") == 0) {
    request.kind = ParsingServerRequestKind::kGoodbye;
    return request;
  }
  if (strncmp(line.text, "LOG ", 4) != 0) return request;
  // Tested before the length, because "AT" has no digits and would otherwise be read as a LOG of
  // length 0.
  if (line.text[4] == 'A' && line.text[5] == 'T') {
    request.kind = ParsingServerRequestKind::kLogAt;
    // Skips the one character after "AT": "LOG AT /a/b" gives "/a/b", and a bare "LOG AT" gives an
    // empty pathname.
    request.pathname = line.text[6] != 0 ? sstring(line.text + 7) : sstring();
    return request;
  }
  request.kind = ParsingServerRequestKind::kLog;
  request.length = ParseProtocolLength(line.text + 4);
  if (request.length < 0) request.kind = ParsingServerRequestKind::kInvalid;
  // The first space after the length starts the info text, which runs to the end of the line and
  // may hold spaces itself. "LOG 120 info" gives length 120 and info "info".
  if (const char* space = strchr(line.text + 4, ' ')) {
    request.hasInfo = true;
    request.info = sstring(space + 1);
  }
  return request;
}

ParsedResultLine ParseParsedResultLine(ThreadStruct* ts, const sstring& line) {
  // Does not return: the code after each call relies on that, such as the p++ that follows a
  // failed strchr.
  auto invalid = [&]() { RAISE_ESCAPED_MESSAGE(ts, std::string("Invalid format of PARSED line: ") + line.text); };
  if (strncmp(line.text, "PARSED ", 7) != 0) invalid();
  ParsedResultLine result;
  const char* p = line.text + 7;
  int64_t* targets[] = {&result.bodyLength, &result.lines, &result.rawBytes, &result.dataBytes};
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      p = strchr(p, ' ');
      if (p == nullptr) invalid();
      p++;
    }
    // strtoll would skip blanks and accept a sign, so a digit is demanded first; two spaces in a
    // row are therefore refused.
    if (*p < '0' || *p > '9') invalid();
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(p, &end, 10);
    // On overflow strtoll returns a clamped number and reports it only through errno, which is why
    // errno is cleared before the call.
    if (errno != 0 || value < 0) invalid();
    *targets[i] = value;
  }
  if (result.bodyLength > kParsingServerMaximumLength) invalid();
  return result;
}

void AppendPercentEncodedValue(std::string& out, const char* text) {
  for (const char* p = text; *p != 0; p++) {
    switch (*p) {
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      // The percent sign is encoded as well, so a value that already holds the text "%09" comes
      // back as that text and not as a tab: it travels as "%2509".
      case '%': out += "%25"; break;
      default: out += *p; break;
    }
  }
}

// One pass with a write position that never overtakes the read position, which is what makes
// decoding in place possible. A decoded "%" is not looked at again, and a "%" without two hex
// digits after it is copied as it stands.
size_t PercentDecodeValueInPlace(char* text, size_t length) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  size_t out = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] == '%' && i + 2 < length) {
      int high = hex(text[i + 1]);
      int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        text[out++] = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    text[out++] = text[i];
  }
  // The terminator is written only if something shrank; at full length text[out] would lie outside
  // the given range.
  if (out < length) text[out] = 0;
  return out;
}

// With servernum 3, "out.log" becomes "out-3.log", while "logs.d/out" becomes "logs.d/out-3".
sstring ServerOutputFileName(const sstring& name, int64_t servernum) {
  std::string text(name.text);
  std::string suffix = "-" + std::to_string(servernum);
  // Only a dot in the last path component starts an extension.
  size_t slash = text.rfind('/');
  size_t dot = text.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return sstring((text + suffix).c_str());
  return sstring((text.substr(0, dot) + suffix + text.substr(dot)).c_str());
}

sstring NewParsingServerToken(ThreadStruct* ts) {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 32 are there; they make 64 hex digits.
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      RAISE_MESSAGE(ts, "Internal: the system's random number generator failed");
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return sstring(text.c_str());
}

// Gathers the differences of all compared bytes in diff without stopping at the first one.
// Different lengths set diff from the start, and two empty tokens count as unequal.
bool ParsingServerTokensEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0 && !a.empty();
}

int64_t ParsingServerAuthenticationTimeout(ThreadStruct* ts) {
  const int64_t kDefaultMilliseconds = 10000;
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  ConfigNode* node = profile != nullptr ? profile->GetSubnode(ts, "log.processing.distributed.authentication_timeout",
                                                               false, false, false, false)
                                        : nullptr;
  if (node == nullptr) return kDefaultMilliseconds;
  char* end = nullptr;
  double seconds = strtod(node->GetStringValue(ts), &end);
  // A day at most: the wait only covers a greeting and one short line.
  if (end == nullptr || *end != 0 || !(seconds > 0) || seconds > 86400) return kDefaultMilliseconds;
  int64_t milliseconds = static_cast<int64_t>(seconds * 1000);
  // A tiny positive setting such as 0.0004 seconds truncates to 0 milliseconds and is raised to 1.
  return milliseconds > 0 ? milliseconds : 1;
}

namespace {

std::string ParsingServerName(PISocket* socket) {
  return "Parsing server at [" + std::string(socket->host.text) + ":" + std::to_string(socket->port) + "]";
}

}  // namespace

void SendLineToParsingServer(ThreadStruct* ts, PISocket* socket, const std::string& text, const std::string& when) {
  std::string line = text + "\r\n";
  if (!socket->WriteBytes(ts, line.data(), static_cast<int64_t>(line.size()), false))
    RAISE_ESCAPED_MESSAGE(ts, ParsingServerName(socket) + " closed the connection unexpectedly " + when);
}

sstring ExpectParsingServerReply(ThreadStruct* ts, PISocket* socket, std::initializer_list<const char*> expected,
                                 const std::string& when) {
  // Every reply is taken, so that a missing one can be told from a wrong one.
  sstring reply = ReadExpectedServerResponse(ts, socket, "SPS", false, "");
  // An empty reply stands for three failures, told apart by the socket's state: the peer closed,
  // the time-out passed, or, with neither, the line outgrew maximumLineLength. A close is tested
  // first and so wins over a time-out.
  if (reply.IsEmpty()) {
    std::string what = " closed the connection unexpectedly ";
    if (!socket->remoteClose && socket->timedOut) {
      what = " did not answer within " + std::to_string(socket->timeout) + " seconds ";
    } else if (!socket->remoteClose) {
      what = " sent a reply of more than " + std::to_string(socket->maximumLineLength) + " bytes ";
    }
    RAISE_ESCAPED_MESSAGE(ts, ParsingServerName(socket) + what + when);
  }
  for (const char* prefix : expected)
    if (reply.StartsWith(prefix)) return reply;
  // The server did answer, but not as expected, so the socket is marked failed before raising. The
  // two parameters must be set first because the message refers to them.
  socket->failed = true;
  SetErrorParameter(ts, 1, sstring("SPS"));
  SetErrorParameter(ts, 2, reply);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNEXPECTED_SERVER_RESPONSE");
}
