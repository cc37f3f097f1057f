// The network built-ins of Tarvic that the network clients serve.

#include <GeoIP.h>
#include <GeoIPCity.h>
#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "log/derived_web_fields.h"
#include "log/log_builtins.h"
#include "net/ip_number_cache.h"
#include "net/smtp.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

[[noreturn]] void RaiseInvalidArgument(ThreadStruct* ts, const char* what, const char* value) {
  std::string text = std::string("Invalid ") + what + " in send_email(): '" +
                     EscapeExpressionMarkers(sstring(value)).text + "'";
  RAISE_MESSAGE(ts, text.c_str());
}

// send_email(sender, recipient, message, server): sends the mail through the server
// given (for this mail only). A failure to send is not raised: its text goes to
// volatile.send_email_error_message.
ConfigNode* builtin_send_email(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard sender(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  NodeGuard recipient(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  NodeGuard message(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  NodeGuard server(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 4)));
  sstring senderText = sender->GetStringValue(ts);
  sstring recipientText = recipient->GetStringValue(ts);
  sstring messageText = message->GetStringValue(ts);
  sstring serverText = server->GetStringValue(ts);
  if (senderText.IsEmpty()) RaiseInvalidArgument(ts, "sender", senderText.text);
  if (recipientText.IsEmpty()) RaiseInvalidArgument(ts, "recipient", recipientText.text);
  if (serverText.IsEmpty()) RaiseInvalidArgument(ts, "server", serverText.text);
  try {
    SendEmailViaSMTP(ts, senderText, recipientText, messageText, serverText.text);
  } catch (const sstring& error) {
    ts->ClearError();
    config_set_sstring(ts, ts->gs->volatileRoot, "send_email_error_message", error);
  }
  return new_string_value_node(ts, "");
}

// ip_address_to_int(ip_address): a.b.c.d as a * 2^24 + b * 2^16 + c * 2^8 + d; missing
// parts count 0, and parts are not checked against 255.
ConfigNode* builtin_ip_address_to_int(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string address = TextParameter(ts, node, 1);
  return new_uint64_value_node(ts, static_cast<uint64_t>(IPNumberToInteger(ts, address.c_str())));
}

// dns_resolve_hostname_to_ip_address(hostname): the last IPv4 address the system's
// resolver gives for the name, or "unknown".
ConfigNode* builtin_dns_resolve_hostname_to_ip_address(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string host = TextParameter(ts, node, 1);
  std::string answer = "unknown";
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (!host.empty() && getaddrinfo(host.c_str(), "http", &hints, &found) == 0) {
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      const auto* address = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) answer = text;
    }
    freeaddrinfo(found);
  }
  return new_string_value_node(ts, answer.c_str());
}

std::string UnknownText(ThreadStruct* ts, const char* key) { return DerivedFieldText(ts, key); }

// "<country>/<region>/<city>" of a dotted IPv4 address from the city database (or the
// country database standing in for it).
std::string CountryRegionCity(ThreadStruct* ts, const std::string& address) {
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandleForQuery(ts, GeoIPKind::kCity));
  if (handle == nullptr) return "(no geo database)/(no geo database)/(no geo database)";
  if (!IsDottedIPv4(address.c_str())) {
    std::string notAnIP = UnknownText(ts, "item_descriptions.not_an_ip");
    return notAnIP + "/" + notAnIP + "/" + notAnIP;
  }
  std::string country = UnknownText(ts, "geoip.unknown_country");
  std::string region = UnknownText(ts, "geoip.unknown_region");
  std::string city = UnknownText(ts, "geoip.unknown_city");
  if (GeoIP_database_edition(handle) == GEOIP_COUNTRY_EDITION) {
    if (const char* name = GeoIP_country_name_by_addr(handle, address.c_str())) country = name;
  } else if (GeoIPRecord* record = GeoIP_record_by_addr(handle, address.c_str())) {
    if (record->country_name != nullptr) country = record->country_name;
    if (record->city != nullptr) city = record->city;
    if (record->region != nullptr) {
      region = record->region;
      if (record->country_code != nullptr && strlen(record->region) == 2) {
        std::string name = LookUpRegionName(ts, record->country_code, record->region);
        if (!name.empty()) region = name;
      }
    }
    GeoIPRecord_delete(record);
  }
  return country + "/" + region + "/" + city;
}

// The network range of the organisation database that holds the address.
std::string AddressRange(ThreadStruct* ts, const std::string& address) {
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandleForQuery(ts, GeoIPKind::kOrganization));
  if (handle == nullptr || !IsDottedIPv4(address.c_str())) return "unknown-unknown";
  char** range = GeoIP_range_by_ip(handle, address.c_str());
  if (range == nullptr) return "unknown-unknown";
  std::string answer = std::string(range[0] != nullptr ? range[0] : "unknown") + "-" +
                       (range[1] != nullptr ? range[1] : "unknown");
  GeoIP_range_by_ip_delete(range);
  return answer;
}

// The name the ISP, organisation or domain database holds for the address.
std::string NamedLookup(ThreadStruct* ts, GeoIPKind kind, const std::string& address, const char* unknownKey) {
  GeoIP* handle = static_cast<GeoIP*>(GeoIPHandleForQuery(ts, kind));
  char* name = nullptr;
  if (handle != nullptr && IsDottedIPv4(address.c_str())) name = GeoIP_name_by_addr(handle, address.c_str());
  std::string answer = name != nullptr && name[0] != 0 ? std::string(name) : UnknownText(ts, unknownKey);
  free(name);
  return answer;
}

// query_geoip(ip, parameter): facts about the address from the GeoIP databases.
ConfigNode* builtin_query_geoip(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  std::string address = TextParameter(ts, node, 1);
  std::string parameter = TextParameter(ts, node, 2);
  if (address.rfind("ip:", 0) == 0) address.erase(0, 3);
  std::string answer;
  if (parameter == "country/region/city") {
    answer = CountryRegionCity(ts, address);
  } else if (parameter == "range") {
    answer = AddressRange(ts, address);
  } else if (parameter == "ISP") {
    answer = NamedLookup(ts, GeoIPKind::kIsp, address, "geoip.unknown_isp");
  } else if (parameter == "organization") {
    answer = NamedLookup(ts, GeoIPKind::kOrganization, address, "geoip.unknown_organization");
  } else if (parameter == "domain") {
    answer = NamedLookup(ts, GeoIPKind::kDomain, address, "geoip.unknown_domain");
  } else {
    RAISE_MESSAGE(ts, (std::string("Unknown parameter to query_geoip: '") +
                       EscapeForMessage(sstring(parameter.c_str())).text + "'")
                          .c_str());
  }
  return new_string_value_node(ts, answer.c_str());
}

}  // namespace

void RegisterNetworkBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_send_email] = builtin_send_email;
  slots[kTarvic_ip_address_to_int] = builtin_ip_address_to_int;
  slots[kTarvic_dns_resolve_hostname_to_ip_address] = builtin_dns_resolve_hostname_to_ip_address;
  slots[kTarvic_query_geoip] = builtin_query_geoip;
}
