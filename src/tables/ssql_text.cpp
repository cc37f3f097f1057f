/*
 * Scans SSQL text character by character to find where tokens end, fold case, read numbers, and
 * add or remove quoting. Word scanning, lower-casing and searching step over quoted text by the
 * length SSQLQuotedStretchLength returns, and each handles its -1 for an unclosed quote.
 * SSQLIsVerbatimToken combines the token length and the lower-casing to test whether text survives
 * being read. Apart from SSQLStripQuotePair, which is given a length, the scans stop at the
 * terminating zero.
 */
#include "tables/ssql_text.h"

#include <cstdint>
#include <cstring>
#include <string>

bool IsSSQLWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '*' || c == '#';
}

bool IsSSQLWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int64_t SSQLQuotedStretchLength(const char* s) {
  char quote = s[0];
  int64_t i = 1;
  for (;;) {
    if (s[i] == 0) return -1;
    if (s[i] == quote) {
      // Looking one ahead stays in bounds because s[i] is a quote, not the terminator. In 'it''s'
      // the pair at 3 and 4 is skipped and the quote at 6 closes, giving 7.
      if (s[i + 1] == quote) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    i++;
  }
}

namespace {

bool IsDigitSsqlText(char c) { return c >= '0' && c <= '9'; }

// A run of word characters, ended by a closing quote when a stretch opens in it.
int64_t WordLengthSsqlText(const char* s) {
  int64_t i = 0;
  for (;;) {
    char c = s[i];
    if (IsSSQLWordChar(c)) {
      i++;
      continue;
    }
    if (c == '\'' || c == '"') {
      int64_t n = SSQLQuotedStretchLength(s + i);
      // The closing quote ends the token even if word characters follow: ab'c'd gives 5, leaving d
      // for the next token.
      return n < 0 ? -1 : i + n;
    }
    return i;
  }
}

}  // namespace

int64_t SSQLTokenLength(const char* s) {
  char c = s[0];
  // Empty text must not be read past its terminator.
  char d = c == 0 ? 0 : s[1];
  if ((c == '!' || c == '>' || c == '<') && d == '=') return 2;
  if (c == '(' || c == ')' || c == '!' || c == ',' || c == '>' || c == '<' || c == '=') return 1;
  if (c == '-' && (IsDigitSsqlText(d) || (d == '.' && IsDigitSsqlText(s[2])))) {
    int64_t n = WordLengthSsqlText(s + 1);
    return n < 0 ? -1 : n + 1;
  }
  return WordLengthSsqlText(s);
}

int64_t SSQLLowerOutsideQuotes(sstring& text) {
  char* s = text.text;
  for (int64_t i = 0; s[i] != 0;) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      int64_t n = SSQLQuotedStretchLength(s + i);
      if (n < 0) return i;
      // Double-quoted text is a name: it folds like the names around it.
      if (c == '"')
        for (int64_t k = i; k < i + n; k++)
          if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
      i += n;
      continue;
    }
    if (c >= 'A' && c <= 'Z') s[i] = static_cast<char>(c - 'A' + 'a');
    i++;
  }
  return -1;
}

int64_t SSQLFindOutsideQuotes(const char* s, const char* needle) {
  size_t needleLength = strlen(needle);
  for (int64_t i = 0; s[i] != 0;) {
    // Compared before the quote test, so a needle that itself begins with a quote can match where
    // a stretch opens.
    if (strncmp(s + i, needle, needleLength) == 0) return i;
    if (s[i] == '\'' || s[i] == '"') {
      int64_t n = SSQLQuotedStretchLength(s + i);
      if (n < 0) return -1;
      i += n;
      continue;
    }
    i++;
  }
  return -1;
}

sstring SSQLStripQuotePair(const char* s, int64_t n, char quote) {
  std::string out;
  for (int64_t i = 1; i < n - 1; i++) {
    out.push_back(s[i]);
    // Skips the second quote of a pair; the bound keeps the enclosing quote from being taken as
    // its partner.
    if (s[i] == quote && i + 1 < n - 1 && s[i + 1] == quote) i++;
  }
  return sstring(out.c_str(), static_cast<int64_t>(out.size()));
}

sstring SSQLQuoted(const sstring& text, char quote) {
  std::string out(1, quote);
  for (const char* p = text.text; *p; p++) {
    out.push_back(*p);
    if (*p == quote) out.push_back(quote);
  }
  out.push_back(quote);
  return sstring(out.c_str(), static_cast<int64_t>(out.size()));
}

bool SSQLLeadingInteger(const char* s, int64_t& value) {
  bool negative = *s == '-';
  if (negative) s++;
  uint64_t magnitude = 0;
  for (; IsDigitSsqlText(*s); s++) {
    uint64_t digit = static_cast<uint64_t>(*s - '0');
    // Tested before multiplying, since the unsigned product would wrap silently.
    if (magnitude > (UINT64_MAX - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  const uint64_t nullMarker = static_cast<uint64_t>(INT64_MAX);
  // The negative side reaches one further, to magnitude 2^63, which is INT64_MIN.
  if (negative ? magnitude > nullMarker + 1 : magnitude >= nullMarker) return false;
  // Subtracting as unsigned avoids the signed overflow that negating 2^63 would cause.
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool SSQLIsPlainNumber(const char* s) {
  if (*s == '-') s++;
  bool digits = false;
  while (IsDigitSsqlText(*s)) {
    s++;
    digits = true;
  }
  if (*s == '.') {
    s++;
    bool fraction = false;
    while (IsDigitSsqlText(*s)) {
      s++;
      fraction = true;
    }
    digits = digits || fraction;
  }
  return digits && *s == 0;
}

bool SSQLIsVerbatimToken(const sstring& text) {
  if (text.IsEmpty() || text.text[0] == '"') return false;
  // An unclosed quote (-1) or a non-token start (0) never equals the length of this non-empty
  // text.
  if (SSQLTokenLength(text.text) != static_cast<int64_t>(strlen(text.text))) return false;
  sstring lowered(text);
  if (SSQLLowerOutsideQuotes(lowered) >= 0) return false;
  return lowered == text;
}

bool SSQLHasCapital(const sstring& text) {
  for (const char* p = text.text; *p; p++)
    if (*p >= 'A' && *p <= 'Z') return true;
  return false;
}
