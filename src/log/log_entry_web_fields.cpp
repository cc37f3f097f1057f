// The derived fields of web logs: visitor (browser, operating system, spider), request
// (file type, worm, screen information), location (top-level domain, GeoIP) and referrer
// (description, search engine and phrase) fields. Each rule reads its base field as it
// was computed (not post-processed) and stores its results with SetField.

#include <GeoIP.h>
#include <GeoIPCity.h>

#include <cstring>
#include <string>

#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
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

}  // namespace

// Stores a derived text and reports it on the parsing debug lines.
void LogEntry::StoreDerivedText(ThreadStruct* ts, int64_t n, const char* text) {
  if (n < 0) return;
  SetField(ts, n, text);
  if (ts->GetDebugStream(kParsingDebugCategory) != nullptr) {
    SetErrorParameter(ts, 1, Fields(ts)->GetFieldInfo(n)->GetName(ts));
    SetErrorParameter(ts, 2, sstring(text));
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_FOUND_FIELD");
  }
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
  // Read in place: parsing the agent stores nothing in this entry.
  UserAgentInfo parsed = ParseUserAgent(ts, values[info->agent]);
  if (info->operatingSystem >= 0) SetField(ts, info->operatingSystem, parsed.operatingSystem);
  if (info->webBrowser >= 0) {
    if (info->spider >= 0 && spiderRecognised)
      SetField(ts, info->webBrowser, DerivedFieldText(ts, "item_descriptions.spider"));
    else
      SetField(ts, info->webBrowser, ts->TempConcat3(parsed.browser, "/", parsed.version));
  }
}

void LogEntry::ComputeSpiderField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->agent < 0 || info->spider < 0) return;
  // Read in place: the look-up stores nothing in this entry.
  const char* label = GetSpiderForUserAgent(ts, ComputedValue(ts, this, info->agent));
  spiderRecognised = label != nullptr;
  StoreDerivedText(ts, info->spider, label != nullptr ? label : DerivedFieldText(ts, "item_descriptions.no_spider"));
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
  // Read in place: the look-up stores nothing in this entry.
  const char* label = GetWormFromURL(ts, ComputedValue(ts, this, info->page));
  wormRecognised = label != nullptr;
  StoreDerivedText(ts, info->worm, label != nullptr ? label : DerivedFieldText(ts, "item_descriptions.no_worm"));
}

void LogEntry::ComputeFileTypeField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->fileType < 0) return;
  SetField(ts, info->fileType, DerivedFieldText(ts, "item_descriptions.no_file_type"));
  if (info->page < 0) {
    *ts->errorStream << "Internal: Trying to compute 'file_type' field, but there is no 'page' field to compute it "
                        "from";
    ts->GuardErrorReentry();
    ts->RaiseError(__FILE__, __LINE__);
  }
  // Read in place: the answer is a text of its own (the page's slot is another).
  StoreDerivedText(ts, info->fileType, GetFileTypeFromURL(ts, ComputedValue(ts, this, info->page)));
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

}  // namespace

void LogEntry::ComputeDomainDescriptionField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->host < 0 || info->domainDescription < 0) return;
  // Read in place: the description is a text of its own.
  const char* description = DescribeTopLevelDomain(ts, ComputedValue(ts, this, info->host), true, true);
  StoreDerivedText(ts, info->domainDescription, description != nullptr ? description : "unknown");
}

void LogEntry::ComputeNamedGeoIPField(ThreadStruct* ts, int kind, int64_t n, const char* fallbackKey) {
  LogFieldsInfo* info = Fields(ts);
  if (info->host < 0 || n < 0) return;
  std::string address = GeoIPAddress(ts, this, info->host);
  GeoIPKind which = static_cast<GeoIPKind>(kind);
  if (which == GeoIPKind::kOrganization) OpenGeoIPOrganizationDatabase(ts);
  else if (which == GeoIPKind::kIsp) OpenGeoIPISPDatabase(ts);
  else OpenGeoIPDomainDatabase(ts);
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandle(ts, which));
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
  std::string address = GeoIPAddress(ts, this, info->host);
  OpenGeoIPCityDatabase(ts);
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandle(ts, GeoIPKind::kCity));
  // Kept by the thread from line to line, so that a line allocates nothing here.
  thread_local std::string country, region, city, location;
  country.clear();
  region.clear();
  city.clear();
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
  if (info->country >= 0) StoreDerivedText(ts, info->country, country.c_str());
  if (info->region >= 0) StoreDerivedText(ts, info->region, region.c_str());
  if (info->city >= 0) StoreDerivedText(ts, info->city, city.c_str());
  if (info->location >= 0) StoreDerivedText(ts, info->location, location.c_str());
}

// ---- Referrer fields ----

void LogEntry::ComputeReferrerDescriptionField(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->url < 0 || info->referrerDescription < 0) return;
  // Read in place: the description is a text of its own.
  const char* description = DescribeReferrer(ts, ComputedValue(ts, this, info->url));
  StoreDerivedText(ts, info->referrerDescription, description != nullptr ? description : "Unknown");
}

void LogEntry::ComputeSearchFields(ThreadStruct* ts) {
  LogFieldsInfo* info = Fields(ts);
  if (info->url < 0) return;
  std::string referrer = ComputedValue(ts, this, info->url);
  const char* engine = nullptr;
  const char* phrase = nullptr;
  bool converted = false;
  const bool found = GetSearchEngineAndPhrase(ts, referrer.c_str(), &engine, &phrase, &converted);
  if (info->searchPhrase >= 0)
    StoreDerivedText(ts, info->searchPhrase,
                     found ? NormalizeSearchPhrase(ts, phrase, converted)
                           : DerivedFieldText(ts, "item_descriptions.no_search_phrase"));
  if (info->searchEngine >= 0)
    StoreDerivedText(ts, info->searchEngine, found ? engine : DerivedFieldText(ts, "item_descriptions.no_search_engine"));
}
