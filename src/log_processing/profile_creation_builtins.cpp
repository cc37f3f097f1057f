// Log-format detection and profile creation, and their built-ins autodetect_log_format
// and create_profile.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/cfg_format.h"
#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "config/read_command_line_config.h"
#include "config/read_config_file.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/ipc_files.h"
#include "core/make_directory.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "core/utilities.h"
#include "database/database.h"
#include "log_processing/log_processing_builtins.h"
#include "database/erase_database.h"
#include "log/format_string_compilers.h"
#include "log/log_format_autodetection.h"
#include "log_processing/log_reading.h"
#include "log/log_source_factory.h"
#include "log/multiple_log_source.h"
#include "log/numerical_database_fields.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/node_guard.h"
#include "tarvic/profile_creation.h"
#include "tarvic/source_place.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_evaluate_internal.h"

namespace {

// A local log source naming one file by its path (no pattern) that cannot be read: the
// error that says why, the file missing or this user not allowed to read it. Nothing
// for any other source.
void CheckLocalLogFile(ThreadStruct* ts, ConfigNode* source) {
  // An absent subnode reads as empty text, so a source without a type fails the "local" test below
  // and is left alone.
  auto text = [&](const char* name) {
    ConfigNode* node = source->GetSubnode(ts, name, false, false, false, false);
    return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
  };
  sstring path = text("pathname");
  if (text("type") != "local" || text("pattern_is_regular_expression") == "true" || path.IsEmpty() ||
      strpbrk(path.text, "*?") != nullptr || access(path.text, R_OK) == 0)
    return;
  // Copied at once, because later calls may overwrite errno. An error other than the two tested
  // below, such as ENOTDIR, raises nothing here and is left to the reading of the source.
  int error = errno;
  SetErrorParameter(ts, 1, path);
  if (error == ENOENT) RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_FILE_DOES_NOT_EXIST");
  if (error == EACCES) {
    SetErrorParameter(ts, 2, RunningUserName());
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_FILE_PERMISSION_DENIED");
  }
}

// Ids and profile names become parts of file paths, so callers run this before they join a path or
// add a node. It returns quietly for an accepted name and throws for a refused one.
void CheckPlainName(ThreadStruct* ts, const sstring& name) {
  if (IsSafeFileName(name.text)) return;
  SetErrorParameter(ts, 1, name);
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
}

// Detection writes its sample here as the id plus ".log", and SetUpNewProfile looks for it here
// under the same id, so both must take the folder from this function.
sstring AutodetectedDataDirectory() {
  return JoinPath(TemporaryFilesDirectory(), "AutodetectedData");
}

// The largest number of sample lines any format of the library tests.
int64_t MaxAutodetectLines(ThreadStruct* ts) {
  // Ten is the floor, also when there is no log_formats node. Formats asking for 5, 20 and 50
  // lines give 50, while a lone format asking for 5 still gives 10.
  int64_t most = 10;
  ConfigNode* formats = ts->gs->root->GetSubnode(ts, "log_formats", false, false, false, false);
  if (formats == nullptr) return most;
  for (int64_t i = 0; i < formats->NumNodes(ts); i++) {
    ConfigNode* lines = formats->GetSubnodeByNumber(ts, i)->GetSubnode(ts, "log.format.autodetect_lines", false, false,
                                                                      false, false);
    // A format without the setting, or with an empty one, has no say in the result.
    if (lines == nullptr || *lines->GetStringValue(ts) == 0) continue;
    int64_t n = lines->GetIntValue(ts);
    if (n > most) most = n;
  }
  return most;
}

// Lays the node's text over the profile (values of the same path are replaced).
void Overlay(ThreadStruct* ts, ConfigNode* profile, ConfigNode* source) {
  // The source node is written out under the profile's own name, because the parser reads text
  // onto the node it names. When two nodes are laid over in turn, the later one wins where both
  // set a path.
  sstring text = source->ToConfigString(ts, sstring(), false, false, profile->GetName());
  ParseConfigText(ts, profile, text.text, "overlaying log format", CFG_MODE_FILE);
}

void DeleteIfThere(ThreadStruct* ts, ConfigNode* node, const char* path) {
  ConfigNode* child = node->GetSubnode(ts, path, false, false, false, false);
  // The path may have several parts, as in "database.options.server", so the child is deleted from
  // its direct parent and not from the node the search began at.
  if (child != nullptr && child->parentNode != nullptr) child->parentNode->DeleteNode(ts, child);
}

// Runs a node's text as Tarvic statements, its backslash escapes resolved, with the node
// as the source of its lines.
void RunSetupCode(ThreadStruct* ts, ConfigNode* codeNode) {
  // The unescaped copy must outlive the evaluation, so a guard holds it. The value the code yields
  // is of no use here, and its node is deleted at once. Errors pass through to the caller.
  NodeGuard code(ts, UnescapeNodeValue(ts, codeNode));
  SourcePlace place(ts, codeNode);
  delete_ConfigNode(ts, ts->EvaluateCode(code.get()));
}

// With the usage report turned on, what it will tell of the profile: its log formats and
// what autodetection found. The profile is made whatever happens here.
void WriteUsageReportCopies(ThreadStruct* ts, const sstring& name, ConfigNode* options) {
  ConfigNode* enabled = ts->gs->preferences->GetSubnode(ts, "miscellaneous.talkback", false, false, false, false);
  if (enabled == nullptr || !enabled->GetBoolValue(ts)) return;
  // Taken before the work starts, so that the catch below can put the evaluation state back as it
  // was on entry.
  TarvicStateGuard state(ts);
  try {
    sstring talkback = JoinPath(get_log_analysis_info_directory(), "talkback");
    sstring folder = JoinPath(JoinPath(talkback, "profiles"), name);
    MakeDirectoryPath(ts, folder.text, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    auto option = [&](const char* key) {
      ConfigNode* node = options->GetSubnode(ts, key, false, false, false, false);
      return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
    };
    // For a standalone format, log_format.cfv holds its name and syslog_format.cfv is written
    // empty. Otherwise log_format.cfv holds the required format inside the syslog and
    // syslog_format.cfv the syslog format itself.
    bool standalone = option("log_format_type") == "standalone";
    WriteWholeFile(ts, standalone ? option("log_format") : option("syslog_required_format"),
                   JoinPath(folder, "log_format.cfv"));
    WriteWholeFile(ts, standalone ? sstring() : option("syslog_format"), JoinPath(folder, "syslog_format.cfv"));
    // The source of this copy is the list that AutodetectLogFormatOfSource leaves in the talkback
    // folder when it ends.
    CopyFileContents(ts, JoinPath(talkback, "autodetected_formats.cfg").text,
                     JoinPath(folder, "autodetected_formats.cfg").text, false);
  } catch (const sstring&) {
    state.Restore();
    ts->ClearError();
  }
}

// Fills a profile that the caller has already cloned from the default and added to the profiles; a
// throw from here makes the caller remove it again. The steps depend on their order: the format
// and options go in first, the profile then becomes current, the sample is read with those
// settings, and the set-up code runs on the fields found. Saving comes after the creation-time
// nodes are gone.
void SetUpNewProfile(ThreadStruct* ts, ConfigNode* profile, ConfigNode* options) {
  GlobalsStruct* gs = ts->gs;
  ConfigNode* skip = profile->GetSubnode(ts, "log.processing.skip_previously_seen_data_on_update", false, false, false, false);
  // An absent or empty setting becomes true. This happens before the format is laid over the
  // profile, so a value carried by the format replaces it.
  if (skip == nullptr || *skip->GetStringValue(ts) == 0)
    config_set_bool(ts, profile, "log.processing.skip_previously_seen_data_on_update", true);
  config_set_bool(ts, gs->volatileRoot, "creating_profile", true);

  // The format.
  ConfigNode* formatType = options->GetSubnode(ts, "log_format_type", false, false, false, false);
  // A missing log_format_type is handled as syslog, like a value other than "standalone".
  if (formatType != nullptr && strcmp(formatType->GetStringValue(ts), "standalone") == 0) {
    sstring format(options->GetSubnode(ts, "log_format")->GetStringValue(ts));
    Overlay(ts, profile, gs->root->GetSubnode(ts, (sstring("log_formats.") + format).text));
    config_set_sstring(ts, profile, "log.format.format_name", format);
  } else {
    sstring syslog(options->GetSubnode(ts, "syslog_format")->GetStringValue(ts));
    sstring required(options->GetSubnode(ts, "syslog_required_format")->GetStringValue(ts));
    // The syslog format goes on first and the required format second, so the required format's
    // values stand where both set the same path.
    Overlay(ts, profile, gs->root->GetSubnode(ts, (sstring("log_formats.") + syslog).text));
    Overlay(ts, profile, gs->root->GetSubnode(ts, (sstring("log_formats.") + required).text));
    config_set_sstring(ts, profile, "log.format.syslog_required_format_name", required);
    config_set_sstring(ts, profile, "log.format.syslog_format_name", syslog);
  }

  // The options, kept for recreating the profile.
  ConfigNode* info = options->Clone(ts);
  // The clone is detached before it is renamed and added, so the caller's options node keeps its
  // own name and place. Later changes to info do not reach the caller's node.
  info->parentNode = nullptr;
  info->SetName(ts, "create_profile_wizard_info");
  // The default profile or a format may have brought a node of this name, and the options kept
  // must be the ones used now.
  DeleteIfThere(ts, profile, "create_profile_wizard_info");
  profile->AddSubnode(ts, info);
  ConfigNode* label = info->GetSubnode(ts, "profile_name", false, false, false, false);
  // The label is the name typed by the user if the options have one; the node's name stands in for
  // it otherwise.
  config_set_string(ts, profile, "label", label != nullptr ? label->GetStringValue(ts) : profile->GetName());
  // The standard set-up code further down finds the profile through this value, so it must be set
  // before that code runs.
  config_set_string(ts, gs->volatileRoot, "new_profile_name", profile->GetName());
  sstring sourceText = info->GetSubnode(ts, "log_source")->ToConfigString(ts, sstring(), false, false, "source");

  // The database server.
  DeleteIfThere(ts, profile, "database.options.server");
  ConfigNode* server = info->GetSubnode(ts, "database.server");
  // The server node lies inside info, so the empty default ends up both in the kept options and in
  // the copy made from them below.
  if (server->GetSubnode(ts, "database_directory", false, false, false, false) == nullptr)
    config_set_string(ts, server, "database_directory", "");
  // One server node stays in the kept options and a second goes under database.options, hence the
  // clone.
  ConfigNode* serverCopy = server->Clone(ts);
  serverCopy->parentNode = nullptr;
  profile->GetSubnode(ts, "database.options", false, true, true)->AddSubnode(ts, serverCopy);

  // Without the option, the value from the default profile or the format stays as it is.
  if (ConfigNode* realTime = info->GetSubnode(ts, "real_time_processing", false, false, false, false))
    config_set_bool(ts, profile, "log.processing.real_time", realTime->GetBoolValue(ts));

  // The log source becomes log.source.source.
  DeleteIfThere(ts, profile, "log.source.default");
  ConfigNode* sources = profile->GetSubnode(ts, "log.source", false, true, true);
  // The text is read onto the node it names, so it goes in wrapped in a group of the
  // node's own name.
  sstring wrapped = sstring("source = {\n") + sourceText + "}\n";
  // With the wrapping, the parser sees source = { source = { ... } }. The outer name stands for
  // the log.source node itself and the inner one becomes its child, log.source.source.
  ParseConfigText(ts, sources, wrapped.text, "log source", CFG_MODE_FILE);

  // The new profile is the current one, and reads its sample in creation mode.
  gs->autodetectCandidates.reset();
  // Read after the format was laid over, so the count is the chosen format's own where it has one.
  ts->autodetectMaxLines = profile->GetSubnode(ts, "log.format.autodetect_lines")->GetIntValue(ts);
  ts->profileCreationMode = true;
  gs->currentProfile = profile;
  config_set_string(ts, gs->commandLine, "profile_name", profile->GetName());
  // The caches are refreshed after the profile has become current and its settings are in place;
  // refreshed sooner, they would miss what was set above.
  RefreshConfigCaches(ts);
  ts->CacheDatabaseFieldTypes();

  ConfigNode* formatString = info->GetSubnode(ts, "log_format_string", false, false, false, false);
  // A format made from a format string has no fields or parsing of its own.
  ConfigNode* needsString = profile->GetSubnode(ts, "log.format.needs_format_string", false, false, false, false);
  // Both an absent and an empty format string count as missing. The error names the format so that
  // the user knows which one asked for the string.
  if (needsString != nullptr && needsString->GetBoolValue(ts) &&
      (formatString == nullptr || *formatString->GetStringValue(ts) == 0)) {
    ConfigNode* name = info->GetSubnode(ts, "log_format", false, false, false, false);
    SetErrorParameter(ts, 1, sstring(name != nullptr ? name->GetStringValue(ts) : ""));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_LOG_FORMAT_NEEDS_FORMAT_STRING");
  }
  if (formatString != nullptr) {
    // The log_format option tells the compiler which kind of string it has. A string that is
    // present is compiled even if the format does not say that it needs one.
    const char* kind = info->GetSubnode(ts, "log_format")->GetStringValue(ts);
    const char* text = formatString->GetStringValue(ts);
    if (!CompileFormatStringOf(ts, kind, text)) RAISE_MESSAGE(ts, "Unknown log format string");
  }

  if (ConfigNode* id = info->GetSubnode(ts, "autodetecting_id", false, false, false, false)) {
    sstring idText(id->GetStringValue(ts));
    // The id comes from the options and is about to become a file name, so it is checked again
    // here and not just when detection ran.
    CheckPlainName(ts, idText);
    sstring sample = JoinPath(AutodetectedDataDirectory(), idText + ".log");
    ts->logDataCopyPathname = sample;
    if (FileExists(ts, sample)) {
      sstring companion = JoinPath(AutodetectedDataDirectory(), idText + ".cfg");
      // The companion file is optional; without it logDataIsCSV keeps the value it had.
      if (FileExists(ts, companion)) {
        ConfigNode* note = new_ConfigNode_named(ts, nullptr, "info");
        try {
          sstring text = ReadWholeFileToString(ts, companion.text);
          ParseConfigText(ts, note, text.text, companion.text, CFG_MODE_FILE);
          ConfigNode* csv = note->GetSubnode(ts, "info.log_file_has_csv_extension", false, false, false, false);
          // The setting may lie in an info group below the note or directly in the note, so both
          // places are tried. If neither has it, the data is taken as not CSV.
          if (csv == nullptr) csv = note->GetSubnode(ts, "log_file_has_csv_extension", false, false, false, false);
          ts->logDataIsCSV = csv != nullptr && csv->GetBoolValue(ts);
        } catch (...) {
          // The note has no guard, so it is deleted by hand on this path and again on the normal
          // one below.
          delete_ConfigNode(ts, note);
          throw;
        }
        delete_ConfigNode(ts, note);
      }
      // The entry is named 0 because log sources are kept as a numbered list, the same shape that
      // detection builds around a single source.
      ConfigNode* entry = gs->volatileRoot->GetSubnode(ts, "autodetected_log_source.0", false, false, true);
      config_set_string(ts, entry, "type", "local");
      config_set_bool(ts, entry, "pattern_is_regular_expression", false);
      config_set_bool(ts, entry, "process_subdirectories", false);
      config_set_sstring(ts, entry, "pathname", sample);
    }
  }
  // The first lines of the log data, read once so that the format's set-up can derive
  // the log and database fields from what it sees.
  ts->sampleLineLimit = ts->autodetectMaxLines;
  // Needs the creation mode, the line limit, the compiled format string and the sample's path, all
  // set above. The steps after it work on the fields this reading leaves in the profile.
  ProcessLogs(ts, false, true, false);

  SetUpNumericalDatabaseFields(ts, info);
  // The types were cached before the sample was read; the fields may have changed since, so they
  // are cached again before the database is erased and the set-up code runs.
  ts->CacheDatabaseFieldTypes();
  EraseDatabase(ts);

  // The set-up code: the profile's own, else the standard reports.
  ConfigNode* finalStep = profile->GetSubnode(ts, "create_profile_wizard_options.final_step", false, false, false, false);
  // A final_step that is present but empty means no set-up code at all. Just a missing one leads
  // to the standard reports.
  if (finalStep != nullptr) {
    if (*finalStep->GetStringValue(ts) != 0) RunSetupCode(ts, finalStep);
  } else {
    ConfigNode* code = new_string_value_node(
        ts, "    include 'lib.profile_setup.profile_setup';\nadd_standard_reports('profiles.' . volatile.new_profile_name);");
    try {
      RunSetupCode(ts, code);
    } catch (...) {
      delete_ConfigNode(ts, code);
      throw;
    }
    delete_ConfigNode(ts, code);
  }
  // This step runs after either kind of set-up, so it can build on what that made.
  if (ConfigNode* extra = gs->root->GetSubnode(ts, "lang_admin.create_profile_final_step", false, false, false, true))
    RunSetupCode(ts, extra);

  // These nodes serve the making of the profile and are not saved with it. They go after the
  // set-up code has run, since final_step itself lies under create_profile_wizard_options.
  for (const char* path :
       {"create_profile_wizard_options", "auto_setup", "not_supported", "database.numerical_fields",
        "database.structure_wizard"})
    DeleteIfThere(ts, profile, path);
  // Saved before the usage report's copies are written, so that trouble there finds the profile
  // already on disk.
  save_profile_config(ts, profile);
  WriteUsageReportCopies(ts, sstring(profile->GetName()), options);
}

// autodetect_log_format(log_source, result, id)
ConfigNode* builtin_autodetect_log_format(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  // The first two parameters are paths of nodes given as text, not the nodes themselves. The
  // answer is left in the node named by the second, and the call itself yields an empty string.
  NodeGuard source(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  NodeGuard result(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 2)));
  NodeGuard id(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 3)));
  AutodetectLogFormatOfSource(ts, sstring(source->GetStringValue(ts)), sstring(result->GetStringValue(ts)),
                              sstring(id->GetStringValue(ts)));
  return new_string_value_node(ts, "");
}

// create_profile(profile_name): from the options in volatile.new_profile.
ConfigNode* builtin_create_profile(ThreadStruct* ts, ConfigNode* node, EvaluationFlags*) {
  NodeGuard name(ts, EvaluateParameter(ts, PositionalParameter(ts, node, 1)));
  ConfigNode* options = ts->gs->root->GetSubnode(ts, "volatile.new_profile");
  create_profile_from_wizard_options(ts, sstring(name->GetStringValue(ts)), options);
  return new_string_value_node(ts, "");
}

}  // namespace

// Reads the first lines of a source into a sample file named by the id, matches them against the
// library's formats, and lists the matches under the result node. A source that cannot be read is
// reported through the volatile values and the call returns normally. Other failures are thrown,
// after finish has closed the sample and put the current profile back.
void AutodetectLogFormatOfSource(ThreadStruct* ts, const sstring& logSourcePath, const sstring& resultPath,
                                 const sstring& id) {
  GlobalsStruct* gs = ts->gs;
  CheckPlainName(ts, id);
  ConfigNode* result = gs->root->GetSubnode(ts, resultPath.text, false, true, true);
  // Emptied first, since the new names overwrite by number: after a run with five matches, a run
  // with two would otherwise leave 3, 4 and 5 standing.
  result->DeleteAllSubnodes(ts);
  result->SetStringValue(ts, "");
  RegisterTaskInIPC(ts);
  WriteIPCFileLine(ts, sstring(TaskIdPrefix(ts, ts->taskProcessId)) + "AutodetectingID", id);

  ConfigNode* savedProfile = gs->currentProfile;
  // Detection works without a profile, so that the settings of the current one do not bear on it;
  // finish puts the saved one back.
  gs->currentProfile = nullptr;
  ProgressMeter* meter = ProgressMeter::EnsureMeter(ts);
  (void)meter;
  ProgressMeter::SetSteps(ts, {sstring("detecting_log_format")});
  ProgressMeter::StartStep(ts, sstring("detecting_log_format"), 0);

  sstring folder = AutodetectedDataDirectory();
  sstring samplePath = JoinPath(folder, id + ".log");
  std::FILE* sample = nullptr;
  // May run twice, when a step after the normal call throws into the outer catch. Setting sample
  // to null keeps the file from being closed a second time.
  auto finish = [&]() {
    if (sample != nullptr) std::fclose(sample);
    sample = nullptr;
    ts->logDataCopyFile = nullptr;
    ts->samplingLogData = false;
    gs->currentProfile = savedProfile;
  };
  try {
    MakeDirectoryPath(ts, folder.text, PermissionsPreference(ts, "database_directory_permissions"));
    // An earlier sample with the same id is truncated. The "e" closes the file in programs started
    // by exec.
    sample = std::fopen(samplePath.text, "wbe");
    if (sample == nullptr) {
      SetErrorParameter(ts, 1, samplePath);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_WRITE_FILE");
    }
    ts->logDataCopyFile = sample;
    ts->logDataCopyPathname = samplePath;
    MatchedLogFormats* matched = StartLogFormatDetection(ts);
    // Reset at the start, so that a true left by an earlier run is not taken for this one's
    // answer.
    config_set_bool(ts, gs->volatileRoot, "invalid_log_source", false);
    // The largest count of the library is used, so that the format wanting the most lines still
    // gets them from a single reading.
    ts->sampleLineLimit = MaxAutodetectLines(ts);
    ts->samplingLogData = true;
    try {
      ConfigNode* sourceNode = gs->root->GetSubnode(ts, logSourcePath.text);
      CheckLocalLogFile(ts, sourceNode);
      // A node holding one source definition (with a type) reads as a list of one.
      ConfigNode* list = sourceNode;
      ConfigNode* wrapper = nullptr;
      // A source given as { type = ... } is wrapped as source = { 0 = { type = ... } }. The
      // wrapper is a temporary with a cloned child, so the configuration itself is not touched,
      // and it is deleted whether or not the source can be made.
      if (sourceNode->GetSubnode(ts, "type", false, false, false, false) != nullptr) {
        wrapper = new_ConfigNode_named(ts, nullptr, "source");
        ConfigNode* copy = sourceNode->Clone(ts);
        copy->parentNode = nullptr;
        copy->SetName(ts, "0");
        wrapper->AddSubnode(ts, copy);
        list = wrapper;
      }
      LogSource* source = nullptr;
      try {
        source = CreateLogSource(ts, list, false);
      } catch (...) {
        if (wrapper != nullptr) delete_ConfigNode(ts, wrapper);
        throw;
      }
      if (wrapper != nullptr) delete_ConfigNode(ts, wrapper);
      // Raised inside the inner try, so a source that yields nothing is reported as an invalid log
      // source and not thrown to the caller.
      if (source == nullptr) {
        SetErrorParameter(ts, 1, logSourcePath);
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_DATA_IN_LOG_SOURCE");
      }
      ReadLog(ts, source, false, true, false);
    } catch (const sstring& error) {
      // Reported through volatile.invalid_log_source, with the reason in
      // volatile.invalid_log_source_message (as a message shows it); the error is already
      // registered.
      sstring reason = ts->errorRegistered ? ts->errorMessage : error;
      config_set_bool(ts, gs->volatileRoot, "invalid_log_source", true);
      config_set_sstring(ts, gs->volatileRoot, "invalid_log_source_message", EscapeForMessage(reason));
      // The reason has been copied by now, so the error can be cleared. The run then goes on and
      // writes out whatever formats were matched.
      ts->ClearError();
    }
    // Closing flushes the last lines, so the sample is complete on disk before the result is
    // filled in. The thread's pointer is cleared so that nothing more is written to the closed
    // file.
    std::fclose(sample);
    sample = nullptr;
    ts->logDataCopyFile = nullptr;
    // Names are numbered from 1 in the order of the matches: two candidates become subnodes 1 and
    // 2, and no candidates leave the result empty.
    int64_t k = 1;
    for (const FormatCandidate& candidate : matched->formats)
      config_set_string(ts, result, DecimalText(k++).text, candidate.name.c_str());
    finish();
    // Dropped after the loop above has copied the names out.
    gs->autodetectCandidates.reset();
    ProgressMeter::FinishStep(ts, sstring("detecting_log_format"));
    sstring talkback = JoinPath(get_log_analysis_info_directory(), "talkback");
    MakeDirectoryPath(ts, talkback.text, PermissionsPreference(ts, "log_analysis_info_directory_permissions"));
    // Read back later as the node of its file name.
    WriteWholeFile(ts, result->ToConfigString(ts, sstring(), false, false, "autodetected_formats"),
                   JoinPath(talkback, "autodetected_formats.cfg"));
  } catch (...) {
    finish();
    gs->autodetectCandidates.reset();
    throw;
  }
}

void create_profile_from_wizard_options(ThreadStruct* ts, const sstring& name, ConfigNode* options) {
  GlobalsStruct* gs = ts->gs;
  // Both name checks come before the tree is changed, so a refused name leaves nothing to undo.
  CheckPlainName(ts, name);
  CheckProfileNameNotReserved(ts, name.text);
  ConfigNode* profiles = gs->root->GetSubnode(ts, "profiles");
  // Creating over an existing profile would erase its database and leave two profiles of
  // one name; recreating a profile removes the old one first.
  if (profiles->GetSubnode(ts, name.text, false, false, false, false) != nullptr) {
    SetErrorParameter(ts, 1, name);
    // The profile's file, for the message's way of making it anew.
    SetErrorParameter(ts, 2, JoinPath(JoinPath(get_log_analysis_info_directory(), "profiles"), name + ".cfg"));
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_PROFILE_EXISTS");
  }
  // The default profile supplies the starting values; the format and the options are laid on top
  // of this clone.
  ConfigNode* profile = gs->root->GetSubnode(ts, "default_profile")->Clone(ts);
  profile->parentNode = nullptr;
  profile->SetName(ts, name.text);
  profiles->AddSubnode(ts, profile);
  try {
    SetUpNewProfile(ts, profile, options);
  } catch (...) {
    // A half-made profile must never be saved later by someone else.
    if (gs->currentProfile == profile) gs->currentProfile = nullptr;
    delete gs->theDatabase;
    gs->theDatabase = nullptr;
    profiles->DeleteNode(ts, profile);
    // The caches were filled while the deleted profile was current, so they are made anew before
    // the error goes on.
    RefreshConfigCaches(ts);
    throw;
  }
}

// The slots array must reach at least to the larger of these two indexes.
void RegisterProfileCreationBuiltins(TarvicBuiltinHandler* slots) {
  slots[kTarvic_autodetect_log_format] = builtin_autodetect_log_format;
  slots[kTarvic_create_profile] = builtin_create_profile;
}
