// OperationTracker: progress of a long loop (database build, sort, table scan, page
// flush). The operation makes one on its stack and feeds it its position as often as it
// likes; at fixed steps of the position the tracker updates the task's progress
// percentage, writes a performance line (debug category Q) and, when asked, reclaims the
// thread's temporary strings or finishes expired collected log entries.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;

class OperationTracker {
 public:
  // progressKey names the progress substep whose percentage stays current (or null).
  OperationTracker(ThreadStruct* ts, const sstring& name, const sstring& units,
                   const sstring& rateUnits, int64_t startPosition, int64_t endPosition,
                   int64_t reportInterval, const char* progressKey, bool resetTempStrings,
                   bool expireCollectedEntries, bool verbose);
  ~OperationTracker();
  OperationTracker(const OperationTracker&) = delete;
  OperationTracker& operator=(const OperationTracker&) = delete;

  // Below the next report position this is one comparison.
  void Update(ThreadStruct* ts, int64_t position) {
    if (position < nextReportPosition) return;
    Report(position);
  }

  // The percentage text of a position, "%2.2f" ("37.50"); a range of zero length is
  // complete ("100.00").
  sstring PercentText(int64_t position) const;
  // The whole number of positions per second between two points; 0 when no time passed.
  static int64_t Rate(int64_t positions, int64_t microseconds);

  ThreadStruct* ts;
  sstring name;
  sstring units;
  sstring rateUnits;
  int64_t startPosition;
  int64_t endPosition;
  int64_t reportInterval;
  int64_t nextReportPosition;
  int64_t startTime;
  int64_t lastReportTime;
  int64_t lastReportPosition;
  const char* progressKey;
  bool resetTempStrings;
  bool expireCollectedEntries;
  bool verbose;

 private:
  void Report(int64_t position);
};
