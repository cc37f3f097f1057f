#include "program/talkback.h"

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "program/run.h"
#include "control/server_address.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/spawn_process.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/http_session.h"
#include "platform/machine.h"
#include "tarvic/config_node_evaluate.h"

namespace {

ConfigNode* OptionalNode(ThreadStruct* ts, ConfigNode* parent, const char* name) {
  if (parent == nullptr) return nullptr;
  return parent->GetSubnode(ts, name, false, false, false, false);
}

// The record talkback.profiles.<profile>, or null when there is none.
ConfigNode* TalkbackRecord(ThreadStruct* ts, const sstring& profile) {
  ConfigNode* talkbackRoot = ts->gs->root->GetSubnode(ts, "talkback", false, false, false, true);
  ConfigNode* profiles = OptionalNode(ts, talkbackRoot, "profiles");
  return OptionalNode(ts, profiles, profile.text);
}

// The values of the subnodes (or of a named field of each subnode), joined by ",", each
// encoded.
sstring JoinedValues(ThreadStruct* ts, ConfigNode* node, const char* field) {
  sstring joined;
  if (node == nullptr) return joined;
  int64_t count = node->NumNodes(ts);
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* item = node->GetSubnodeByNumber(ts, i);
    if (field != nullptr) item = item->GetSubnode(ts, field);
    if (i > 0) joined += ",";
    joined += EncodeQueryValue(sstring(item->GetStringValue(ts)));
  }
  return joined;
}

void SendReport(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  // Off unless turned on and given an address.
  ConfigNode* enabled = gs->preferences->GetSubnode(ts, "miscellaneous.talkback", false, false, false, false);
  if (enabled == nullptr || !enabled->GetBoolValue(ts)) return;
  ConfigNode* serverNode = gs->preferences->GetSubnode(ts, "miscellaneous.talkback_server", false, false, false, false);
  sstring server = serverNode != nullptr ? sstring(serverNode->GetStringValue(ts)) : sstring();
  if (server.IsEmpty()) return;
  ServerAddress address;
  if (!ParseServerAddress(server, address)) {
    SetErrorParameter(ts, 1, server);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_BAD_SERVER_ADDRESS");
  }

  sstring profile(config_get_string(ts, gs->volatileRoot, "talkback_profile"));
  // The name becomes part of the marker's path.
  if (profile.FindChar('.') >= 0 || !IsSafeFileName(profile.text)) return;
  ConfigNode* record = TalkbackRecord(ts, profile);
  if (record == nullptr) return;
  ConfigNode* sent = OptionalNode(ts, record, "talkback_sent");
  if (sent != nullptr && sent->GetBoolValue(ts)) return;

  sstring path = TalkbackRequestPath(ts, profile);
  {
    HTTPSession session(ts, address.HostAndPort(), nullptr, address.tls);
    session.Get(path);
    session.Close();
  }
  sstring marker = JoinPath(JoinPath(JoinPath(JoinPath(get_log_analysis_info_directory(), "talkback"), "profiles"),
                                     profile),
                            "talkback_sent.cfv");
  MakeParentDirectory(ts, marker, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
  WriteStringToFile(ts, "true", marker.text);
}

}  // namespace

sstring EncodeQueryValue(const sstring& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char* p = value.text; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return sstring(out.c_str());
}

sstring TalkbackRequestPath(ThreadStruct* ts, const sstring& profile) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* record = TalkbackRecord(ts, profile);
  if (record == nullptr) {
    SetErrorParameter(ts, 1, profile);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_TALKBACK_RECORD");
  }
  ConfigNode* profileNode = gs->profiles->GetSubnode(ts, profile.text);
  auto value = [ts](ConfigNode* node, const char* path) {
    return EncodeQueryValue(sstring(node->GetSubnode(ts, path)->GetStringValue(ts)));
  };
  sstring path = "/cgi-bin/talkback.pl?";
  path += sstring("log_entries_accepted=") + value(gs->volatileRoot, "talkback_log_entries_accepted");
  path += sstring("&build_duration=") + value(gs->volatileRoot, "talkback_build_duration");
  path += sstring("&build_error=") + value(gs->volatileRoot, "talkback_build_error");
  path += sstring("&log_format=") + value(record, "log_format");
  path += sstring("&syslog_format=") + value(record, "syslog_format");
  path += sstring("&version=") + EncodeQueryValue(sstring("Quorlin ") + get_version_string());
  path += sstring("&autodetect_formats=") + JoinedValues(ts, OptionalNode(ts, record, "autodetected_formats"), nullptr);
  path += sstring("&log_source_types=") + JoinedValues(ts, profileNode->GetSubnode(ts, "log.source"), "type");
  path += sstring("&database_type=") + value(profileNode, "database.options.server.type");
  path += sstring("&arch=") + EncodeQueryValue(get_platform_name());
  return path;
}

void talkback(ThreadStruct* ts) {
  // The action goes on after an error, so whatever the raise left of the interpreter's
  // state (contexts entered, loop flags) is put back first.
  TarvicStateGuard state(ts);
  try {
    SendReport(ts);
  } catch (const sstring& error) {
    state.Restore();
    // The build that started the report is not affected, and a later one tries again.
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('c'))) *d << "The usage report was not sent: " << error << "\n";
    ts->ClearError();
  }
}

void StartUsageReport(ThreadStruct* ts, bool buildFailed, int64_t buildStartSeconds) {
  GlobalsStruct* gs = ts->gs;
  // After a failed build its error is still on its way out: a failure to start the
  // report must not replace what that error recorded.
  struct SavedError {
    ThreadStruct* ts;
    std::ostringstream* stream;
    bool handling, registered;
    explicit SavedError(ThreadStruct* t)
        : ts(t), stream(t->errorStream), handling(t->handlingError), registered(t->errorRegistered) {
      ts->errorStream = new std::ostringstream();
      ts->handlingError = false;
      ts->errorRegistered = false;
    }
    ~SavedError() {
      delete ts->errorStream;
      ts->errorStream = stream;
      ts->handlingError = handling;
      ts->errorRegistered = registered;
    }
  } saved(ts);
  TarvicStateGuard state(ts);
  try {
    ConfigNode* enabled = gs->preferences->GetSubnode(ts, "miscellaneous.talkback", false, false, false, false);
    if (enabled == nullptr || !enabled->GetBoolValue(ts)) return;
    int64_t duration = platform::WallClockSeconds() - buildStartSeconds;
    if (duration < 0) duration = 0;
    sstring profile;
    if (!LookupCurrentProfileName(ts, profile)) return;
    std::vector<sstring> arguments{"noncgi"};
    for (const sstring& argument : VedIvuzidarInfoArguments()) arguments.push_back(argument);
    for (const sstring& argument :
         {sstring("-a"), sstring("talkback"), sstring("-v"), sstring("0"), sstring("volatile.talkback_profile"), profile,
          sstring("volatile.talkback_log_entries_accepted"), DecimalText(gs->logEntriesAccepted),
          sstring("volatile.talkback_build_duration"), DecimalText(duration), sstring("volatile.talkback_build_error"),
          sstring(buildFailed ? "true" : "false")})
      arguments.push_back(argument);
    // The report is a program of its own: the build neither waits for it nor learns how
    // it went. After a failure the child carries no master or parent id, so nothing
    // that cleans up after the failed task takes it along.
    SpawnProcessWithEnvironment(ts, own_executable_command().text, arguments, buildFailed, false,
                                {sstring("QUORLIN_NONCGI=YES")});
  } catch (const sstring& error) {
    state.Restore();
    if (std::ostream* d = ts->DebugLine(DebugCategoryOfLetter('c'))) *d << "The usage report was not started: " << error << "\n";
    ts->ClearError();
  }
}
