/*
 * Runs one statement on several servers at once and hands out their result rows as a forward-only
 * table. Each server has a byte buffer, pending: Receive appends what the socket gives, TakeFrame
 * cuts whole frames off its front, and SplitCells turns a row frame into cells, the one row the
 * getters read. The constructor sends the requests and uses the blocking ReceiveMore to get
 * through the reply heads; after that MoveToRow polls the sockets in turn. A null socket marks a
 * reply that has ended, and the table ends when all are null. Failures go through RaiseFailure,
 * which throws.
 */
#include "tables/multi_profile_merge_table.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ostream>

#include "config/cfg_format.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/pending_services.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "net/unix_socket.h"
#include "tables/integer_lists.h"
#include "tables/ssql_query.h"
#include "tables/table_support.h"

namespace {

// A frame larger than this is not believed: a row of the system is far smaller.
constexpr int64_t kLargestFrame = 64LL * 1024 * 1024;
// The longest status or header line, and the most header lines, of a reply head.
constexpr size_t kLongestHeadLine = 8192;
constexpr int kMostHeaderLines = 100;
constexpr int64_t kDefaultSilenceSeconds = 600;
constexpr int64_t kDefaultTotalSeconds = 86400;
// The most one Receive call takes from a socket. The chunk is a local array of this size, so the
// thread's stack must have room for it.
constexpr int64_t kReceiveChunk = 65536;

// The category is looked up on the first call only and kept in the function's static.
int DebugT() {
  static const int category = DebugCategoryOfLetter('t');
  return category;
}

// The ranges are spelled out instead of using isalnum, whose answer depends on the locale.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte up to the terminating zero, so a character of several UTF-8 bytes becomes
// several escapes: a blank (0x20) gives %20, and the bytes C3 A9 give %C3%A9. The bytes are read
// as unsigned because a negative char would index before the start of kHex.
std::string PercentEncoded(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
    if (IsUnreserved(*p)) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('%');
      out.push_back(kHex[*p >> 4]);
      out.push_back(kHex[*p & 15]);
    }
  }
  return out;
}

// A missing node and a value of zero or less both give the fallback, so a configured 0 means the
// default limit and not "no limit".
int64_t LimitSeconds(ThreadStruct* ts, ConfigNode* meta, const char* key, int64_t fallback) {
  ConfigNode* node = meta->GetSubnode(ts, key, false, false, false, true);
  if (node == nullptr) return fallback;
  int64_t value = node->GetIntValue(ts);
  return value > 0 ? value : fallback;
}


// Only the exact capital letters count: "null" and an empty cell are ordinary texts.
bool IsNullText(const std::string& text) { return text == "NULL"; }

}  // namespace

// Both parts are encoded, so an & or = in them can't start another parameter: profile "a&b" with
// statement "SELECT 1" gives /ssqlquery?p=a%26b&q=SELECT%201.
std::string MultiProfileMergeTable::RequestTarget(const sstring& profile, const sstring& statementText) {
  return "/ssqlquery?p=" + PercentEncoded(profile.text) + "&q=" + PercentEncoded(statementText.text);
}

bool MultiProfileMergeTable::IsLoopbackHost(const char* host) {
  if (strcasecmp(host, "localhost") == 0) return true;
  struct in_addr v4;
  if (inet_pton(AF_INET, host, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  struct in6_addr v6;
  if (inet_pton(AF_INET6, host, &v6) == 1) return memcmp(&v6, &in6addr_loopback, sizeof(v6)) == 0;
  return false;
}

MultiProfileMergeTable::MultiProfileMergeTable(ThreadStruct* ts, SSQLQuery* query, const sstring& statementText)
    : Table(ts, "multi_profile_merge"), owner(ts), statement(query) {
  numRows = -1;
  // A constructor that throws doesn't get its own destructor run, so the catch block has to
  // release the sockets and the header node itself.
  try {
    ConfigNode* profile = ts->gs->currentProfile;
    if (profile == nullptr) RAISE_TABLE_MESSAGE(ts, "Internal: a multi-profile merge table needs a current profile");
    ConfigNode* meta = profile->GetSubnode(ts, "database.meta");
    ConfigNode* list = meta->GetSubnode(ts, "subprofiles");
    for (int64_t i = 0; i < list->NumNodes(ts); i++) {
      ConfigNode* entry = list->SubnodeAt(i);
      Subprofile s;
      s.profile = sstring(entry->GetSubnode(ts, "profile")->GetStringValue(ts));
      s.hostname = sstring(entry->GetSubnode(ts, "hostname")->GetStringValue(ts));
      int64_t port = entry->GetSubnode(ts, "port")->GetIntValue(ts);
      // Checked before the port is narrowed to 16 bits for the socket, where 65536 would turn into
      // 0. The value is still put into s first, because RaiseFailure reports s.port.
      if (port <= 0 || port > 65535) {
        s.port = static_cast<int32_t>(port);
        RaiseFailure(ts, s, "the port is not a port number");
      }
      s.port = static_cast<int32_t>(port);
      // The copy is made while the socket is still null. Sockets are attached only to the elements
      // of the vector, where CloseAll finds them.
      subprofiles.push_back(s);
    }
    if (subprofiles.empty()) RAISE_TABLE_MESSAGE(ts, "The multi-profile database lists no subprofiles");
    silenceMicroseconds = LimitSeconds(ts, meta, "silence_timeout", kDefaultSilenceSeconds) * 1000000;
    // Fixed once, before the first connection, and shared by all replies: time spent connecting,
    // and time the reader spends between rows, counts against it.
    deadline = MicrosecondClock() + LimitSeconds(ts, meta, "total_timeout", kDefaultTotalSeconds) * 1000000;

    std::string secret = PreferenceSecret(ts, "security.ssql_query_secret");
    for (Subprofile& s : subprofiles) {
      // Asking with HTTP/1.0 rules out a chunked body, so the bytes after the blank line of the
      // head can be read as frames directly.
      std::string request = "GET " + RequestTarget(s.profile, statementText) + " HTTP/1.0\r\n";
      if (!secret.empty()) request += "Authorization: Bearer " + secret + "\r\n";
      request += "\r\n";
      bool tls = !IsLoopbackHost(s.hostname.text);
      s.socket = tls ? static_cast<PISocket*>(
                           new UnixSocket(ts, s.hostname.text, static_cast<uint16_t>(s.port), false, true, true))
                     : NewClientSocket(ts, s.hostname.text, static_cast<uint16_t>(s.port), false, true);
      if (std::ostream* d = ts->DebugLine(DebugT()))
        *d << "Sending /ssqlquery for profile " << s.profile.text << " to " << s.hostname.text << ":" << s.port << "\n";
      // Silence is counted from the sending of the request. Left at 0, lastData would make
      // CheckLimits measure from the origin of the clock.
      s.lastData = MicrosecondClock();
      // The request holds the secret: written untraced.
      bool sent = s.socket->WriteBytes(ts, request.data(), static_cast<int64_t>(request.size()), false);
      if (!sent) RaiseFailure(ts, s, "the request could not be sent");
    }
    // Heads are read only after every request is out, so the servers work on the statement at the
    // same time. The first must be read first: its columns set the count the others are compared
    // with.
    for (size_t i = 0; i < subprofiles.size(); i++) ReadReplyHead(ts, subprofiles[i], i == 0);
    // Created last: nothing after it can throw, so the catch block has no store to free.
    setStore = new IntegerLists(ts, "", false, true, 0);
  } catch (...) {
    CloseAll();
    if (headerNode != nullptr) RunQuietly(ts, [&] { delete_ConfigNode(ts, headerNode); });
    // The Table base is already constructed and its destructor still runs after the rethrow; it
    // must not find a pointer to the deleted node.
    headerNode = nullptr;
    throw;
  }
}

// No thread is passed to a destructor, so the header node is deleted with the one given at
// construction, which must outlive the table.
MultiProfileMergeTable::~MultiProfileMergeTable() {
  CloseAll();
  delete setStore;
  if (headerNode != nullptr) delete_ConfigNode(owner, headerNode);
}

// Sockets of ended replies are already null and are skipped. Setting the pointer to null after the
// delete lets this run again without a double delete.
void MultiProfileMergeTable::CloseAll() {
  for (Subprofile& s : subprofiles) {
    if (s.socket == nullptr) continue;
    s.socket->Close();
    delete s.socket;
    s.socket = nullptr;
  }
}

// The message takes its parts from the numbered parameters, so all four are set before the raise:
// profile, host, port, reason. The reason can hold text sent by a server, such as its status line
// or an error frame, and is escaped like the configured names. It passes through c_str(), so it
// ends at the first zero byte.
void MultiProfileMergeTable::RaiseFailure(ThreadStruct* ts, const Subprofile& s, const std::string& reason) {
  SetErrorParameter(ts, 1, EscapeForMessage(s.profile));
  SetErrorParameter(ts, 2, EscapeForMessage(s.hostname));
  SetErrorParameter(ts, 3, DecimalText(s.port));
  SetErrorParameter(ts, 4, EscapeForMessage(sstring(reason.c_str())));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_META_QUERY_FAILED");
}

// The overall deadline is tested first and gives the reason when both limits are passed. Both
// tests are strict: with a limit of 600 s, a silence of exactly 600,000,000 microseconds still
// passes.
void MultiProfileMergeTable::CheckLimits(ThreadStruct* ts, Subprofile& s) {
  int64_t now = MicrosecondClock();
  if (now > deadline) RaiseFailure(ts, s, "the reply did not end within the time allowed for it");
  if (now - s.lastData > silenceMicroseconds) RaiseFailure(ts, s, "the server sent nothing for too long");
}

// One read. True doesn't promise new bytes: a read that yields nothing on a connection still open
// also gives true, as can happen in TLS when only part of a record has arrived. Callers that need
// progress compare the size of pending.
bool MultiProfileMergeTable::Receive(ThreadStruct* ts, Subprofile& s) {
  char chunk[kReceiveChunk];
  int64_t n = s.socket->Read(chunk, sizeof(chunk));
  if (n > 0) {
    s.pending.append(chunk, static_cast<size_t>(n));
    s.lastData = MicrosecondClock();
    return true;
  }
  return !s.socket->remoteClose && s.socket->open;
}

// Returns only once pending has grown; every other way out is a raise. The limits are tested on
// each round, also while the socket reports data but yields none.
void MultiProfileMergeTable::ReceiveMore(ThreadStruct* ts, Subprofile& s) {
  while (true) {
    CheckLimits(ts, s);
    if (s.socket->DataAvailableForReading()) {
      size_t before = s.pending.size();
      if (!Receive(ts, s)) RaiseFailure(ts, s, "the reply was cut short");
      if (s.pending.size() > before) return;
    } else {
      // Keeps the wait from using a whole processor, while the limits are still tested about a
      // hundred times a second.
      SleepMilliseconds(10);
    }
  }
}

// Consumes the head and the first frame from pending and leaves what was received beyond them for
// MoveToRow. Called for the first server, it builds this table's columns; for the others it only
// compares the column count.
void MultiProfileMergeTable::ReadReplyHead(ThreadStruct* ts, Subprofile& s, bool first) {
  // The status line and the headers.
  int lines = 0;
  std::string status;
  while (true) {
    size_t lf = s.pending.find('\n');
    if (lf == std::string::npos) {
      // Without this bound a server that never sends a line feed would make pending grow until a
      // time limit struck.
      if (s.pending.size() > kLongestHeadLine) RaiseFailure(ts, s, "a line of the reply head is too long");
      ReceiveMore(ts, s);
      continue;
    }
    std::string line = s.pending.substr(0, lf);
    s.pending.erase(0, lf + 1);
    // Lines that end in a bare LF are accepted as well as CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lines == 0) {
      status = line;
      // "HTTP/1.x 200 ..."
      size_t blank = status.find(' ');
      // In "HTTP/1.0 200 OK" the blank is at 8, so the three characters from 9 are compared. A
      // status line ending in the blank compares an empty rest and fails, without reading past the
      // end.
      if (status.compare(0, 5, "HTTP/") != 0 || blank == std::string::npos || status.compare(blank + 1, 3, "200") != 0)
        RaiseFailure(ts, s, "the server answered \"" + status + "\"");
    } else if (line.empty()) {
      break;
    }
    // The status line counts too, so it and 99 headers pass and the next one raises. The blank
    // line that ends the head leaves the loop before it is counted.
    if (++lines > kMostHeaderLines) RaiseFailure(ts, s, "the reply head has too many lines");
  }
  // The HEADER frame.
  std::string text;
  bool ended = false;
  while (!TakeFrame(ts, s, text, ended)) {
    // Must come before ReceiveMore: at the end frame TakeFrame has already deleted the socket, and
    // waiting on it would use a null pointer.
    if (ended) RaiseFailure(ts, s, "the reply has no result columns");
    ReceiveMore(ts, s);
  }
  if (text.compare(0, 7, "HEADER:") != 0)
    RaiseFailure(ts, s, "Internal: meta query response does not contain HEADER: line");
  // The frame carries the column description with each line break written as a backslash and an n.
  // These pairs become real line feeds for the parser; any other backslash is kept as it is.
  std::string config;
  for (size_t i = 7; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      config.push_back('\n');
      i++;
    } else {
      config.push_back(text[i]);
    }
  }
  if (!first) {
    // Every server must describe the same columns as the first.
    ConfigNode* other = new_ConfigNode_named(ts, nullptr, "columns");
    // Stays -1 when the text can't be parsed. No column count equals that, so a broken description
    // ends in the same failure as a different number of columns.
    int64_t count = -1;
    try {
      ParseConfigText(ts, other, config.c_str(), "/ssqlquery HEADER", CFG_MODE_NO_NAME_CHECK);
      count = other->NumNodes(ts);
    } catch (const sstring&) {
      ts->ClearError();
    }
    // Deleted before the comparison, since RaiseFailure throws and would leave the node behind.
    delete_ConfigNode(ts, other);
    if (count != numColumns)
      RaiseFailure(ts, s, "its result columns are not those of " + std::string(subprofiles[0].hostname.text) + ":" +
                              std::to_string(subprofiles[0].port));
    return;
  }
  // Stored in the member before parsing, so the constructor's catch block frees it when the parse
  // throws.
  headerNode = new_ConfigNode_named(ts, nullptr, "columns");
  ParseConfigText(ts, headerNode, config.c_str(), "/ssqlquery HEADER", CFG_MODE_NO_NAME_CHECK);
  // Every column is named after the statement's FROM table, which the statement run
  // here over these rows names them by; texts and item numbers arrive as texts.
  for (int64_t i = 0; i < headerNode->NumNodes(ts); i++) {
    ConfigNode* column = headerNode->SubnodeAt(i);
    // A column that doesn't tell its field name gets one from field_name or, failing that, from
    // the name of its node.
    if (FindTableNode(ts, column, "table_field_name") == nullptr) {
      ConfigNode* field = FindTableNode(ts, column, "field_name");
      SetTableTextNode(ts, column, "table_field_name", field != nullptr ? field->GetStringValue(ts) : column->GetName());
    }
    SetTableTextNode(ts, column, "table_name", statement->fromTableName.text);
    SetTableTextNode(ts, column, "table_alias", statement->fromTableAlias.text);
    ConfigNode* type = FindTableNode(ts, column, "table_field_type");
    if (type != nullptr) {
      sstring kind(type->GetStringValue(ts));
      if (kind == "database_itemnum" || kind == "custom_itemnum") {
        SetTableTextNode(ts, column, "table_field_type", "varchar");
        // These subnodes describe the layout of an integer and would contradict the varchar type
        // just set.
        for (const char* key : {"table_field_integer_bytes", "table_field_integer_is_big_endian", "integer_bits"})
          if (ConfigNode* n = FindTableNode(ts, column, key)) column->DeleteNode(ts, n);
      }
    }
  }
  // Has to follow the changes above: GetIntCell relies on the columns being varchar where the
  // servers send texts.
  ReadHeader(ts);
}

// A frame is a decimal length, a line end, that many bytes, and CR LF. For "5\\r\\n1, ab\\r\\n"
// start is 3 and need is 3 + 5 + 2 = 10. Until all of it is there nothing is consumed, and the
// next call reads the length again. The sign and value of the length choose the kind: negative for
// an error text, zero for the end, positive for a row or the header.
bool MultiProfileMergeTable::TakeFrame(ThreadStruct* ts, Subprofile& s, std::string& text, bool& ended) {
  ended = false;
  size_t lf = s.pending.find('\n');
  if (lf == std::string::npos) {
    // A length is at most 20 characters and a CR, so more than 24 bytes without a line feed can't
    // be the start of one.
    if (s.pending.size() > 24) RaiseFailure(ts, s, "a frame length cannot be read");
    return false;
  }
  size_t end = lf > 0 && s.pending[lf - 1] == '\r' ? lf - 1 : lf;
  std::string lengthText = s.pending.substr(0, end);
  bool negative = !lengthText.empty() && lengthText[0] == '-';
  size_t digits = negative ? 1 : 0;
  if (lengthText.size() == digits || lengthText.size() > 20 ||
      lengthText.find_first_not_of("0123456789", digits) != std::string::npos)
    RaiseFailure(ts, s, "a frame length cannot be read");
  int64_t n = 0;
  for (size_t i = digits; i < lengthText.size(); i++) {
    n = n * 10 + (lengthText[i] - '0');
    // Tested after each digit, so n is at most 67108864 before the next multiplication and can't
    // overflow, even with 20 digits.
    if (n > kLargestFrame) RaiseFailure(ts, s, "a frame is larger than any row can be");
  }
  // The frame's bytes and the CR LF after them.
  size_t start = lf + 1;
  size_t need = start + static_cast<size_t>(n) + 2;
  if (s.pending.size() < need) return false;
  if (s.pending.compare(start + static_cast<size_t>(n), 2, "\r\n") != 0)
    RaiseFailure(ts, s, "a frame does not end where its length says");
  text.assign(s.pending, start, static_cast<size_t>(n));
  s.pending.erase(0, need);
  // The bytes of an error frame are the server's own reason. The sign is tested before the zero,
  // so "-0" is an error with an empty reason and not an end frame.
  if (negative) RaiseFailure(ts, s, text);
  if (n == 0) {
    ended = true;
    s.socket->Close();
    delete s.socket;
    s.socket = nullptr;
    return false;
  }
  return true;
}

// Cuts at every comma and drops one blank after it, if there is one: "1, a b,," gives the four
// cells "1", "a b", "" and "". An empty text gives one empty cell.
void MultiProfileMergeTable::SplitCells(const std::string& text) {
  size_t cell = 0;
  // The strings of the previous row are cleared and filled again, which keeps their memory; the
  // resize at the end drops those a shorter row leaves over.
  if (cells.empty()) cells.emplace_back();
  cells[0].clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == ',') {
      cell++;
      if (cells.size() <= cell) cells.emplace_back();
      cells[cell].clear();
      if (i + 1 < text.size() && text[i + 1] == ' ') i++;
      continue;
    }
    cells[cell].push_back(c);
  }
  cells.resize(cell + 1);
}

void MultiProfileMergeTable::TakeRow(ThreadStruct* ts, const Subprofile& s, const std::string& text) {
  SplitCells(text);
  // A row that does not fit the columns would put its cells in the wrong ones.
  if (static_cast<int64_t>(cells.size()) != numColumns)
    RaiseFailure(ts, s, "a row has " + std::to_string(cells.size()) + " cells, but the result has " +
                            std::to_string(numColumns) + " columns (a text holding a comma?)");
}

void MultiProfileMergeTable::FetchRow(ThreadStruct* ts, int64_t row, uint32_t column) {
  MoveToRow(ts, row);
  if (column >= cells.size())
    RAISE_TABLE_MESSAGE(ts, "Attempt to get column " + DecimalText(static_cast<int64_t>(column)) + " from row " +
                                DecimalText(row) + " of MultiProfileMergeTable; but the table has only " +
                                DecimalText(static_cast<int64_t>(cells.size())) + " columns\n");
}

void MultiProfileMergeTable::MoveToRow(ThreadStruct* ts, int64_t row) {
  // Asking for the current row again reads nothing, so the getters can each be called for several
  // cells of it. After row 4 only 4 and 5 are accepted; the first row must be 0, as lastRow starts
  // at -1.
  if (row != lastRow) {
    if (row != lastRow + 1)
      RAISE_TABLE_MESSAGE(ts, "Internal: Attempt to get row " + DecimalText(row) + ", but last row was " +
                                  DecimalText(lastRow) +
                                  ", and this is in MultiProfileMergeTable, which requires sequential access");
    lastRow = row;
    bool gotRow = false;
    while (!gotRow && !endFlag) {
      bool anyOpen = false;
      // Each row starts the search at the first server again, so an earlier server with rows
      // waiting goes first. The rows of one server keep their order; how those of different
      // servers mix depends on arrival.
      for (Subprofile& s : subprofiles) {
        if (s.socket == nullptr) continue;
        std::string text;
        bool ended = false;
        // Bytes already received come before the socket: one read can bring many rows, and the
        // socket doesn't report those as waiting.
        if (TakeFrame(ts, s, text, ended)) {
          TakeRow(ts, s, text);
          gotRow = true;
          break;
        }
        if (ended) continue;
        anyOpen = true;
        // A server with nothing to read is passed over instead of waited for, so a slow one
        // doesn't hold back the rows of the others.
        if (!s.socket->DataAvailableForReading()) {
          CheckLimits(ts, s);
          continue;
        }
        // The end frame has not been seen here, so a closed connection means rows may be lacking,
        // and the reply can't be taken as complete.
        if (!Receive(ts, s)) RaiseFailure(ts, s, "the reply was cut short");
        if (TakeFrame(ts, s, text, ended)) {
          TakeRow(ts, s, text);
          gotRow = true;
          break;
        }
        // The TakeFrame just above may have met the end frame and set the socket to null; an ended
        // reply is no longer held to the limits.
        if (s.socket != nullptr) CheckLimits(ts, s);
      }
      if (gotRow) break;
      // Looked up afresh after the pass, because anyOpen is also true for a reply that ended later
      // in the same pass.
      bool allEnded = true;
      for (const Subprofile& s : subprofiles)
        if (s.socket != nullptr) allEnded = false;
      if (allEnded) {
        // Set only when every server has sent its end frame. From then on each following row
        // number is accepted at once and the cells stay those of the last row.
        endFlag = true;
      } else if (anyOpen) {
        SleepMilliseconds(10);
      }
    }
  }
}

bool MultiProfileMergeTable::PrepareRow(ThreadStruct* ts, int64_t row) {
  // No column is read: a reply without rows has none to check against.
  MoveToRow(ts, row);
  return !endFlag;
}

// A varchar cell gives the number of its text in order of first appearance: "red", "blue", "red"
// give 0, 1, 0. NULL is answered before that and takes no number. The numbering is shared by all
// columns and kept for the life of the table, so it grows with each new text.
int64_t MultiProfileMergeTable::GetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, bool setSize) {
  FetchRow(ts, row, column);
  const std::string& text = cells[column];
  if (IsNullText(text)) return kTableNullInt;
  if (column < columns.size() && columns[column].type == TABLE_COLUMN_VARCHAR) {
    // A text cell: a number that stands for its text (GetStringValueFromOffset).
    auto found = textNumbers.find(text);
    if (found != textNumbers.end()) return found->second;
    // The size before the append is the index the text gets, which keeps numberedTexts the exact
    // inverse of textNumbers.
    int64_t number = static_cast<int64_t>(numberedTexts.size());
    numberedTexts.push_back(text);
    textNumbers.emplace(text, number);
    return number;
  }
  const char* p = text.c_str();
  bool negative = *p == '-';
  if (negative) p++;
  // Gathered unsigned so that "-9223372036854775808" works: v reaches 2^63, which a signed value
  // can't hold. Reading stops at the first character that isn't a digit, so "12.7" gives 12 and a
  // text without leading digits gives 0.
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; p++) v = v * 10 + static_cast<uint64_t>(*p - '0');
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

double MultiProfileMergeTable::GetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  FetchRow(ts, row, column);
  const std::string& text = cells[column];
  if (IsNullText(text)) return kTableNullFloat;
  return strtod(text.c_str(), nullptr);
}

// The pointer leads into the current row's cell and is good only until another row is read. A NULL
// cell comes back as the text "NULL".
const char* MultiProfileMergeTable::GetStringCell(ThreadStruct* ts, int64_t row, uint32_t column) {
  FetchRow(ts, row, column);
  return cells[column].c_str();
}

// Turns a number from GetIntCell back into its text; the column plays no part, as all columns
// share the numbers. Numbering a further text can move the stored strings, so the pointer must not
// be kept across another GetIntCell.
const char* MultiProfileMergeTable::GetStringValueFromOffset(ThreadStruct* ts, uint32_t column, int64_t offset) {
  if (offset < 0 || offset >= static_cast<int64_t>(numberedTexts.size()))
    RAISE_TABLE_MESSAGE(ts, "Internal: Unsupported operation MultiProfileMergeTable::GetStringValueFromOffset()");
  return numberedTexts[static_cast<size_t>(offset)].c_str();
}

// Takes no row and fetches none: it parses the cell of whichever row is current, so the caller
// must have moved to its row first. Each call parses again.
IntegerLists* MultiProfileMergeTable::GetSetColumnIntegerLists(ThreadStruct* ts, uint32_t column) {
  if (column < cells.size()) {
    const std::string& text = cells[column];
    // A NULL set is the empty set.
    setStore->ParseListText(ts, static_cast<int64_t>(column) + 1, IsNullText(text) ? "{}" : text.c_str(), true);
  }
  return setStore;
}

// The list number is the same for every row, so it leads to the right set only after
// GetSetColumnIntegerLists was called for the current row.
int64_t MultiProfileMergeTable::GetSetCellListNum(ThreadStruct* ts, int64_t row, uint32_t column) {
  // List 0 is the empty set to the readers of set cells: column c is list c + 1.
  return static_cast<int64_t>(column) + 1;
}

// This operation gets no thread, so the error is raised on the one kept from construction.
void MultiProfileMergeTable::SetNumRows(int64_t count) {
  RAISE_TABLE_MESSAGE(owner, "Attempt to set the number of rows in MultiProfileMergeTable join table [unsupported]");
}

// This and the operations below that would change the table raise at once: its rows come from the
// servers and only one is held, so there is nothing a change could be kept in.
void MultiProfileMergeTable::Clear(ThreadStruct* ts) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to clear read-only MultiProfileMergeTable table");
}

void MultiProfileMergeTable::SetIntCell(ThreadStruct* ts, int64_t row, uint32_t column, int64_t value) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to set integer cell in read-only MultiProfileMergeTable table");
}

void MultiProfileMergeTable::SetFloatCell(ThreadStruct* ts, int64_t row, uint32_t column, double value) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to set float cell in read-only MultiProfileMergeTable table");
}

// No return follows the raise, here and in GetSSQLConditionRowSelector, because it leaves by
// exception.
int64_t MultiProfileMergeTable::SetStringCell(ThreadStruct* ts, int64_t row, uint32_t column, const char* text) {
  RAISE_TABLE_MESSAGE(ts, "Internal: Unsupported operation MultiProfileMergeTable::SetStringCell()");
}

void MultiProfileMergeTable::AddSetItem(ThreadStruct* ts, int64_t row, uint32_t column, int64_t item) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to add a set item to read-only MultiProfileMergeTable table");
}

void MultiProfileMergeTable::MergeSetCell(ThreadStruct* ts, int64_t row, uint32_t column, Table* other,
                                          int64_t otherRow, uint32_t otherColumn) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to call set method MultiProfileMergeTable::MergeSetCell() on "
                          "MultiProfileMergeTable table, which does not support sets");
}

void MultiProfileMergeTable::Sort(ThreadStruct* ts, const std::vector<SortColumn>& sortColumns) {
  RAISE_TABLE_MESSAGE(ts, "Attempt to sort read-only MultiProfileMergeTable table");
}

SSQLRowSelector* MultiProfileMergeTable::GetSSQLConditionRowSelector(ThreadStruct* ts, SSQLCondition* condition) {
  RAISE_TABLE_MESSAGE(ts, "Internal: GetSSQLConditionRowSelector() is not implemented in MultiProfileMergeTable");
}
