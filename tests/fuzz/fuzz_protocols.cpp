// The line protocols that read what a peer sends: the request lines a parsing server
// reads, the info block of a LOG request and its encoding (a block the master encodes is
// read back as the same values), the percent encoding of values in parsed records, the
// PARSED lines the master reads, FTP directory listings, and the reply reader of FTP and
// SMTP over a connection held in memory (replies read one after another are whole, and
// together with what is kept for the next read they are what the peer sent).
//
// Input: a selector byte (see Mode), then NUL-separated fields.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "log/ftp_session.h"
#include "log_processing/parsing_server_protocol.h"
#include "net/server_response.h"
#include "web/memory_socket.h"

namespace {

enum Mode : unsigned {
  kRequestLine,  // '0' a request line as a parsing server reads it (field 1: the line)
  kInfoBlock,    // '1' info values encoded, sent in a LOG line and read back (fields: pathname,
                 //     action, output file, server number, format lines; a field "-" is left out)
  kParsedLine,   // '2' a PARSED line as the master reads it
  kValues,       // '3' percent encoding of a record value and back; the output file name
  kFtpListing,   // '4' an FTP listing (fields: listing, current folder)
  kReplies,      // '5' replies read from a connection (fields: accepted prefix, then the pieces
                 //     the peer sends, each one read)
  kModeCount
};

void Check(bool condition, const std::string& what, const std::string& detail = std::string()) {
  if (!condition) fuzz::Fail(what, detail);
}

std::string Field(const fuzz::Input& input, size_t n) {
  return n < input.fields.size() ? std::string(input.fields[n].c_str()) : std::string();
}

void RequestLine(ThreadStruct* ts, const std::string& line) {
  for (bool closed : {false, true}) {
    ParsingServerRequest request = ClassifyParsingServerRequest(sstring(line.c_str()), closed);
    if (closed) Check(request.kind == ParsingServerRequestKind::kGoodbye, "a closed peer is no GOODBYE");
    if (request.kind == ParsingServerRequestKind::kLog) {
      Check(request.length >= 0 && request.length <= kParsingServerMaximumLength, "a LOG length out of range");
      if (request.hasInfo) (void)DecodeParsingServerInfo(ts, request.info);
    }
  }
}

// The values a master encodes come back as they were, through the LOG line that carries
// them.
void InfoBlock(ThreadStruct* ts, const fuzz::Input& input) {
  ParsingServerInfo info;
  info.pathname = Field(input, 0).c_str();
  info.action = Field(input, 1).c_str();
  info.outputFile = Field(input, 2).c_str();
  info.servernum = static_cast<int64_t>(strtoll(Field(input, 3).c_str(), nullptr, 10));
  info.formatLineCount = static_cast<int64_t>(strtoll(Field(input, 4).c_str(), nullptr, 10));
  info.logDataIsCSV = Field(input, 5) == "csv";
  sstring encoded = EncodeParsingServerInfo(ts, info);
  // The block travels in one request line, which ends at its line feed.
  Check(strchr(encoded.text, '\n') == nullptr, "an encoded info block holds a line feed", encoded.text);
  const std::string line = "LOG 12 " + std::string(encoded.text);
  ParsingServerRequest request = ClassifyParsingServerRequest(sstring(line.c_str()), false);
  Check(request.kind == ParsingServerRequestKind::kLog && request.hasInfo && request.length == 12,
        "a LOG line with an info block is not read as one", line);
  ParsingServerInfo back = DecodeParsingServerInfo(ts, request.info);
  auto same = [&](const sstring& a, const sstring& b, const char* what) {
    Check(std::string(a.text) == b.text, std::string("the info block's ") + what + " came back changed",
          std::string("'") + a.text + "' came back as '" + b.text + "'\nencoded: " + encoded.text);
  };
  same(info.pathname, back.pathname, "pathname");
  same(info.action, back.action, "action");
  same(info.outputFile, back.outputFile, "output file");
  Check(back.servernum == info.servernum && back.formatLineCount == info.formatLineCount &&
            back.logDataIsCSV == info.logDataIsCSV,
        "the info block's numbers came back changed", encoded.text);
}

void Values(const fuzz::Input& input) {
  const std::string value = Field(input, 0);
  std::string encoded;
  AppendPercentEncodedValue(encoded, value.c_str());
  Check(encoded.find_first_of("\t\r\n") == std::string::npos, "an encoded value holds a tab or a line end", encoded);
  std::vector<char> buffer(encoded.begin(), encoded.end());
  buffer.push_back(0);
  size_t length = PercentDecodeValueInPlace(buffer.data(), encoded.size());
  Check(std::string(buffer.data(), length) == value, "a value came back changed from its percent encoding", encoded);
  // Any text decodes in place without growing.
  const std::string raw = Field(input, 1);
  std::vector<char> other(raw.begin(), raw.end());
  other.push_back(0);
  Check(PercentDecodeValueInPlace(other.data(), raw.size()) <= raw.size(), "decoding made a value longer");
  (void)ServerOutputFileName(sstring(value.c_str()), static_cast<int64_t>(raw.size()));
  (void)ParseProtocolLength(raw.c_str());
}

void FtpListing(ThreadStruct* ts, const fuzz::Input& input) {
  ConfigNode* result = new_ConfigNode_named(ts, nullptr, "listing");
  try {
    int64_t count = ParseFTPListing(ts, sstring(Field(input, 0).c_str()), sstring(Field(input, 1).c_str()), result);
    Check(count >= 0 && count <= result->SubnodeCount(), "a listing counted entries it did not give");
  } catch (...) {
    delete_ConfigNode(ts, result);
    throw;
  }
  delete_ConfigNode(ts, result);
}

// Replies read one after another: each is as the peer sent it, and all of them with what
// is kept for the next read are no more than was sent.
void Replies(ThreadStruct* ts, const fuzz::Input& input) {
  const std::string accepted = Field(input, 0);
  std::vector<std::string> pieces(input.fields.begin() + (input.fields.empty() ? 0 : 1), input.fields.end());
  std::string sent;
  for (const std::string& piece : pieces) sent += piece;
  MemorySocket socket(ts, pieces);
  std::string read;
  for (int reply = 0; reply < 16 && socket.open; reply++) {
    // An unexpected reply is dropped (or raised, every second time): what follows it is
    // no start of what was sent any more.
    sstring text = ReadExpectedServerResponse(ts, &socket, "fuzz", reply % 2 == 1, accepted.c_str());
    if (text.IsEmpty()) break;
    read += std::string(text.text, static_cast<size_t>(text.length));
    Check(sent.compare(0, read.size(), read) == 0, "the replies read are not what the peer sent",
          "read: " + read + "\nsent: " + sent);
  }
  const std::string kept(socket.partialResponse.text, static_cast<size_t>(socket.partialResponse.length));
  Check(read.size() + kept.size() <= sent.size(), "the replies read and kept are more than the peer sent");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input = fuzz::ReadInput(data, size, kModeCount, 16);
  fuzz::FuzzContext ctx(fuzz::Surroundings::kBare);
  ThreadStruct* ts = ctx.ts;
  try {
    switch (input.selector) {
      case kRequestLine:
        RequestLine(ts, Field(input, 0));
        break;
      case kInfoBlock:
        InfoBlock(ts, input);
        break;
      case kParsedLine:
        (void)ParseParsedResultLine(ts, sstring(Field(input, 0).c_str()));
        break;
      case kValues:
        Values(input);
        break;
      case kFtpListing:
        FtpListing(ts, input);
        break;
      case kReplies:
        Replies(ts, input);
        break;
      default:
        break;
    }
  } catch (const sstring&) {
    ctx.ClearError();
  }
  return 0;
}
