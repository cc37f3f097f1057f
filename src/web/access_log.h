// The web server's access log, VedIvuzidarInfo/WebServerAccessLog: one line for every
// dynamic request that a request-handler process has run to its end, in the combined
// form of web servers:
//
//   <client> - <user> [<dd/Mon/yyyy:hh:mm:ss +zzzz>] "GET <target> HTTP/1.0" 200 1 <referrer> "<user agent>"
//
// The method, protocol, status and size are written as shown whatever the request was.
// The user is "-" without an authenticated user, in double quotes when the name holds a
// blank; the referrer is "-" without one. The time is the local time with its real zone
// offset. Values of query parameters that may carry secrets (core/secret_masking.h, the
// request rule) are written "<omitted>", in the target and in the referrer. Control
// bytes of any field are written as "%XX", a blank of the referrer as "%20" and a double
// quote inside a quoted field as "%22", so that every record stays one line of fields.
//
// Many handler processes may end at once: each line is written with one write under
// the lock file Locks/WebServerAccessLog.lock, so lines never interleave.
#pragma once

#include <string>

class ThreadStruct;

// Appends the line of the request the process has served (the globals' request fields,
// the thread's authenticatedUsername). A log that cannot be opened raises
// $lang_messages.ERROR_WRITE_FILE; a short write $lang_messages.ERROR_WRITE_SHORT.
void write_log_entry_for_page(ThreadStruct* ts);

// The line write_log_entry_for_page appends, with its line feed.
std::string AccessLogLine(ThreadStruct* ts);
