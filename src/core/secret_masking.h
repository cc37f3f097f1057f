// One rule for the values that are never shown: in Messages.log, debug lines and error
// texts an option that names a secret keeps its name, and its value is written as
// "<hidden>".
//
// A name names a secret when it holds, in any case, "password", "passwd", "passphrase",
// "secret" or "token" (a query name is decoded first, so "pass%77ord" is caught too).
// The values masked are:
//   - the argument after an option word "-<name>" (the dash may be missing, as option
//     pairs allow), also the word after it inside one CGI argument joined by "+";
//   - the value of "<name>=<value>", also of every pair of a query joined by "&".
//
// The parameters of requests that reach logs (the web server's access log) are masked
// by a wider rule: web forms name passwords and their checksums in short forms ("lpw",
// "authpass"), so a request parameter names a secret when it names one by the rule
// above, or holds "pass", "pw", "auth" or "checksum" in any case.
#pragma once

#include <set>
#include <vector>

#include "core/sstring.h"

// What a masked value is written as.
extern const char* const kHiddenValue;

// True when an option or parameter of that name carries a secret.
bool NamesSecret(const char* name);
// True when a request parameter of that name may carry a secret (the wider rule).
bool NamesRequestSecret(const char* name);

// The text with the values of secret "name=value" pairs (pairs joined by "&") hidden;
// a text without "=" is returned unchanged.
sstring MaskSecretText(const char* text);

// A request target or URL with the values of the pairs of its query (the text after its
// first "?", pairs joined by "&") that NamesRequestSecret picks written as hidden; the
// path before the "?" is kept. A query pair ends at "&" or "#".
sstring MaskRequestTargetSecrets(const char* target, const char* hidden = kHiddenValue);

// The arguments as they may be shown: those whose index is in secretIndexes, values
// that follow a secret option, and the values of secret pairs hidden.
std::vector<sstring> MaskSecretArguments(const std::vector<sstring>& arguments,
                                         const std::set<size_t>& secretIndexes = std::set<size_t>());
