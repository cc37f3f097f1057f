// The usage report (action talkback): a database build started it with the facts of the
// build (volatile.talkback_profile, talkback_log_entries_accepted,
// talkback_build_duration, talkback_build_error). It sends them, with the profile's log
// formats, log source types and database type and the program's version and platform,
// in one GET of "/cgi-bin/talkback.pl?..." to the usage-report server, once per profile:
// afterwards talkback/profiles/<profile>/talkback_sent.cfv holds "true".
//
// Nothing is sent unless the preference miscellaneous.talkback is on (it ships off) and
// miscellaneous.talkback_server names the server; the report holds only those facts,
// never paths, host names or log data. Every failure ends the action quietly (recorded
// as every raised error is), without the marker, so a later build tries again.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

// The action handler; returns normally in every case.
void talkback(ThreadStruct* ts);

// After a database build (or its failure): when miscellaneous.talkback is on, starts this
// program in the background to run the action for the current profile with the build's
// facts. Nothing raised while starting it reaches the caller.
void StartUsageReport(ThreadStruct* ts, bool buildFailed, int64_t buildStartSeconds);

// The request path of the report for the profile (raises when the profile, its record
// or one of its entries is missing). Every value is URL-encoded.
sstring TalkbackRequestPath(ThreadStruct* ts, const sstring& profile);

// A query value with every byte but letters, digits, "-", ".", "_" and "~" written %XX.
sstring EncodeQueryValue(const sstring& value);
