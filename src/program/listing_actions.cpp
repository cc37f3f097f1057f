/*
 * Command-line listings of a profile's configuration and of stored database items. The
 * configuration listings read child names from the current profile and open no database. The two
 * field listings first go through OpenDatabaseField, which opens the database and turns the
 * field_name option into a field number. The integer-list dump uses only a folder path. Text is
 * collected in memory and handed to WriteActionOutput once at the end, so an error raised on the
 * way leaves no partial listing.
 */
#include "program/listing_actions.h"

#include <iostream>
#include <sstream>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/post_config_setup.h"
#include "program/run.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/database_field_info.h"
#include "database/database_info.h"
#include "database/sql_connection.h"
#include "tables/integer_lists.h"

namespace {

// Lists only the direct children, by node name and in node order; their values and deeper levels
// are left out.
void ListProfileNode(ThreadStruct* ts, const char* path) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Please specify the profile with '-p profilename'");
  ConfigNode* node = profile->GetSubnode(ts, path);
  std::string text;
  for (int64_t i = 0; i < node->NumNodes(ts); i++) text += std::string(node->GetSubnodeByNumber(ts, i)->GetName()) + "\n";
  WriteActionOutput(ts, text.c_str());
}

// A missing option gives an empty name, which the field lookup then handles like any other name.
sstring FieldNameOption(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->commandLine->GetSubnode(ts, "field_name", false, false, false, false);
  return node != nullptr ? sstring(node->GetStringValue(ts)) : sstring();
}

// Opens the database read-only and finds the field; an unknown one raises key.
int64_t OpenDatabaseField(ThreadStruct* ts, const char* key) {
  open_database(ts, true);
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  database->GetSQLConnection(ts)->UseDatabase(ts, nullptr, true);
  sstring name = FieldNameOption(ts);
  int64_t field = get_database_field_num(ts, name.text);
  if (field < 0) {
    // The name is outside text and raised messages get expanded before they are shown, so it is
    // escaped first.
    SetErrorParameter(ts, 1, EscapeForMessage(name));
    RAISE_MESSAGE(ts, key);
  }
  return field;
}

}  // namespace

void ListReports(ThreadStruct* ts) { ListProfileNode(ts, "statistics.reports"); }
void ListLogFields(ThreadStruct* ts) { ListProfileNode(ts, "log.fields"); }
void ListDatabaseFields(ThreadStruct* ts) { ListProfileNode(ts, "database.fields"); }

void PrintItems(ThreadStruct* ts) {
  int64_t field = OpenDatabaseField(ts, "$lang_messages.ERROR_UNKNOWN_PRINT_ITEMS_FIELD");
  SQLDatabase* database = static_cast<SQLDatabase*>(get_database(ts));
  // In SQL mode the field's item numbers are downloaded before the dump that follows.
  if (ts->useSQLDatabase != 0) database->DownloadItemnumTable(ts, field);
  std::ostringstream out;
  database->DumpItemnums(ts, field, &out);
  WriteActionOutput(ts, out.str().c_str());
}

void PrintSubitems(ThreadStruct* ts) {
  if (ts->gs->currentProfile != nullptr) localize_field_labels_if_profile(ts);
  int64_t field = OpenDatabaseField(ts, "$lang_messages.ERROR_UNKNOWN_PRINT_SUBITEMS_FIELD");
  std::ostringstream out;
  print_hierarchy(ts, field, out);
  WriteActionOutput(ts, out.str().c_str());
}

void PrintIntegerLists(ThreadStruct* ts) {
  ConfigNode* node = ts->gs->volatileRoot->GetSubnode(ts, "pathname", false, false, false, false);
  // A missing pathname and an empty one end in the same error.
  sstring folder(node != nullptr ? node->GetStringValue(ts) : "");
  if (folder.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_INTEGER_LISTS_FOLDER");
  // A folder without a store is said as such; opening would make one there.
  if (!FileExists(ts, JoinPath(folder, "lists.dat")) || !FileExists(ts, JoinPath(folder, "header.dat"))) {
    SetErrorParameter(ts, 1, folder);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_NOT_INTEGER_LISTS_FOLDER");
  }
  std::ostringstream out;
  IntegerLists lists(ts, folder.text, true, false, 0);
  lists.Dump(ts, &out);
  // Closing comes before the output, so an error raised here also prints no listing.
  lists.Close(ts);
  WriteActionOutput(ts, out.str().c_str());
}
