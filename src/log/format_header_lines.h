// Header lines that describe the columns of the log data that follows them: W3C
// ("#Fields:" and "# Date<TAB>Time"), WebSTAR ("!!LOG_FORMAT"), Netscape ("format="),
// the Check Point exports (FW1NG, whose first line begins with "Number" in double quotes,
// and FW1, "num" and a separator) and the title row of CSV data.
//
// The log reader recognises such a line and, unless the profile's
// log.format.ignore_format_lines is true, hands it over with its kind. The line becomes
// the profile's parsing settings (field separator, date and time formats, quoting) and
// its log fields, each at its column; every later line of the data is split by those
// settings. The accepted line is kept in the database directory as
// last_format_line.txt, so that an update which reads only new data still knows the
// columns.
#pragma once

class ThreadStruct;

// kind: "W3C", "WebSTAR", "Netscape", "FW1NG", "FW1", "CSV" or "CSV GENERIC" (any other
// is an internal error). line: the header line without its line end. Works on the
// current profile, which must be set. A W3C line equal to the last one accepted on the
// thread changes nothing.
void ParseLogFormatHeaderLine(ThreadStruct* ts, const char* line, const char* kind);
