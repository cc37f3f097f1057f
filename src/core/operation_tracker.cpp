/*
 * Turns a long loop's position into debug lines and a progress percentage. The constructor fixes
 * the range and start time, Update passes a position to Report once it reaches the next report
 * position, and Report measures speed both since the last report and since the start. The
 * destructor writes the total time, but leaves the progress percentage at its last reported value.
 */
#include "core/operation_tracker.h"

#include <cstdio>
#include <ostream>
#include <string>

#include "core/runtime_services.h"
#include "core/thread_struct.h"
#include "core/utilities.h"

namespace {

const int kOperationDebugCategory = 23;  // "Q"

std::ostream* TrackerDebug(ThreadStruct* ts) {
  return ts->DebugLine(kOperationDebugCategory);
}

}  // namespace

OperationTracker::OperationTracker(ThreadStruct* context, const sstring& operationName,
                                   const sstring& positionUnits, const sstring& rateUnitText,
                                   int64_t start, int64_t end, int64_t interval,
                                   const char* key, bool resetTemps, bool expireEntries,
                                   bool beVerbose)
    : ts(context),
      name(operationName),
      units(positionUnits),
      rateUnits(rateUnitText),
      startPosition(start),
      endPosition(end),
      reportInterval(interval),
      nextReportPosition(interval),
      lastReportPosition(start),
      progressKey(key),
      resetTempStrings(resetTemps),
      expireCollectedEntries(expireEntries),
      verbose(beVerbose) {
  startTime = lastReportTime = MicrosecondClock();
  // Governs only the beginning and closing lines; Report writes its performance lines without
  // testing it.
  if (verbose) {
    if (std::ostream* d = TrackerDebug(ts)) *d << "Beginning operation: '" << name << "'\n";
  }
  if (progressKey != nullptr && ts->progressMeter != nullptr)
    GetRuntimeServices().SetProgressSubstepPercent(ts->progressMeter, ts, progressKey, "0.00");
}

OperationTracker::~OperationTracker() {
  if (!verbose) return;
  if (std::ostream* d = TrackerDebug(ts)) {
    *d << "Done with operation '" << name
       << "'; total time: " << (MicrosecondClock() - startTime) / 1000000 << "s\n";
  }
}

sstring OperationTracker::PercentText(int64_t position) const {
  double total = static_cast<double>(endPosition - startPosition);
  // Measured from the start, not from zero: with a range of 200 to 1000, position 500 gives 300 *
  // 100 / 800, "37.50". The zero test avoids a division by zero.
  double percent = total == 0 ? 100.0 : static_cast<double>(position - startPosition) * 100.0 / total;
  char text[64];
  snprintf(text, sizeof(text), "%2.2f", percent);
  return sstring(text);
}

int64_t OperationTracker::Rate(int64_t positions, int64_t microseconds) {
  if (microseconds <= 0) return 0;
  // Multiplying as doubles keeps a large count from overflowing int64_t; the cast drops the
  // fraction. 500 positions in 250000 microseconds give 2000.
  return static_cast<int64_t>(static_cast<double>(positions) * 1000000.0 /
                              static_cast<double>(microseconds));
}

void OperationTracker::Report(int64_t position) {
  int64_t now = MicrosecondClock();
  sstring percent = PercentText(position);
  if (std::ostream* d = TrackerDebug(ts)) {
    *d << name << " performance [thread" << ts->subprocessNumber
       << "]: " << Rate(position - lastReportPosition, now - lastReportTime) << " current "
       << rateUnits << "; " << Rate(position - startPosition, now - startTime) << " avg "
       << rateUnits << " (" << units << " " << std::to_string(position - startPosition) << " of "
       << std::to_string(endPosition - startPosition) << "; " << percent << "% done)\n";
  }
  // Moved on only after the line above has used the old values for its current rate.
  lastReportPosition = position;
  lastReportTime = now;
  // Counted from the position reached, so a jump over several intervals gives one report: with an
  // interval of 1000, a report at 3500 sets the next at 4500.
  nextReportPosition = position + reportInterval;
  if (progressKey != nullptr && ts->progressMeter != nullptr)
    GetRuntimeServices().SetProgressSubstepPercent(ts->progressMeter, ts, progressKey, percent);
  // This runs inside Update, so a loop that asks for it must not keep temporary strings across
  // that call.
  if (resetTempStrings) ts->ResetTempStrings();
  if (expireCollectedEntries) GetRuntimeServices().ExpireCollectedEntries(ts, false, true);
}
