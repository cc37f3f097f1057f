// TaskLog: the file "TaskLog" in the data directory, the audit trail of every process:
// one line per event (task begin and end, results, warnings, errors, server starts,
// scheduled runs). Each line is the local date "%Y/%m/%d", a tab, the local time
// "%H:%M:%S", then seven fields, each after a tab: the event, the action, the profile,
// the client address, the source file and line of an error, and the message. An empty
// field is written "-", any other through QuoteTaskLogField, so that no value can
// break a line or its columns. A line is appended with one write to a descriptor opened
// for appending, so lines of several processes and threads never mix.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Appends one line. A data directory where the file cannot be opened loses the line
// silently; a short write raises "Error writing TaskLog line: " + the system's error
// text. The line also goes to Messages.log when message logging is on.
void TaskLog(ThreadStruct* ts, const sstring& event, const sstring& action,
             const sstring& profile, const sstring& clientAddress, const sstring& source,
             const sstring& line, const sstring& message);

// The field as written: '"' -> "%22", '#' -> "%23", CR -> "%0D", LF -> "%0A", TAB ->
// "%09"; the result is enclosed in double quotes when the value held a blank, an
// apostrophe or a tab, or is empty.
sstring QuoteTaskLogField(ThreadStruct* ts, const sstring& value);

// The usual fields of a task-log line: the command-line action, the current profile's
// name (empty without a profile) and the client address of the request being served
// ("unknown" for a command-line run).
sstring TaskLogAction(ThreadStruct* ts);
sstring TaskLogProfileName(ThreadStruct* ts);
sstring TaskLogRemoteHost(ThreadStruct* ts);

// Records the result of a database action: ts->actionResult, <directory>/lastoperation
// (written whole, no line end; a file that cannot be written is skipped) and a RESULT
// line in the task log.
void SetActionResult(ThreadStruct* ts, const sstring& directory, const sstring& text);
