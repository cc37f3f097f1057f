// The inline parts of LogEntry that read the field descriptions, for the per-line code
// that wants them without a call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/thread_struct.h"
#include "log/log_entry.h"
#include "log/log_entry_internal.h"  // the line views' epoch, for the scan's plain marks
#include "log/log_fields_info.h"

// A field whose values can be plain: not the date_time or page field (whose steps
// compute other values), and not one whose '+' means a space.
inline bool IsPlainValueField(const LogFieldsInfo* info, int64_t n) {
  return n != info->dateTime && n != info->page && !info->PlusMeansSpace(n);
}

// A value that needs no post-processing, only marking: of a field that allows it, not
// quoted, not empty, and no trailing blank to cut for a database build.
inline bool IsPlainValue(const ThreadStruct* ts, const LogFieldsInfo* info, int64_t n, const char* value,
                         size_t length) {
  return value[0] != '"' && value[0] != 0 && IsPlainValueField(info, n) &&
         (ts->useSQLDatabase == 0 || (length != 0 && value[length - 1] != ' '));
}

inline const char* LogEntry::RowFieldValue(ThreadStruct* ts, int64_t n) {
  return n < slotCount ? RowFieldValueInSlots(ts, n) : ComputeFieldValue(ts, n);
}

inline const char* LogEntry::RowFieldValueInSlots(ThreadStruct* ts, int64_t n) {
  const uint8_t set = setFlags[n];
  if (set != 0) {
    if (postProcessedFlags[n] != 0) return values[n];
    // The scan's token, plain as it stored it, under descriptions that still hold: only
    // marked (IsPlainValue would answer the same).
    if (set == kSetAsPlainToken && scanPlainEpoch_ == lineViews.epoch) {
      postProcessedFlags[n] = 1;
      return values[n];
    }
    // The descriptions as Fields gives them, once it has been asked on this line.
    const LogFieldsInfo* info = fieldsInfo_;
    if (info != nullptr && IsPlainValue(ts, info, n, values[n], valueLengths[n])) {
      postProcessedFlags[n] = 1;
      return values[n];
    }
  }
  return ComputeFieldValue(ts, n);
}

inline bool LogEntry::LineScanIsComplete(ThreadStruct* ts) {
  if (tokenStep_ != TokenStep::kScanner || scanPosition == nullptr || !scan.wholeLine || !scan.separator.empty())
    return false;
  Fields(ts)->EnsureTokenMap(ts);
  return index > ts->tokenMapHighestIndex;
}
