// The tokens of the plain form of configuration text (see config/cfg_deferred.h): the
// check of the form and the reader that builds a plain text straight from its bytes both
// cut a text with this scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the scanner reads eight bytes as one little-endian word");

inline bool IsPlainBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes the tokenizer takes into a bare word (everything that does not end a run of plain
// text in a configuration file read with escapes).
struct PlainWordBytes {
  bool of[256] = {};
  constexpr PlainWordBytes() {
    for (int c = 1; c < 256; c++) of[c] = true;
    for (unsigned char c : {'"', '\'', '`', '#', ' ', '\t', '\n', '\r', ',', '[', ']', '\\'}) of[c] = false;
  }
};
inline constexpr PlainWordBytes kPlainWordBytes;

enum class PlainToken { kEnd, kWord, kQuoted, kOpenGroup, kCloseGroup, kOpenList, kCloseList, kEquals, kSemicolon, kRefused };

// Cuts a text into the tokens of the plain form. A token must be followed by a blank or the
// end of the text, so that it is the one token the general tokenizer would make of it;
// anything else (another quote, a comma, a backslash outside quotes, an unterminated quote)
// is refused, and the text goes to the general reader.
class PlainScanner {
 public:
  explicit PlainScanner(const std::string& text) : text(text.c_str()), size(text.size()) {}
  // text[size] must be readable and end a word (a NUL or a blank).
  PlainScanner(const char* text, size_t size) : text(text), size(size) {}

  PlainToken Next() {
    for (;;) {
      // Indentation, eight spaces at a time while eight bytes of the text are left.
      while (at + 8 <= size) {
        uint64_t bytes;
        memcpy(&bytes, text + at, 8);
        uint64_t other = bytes ^ 0x2020202020202020ULL;  // nonzero bytes: not a space
        if (other != 0) {
          at += static_cast<size_t>(__builtin_ctzll(other)) / 8;  // little-endian: the first byte is the lowest
          break;
        }
        at += 8;
      }
      if (at >= size) break;
      if (IsPlainBlank(text[at])) {
        at++;
        continue;
      }
      if (text[at] == '#') {
        at += strcspn(text + at, "\n\r");
        continue;
      }
      break;
    }
    start = at;
    if (at >= size) return kind = PlainToken::kEnd;
    char c = text[at];
    if (c == '"' || c == '\'' || c == '`') {
      // Any of the three quotes, closed by the same one; the others are text inside.
      const char stops[3] = {c, '\\', 0};
      size_t i = at + 1;
      for (;;) {
        i += strcspn(text + i, stops);
        if (i >= size) return kind = PlainToken::kRefused;
        if (text[i] == c) break;
        // A backslash escapes the next byte; a NUL (which no file's text holds) ends it.
        if (text[i] != '\\' || i + 1 >= size || text[i + 1] == 0) return kind = PlainToken::kRefused;
        i += 2;
      }
      return Finish(i + 1, PlainToken::kQuoted);
    }
    if (c == '[') return Finish(at + 1, PlainToken::kOpenList);
    if (c == ']') return Finish(at + 1, PlainToken::kCloseList);
    size_t i = at;
    // The byte at size ends a word: the text's NUL, or (for an entry cut from a checked
    // text) the blank or NUL that followed it there.
    while (kPlainWordBytes.of[static_cast<unsigned char>(text[i])]) i++;
    if (i == at || i > size) return kind = PlainToken::kRefused;
    PlainToken word = PlainToken::kWord;
    if (i == at + 1) {
      switch (c) {
        case '{': word = PlainToken::kOpenGroup; break;
        case '}': word = PlainToken::kCloseGroup; break;
        case '=': word = PlainToken::kEquals; break;
        case ';': word = PlainToken::kSemicolon; break;
        default: break;
      }
    }
    return Finish(i, word);
  }

  // Whether the word just read may name a node of the plain form.
  bool WordIsPlainName() const {
    if (kind != PlainToken::kWord) return false;
    std::string_view name(text + start, end - start);
    return name.find('.') == std::string_view::npos && name != "value" && name != "inherit" && name != "uttl_int";
  }

  const char* text;
  size_t size;
  size_t at = 0;
  size_t start = 0;
  size_t end = 0;
  PlainToken kind = PlainToken::kEnd;

 private:
  PlainToken Finish(size_t tokenEnd, PlainToken tokenKind) {
    if (tokenEnd < size && !IsPlainBlank(text[tokenEnd])) return kind = PlainToken::kRefused;
    end = tokenEnd;
    at = tokenEnd;
    return kind = tokenKind;
  }
};
