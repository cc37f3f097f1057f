// The lookups behind the derived web fields: user agents, spider and worm lists, file
// types, top-level domains, GeoIP and search engines.

#include "log/derived_web_fields.h"

#include <GeoIP.h>
#include <GeoIPCity.h>
#include <iconv.h>
#include <regex.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/regex_mutex.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "log/answers_by_value.h"
#include "log/log_option_caches.h"
#include "log/top_level_domains.h"

namespace {

// A per-thread answer cache is emptied when it would hold more texts than this (or more
// bytes of them than its byte limit), so memory does not grow with the distinct texts of
// a large log.
constexpr size_t kCacheLimit = 1000000;

struct LabelledSubstring {
  std::string label;
  std::string substring;
};

struct SearchEngine {
  std::string name;
  std::string substring;
  regex_t compiled{};
  bool compiledOk = false;
  bool hasCharset = false;
  std::string charset;
  // Set when the expression has the usual parameter form (QueryParameterOfExpression).
  std::string queryParameter;
  SearchEngine() = default;
  SearchEngine(const SearchEngine&) = delete;
  SearchEngine& operator=(const SearchEngine&) = delete;
  ~SearchEngine() {
    if (compiledOk) regfree(&compiled);
  }
};

// Lists shared by the threads of one globals object; each is filled completely under the
// loading lock and then published with its flag.
// The entries of a substring list indexed by their first two bytes, so that a text is
// checked in one pass over its characters instead of one search per entry. It answers as
// the list read in order does: the first entry whose substring occurs in the text.
struct PairIndex {
  bool usable = false;               // every substring has two bytes or more
  uint64_t pairs[256][4] = {};       // bit set: some substring starts with these two bytes
  // Entries by first byte, in list order, with their second byte at hand.
  struct Candidate {
    uint32_t entry;
    unsigned char second;
  };
  std::vector<Candidate> byFirst[256];

  void Build(const std::vector<LabelledSubstring>& list) {
    usable = true;
    for (const LabelledSubstring& entry : list)
      if (entry.substring.size() < 2) usable = false;
    if (!usable) return;
    for (size_t i = 0; i < list.size(); i++) {
      unsigned char a = static_cast<unsigned char>(list[i].substring[0]);
      unsigned char b = static_cast<unsigned char>(list[i].substring[1]);
      pairs[a][b >> 6] |= uint64_t{1} << (b & 63);
      byFirst[a].push_back(Candidate{static_cast<uint32_t>(i), b});
    }
  }

  // The number of the first entry that occurs in text, or the list's size.
  size_t Match(const std::vector<LabelledSubstring>& list, const char* text) const {
    size_t best = list.size();
    const size_t length = strlen(text);
    for (size_t at = 0; at + 1 < length; at++) {
      unsigned char a = static_cast<unsigned char>(text[at]);
      unsigned char b = static_cast<unsigned char>(text[at + 1]);
      if ((pairs[a][b >> 6] & (uint64_t{1} << (b & 63))) == 0) continue;
      for (const Candidate& candidate : byFirst[a]) {
        const uint32_t i = candidate.entry;
        if (i >= best) break;
        // Most entries that share the first byte differ in the second.
        if (candidate.second != b) continue;
        const std::string& substring = list[i].substring;
        if (substring.size() <= length - at && memcmp(text + at, substring.data(), substring.size()) == 0) best = i;
      }
      if (best == 0) break;
    }
    return best;
  }
};

struct DerivedFieldLists {
  std::mutex loading;
  std::atomic<bool> spidersLoaded{false};
  std::atomic<bool> wormsLoaded{false};
  std::atomic<bool> searchEnginesLoaded{false};
  std::vector<LabelledSubstring> spiders;
  PairIndex spiderIndex;
  std::vector<LabelledSubstring> worms;
  PairIndex wormIndex;
  std::vector<std::unique_ptr<SearchEngine>> searchEngines;
  // The engines' substrings in engine order, and their index: most referrers with a
  // query name no engine, and one pass over the text tells so.
  std::vector<LabelledSubstring> searchEngineSubstrings;
  PairIndex searchEngineIndex;
};

// The state of one thread: answer caches, GeoIP handles, language texts, converters.
struct DerivedFieldState {
  AnswersByValue<std::string> spiderCache{kCacheLimit};
  AnswersByValue<std::string> wormCache{kCacheLimit};
  // The lists of the globals object listsOf, which live as long as it does.
  DerivedFieldLists* lists = nullptr;
  const void* listsOf = nullptr;
  // Browser, version and operating system by the whole agent text.
  struct ParsedAgent {
    std::string browser, version, operatingSystem;
  };
  AnswersByValue<ParsedAgent> agentCache{kCacheLimit};
  // The language texts, read once each, kept apart for each language (node and stamp)
  // they were read under: a thread may serve another language later (a web thread, a
  // language chosen anew, a text changed). The maps of the kDerivedTextLanguagesKept languages
  // followed last are kept, so a thread serving a few languages in turn reads each text
  // once, and the map followed longest ago goes when another is needed: a thread that
  // lives long while texts of its language change would otherwise keep a map per change.
  // A text handed out stays valid until that many other languages were followed after
  // its own (the answers that hold texts are dropped at the first change). texts is the
  // map of the language now in effect.
  using Texts = std::map<std::string, std::string, std::less<>>;
  struct LanguageTexts {
    Texts texts;
    uint64_t lastFollowed = 0;
  };
  std::map<std::pair<const void*, uint64_t>, LanguageTexts> textsByLanguage;
  uint64_t languagesFollowed = 0;
  Texts* texts = nullptr;
  const void* language = nullptr;
  uint64_t languageStamp = 0;
  // Set when the language changed since the entry answers were made (they hold texts).
  bool answersOfOtherLanguage = false;
  // The texts asked for lately, by the place of the key: the rules ask for the same few
  // keys on every line, mostly from the same place. A place may hold another key later,
  // so a hit is one whose key still reads the same.
  struct RecentText {
    const char* place = nullptr;
    const std::string* key = nullptr;  // the key in texts
    const char* value = nullptr;
  };
  RecentText recentTexts[64];
  GeoIP* geoip[4] = {nullptr, nullptr, nullptr, nullptr};
  bool geoipMissing[4] = {false, false, false, false};
  // The handles of the Tarvic built-in query_geoip, kept apart from the log fields'
  // ones, which the profile's option governs.
  GeoIP* queryGeoip[4] = {nullptr, nullptr, nullptr, nullptr};
  bool queryGeoipMissing[4] = {false, false, false, false};
  // One converter per charset, so no two threads share one.
  std::map<std::string, iconv_t> converters;
  std::string conversionBuffer;
  std::shared_ptr<void> entryAnswers;
  ~DerivedFieldState() {
    for (GeoIP*& handle : geoip)
      if (handle != nullptr) GeoIP_delete(handle);
    for (GeoIP*& handle : queryGeoip)
      if (handle != nullptr) GeoIP_delete(handle);
    for (auto& [name, converter] : converters)
      if (converter != reinterpret_cast<iconv_t>(-1)) iconv_close(converter);
  }
};

std::mutex listsCreation;

DerivedFieldLists* Lists(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  std::lock_guard<std::mutex> hold(listsCreation);
  if (!gs->derivedFieldLists) gs->derivedFieldLists = std::make_shared<DerivedFieldLists>();
  return static_cast<DerivedFieldLists*>(gs->derivedFieldLists.get());
}

DerivedFieldState* State(ThreadStruct* ts) {
  if (!ts->derivedFieldState) ts->derivedFieldState = std::make_shared<DerivedFieldState>();
  return static_cast<DerivedFieldState*>(ts->derivedFieldState.get());
}

// Points the state's texts at those of the language in effect (its node and stamp: a
// change of any text below it, or another node in its place, gives another stamp), and
// drops what was worked out from the texts of another one.
void FollowLanguage(ThreadStruct* ts, DerivedFieldState* state) {
  const ConfigNode* language = ts->gs->currentLanguage;
  const uint64_t stamp = language != nullptr ? language->generation.load(std::memory_order_acquire) : 0;
  if (state->texts != nullptr && language == state->language && stamp == state->languageStamp) return;
  state->language = language;
  state->languageStamp = stamp;
  auto& kept = state->textsByLanguage;
  auto followed = kept.try_emplace({language, stamp}).first;
  followed->second.lastFollowed = ++state->languagesFollowed;
  state->texts = &followed->second.texts;
  if (kept.size() > kDerivedTextLanguagesKept) {
    auto oldest = kept.begin();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->second.lastFollowed < oldest->second.lastFollowed) oldest = it;
    kept.erase(oldest);
  }
  for (DerivedFieldState::RecentText& recent : state->recentTexts) recent = {};
  state->agentCache.Clear();
  state->answersOfOtherLanguage = true;
}

// The lists of the thread's current globals, kept in the thread's state: a per-line
// lookup that takes no lock while the globals stay the same.
DerivedFieldLists* CurrentLists(ThreadStruct* ts, DerivedFieldState* state) {
  if (state->listsOf != ts->gs) {
    state->lists = Lists(ts);
    state->listsOf = ts->gs;
  }
  return state->lists;
}

bool StartsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Reads a list of {label, substring} entries from a root node into lists, once; loaded
// is set (with release) after the list and its index are complete.
void LoadLabelledList(ThreadStruct* ts, DerivedFieldLists* lists, const char* rootName, std::atomic<bool>& loaded,
                      std::vector<LabelledSubstring>& list, PairIndex& index) {
  std::lock_guard<std::mutex> hold(lists->loading);
  if (loaded.load(std::memory_order_relaxed)) return;
  std::vector<LabelledSubstring> entries;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, rootName);
  int64_t count = node->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* child = node->GetSubnodeByNumber(ts, i);
    LabelledSubstring entry;
    entry.label = child->GetSubnode(ts, "label")->GetStringValue(ts);
    entry.substring = child->GetSubnode(ts, "substring")->GetStringValue(ts);
    entries.push_back(std::move(entry));
  }
  list = std::move(entries);
  index.Build(list);
  loaded.store(true, std::memory_order_release);
}

// The label of the first entry whose substring occurs in text, null when none does; the
// answer goes into the cache (which the caller searched already). The list's index reads
// the text once where it is usable.
const char* MatchLabelledList(ThreadStruct* ts, const char* text, const std::vector<LabelledSubstring>& list,
                              const PairIndex& index, AnswersByValue<std::string>& cache) {
  std::string label;
  if (index.usable) {
    const size_t first = index.Match(list, text);
    if (first < list.size()) label = list[first].label;
  } else {
    for (const LabelledSubstring& entry : list) {
      if (strstr(text, entry.substring.c_str()) != nullptr) {
        label = entry.label;
        break;
      }
    }
  }
  cache.Add(text, label);
  return label.empty() ? nullptr : ts->TempStrdup(label.c_str());
}

// "%XX" escapes decoded in place ("+" stays).
void PercentDecode(std::string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      text[out++] = hex_pair_to_char(text[i + 1], text[i + 2]);
      i += 2;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
}

}  // namespace

size_t DerivedFieldTextLanguagesKept(ThreadStruct* ts) { return State(ts)->textsByLanguage.size(); }

const char* DerivedFieldText(ThreadStruct* ts, const char* key) {
  DerivedFieldState* state = State(ts);
  FollowLanguage(ts, state);
  DerivedFieldState::RecentText& recent =
      state->recentTexts[(reinterpret_cast<uintptr_t>(key) >> 3) % std::size(state->recentTexts)];
  if (recent.place == key && strcmp(recent.key->c_str(), key) == 0) return recent.value;
  auto found = state->texts->find(std::string_view(key));
  if (found != state->texts->end()) {
    recent = {key, &found->first, found->second.c_str()};
    return found->second.c_str();
  }
  GlobalsStruct* gs = ts->gs;
  std::string value;
  // Without any language module (a bare configuration) the texts are empty, as log
  // reading leaves its stored descriptions then; with one, a missing key is an error.
  if (gs->root != nullptr && (gs->currentLanguage != nullptr || gs->englishLanguage != nullptr)) {
    std::string path = std::string("lang_stats.") + key;
    value = gs->root->GetSubnode(ts, path.c_str())->GetStringValue(ts);
  }
  return state->texts->emplace(key, std::move(value)).first->second.c_str();
}

std::shared_ptr<void>& DerivedAnswersSlot(ThreadStruct* ts) {
  DerivedFieldState* state = State(ts);
  FollowLanguage(ts, state);
  if (state->answersOfOtherLanguage) {
    state->answersOfOtherLanguage = false;
    state->entryAnswers.reset();
  }
  return state->entryAnswers;
}

// ---- Spiders and worms ----

namespace {

// The lists with their spiders, or their worms, loaded.
DerivedFieldLists* WithSpiders(ThreadStruct* ts, DerivedFieldLists* lists) {
  if (!lists->spidersLoaded.load(std::memory_order_acquire))
    LoadLabelledList(ts, lists, "spiders", lists->spidersLoaded, lists->spiders, lists->spiderIndex);
  return lists;
}

DerivedFieldLists* WithWorms(ThreadStruct* ts, DerivedFieldLists* lists) {
  if (!lists->wormsLoaded.load(std::memory_order_acquire))
    LoadLabelledList(ts, lists, "worms", lists->wormsLoaded, lists->worms, lists->wormIndex);
  return lists;
}

}  // namespace

const char* GetSpiderForUserAgent(ThreadStruct* ts, const char* agent) {
  DerivedFieldState* state = State(ts);
  if (const std::string* found = state->spiderCache.Find(agent); found != nullptr)
    return found->empty() ? nullptr : ts->TempStrdup(found->c_str());
  DerivedFieldLists* lists = WithSpiders(ts, CurrentLists(ts, state));
  return MatchLabelledList(ts, agent, lists->spiders, lists->spiderIndex, state->spiderCache);
}

const char* GetWormFromURL(ThreadStruct* ts, const char* text) {
  DerivedFieldState* state = State(ts);
  // Pages are mostly distinct, so one pass over the text beats a cache of answers.
  DerivedFieldLists* lists = WithWorms(ts, CurrentLists(ts, state));
  if (lists->wormIndex.usable) {
    size_t found = lists->wormIndex.Match(lists->worms, text);
    return found < lists->worms.size() ? ts->TempStrdup(lists->worms[found].label.c_str()) : nullptr;
  }
  if (const std::string* found = state->wormCache.Find(text); found != nullptr)
    return found->empty() ? nullptr : ts->TempStrdup(found->c_str());
  return MatchLabelledList(ts, text, lists->worms, lists->wormIndex, state->wormCache);
}

// ---- File types ----

const char* GetFileTypeFromURL(ThreadStruct* ts, const char* text) {
  char extension[kMaxFileTypeLength];
  const size_t length = FileTypeOfURL(text, extension);
  if (length == 0) return DerivedFieldText(ts, "item_descriptions.no_file_type");
  char* result = ts->TempSubstring(extension, 0, static_cast<int64_t>(length));
  return result;
}

size_t FileTypeOfURL(const char* text, char* extension) {
  const size_t none = 0;
  size_t end = 0;
  bool scheme = false, path = false;
  for (; text[end] != 0 && text[end] != '?'; end++) {
    if (text[end] == ':' && text[end + 1] == '/' && text[end + 2] == '/') {
      scheme = true;
      end += 2;
    } else if (text[end] == '/' && scheme) {
      path = true;
    }
  }
  if (scheme && !path) return none;
  if (end == 0 || end == 1) return none;
  size_t last = end - 1;
  size_t position = last;
  int letters = 0;
  bool sawLetter = false;
  while (true) {
    char c = text[position];
    if (c == '.') break;
    // Letters and digits of ASCII (the "C" locale's classes).
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return none;
    if (++letters > 6) return none;
    if (letter) sawLetter = true;
    if (position == 0) return none;
    position--;
  }
  if (position == 0 || !sawLetter) return none;
  const size_t length = last - position;
  for (size_t i = 0; i < length; i++) {
    const char c = text[position + 1 + i];
    extension[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return length;
}

// ---- User agents ----

namespace {

// The rest of an item after a prefix.
const char* After(ThreadStruct* ts, const std::string& item, const char* prefix) {
  return ts->TempStrdup(item.c_str() + strlen(prefix));
}

// Text from start up to the next space, or nullptr when no space follows.
const char* UpToSpace(ThreadStruct* ts, const char* start) {
  const char* space = strchr(start, ' ');
  if (space == nullptr) return nullptr;
  return ts->TempSubstring(start, 0, space - start);
}

// Text from start up to the next space or the end.
const char* UpToSpaceOrEnd(ThreadStruct* ts, const char* start) {
  const char* space = strchr(start, ' ');
  return space == nullptr ? ts->TempStrdup(start) : ts->TempSubstring(start, 0, space - start);
}

struct ItemEquals {
  const char* item;
  const char* os;
};
const ItemEquals kOperatingSystemItems[] = {
    {"Windows 95", "Windows 95"},         {"Win95", "Windows 95"},
    {"Windows 98", "Windows 98"},         {"Win98", "Windows 98"},
    {"Win 9x 4.90", "Windows ME"},        {"Windows NT 5.1", "Windows XP"},
    {"Windows NT 6.1", "Windows 7"},      {"Windows NT 6.2", "Windows 8/Server 2012"},
    {"Windows NT 6.3", "Windows 8.1/Server 2012 R2"}, {"Windows NT 5.2", "Windows 2003"},
    {"Windows NT 6.0", "Windows Vista"},  {"Windows NT 5.0", "Windows 2000"},
    // Windows 11 still writes NT 10.0: the agent cannot tell the two apart.
    {"Windows NT 10.0", "Windows 10/11"},
    {"Media Center PC", "Media Center PC"}, {"Windows NT", "Windows NT"},
    {"WinNT", "Windows NT"}};

// Items that name the processor a Windows runs on, not the Windows: they leave the
// system an earlier item named as it is.
const char* const kWindowsArchitectureItems[] = {"Win64", "WOW64"};

// Browsers built on Chrome's or Safari's engine name themselves after those: the first
// of these marks found after the comment names the browser, before "Chrome/" and
// "Safari/" are looked for.
struct BrowserMark {
  const char* mark;
  const char* browser;
};
const BrowserMark kEngineBrowserMarks[] = {
    {"Edg/", "Microsoft Edge"},          {"EdgA/", "Microsoft Edge"},    {"EdgiOS/", "Microsoft Edge"},
    {"Edge/", "Microsoft Edge"},         {"OPR/", "Opera"},              {"SamsungBrowser/", "Samsung Internet"},
    {"YaBrowser/", "Yandex Browser"},    {"Vivaldi/", "Vivaldi"},        {"CriOS/", "Chrome"},
    {"FxiOS/", "Firefox"}};

const ItemEquals kMacItems[] = {{"Macintosh", "Macintosh"},         {"PPC", "Power Macintosh"},
                                {"Mac_PowerPC", "Power Macintosh"}, {"Mac_PPC", "Power Macintosh"},
                                {"Power Macintosh", "Power Macintosh"}, {"68K", "Macintosh/68K"},
                                {"Mac_68000", "Macintosh/68K"},     {"Mac_68K", "Macintosh/68K"}};

const ItemEquals kUnixPrefixes[] = {{"CrOS", "Chrome OS"},  {"SunOS", "SunOS"},     {"OSF", "Digital UNIX"}, {"AIX", "AIX"},
                                    {"Linux", "Linux"},     {"FreeBSD", "FreeBSD"},  {"OpenBSD", "OpenBSD"},
                                    {"NetBSD", "NetBSD"},   {"IRIX", "IRIX"},        {"BeOS", "BeOS"},
                                    {"AmigaOS", "AmigaOS"}, {"OS/2", "OS/2"},        {"HP-UX", "HP/UX"},
                                    {"RISC OS", "RISC OS"}, {"OpenVMS", "OpenVMS"},  {"Unix", "Other Unix"}};

// The system of an "Intel Mac OS X <version>" item (version as "10_15_7" or "10.15"):
// Apple has called it macOS since 10.12; earlier ones, and an item without a version,
// are Mac OS X.
const char* MacSystemName(const char* version) {
  while (*version == ' ') version++;
  // Numbers of more than four digits are no versions (and would overflow).
  auto number = [](const char*& p) {
    long value = 0;
    for (int digits = 0; isdigit(static_cast<unsigned char>(*p)); p++)
      if (++digits <= 4) value = value * 10 + (*p - '0');
    return value;
  };
  const char* p = version;
  const long major = number(p);
  long minor = 0;
  if (*p == '_' || *p == '.') minor = number(++p);
  return major > 10 || (major == 10 && minor >= 12) ? "macOS" : "Mac OS X";
}

// An iPhone's or iPad's system: the device's name and the version that follows the
// item's prefix (its digits and "_", as in "17_5").
const char* AppleMobileSystem(ThreadStruct* ts, const char* device, const char* run) {
  size_t length = 0;
  while (isdigit(static_cast<unsigned char>(run[length])) || run[length] == '_') length++;
  return ts->TempConcat2(device, ts->TempSubstring(run, 0, static_cast<int64_t>(length)));
}

struct AgentState {
  const char* browser = nullptr;
  const char* version = nullptr;
  const char* os = nullptr;
  bool rv = false;
};

void ReadCommentItem(ThreadStruct* ts, const std::string& item, const char* agent, AgentState& s) {
  const char* t = item.c_str();
  if (StartsWith(t, "MSIE ")) {
    if (strstr(agent, "Opera") == nullptr) {
      s.browser = "Internet Explorer";
      s.version = After(ts, item, "MSIE ");
    }
    return;
  }
  if (StartsWith(t, "Trident/")) {
    s.browser = "Internet Explorer";
    s.version = After(ts, item, "Trident/");
    if (StartsWith(s.version, "4.")) s.version = "8.0";
    else if (StartsWith(s.version, "5.")) s.version = "9.0";
    else if (StartsWith(s.version, "6.")) s.version = "10.0";
    else if (StartsWith(s.version, "7.")) s.version = "11.0";
    return;
  }
  if (StartsWith(t, "AOL ")) {
    s.browser = "America Online";
    s.version = After(ts, item, "AOL ");
    return;
  }
  if (StartsWith(t, "Konqueror/")) {
    s.browser = "Konqueror";
    s.version = After(ts, item, "Konqueror/");
    return;
  }
  if (StartsWith(t, "rv:")) {
    s.version = After(ts, item, "rv:");
    s.rv = true;
    return;
  }
  if (item == "compatible") return;
  for (const char* architecture : kWindowsArchitectureItems)
    if (item == architecture) return;
  for (const ItemEquals& rule : kOperatingSystemItems) {
    if (item == rule.item) {
      s.os = rule.os;
      return;
    }
  }
  if (StartsWith(t, "Win") || StartsWith(t, "Android")) {
    s.os = ts->TempStrdup(t);
    return;
  }
  if (StartsWith(t, "Intel Mac OS X")) {
    s.os = MacSystemName(t + strlen("Intel Mac OS X"));
    return;
  }
  if (item == "PPC Mac OS X") {
    s.os = "Mac OS X";
    return;
  }
  if (StartsWith(t, "CPU OS ")) {
    s.os = AppleMobileSystem(ts, "iPad/", t + strlen("CPU OS "));
    return;
  }
  if (StartsWith(t, "BlackBerry")) {
    s.os = "BlackBerry 6/7";
    return;
  }
  if (StartsWith(t, "BB10")) {
    s.os = "BlackBerry 10";
    return;
  }
  if (StartsWith(t, "RIM Tablet OS")) {
    s.os = "RIM Tablet OS";
    return;
  }
  for (const ItemEquals& rule : kMacItems) {
    if (item == rule.item) {
      s.os = rule.os;
      return;
    }
  }
  if (StartsWith(t, "AOL")) {
    s.browser = "America Online";
    return;
  }
  if (StartsWith(t, "CPU iPhone OS ")) {
    s.os = AppleMobileSystem(ts, "iPhone/", t + strlen("CPU iPhone OS "));
    return;
  }
  if (StartsWith(t, "Series60/")) {
    const char* space = strchr(t + strlen("Series60/"), ' ');
    const char* slash = space != nullptr ? strchr(space + 1, '/') : nullptr;
    if (slash != nullptr) {
      s.browser = ts->TempSubstring(space + 1, 0, slash - space - 1);
      const char* versionEnd = strchr(slash + 1, ' ');
      s.version = versionEnd != nullptr ? ts->TempSubstring(slash + 1, 0, versionEnd - slash - 1)
                                        : ts->TempStrdup(slash + 1);
    }
    return;
  }
  if (StartsWith(t, "SymbianOS")) {
    s.os = ts->TempStrdup(t);
    return;
  }
  for (const ItemEquals& rule : kUnixPrefixes) {
    if (StartsWith(t, rule.item)) {
      s.os = rule.os;
      return;
    }
  }
}

}  // namespace

namespace {
UserAgentInfo ParseUncachedUserAgent(ThreadStruct* ts, const char* agentText);
}  // namespace

UserAgentInfo ParseUserAgent(ThreadStruct* ts, const char* agentText) {
  const char* spider = GetSpiderForUserAgent(ts, agentText);
  DerivedFieldState* state = State(ts);
  FollowLanguage(ts, state);  // the kept answers hold the unknown texts
  UserAgentInfo info;
  if (const DerivedFieldState::ParsedAgent* found = state->agentCache.Find(agentText); found != nullptr) {
    info.browser = ts->TempStrdup(found->browser.c_str());
    info.version = ts->TempStrdup(found->version.c_str());
    info.operatingSystem = ts->TempStrdup(found->operatingSystem.c_str());
  } else {
    info = ParseUncachedUserAgent(ts, agentText);
    state->agentCache.Add(agentText, DerivedFieldState::ParsedAgent{info.browser, info.version, info.operatingSystem});
  }
  info.spider = spider != nullptr ? spider : DerivedFieldText(ts, "item_descriptions.no_spider");
  return info;
}

namespace {

UserAgentInfo ParseUncachedUserAgent(ThreadStruct* ts, const char* agentText) {
  UserAgentInfo info;
  const char* unknownBrowser = DerivedFieldText(ts, "item_descriptions.unknown_browser");
  const char* unknownOs = DerivedFieldText(ts, "item_descriptions.unknown_os");
  const char* unspecifiedBrowser = DerivedFieldText(ts, "item_descriptions.unspecified_browser");
  const char* unspecifiedOs = DerivedFieldText(ts, "item_descriptions.unspecified_os");

  AgentState s;
  s.version = unknownBrowser;
  s.os = unknownOs;
  bool mozilla = false;
  std::string rewritten;
  const char* a = agentText;
  size_t productLength = 0;
  bool haveProduct = true;
  if (const char* slash = strchr(a, '/'); slash != nullptr) {
    productLength = static_cast<size_t>(slash - a);
  } else if (StartsWith(a, "SiteSweeper ") || StartsWith(a, "Cold Fusion ")) {
    productLength = 11;
  } else if (StartsWith(a, "Scanner ")) {
    productLength = 7;
  } else if (StartsWith(a, "Java ")) {
    productLength = 4;
  } else if (StartsWith(a, "Java") || StartsWith(a, "Wget")) {
    rewritten = std::string(a, 4) + " " + (a + 4);
    a = rewritten.c_str();
    productLength = 4;
  } else {
    haveProduct = false;
  }
  const size_t length = strlen(a);
  if (haveProduct) {
    s.browser = ts->TempSubstring(a, 0, static_cast<int64_t>(productLength));
    if (strcmp(s.browser, "Mozilla") == 0) {
      s.browser = nullptr;
      mozilla = true;
    }
    if (productLength < length) {
      const char* run = a + productLength + 1;
      size_t runLength = 0;
      while (isalnum(static_cast<unsigned char>(run[runLength])) || run[runLength] == '.') runLength++;
      if (runLength > 0) s.version = ts->TempSubstring(run, 0, static_cast<int64_t>(runLength));
    }
    const char* open = strchr(a, '(');
    if (open != nullptr) {
      const char* closing = strchr(open, ')');
      size_t c = closing != nullptr ? static_cast<size_t>(closing - a) : length;
      size_t start = static_cast<size_t>(open - a) + 1;
      while (true) {
        const char* semicolon = strchr(a + start, ';');
        size_t end = semicolon != nullptr ? static_cast<size_t>(semicolon - a) : c;
        // An item cut at a ";" beyond the comment ends with the comment.
        if (end > c) end = c;
        if (end < start) end = start;
        ReadCommentItem(ts, std::string(a + start, end - start), a, s);
        if (end + 1 >= c) break;
        // The space after a ";" is skipped; an item written right after the ";" keeps
        // its first character.
        start = end + 1;
        if (a[start] == ' ') start++;
      }
      if (s.browser == nullptr) {
        if (length > c + 8 && strncmp(a + c + 2, "Opera ", 6) == 0) {
          s.browser = "Opera";
          if (const char* v = UpToSpace(ts, a + c + 8); v != nullptr) s.version = v;
        } else {
          const char* gecko = c < length ? strstr(a + c, "Gecko") : nullptr;
          bool skipOthers = false;
          if (gecko != nullptr && gecko[5] == '/') {
            static const struct {
              const char* marker;
              const char* browser;
            } kGeckoBrowsers[] = {{"Netscape6/", "Netscape Navigator"},
                                  {"Firefox/", "Firefox"},
                                  {"Netscape/", "Netscape Navigator"},
                                  {"Phoenix/", "Phoenix"},
                                  {"Chimera/", "Chimera"}};
            bool found = false;
            for (const auto& rule : kGeckoBrowsers) {
              if (const char* m = strstr(gecko + 6, rule.marker); m != nullptr) {
                s.browser = rule.browser;
                s.version = ts->TempStrdup(m + strlen(rule.marker));
                found = true;
                break;
              }
            }
            if (!found) {
              if (length >= 21 && strncmp(a + 12, "Galeon/", 7) == 0) {
                s.browser = "Galeon";
                if (const char* v = UpToSpace(ts, a + 19); v != nullptr) s.version = v;
              } else {
                s.browser = s.rv ? "Mozilla" : "Gecko";
                skipOthers = true;
              }
            }
          } else if (gecko != nullptr && !skipOthers) {
            const BrowserMark* engineBrowser = nullptr;
            const char* markAt = nullptr;
            for (const BrowserMark& rule : kEngineBrowserMarks) {
              markAt = strstr(a + c, rule.mark);
              if (markAt != nullptr) {
                engineBrowser = &rule;
                break;
              }
            }
            if (engineBrowser != nullptr) {
              s.browser = engineBrowser->browser;
              s.version = UpToSpaceOrEnd(ts, markAt + strlen(engineBrowser->mark));
            } else if (const char* chrome = strstr(a + c, "Chrome/"); chrome != nullptr) {
              s.browser = "Chrome";
              s.version = UpToSpaceOrEnd(ts, chrome + 7);
            } else if (strstr(a, "RIM Tablet OS") != nullptr) {
              s.browser = "RIM Tablet";
              s.os = "RIM Tablet OS";
            } else if (strstr(a, "BB10") != nullptr) {
              s.browser = "BlackBerry 10";
              s.os = "BlackBerry 10";
            } else if (const char* safari = strstr(a + c, "Safari/"); safari != nullptr) {
              s.browser = "Safari";
              s.version = ts->TempStrdup(safari + 7);
            }
          }
          if (s.browser == nullptr && mozilla) {
            if (const char* air = strstr(a, "AdobeAIR/"); air != nullptr) {
              s.browser = "AdobeAIR";
              s.version = UpToSpaceOrEnd(ts, air + 9);
            }
          }
        }
      }
    }
  }
  if (s.browser != nullptr && strcmp(s.browser, "unknown") == 0) s.browser = nullptr;
  if (s.browser == nullptr) {
    if (mozilla) {
      s.browser = s.rv ? "Mozilla" : "Unknown Mozilla";
    } else if (StartsWith(a, "BlackBerry9")) {
      s.browser = "BlackBerry 4.2/5.0";
      s.version = "4.2/5.0";
      s.os = "BlackBerry";
    } else {
      s.browser = unknownBrowser;
    }
  }
  if (strcmp(s.os, unknownOs) == 0) {
    if (strstr(a, "WebTV") != nullptr) {
      s.os = "WebTV";
    } else if (StartsWith(a, "BlackBerry")) {
      s.os = "BlackBerry";
    } else if (const char* browserMark = strstr(a, " Browser/"); browserMark != nullptr) {
      if (const char* v = UpToSpace(ts, browserMark + 9); v != nullptr) s.os = v;
    } else if (strcmp(a, "-") == 0) {
      s.os = unspecifiedOs;
    }
  }
  if (strcmp(s.browser, unknownBrowser) == 0) {
    if (strstr(a, "Microsoft URL Control") != nullptr) s.browser = "Microsoft URL Control";
    else if (strstr(a, "CheckUrl") != nullptr) s.browser = "CheckUrl";
    else if (strcmp(a, "-") == 0) s.browser = unspecifiedBrowser;
  }
  info.browser = s.browser;
  info.version = s.version;
  info.operatingSystem = s.os;
  return info;
}

}  // namespace

// ---- Top-level domains and referrers ----

bool IsDottedIPv4(const char* text) {
  int parts = 0;
  const char* p = text;
  while (true) {
    int digits = 0, value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + (*p - '0');
      if (++digits > 3) return false;
      p++;
    }
    if (digits == 0 || value > 255) return false;
    parts++;
    if (*p == 0) return parts == 4;
    if (*p != '.' || parts == 4) return false;
    p++;
  }
}

const char* DescribeTopLevelDomain(ThreadStruct* ts, const char* host, bool withLabel, bool ipText) {
  const char* dot = strrchr(host, '.');
  if (dot == nullptr) return nullptr;
  if (IsDottedIPv4(host)) return ipText ? ts->TempStrdup(DerivedFieldText(ts, "item_descriptions.ip_address")) : nullptr;
  char* label = ts->TempStrdup(dot + 1);
  size_t length = strlen(label);
  for (char* p = label; *p != 0; p++)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  const char* description = TopLevelDomainDescription(label, length);
  if (description == nullptr) return nullptr;
  return withLabel ? ts->TempConcat3(description, " (", ts->TempConcat2(label, ")")) : ts->TempStrdup(description);
}

const char* DescribeReferrer(ThreadStruct* ts, const char* referrer) {
  const char* noReferrer = DerivedFieldText(ts, "item_descriptions.no_referrer");
  const char* notAnUrl = DerivedFieldText(ts, "item_descriptions.not_an_url");
  if (referrer[0] == '(' && strcmp(referrer, noReferrer) == 0) return ts->TempStrdup(noReferrer);
  const char* scheme = strstr(referrer, "://");
  const char* slash = scheme != nullptr ? strchr(scheme + 3, '/') : nullptr;
  if (slash == nullptr) return ts->TempStrdup(notAnUrl);
  const char* host = ts->TempSubstring(scheme + 3, 0, slash - scheme - 3);
  return DescribeTopLevelDomain(ts, host, true, true);
}

// ---- GeoIP ----

namespace {

struct GeoIPFiles {
  const char* preferred;
  const char* fallback;
};
const GeoIPFiles kGeoIPFiles[4] = {{"GeoIPCity-532.dat", "GeoIPCity.dat"},
                                   {"GeoIPOrg-111.dat", "GeoIPOrg.dat"},
                                   {"GeoIPISP-121.dat", "GeoIPISP.dat"},
                                   {"GeoIPDomain-173.dat", "GeoIPDomain.dat"}};

bool EditionFits(GeoIPKind kind, int edition) {
  switch (kind) {
    case GeoIPKind::kCity:
      return edition == GEOIP_CITY_EDITION_REV0 || edition == GEOIP_CITY_EDITION_REV1 ||
             edition == GEOIP_COUNTRY_EDITION;
    case GeoIPKind::kOrganization: return edition == GEOIP_ORG_EDITION;
    case GeoIPKind::kIsp: return edition == GEOIP_ISP_EDITION;
    case GeoIPKind::kDomain: return edition == GEOIP_DOMAIN_EDITION;
  }
  return false;
}

// FIPS 10-4 codes of the United States and Canada, which the library knows only by
// their postal letters.
const std::pair<const char*, const char*> kNumericRegions[] = {
    {"US01", "Alabama"}, {"US02", "Alaska"}, {"US04", "Arizona"}, {"US05", "Arkansas"}, {"US06", "California"},
    {"US08", "Colorado"}, {"US09", "Connecticut"}, {"US10", "Delaware"}, {"US11", "District of Columbia"},
    {"US12", "Florida"}, {"US13", "Georgia"}, {"US15", "Hawaii"}, {"US16", "Idaho"}, {"US17", "Illinois"},
    {"US18", "Indiana"}, {"US19", "Iowa"}, {"US20", "Kansas"}, {"US21", "Kentucky"}, {"US22", "Louisiana"},
    {"US23", "Maine"}, {"US24", "Maryland"}, {"US25", "Massachusetts"}, {"US26", "Michigan"},
    {"US27", "Minnesota"}, {"US28", "Mississippi"}, {"US29", "Missouri"}, {"US30", "Montana"},
    {"US31", "Nebraska"}, {"US32", "Nevada"}, {"US33", "New Hampshire"}, {"US34", "New Jersey"},
    {"US35", "New Mexico"}, {"US36", "New York"}, {"US37", "North Carolina"}, {"US38", "North Dakota"},
    {"US39", "Ohio"}, {"US40", "Oklahoma"}, {"US41", "Oregon"}, {"US42", "Pennsylvania"}, {"US44", "Rhode Island"},
    {"US45", "South Carolina"}, {"US46", "South Dakota"}, {"US47", "Tennessee"}, {"US48", "Texas"},
    {"US49", "Utah"}, {"US50", "Vermont"}, {"US51", "Virginia"}, {"US53", "Washington"},
    {"US54", "West Virginia"}, {"US55", "Wisconsin"}, {"US56", "Wyoming"}, {"CA01", "Alberta"},
    {"CA02", "British Columbia"}, {"CA03", "Manitoba"}, {"CA04", "New Brunswick"},
    {"CA05", "Newfoundland and Labrador"}, {"CA07", "Nova Scotia"}, {"CA08", "Ontario"},
    {"CA09", "Prince Edward Island"}, {"CA10", "Quebec"}, {"CA11", "Saskatchewan"}, {"CA12", "Yukon Territory"},
    {"CA13", "Northwest Territories"}, {"CA14", "Nunavut"}};

// Opens the kind's database file in the data directory: the preferred name, else the
// other one (and for the city kind, the country database). Null with *missing set when
// none exists; a file that exists but is no database of the kind raises.
GeoIP* OpenGeoIPFile(ThreadStruct* ts, GeoIPKind kind, bool* missing) {
  const int k = static_cast<int>(kind);
  sstring folder(get_log_analysis_info_directory_text());
  sstring path = JoinPath(folder, kGeoIPFiles[k].preferred);
  if (!FileExists(ts, path)) {
    path = JoinPath(folder, kGeoIPFiles[k].fallback);
    // Without a city database, a country database gives the country alone.
    if (!FileExists(ts, path) && kind == GeoIPKind::kCity) path = JoinPath(folder, "GeoIP.dat");
    if (!FileExists(ts, path)) {
      *missing = true;
      return nullptr;
    }
  }
  GeoIP* handle = GeoIP_open(path.text, GEOIP_MEMORY_CACHE | GEOIP_SILENCE);
  // The library opens any file; one of another kind would answer with wrong names.
  if (handle != nullptr && !EditionFits(kind, GeoIP_database_edition(handle))) {
    GeoIP_delete(handle);
    handle = nullptr;
  }
  if (handle == nullptr) {
    SetErrorParameter(ts, 1, path);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_OPEN_GEOIP");
  }
  if (kind == GeoIPKind::kCity) GeoIP_set_charset(handle, GEOIP_CHARSET_UTF8);
  return handle;
}

// Whether the log fields may look addresses up in the kind's database now. The current
// profile's option decides, asked on every call: a thread serves one profile after
// another (the web server's do), and a handle opened while one profile looked locations
// up must not serve the next, which may not. With no profile selected, the organisation
// and domain databases serve.
bool LogFieldsUseGeoIP(ThreadStruct* ts, GeoIPKind kind) {
  if (ts->gs->currentProfile == nullptr) return kind == GeoIPKind::kOrganization || kind == GeoIPKind::kDomain;
  ConfigLogProcessingOptionsCache* options = GetLogProcessingOptions(ts);
  return options != nullptr && options->lookUpLocationWithGeoip;
}

}  // namespace

void* GeoIPHandle(ThreadStruct* ts, GeoIPKind kind) {
  if (!LogFieldsUseGeoIP(ts, kind)) return nullptr;
  DerivedFieldState* state = State(ts);
  const int k = static_cast<int>(kind);
  if (state->geoip[k] == nullptr && !state->geoipMissing[k])
    state->geoip[k] = OpenGeoIPFile(ts, kind, &state->geoipMissing[k]);
  return state->geoip[k];
}

void* GeoIPHandleForQuery(ThreadStruct* ts, GeoIPKind kind) {
  DerivedFieldState* state = State(ts);
  const int k = static_cast<int>(kind);
  if (state->queryGeoip[k] != nullptr || state->queryGeoipMissing[k]) return state->queryGeoip[k];
  if (kind != GeoIPKind::kCity && ts->gs->currentProfile != nullptr) {
    ConfigLogProcessingOptionsCache* options = GetLogProcessingOptions(ts);
    if (options == nullptr || !options->lookUpLocationWithGeoip) return nullptr;
  }
  state->queryGeoip[k] = OpenGeoIPFile(ts, kind, &state->queryGeoipMissing[k]);
  return state->queryGeoip[k];
}

std::string LookUpRegionName(ThreadStruct*, const char* countryCode, const char* regionCode) {
  // The library carries the FIPS 10-4 region list the city databases use.
  const char* name = GeoIP_region_name_by_code(countryCode, regionCode);
  if (name != nullptr) return name;
  std::string key = std::string(countryCode) + regionCode;
  for (const auto& [code, region] : kNumericRegions)
    if (key == code) return region;
  return std::string();
}

// ---- Search engines ----

void LoadSearchEngines(ThreadStruct* ts) {
  DerivedFieldLists* lists = Lists(ts);
  std::lock_guard<std::mutex> hold(lists->loading);
  if (lists->searchEnginesLoaded) return;
  std::vector<std::unique_ptr<SearchEngine>> engines;
  ConfigNode* node = ts->gs->root->GetSubnode(ts, "search_engines");
  int64_t count = node->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* child = node->GetSubnodeByNumber(ts, i);
    auto engine = std::make_unique<SearchEngine>();
    engine->name = child->GetSubnode(ts, "name")->GetStringValue(ts);
    engine->substring = child->GetSubnode(ts, "substring")->GetStringValue(ts);
    std::string expression = child->GetSubnode(ts, "regexp")->GetStringValue(ts);
    int status;
    {
      MutexLockHolder regexHold(regexMutex);
      status = regcomp(&engine->compiled, expression.c_str(), REG_EXTENDED);
    }
    if (status != 0) {
      SetErrorParameter(ts, 1, sstring(engine->name.c_str()));
      SetErrorParameter(ts, 2, sstring(expression.c_str()));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_COMPILING_SEARCH_ENGINE_REGEXP");
    }
    engine->compiledOk = true;
    engine->queryParameter = QueryParameterOfExpression(expression);
    ConfigNode* charset = child->GetSubnode(ts, "search_phrase_charset", false, false);
    if (charset != nullptr) {
      engine->hasCharset = true;
      engine->charset = charset->GetStringValue(ts);
    }
    engines.push_back(std::move(engine));
  }
  std::vector<LabelledSubstring> substrings;
  for (const auto& engine : engines) {
    LabelledSubstring entry;
    entry.label = engine->name;
    entry.substring = engine->substring;
    substrings.push_back(std::move(entry));
  }
  lists->searchEngineIndex.Build(substrings);
  lists->searchEngineSubstrings = std::move(substrings);
  lists->searchEngines = std::move(engines);
  lists->searchEnginesLoaded.store(true, std::memory_order_release);
}

bool GetSearchEngineAndPhrase(ThreadStruct* ts, const char* referrer, const char** engineName, const char** phrase,
                              bool* converted) {
  if (converted != nullptr) *converted = false;
  if (strchr(referrer, '?') == nullptr) return false;
  DerivedFieldLists* lists = CurrentLists(ts, State(ts));
  if (!lists->searchEnginesLoaded.load(std::memory_order_acquire)) LoadSearchEngines(ts);
  const size_t engineCount = lists->searchEngines.size();
  // No engine before the first whose substring occurs can match.
  const size_t first =
      lists->searchEngineIndex.usable ? lists->searchEngineIndex.Match(lists->searchEngineSubstrings, referrer) : 0;
  for (size_t e = first; e < engineCount; e++) {
    const auto& engine = lists->searchEngines[e];
    if (strstr(referrer, engine->substring.c_str()) == nullptr) continue;
    regmatch_t match[2];
    // The usual parameter form is matched directly: a regexec costs some 19,000
    // instructions on a referrer. Bytes are single characters only in a one-byte locale,
    // so in any other the compiled expression answers.
    size_t valueStart = 0;
    size_t valueEnd = 0;
    if (!engine->queryParameter.empty() && MB_CUR_MAX == 1) {
      if (!FindQueryParameter(referrer, engine->queryParameter, &valueStart, &valueEnd)) continue;
      match[1].rm_so = static_cast<regoff_t>(valueStart);
      match[1].rm_eo = static_cast<regoff_t>(valueEnd);
    } else {
      MutexLockHolder regexHold(regexMutex);
      if (regexec(&engine->compiled, referrer, 2, match, 0) != 0) continue;
    }
    *engineName = ts->TempStrdup(engine->name.c_str());
    std::string text;
    if (engine->compiled.re_nsub >= 1 && match[1].rm_so >= 0)
      text.assign(referrer + match[1].rm_so, static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
    if (!engine->hasCharset) {
      *phrase = ts->TempStrdup(text.c_str());
      return true;
    }
    PercentDecode(text);
    if (converted != nullptr) *converted = true;
    DerivedFieldState* state = State(ts);
    auto found = state->converters.find(engine->charset);
    if (found == state->converters.end())
      found = state->converters.emplace(engine->charset, iconv_open("UTF-8", engine->charset.c_str())).first;
    iconv_t converter = found->second;
    if (converter == reinterpret_cast<iconv_t>(-1)) {
      *phrase = ts->TempStrdup(text.c_str());
      return true;
    }
    iconv(converter, nullptr, nullptr, nullptr, nullptr);
    state->conversionBuffer.resize(4 * text.size() + 1);
    char* in = text.data();
    size_t inLeft = text.size();
    char* out = state->conversionBuffer.data();
    size_t outLeft = state->conversionBuffer.size() - 1;
    size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    if (result == static_cast<size_t>(-1) || inLeft != 0) {
      *phrase = ts->TempStrdup(text.c_str());
      return true;
    }
    *out = 0;
    *phrase = ts->TempStrdup(state->conversionBuffer.c_str());
    return true;
  }
  return false;
}

std::string QueryParameterOfExpression(const std::string& expression) {
  static const std::string kBefore = "[?&]";
  static const std::string kAfter = "=([^&]*)";
  if (expression.size() <= kBefore.size() + kAfter.size() || expression.compare(0, kBefore.size(), kBefore) != 0 ||
      expression.compare(expression.size() - kAfter.size(), kAfter.size(), kAfter) != 0)
    return std::string();
  std::string name = expression.substr(kBefore.size(), expression.size() - kBefore.size() - kAfter.size());
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::string();
  return name;
}

bool FindQueryParameter(const char* text, const std::string& name, size_t* start, size_t* end) {
  for (const char* p = strpbrk(text, "?&"); p != nullptr; p = strpbrk(p + 1, "?&")) {
    // strncmp stops at the text's end, so the byte after the name is read only when the
    // whole name is there.
    if (strncmp(p + 1, name.c_str(), name.size()) != 0 || p[1 + name.size()] != '=') continue;
    const char* value = p + 2 + name.size();
    *start = static_cast<size_t>(value - text);
    *end = *start + strcspn(value, "&");
    return true;
  }
  return false;
}

const char* NormalizeSearchPhrase(ThreadStruct* ts, const char* phrase, bool alreadyDecoded) {
  std::string text(phrase);
  // A phrase converted from an engine's charset was decoded once already; decoding it
  // again would turn a searched "%41" into "A".
  if (!alreadyDecoded) PercentDecode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\'' || c == '"') continue;
    if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '+') c = ' ';
    out.push_back(c);
  }
  size_t end = out.size();
  while (end > 0 && out[end - 1] == ' ') end--;
  size_t start = 0;
  while (start < end && out[start] == ' ') start++;
  return ts->TempSubstring(out.c_str(), static_cast<int64_t>(start), static_cast<int64_t>(end - start));
}
