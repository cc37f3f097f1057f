// The cookies a request carried.
#pragma once

class ThreadStruct;

// Splits the text of a Cookie header at every "; " into pieces "name=value" (cut at the
// first "="; a piece without "=" is skipped; nothing is decoded) and keeps each in the
// thread's requestCookies and as volatile.cookies.<name>, a later cookie of a name
// replacing the earlier one. A name that cannot be one node name is kept in
// requestCookies only.
void parse_cookies(ThreadStruct* ts, const char* header);
