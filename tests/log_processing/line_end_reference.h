// The line-end search one character at a time: what FindLineEnd promises; and the count
// of whole lines made from its cuts: what CountWholeLines promises. The table tests and
// the log-line fuzz target hold the fast ones to them.
#pragma once

#include <cstddef>
#include <cstring>

#include "log_processing/log_reading.h"

inline char* LineEndByCharacters(char* from, char* end, char& lastCharacter, bool& inQuotes, bool newlinesInQuotes) {
  char* p = from;
  bool quoted = inQuotes;
  for (; p < end; p++) {
    const char c = *p;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == 0) {
      break;
    } else if (c == '\r' || c == '\n') {
      const char previous = p > from ? p[-1] : lastCharacter;
      if (!((quoted && newlinesInQuotes) || (c == '\n' && previous == '\r'))) break;
    }
  }
  if (p > from) lastCharacter = p[-1];
  inQuotes = quoted;
  return p;
}

// The count of a run of whole lines (size bytes, a NUL behind them) made from the cuts of
// the search above without quoted newlines, as the block loop takes them: the lines,
// the CR LFs among their ends, and plain unless a line (its leading LF of a CR LF left
// out, as the block loop leaves it out) begins as a line the reader handles itself.
inline WholeLinesCount WholeLinesByCharacters(char* text, size_t size) {
  auto readerLine = [](const char* p) {
    return (p[0] == '!' && p[1] == '!') || p[0] == '#' || strncmp(p, "\"Number\" ", 9) == 0 ||
           strncmp(p, "format=", 7) == 0 ||
           (strncmp(p, "num", 3) == 0 && (p[3] == ';' || static_cast<unsigned char>(p[3]) == 0xF2)) ||
           strncmp(p, "--- ", 4) == 0;
  };
  WholeLinesCount expected;
  char last = 0;
  bool quoted = false;
  size_t at = 0;
  while (at < size) {
    const size_t stop = static_cast<size_t>(LineEndByCharacters(text + at, text + size, last, quoted, false) - text);
    size_t start = at;
    if (text[start] == '\n' && start > 0 && text[start - 1] == '\r') {
      expected.crLfs++;
      start++;
    }
    if (stop >= size) break;
    if (readerLine(text + start)) expected.plain = false;
    expected.lines++;
    last = text[stop];
    at = stop + 1;
  }
  return expected;
}
