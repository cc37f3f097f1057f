// The token scanner: fields taken from the tokens of the line.
//
// The line is split by the configured field separator, or by white space, honouring
// double quotes and, when the format says so, brackets and apostrophes. Each token goes
// to the field that the thread's token map assigns to its (index, subindex) position.
// Scanning is incremental: it stops as soon as the requested field is set and resumes
// from there when a later field is asked for, so a line is read at most once.
//
// Runs of characters that need no decision are copied into the token in one piece; the
// decisions are taken only at the characters of a small class table.

#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"
#include "log/line_marks.h"
#include "log/log_entry.h"
#include "log/log_entry_inline.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"

namespace {

// Character classes.
enum : uint8_t {
  kEnd = 1,           // the end of the line
  kDoubleQuote = 2,
  kOpenBracket = 4,
  kCloseBracket = 8,
  kApostrophe = 16,
  kBlank = 32,        // space, tab, line feed
};

struct ClassTable {
  uint8_t classes[256] = {};
  constexpr ClassTable() {
    classes[0] = kEnd;
    classes[static_cast<unsigned char>('"')] = kDoubleQuote;
    classes[static_cast<unsigned char>('[')] = kOpenBracket;
    classes[static_cast<unsigned char>(']')] = kCloseBracket;
    classes[static_cast<unsigned char>('\'')] = kApostrophe;
    classes[static_cast<unsigned char>(' ')] = kBlank;
    classes[static_cast<unsigned char>('\t')] = kBlank;
    classes[static_cast<unsigned char>('\n')] = kBlank;
  }
};

constexpr ClassTable kClasses;

inline uint8_t ClassOf(char c) { return kClasses.classes[static_cast<unsigned char>(c)]; }

// Whether the double quote at p is escaped as \" (Apache's form of a quote inside a
// quoted request, referrer or agent): an odd run of backslashes stands before it. Such a
// quote stays inside its quoted token; "\\" before a quote is an escaped backslash.
inline bool EscapedByBackslash(const char* line, const char* p) {
  size_t backslashes = 0;
  while (p - backslashes > line && p[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\') backslashes++;
  return backslashes % 2 == 1;
}

// The first byte at or after p that may end a run of ordinary characters, whatever the
// format's settings: a control character or blank, a double quote, an apostrophe, a
// bracket, or the first byte of the separator. The scanner decides at each such byte
// whether it does. The line's terminator is one, so the search stops at the line's end;
// sixteen bytes are compared at a time, which may read up to fifteen bytes past the
// terminator: the line buffer keeps that many readable (kLineReadSlack).
inline const char* NextPossibleRunEnd(const char* p, char separatorStart) {
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i apostrophe = _mm_set1_epi8('\'');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i close = _mm_set1_epi8(']');
  const __m128i separator = _mm_set1_epi8(separatorStart);
  for (;;) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "at most a blank": the smaller of the byte and a blank is the byte.
    __m128i hits = _mm_cmpeq_epi8(_mm_min_epu8(bytes, blank), bytes);
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, quote));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, apostrophe));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, open));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, close));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, separator));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  for (;; p++) {
    const char c = *p;
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '[' || c == ']' || c == separatorStart)
      return p;
  }
#endif
}

// The searches of the shortcuts below, from a place in the line: the first byte of the
// classes in stops (which hold kEnd), and the first c or NUL (c a quote or bracket).
// This one reads the line from each place on.
struct DirectSearch {
  const char* RunEnd(const char* from, uint8_t stops) const {
    for (;;) {
      from = NextPossibleRunEnd(from, 0);
      if ((ClassOf(*from) & stops) != 0) return from;
      from++;
    }
  }
  const char* Next(const char* from, char c) const { return strchrnul(from, c); }
};

// This one reads the line's marks, made in one pass over the line. Its stops are of the
// classes the marks hold: the end, blanks, double quotes and brackets (no apostrophe).
struct MarkedSearch {
  const line_marks::Marks& marks;
  const char* RunEnd(const char* from, uint8_t stops) const {
    return line_marks::RunEnd(marks, from, stops, [](char c) { return ClassOf(c); });
  }
  const char* Next(const char* from, char c) const { return line_marks::Next(marks, from, c); }
};

// The class of the character that closes a quote state.
inline uint8_t ClosingClass(char quoteState) {
  switch (quoteState) {
    case '"': return kDoubleQuote;
    case '[': return kCloseBracket;
    case '\'': return kApostrophe;
    default: return 0;
  }
}

// Whether a closing quote followed by this byte ends its token: a blank, a tab or the
// end of the line.
inline bool EndsQuote(char next) { return next == ' ' || next == '\t' || next == 0; }

// The shortcuts of the token scanner for lines split by white space. Each reads one token
// from p in the common shapes (a plain word; a quoted text that closes before a blank or
// the line's end; the parts of a quoted text on a subindexed index; the user field of the
// common log format) and gives what the general scanner gives for it: the token's place
// in the line, the position after it, the quote state after it. Any other shape (a quote
// inside a word, a doubled or escaped quote where it decides, a quote closed inside a
// word) makes them return false with nothing changed, and the general scanner reads the
// token from the same place. Each is called with *p not NUL (a NUL there ends the line).

// A part of a quoted text on a subindexed index (the quote is open: q is its opener).
template <typename Search>
inline __attribute__((always_inline)) bool TakeQuotedPart(const Search& search, const char* line, const char*& p, char& q,
                                                          const char*& text, size_t& length) {
  const char closer = q == '[' ? ']' : q;
  const char* s = p;
  // Blanks before a part are passed over; blanks up to the line's end leave an empty one.
  while ((ClassOf(*s) & kBlank) != 0) s++;
  const char* end = s;
  if (*s != 0 && *s != closer) {
    end = search.RunEnd(s + 1, static_cast<uint8_t>(kEnd | ClosingClass(q) | kBlank));
  }
  if (*end == 0 || (ClassOf(*end) & kBlank) != 0) {
    text = s;
    length = static_cast<size_t>(end - s);
    p = *end == 0 ? end : end + 1;
    return true;
  }
  // The closing quote: it ends the quote before a blank or the line's end.
  if (q == '"' && (end[1] == '"' || EscapedByBackslash(line, end))) return false;
  if (!EndsQuote(end[1])) return false;
  text = s;
  length = static_cast<size_t>(end - s);
  q = 0;
  p = end + 1;
  return true;
}

// A token outside quotes (openers: the classes that open a quote; subindexed: the token's
// index has parts).
template <typename Search>
inline __attribute__((always_inline)) bool TakeOpenToken(const Search& search, const char* line, uint8_t openers,
                                                         bool subindexed, const char*& p, char& q, const char*& text,
                                                         size_t& length) {
  const char* s = p;
  while ((ClassOf(*s) & kBlank) != 0) s++;
  if (*s == 0) {
    text = s;
    length = 0;
    p = s;
    return true;
  }
  if ((ClassOf(*s) & openers) != 0) {
    const char opener = *s;
    const char* inner = s + 1;
    if (*inner == 0) {
      // A quote as the line's last byte opens an empty token.
      text = inner;
      length = 0;
      q = opener;
      p = inner;
      return true;
    }
    if (subindexed) {
      char quote = opener;
      const char* at = inner;
      if (!TakeQuotedPart(search, line, at, quote, text, length)) return false;
      q = quote;
      p = at;
      return true;
    }
    // The whole quoted text is the token.
    const char closer = opener == '[' ? ']' : opener;
    const char* end = search.Next(inner, closer);
    while (closer == '"' && *end == '"' && EscapedByBackslash(line, end)) end = search.Next(end + 1, closer);
    if (*end != 0) {
      if (closer == '"' && end[1] == '"') return false;
      if (!EndsQuote(end[1])) return false;
    }
    text = inner;
    length = static_cast<size_t>(end - inner);
    q = *end == 0 ? opener : 0;
    p = *end == 0 ? end : end + 1;
    return true;
  }
  const char* end = search.RunEnd(s + 1, static_cast<uint8_t>(kEnd | openers | kBlank));
  // A quote opening inside the word drops what came before it: the general way.
  if (*end != 0 && (ClassOf(*end) & kBlank) == 0) return false;
  text = s;
  length = static_cast<size_t>(end - s);
  p = *end == 0 ? end : end + 1;
  return true;
}

#if defined(__SSE2__)
// Copies the n x 16 bytes at text to value (the two never overlap).
template <size_t n>
inline __attribute__((always_inline)) void CopySixteens(char* value, const char* text) {
  __m128i parts[n];
  for (size_t i = 0; i < n; i++) parts[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16 * i));
  for (size_t i = 0; i < n; i++) _mm_storeu_si128(reinterpret_cast<__m128i*>(value + 16 * i), parts[i]);
}
#endif

// Copies a token of the line into a field's value buffer and ends it with a zero. A token
// of up to 128 bytes is copied sixteen bytes at a time: one shorter than sixteen as one
// load and store, when sixteenReadable says the line keeps sixteen bytes readable from
// the token on and the buffer holds sixteen; a longer one as its first and its last 16,
// 32 or 64 bytes (which may overlap), whichever two cover it.
inline void CopyTokenText(char* value, const char* text, size_t length, bool sixteenReadable) {
#if defined(__SSE2__)
  if (length < 16 && sixteenReadable) {
    CopySixteens<1>(value, text);
  } else if (length >= 16 && length <= 32) {
    CopySixteens<1>(value, text);
    CopySixteens<1>(value + length - 16, text + length - 16);
  } else if (length > 32 && length <= 64) {
    CopySixteens<2>(value, text);
    CopySixteens<2>(value + length - 32, text + length - 32);
  } else if (length > 64 && length <= 128) {
    CopySixteens<4>(value, text);
    CopySixteens<4>(value + length - 64, text + length - 64);
  } else
#endif
  {
    memcpy(value, text, length);
  }
  value[length] = 0;
}

// The combined line in its plain shape, read from its marks alone:
//   host logname user [date zone] "method page protocol" status size "referrer" "agent"
// every word but the quoted referrer and agent non-empty and free of marked bytes
// (controls, blanks, quotes, brackets, backslashes), one blank between tokens, the
// referrer and agent holding no double quote and no backslash before their closing one,
// nothing after the agent. The tokens are then those ReadCombinedTokens reads, and none
// of them starts and ends with a double quote. False, with nothing decided, for a line of
// any other shape. wordLengths: the ten words' lengths (all but the referrer and agent)
// or'ed together, at least the longest of them.
inline __attribute__((always_inline)) bool ReadPlainCombinedLine(const line_marks::Marks& marks, const char* line,
                                                                 const char* texts[12], size_t lengths[12],
                                                                 const char*& end, size_t& wordLengths) {
  // The marks are taken in order: each taken mark is the first one after the one taken
  // before it, as a search from the byte after that one finds it. A mark the line's shape
  // puts right after a token's end (a bracket or quote after its blank) is passed by
  // taking it; the words are free of marks, so the next one taken is the token's end.
  line_marks::InOrder marked(marks);
  auto next = [&]() __attribute__((always_inline)) { return marked.Take(); };
  auto nextQuote = [&](size_t at) __attribute__((always_inline)) {
    return static_cast<size_t>(line_marks::Next(marks, line + at, '"') - line);
  };
  // Each test of a byte after a marked one reads within the line: the one before it is
  // no NUL. The line's terminator is marked, so every search ends at it at the latest,
  // and a shape test fails there, before another mark is taken.
  const size_t a = next();
  if (a == 0 || line[a] != ' ') return false;
  const size_t b = next();
  if (b == a + 1 || line[b] != ' ') return false;
  const size_t c = next();
  if (c == b + 1 || line[c] != ' ' || line[c + 1] != '[') return false;
  next();  // the bracket
  const size_t d = next();
  if (d == c + 2 || line[d] != ' ') return false;
  const size_t e = next();
  if (e == d + 1 || line[e] != ']' || line[e + 1] != ' ' || line[e + 2] != '"') return false;
  next();  // the blank
  next();  // the quote
  const size_t f = next();
  if (f == e + 3 || line[f] != ' ') return false;
  const size_t g = next();
  if (g == f + 1 || line[g] != ' ') return false;
  const size_t h = next();
  if (h == g + 1 || line[h] != '"' || line[h + 1] != ' ') return false;
  next();  // the blank
  const size_t i = next();
  if (i == h + 2 || line[i] != ' ') return false;
  const size_t j = next();
  if (j == i + 1 || line[j] != ' ' || line[j + 1] != '"') return false;
  const size_t k = nextQuote(j + 2);
  if (line[k] != '"' || line[k - 1] == '\\' || line[k + 1] != ' ' || line[k + 2] != '"') return false;
  const size_t l = nextQuote(k + 3);
  if (line[l] != '"' || line[l - 1] == '\\' || line[l + 1] != 0) return false;
  auto token = [&](size_t t, size_t start, size_t stop) __attribute__((always_inline)) {
    texts[t] = line + start;
    lengths[t] = stop - start;
  };
  token(0, 0, a);
  token(1, a + 1, b);
  token(2, b + 1, c);
  token(3, c + 2, d);
  token(4, d + 1, e);
  token(5, e + 3, f);
  token(6, f + 1, g);
  token(7, g + 1, h);
  token(8, h + 2, i);
  token(9, i + 1, j);
  token(10, j + 2, k);
  token(11, k + 3, l);
  wordLengths = lengths[0] | lengths[1] | lengths[2] | lengths[3] | lengths[4] | lengths[5] | lengths[6] |
                lengths[7] | lengths[8] | lengths[9];
  end = line + l + 1;
  return true;
}

// The twelve tokens of a combined line, each read where the scan of every token reads it
// (p: the place after the last); false for a line that leaves that shape anywhere.
template <typename Search>
bool ReadCombinedTokens(const Search& search, const char* line, const char* texts[12], size_t lengths[12],
                        const char*& end) {
  constexpr uint8_t openers = kDoubleQuote | kOpenBracket;
  const char* p = line;
  char q = 0;
  // Tokens outside quotes (host, logname; status, size, referrer, agent): each ends
  // before the next starts, with no quote left open.
  auto open = [&](size_t i) {
    return *p != 0 && TakeOpenToken(search, line, openers, false, p, q, texts[i], lengths[i]) && q == 0;
  };
  if (!open(0) || !open(1)) return false;
  // The user runs to the date's bracket; the byte before the bracket is not part of it.
  if (*p == 0) return false;
  const char* bracket = search.Next(p, '[');
  if (*bracket != '[') return false;
  texts[2] = p;
  lengths[2] = static_cast<size_t>(bracket - p);
  if (lengths[2] > 0) lengths[2]--;
  p = bracket;
  // The date's two words and the request's three: the quote stays open after each but
  // the last, and closes with it.
  if (!TakeOpenToken(search, line, openers, true, p, q, texts[3], lengths[3]) || q == 0) return false;
  if (*p == 0 || !TakeQuotedPart(search, line, p, q, texts[4], lengths[4]) || q != 0) return false;
  if (*p == 0 || !TakeOpenToken(search, line, openers, true, p, q, texts[5], lengths[5]) || q == 0) return false;
  if (*p == 0 || !TakeQuotedPart(search, line, p, q, texts[6], lengths[6]) || q == 0) return false;
  if (*p == 0 || !TakeQuotedPart(search, line, p, q, texts[7], lengths[7]) || q != 0) return false;
  for (size_t i = 8; i < 12; i++)
    if (!open(i)) return false;
  end = p;
  return true;
}

}  // namespace

bool gTokenScannerShortcuts = true;
bool gTokenScannerLineMarks = true;
static_assert(kLineReadSlack >= line_marks::kReadPastEnd, "the line buffer keeps readable what marking reads");

void WriteLogDebugMessage(ThreadStruct* ts, int category, const char* key, const std::string& tail) {
  if (ts->GetDebugStream(category) == nullptr) return;
  std::string text;
  try {
    text = ExpandLangExpression(ts, key);
  } catch (const sstring&) {
    // A message that cannot be worded is shown by its key and parameters.
    ts->ClearError();
    text = std::string(key) + " [" + GetErrorParameter(ts, 1).text + "] [" + GetErrorParameter(ts, 2).text + "]";
  }
  std::ostream* out = ts->DebugLine(category);
  if (out != nullptr) *out << text << tail << "\n";
}

void LogEntry::TakeScanSettings(ThreadStruct* ts) {
  // Settings found current in the line views' epoch hold while the views do.
  const bool trusted = ViewsCurrent(ts);
  if (trusted && scan.viewsEpoch == viewsEpoch_) return;
  ConfigLogFormatOptionsCache* options = FormatOptions(ts);
  LogFieldsInfo* info = Fields(ts);
  if (scan.optionsCache == options && scan.optionsGeneration == options->generation && scan.fieldsInfo == info &&
      scan.fieldsGeneration == info->generation) {
    if (trusted) scan.viewsEpoch = viewsEpoch_;
    return;
  }
  scan.viewsEpoch = 0;
  scan.optionsCache = options;
  scan.optionsGeneration = options->generation;
  scan.fieldsInfo = info;
  scan.fieldsGeneration = info->generation;
  scan.separator.assign(options->fieldSeparator.text);
  scan.ignoreQuotes = options->ignoreQuotes;
  scan.bracketsAsQuotes = options->treatBracketsAsQuotes;
  scan.apostrophesAsQuotes = options->treatApostrophesAsQuotes;
  scan.openers = 0;
  if (!scan.ignoreQuotes) {
    scan.openers = kDoubleQuote;
    if (scan.bracketsAsQuotes) scan.openers |= kOpenBracket;
    if (scan.apostrophesAsQuotes) scan.openers |= kApostrophe;
  }
  scan.normalStops = static_cast<uint8_t>(kEnd | scan.openers | (scan.separator.empty() ? kBlank : 0));
  scan.clfDateTimeIndex = -1;
  if (options->commonLogFormat && info->dateTime >= 0)
    scan.clfDateTimeIndex = info->GetFieldInfo(info->dateTime)->GetIndex(ts);
  // A row asks for nearly every token of the line, so the first request scans them all
  // and the later ones find their fields set. That gives the same values as scanning
  // on demand only while every field in the map takes its value from its token: a field
  // with a rule of its own keeps whichever comes first, its rule or its token.
  info->EnsureTokenMap(ts);
  // (Index 0 is never scanned: the fields placed there are out of the scanner's reach.)
  scan.wholeLine = true;
  const size_t width = static_cast<size_t>(ts->tokenMapHighestIndex + 1);
  for (size_t at = 0; at < ts->tokenMap.size(); at++) {
    const int64_t field = ts->tokenMap[at];
    if (field < 0 || at % width == 0) continue;
    if (field >= info->GetNumberOfFields() || info->GetRule(field) != LogFieldRule::kTokens) {
      scan.wholeLine = false;
      break;
    }
  }
  // The combined layout: host, logname, the user up to the date's bracket, the date in
  // brackets and the request in quotes read by their words, then status, size, referrer
  // and agent, nothing after them; double quotes and brackets open quotes.
  scan.combinedLayout = false;
  scan.combinedFirstField = -1;
  static const uint8_t kCombinedSubindexing[10] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
  if (scan.wholeLine && scan.separator.empty() && scan.openers == (kDoubleQuote | kOpenBracket) &&
      scan.clfDateTimeIndex == 4 && ts->tokenMapHighestIndex == 9 && ts->tokenMapSubindexing.size() >= 10) {
    bool layout = true;
    for (size_t at = 1; at <= 9; at++) layout = layout && (ts->tokenMapSubindexing[at] != 0) == (kCombinedSubindexing[at] != 0);
    if (layout) {
      // The (index, subindex) of each token, as the scan of every token reaches them.
      static const int64_t kPlaces[12][2] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {4, 2}, {5, 1},
                                             {5, 2}, {5, 3}, {6, 0}, {7, 0}, {8, 0}, {9, 0}};
      scan.combinedDateFields = 0;
      scan.combinedHighestField = -1;
      for (size_t i = 0; i < 12; i++) {
        const int64_t at = kPlaces[i][0], sub = kPlaces[i][1];
        const int64_t field = sub <= ts->tokenMapHighestSubindex ? ts->tokenMap[static_cast<size_t>(sub * 10 + at)] : -1;
        scan.combinedFields[i] = field;
        if (field > scan.combinedHighestField) scan.combinedHighestField = field;
        if (field >= 0 && (field == info->dateTime || field == info->date || field == info->time))
          scan.combinedDateFields = static_cast<uint16_t>(scan.combinedDateFields | (1u << i));
        scan.combinedSetMarks[i] = field >= 0 && IsPlainValueField(info, field) ? kSetAsPlainToken : 1;
      }
      scan.combinedFirstField = scan.combinedFields[0];
      for (size_t i = 0; i < 12; i++)
        if (scan.combinedFields[0] < 0 || scan.combinedFields[i] != scan.combinedFields[0] + static_cast<int64_t>(i))
          scan.combinedFirstField = -1;
      scan.combinedLayout = true;
    }
  }
}

void LogEntry::GrowTokenBuffer(ThreadStruct* ts, size_t length) {
  uint64_t capacity = 2 * (tokenLength + length + 1);
  tokenBuffer = static_cast<char*>(MM_REALLOCATE(ts, tokenBuffer, capacity, "expanding token buffer for entry"));
  tokenCapacity = capacity;
}

void LogEntry::MaterializeToken(ThreadStruct* ts) {
  if (tokenInLine_ == nullptr) return;
  const char* text = tokenInLine_;
  tokenInLine_ = nullptr;
  size_t length = tokenLength;
  tokenLength = 0;
  if (length + 1 > tokenCapacity) GrowTokenBuffer(ts, length);
  memcpy(tokenBuffer, text, length);
  tokenLength = length;
}

// Most tokens are one piece of the line: they are only pointed at until something
// (a doubled quote, a passed separator) joins pieces that lie apart.
inline void LogEntry::AppendToToken(ThreadStruct* ts, const char* text, size_t length) {
  if (tokenLength == 0) {
    tokenInLine_ = text;
    tokenLength = length;
    return;
  }
  if (tokenInLine_ != nullptr) {
    if (text == tokenInLine_ + tokenLength) {
      tokenLength += length;
      return;
    }
    MaterializeToken(ts);
  }
  if (tokenLength + length + 1 > tokenCapacity) GrowTokenBuffer(ts, length);
  memcpy(tokenBuffer + tokenLength, text, length);
  tokenLength += length;
}

void LogEntry::StartTokenizing(ThreadStruct* ts) {
  if (FormatOptions(ts)->parseOnlyWithFilters) return;
  // (Settings found current in the views' epoch are not asked again.)
  if (!ViewsCurrent(ts) || scan.viewsEpoch != viewsEpoch_) TakeScanSettings(ts);
  Fields(ts)->EnsureTokenMap(ts);
  token = tokenBuffer;
  quoteState = 0;
  tokenLength = 0;
  tokenBuffer[0] = 0;
  scanPosition = line;
  index = 1;
  tokenEnded = false;
  endedAtSeparator = false;
  corruptDate = false;
  lineExhausted = false;
  indexSubindexed = ts->tokenMapHighestIndex >= 1 && ts->tokenMapSubindexing[1] != 0;
  subindex = indexSubindexed ? 1 : 0;
}

const char* LogEntry::NextToken(ThreadStruct* ts) {
  ScanNextToken(ts);
  MaterializeToken(ts);
  tokenBuffer[tokenLength] = 0;
  token = tokenBuffer;
  return tokenBuffer;
}

// The scanner for lines split by a separator (kHasSeparator) or by white space; the
// latter, the common case, is compiled without the separator's tests.
template <bool kHasSeparator>
inline __attribute__((always_inline)) void LogEntry::ScanNextTokenOf(ThreadStruct* ts) {
  tokenLength = 0;
  tokenInLine_ = nullptr;
  tokenEnded = false;
  endedAtSeparator = false;
  if (scanPosition == nullptr) return;  // not scanning (fields come only from the filters)
  const std::string& separator = scan.separator;
  constexpr bool hasSeparator = kHasSeparator;
  // With a separator its first character stops a run; without one, NUL (already a stop).
  const char separatorStart = hasSeparator ? separator[0] : 0;
  const char* p = scanPosition;
  const char* tokenStart = p;
  for (;;) {
    const char c = *p;
    if (c == 0) {
      lineExhausted = true;
      break;
    }
    if (quoteState != 0) {
      if (quoteState == 'C') {
        // The user field of the common log format runs, blanks included, to the bracket
        // of the date; the blank before the bracket is not part of it.
        const char* run = p;
        p = strchrnul(p, '[');
        AppendToToken(ts, run, static_cast<size_t>(p - run));
        if (*p == '[') {
          quoteState = 0;
          if (tokenLength > 0) tokenLength--;
        }
        break;
      }
      const uint8_t closingClass = ClosingClass(quoteState);
      const bool closes = quoteState == '"' || (quoteState == '[' && scan.bracketsAsQuotes) ||
                          (quoteState == '\'' && scan.apostrophesAsQuotes);
      if (closes && (ClassOf(c) & closingClass) != 0) {
        // Between blanks a backslash escapes a quote; a separated format (CSV) knows only
        // doubled quotes.
        if (!hasSeparator && quoteState == '"' && EscapedByBackslash(line, p)) {
          AppendToToken(ts, p, 1);
          p++;
          if (*p == 0) break;
          continue;
        }
        if (quoteState == '"' && p[1] == '"') {
          // Two double quotes inside a quoted text stand for one.
          AppendToToken(ts, p, 1);
          p += 2;
          if (*p == 0) break;
          continue;
        }
        const char next = p[1];
        if (next == ' ' || next == '\t' || next == 0 || hasSeparator) {
          quoteState = 0;
          p++;
          break;
        }
        // A quote inside a word is a character of it.
        AppendToToken(ts, p, 1);
        p++;
        if (*p == 0) break;
        continue;
      }
      if (!indexSubindexed) {
        // Everything up to the closing quote belongs to the one token (found by the C
        // library's word-at-a-time search: quoted texts such as user agents are long).
        const char* run = p++;
        if (!closes) {
          p += strlen(p);
        } else {
          const char closer = quoteState == '[' ? ']' : quoteState;
          p = strchrnul(p, closer);
          while (!hasSeparator && closer == '"' && *p == '"' && EscapedByBackslash(line, p)) p = strchrnul(p + 1, closer);
        }
        AppendToToken(ts, run, static_cast<size_t>(p - run));
        if (*p == 0) break;
        continue;
      }
      // A quoted text on a subindexed index is split like the rest of the line.
    } else if ((ClassOf(c) & scan.openers) != 0 &&
               (!hasSeparator || p == tokenStart || (p > line && p[-1] == separatorStart))) {
      // A quote opens; what was collected for the token so far is dropped.
      quoteState = c;
      tokenLength = 0;
      p++;
      if (*p == 0) break;
      continue;
    }

    if (hasSeparator) {
      if (c == separatorStart && strncmp(p, separator.c_str(), separator.size()) == 0) {
        const char* at = p;
        p += separator.size();
        // A quote before the separator has ended its token already: the separator is
        // passed over and the token goes on after it. (At the start of the line nothing
        // comes before it.)
        if (!scan.ignoreQuotes && at > line) {
          const char before = at[-1];
          if (before == '"' || (before == '\'' && scan.apostrophesAsQuotes) ||
              (before == ']' && scan.bracketsAsQuotes)) {
            tokenStart = p;
            if (*p == 0) break;
            continue;
          }
        }
        endedAtSeparator = true;
        break;
      }
    } else if ((ClassOf(c) & kBlank) != 0) {
      p++;
      if (tokenLength == 0) {
        // Blanks before a token are passed over.
        if (*p == 0) break;
        continue;
      }
      endedAtSeparator = true;
      break;
    }

    // An ordinary character, and the run of those that follow it.
    const char* run = p++;
    const uint8_t stops =
        quoteState != 0
            ? static_cast<uint8_t>(kEnd | ClosingClass(quoteState) | (hasSeparator ? 0 : kBlank))
            : scan.normalStops;
    // The bytes that may end it are found many at a time; most of them do. (Without a
    // separator its start is NUL, a stop already.)
    for (;;) {
      p = NextPossibleRunEnd(p, separatorStart);
      if ((ClassOf(*p) & stops) != 0 || (hasSeparator && *p == separatorStart)) break;
      p++;
    }
    AppendToToken(ts, run, static_cast<size_t>(p - run));
    if (*p == 0) break;
  }
  scanPosition = p;
  tokenEnded = true;
}

void LogEntry::ScanNextToken(ThreadStruct* ts) {
  if (scan.separator.empty())
    ScanNextTokenOf<false>(ts);
  else
    ScanNextTokenOf<true>(ts);
}

void LogEntry::ComputeFieldFromTokens(ThreadStruct* ts, int64_t n) {
  if (n < 0 || n >= slotCount) {
    EnsureFieldCapacity(ts, n);
    if (n < 0 || n >= slotCount) {
      SetErrorParameter(ts, 1, sstring((std::string("log_entry_tokens:") + std::to_string(__LINE__)).c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
    }
  }
  // A collected entry has no line of its own: its fields come only from the filters, and
  // scanning its empty line would overwrite the fields they set.
  const bool collected = takenForAcceptance || heldByCollectedMap;
  if (tokenStep_ == TokenStep::kUnknown || collected) {
    ConfigLogFormatOptionsCache* options = FormatOptions(ts);
    const sstring& expression = options->lineParsingExpression;
    if (options->parseOnlyWithFilters || collected) {
      tokenStep_ = TokenStep::kNone;
    } else if (!expression.IsEmpty() && strcmp(expression.text, ".*") != 0) {
      tokenStep_ = TokenStep::kExpression;
    } else {
      tokenStep_ = ts->GetDebugStream(kParsingDebugCategory) != nullptr ? TokenStep::kScannerWithDebug
                                                                        : TokenStep::kScanner;
    }
  }
  switch (tokenStep_) {
    case TokenStep::kNone:
      SetField(ts, n, "", 0);
      return;
    case TokenStep::kExpression:
      ApplyParsingExpression(ts);
      break;
    case TokenStep::kScanner:
      // The line's first request, on a line of the combined layout: the whole line is cut
      // at once, as ScanBlankSeparatedLine would cut it after StartTokenizing, without the
      // steps between (which only find, one after another, that this is the way). A line
      // of another shape, or another layout, goes the general way below.
      if (scanPosition == nullptr) {
        StartTokenizing(ts);
        if (scanPosition == line && scan.combinedLayout && gTokenScannerShortcuts &&
            ts->tokenMapHighestIndex >= 1) {
          if (!ScanCombinedLine(ts)) {
            // The general way from the line's start, the shortcut not tried again.
            ScanBlankSeparatedLine(ts, false);
            break;
          }
          tokenInLine_ = nullptr;
          tokenLength = 0;
          tokenEnded = true;
          break;
        }
      }
      [[fallthrough]];
    default:
      // A line the scan of every token has read to its end gives no field more: a field
      // no token reaches (a counting field such as hits) takes its default at once.
      if (LineScanIsComplete(ts)) break;
      ScanTokensFor(ts, n);
      break;
  }
  if (setFlags[n] == 0) SetAbsentField(ts, n);
}

void LogEntry::TraceToken(ThreadStruct* ts, const char* text, size_t length, int64_t field) {
  std::string shown(text, length);
  if (field < 0) {
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_GOT_LOG_TOKEN",
                         " '" + shown + "' (index=" + std::to_string(index) + ", subindex=" +
                             std::to_string(subindex) + ")");
  } else if (std::ostream* out = ts->DebugLine(kParsingDebugCategory)) {
    *out << "Setting log field " << Fields(ts)->GetFieldInfo(field)->GetName(ts).text << " to " << shown << "\n";
  }
}

// A token stored into its field. The token lies in the line or in the token buffer, never
// in a value buffer; a field past the slots, or one whose buffer is too small, goes the
// general way.
inline void LogEntry::StoreToken(ThreadStruct* ts, int64_t field, const char* text, size_t length) {
  if (field >= slotCount || valueCapacities[field] < length + 1) {
    SetField(ts, field, text, length);
    return;
  }
  char* value = values[field];
  memcpy(value, text, length);
  value[length] = 0;
  valueLengths[field] = length;
  setFlags[field] = 1;
  // The descriptions were taken when the scan began (SetField's date rule, inline).
  const LogFieldsInfo* info = fieldsInfo_;
  if (field == info->dateTime || field == info->date || field == info->time) {
    dateOffsetApplied = false;
    epochSeconds = 0;
  }
}

void LogEntry::ScanTokensFor(ThreadStruct* ts, int64_t n) {
  LogFieldsInfo* info = Fields(ts);
  info->EnsureTokenMap(ts);
  if (scanPosition == nullptr) StartTokenizing(ts);
  const bool hasSeparator = !scan.separator.empty();
  if (tokenStep_ == TokenStep::kScannerWithDebug) {
    if (hasSeparator)
      ScanTokensOf<true, true>(ts, n);
    else
      ScanTokensOf<false, true>(ts, n);
  } else if (hasSeparator) {
    ScanTokensOf<true, false>(ts, n);
  } else {
    ScanTokensOf<false, false>(ts, n);
  }
}

// The combined layout's line in two steps: its twelve tokens are read by the shortcuts,
// each where the scan of every token would read it, then stored in their order. A line
// that leaves that shape anywhere (a token the shortcuts leave to the general scanner, a
// line that ends early, a date or request of another number of words, a quote left
// open, a store that goes the general way) is given back untouched, for that scan to
// read from its start. So every line gets the fields and scanner state that scan gives.
// The line is marked in one pass (line_marks.h); a line in the plain shape is then cut
// from the marks alone, and any other is read by the shortcuts searching the marks.
bool LogEntry::ScanCombinedLine(ThreadStruct* ts) {
  (void)ts;
  const char* texts[12];
  size_t lengths[12];
  const char* p;
  // The line's marks, made in one pass, give each token's end; a line too long for them
  // is read from each token's start.
  line_marks::Marks marks;
  bool plain = false;
  size_t wordLengths = 0;
  if (gTokenScannerLineMarks && line_marks::Mark(marks, line, lineLength)) {
    plain = ReadPlainCombinedLine(marks, line, texts, lengths, p, wordLengths);
    if (!plain && !ReadCombinedTokens(MarkedSearch{marks}, line, texts, lengths, p)) return false;
  } else if (!ReadCombinedTokens(DirectSearch{}, line, texts, lengths, p)) {
    return false;
  }
  // The last token as it was read, quotes and all.
  const char* const lastToken = texts[11];
  // Every store must be one of the scan's own (the field's buffer holds the token).
  // The field table is read in place: each token's field is read once, before its store.
  // The entry's pointers in locals: the stores of bytes below could otherwise change them.
  const int64_t* const fields = scan.combinedFields;
  const uint32_t dateFields = scan.combinedDateFields;
  // A field past the slots (defined since they were made) is stored the general way.
  if (scan.combinedHighestField >= slotCount) return false;
  char** const valueBuffers = values;
  const uint64_t* const capacities = valueCapacities;
  uint64_t* const valueLength = valueLengths;
  uint8_t* const set = setFlags;
  // Most lines go to a run of twelve fields in line order, none of them set before the
  // scan (by a filter): then every token is stored, in the field of its place. The run's
  // flags are read at once (the run lies within the slots: its last is the highest).
  const int64_t first = scan.combinedFirstField;
  bool runUnset = false;
  if (first >= 0) {
    uint64_t head;
    uint32_t tail;
    memcpy(&head, set + first, sizeof head);
    memcpy(&tail, set + first + 8, sizeof tail);
    runUnset = (head | tail) == 0;
  }
  // A token shorter than any slot's buffer fits the one it goes to: only a longer one is
  // measured against its buffer.
  auto fits = [&](size_t i) __attribute__((always_inline)) {
    if (lengths[i] < kLeastValueCapacity) return true;
    const int64_t field = fields[i];
    return field < 0 || set[field] != 0 || capacities[field] >= lengths[i] + 1;
  };
  if (plain) {
    // The ten words are nearly always short: one test of their lengths or'ed together
    // (which is at least the longest) answers for all of them.
    if (wordLengths >= kLeastValueCapacity) {
#pragma GCC unroll 10
      for (size_t i = 0; i < 10; i++)
        if (!fits(i)) return false;
    }
    if (!fits(10) || !fits(11)) return false;
  } else {
#pragma GCC unroll 12
    for (size_t i = 0; i < 12; i++) {
      if (lengths[i] > 1 && texts[i][0] == '"' && texts[i][lengths[i] - 1] == '"') {
        texts[i]++;
        lengths[i] -= 2;
      }
      if (!fits(i)) return false;
    }
  }
  // The set mark of each store. In the plain shape every word up to the size is
  // non-empty and holds no quote, blank or NUL, and the referrer and agent hold no quote
  // or NUL: those two are plain when not empty and without a trailing blank. The plain
  // marks are given only while the line views hold (see scanPlainEpoch_).
  uint8_t setMarks[12];
  if (plain && viewsEpoch_ == lineViews.epoch) {
    memcpy(setMarks, scan.combinedSetMarks, sizeof setMarks);
    for (size_t i = 10; i < 12; i++)
      if (lengths[i] == 0 || texts[i][lengths[i] - 1] == ' ') setMarks[i] = 1;
    scanPlainEpoch_ = viewsEpoch_;
  } else {
    memset(setMarks, 1, sizeof setMarks);
  }
  // As in the scan of every token: the tokens lie in the line, which keeps sixteen bytes
  // readable past its end.
  auto store = [&](size_t i, int64_t field) __attribute__((always_inline)) {
    CopyTokenText(valueBuffers[field], texts[i], lengths[i], kLeastValueCapacity >= 16);
  };
  uint32_t storedTokens = 0;  // bit i: token i was stored
  if (runUnset) {
#pragma GCC unroll 12
    for (size_t i = 0; i < 12; i++) store(i, first + static_cast<int64_t>(i));
    // The run's lengths and set marks, each in one copy.
    static_assert(sizeof *valueLength == sizeof *lengths, "a length is one word in both");
    memcpy(valueLength + first, lengths, sizeof lengths);
    memcpy(set + first, setMarks, sizeof setMarks);
    storedTokens = (1u << 12) - 1;
  } else {
#pragma GCC unroll 12
    for (size_t i = 0; i < 12; i++) {
      const int64_t field = fields[i];
      // A field a filter (or a rule) has already set keeps that value; so does one that
      // an earlier token of the line has set.
      if (field < 0 || set[field] != 0) continue;
      store(i, field);
      valueLength[field] = lengths[i];
      set[field] = setMarks[i];
      storedTokens |= 1u << i;
    }
  }
  if ((storedTokens & dateFields) != 0) {
    dateOffsetApplied = false;
    epochSeconds = 0;
  }
  // The scanner's state as the scan of every token leaves it: past the agent, at the
  // index after the map's last.
  scanPosition = p;
  quoteState = 0;
  index = 10;
  subindex = 0;
  indexSubindexed = false;
  lineExhausted = false;
  token = const_cast<char*>(lastToken);
  return true;
}

// The whole line split by white space, every token stored as it is read. The scanner's
// state is kept in locals for the line (the stores cannot change it) and put back in the
// entry before anything that reads it there: the general scanner, which reads the tokens
// the shortcuts leave, and a store that goes the general way.
void LogEntry::ScanBlankSeparatedLine(ThreadStruct* ts, bool tryCombined) {
  const int64_t highestIndex = ts->tokenMapHighestIndex;
  // Past the map's last index no token has a field: a later request (for a field out of
  // the map) finds the line read.
  if (index > highestIndex) return;
  if (tryCombined && scan.combinedLayout && gTokenScannerShortcuts && scanPosition == line && index == 1 &&
      quoteState == 0 && !lineExhausted && ScanCombinedLine(ts)) {
    tokenInLine_ = nullptr;
    tokenLength = 0;
    tokenEnded = true;
    return;
  }
  const int64_t highestSubindex = ts->tokenMapHighestSubindex;
  const int64_t* const map = ts->tokenMap.data();
  const uint8_t* const subindexing = ts->tokenMapSubindexing.data();
  const LogFieldsInfo* info = fieldsInfo_;
  const int64_t dateTimeField = info->dateTime, dateField = info->date, timeField = info->time;
  const uint8_t openers = scan.openers;
  const int64_t clfDateTimeIndex = scan.clfDateTimeIndex;
  const bool shortcuts = gTokenScannerShortcuts;
  const char* p = scanPosition;
  char q = quoteState;
  int64_t at = index;
  int64_t sub = subindex;
  bool subindexed = indexSubindexed;
  bool exhausted = lineExhausted;
  const char* last = token;
  auto putBack = [&] {
    scanPosition = p;
    quoteState = q;
    index = at;
    subindex = sub;
    indexSubindexed = subindexed;
    lineExhausted = exhausted;
    token = const_cast<char*>(last);
  };
  while (!exhausted) {
    const char* text;
    size_t length;
    bool inLine = true;  // the token lies in the line (sixteen bytes readable from it)
    bool taken = false;
    if (*p == 0) {
      exhausted = true;
      text = p;
      length = 0;
      taken = true;
    } else if (shortcuts) {
      if (q == 0) {
        taken = TakeOpenToken(DirectSearch{}, line, openers, subindexed, p, q, text, length);
      } else if (q == 'C') {
        // The user field of the common log format runs to the date's bracket; the blank
        // before the bracket is not part of it.
        const char* end = strchrnul(p, '[');
        text = p;
        length = static_cast<size_t>(end - p);
        if (*end == '[') {
          q = 0;
          if (length > 0) length--;
        }
        p = end;
        taken = true;
      } else if (subindexed) {
        taken = TakeQuotedPart(DirectSearch{}, line, p, q, text, length);
      }
    }
    if (!taken) {
      putBack();
      ScanNextTokenOf<false>(ts);
      p = scanPosition;
      q = quoteState;
      exhausted = lineExhausted;
      inLine = tokenInLine_ != nullptr;
      text = inLine ? tokenInLine_ : tokenBuffer;
      length = tokenLength;
      tokenLength = 0;
    }
    last = text;
    if (length > 1 && text[0] == '"' && text[length - 1] == '"') {
      text++;
      length -= 2;
    }
    if (at <= highestIndex && sub <= highestSubindex) {
      const int64_t field = map[static_cast<size_t>(sub * (highestIndex + 1) + at)];
      // A field a filter (or a rule) has already set keeps that value.
      if (field >= 0 && (field >= slotCount || setFlags[field] == 0)) {
        if (field >= slotCount || valueCapacities[field] < length + 1) {
          putBack();
          SetField(ts, field, text, length);
        } else {
          char* value = values[field];
          // A token in the line has sixteen bytes readable past it (the line's slack).
          CopyTokenText(value, text, length, inLine && valueCapacities[field] >= 16);
          valueLengths[field] = length;
          setFlags[field] = 1;
          if (field == dateTimeField || field == dateField || field == timeField) {
            dateOffsetApplied = false;
            epochSeconds = 0;
          }
        }
      }
    }
    if (q != 0 && subindexed) {
      sub++;
    } else {
      at++;
      if (clfDateTimeIndex >= 0 && clfDateTimeIndex == at + 1) q = 'C';
      if (at > highestIndex) break;
      subindexed = subindexing[static_cast<size_t>(at)] != 0;
      sub = subindexed ? 1 : 0;
    }
  }
  putBack();
  tokenInLine_ = nullptr;
  tokenLength = 0;
  tokenEnded = true;
}

template <bool kHasSeparator, bool kDebug>
void LogEntry::ScanTokensOf(ThreadStruct* ts, int64_t n) {
  if constexpr (!kHasSeparator && !kDebug) {
    if (scan.wholeLine && scanPosition != nullptr) {
      ScanBlankSeparatedLine(ts);
      return;
    }
  }
  const int64_t highestIndex = ts->tokenMapHighestIndex;
  const int64_t highestSubindex = ts->tokenMapHighestSubindex;
  // The parsing debug lines show each token as its field is asked for: that scan stays
  // on demand.
  const bool wholeLine = !kDebug && scan.wholeLine;
  while ((wholeLine || setFlags[n] == 0) && !lineExhausted) {
    ScanNextTokenOf<kHasSeparator>(ts);
    const char* text = tokenInLine_ != nullptr ? tokenInLine_ : tokenBuffer;
    size_t length = tokenLength;
    token = const_cast<char*>(text);
    if (length > 1 && text[0] == '"' && text[length - 1] == '"') {
      text++;
      length -= 2;
    }
    if (kDebug) TraceToken(ts, text, length, -1);
    if (index <= highestIndex && subindex <= highestSubindex) {
      int64_t field = ts->tokenMap[static_cast<size_t>(subindex * (highestIndex + 1) + index)];
      // A field a filter (or a rule) has already set keeps that value: the token is
      // passed over, not stored over it. A field past the entry's slots (defined since
      // the slots were made) is unset.
      if (field >= 0 && (field >= slotCount || setFlags[field] == 0)) {
        StoreToken(ts, field, text, length);
        if (kDebug) TraceToken(ts, text, length, field);
      }
    }
    tokenLength = 0;
    if (quoteState != 0 && indexSubindexed) {
      subindex++;
    } else if (kHasSeparator && scanPosition > line && scanPosition[-1] == ' ' && indexSubindexed) {
      subindex++;
    } else {
      index++;
      if (scan.clfDateTimeIndex >= 0 && scan.clfDateTimeIndex == index + 1) quoteState = 'C';
      if (index > highestIndex) break;
      indexSubindexed = ts->tokenMapSubindexing[static_cast<size_t>(index)] != 0;
      subindex = indexSubindexed ? 1 : 0;
    }
  }
}
