// Derived field rules whose lookups are not built yet: the location fields, the referrer
// and search fields, and the visitor and request fields. Until each rule is built it
// stores nothing, so its fields read "(empty)". Each rule moves to the file of its
// lookups when that is built.

#include "log/log_entry.h"

void LogEntry::ComputeDomainDescriptionField(ThreadStruct*) {}
void LogEntry::ComputeLocationFields(ThreadStruct*) {}
void LogEntry::ComputeOrganizationField(ThreadStruct*) {}
void LogEntry::ComputeISPField(ThreadStruct*) {}
void LogEntry::ComputeDomainField(ThreadStruct*) {}
void LogEntry::ComputeReferrerDescriptionField(ThreadStruct*) {}
void LogEntry::ComputeSearchFields(ThreadStruct*) {}
void LogEntry::ComputeFileTypeField(ThreadStruct*) {}
void LogEntry::ComputeScreenFields(ThreadStruct*) {}
void LogEntry::ComputeSpiderField(ThreadStruct*) {}
void LogEntry::ComputeWormField(ThreadStruct*) {}
void LogEntry::ComputeUserAgentFields(ThreadStruct*) {}

