// Pieces shared by the files of the log entry, the token scanner and the log filters.
// Not for code outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_option_caches.h"

class ThreadStruct;

// Bytes past a line's terminating NUL that the line buffer keeps readable (and zero):
// the token scanner reads sixteen bytes at a time from any place up to the terminator,
// and marks the line in 64-byte words, the one that holds the terminator read whole.
constexpr size_t kLineReadSlack = 64;

// The bytes of a slot's value buffer when the slot is made. A buffer only grows, so
// every slot holds a text shorter than this whatever it held before.
constexpr uint64_t kLeastValueCapacity = 50;

// Whether the token scanner takes its shortcuts for the common shapes of tokens (on; the
// tests and the fuzz target turn them off to hold the shortcuts to the general scanner).
extern bool gTokenScannerShortcuts;
// Whether the shortcut for the combined layout finds the tokens' ends from the line's
// marks (on; the tests turn it off to hold it to the search from each token's start).
extern bool gTokenScannerLineMarks;

// Debug categories: letter p (parsing and derived fields), f (filters), F (filter code).
constexpr int kParsingDebugCategory = 8;
constexpr int kFilterDebugCategory = 6;
constexpr int kFilterCodeDebugCategory = 7;

// When the category is on: one debug line with the expansion of the message key (its
// parameters set before), followed by tail as it is. Outside text goes into tail or
// into the parameters, never into the key, so that it is shown and never run.
void WriteLogDebugMessage(ThreadStruct* ts, int category, const char* key, const std::string& tail = "");
