// Pieces shared by the files of the log entry, the token scanner and the log filters.
// Not for code outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_entry.h"
#include "log/log_filters.h"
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

// Debug categories: letter p (parsing and derived fields), f (filters, log/log_filters.h),
// F (filter code).
constexpr int kParsingDebugCategory = 8;
constexpr int kFilterCodeDebugCategory = 7;

// When the category is on: one debug line with the expansion of the message key (its
// parameters set before), followed by tail as it is. Outside text goes into tail or
// into the parameters, never into the key, so that it is shown and never run.
void WriteLogDebugMessage(ThreadStruct* ts, int category, const char* key, const std::string& tail = "");

class LogFieldsInfo;
class ConfigNodeCache;

// The descriptions and options that every log line reads (the log field descriptions,
// the database field descriptions and the log format options), found current together
// at one stamp of the current profile. A line checks once, at its first use of them,
// that the profile still has that stamp and the thread the same caches: while that
// holds, every view and every plan made from them holds too, and the line's steps
// trust them without checking each again. An entry trusts them while its viewsEpoch_
// is the thread's epoch. Whatever may change the configuration on this thread in the
// middle of a line moves the epoch on, so that the line's next use checks again: filter
// code (before and after it runs; nothing is trusted while it runs), and the making of
// a plan anew (whose look-ups may add a log field). A change made by another thread is
// seen by the next line, as a per-line look-up sees it.
struct LineViews {
  // The entries that trust the views hold this epoch; a new one is never an earlier
  // one's of any thread, so that an entry that changes threads trusts nothing it took.
  uint64_t epoch = ~uint64_t{0};
  bool taken = false;
  int filterDepth = 0;  // filter code running on this thread (nested)
  const ThreadStruct* owner = nullptr;
  // The owner while the views are taken and no filter code runs, null otherwise: the
  // per-line check tests the three at once.
  const ThreadStruct* trustedOwner = nullptr;
  const GlobalsStruct* globals = nullptr;
  ProfileStampMark mark;
  LogFieldsInfo* fields = nullptr;
  const void* databaseFieldsInfo = nullptr;  // the globals' descriptions as taken
  ConfigNodeCache* databaseFields = nullptr;
  ConfigLogFormatOptionsCache* formatOptions = nullptr;
  // The log processing options when they too were current at mark, else null (and looked
  // up as before).
  ConfigLogProcessingOptionsCache* processingOptions = nullptr;
};
extern constinit thread_local LineViews lineViews;

// Ends the trust every entry has taken on this thread: the next use checks again.
void MoveLineViewsOn();

// Filter code runs for the scope: nothing is trusted during it, nor after it without a
// check.
class FilterCodeScope {
 public:
  FilterCodeScope() {
    lineViews.filterDepth++;
    lineViews.trustedOwner = nullptr;
    MoveLineViewsOn();
  }
  ~FilterCodeScope() {
    if (--lineViews.filterDepth == 0 && lineViews.taken) lineViews.trustedOwner = lineViews.owner;
    MoveLineViewsOn();
  }
  FilterCodeScope(const FilterCodeScope&) = delete;
  FilterCodeScope& operator=(const FilterCodeScope&) = delete;
};

// (A line that found them not to hold tries again only in another epoch.)
inline bool LogEntry::ViewsCurrent(ThreadStruct* ts) {
  const uint64_t epoch = lineViews.epoch;
  return viewsEpoch_ == epoch || (viewsTried_ != epoch && TakeLineViews(ts));
}

inline ConfigLogProcessingOptionsCache* LogEntry::ProcessingOptions(ThreadStruct* ts) {
  if (processingOptions_ != nullptr) return processingOptions_;
  // (The views as this line trusts them already; taking them is left to the look-up.)
  if (viewsEpoch_ == lineViews.epoch && lineViews.processingOptions != nullptr)
    return processingOptions_ = lineViews.processingOptions;
  return TakeProcessingOptions(ts);
}

inline bool LogEntry::ParsingDebug(ThreadStruct* ts) {
  if (parsingDebug_ < 0) parsingDebug_ = ts->GetDebugStream(kParsingDebugCategory) != nullptr ? 1 : 0;
  return parsingDebug_ != 0;
}
