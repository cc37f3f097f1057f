/*
 * Reads the cookies of a request and writes those of a response. parse_cookies splits the Cookie
 * header into ts->requestCookies and, where the name can be a node name, into volatile "cookies".
 * SetCookie checks every part of a new cookie, appends a Set-Cookie line to
 * ts->responseExtraHeaders and records the cookie under the internal "cookies" node.
 * set_saved_login_cookies relies on both: it expires an old login cookie only if the request
 * brought it, so parse_cookies has to run first.
 */
#include "web/cookies.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "net/tls_contexts.h"
#include "web/request_headers.h"

// Splits at "; " and then at the first "=", so "a=1; b=x=y" gives a the value "1" and b the value
// "x=y". A piece without "=" is skipped, and of two cookies with one name the later value wins.
void parse_cookies(ThreadStruct* ts, const char* header) {
  GlobalsStruct* gs = ts->gs;
  if (header == nullptr) return;
  ConfigNode* cookies = nullptr;
  if (gs != nullptr && gs->volatileRoot != nullptr)
    cookies = gs->volatileRoot->GetSubnode(ts, "cookies", false, false, true, false);
  std::string text(header);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("; ", start);
    std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t equals = piece.find('=');
    if (equals != std::string::npos) {
      std::string name = piece.substr(0, equals);
      std::string value = piece.substr(equals + 1);
      // The map takes every name, even one that is unusable as a node name or comes when there is
      // no volatile tree.
      ts->requestCookies[name] = value;
      // A cookie name becomes one node name: no dots, no path characters, no NUL.
      bool usable = cookies != nullptr && !name.empty() &&
                    name.find_first_of(std::string("./\\ \t\r\n\0", 9)) == std::string::npos;
      if (usable) {
        ConfigNode* node = cookies->FindDirectSubnode(ts, name.c_str(), name.size());
        if (node == nullptr) {
          node = new_ConfigNode_named(ts, cookies, name.c_str());
          cookies->AddSubnode(ts, node, nullptr, nullptr, false);
        }
        node->AssignString(ts, value.c_str());
      }
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
}

namespace {

ConfigNode* PreferenceNode(ThreadStruct* ts, const char* path) {
  ConfigNode* preferences = ts->gs->preferences;
  if (preferences == nullptr && ts->gs->root != nullptr)
    preferences = ts->gs->root->GetSubnode(ts, "preferences", false, false, false, false);
  return preferences == nullptr ? nullptr : preferences->GetSubnode(ts, path, false, false, false, false);
}

// An HTTP date (RFC 1123 form) the given seconds from now.
std::string ExpiryFromNow(int64_t seconds) {
  // The result is in UTC with English names from the tables, whatever the locale. Zero seconds
  // from the epoch would give "Thu, 01-Jan-1970 00:00:00 GMT".
  time_t when = time(nullptr) + static_cast<time_t>(seconds);
  struct tm parts;
  gmtime_r(&when, &parts);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  snprintf(text, sizeof(text), "%s, %02d-%s-%04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
           kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

const char kExpiredCookies[] = "Thu, 01-Jan-1970 00:00:00 GMT";
const int64_t kSavedUserNameSeconds = 365 * 24 * 3600;

}  // namespace

// A null value passes but a null or empty name does not. Control characters could end the header
// line and ";" would begin another attribute, so both are refused. "a=b" is good as a value but
// not as a name.
bool IsSafeCookieText(const char* text, bool isName) {
  if (text == nullptr) return !isName;
  if (isName && *text == 0) return false;
  // Read as unsigned, since with a signed char the bytes from 0x80 up would be negative and fail
  // the control character test even in values.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    if (*p < 0x20 || *p == 0x7f || *p == ';' || *p == ',') return false;
    if (isName && (*p == ' ' || *p == '=' || *p == '"' || *p >= 0x80)) return false;
  }
  return true;
}

sstring GetCookieDomain(ThreadStruct* ts) {
  ConfigNode* domain = PreferenceNode(ts, "server.cookie_domain");
  return domain == nullptr ? sstring() : sstring(domain->GetStringValue(ts));
}

void SetCookie(ThreadStruct* ts, const char* name, const char* value, const char* path, const char* expiry) {
  GlobalsStruct* gs = ts->gs;
  sstring domain = GetCookieDomain(ts);
  // An expiry is a date, whose comma belongs to it.
  std::string date = expiry != nullptr ? expiry : "";
  // Only the comma after a three-letter weekday is dropped, and only from the copy being checked;
  // the header gets expiry unchanged. A comma elsewhere is still refused.
  if (date.find(", ") == 3) date.erase(3, 1);
  for (const char* text : {value, path, date.c_str(), static_cast<const char*>(domain.text)}) {
    if (!IsSafeCookieText(text, false) || !IsSafeCookieText(name, true)) {
      SetErrorParameter(ts, 1, EscapeForMessage(sstring(name != nullptr ? name : "")));
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_COOKIE");
    }
  }
  std::string line = std::string("Set-Cookie: ") + name + "=" + (value != nullptr ? value : "") + "; path=" + path;
  if (expiry != nullptr) line += std::string("; expires=") + expiry;
  line += "; HttpOnly";
  // A browser does not send a Secure cookie back over plain HTTP, so the attribute is added only
  // under HTTPS.
  if (IsHTTPSEnabled(ts)) line += "; Secure";
  line += "; SameSite=Lax";
  // Copied before the domain is added, so the recorded header_line has neither the domain nor the
  // line end.
  std::string headerLine = line;
  if (!domain.IsEmpty()) line += std::string("; domain=") + domain.text;
  ts->responseExtraHeaders += (line + "\r\n").c_str();

  if (gs->internal == nullptr) return;
  ConfigNode* cookies = gs->internal->GetSubnode(ts, "cookies", false, false, true, false);
  cookies->SetStringValue(ts, "");
  ConfigNode* record = cookies->FindDirectSubnode(ts, name, strlen(name));
  // The old record goes as a whole, so an "expires" from an earlier call cannot linger on a cookie
  // now set without one. The header lines already appended stay.
  if (record != nullptr) cookies->DeleteNode(ts, record);
  record = new_ConfigNode_named(ts, cookies, name);
  cookies->AddSubnode(ts, record, nullptr, nullptr, false);
  record->AssignString(ts, "");
  record->SetSubnodeString(ts, "name", name);
  record->SetSubnodeString(ts, "cookie_value", value != nullptr ? value : "");
  record->SetSubnodeString(ts, "path", path);
  if (expiry != nullptr) record->SetSubnodeString(ts, "expires", expiry);
  record->SetSubnodeString(ts, "header_line", headerLine.c_str());
}

// "true" keeps the user name for 365 days and expires a saved password cookie, "false" expires
// both, and any other form value changes nothing.
void set_saved_login_cookies(ThreadStruct* ts) {
  sstring save = get_post_variable(ts, "cgionly_savepasswordcookie");
  auto requestCookie = [&](const char* name) {
    auto found = ts->requestCookies.find(name);
    return found == ts->requestCookies.end() ? std::string() : found->second;
  };
  if (save == "true") {
    sstring user = get_post_variable(ts, "cgionly_authentication_username");
    // A user name that cannot stand in a cookie is simply not kept.
    if (IsSafeCookieText(user.text, false)) {
      std::string expiry = ExpiryFromNow(kSavedUserNameSeconds);
      SetCookie(ts, "vizizirovadsavedusername", user.text, "/", expiry.c_str());
    }
    if (!requestCookie("vizizirovadsavedpassword").empty()) SetCookie(ts, "vizizirovadsavedpassword", "", "/", kExpiredCookies);
  } else if (save == "false") {
    if (!requestCookie("vizizirovadsavedpassword").empty()) SetCookie(ts, "vizizirovadsavedpassword", "", "/", kExpiredCookies);
    if (!requestCookie("vizizirovadsavedusername").empty()) SetCookie(ts, "vizizirovadsavedusername", "", "/", kExpiredCookies);
  }
}
