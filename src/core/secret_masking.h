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
#pragma once

#include <set>
#include <vector>

#include "core/sstring.h"

// What a masked value is written as.
extern const char* const kHiddenValue;

// True when an option or parameter of that name carries a secret.
bool NamesSecret(const char* name);

// The text with the values of secret "name=value" pairs (pairs joined by "&") hidden;
// a text without "=" is returned unchanged.
sstring MaskSecretText(const char* text);

// The arguments as they may be shown: those whose index is in secretIndexes, values
// that follow a secret option, and the values of secret pairs hidden.
std::vector<sstring> MaskSecretArguments(const std::vector<sstring>& arguments,
                                         const std::set<size_t>& secretIndexes = std::set<size_t>());
