/*
 * Writes log field definitions into the current profile's log.fields and, during profile creation,
 * the matching database fields. LogFieldSetup reads the existing fields once into lookup tables by
 * node, by column and by the types host and page. Add then frees the wanted column, adjusts the
 * type, writes the node's keys under the tree lock and updates the tables, so that the next Add
 * sees the new state. Remember and Forget are the two methods that change the tables, and they
 * must be used as a pair when a field changes. The free functions build such an object for a
 * single field.
 */
#include "log/log_field_setup.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/config_tree_lock.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/thread_struct.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"

namespace {

// Takes the name whole, as one direct child, where GetSubnode is given dotted paths such as
// "log.format.server_type".
ConfigNode* Child(ThreadStruct* ts, ConfigNode* node, const char* name) {
  return node->FindDirectSubnode(ts, name, strlen(name));
}

// An integer key of a field node; 0 when it is missing.
int64_t IntegerKey(ThreadStruct* ts, ConfigNode* field, const char* key) {
  ConfigNode* found = Child(ts, field, key);
  return found != nullptr ? found->GetInt64Value(ts) : 0;
}

// Keeps a name usable as a single node name, since a dot separates the parts of a path: "a.b%c"
// becomes "a_b_c".
std::string ReplacePercentAndDot(const char* name) {
  std::string result(name);
  for (char& c : result) {
    if (c == '%' || c == '.') c = '_';
  }
  return result;
}

// Whether the comma-separated list holds the name as one of its elements.
bool ListHoldsElement(const std::string& list, const std::string& name) {
  size_t start = 0;
  // The bound includes list.size(), so the empty element after a trailing comma, or the one in an
  // empty list, is compared too. For "a,bc" and "bc", the first round compares "a" (0 to 1), the
  // second "bc" (2 to 4). Spaces are not trimmed: "a, bc" holds " bc", not "bc".
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, name) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool EqualsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// A derived database field: named like its log field, labelled from the language module.
void CreateDerivedDatabaseField(ThreadStruct* ts, const char* name, const char* displayFormatType, int64_t top,
                                int64_t bottom) {
  std::string label = std::string("$lang_stats.field_labels.") + name;
  // The name is passed twice, as the database field's own name and as its log_field. A null
  // displayFormatType leaves that key unset.
  CreateDatabaseField(ts, name, label.c_str(), name, "string", displayFormatType, top, bottom, false);
}

// Whether the profile option at path is there and true.
bool ProfileFlag(ThreadStruct* ts, ConfigNode* profile, const char* path) {
  ConfigNode* node = profile->GetSubnode(ts, path, false, false, false, true);
  return node != nullptr && node->GetBoolValue(ts);
}

// The database fields that go with a log field while a profile is created.
void CreateDatabaseFieldsOfLogField(ThreadStruct* ts, const char* givenName, const std::string& nodeName,
                                    const char* label, const std::string& type, bool urlField) {
  ConfigNode* profile = ts->gs->currentProfile;
  ConfigNode* omit = profile->GetSubnode(ts, "auto_setup.omit_database_fields", false, false, false, true);
  // The list is matched against the node name, after any renaming by the language module. A listed
  // field gets neither its own database field nor the derived ones of its group.
  if (omit != nullptr && ListHoldsElement(omit->GetStringValue(ts), nodeName)) return;
  ConfigNode* numerical = profile->GetSubnode(ts, "database.numerical_fields", false, false, false, true);
  // A field listed as numerical gets nothing from here.
  if (numerical != nullptr && Child(ts, numerical, nodeName.c_str()) != nullptr) return;

  // When set, the derived fields of the host, agent, URL and page groups are left out; the date
  // group below does not look at it.
  const bool manual = ProfileFlag(ts, profile, "create_profile_wizard_options.manual_derived_fields");
  ConfigNode* serverType = profile->GetSubnode(ts, "log.format.server_type", false, false, false, true);
  const bool firewall = serverType != nullptr && strcmp(serverType->GetStringValue(ts), "firewall") == 0;
  const char* own = nodeName.c_str();

  // The name as given is tested, not the node name, so a date field is still recognised when the
  // language module has renamed its node.
  if (EqualsIgnoringCase(givenName, "time") || EqualsIgnoringCase(givenName, "date") ||
      EqualsIgnoringCase(givenName, "date_time") || type == "time" || type == "date" || type == "date_time") {
    if (!ts->dateDatabaseFieldsCreated) {
      CreateDerivedDatabaseField(ts, "date_time", "date_time", 0, 3);
      CreateDerivedDatabaseField(ts, "day_of_week", "day_of_week", 0, 2);
      CreateDerivedDatabaseField(ts, "hour_of_day", "hour_of_day", 0, 2);
      ts->dateDatabaseFieldsCreated = true;
    }
    // Returns even when the group already exists: with separate date and time fields, the first
    // creates the three fields and the second adds nothing.
    return;
  }
  // Once the flag is set, a host field falls through to the plain database field at the end.
  if (type == "host" && !ts->hostDatabaseFieldsCreated) {
    CreateDatabaseField(ts, own, label, own, "string", nullptr, 99, 99, true);
    if (!manual) {
      CreateDerivedDatabaseField(ts, "domain_description", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "location", nullptr, 0, 3);
      CreateDerivedDatabaseField(ts, "organization", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "domain", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "isp", nullptr, 0, 2);
    }
    ts->hostDatabaseFieldsCreated = true;
    return;
  }
  // An agent field gets no database field of its own, only the derived ones.
  if (type == "agent") {
    if (!manual) {
      CreateDerivedDatabaseField(ts, "web_browser", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "operating_system", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "spider", nullptr, 0, 2);
    }
    return;
  }
  if (urlField) {
    CreateDatabaseField(ts, own, label, own, "string", nullptr, 1, 3, false);
    if (!manual) {
      CreateDerivedDatabaseField(ts, "search_engine", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "search_phrase", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "referrer_description", nullptr, 0, 2);
    }
    return;
  }
  // Reached by other spellings such as "Url": Add has already turned "URL", "url" and "referrer"
  // into a urlField, which returned above. It shares the page flag, so a page field that comes
  // later gets the plain database field.
  if (EqualsIgnoringCase(type.c_str(), "URL") && type != "URL" && type != "url" && !ts->pageDatabaseFieldsCreated) {
    CreateDatabaseField(ts, own, label, own, "string", nullptr, 1, firewall ? 2 : 3, false);
    ts->pageDatabaseFieldsCreated = true;
    return;
  }
  if (type == "page" && !ts->pageDatabaseFieldsCreated) {
    // With a firewall server type the page gets no "page" display format and is suppressed at 1
    // and 2 instead of 0 and 9; the derived fields below are the same for both.
    if (firewall) {
      CreateDatabaseField(ts, own, label, own, "string", nullptr, 1, 2, false);
    } else {
      CreateDatabaseField(ts, own, label, own, "string", "page", 0, 9, false);
    }
    if (!manual) {
      CreateDerivedDatabaseField(ts, "file_type", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "screen_dimensions", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "screen_depth", nullptr, 0, 2);
      CreateDerivedDatabaseField(ts, "worm", nullptr, 0, 2);
    }
    ts->pageDatabaseFieldsCreated = true;
    return;
  }
  CreateDatabaseField(ts, own, label, own, "string", nullptr, 0, 2, false);
}

}  // namespace

sstring LogFieldNodeName(ThreadStruct* ts, const char* name) {
  std::string nodeName = ReplacePercentAndDot(name);
  ConfigNode* language = ts->gs->currentLanguage;
  if (language != nullptr) {
    std::string key = "FIELD_NAME_" + nodeName;
    ConfigNode* renamed = Child(ts, language, key.c_str());
    if (renamed != nullptr) {
      // An empty renaming is ignored and the cleaned name stays.
      const char* text = renamed->GetStringValue(ts);
      // The renamed node is still one name, never a path.
      if (text[0] != 0) nodeName = ReplacePercentAndDot(text);
    }
  }
  return sstring(nodeName.c_str());
}

LogFieldSetup::LogFieldSetup(ThreadStruct* t) : ts(t) {
  GlobalsStruct* gs = ts->gs;
  if (gs->currentProfile == nullptr) RAISE_MESSAGE(ts, "Internal: no profile is selected for its log fields");
  // Reading the descriptions checks the fields there are (their types) first.
  get_log_fields_info(ts);
  fields = gs->currentProfile->GetSubnode(ts, "log.fields");
  // Counted after get_log_fields_info, because that call may itself add derived fields to
  // log.fields.
  const int64_t count = fields->NumNodes(ts);
  for (int64_t n = 0; n < count; n++) {
    ConfigNode* field = fields->SubnodeAt(n);
    ConfigNode* typeNode = Child(ts, field, "type");
    Remember(field, Column{IntegerKey(ts, field, "index"), IntegerKey(ts, field, "subindex")},
             typeNode != nullptr ? typeNode->GetStringValue(ts) : "");
  }
}

// Appends to the lists without looking for an earlier entry, so a field that is already known must
// go through Forget first; otherwise it would stand in them twice.
void LogFieldSetup::Remember(ConfigNode* field, Column column, const std::string& type) {
  known[field] = {column, type};
  if (!(column == Column{})) byColumn[column].push_back(field);
  if (type == "host") hostFields.push_back(field);
  if (type == "page") pageFields.push_back(field);
}

// Does nothing for a node that is not known, such as one just created.
void LogFieldSetup::Forget(ConfigNode* field) {
  auto found = known.find(field);
  if (found == known.end()) return;
  auto drop = [field](std::vector<ConfigNode*>& list) {
    for (size_t i = 0; i < list.size(); i++) {
      if (list[i] == field) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  };
  // The column stored in known leads to the right list, which is why the entry in known is erased
  // last.
  auto column = byColumn.find(found->second.first);
  if (column != byColumn.end()) {
    drop(column->second);
    if (column->second.empty()) byColumn.erase(column);
  }
  drop(hostFields);
  drop(pageFields);
  known.erase(found);
}

std::string LogFieldSetup::Add(const char* name, const char* label, const char* type, int64_t index,
                               int64_t subindex, const char* hierarchyDividers, bool leftToRight,
                               bool leadingDivider, bool caseSensitive) {
  // Copied first: the name and label may be temporary strings that the work below
  // replaces.
  const std::string givenName(name);
  const std::string givenLabel(label);
  const std::string nodeName = LogFieldNodeName(ts, name).text;

  // A column holds one field: the one there before gives it up (a field at 0/0 holds no
  // column, so claiming 0/0 changes nothing).
  const Column column{index, subindex};
  auto holders = byColumn.find(column);
  if (holders != byColumn.end()) {
    // A copy, because Forget removes fields from the very list being walked and erases it from
    // byColumn once it is empty.
    std::vector<ConfigNode*> moved = holders->second;
    for (ConfigNode* field : moved) {
      config_set_key_integer(ts, field, "index", 0);
      config_set_key_integer(ts, field, "subindex", 0);
      field->MarkModified(ts, true, false);
      // Also a copy: Forget erases the entry that holds this string before Remember needs it.
      std::string typeText = known[field].second;
      Forget(field);
      // Only the column is given up. A host or page field moved to 0/0 keeps its type and still
      // counts as the profile's one field of that type.
      Remember(field, Column{}, typeText);
    }
  }
  std::string fieldType(type);
  // A profile has one host field and one page field: another one is a plain field.
  const std::vector<ConfigNode*>* sameType =
      fieldType == "host" ? &hostFields : fieldType == "page" ? &pageFields : nullptr;
  if (sameType != nullptr) {
    for (ConfigNode* field : *sameType) {
      // Redefining the same node keeps its type. With "c_ip" as the host field, adding "c_ip"
      // again as host leaves it host, while adding "s_ip" as host makes "s_ip" flat.
      if (nodeName != field->GetName()) {
        fieldType = "flat";
        break;
      }
    }
  }
  bool urlField = false;
  if (fieldType == "referrer" || fieldType == "URL" || fieldType == "url") {
    // The three spellings are stored as one type, "url"; urlField carries the fact on to the
    // creation of the database fields.
    fieldType = "url";
    urlField = true;
  }

  if (ts->GetDebugStream(kParsingDebugCategory) != nullptr) {
    SetErrorParameter(ts, 1, sstring(nodeName.c_str()));
    SetErrorParameter(ts, 2, sstring(std::to_string(index).c_str()));
    SetErrorParameter(ts, 3, sstring(std::to_string(subindex).c_str()));
    WriteLogDebugMessage(ts, kParsingDebugCategory, "$lang_messages.MSG_SET_FIELD");
  }

  {
    // One hold of the tree lock covers finding or creating the node and writing its keys. The
    // block ends before the database fields are made, and CreateDatabaseField takes the lock for
    // itself.
    ConfigTreeLockHolder hold(ts);
    ConfigNode* field = Child(ts, fields, nodeName.c_str());
    if (field == nullptr) field = new_ConfigNode_child(ts, fields, nodeName.c_str(), true, true);
    config_set_key_string(ts, field, "type", fieldType.c_str());
    config_set_key_string(ts, field, "label", givenLabel.c_str());
    config_set_key_integer(ts, field, "index", index);
    config_set_key_integer(ts, field, "subindex", subindex);
    config_set_key_string(ts, field, "hierarchy_dividers", hierarchyDividers);
    config_set_key_bool(ts, field, "left_to_right", leftToRight);
    config_set_key_bool(ts, field, "leading_divider", leadingDivider);
    config_set_key_bool(ts, field, "case_sensitive", caseSensitive);
    field->MarkModified(ts, true, false);
    // An existing field may come from another column or type, so its old entries go before the new
    // ones are added.
    Forget(field);
    Remember(field, column, fieldType);
  }

  if (ts->profileCreationMode)
    CreateDatabaseFieldsOfLogField(ts, givenName.c_str(), nodeName, givenLabel.c_str(), fieldType, urlField);
  return nodeName;
}

std::string LogFieldSetup::AddFromRawName(const char* rawName, const char* type, int64_t index, int64_t subindex,
                                          const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                                          bool caseSensitive) {
  // For "cs(User-Agent)" the name becomes "cs_user_agent": other characters turn into "_", letters
  // into lower case, and underscores at the ends are cut. The label is then the language module's
  // entry of that name or, without one, "cs user agent".
  std::string name = NormalizeLogFieldName(ts, rawName);
  std::string label = GetLogFieldLabel(ts, name.c_str());
  return Add(name.c_str(), label.c_str(), type, index, subindex, hierarchyDividers, leftToRight, leadingDivider,
             caseSensitive);
}

void AddLogField(ThreadStruct* ts, const char* name, const char* label, const char* type, int64_t index,
                 int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                 bool caseSensitive) {
  // Each call reads the whole field list again for its temporary object; to add several fields in
  // a row, keep one LogFieldSetup.
  LogFieldSetup(ts).Add(name, label, type, index, subindex, hierarchyDividers, leftToRight, leadingDivider,
                        caseSensitive);
}

void AddLogFieldFromRawName(ThreadStruct* ts, const char* rawName, const char* type, int64_t index,
                            int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                            bool caseSensitive) {
  LogFieldSetup(ts).AddFromRawName(rawName, type, index, subindex, hierarchyDividers, leftToRight, leadingDivider,
                                   caseSensitive);
}
