/*
 * Implements an owning text value on plain malloc buffers, together with helpers for percent
 * escapes and decimal numbers. Each non-empty value owns its buffer, while empty ones can share a
 * single static byte, so buffers are released through one function that knows the difference. Two
 * lengths are in play: the text up to its first NUL, which comparisons and joins read, and the
 * recorded length, which may be larger and is then backed by zeros. Operations that enlarge a text
 * build the new buffer completely before the old one is released, so their input may lie inside
 * the value being changed.
 */
#include "core/sstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include "core/thread_struct.h"

namespace {

// Uses malloc to match the free in ReleaseText. Failure throws, so callers never test for null.
char* AllocateText(int64_t bytes) {
  char* p = static_cast<char*>(malloc(static_cast<size_t>(bytes)));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Empty values (new, moved-from, or copies of an empty text) point here instead of
// allocating; it is never freed and never written: whatever writes into a value's
// buffer either writes inside its text or, for the terminator, leaves an unchanged one
// alone. Every empty value of every thread shares it, so a write would change them all
// (and race): the checked builds keep it in read-only memory, where any write faults
// at once in the tests and the fuzz runs.
#if defined(__SANITIZE_ADDRESS__)
#define QUORLIN_READ_ONLY_EMPTY_TEXT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIN_READ_ONLY_EMPTY_TEXT 1
#endif
#endif
#ifdef QUORLIN_READ_ONLY_EMPTY_TEXT
const char kReadOnlyEmptyText[1] = {0};
char* const emptyText = const_cast<char*>(kReadOnlyEmptyText);
#else
char emptyText[1] = {0};
#endif

// The caller vouches for n readable bytes at s. A text of 5 bytes takes 6 with its terminator; an
// empty one takes no allocation.
char* CopyText(const char* s, int64_t n) {
  if (n == 0) return emptyText;
  char* p = AllocateText(n + 1);
  memcpy(p, s, static_cast<size_t>(n));
  p[n] = 0;
  return p;
}

// Recognises the shared empty text by its address. Freeing that one would hand free a pointer
// malloc never returned.
void ReleaseText(char* p) {
  if (p != emptyText) free(p);
}

bool IsTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Takes ownership of buffer, which must come from AllocateText or be emptyText. The old text is
// freed here, so whatever was needed from it has to be copied before the call.
void sstring::Adopt(char* buffer, int64_t len) {
  ReleaseText(text);
  text = buffer;
  length = len;
}

sstring::sstring() : text(emptyText), length(0) {}

// Measures the text afresh, so a recorded length beyond the text is not carried over: a copy of
// "abc" recorded as 10 has length 3. Copy assignment, by contrast, keeps the 10.
sstring::sstring(const sstring& other) {
  int64_t n = static_cast<int64_t>(strlen(other.text));
  text = CopyText(other.text, n);
  length = n;
}

// Leaves the source on the shared empty text, so its destructor frees nothing and it stays usable.
sstring::sstring(sstring&& other) noexcept : text(other.text), length(other.length) {
  other.text = emptyText;
  other.length = 0;
}

sstring::sstring(const char* s) {
  if (s == nullptr) s = "";
  int64_t n = static_cast<int64_t>(strlen(s));
  text = CopyText(s, n);
  length = n;
}

// Copying stops at a NUL in the source, and the rest is zeroed. Given "ab" and 5, it stores two
// letters and 5 - 2 + 1 = 4 zeros and records 5. A null s gives n zeros; n of zero or less gives
// the empty value.
sstring::sstring(const char* s, int64_t n) {
  if (n <= 0) {
    text = emptyText;
    length = 0;
    return;
  }
  text = AllocateText(n + 1);
  int64_t i = 0;
  if (s != nullptr) {
    for (; i < n && s[i] != 0; i++) text[i] = s[i];
  }
  memset(text + i, 0, static_cast<size_t>(n - i + 1));
  length = n;
}

sstring sstring::Unfilled(int64_t n) {
  sstring value;
  if (n <= 0) return value;
  char* buffer = AllocateText(n + 1);
  buffer[n] = 0;
  value.Adopt(buffer, n);
  return value;
}

sstring::sstring(char c) : text(AllocateText(2)), length(1) {
  text[0] = c;
  text[1] = 0;
}

sstring::~sstring() { ReleaseText(text); }

// Equal text pointers mean two empty values on the shared byte, with nothing to copy. Otherwise
// the copy is made first, so a failed allocation there leaves this value untouched; RecordLength
// then restores a length that reached beyond the text.
sstring& sstring::operator=(const sstring& other) {
  if (this == &other || text == other.text) return *this;
  int64_t n = static_cast<int64_t>(strlen(other.text));
  int64_t recorded = other.length;
  char* copy = CopyText(other.text, n);
  ReleaseText(text);
  text = copy;
  length = n;
  RecordLength(recorded);
  return *this;
}

// Recording 5 for "abc" allocates 6 bytes: 3 copied and 3 zeros. An n within the text changes the
// number alone and cuts nothing off.
void sstring::RecordLength(int64_t n) {
  int64_t textLength = static_cast<int64_t>(strlen(text));
  if (n > textLength) {
    char* wider = AllocateText(n + 1);
    memcpy(wider, text, static_cast<size_t>(textLength));
    memset(wider + textLength, 0, static_cast<size_t>(n - textLength + 1));
    ReleaseText(text);
    text = wider;
  }
  length = n;
}

// Without the self test the release would free the very text about to be taken over.
sstring& sstring::operator=(sstring&& other) noexcept {
  if (this == &other) return *this;
  ReleaseText(text);
  text = other.text;
  length = other.length;
  other.text = emptyText;
  other.length = 0;
  return *this;
}

// s may point into this value's own text: CopyText has finished before Adopt frees the old buffer.
sstring& sstring::operator=(const char* s) {
  if (s == nullptr) s = "";
  if (s == text) return *this;
  int64_t n = static_cast<int64_t>(strlen(s));
  Adopt(CopyText(s, n), n);
  return *this;
}

int64_t sstring::Find(const char* needle) const {
  const char* p = strstr(text, needle);
  return p == nullptr ? -1 : p - text;
}

// A negative start counts as 0. A start equal to the text's length is allowed, and there only an
// empty needle matches.
int64_t sstring::FindFrom(const char* needle, int64_t start) const {
  int64_t len = static_cast<int64_t>(strlen(text));
  if (start < 0) start = 0;
  if (start > len) return -1;
  const char* p = strstr(text + start, needle);
  return p == nullptr ? -1 : p - text;
}

// Searching for NUL finds the terminator and so returns the text's length, not -1.
int64_t sstring::FindChar(char c) const {
  const char* p = strchr(text, c);
  return p == nullptr ? -1 : p - text;
}

int64_t sstring::FindCharFrom(char c, int64_t start) const {
  int64_t len = static_cast<int64_t>(strlen(text));
  if (start < 0) start = 0;
  if (start > len) return -1;
  const char* p = strchr(text + start, c);
  return p == nullptr ? -1 : p - text;
}

// An empty needle gives the recorded length. Otherwise a match must end within both the text and
// the recorded length: for "/" in "a/b/c" the search starts at 5 - 1 = 4 and returns 3. A needle
// longer than the text makes the start negative, so the loop never runs.
int64_t sstring::FindLast(const char* needle) const {
  int64_t needleLength = static_cast<int64_t>(strlen(needle));
  if (needleLength == 0) return length;
  int64_t textLength = static_cast<int64_t>(strlen(text));
  int64_t n = (length < textLength ? length : textLength) - needleLength;
  for (int64_t i = n; i >= 0; i--) {
    if (memcmp(text + i, needle, static_cast<size_t>(needleLength)) == 0) return i;
  }
  return -1;
}

int64_t sstring::FindLastChar(char c) const {
  if (c == 0) return length;
  const char* p = strrchr(text, c);
  return p == nullptr ? -1 : p - text;
}

bool sstring::StartsWith(const char* prefix) const {
  size_t n = strlen(prefix);
  return strncmp(text, prefix, n) == 0;
}

bool sstring::EndsWith(const char* suffix) const { return string_ends_with(text, suffix); }

bool sstring::EndsWithChar(char c) const {
  size_t n = strlen(text);
  return n > 0 && text[n - 1] == c;
}

sstring sstring::SubstringFrom(int64_t position) const {
  int64_t len = static_cast<int64_t>(strlen(text));
  if (position >= len) return sstring();
  if (position < 0) position = 0;
  return sstring(text + position);
}

// "abc" from 1 for 5 gives "bc", three zeros and a length of 5. A position outside the text gives
// n zero bytes rather than an empty value, and a negative one is not moved up to 0 as
// SubstringFrom does.
sstring sstring::Substring(int64_t position, int64_t n) const {
  int64_t len = static_cast<int64_t>(strlen(text));
  if (position > len || position < 0) return sstring(nullptr, n);
  return sstring(text + position, n);
}

// The sum is complete before Adopt frees the old text, so a value can be appended to itself. The
// new length counts the two texts only.
sstring& sstring::operator+=(const char* s) {
  if (s == nullptr) return *this;
  size_t a = strlen(text);
  size_t b = strlen(s);
  char* joined = AllocateText(static_cast<int64_t>(a + b + 1));
  memcpy(joined, text, a);
  memcpy(joined + a, s, b + 1);
  Adopt(joined, static_cast<int64_t>(a + b));
  return *this;
}

sstring& sstring::operator+=(char c) {
  size_t a = strlen(text);
  char* joined = AllocateText(static_cast<int64_t>(a + 2));
  memcpy(joined, text, a);
  joined[a] = c;
  joined[a + 1] = 0;
  // Measured rather than taken as a + 1: appending NUL adds nothing to the text, and the length
  // then stays a.
  Adopt(joined, static_cast<int64_t>(strlen(joined)));
  return *this;
}

sstring& sstring::TrimLeadingWhitespace() {
  size_t skip = 0;
  while (text[skip] != 0 && IsTrimSpace(text[skip])) skip++;
  if (skip > 0) *this = sstring(text + skip);
  return *this;
}

sstring& sstring::TrimTrailingWhitespace() {
  int64_t n = static_cast<int64_t>(strlen(text));
  while (n > 0 && IsTrimSpace(text[n - 1])) n--;
  // True only when something was trimmed. An unconditional write would touch the shared byte of an
  // empty value.
  if (text[n] != 0) text[n] = 0;
  length = n;
  return *this;
}

// Changes the ASCII letters alone, whatever the locale, so bytes of multi-byte characters pass
// through unharmed.
sstring& sstring::ToUpper() {
  for (char* p = text; *p; p++)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return *this;
}

sstring& sstring::ToLower() {
  for (char* p = text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return *this;
}

// Removes whole runs of either quote from both ends, in any mix and without pairing them; quotes
// inside stay. The result is built as a separate value because start points into the buffer being
// replaced.
sstring& sstring::StripQuotes() {
  const char* start = text;
  while (*start == '"' || *start == '\'') start++;
  size_t n = strlen(start);
  while (n > 0 && (start[n - 1] == '"' || start[n - 1] == '\'')) n--;
  *this = sstring(start, static_cast<int64_t>(n));
  return *this;
}

sstring& sstring::ReplaceAll(ThreadStruct* ts, const char* needle, const char* replacement,
                             bool useMemoryManager) {
  if (needle == nullptr || needle[0] == 0) return *this;
  // The leading :: selects the free function; the plain name would find this member.
  const char* result = ::ReplaceAll(ts, text, needle, replacement, useMemoryManager);
  *this = result;
  return *this;
}

// Decoding goes first, so an escaped pair is caught too: a%5C%27b becomes a\'b and then a'b.
// Decoding shortens the text in place without touching length, hence the new measurement.
sstring& sstring::ConvertEscapes(ThreadStruct* ts) {
  url_decode_in_place(text);
  ReplaceAll(ts, "\\'", "'");
  length = static_cast<int64_t>(strlen(text));
  return *this;
}

// Equality looks at the texts alone, so values with different recorded lengths can be equal. In
// the overloads taking a C text, null counts as empty.
bool operator==(const sstring& a, const sstring& b) { return strcmp(a.text, b.text) == 0; }
bool operator==(const sstring& a, const char* b) { return strcmp(a.text, b ? b : "") == 0; }
bool operator!=(const sstring& a, const sstring& b) { return !(a == b); }
bool operator!=(const sstring& a, const char* b) { return !(a == b); }
bool operator<(const sstring& a, const sstring& b) { return strcmp(a.text, b.text) < 0; }

namespace {

// The text of a sum: a's text (up to its first NUL), then b's, in one new buffer of the
// recorded length's room or the joined texts', whichever is larger, zeros after the
// joined texts (as RecordLength widens a value). A path or message is built from such
// sums by the thousand, and copying a, growing the copy and widening it took three
// allocations a sum.
char* JoinedText(const char* a, size_t sa, const char* b, size_t sb, int64_t recorded) {
  // b follows a's text directly, not a's recorded length. For "ab" recorded as 5 plus "c", joined
  // is 3 and recorded 6: 7 bytes are allocated, the last 4 of them zeros.
  const int64_t joined = static_cast<int64_t>(sa + sb);
  const int64_t size = recorded > joined ? recorded : joined;
  char* p = AllocateText(size + 1);
  memcpy(p, a, sa);
  memcpy(p + sa, b, sb);
  memset(p + joined, 0, static_cast<size_t>(size - joined + 1));
  return p;
}

}  // namespace

sstring operator+(const sstring& a, const sstring& b) {
  const size_t sb = strlen(b.text);
  const int64_t recorded = a.length + b.length;
  sstring r;
  r.Adopt(JoinedText(a.text, strlen(a.text), b.text, sb, recorded), recorded);
  return r;
}

sstring operator+(const sstring& a, const char* b) {
  if (b == nullptr) {
    sstring r(a);
    // The copy has just measured the text afresh, so a's recorded length has to be put back.
    r.RecordLength(a.length);
    return r;
  }
  const size_t sb = strlen(b);
  const int64_t recorded = a.length + static_cast<int64_t>(sb);
  sstring r;
  r.Adopt(JoinedText(a.text, strlen(a.text), b, sb, recorded), recorded);
  return r;
}

// Built with +=, so the result's length is that of the two texts, without any zeros recorded after
// b. A null a counts as empty.
sstring operator+(const char* a, const sstring& b) {
  sstring r(a);
  r += b.text;
  return r;
}

sstring operator+(const sstring& a, char c) {
  sstring r(a);
  r += c;
  return r;
}

std::ostream& operator<<(std::ostream& out, const sstring& s) { return out << s.text; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for other characters, which cannot be told from the digit 0; both decoders test with
// is_hex_digit beforehand.
static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

char hex_pair_to_char(char high, char low) {
  return static_cast<char>((HexValue(high) << 4) | HexValue(low));
}

// Works in place because three bytes become one, so writing never overtakes reading. The tests
// stop at the terminator, which leaves a cut-off escape such as %4 as it is. Decoded output is not
// read again: %2541 becomes %41. A decoded %00 ends the text for every later reader.
void url_decode_in_place(char* s) {
  // Nothing is written up to the first escape: a text without one (an empty one among
  // them) is left as it is.
  char* out = strchr(s, '%');
  if (out == nullptr) return;
  const char* in = out;
  while (*in) {
    if (in[0] == '%' && is_hex_digit(in[1]) && is_hex_digit(in[2])) {
      *out++ = hex_pair_to_char(in[1], in[2]);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // The bound keeps both digits inside the text: for "%41", 0 + 2 < 3 holds. The loop's own step
    // covers the third byte.
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out += hex_pair_to_char(text[i + 1], text[i + 2]);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool string_ends_with(const char* s, const char* suffix) {
  size_t a = strlen(s);
  size_t b = strlen(suffix);
  // The length test has to come first, or s + a - b would point before the start of s. An empty
  // suffix matches.
  return b <= a && memcmp(s + a - b, suffix, b) == 0;
}

// True for NUL as well, since strchr counts the terminator.
bool contains_char(const char* s, char c) { return strchr(s, c) != nullptr; }

sstring DecimalText(int64_t n) { return sstring(std::to_string(n).c_str()); }

// Skips neither blanks nor a "+": "+5" gives 0 with *end still at the "+". A lone "-" gives 0 with
// *end after it.
int64_t parse_signed_decimal(const char* s, const char** end) {
  bool negative = false;
  if (*s == '-') {
    negative = true;
    s++;
  }
  // The magnitude is gathered as unsigned, up to the largest the sign allows (2^63 for a
  // negative value); further digits are read but hold it there.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    // Tested before multiplying, so v never wraps. With 922337203685477580 read so far, a 7
    // reaches INT64_MAX exactly; for an 8 the bound drops to 922337203685477579 and v is set to
    // limit, where further digits keep it.
    v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
    s++;
  }
  if (end != nullptr) *end = s;
  if (!negative) return static_cast<int64_t>(v);
  // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is returned by name.
  return v == limit ? INT64_MIN : -static_cast<int64_t>(v);
}
