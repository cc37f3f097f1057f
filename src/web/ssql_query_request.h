// The /ssqlquery endpoint: another server of the system (the multi-profile merge table)
// runs a read-only SSQL query on one of this server's profiles and reads the result rows
// while they are produced.
//
// Request:  GET /ssqlquery?p=<profile>&q=<query> HTTP/1.0
//           Authorization: Bearer <secret>
// p and q are percent-decoded once ("%XX"; a "+" stays a plus, so a client may encode
// every byte outside the unreserved set, and "%20" is a blank as before). The caller
// must present the shared secret of the preference security.ssql_query_secret (stored
// plain or scrambled); while it is empty no caller is accepted. The profile must be the
// name of an existing profile, and the query one SELECT statement.
//
// Refusals, each a complete small reply with the connection closed: 403 without the
// secret and for statements other than SELECT, 400 for a malformed URL (no p, no q, a
// NUL byte, a profile name that cannot be one, a query that does not parse), 404 for a
// profile that does not exist.
//
// Reply: "HTTP/1.0 200 OK", "Content-type: text/plain", "Connection: close", an empty
// line, then frames, each written as soon as the query's process has printed its line:
//   "<n>\r\n<line>\r\n"    one non-empty output line of the query (n its length, n > 0);
//                           the first is "HEADER:" and the result columns
//   "0\r\n\r\n"            the end: the query ran to its end and every row was sent
//   "-<n>\r\n<text>\r\n"   the end of a query that failed, text its error message
// A reply that ends without one of the last two was cut short.
//
// The query runs in a child process of the program (action esq with
// volatile.metaprofile, started with an argument vector: no shell sees the texts).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/sstring.h"

class ThreadStruct;
class PISocket;

// Answers the request when its header text begins with "GET /ssqlquery?" and returns
// true; false otherwise.
bool HandleSSQLQueryRequest(ThreadStruct* ts, const std::string& request, PISocket* connection,
                            const sstring& clientAddress);

// Relays the output of child, read from readFd (which it closes), to the connection as
// frames (see above) until the output ends, then reaps the child and writes the end
// frame or, when the child failed, the error frame: its text is what the child printed
// as its error ("#### " lines and what follows them), or its exit status. Lines that
// begin with "#### " are held back until the child's end shows whether they are an
// error (at most 1 MiB; beyond that they are rows). When the client goes away the
// child is stopped. False when the connection failed.
bool RelayFramedOutput(ThreadStruct* ts, PISocket* connection, int readFd, pid_t child);

// The program run for each query: empty (the default) for this program itself; tests
// name the built program, since their own is a test runner.
void SetSSQLQueryProgram(const std::string& path);
