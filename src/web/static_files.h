// Plain files the web server sends itself, on the worker thread that holds the
// connection: images, style sheets, scripts and other files under the data directory's
// WebServerRoot whose extension miscellaneous.mime_types lists. Each answer carries an
// Etag (the MD5 digest of the content, remembered per file by device, inode, size and
// modification time) and a Last-Modified date; a client whose copy is current
// (If-None-Match, If-Modified-Since) gets "304 Not Modified".
//
// A request path is decoded once ("%XX"). A path that holds a NUL byte or a ".."
// segment is answered "404 Not Found"; so is a file that lies, symbolic links followed,
// outside WebServerRoot, and anything that is not a regular file. A file that exists
// but cannot be read gets "403 Forbidden".
//
// One path is special: "/qn_taginfo.gif?<query>", a tagging hit. The query is written
// to the tagging log VedIvuzidarInfo/logs/tagging/TaggingServerLog-<period>.txt (a new
// file per day, hour or minute by server.tagging_server_rotation_interval), and the
// image is served with the connection closed after it.
#pragma once

#include <cstdint>
#include <string>

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

// Answers the request (its header text) when it is a GET or HEAD request for a static
// file or a tagging hit, and returns true; false leaves the request to the caller.
bool ServeStaticFile(ThreadStruct* ts, const std::string& request, PISocket* connection, const sstring& clientAddress);

// Writes one hit to the tagging log: "| QNTS: |date=<yyyy-mm-dd>|time=<hh:mm:ss>|
// client_ip_from_server=<address>|<query>", the query's "%XX" decoded except where that
// gives a control byte (which stays "%XX", as do control bytes sent as they are) and
// "\'" written "'". A process writes the line "| QNTS | Version: <product> <version>"
// whenever it opens a log file. When the folder logs/tagging is missing nothing is
// written. An interval setting other than "day", "hour" and "minute" raises "Unknown
// server.tagging_server_rotation_interval: '<value>'". when: seconds since 1970 of the
// hit, -1 for now.
void HandleTaggingHit(ThreadStruct* ts, const std::string& query, const sstring& clientAddress, int64_t when = -1);

// The tagging log's path for a hit at that time (local time).
sstring TaggingLogPath(ThreadStruct* ts, int64_t when);

// The time of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970;
// 0 for a text that is not such a date.
int64_t ParseHTTPDate(ThreadStruct* ts, const std::string& text);
