// The line-end search one character at a time: what FindLineEnd promises. The table
// test and the log-line fuzz target both hold the fast search to it.
#pragma once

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
