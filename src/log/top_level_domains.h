// The built-in table of top-level domains: a country or kind of organisation for the
// last label of a host name.
#pragma once

#include <cstddef>

// The description of a lower-cased label of length bytes, or null when its first two
// letters are not in the table.
const char* TopLevelDomainDescription(const char* label, size_t length);
