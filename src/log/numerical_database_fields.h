// The numerical database fields of a new profile (counts, sums, maxima ...): the
// definitions under database.numerical_fields that the profile-creation options choose
// become fields of database.fields, when the log data they need is there.
#pragma once

class ThreadStruct;
class ConfigNode;

// Runs once while a profile is created, after its log fields are in place; works on the
// current profile. options: the profile-creation options, whose numerical_fields group
// holds a boolean per definition (true chooses it) and whose track_host "individually"
// keeps every host in the host database field.
void SetUpNumericalDatabaseFields(ThreadStruct* ts, ConfigNode* options);
