// The derived fields of web logs: visitor (browser, operating system, spider), request
// (file type, worm, screen information), location (top-level domain, GeoIP) and referrer
// (description, search engine and phrase) fields. Each rule reads its base field as it
// was computed (not post-processed, but for "+" written for spaces) and stores its
// results with SetField.

#include <GeoIP.h>
#include <GeoIPCity.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "log/answers_by_value.h"
#include "log/derived_web_fields.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"

namespace {

// The value of field n as computed for this line (nothing post-processed); "" when the
// line gives it none.
const char* ComputedValue(ThreadStruct* ts, LogEntry* entry, int64_t n) {
  entry->EnsureFieldCapacity(ts, n);
  if (!entry->IsFieldSet(n)) entry->ComputeField(ts, n);
  const char* text = entry->FieldText(n);
  return text != nullptr ? text : "";
}

// The same with its length (the text stays NUL-terminated at its end).
std::string_view ComputedText(ThreadStruct* ts, LogEntry* entry, int64_t n) {
  const char* text = ComputedValue(ts, entry, n);
  return std::string_view(text, entry->IsFieldSet(n) ? entry->FieldLength(n) : 0);
}

// The value of a base field as the rules read it: as computed, except that a value
// written with "+" for its spaces (IIS's user agents and referrers) is post-processed
// first, so that nothing is derived from the "+" form.
std::string_view BaseText(ThreadStruct* ts, LogEntry* entry, const LogFieldsInfo* info, int64_t n) {
  std::string_view text = ComputedText(ts, entry, n);
  if (!info->PlusMeansSpace(n) || !entry->IsFieldSet(n)) return text;
  entry->PostProcessField(ts, n);
  entry->postProcessedFlags[n] = 1;
  return ComputedText(ts, entry, n);
}

// Answers worked out from one value, kept by that value. A visitor's lines mostly follow
// each other, so the answer for the last value is checked first. User agents are few and
// repeat over the whole log: their answers are kept in a table too (AnswersByValue).
// Referrers and hosts are many: a table of them costs more in memory reads than working
// the answer out again, so only the last one is kept, but for the search answers of
// referrers that name an engine, whose expressions cost far more.
template <typename Answer>
class LastAnswer {
 public:
  const Answer* Find(std::string_view value) const {
    if (!have_ || key_.size() != value.size() || memcmp(key_.data(), value.data(), value.size()) != 0) return nullptr;
    return &answer_;
  }
  // The answer for value is then worked out in place (the buffers of the last one are
  // reused), and kept once Done is called.
  Answer& Begin(std::string_view value) {
    have_ = false;
    key_.assign(value.data(), value.size());
    return answer_;
  }
  const Answer& Done() {
    have_ = true;
    return answer_;
  }
  void Clear() { have_ = false; }

 private:
  bool have_ = false;
  std::string key_;
  Answer answer_;
};

struct SpiderAnswer {
  bool recognised = false;
  std::string label;  // the spider's label, or the no-spider text
};
struct AgentAnswer {
  std::string operatingSystem;
  std::string browser;  // "browser/version"
};
struct SearchAnswer {
  std::string phrase;  // normalized, or the no-search-phrase text
  std::string engine;  // or the no-search-engine text
};
struct LocationAnswer {
  std::string country, region, city, location;
};

// Answers worked out from the texts seen lately (pages, referrers). These repeat heavily
// over the whole log but less often on neighbouring lines, and a table of every text
// costs more in memory reads than it saves, so this is a small direct-mapped table: a
// text takes the place of whatever text had its slot, with its answers not worked out yet
// (Answers{}). A text too long for a slot is worked out every time.
template <typename Answers, size_t kSlotBytes, size_t kSlots>
class RecentAnswers {
 public:
  // A slot of a whole number of cache lines starts on one, so reading it costs one wait.
  struct alignas(kSlotBytes % 64 == 0 ? 64 : 32) Slot {
    uint16_t keyLength = kEmpty;
    Answers answers;
    char key[kSlotBytes - sizeof(uint16_t) - sizeof(Answers)] = {};
  };
  static_assert(sizeof(Slot) == kSlotBytes, "a slot fills its bytes");

  // The answers kept for text (the last text's first); null when it is too long to keep.
  Answers* Find(std::string_view text) {
    // A prefetch's hash serves the one Find that follows it.
    const bool hinted = text.data() == hintData_ && text.size() == hintSize_;
    hintData_ = nullptr;
    if (text.size() > sizeof Slot::key) return nullptr;
    if (last_ != nullptr && last_->keyLength == text.size() && memcmp(last_->key, text.data(), text.size()) == 0)
      return &last_->answers;
    if (slots_ == nullptr) slots_ = std::make_unique<Slot[]>(kSlots);
    const size_t hash = hinted ? hintHash_ : std::hash<std::string_view>{}(text);
    Slot* slot = &slots_[hash & (kSlots - 1)];
    if (slot->keyLength != text.size() || memcmp(slot->key, text.data(), text.size()) != 0) {
      memcpy(slot->key, text.data(), text.size());
      slot->keyLength = static_cast<uint16_t>(text.size());
      slot->answers = Answers{};
    }
    last_ = slot;
    return &slot->answers;
  }

  // Starts loading the slot of text, which Find will be asked for soon. Its hash is kept
  // with the place and length of the text it was taken from, for the next Find only; a
  // text changed in place before that Find is only looked for in another slot, where its
  // key does not match (a miss, never a wrong answer).
  void Prefetch(std::string_view text) {
    if (text.size() > sizeof Slot::key) return;
    if (slots_ == nullptr) slots_ = std::make_unique<Slot[]>(kSlots);
    hintData_ = text.data();
    hintSize_ = text.size();
    hintHash_ = std::hash<std::string_view>{}(text);
    __builtin_prefetch(&slots_[hintHash_ & (kSlots - 1)]);
  }

 private:
  static constexpr uint16_t kEmpty = 0xFFFF;
  static_assert((kSlots & (kSlots - 1)) == 0, "a power of two");
  std::unique_ptr<Slot[]> slots_;
  Slot* last_ = nullptr;
  const char* hintData_ = nullptr;
  size_t hintSize_ = 0;
  size_t hintHash_ = 0;
};

// The few distinct texts some answers take (worm labels, referrer descriptions), each by
// its number.
class TextNumbers {
 public:
  static constexpr int16_t kNoRoom = -1;
  // The number of text, given one when it is new; kNoRoom when there is no room for
  // another (the answer is then not kept).
  int16_t Number(std::string_view text) {
    for (size_t i = 0; i < texts_.size(); i++)
      if (texts_[i] == text) return static_cast<int16_t>(i);
    if (texts_.size() >= 1000) return kNoRoom;
    texts_.emplace_back(text);
    return static_cast<int16_t>(texts_.size() - 1);
  }
  const std::string& Text(int16_t number) const { return texts_[static_cast<size_t>(number)]; }

 private:
  std::vector<std::string> texts_;
};

// Marks of an answer of the recent tables that is not a number.
constexpr int16_t kAnswerUnknown = -2;  // not worked out yet
constexpr int16_t kAnswerNone = -3;     // no worm, no file type, no search engine
constexpr int16_t kAnswerFound = -4;    // a search engine, its answer not kept here

struct PageAnswer {
  int16_t worm = kAnswerUnknown;      // the worm's label number, or kAnswerNone
  int8_t fileType = kAnswerUnknown;   // the length of the extension, or kAnswerNone
  char extension[6] = {};             // upper-cased, without NUL
};
struct ReferrerAnswer {
  int16_t description = kAnswerUnknown;  // the description's number
  int16_t search = kAnswerUnknown;       // kAnswerNone or kAnswerFound
};

// A language text with its length, read once.
struct KnownText {
  std::string_view Get(ThreadStruct* ts, const char* key) {
    if (text_ == nullptr) {
      text_ = DerivedFieldText(ts, key);
      length_ = strlen(text_);
    }
    return std::string_view(text_, length_);
  }

 private:
  const char* text_ = nullptr;
  size_t length_ = 0;
};

// The answers of one thread. The lists and language texts behind them are read once per
// thread and globals object, so the answers hold as long as those do.
struct EntryAnswers {
  const void* globals = nullptr;
  AnswersByValue<SpiderAnswer> spider{10000};
  AnswersByValue<AgentAnswer> agent{10000};
  LastAnswer<std::string> referrerDescription;
  // The last referrer that names no search engine, and the referrers that name one
  // (fewer, and their expressions are the costliest answer of a line).
  LastAnswer<SearchAnswer> search;
  AnswersByValue<SearchAnswer> searchesFound{16384};
  LastAnswer<std::string> domainDescription;
  // By the address GeoIP looked up, for the handle it came from and the profile it was
  // asked for (the one alive as that incarnation): a visitor's lines lie apart in the
  // log, and a look-up in the database costs a tree walk and a record.
  const void* locationHandle = nullptr;
  const void* locationProfile = nullptr;
  uint64_t locationProfileIncarnation = 0;
  AnswersByValue<LocationAnswer> location{16384};
  // Without a location database every address gets the same unknown texts.
  bool unlocatedKnown = false;
  LocationAnswer unlocated;
  RecentAnswers<PageAnswer, 64, 4096> pages;
  TextNumbers wormLabels;
  // A referrer missing here costs the search-engine list's walk and expressions, far
  // more than a read from a table of 384 KiB: a log's thousands of referrers get room.
  RecentAnswers<ReferrerAnswer, 96, 4096> referrers;
  TextNumbers referrerDescriptions;
  // The texts of the thread's derived-field state, which lives as long as these answers.
  KnownText noWorm, noFileType, noSearchPhrase, noSearchEngine, ipAddress;
};

EntryAnswers* Answers(ThreadStruct* ts) {
  std::shared_ptr<void>& slot = DerivedAnswersSlot(ts);
  EntryAnswers* answers = static_cast<EntryAnswers*>(slot.get());
  if (answers == nullptr || answers->globals != ts->gs) {
    locationAnswerResets.fetch_add(1, std::memory_order_relaxed);
    auto made = std::make_shared<EntryAnswers>();
    made->globals = ts->gs;
    answers = made.get();
    slot = std::move(made);
  }
  return answers;
}

}  // namespace

// Moved on (relaxed: each thread reads its own moves in order, and another thread's
// move only makes a reader forget answers that still hold) whenever location answers
// start afresh.
std::atomic<uint64_t> locationAnswerResets{1};

// Stores a derived text and reports it on the parsing debug lines.
void LogEntry::StoreDerivedText(ThreadStruct* ts, int64_t n, const char* text) {
  if (n < 0) return;
  StoreDerivedText(ts, n, text, strlen(text));
}

void LogEntry::StoreDerivedText(ThreadStruct* ts, int64_t n, const char* text, size_t length) {
  if (n < 0) return;
  LogFieldsInfo* info = Fields(ts);
  if (n < slotCount && valueCapacities[n] >= length + 1 && text != values[n] && n != info->dateTime &&
      n != info->date && n != info->time) {
    // The common case, stored at once: the buffer is large enough and the field is no
    // date field (whose store the date rules must hear of).
    char* value = values[n];
    memmove(value, text, length);
    value[length] = 0;
    valueLengths[n] = length;
    setFlags[n] = 1;
  } else {
    SetField(ts, n, text, length);
  }
  if (ParsingDebug(ts)) {
    SetErrorParameter(ts, 1, Fields(ts)->GetFieldInfo(n)->GetName(ts));
    // The stored copy, which ends at the text's length (a kept answer may have no NUL).
    SetErrorParameter(ts, 2, sstring(values[n]));
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_FOUND_FIELD");
  }
}

void LogEntry::PrefetchPageAnswers(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->page < 0 || !IsFieldSet(info->page)) return;
  Answers(ts)->pages.Prefetch(std::string_view(values[info->page], valueLengths[info->page]));
}

// ---- Visitor and request fields ----

void LogEntry::ComputeUserAgentFields(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->agent < 0) return;
  if (info->spider >= 0) {
    EnsureFieldCapacity(ts, info->spider);
    if (!IsFieldSet(info->spider)) ComputeField(ts, info->spider);
  }
  ComputedValue(ts, this, info->agent);
  // Surrounding quotes go before the agent is read.
  PostProcessField(ts, info->agent);
  postProcessedFlags[info->agent] = 1;
  const std::string_view agent(values[info->agent], valueLengths[info->agent]);
  AnswersByValue<AgentAnswer>& known = Answers(ts)->agent;
  const AgentAnswer* answer = known.Find(agent);
  if (answer == nullptr) {
    // Read in place: parsing the agent stores nothing in this entry.
    UserAgentInfo parsed = ParseUserAgent(ts, agent.data());
    answer = &known.Add(agent, AgentAnswer{parsed.operatingSystem,
                                           std::string(parsed.browser).append("/").append(parsed.version)});
  }
  if (info->operatingSystem >= 0)
    SetField(ts, info->operatingSystem, answer->operatingSystem.data(), answer->operatingSystem.size());
  if (info->webBrowser >= 0) {
    if (info->spider >= 0 && spiderRecognised)
      SetField(ts, info->webBrowser, DerivedFieldText(ts, "item_descriptions.spider"));
    else
      SetField(ts, info->webBrowser, answer->browser.data(), answer->browser.size());
  }
}

void LogEntry::ComputeSpiderField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->agent < 0 || info->spider < 0) return;
  const std::string_view agent = BaseText(ts, this, info, info->agent);
  AnswersByValue<SpiderAnswer>& known = Answers(ts)->spider;
  const SpiderAnswer* answer = known.Find(agent);
  if (answer == nullptr) {
    // Read in place: the look-up stores nothing in this entry.
    const char* label = GetSpiderForUserAgent(ts, agent.data());
    answer = &known.Add(agent, SpiderAnswer{label != nullptr,
                                            label != nullptr ? label : DerivedFieldText(ts, "item_descriptions.no_spider")});
  }
  spiderRecognised = answer->recognised;
  StoreDerivedText(ts, info->spider, answer->label.data(), answer->label.size());
}

void LogEntry::ComputeWormField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->worm < 0) return;
  if (wormRecognised) {
    // Set earlier on this line: the value stands.
    if (!IsFieldSet(info->worm)) setFlags[info->worm] = 1;
    return;
  }
  if (info->page < 0) {
    *ts->errorStream << "Error computing worm field value; there is a worm log field, but no log field with "
                        "type=page.  If there is a work field, there must be a type=page field to derive the worm "
                        "field from.";
    ts->GuardErrorReentry();
    ts->RaiseError(__FILE__, __LINE__);
  }
  const std::string_view page = ComputedText(ts, this, info->page);
  EntryAnswers* answers = Answers(ts);
  PageAnswer* known = answers->pages.Find(page);
  if (known == nullptr || known->worm == kAnswerUnknown) {
    // Read in place: the look-up stores nothing in this entry.
    const char* label = GetWormFromURL(ts, page.data());
    if (known != nullptr) {
      const int16_t number = label != nullptr ? answers->wormLabels.Number(label) : kAnswerNone;
      known->worm = number != TextNumbers::kNoRoom ? number : kAnswerUnknown;
    }
    if (known == nullptr || known->worm == kAnswerUnknown) {
      wormRecognised = label != nullptr;
      const std::string_view text = label != nullptr ? std::string_view(label) : answers->noWorm.Get(ts, "item_descriptions.no_worm");
      StoreDerivedText(ts, info->worm, text.data(), text.size());
      return;
    }
  }
  wormRecognised = known->worm != kAnswerNone;
  const std::string_view text = wormRecognised ? std::string_view(answers->wormLabels.Text(known->worm))
                                               : answers->noWorm.Get(ts, "item_descriptions.no_worm");
  StoreDerivedText(ts, info->worm, text.data(), text.size());
}

void LogEntry::ComputeFileTypeField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->fileType < 0) return;
  if (info->page < 0) {
    SetField(ts, info->fileType, DerivedFieldText(ts, "item_descriptions.no_file_type"));
    *ts->errorStream << "Internal: Trying to compute 'file_type' field, but there is no 'page' field to compute it "
                        "from";
    ts->GuardErrorReentry();
    ts->RaiseError(__FILE__, __LINE__);
  }
  const std::string_view page = ComputedText(ts, this, info->page);
  EntryAnswers* answers = Answers(ts);
  const std::string_view none = answers->noFileType.Get(ts, "item_descriptions.no_file_type");
  PageAnswer* known = answers->pages.Find(page);
  if (known == nullptr || known->fileType == kAnswerUnknown) {
    // Read in place: the extension is worked out into a buffer of its own.
    char extension[kMaxFileTypeLength];
    const size_t length = FileTypeOfURL(page.data(), extension);
    static_assert(sizeof known->extension >= kMaxFileTypeLength, "a page's slot holds any extension");
    if (known != nullptr) {
      if (length == 0) {
        known->fileType = kAnswerNone;
      } else {
        memcpy(known->extension, extension, length);
        known->fileType = static_cast<int8_t>(length);
      }
    }
    if (length == 0)
      StoreDerivedText(ts, info->fileType, none.data(), none.size());
    else
      StoreDerivedText(ts, info->fileType, extension, length);
    return;
  }
  if (known->fileType == kAnswerNone)
    StoreDerivedText(ts, info->fileType, none.data(), none.size());
  else
    StoreDerivedText(ts, info->fileType, known->extension, static_cast<size_t>(known->fileType));
}

void LogEntry::ExtractScreenInfoQuery(ThreadStruct* ts) {
  if (screenInfoExtracted) return;
  LogFieldsInfo* info = Fields(ts);
  screenQuery[0] = 0;
  if (info->page >= 0) {
    // Read in place: most pages are no hit on the image, and a hit copies its query out
    // before the page is stored again.
    const char* page = ComputedValue(ts, this, info->page);
    static const char kImage[] = "/log_analysis_screen_info.gif";
    const char* at = strstr(page, kImage);
    if (at != nullptr) {
      const char* after = at + sizeof kImage - 1;
      const char* screenInfo = DerivedFieldText(ts, "item_descriptions.screen_info");
      if (*after == '?') {
        snprintf(screenQuery, 100, "%s", after + 1);
        SetField(ts, info->page, screenInfo);
      } else if (info->query >= 0) {
        std::string query = ComputedValue(ts, this, info->query);
        snprintf(screenQuery, 100, "%s", query.c_str());
        SetField(ts, info->page, screenInfo);
      }
    }
  }
  screenInfoExtracted = true;
}

void LogEntry::ComputeScreenFields(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  ExtractScreenInfoQuery(ts);
  if (screenQuery[0] == 0) {
    // No hit on the screen-information image (nearly every line): the unknown marks.
    strcpy(screenWidth, "(-)");
    strcpy(screenHeight, "(-)");
    strcpy(screenDepth, "(-)");
    static const char kDimensions[] = "(-) x (-)";
    if (info->screenDimensions >= 0) StoreDerivedText(ts, info->screenDimensions, kDimensions, sizeof kDimensions - 1);
    if (info->screenDepth >= 0) StoreDerivedText(ts, info->screenDepth, screenDepth, 3);
    return;
  }
  screenWidth[0] = screenHeight[0] = screenDepth[0] = 0;
  std::string query = screenQuery;
  if (!query.empty()) {
    size_t i = query.find("width=");
    size_t j = i != std::string::npos ? query.find("height=", i + 7) : std::string::npos;
    size_t k = j != std::string::npos ? query.find("depth=", j + 8) : std::string::npos;
    if (k != std::string::npos) {
      // The one character before "height=" and "depth=" (normally "&") is no part of
      // the value before it.
      std::string width = query.substr(i + 6, j - 1 - (i + 6));
      std::string height = query.substr(j + 7, k - 1 - (j + 7));
      std::string depth = query.substr(k + 6);
      snprintf(screenWidth, sizeof screenWidth, "%s", width.substr(0, 5).c_str());
      snprintf(screenHeight, sizeof screenHeight, "%s", height.substr(0, 5).c_str());
      snprintf(screenDepth, sizeof screenDepth, "%s", depth.substr(0, 5).c_str());
      for (int d = 0; d < 4 && screenDepth[d] != 0; d++) {
        if (screenDepth[d] < '0' || screenDepth[d] > '9') {
          screenDepth[d] = 0;
          break;
        }
      }
    }
  }
  if (screenWidth[0] == 0) {
    strcpy(screenWidth, "(-)");
    strcpy(screenHeight, "(-)");
    strcpy(screenDepth, "(-)");
  }
  if (info->screenDimensions >= 0)
    StoreDerivedText(ts, info->screenDimensions, ts->TempConcat3(screenWidth, " x ", screenHeight));
  if (info->screenDepth >= 0) {
    const char* depthText = screenDepth;
    for (const char* known : {"32", "24", "16", "8", "4", "2", "1"}) {
      if (strcmp(screenDepth, known) == 0) {
        std::string key = std::string("item_descriptions.screen_depth.") + known;
        depthText = DerivedFieldText(ts, key.c_str());
        break;
      }
    }
    StoreDerivedText(ts, info->screenDepth, depthText);
  }
}

// ---- Location fields ----

namespace {

// The address GeoIP looks up: the IP number as read, else the host field.
std::string GeoIPAddress(ThreadStruct* ts, LogEntry* entry, int64_t host) {
  const char* host_value = ComputedValue(ts, entry, host);
  return entry->ipNumberAsRead[0] != 0 ? std::string(entry->ipNumberAsRead) : std::string(host_value);
}

// The country, region, city and location of an address by the city (or country)
// database behind handle, or the unknown texts.
void LookUpLocation(ThreadStruct* ts, GeoIP* handle, const std::string& address, LocationAnswer& answer) {
  std::string& country = answer.country;
  std::string& region = answer.region;
  std::string& city = answer.city;
  std::string& location = answer.location;
  bool haveCountry = false, haveRegion = false, haveCity = false;
  if (handle != nullptr) {
    if (!IsDottedIPv4(address.c_str())) {
      country = region = city = DerivedFieldText(ts, "item_descriptions.not_an_ip");
      haveCountry = haveRegion = haveCity = true;
    } else if (GeoIP_database_edition(handle) == GEOIP_COUNTRY_EDITION) {
      if (const char* name = GeoIP_country_name_by_addr(handle, address.c_str()); name != nullptr) {
        country = name;
        haveCountry = true;
      }
    } else if (GeoIPRecord* record = GeoIP_record_by_addr(handle, address.c_str()); record != nullptr) {
      if (record->country_name != nullptr) {
        country = record->country_name;
        haveCountry = true;
      }
      if (record->city != nullptr) {
        city = record->city;
        haveCity = true;
      }
      if (record->region != nullptr) {
        haveRegion = true;
        region = record->region;
        if (record->country_code != nullptr && strlen(record->region) == 2) {
          std::string name = LookUpRegionName(ts, record->country_code, record->region);
          if (!name.empty()) region = name;
        }
      }
      GeoIPRecord_delete(record);
    }
  }
  if (!haveCountry) country = DerivedFieldText(ts, "geoip.unknown_country");
  if (!haveRegion) region = DerivedFieldText(ts, "geoip.unknown_region");
  if (!haveCity) city = DerivedFieldText(ts, "geoip.unknown_city");
  const bool regionInLocation = haveRegion && region != "00";
  location.assign(country).append("/");
  if (regionInLocation) location.append(region).append("/");
  location.append(city);
}

}  // namespace

void LogEntry::ComputeDomainDescriptionField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->host < 0 || info->domainDescription < 0) return;
  const std::string_view host = ComputedText(ts, this, info->host);
  EntryAnswers* answers = Answers(ts);
  LastAnswer<std::string>& known = answers->domainDescription;
  const std::string* answer = known.Find(host);
  if (answer == nullptr) {
    std::string& made = known.Begin(host);
    if (IsDottedIPv4(host.data())) {
      // Most hosts are addresses, which all get the one text: no description is made.
      const std::string_view text = answers->ipAddress.Get(ts, "item_descriptions.ip_address");
      made.assign(text.data(), text.size());
    } else {
      // Read in place: the description is a text of its own.
      const char* description = DescribeTopLevelDomain(ts, host.data(), true, true);
      made.assign(description != nullptr ? description : "unknown");
    }
    answer = &known.Done();
  }
  StoreDerivedText(ts, info->domainDescription, answer->data(), answer->size());
}

void LogEntry::ComputeNamedGeoIPField(ThreadStruct* ts, int kind, int64_t n, const char* fallbackKey) {
  LogFieldsInfo* info = Fields(ts);
  if (info->host < 0 || n < 0) return;
  std::string address = GeoIPAddress(ts, this, info->host);
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandle(ts, static_cast<GeoIPKind>(kind)));
  char* name = nullptr;
  if (handle != nullptr && IsDottedIPv4(address.c_str())) name = GeoIP_name_by_name(handle, address.c_str());
  std::string value = name != nullptr ? std::string(name) : std::string(DerivedFieldText(ts, fallbackKey));
  free(name);
  StoreDerivedText(ts, n, value.c_str());
}

void LogEntry::ComputeOrganizationField(ThreadStruct* ts) {
  ComputeNamedGeoIPField(ts, static_cast<int>(GeoIPKind::kOrganization), Fields(ts)->organization,
                         "geoip.unknown_organization");
}

void LogEntry::ComputeISPField(ThreadStruct* ts) {
  ComputeNamedGeoIPField(ts, static_cast<int>(GeoIPKind::kIsp), Fields(ts)->isp, "geoip.unknown_isp");
}

void LogEntry::ComputeDomainField(ThreadStruct* ts) {
  ComputeNamedGeoIPField(ts, static_cast<int>(GeoIPKind::kDomain), Fields(ts)->domain, "geoip.unknown_domain");
}

void LogEntry::ComputeLocationFields(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->host < 0) return;
  const std::string_view hostText = ComputedText(ts, this, info->host);
  const std::string_view address =
      ipNumberAsRead[0] != 0 ? std::string_view(ipNumberAsRead) : hostText;
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandle(ts, GeoIPKind::kCity));
  EntryAnswers* answers = Answers(ts);
  const ConfigNode* profile = ts->gs->currentProfile;
  const uint64_t incarnation = profile != nullptr ? profile->incarnation : 0;
  if (answers->locationHandle != handle || answers->locationProfile != profile ||
      answers->locationProfileIncarnation != incarnation) {
    answers->location.Clear();
    answers->unlocatedKnown = false;
    locationAnswerResets.fetch_add(1, std::memory_order_relaxed);
    answers->locationHandle = handle;
    answers->locationProfile = profile;
    answers->locationProfileIncarnation = incarnation;
  }
  const LocationAnswer* answer = nullptr;
  if (handle == nullptr) {
    if (!answers->unlocatedKnown) {
      LookUpLocation(ts, nullptr, std::string(address), answers->unlocated);
      answers->unlocatedKnown = true;
    }
    answer = &answers->unlocated;
  } else {
    answer = answers->location.Find(address);
  }
  if (answer == nullptr) {
    LocationAnswer made;
    LookUpLocation(ts, handle, std::string(address), made);
    answer = &answers->location.Add(address, std::move(made));
  }
  if (info->country >= 0) StoreDerivedText(ts, info->country, answer->country.data(), answer->country.size());
  if (info->region >= 0) StoreDerivedText(ts, info->region, answer->region.data(), answer->region.size());
  if (info->city >= 0) StoreDerivedText(ts, info->city, answer->city.data(), answer->city.size());
  if (info->location >= 0) StoreDerivedText(ts, info->location, answer->location.data(), answer->location.size());
}

// ---- Referrer fields ----

void LogEntry::ComputeReferrerDescriptionField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->url < 0 || info->referrerDescription < 0) return;
  const std::string_view referrer = BaseText(ts, this, info, info->url);
  EntryAnswers* answers = Answers(ts);
  ReferrerAnswer* recent = answers->referrers.Find(referrer);
  if (recent != nullptr && recent->description >= 0) {
    const std::string& text = answers->referrerDescriptions.Text(recent->description);
    StoreDerivedText(ts, info->referrerDescription, text.data(), text.size());
    return;
  }
  LastAnswer<std::string>& known = answers->referrerDescription;
  const std::string* answer = known.Find(referrer);
  if (answer == nullptr) {
    // Read in place: the description is a text of its own.
    const char* description = DescribeReferrer(ts, referrer.data());
    known.Begin(referrer).assign(description != nullptr ? description : "Unknown");
    answer = &known.Done();
  }
  if (recent != nullptr) recent->description = answers->referrerDescriptions.Number(*answer);
  if (recent != nullptr && recent->description == TextNumbers::kNoRoom) recent->description = kAnswerUnknown;
  StoreDerivedText(ts, info->referrerDescription, answer->data(), answer->size());
}

void LogEntry::ComputeSearchFields(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->url < 0) return;
  const std::string_view referrerText = BaseText(ts, this, info, info->url);
  EntryAnswers* answers = Answers(ts);
  // Most referrers name no search engine: that answer is kept for recent referrers.
  ReferrerAnswer* recent = answers->referrers.Find(referrerText);
  if (recent != nullptr && recent->search == kAnswerNone) {
    if (info->searchPhrase >= 0) {
      const std::string_view phrase = answers->noSearchPhrase.Get(ts, "item_descriptions.no_search_phrase");
      StoreDerivedText(ts, info->searchPhrase, phrase.data(), phrase.size());
    }
    if (info->searchEngine >= 0) {
      const std::string_view engine = answers->noSearchEngine.Get(ts, "item_descriptions.no_search_engine");
      StoreDerivedText(ts, info->searchEngine, engine.data(), engine.size());
    }
    return;
  }
  LastAnswer<SearchAnswer>& known = answers->search;
  const SearchAnswer* answer = nullptr;
  // A referrer known to name an engine, or too long for the recent table, may have its
  // answer among those found.
  if (recent == nullptr || recent->search == kAnswerFound) answer = answers->searchesFound.Find(referrerText);
  if (answer == nullptr) answer = known.Find(referrerText);
  if (answer == nullptr) {
    // Read in place: the look-up stores nothing in this entry.
    const char* engine = nullptr;
    const char* phrase = nullptr;
    bool converted = false;
    const bool found = GetSearchEngineAndPhrase(ts, referrerText.data(), &engine, &phrase, &converted);
    if (recent != nullptr) recent->search = found ? kAnswerFound : kAnswerNone;
    if (found) {
      answer = &answers->searchesFound.Add(referrerText, SearchAnswer{NormalizeSearchPhrase(ts, phrase, converted), engine});
    } else {
      SearchAnswer& made = known.Begin(referrerText);
      made.phrase.assign(DerivedFieldText(ts, "item_descriptions.no_search_phrase"));
      made.engine.assign(DerivedFieldText(ts, "item_descriptions.no_search_engine"));
      answer = &known.Done();
    }
  }
  if (info->searchPhrase >= 0) StoreDerivedText(ts, info->searchPhrase, answer->phrase.data(), answer->phrase.size());
  if (info->searchEngine >= 0) StoreDerivedText(ts, info->searchEngine, answer->engine.data(), answer->engine.size());
}
