// What a request-handler process learns from the request it serves: the request line
// and header lines (into the globals' request fields, internal.http_headers and the
// values the serving process passes along in headers of its own), the cookies, the
// variables of a POST body; and, for every process, the MIME type of a file name from
// the preferences' miscellaneous.mime_types, which also tells a static file request
// from a dynamic one.
//
// Header names are matched without regard to letter case, as HTTP defines them; the
// configuration keeps each under the name exactly as sent.
#pragma once

#include <string>

#include "core/sstring.h"
#include "net/mime_types.h"

class ThreadStruct;

// Reads the request line and the header lines of text (lines end at LF, a CR before it
// dropped; text after the last LF is not looked at). The request line gives the
// thread's requestMethod and the globals' requestPath; a request line without two
// blanks raises $lang_messages.ERROR_INVALID_HTTP_HEADER. Each header line
// "name: value" is stored as internal.http_headers.<name> (a name that cannot be one
// node name is not stored) and sets:
//   User-Agent -> userAgent, Host -> requestHost, X-Forwarded-Host ->
//   requestForwardedHost, Referer -> referrer, Source-IP -> clientAddress,
//   Stats-Server-IP -> serverHostname, Stats-Server-Port -> webServerPort,
//   Master-PID -> the master process id, VedIvuzidarInfoDir -> the data directory
//   (known from then on), Quorlin-CGI-Mode -> cgiMode, Cookie -> parse_cookies,
//   Authorization "Basic <base64 user:password>" -> internal.authorization_basic_username
//   and _password (any other scheme is ignored).
// The request fields are emptied first. The last five names are written only by the
// web server or the CGI front end, which drop any copy a client sent.
void ParseHTTPHeaders(ThreadStruct* ts, const std::string& text);

// The variables of a POST body: line ends around it are dropped, then the rest is read
// as a query (parse_post_query). An empty body has none.
void ParsePOSTBody(ThreadStruct* ts, const std::string& body);
// Pieces "name=value" joined by "&" into the globals' postVariables: the value with "+"
// as a blank and "%XX" decoded, the name as sent; a later piece of a name replaces the
// earlier one. Empty pieces and pieces with an empty name are skipped; a piece without
// "=" raises $lang_messages.ERROR_HTTP_POST_FORMAT.
void parse_post_query(ThreadStruct* ts, const std::string& text);
// Every "+" of text becomes a blank.
void plus_to_space(std::string& text);
// The value of a POST variable, or "" when the request has none of that name.
sstring get_post_variable(ThreadStruct* ts, const char* name);

// True when the path names a file the server sends itself: no "?" in it, and a listed
// extension (an empty type counts as listed).
bool is_static_file_request(ThreadStruct* ts, const char* path);

// The header text as it may appear in debug lines: the values of Authorization and
// Cookie header lines written as "<hidden>".
std::string HeadersForTrace(const std::string& headers);
