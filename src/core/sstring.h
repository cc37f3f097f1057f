// sstring: the system's owning string value. A heap copy of a NUL-terminated text and
// the length recorded when the value was made. Values are copied, never shared; the
// type is also what every raised error throws.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

class ThreadStruct;

class sstring {
 public:
  char* text;
  // The length recorded when the value was made. For values made from the first n
  // bytes of a text, or by Substring, it is the requested n even when the source was
  // shorter (the missing bytes are zero). Assigning or joining such a value keeps its
  // recorded length, and the buffer always holds at least length bytes (zeros after the
  // text), so a reader of length bytes never reads past it. 64-bit, so whole-file texts
  // never wrap.
  int64_t length;

  sstring();
  sstring(const sstring& other);
  sstring(sstring&& other) noexcept;
  sstring(const char* s);  // NOLINT: implicit by design, as C texts are used everywhere
  sstring(const char* s, int64_t n);
  explicit sstring(char c);
  ~sstring();
  // A value of length n whose bytes the caller writes (a read's buffer): only the
  // terminator after them is set. The caller writes every byte it keeps, and records a
  // shorter length, with its terminator, when it keeps fewer.
  static sstring Unfilled(int64_t n);

  sstring& operator=(const sstring& other);
  sstring& operator=(sstring&& other) noexcept;
  sstring& operator=(const char* s);

  const char* c_str() const { return text; }
  bool IsEmpty() const { return text[0] == 0; }

  // Queries; positions are byte indexes, -1 means "not found".
  int64_t Find(const char* needle) const;
  int64_t Find(const sstring& needle) const { return Find(needle.text); }
  int64_t FindFrom(const char* needle, int64_t start) const;
  int64_t FindChar(char c) const;
  int64_t FindCharFrom(char c, int64_t start) const;
  int64_t FindLast(const char* needle) const;
  int64_t FindLastChar(char c) const;
  bool Contains(const char* needle) const { return Find(needle) >= 0; }
  bool Contains(const sstring& needle) const { return Find(needle.text) >= 0; }
  bool ContainsChar(char c) const { return FindChar(c) >= 0; }
  bool StartsWith(const char* prefix) const;
  bool StartsWith(const sstring& prefix) const { return StartsWith(prefix.text); }
  bool StartsWithChar(char c) const { return text[0] == c; }
  bool EndsWith(const char* suffix) const;
  bool EndsWith(const sstring& suffix) const { return EndsWith(suffix.text); }
  bool EndsWithChar(char c) const;
  char CharAt(int64_t index) const { return text[index]; }

  // New values.
  sstring SubstringFrom(int64_t position) const;
  sstring Substring(int64_t position, int64_t n) const;

  sstring& operator+=(const char* s);
  sstring& operator+=(const sstring& s) { return *this += s.text; }
  sstring& operator+=(char c);

  // In-place changes.
  void SetCharAt(int64_t index, char c) { text[index] = c; }
  sstring& TrimLeadingWhitespace();
  sstring& TrimTrailingWhitespace();
  sstring& ToUpper();
  sstring& ToLower();
  sstring& StripQuotes();
  // Replaces every occurrence of needle, left to right. An empty needle changes nothing.
  sstring& ReplaceAll(ThreadStruct* ts, const char* needle, const char* replacement,
                      bool useMemoryManager = false);
  // Decodes %XX escapes, then turns every \' into '.
  sstring& ConvertEscapes(ThreadStruct* ts);

 private:
  void Adopt(char* buffer, int64_t len);
  // Records n as the length. When n reaches beyond the text, the buffer is widened to
  // n bytes plus the terminator, zeros after the text, so that length bytes can always
  // be read from text.
  void RecordLength(int64_t n);

  friend sstring operator+(const sstring& a, const sstring& b);
  friend sstring operator+(const sstring& a, const char* b);
};

bool operator==(const sstring& a, const sstring& b);
bool operator==(const sstring& a, const char* b);
bool operator!=(const sstring& a, const sstring& b);
bool operator!=(const sstring& a, const char* b);
// Byte-wise order of the texts as unsigned bytes, the order of strcmp.
bool operator<(const sstring& a, const sstring& b);

sstring operator+(const sstring& a, const sstring& b);
sstring operator+(const sstring& a, const char* b);
sstring operator+(const char* a, const sstring& b);
sstring operator+(const sstring& a, char c);

std::ostream& operator<<(std::ostream& out, const sstring& s);

// C-text helpers of the same family.
char hex_pair_to_char(char high, char low);
bool is_hex_digit(char c);
void url_decode_in_place(char* s);
// Each "%XX" decoded once, every other byte (a "+" and NUL included) kept as it is.
std::string percent_decoded(const std::string& text);
bool string_ends_with(const char* s, const char* suffix);
bool contains_char(const char* s, char c);
// An optional "-" then decimal digits; no digits give 0. A value beyond the 64-bit range
// is held at INT64_MAX or INT64_MIN, as strtoll does. Stores the address after the last
// digit in *end when end is given (every digit is consumed, also past the range).
int64_t parse_signed_decimal(const char* s, const char** end = nullptr);
// The decimal digits of n ("-" first when it is negative).
sstring DecimalText(int64_t n);
