/*
 * Turns the definitions of the current profile's database.numerical_fields that the options choose
 * into fields of database.fields. A first pass gathers the denominators of the chosen averages, so
 * that the second pass, which creates the fields, can take a denominator wherever it stands in the
 * list. For each definition the second pass settles label, type and log field, decides from
 * log.fields whether the data is there, creates the database field and copies the definition's
 * keys onto it. Host tracking runs last and only changes keys of a database field that already
 * exists.
 */
#include "log/numerical_database_fields.h"

#include <cstring>
#include <set>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "log/log_field_setup.h"
#include "log/log_fields_info.h"

namespace {

// Looks among the direct children only, by a single key name; dotted paths such as
// "database.fields" go through GetSubnode.
ConfigNode* ChildNumericalDatabaseFields(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->FindDirectSubnode(ts, name, strlen(name));
}

// The text of a key of a definition, or null when it has none.
const char* KeyText(ThreadStruct* ts, ConfigNode* definition, const char* key) {
  ConfigNode* found = ChildNumericalDatabaseFields(ts, definition, key);
  return found != nullptr ? found->GetStringValue(ts) : nullptr;
}

// Only an entry that is present and true chooses a definition. Options without a numerical_fields
// group therefore choose nothing, and no denominators are gathered either.
bool Chosen(ThreadStruct* ts, ConfigNode* choices, const char* name) {
  if (choices == nullptr) return false;
  ConfigNode* choice = ChildNumericalDatabaseFields(ts, choices, name);
  return choice != nullptr && choice->GetBoolValue(ts);
}

// The label a numerical field gets when its definition has none.
std::string MadeLabel(ThreadStruct* ts, ConfigNode* definition, const char* name) {
  // The label stays a reference to the language text, not the text itself: "hits", when listed
  // there, gives "$lang_stats.field_labels.hits", and an unlisted name is its own label. For the
  // methods max and min a tag reference is appended after a space, which sets such a field apart
  // from others on the same name.
  ConfigNode* labels = ts->gs->root->GetSubnode(ts, "lang_stats.field_labels");
  std::string label = ChildNumericalDatabaseFields(ts, labels, name) != nullptr ? std::string("$lang_stats.field_labels.") + name : name;
  const char* method = KeyText(ts, definition, "aggregation_method");
  if (method != nullptr && strcmp(method, "max") == 0) label += " $lang_stats.field_labels.max_tag";
  if (method != nullptr && strcmp(method, "min") == 0) label += " $lang_stats.field_labels.min_tag";
  return label;
}

// Tunes the database field that keeps the hosts: every host is kept, none cut away.
void TrackHostsIndividually(ThreadStruct* ts, ConfigNode* profile) {
  LogFieldsInfo* info = get_log_fields_info(ts);
  // A negative index is taken to mean that the log has no host field, so there is nothing to tune.
  if (info->host < 0) return;
  const std::string hostField = info->GetFieldInfo(info->host)->cachedNode->GetName();
  ConfigNode* databaseFields = profile->GetSubnode(ts, "database.fields", false, false, false, true);
  if (databaseFields == nullptr) return;
  for (int64_t d = 0; d < databaseFields->NumNodes(ts); d++) {
    ConfigNode* field = databaseFields->SubnodeAt(d);
    const char* logField = KeyText(ts, field, "log_field");
    // A database field with no log_field, or an empty one, is taken to be fed by the log field of
    // its own name.
    if (logField == nullptr || logField[0] == 0) logField = field->GetName();
    const char* type = KeyText(ts, field, "type");
    // Reading the host log field is not enough to be the field wanted: a numerical field of type
    // unique can read it as well and has to stay as it is. The first other match is tuned and ends
    // the search.
    if (hostField != logField || (type != nullptr && strcmp(type, "unique") == 0)) continue;
    config_set_integer(ts, field, "suppress_top", 99);
    config_set_integer(ts, field, "suppress_bottom", 99);
    config_set_bool(ts, field, "always_include_leaves", true);
    field->MarkModified(ts, true, false);
    return;
  }
}

}  // namespace

// Raises when no profile is current. A profile without database.numerical_fields gets no new
// fields, but track_host is still honoured.
void SetUpNumericalDatabaseFields(ThreadStruct* ts, ConfigNode* options) {
  ConfigNode* profile = ts->gs->currentProfile;
  if (profile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for its numerical fields");
  ConfigNode* definitions = profile->GetSubnode(ts, "database.numerical_fields", false, false, false, true);
  if (definitions != nullptr) {
    ConfigNode* choices = ChildNumericalDatabaseFields(ts, options, "numerical_fields");
    // The fields that a chosen average divides by are needed as well.
    std::set<std::string> denominators;
    // For example, a chosen average whose average_denominator_field is "hits" puts "hits" into the
    // set, and the second pass then treats that definition as if it were chosen, even when its own
    // option is false. It must still pass the check for log data there.
    for (int64_t i = 0; i < definitions->NumNodes(ts); i++) {
      ConfigNode* definition = definitions->SubnodeAt(i);
      const char* method = KeyText(ts, definition, "aggregation_method");
      if (!Chosen(ts, choices, definition->GetName()) || method == nullptr || strcmp(method, "average") != 0) continue;
      denominators.insert(config_get_string(ts, definition, "average_denominator_field"));
    }
    ConfigNode* logFields = profile->GetSubnode(ts, "log.fields");
    profile->GetSubnode(ts, "database.fields");
    for (int64_t i = 0; i < definitions->NumNodes(ts); i++) {
      ConfigNode* definition = definitions->SubnodeAt(i);
      const std::string name = definition->GetName();
      if (!Chosen(ts, choices, name.c_str()) && denominators.count(name) == 0) continue;
      const std::string label =
          KeyText(ts, definition, "label") != nullptr ? KeyText(ts, definition, "label") : MadeLabel(ts, definition, name.c_str());
      // The defaults are written into the definition, not into local variables, so that the
      // copying loop below carries them to the database field like keys that were given. The type
      // must be in place before KeyText reads it into a string, because KeyText gives null for a
      // missing key.
      if (ChildNumericalDatabaseFields(ts, definition, "type") == nullptr) config_set_string(ts, definition, "type", "int");
      if (ChildNumericalDatabaseFields(ts, definition, "display_format_type") == nullptr)
        config_set_string(ts, definition, "display_format_type", "integer");
      const std::string type = KeyText(ts, definition, "type");

      std::string logField = name;
      bool create;
      const char* ownLogField = KeyText(ts, definition, "log_field");
      ConfigNode* requiresNode = ChildNumericalDatabaseFields(ts, definition, "requires_log_field");
      // A unique field draws on the log field it names, or on the one of its own name, and is
      // created only when that log field exists.
      if (type == "unique") {
        if (ownLogField != nullptr) logField = ownLogField;
        create = ChildNumericalDatabaseFields(ts, logFields, logField.c_str()) != nullptr;
      } else if (ownLogField != nullptr && ChildNumericalDatabaseFields(ts, logFields, ownLogField) != nullptr) {
        // The named log field only has to exist. logField stays the definition's own name here,
        // and the log_field key itself reaches the database field in the copying loop.
        create = true;
      } else if (requiresNode != nullptr && requiresNode->GetBoolValue(ts)) {
        create = ChildNumericalDatabaseFields(ts, logFields, name.c_str()) != nullptr;
      } else if (requiresNode != nullptr) {
        // The field counts something that no column holds: a flat log field of its own.
        if (ChildNumericalDatabaseFields(ts, logFields, name.c_str()) == nullptr) {
          std::string fieldName = NormalizeLogFieldName(ts, name.c_str());
          std::string fieldLabel = GetLogFieldLabel(ts, fieldName.c_str());
          AddLogField(ts, fieldName.c_str(), fieldLabel.c_str(), "flat", 0, 0, "", false, false, false);
          // No column feeds the new field: every entry gets the definition's default
          // (hits counts 1 per entry), or the field would count nothing.
          if (const char* fallback = KeyText(ts, definition, "default")) {
            // The name may have changed in NormalizeLogFieldName, so the new field is looked up
            // under the normalized name it was added with, not under the definition's.
            ConfigNode* added = ChildNumericalDatabaseFields(ts, profile->GetSubnode(ts, "log.fields"), fieldName.c_str());
            if (added != nullptr) {
              config_set_string(ts, added, "default", fallback);
              added->MarkModified(ts, true, false);
            }
          }
        }
        // Either the log field was there already or it has just been added, so this case does not
        // depend on the columns of the log.
        create = true;
      } else {
        // A definition without requires_log_field is treated like one that sets it to true.
        create = ChildNumericalDatabaseFields(ts, logFields, name.c_str()) != nullptr;
      }
      if (!create) continue;

      CreateDatabaseField(ts, name.c_str(), label.c_str(), logField.c_str(), type.c_str(), nullptr, 0, 0, false);
      ConfigNode* databaseField = profile->GetSubnode(ts, "database.fields")->FindDirectSubnode(ts, name.c_str(), name.size());
      // Runs after CreateDatabaseField, so a key of the definition replaces the value that a key
      // of the same name already has there; keys not there yet are added.
      for (int64_t k = 0; k < definition->NumNodes(ts); k++) {
        ConfigNode* key = definition->SubnodeAt(k);
        const char* keyName = key->GetName();
        if (strcmp(keyName, "sessions_event_field") == 0) {
          ConfigNode* field = ChildNumericalDatabaseFields(ts, logFields, logField.c_str());
          // This key marks the log field, not the database field, so it is not copied. Its
          // presence is what counts, its value is not read, and a missing log field raises.
          if (field == nullptr) {
            RAISE_MESSAGE(ts, (sstring("Couldn't find node ") + EscapeForMessage(sstring(logField.c_str())) +
                               " in log.fields (the sessions event field of the numerical field " +
                               EscapeForMessage(sstring(name.c_str())) + ")")
                                  .text);
          }
          config_set_bool(ts, field, "sessions_event_field", true);
          field->MarkModified(ts, true, false);
        } else if (strcmp(keyName, "requires_log_field") == 0 || strcmp(keyName, "default") == 0) {
          // These two keys only steer the choices above, so they do not belong in the database
          // field.
          continue;
        } else {
          std::string value = key->GetStringValue(ts);
          ConfigNode* copy = ChildNumericalDatabaseFields(ts, databaseField, keyName);
          if (copy == nullptr) copy = new_ConfigNode_child(ts, databaseField, keyName, true, true);
          copy->AssignString(ts, value.c_str());
          copy->MarkModified(ts, true, false);
        }
      }
    }
  }
  ConfigNode* trackHost = ChildNumericalDatabaseFields(ts, options, "track_host");
  if (trackHost != nullptr && strcmp(trackHost->GetStringValue(ts), "individually") == 0)
    TrackHostsIndividually(ts, profile);
}
