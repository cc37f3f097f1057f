/*
 * Splits, compares, encodes and decodes texts, lists folders, and answers questions about the user
 * and the machine. The functions are free ones that share no changing state, so they can be called
 * in any order. List results are appended, so what the caller's list already holds stays in front.
 * Clock, processor and memory figures are passed straight on from the platform layer.
 */
#include "core/utilities.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "platform/machine.h"

void SplitByString(std::list<sstring>& pieces, const sstring& text, const sstring& separator) {
  size_t separatorLength = strlen(separator.text);
  // strstr finds an empty separator at once and the step past it would be 0, so the loop below
  // would never end.
  if (separatorLength == 0) {
    pieces.push_back(sstring(text.text));
    return;
  }
  const char* start = text.text;
  for (;;) {
    const char* hit = strstr(start, separator.text);
    if (hit == nullptr) break;
    pieces.push_back(sstring(start, hit - start));
    start = hit + separatorLength;
  }
  // Runs even when nothing is left: "a," split at "," gives "a" and an empty piece, and an empty
  // text gives one empty piece.
  pieces.push_back(sstring(start));
}

void SplitByChar(ThreadStruct* ts, std::list<sstring>& pieces, const char* text, char separator) {
  const char* start = text;
  for (const char* p = text;; p++) {
    // The closing NUL ends a piece just as a separator does, so the last piece is added before the
    // loop stops.
    if (*p == separator || *p == 0) {
      pieces.push_back(sstring(ts->TempSubstring(start, 0, p - start)));
      if (*p == 0) break;
      start = p + 1;
    }
  }
}

void ListDirectory(ThreadStruct* ts, const sstring& folder, std::list<sstring>& entries,
                   bool fullPaths) {
  DIR* dir = opendir(folder.text);
  if (dir == nullptr) return;
  while (struct dirent* entry = readdir(dir)) {
    // This also drops the "." and ".." that readdir reports; the other names keep readdir's order,
    // which is not sorted.
    if (entry->d_name[0] == '.') continue;
    entries.push_back(fullPaths ? JoinPath(folder, entry->d_name) : sstring(entry->d_name));
  }
  closedir(dir);
}

bool IsAllDigits(const char* text) {
  // Signs and blanks fail the test, and length is not limited, so a text that passes may still be
  // too large for an integer.
  for (const char* p = text; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool strings_equal_ignore_case(const char* a, const char* b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (; *a != 0 && *b != 0; a++, b++)
    if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) return false;
  // The loop stops at the shorter text's end, so "ab" and "ABC" get here with one character left
  // over and differ.
  return *a == 0 && *b == 0;
}

int compare_ignoring_ascii_case(const char* x, const char* y) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(x);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(y);
  for (;; a++, b++) {
    // Lowering changes where the characters between "Z" and "a" sort: "Z" (90) becomes 122 and so
    // follows "_" (95), while strcmp puts it before.
    unsigned int ca = *a >= 'A' && *a <= 'Z' ? *a + 32u : *a;
    unsigned int cb = *b >= 'A' && *b <= 'Z' ? *b + 32u : *b;
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
}

sstring EncodeAsFileName(const sstring& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, a byte above 127 keeps its shifted half within 0 to 15; "a/B" becomes
  // "a2fb".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text.text); *p; p++) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return sstring(out.c_str());
}

sstring WithoutTrailingSlash(const char* path) {
  sstring p(path);
  // Only one slash goes: "a//" becomes "a/".
  if (p.length > 1 && p.EndsWithChar('/')) p = p.Substring(0, p.length - 1);
  return p;
}

void ReplaceEvery(std::string& s, const std::string& needle, const std::string& with) {
  // An empty needle is found at every position, so the loop would never end.
  if (needle.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(needle, pos)) != std::string::npos) {
    s.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

std::string DecodeQueryComponent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      out.push_back(hex_pair_to_char(text[i + 1], text[i + 2]));
      // The loop's own step passes the "%". A decoded byte is not read again, so "%2541" gives
      // "%41" and not "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

sstring HTMLToPlainText(const sstring& text) {
  std::string s(text.text);
  // The matches are exact, so "<br>" or "<HR>" stays in the text.
  ReplaceEvery(s, "<br />", "");
  ReplaceEvery(s, "<hr>", std::string(60, '-'));
  ReplaceEvery(s, "<pre>\n", "");
  ReplaceEvery(s, "</pre>", "");
  return sstring(s.c_str());
}

ConfigNode* UnescapeNodeValue(ThreadStruct* ts, ConfigNode* node) {
  const char* value = node->GetStringValue(ts);
  if (strchr(value, '\\') != nullptr) value = UnescapeBackslashes(ts, value);
  return new_string_value_node(ts, value);
}

sstring GetReportTableName(ThreadStruct* ts) {
  return sstring(config_get_string(ts, ts->gs->volatileRoot, "report_table_name"));
}

sstring ErrnoText(int error) { return sstring(strerror(error)); }

sstring RunningUserName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // An unknown user can give 0 with found left null, and an entry too large for the buffer gives
  // an error; both lead to the digits below.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
    return sstring(found->pw_name);
  return sstring(std::to_string(getuid()).c_str());
}

int64_t MicrosecondClock() { return platform::MonotonicMicroseconds(); }
int64_t ProcessorCount() { return platform::ProcessorCount(); }
int64_t TotalPhysicalMemory() { return platform::TotalPhysicalMemory(); }
