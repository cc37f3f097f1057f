#include "config/database_paths.h"

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/config_lookup.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"

namespace {

// The last directory worked out on this thread, with what it was worked out from: every
// table opening, lock and dictionary asks for it (hundreds of times in an update), and
// the look-up, the joins and the copies cost more than the rest of a small opening's
// path work. It is answered again while the configuration's mark holds (the same
// globals, root and current profile, with no change at or below them: a value set by any
// means, a profile reloaded or switched), the profile has the same name and the data
// directory is the same. A configured text that is a Tarvic text (which may read
// anything), or a value the mark cannot vouch for, is worked out every time.
struct KeptDatabaseDirectory {
  ConfigReadMark mark;
  sstring profileName;
  bool underDataDirectory = false;  // the profile's folder in the data directory's Databases
  sstring dataDirectory;
  sstring directory;
};
thread_local KeptDatabaseDirectory keptDatabaseDirectory;

}  // namespace

sstring get_database_directory(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", __FILE__, __LINE__);
  }
  KeptDatabaseDirectory& kept = keptDatabaseDirectory;
  if (ConfigUnchangedSince(ts, kept.mark) && kept.profileName == profile->GetName() &&
      (!kept.underDataDirectory || kept.dataDirectory == get_log_analysis_info_directory()))
    return kept.directory;
  // Noted before the look-up, so that a change the look-up meets is seen next time.
  ConfigReadMark mark;
  NoteConfigReadMark(ts, mark);
  kept.mark = ConfigReadMark();
  // The profile's own node, looked up as the profile's other settings are.
  sstring directory;
  bool keepable = false;
  LookupConfigValueKeepable(ts, "profile.database.options.server.database_directory", directory, keepable);
  if (directory.Contains("{=") && directory.Contains("=}")) {
    keepable = false;
    directory = ExpandExpressionText(ts, directory.text);
  }
  for (int64_t i = 0; i < directory.length; i++)
    if (directory.text[i] == '\\') directory.SetCharAt(i, '/');
  const bool underDataDirectory = directory.IsEmpty();
  sstring dataDirectory;
  if (underDataDirectory) {
    // The profile's name becomes a folder name: it must stay one name inside Databases.
    sstring name(profile->GetName());
    if (!IsSafeFileName(name.text)) {
      SetErrorParameter(ts, 1, name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
    }
    dataDirectory = get_log_analysis_info_directory();
    directory = JoinPath(JoinPath(dataDirectory, "Databases"), name);
  }
  if (!directory.EndsWithChar('/')) directory += "/";
  if (keepable) {
    kept.profileName = profile->GetName();
    kept.underDataDirectory = underDataDirectory;
    kept.dataDirectory = dataDirectory;
    kept.directory = directory;
    kept.mark = mark;
  }
  return directory;
}

sstring get_main_database_directory(ThreadStruct* ts) { return get_database_directory(ts) + "main/"; }

sstring get_main_table_name(ThreadStruct* ts) {
  if (ts->mainTableName.IsEmpty()) ts->mainTableName = "main_table";
  return ts->mainTableName;
}
