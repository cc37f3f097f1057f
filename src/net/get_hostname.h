// Host names and addresses: the test for a dotted IPv4 address, forward and blocking
// reverse lookups through the system resolver, and the machine's own host name and
// domain. Only IPv4 is handled; the first address of a name is the one used.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// True when the text is an IPv4 address in its plain dotted form: four decimal numbers
// 0-255 without leading zeros, joined by single dots ("999.1.2.3", "1.2.3." and
// "01.2.3.4" are not).
bool IsDottedQuad(const char* text);

// The first IPv4 address of the name as dotted text. A name without an address raises
// $lang_messages.ERROR_INVALID_HOSTNAME (param1 the name).
sstring LookUpHostAddress(ThreadStruct* ts, const char* hostname);

// A dotted address unchanged; any other text through LookUpHostAddress.
sstring ResolveHostnameToIP(ThreadStruct* ts, const char* host);

// The name of the address (lower case, without trailing blanks), or the address itself
// when the resolver has none or the current profile's network.never_look_up_ip_numbers
// is true.
sstring LookUpHostnameOfIPNumber(ThreadStruct* ts, const char* address);

// The machine's host name, or "(unresolvable)" when the system cannot tell it.
sstring GetLocalHostname(ThreadStruct* ts);

// The machine's domain with its leading dot ("." and the labels after the host's
// first one), or "" when the name has no domain or is itself an address.
sstring GetLocalDomainSuffix(ThreadStruct* ts);

// The host as a listener publishes it: a dotted address unchanged; a name without a dot
// gets the local domain, else becomes its address; a final "." after .com, .org, .net,
// .edu, .mil or .gov is removed.
sstring GetCanonicalHostname(ThreadStruct* ts, const char* host);
