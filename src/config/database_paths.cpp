#include "config/database_paths.h"

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "core/errors.h"
#include "core/message_expansion.h"
#include "core/thread_struct.h"

sstring get_database_directory(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  if (profile == nullptr) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", __FILE__, __LINE__);
  }
  sstring directory;
  ConfigNode* configured =
      profile->GetSubnode(ts, "database.options.server.database_directory", false, false, false, true);
  if (configured != nullptr) directory = configured->GetStringValue(ts);
  if (directory.Contains("{=") && directory.Contains("=}")) directory = ExpandExpressionText(ts, directory.text);
  for (int64_t i = 0; i < directory.length; i++)
    if (directory.text[i] == '\\') directory.SetCharAt(i, '/');
  if (directory.IsEmpty()) {
    // The profile's name becomes a folder name: it must stay one name inside Databases.
    sstring name(profile->GetName());
    if (!IsSafeFileName(name.text)) {
      SetErrorParameter(ts, 1, name);
      RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
    }
    directory = JoinPath(JoinPath(get_log_analysis_info_directory(), "Databases"), name);
  }
  if (!directory.EndsWithChar('/')) directory += "/";
  return directory;
}

sstring get_main_database_directory(ThreadStruct* ts) { return get_database_directory(ts) + "main/"; }

sstring get_main_table_name(ThreadStruct* ts) {
  if (ts->mainTableName.IsEmpty()) ts->mainTableName = "main_table";
  return ts->mainTableName;
}
