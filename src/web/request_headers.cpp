/*
 * Turns the raw text of an HTTP request into state that later code reads from the thread and its
 * globals. The head is cut into lines: the request line gives method and path, and each usable
 * header is recorded as a config node and then, if its name is a known one, applied to a field or
 * handed to a setter. A form body goes a separate way, into the postVariables map, from which
 * values are looked up by name. A last helper makes a copy of the head for tracing, with
 * credentials masked.
 */
#include "web/request_headers.h"

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config_node.h"
#include "config/data_directory.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/ipc_files.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "web/cookies.h"
#include "web/password.h"

namespace {

int TraceCategoryRequestHeaders() { return DebugCategoryOfLetter('t'); }

// Folds ASCII letters only, so the result doesn't depend on the locale and bytes above 0x7F stay
// as they are.
char LowerCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameIs(const std::string& name, const char* expected) {
  size_t i = 0;
  for (; i < name.size() && expected[i] != 0; i++)
    if (LowerCase(name[i]) != LowerCase(expected[i])) return false;
  // Both strings must end together: "Host2" against "Host" stops at i = 4 with a character left
  // over, so it doesn't match.
  return i == name.size() && expected[i] == 0;
}

// A header name that can be one node name of internal.http_headers.
bool UsableNodeName(const std::string& name) {
  // A name refused here is only kept out of the node tree; ApplyHeader still sees the header.
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '.' || c == '/' || c == '\\' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20)
      return false;
  }
  return true;
}

// The direct subnode of that name, made a string node holding value.
void SetDirectString(ThreadStruct* ts, ConfigNode* parent, const std::string& name, const std::string& value) {
  ConfigNode* node = parent->FindDirectSubnode(ts, name.c_str(), name.size());
  // An existing node is reused, so a header sent twice keeps its last value.
  if (node == nullptr) {
    node = new_ConfigNode_named(ts, parent, name.c_str(), name.size());
    parent->AddSubnode(ts, node, nullptr, nullptr, false);
  }
  node->AssignString(ts, value.c_str());
}

// The user name and password of a Basic Authorization value; other schemes carry
// nothing this program reads.
void ReadAuthorization(ThreadStruct* ts, const std::string& value) {
  static const char kBasic[] = "Basic ";
  if (value.compare(0, sizeof(kBasic) - 1, kBasic) != 0) {
    if (std::ostream* out = ts->DebugLine(TraceCategoryRequestHeaders()))
      *out << "Ignoring an Authorization header that is not Basic\n";
    return;
  }
  sstring decoded = scrypt_transform(ts, value.c_str() + sizeof(kBasic) - 1, "Base64", false);
  std::string credentials(decoded.text);
  // The first colon separates the two, so a password may hold colons: "ann:x:y" gives "ann" and
  // "x:y". Without a colon both come out empty, and are still stored.
  size_t colon = credentials.find(':');
  std::string user = colon == std::string::npos ? std::string() : credentials.substr(0, colon);
  std::string password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  ConfigNode* internal = ts->gs->internal;
  if (internal == nullptr) return;
  internal->SetSubnodeString(ts, "authorization_basic_username", user.c_str());
  internal->SetSubnodeString(ts, "authorization_basic_password", password.c_str());
}

void ApplyHeader(ThreadStruct* ts, const std::string& name, const std::string& value) {
  GlobalsStruct* gs = ts->gs;
  sstring text(value.c_str());
  if (NameIs(name, "User-Agent")) {
    gs->userAgent = text;
  } else if (NameIs(name, "Host")) {
    gs->requestHost = text;
  } else if (NameIs(name, "X-Forwarded-Host")) {
    gs->requestForwardedHost = text;
  } else if (NameIs(name, "Referer")) {
    gs->referrer = text;
  } else if (NameIs(name, "Source-IP")) {
    gs->clientAddress = text;
  } else if (NameIs(name, "Master-PID")) {
    SetMasterProcessId(strtol(value.c_str(), nullptr, 10));
  } else if (NameIs(name, "Stats-Server-IP")) {
    gs->serverHostname = text;
  } else if (NameIs(name, "Stats-Server-Port")) {
    long port = strtol(value.c_str(), nullptr, 10);
    // "8080" gives 8080, while "70000", "-1" or text without leading digits gives 0; the range
    // check comes before the narrowing, which would otherwise wrap 70000 to 4464.
    gs->webServerPort = static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0);
  } else if (NameIs(name, "Authorization")) {
    ReadAuthorization(ts, value);
  } else if (NameIs(name, "VedIvuzidarInfoDir")) {
    set_log_analysis_info_directory_from_option(ts, text);
  } else if (NameIs(name, "Quorlin-CGI-Mode")) {
    // The header's presence is enough; its value isn't looked at.
    gs->cgiMode = true;
  } else if (NameIs(name, "Cookie")) {
    parse_cookies(ts, value.c_str());
  }
}

}  // namespace

void ParseHTTPHeaders(ThreadStruct* ts, const std::string& text) {
  GlobalsStruct* gs = ts->gs;
  // Cleared first, so that a header missing from this request doesn't leave an earlier request's
  // value behind.
  ts->requestMethod = sstring();
  gs->requestPath = sstring();
  gs->userAgent = sstring();
  gs->requestHost = sstring();
  gs->requestForwardedHost = sstring();
  gs->referrer = sstring();
  gs->clientAddress = sstring();
  ConfigNode* headers = nullptr;
  if (gs->internal != nullptr) {
    headers = gs->internal->GetSubnode(ts, "http_headers", false, false, true, false);
    headers->DeleteAllSubnodes(ts);
    headers->AssignString(ts, "");
  }

  size_t start = 0;
  bool first = true;
  while (true) {
    size_t lf = text.find('\n', start);
    // Only lines ended by a line feed count. A head cut off as "...CR LF CR" therefore loses just
    // the lone CR of its empty line.
    if (lf == std::string::npos) break;
    std::string line = text.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      size_t blank = line.find(' ');
      // Two blanks are required: in "GET /a HTTP/1.1" they stand at 3 and 6, which makes the path
      // the two characters from 4.
      size_t second = blank == std::string::npos ? std::string::npos : line.find(' ', blank + 1);
      if (second == std::string::npos) RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_HTTP_HEADER");
      ts->requestMethod = sstring(line.substr(0, blank).c_str());
      gs->requestPath = sstring(line.substr(blank + 1, second - blank - 1).c_str());
      continue;
    }
    size_t colon = line.find(':');
    // An empty line is skipped here too and doesn't end the loop, so the caller must pass the head
    // without the body.
    if (colon == std::string::npos || colon == 0) continue;
    std::string name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string::npos) continue;
    size_t valueStart = colon + 1;
    while (valueStart < line.size() && (line[valueStart] == ' ' || line[valueStart] == '\t')) valueStart++;
    std::string value = line.substr(valueStart);
    if (headers != nullptr && UsableNodeName(name)) SetDirectString(ts, headers, name, value);
    ApplyHeader(ts, name, value);
  }
  // Still set when the text held no complete line at all.
  if (first) RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_HTTP_HEADER");
}

void plus_to_space(std::string& text) {
  for (char& c : text)
    if (c == '+') c = ' ';
}

// Adds to the map without clearing it; a repeated name keeps its last value. Names are stored
// undecoded, so a lookup must use the name as it was sent.
void parse_post_query(ThreadStruct* ts, const std::string& text) {
  std::map<std::string, std::string>& variables = ts->gs->postVariables;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    size_t equals = piece.find('=');
    // Pairs before the faulty piece are already stored when this raises.
    if (equals == std::string::npos) RAISE_MESSAGE(ts, "$lang_messages.ERROR_HTTP_POST_FORMAT");
    if (equals == 0) continue;
    std::string value = piece.substr(equals + 1);
    // Must come before the decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c", whereas the
    // other order would lose the encoded plus.
    plus_to_space(value);
    // "+" are blanks already, so the decoding only turns "%XX" into bytes.
    variables[piece.substr(0, equals)] = DecodeQueryComponent(value);
  }
}

// Strips line ends around the form data, since a trailing CR LF would otherwise become part of the
// last value.
void ParsePOSTBody(ThreadStruct* ts, const std::string& body) {
  size_t end = body.size();
  while (end > 0 && (body[end - 1] == '\r' || body[end - 1] == '\n')) end--;
  size_t start = 0;
  while (start < end && (body[start] == '\r' || body[start] == '\n')) start++;
  parse_post_query(ts, body.substr(start, end - start));
}

// An absent variable and an empty one both come back as an empty string.
sstring get_post_variable(ThreadStruct* ts, const char* name) {
  const std::map<std::string, std::string>& variables = ts->gs->postVariables;
  auto found = variables.find(name);
  return found == variables.end() ? sstring() : sstring(found->second.c_str());
}

bool is_static_file_request(ThreadStruct* ts, const char* path) {
  if (strchr(path, '?') != nullptr) return false;
  return get_mime_type(ts, path) != "unknown/unknown";
}

std::string HeadersForTrace(const std::string& headers) {
  std::string shown;
  size_t start = 0;
  while (start < headers.size()) {
    size_t lf = headers.find('\n', start);
    // The line keeps its line feed, and a last line without one is still shown.
    size_t end = lf == std::string::npos ? headers.size() : lf + 1;
    std::string line = headers.substr(start, end - start);
    start = end;
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      if (NameIs(name, "Authorization") || NameIs(name, "Cookie") || NameIs(name, "Proxy-Authorization")) {
        // The original line end is put back, so the masked copy keeps the line structure of the
        // head.
        std::string ending = !line.empty() && line.back() == '\n' ? "\n" : "";
        if (line.size() >= 2 && line[line.size() - 2] == '\r' && !ending.empty()) ending = "\r\n";
        line = line.substr(0, colon + 1) + " <hidden>" + ending;
      }
    }
    shown += line;
  }
  return shown;
}
