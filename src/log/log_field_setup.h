// Defining a log field from what a log format tells: the one way in which header lines,
// format strings and the numerical database fields add fields to the current profile.
//
// AddLogField writes log.fields.<name> and keeps two rules of the field model: a column
// position (index, subindex) belongs to one field only, and the profile has at most one
// field of type host and one of type page. While a profile is being created
// (profileCreationMode of the thread), the field also gets its database fields: its own,
// and the derived ones the system computes from it (dates, locations, browsers, search
// engines ...), each group once per thread context.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

// The node name under which a field of that name is stored: every "%" and "." becomes
// "_"; a language module that renames the field (FIELD_NAME_<name>) renames the node.
sstring LogFieldNodeName(ThreadStruct* ts, const char* name);

void AddLogField(ThreadStruct* ts, const char* name, const char* label, const char* type, int64_t index,
                 int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                 bool caseSensitive);

// Several fields defined in a row, as the columns of one header line are: the field list
// is read once when the object is made, and each field added then costs the same however
// many fields there are. Each Add is AddLogField; between two of them only this object
// may change the columns and types of log.fields.
class LogFieldSetup {
 public:
  explicit LogFieldSetup(ThreadStruct* ts);
  LogFieldSetup(const LogFieldSetup&) = delete;
  LogFieldSetup& operator=(const LogFieldSetup&) = delete;

  // The field's node name (LogFieldNodeName of the name).
  std::string Add(const char* name, const char* label, const char* type, int64_t index, int64_t subindex,
                  const char* hierarchyDividers, bool leftToRight, bool leadingDivider, bool caseSensitive);
  // AddLogFieldFromRawName.
  std::string AddFromRawName(const char* rawName, const char* type, int64_t index, int64_t subindex,
                             const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                             bool caseSensitive);

 private:
  struct Column {
    int64_t index = 0;
    int64_t subindex = 0;
    bool operator==(const Column& other) const { return index == other.index && subindex == other.subindex; }
  };
  struct ColumnHash {
    size_t operator()(const Column& c) const {
      return std::hash<int64_t>()(c.index) * 31 + std::hash<int64_t>()(c.subindex);
    }
  };
  void Forget(ConfigNode* field);
  void Remember(ConfigNode* field, Column column, const std::string& type);

  ThreadStruct* ts;
  ConfigNode* fields;
  // Every field's column and type as they now stand; the fields of each column other
  // than 0/0 (which claims nothing); the fields of the two types a profile has once.
  std::unordered_map<ConfigNode*, std::pair<Column, std::string>> known;
  std::unordered_map<Column, std::vector<ConfigNode*>, ColumnHash> byColumn;
  std::vector<ConfigNode*> hostFields, pageFields;
};

// The same for a name taken from the data: made safe first (NormalizeLogFieldName), and
// labelled by GetLogFieldLabel.
void AddLogFieldFromRawName(ThreadStruct* ts, const char* rawName, const char* type, int64_t index,
                            int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                            bool caseSensitive);
