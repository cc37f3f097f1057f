// A log whose lines carry the session columns themselves (time, visitor, session id,
// sequence number, entrance and exit flags, duration, events, page), one hit a line:
// its parsing expression, its log and database fields, the session settings that name
// those fields, and the lines of given hits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Reads one line of the log into its nine columns.
inline const char kSessionLineExpression[] =
    "^([^ ]+) ([^ ]+) ([0-9]+) ([0-9]+) ([01]) ([01]) ([0-9]+) ([0-9]+) ([^ ]+)$";

// The log fields: every column a plain field.
inline const char kSessionLogFields[] = R"(
    fields = {
      date_time = { type = "date_time" index = "0" subindex = "0" }
      visitor = { type = "flat" index = "0" subindex = "0" }
      session_id = { type = "flat" index = "0" subindex = "0" }
      sequence = { type = "flat" index = "0" subindex = "0" }
      entrance = { type = "flat" index = "0" subindex = "0" }
      session_exit = { type = "flat" index = "0" subindex = "0" }
      duration = { type = "flat" index = "0" subindex = "0" }
      events = { type = "flat" index = "0" subindex = "0" }
      page = { type = "flat" index = "0" subindex = "0" }
    }
)";

// The database fields, one for each log field, then the extra field lines given.
inline std::string SessionDatabaseFields(const std::string& extraLines = "") {
  return R"(
    fields = {
      date_time = { type = "string" log_field = "date_time" suppress_top = "0" suppress_bottom = "3" }
      visitor = { type = "string" log_field = "visitor" }
      session_id = { type = "int" log_field = "session_id" aggregation_method = "none" }
      sequence = { type = "int" log_field = "sequence" aggregation_method = "none" }
      entrance = { type = "int" log_field = "entrance" aggregation_method = "none" }
      session_exit = { type = "int" log_field = "session_exit" aggregation_method = "none" }
      duration = { type = "int" log_field = "duration" }
      events = { type = "int" log_field = "events" }
      page = { type = "string" log_field = "page" }
)" + extraLines +
         "    }\n";
}

// The session settings of a query or a report element, each with the field it names.
inline std::vector<std::pair<std::string, std::string>> SessionColumnFields() {
  return {{"session_user_field", "visitor"},
          {"session_date_time_field", "date_time"},
          {"session_id_field", "session_id"},
          {"session_duration_field", "duration"},
          {"session_events_field", "events"},
          {"session_entrances_field", "entrance"},
          {"session_exits_field", "session_exit"},
          {"session_page_field", "page"},
          {"session_sequence_number_field", "sequence"}};
}

struct SessionHit {
  int64_t second;  // after 05/Mar/2024 00:00:00
  std::string visitor;
  int64_t session, sequence;
  int entrance, exit;
  int64_t duration, events;
  std::string page;
};

// The time column of the hit's second.
inline std::string SessionTimeText(int64_t second) {
  char text[32];
  int64_t day = 5 + second / 86400;
  int64_t rest = second % 86400;
  snprintf(text, sizeof text, "%02d/Mar/2024:%02d:%02d:%02d", static_cast<int>(day), static_cast<int>(rest / 3600),
           static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

// The log line of the hit, without its line end.
inline std::string SessionLogLine(const SessionHit& h) {
  return SessionTimeText(h.second) + " " + h.visitor + " " + std::to_string(h.session) + " " +
         std::to_string(h.sequence) + " " + std::to_string(h.entrance) + " " + std::to_string(h.exit) + " " +
         std::to_string(h.duration) + " " + std::to_string(h.events) + " " + h.page;
}

// The log of the hits, a line each.
inline std::string SessionLogText(const std::vector<SessionHit>& hits) {
  std::string text;
  for (const SessionHit& h : hits) text += SessionLogLine(h) + "\n";
  return text;
}

}  // namespace
