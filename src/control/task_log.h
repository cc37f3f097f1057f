// TaskLog: the file "TaskLog" in the data directory, one line per task event (errors,
// warnings). Each line is the local date "%Y/%m/%d", a tab, the local time "%H:%M:%S",
// then seven fields, each after a tab, an empty field written as "-". The first field
// is the event. A line is appended with one write, so lines of several processes never
// mix.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Appends one line. A failed write raises "Error writing TaskLog line: " + the system's
// error text.
void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& field2,
             const sstring& field3, const sstring& field4, const sstring& field5,
             const sstring& field6, const sstring& field7);

// The usual fields of a task-log line: the command-line action, the current profile's
// name (empty without a profile) and the remote host of the request being served
// ("local" outside a request; requests are not recorded yet).
sstring TaskLogAction(ThreadStruct* ts);
sstring TaskLogProfileName(ThreadStruct* ts);
sstring TaskLogRemoteHost(ThreadStruct* ts);
