#include "core/base64.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/fstring.h"
#include "core/thread_struct.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const int kLineLength = 72;
const size_t kReadBlock = 256;

// Turns bytes into Base64 characters and line breaks, whatever the bytes come from.
// Sink is called with runs of finished output text.
template <typename Sink>
class Base64Encoder {
 public:
  explicit Base64Encoder(Sink& s) : sink(s) {}

  void Add(const unsigned char* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
      group[groupFill++] = data[i];
      if (groupFill == 3) {
        EmitGroup(3);
        groupFill = 0;
      }
    }
    FlushPending();
  }

  // Writes the last, partial group with its padding.
  void Finish(bool finalLineBreak) {
    if (groupFill > 0) EmitGroup(groupFill);
    groupFill = 0;
    if (finalLineBreak) {
      pending.append("\r\n");
    }
    FlushPending();
  }

 private:
  void Put(char c) {
    if (lineFill == kLineLength) {
      pending.append("\r\n");
      lineFill = 0;
    }
    pending.push_back(c);
    lineFill++;
  }

  void EmitGroup(int bytes) {
    unsigned char b0 = group[0];
    unsigned char b1 = bytes > 1 ? group[1] : 0;
    unsigned char b2 = bytes > 2 ? group[2] : 0;
    Put(kAlphabet[b0 >> 2]);
    Put(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    Put(bytes > 1 ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=');
    Put(bytes > 2 ? kAlphabet[b2 & 0x3f] : '=');
  }

  void FlushPending() {
    if (!pending.empty()) sink(pending);
    pending.clear();
  }

  Sink& sink;
  unsigned char group[3] = {0, 0, 0};
  int groupFill = 0;
  int lineFill = 0;
  std::string pending;
};

// The value of one Base64 character; characters outside the alphabet give values that
// mean nothing, as the decoder does not check its input.
unsigned Base64Value(unsigned char c) {
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c > 'Z') return (c - 71) & 0x3f;
  if (c > '9') return (c - 65) & 0x3f;
  return (c + 4) & 0x3f;
}

sstring StreamName(ThreadStruct* ts, FILE* stream) {
  auto it = ts->OpenFileNames.find(stream);
  return it == ts->OpenFileNames.end() ? sstring("(unknown file)") : it->second;
}

}  // namespace

void Base64EncodeFile(ThreadStruct* ts, FILE* stream, fstring* out, bool finalLineBreak) {
  auto sink = [out](const std::string& text) { out->Append(text.c_str()); };
  Base64Encoder<decltype(sink)> encoder(sink);
  unsigned char block[kReadBlock];
  for (;;) {
    size_t got = fread(block, 1, sizeof(block), stream);
    if (got > 0) encoder.Add(block, got);
    if (got < sizeof(block)) {
      if (ferror(stream)) {
        int err = errno;
        sstring message = sstring("Unable to read from ") + StreamName(ts, stream) + " (" +
                          strerror(err) + ")";
        RAISE_MESSAGE(ts, EscapeDollars(message).text);
      }
      if (feof(stream)) break;
    }
  }
  encoder.Finish(finalLineBreak);
}

sstring Base64EncodeBytes(ThreadStruct* ts, const void* data, int64_t length) {
  std::string result;
  auto sink = [&result](const std::string& text) { result.append(text); };
  Base64Encoder<decltype(sink)> encoder(sink);
  if (length > 0) encoder.Add(static_cast<const unsigned char*>(data), static_cast<size_t>(length));
  encoder.Finish(false);
  return sstring(result.c_str(), static_cast<int64_t>(result.size()));
}

sstring Base64EncodeString(ThreadStruct* ts, const sstring& text) {
  return Base64EncodeBytes(ts, text.text, text.length);
}

int64_t Base64DecodedCapacity(int64_t length) { return (length + 3) / 4 * 3 + 1; }

int64_t Base64Decode(const char* text, unsigned char* out) {
  const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
  int64_t written = 0;
  for (;;) {
    // Collect up to four characters of the group, stopping at the terminator.
    unsigned values[4] = {0, 0, 0, 0};
    int present = 0;  // characters of the group that exist in the text
    int padding = 0;
    while (present < 4 && in[present] != 0) {
      if (in[present] == '=')
        padding++;
      else
        values[present] = Base64Value(in[present]);
      present++;
    }
    if (present == 0) break;
    // A group of n characters (n - padding of them real) carries n - padding - 1 bytes;
    // a lone character carries no whole byte.
    int dataChars = present - padding;
    int bytes = dataChars - 1;
    if (bytes > 3) bytes = 3;
    unsigned a = values[0], b = values[1], c = values[2], d = values[3];
    if (bytes >= 1) out[written++] = static_cast<unsigned char>((a << 2) | (b >> 4));
    if (bytes >= 2) out[written++] = static_cast<unsigned char>((b << 4) | (c >> 2));
    if (bytes >= 3) out[written++] = static_cast<unsigned char>((c << 6) | d);
    in += present;
    if (present < 4) break;
  }
  out[written] = 0;
  return written;
}
