// Lookups behind the derived fields of web logs: the visitor's browser, operating system
// and spider from the user agent, worms and file types from the page, the top-level
// domain and GeoIP location of a host, and the search engine and phrase of a referrer.
// Results are constants, stored texts or temporary strings of the thread (valid until
// its temporary strings are reset). The Tarvic built-ins share them with the log entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class ThreadStruct;

// Room in the thread's derived-field state for the log entry's answers kept by the value
// they were worked out from; it lives as long as the rest of that state, and is emptied
// when the language in effect (or a text of it) changed since it was filled.
std::shared_ptr<void>& DerivedAnswersSlot(ThreadStruct* ts);

// A language text under lang_stats (for example "item_descriptions.no_spider"), read once
// per thread and language and kept in the thread's derived-field state: the text of the
// language in effect now, valid until kDerivedTextLanguagesKept other languages (or changes of the
// texts of one) were in effect after it.
const char* DerivedFieldText(ThreadStruct* ts, const char* key);
constexpr size_t kDerivedTextLanguagesKept = 4;
// The languages whose texts the thread's state keeps now (at most kDerivedTextLanguagesKept).
size_t DerivedFieldTextLanguagesKept(ThreadStruct* ts);

struct UserAgentInfo {
  const char* browser = nullptr;
  const char* version = nullptr;
  const char* operatingSystem = nullptr;
  const char* spider = nullptr;  // the matching spider's label, or the no-spider text
};
UserAgentInfo ParseUserAgent(ThreadStruct* ts, const char* agent);

// The label of the first spider (worm) whose substring the text contains; null when none
// does. Answers are kept per thread, keyed by the whole text.
const char* GetSpiderForUserAgent(ThreadStruct* ts, const char* agent);
const char* GetWormFromURL(ThreadStruct* ts, const char* text);
// The upper-cased extension of the path (at most six letters and digits, at least one
// letter), or the no-file-type text.
const char* GetFileTypeFromURL(ThreadStruct* ts, const char* text);
// The same into extension (room for kMaxFileTypeLength bytes, no NUL added): its length,
// or 0 for no file type.
constexpr size_t kMaxFileTypeLength = 6;
size_t FileTypeOfURL(const char* text, char* extension);

// "Germany (de)" for a host ending in ".de"; the ip_address text for a dotted address;
// null when the label is not in the table.
const char* DescribeTopLevelDomain(ThreadStruct* ts, const char* host, bool withLabel, bool ipText);
// The description of a referrer's site, the no-referrer text, or the not-an-URL text;
// null when the site's top-level domain is unknown.
const char* DescribeReferrer(ThreadStruct* ts, const char* referrer);

enum class GeoIPKind { kCity = 0, kOrganization = 1, kIsp = 2, kDomain = 3 };
// The thread's handle of that kind for the log fields (a GeoIP*), opened from the data
// directory on first use; null while the current profile does not look locations up
// with GeoIP (and, with no profile selected, for the city and ISP kinds), or when the
// kind's files are missing (the thread then never looks for them again). A file that is
// no database of the kind raises $lang_messages.ERROR_OPEN_GEOIP.
void* GeoIPHandle(ThreadStruct* ts, GeoIPKind kind);
// The thread's handle of that kind for the Tarvic built-in query_geoip, opened on first
// use apart from the log fields' handles: the city database whatever the profile says,
// the others unless the current profile turns GeoIP lookups off. Null when the kind's
// files are missing (the thread then never looks for them again) or turned off; a file
// that is no database of the kind raises $lang_messages.ERROR_OPEN_GEOIP.
void* GeoIPHandleForQuery(ThreadStruct* ts, GeoIPKind kind);
// A count that moves on whenever any thread's location answers may change: its GeoIP
// handle, profile or derived-field state was replaced. Answers to the location fields
// kept by host text hold while it stands. Read inline: the row store asks on every row.
extern std::atomic<uint64_t> locationAnswerResets;
inline uint64_t LocationAnswerResets() { return locationAnswerResets.load(std::memory_order_relaxed); }
// The name of a region ("US", "06" gives "California"), or an empty text.
std::string LookUpRegionName(ThreadStruct* ts, const char* countryCode, const char* regionCode);
bool IsDottedIPv4(const char* text);

// The root node "search_engines", loaded once per globals object.
void LoadSearchEngines(ThreadStruct* ts);
// Finds the first engine whose substring occurs in the referrer and whose expression
// matches it. converted tells that the phrase was percent-decoded and converted from
// the engine's charset (it is then not decoded again).
bool GetSearchEngineAndPhrase(ThreadStruct* ts, const char* referrer, const char** engine, const char** phrase,
                              bool* converted = nullptr);
// The phrase percent-decoded (unless already decoded), without quotes, lower-cased, "+"
// as a space, runs of spaces as one, trimmed.
const char* NormalizeSearchPhrase(ThreadStruct* ts, const char* phrase, bool alreadyDecoded = false);
// The parameter name of an engine expression of the usual form "[?&]NAME=([^&]*)", NAME
// made of letters, digits and '_' only; empty for an expression of any other form. Such an
// expression is answered by FindQueryParameter, exactly as the compiled expression would
// answer it, without the regular expression machine.
std::string QueryParameterOfExpression(const std::string& expression);
// Where the value of the first "?NAME=" or "&NAME=" in text starts and ends (the end at
// the next '&' or the text's end); false when there is none. That is the match of
// "[?&]NAME=([^&]*)" and its group, as byte offsets.
bool FindQueryParameter(const char* text, const std::string& name, size_t* start, size_t* end);
