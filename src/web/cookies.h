// The cookies a request carried.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// Splits the text of a Cookie header at every "; " into pieces "name=value" (cut at the
// first "="; a piece without "=" is skipped; nothing is decoded) and keeps each in the
// thread's requestCookies and as volatile.cookies.<name>, a later cookie of a name
// replacing the earlier one. A name that cannot be one node name is kept in
// requestCookies only.
void parse_cookies(ThreadStruct* ts, const char* header);

// Adds a Set-Cookie line to the thread's responseExtraHeaders:
//   Set-Cookie: <name>=<value>; path=<path>; [expires=<expiry>; ]HttpOnly; [Secure; ]SameSite=Lax[; domain=<domain>]
// Secure when the server is configured for HTTPS; a domain only when GetCookieDomain
// gives one. The cookie is recorded as internal.cookies.<name> (name, cookie_value,
// path, expires when given, header_line: the line up to the flags, without the domain).
// A name that is not a plain token, or a name, value, path or expiry holding a control
// character, ";" or ",", raises $lang_messages.ERROR_INVALID_COOKIE: such a text could
// add header lines or cookie attributes of its own.
void SetCookie(ThreadStruct* ts, const char* name, const char* value, const char* path, const char* expiry);

// The domain of the cookies the server sends: server.cookie_domain when set; otherwise
// "" (a host-only cookie, which browsers keep for the host they asked). The request's
// own Host and X-Forwarded-Host never choose it.
sstring GetCookieDomain(ThreadStruct* ts);

// The cookie text is safe in a header line: no control character, ";" or ",". A name
// must also be a non-empty token without blanks or "=".
bool IsSafeCookieText(const char* text, bool isName);

// The saved-login cookie of the login form: with the request variable
// cgionly_savepasswordcookie "true", the user name of cgionly_authentication_username
// is kept a year in "vizizirovadsavedusername"; with "false", a kept one is expired.
// The password is never kept in a cookie: an old "vizizirovadsavedpassword" is expired.
void set_saved_login_cookies(ThreadStruct* ts);
