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

#include "core/sstring.h"

class ThreadStruct;

// The node name under which a field of that name is stored: every "%" and "." becomes
// "_"; a language module that renames the field (FIELD_NAME_<name>) renames the node.
sstring LogFieldNodeName(ThreadStruct* ts, const char* name);

void AddLogField(ThreadStruct* ts, const char* name, const char* label, const char* type, int64_t index,
                 int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                 bool caseSensitive);

// The same for a name taken from the data: made safe first (NormalizeLogFieldName), and
// labelled by GetLogFieldLabel.
void AddLogFieldFromRawName(ThreadStruct* ts, const char* rawName, const char* type, int64_t index,
                            int64_t subindex, const char* hierarchyDividers, bool leftToRight, bool leadingDivider,
                            bool caseSensitive);
