#include "log/log_entry.h"
#include "log/log_entry_inline.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/config_node.h"
#include "config/config_node_cache.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/text_bytes.h"
#include "core/thread_struct.h"
#include "log/database_fields_view.h"
#include "log/log_entry_internal.h"
#include "log/log_fields_info.h"
#include "log/log_option_caches.h"

namespace {

constexpr uint64_t kInitialTokenCapacity = 100;

const char kEmptyValue[] = "(empty)";

// The most decimal digits (at most 15) whose every value fits a signed integer of the
// column's bits, as ReadPlainLogInteger checks it (0 or 64 and more: no limit but its own).
uint8_t PlainDigitsThatFit(int32_t bits) {
  const uint64_t largest = bits > 0 && bits < 64 ? (uint64_t{1} << (bits - 1)) - 1 : ~uint64_t{0};
  uint8_t digits = 0;
  uint64_t all9 = 9;  // the largest value of digits + 1 digits
  while (digits < 15 && all9 <= largest) {
    digits++;
    all9 = all9 * 10 + 9;
  }
  return digits;
}

// Whether text[0 .. length) are all decimal digits and text[length] is NUL, for a length
// of 1 to 15 and a text with sixteen bytes readable: ReadPlainLogInteger's test of its
// bytes, on one load.
inline bool ArePlainDigitsIn16(const char* text, size_t length) {
#if defined(__SSE2__)
  if (length == 0 || length > 15) return false;
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
  // Signed compares: a byte of 0x80 or more is below '0'.
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const unsigned digitMask = static_cast<unsigned>(_mm_movemask_epi8(digits));
  const unsigned zeroMask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  const unsigned want = (1u << length) - 1;
  return (digitMask & want) == want && ((zeroMask >> length) & 1u) != 0;
#else
  (void)text;
  (void)length;
  return false;
#endif
}

// ERROR_INTERNAL_MISC naming the place in this file.
[[noreturn]] void RaiseInternalMisc(ThreadStruct* ts, int line) {
  SetErrorParameter(ts, 1, sstring((std::string("log_entry:") + std::to_string(line)).c_str()));
  RAISE_MESSAGE(ts, "$lang_messages.ERROR_INTERNAL_MISC");
}

template <typename T>
T* GrowArray(ThreadStruct* ts, T* array, int64_t count, const char* first, const char* again) {
  size_t bytes = sizeof(T) * static_cast<size_t>(count > 0 ? count : 1);
  void* block = array == nullptr ? MM_ALLOCATE(ts, bytes, first) : MM_REALLOCATE(ts, array, bytes, again);
  return static_cast<T*>(block);
}

// The log field and database field descriptions a piece of worked-out knowledge was
// taken from. A change anywhere under log.fields or database.fields gives those nodes a
// new stamp (and another profile has other nodes), so knowledge that still fits them
// holds; else it is worked out again.
struct DescriptionsStamp {
  const LogFieldsInfo* logFields = nullptr;
  const ConfigNode* logFieldsNode = nullptr;
  uint64_t logFieldsStamp = 0;  // 0: nothing taken yet
  const ConfigNodeCache* databaseFields = nullptr;
  const ConfigNode* databaseFieldsNode = nullptr;
  uint64_t databaseFieldsStamp = 0;
  // The line views' epoch in which the stamps were last found to fit (0: none).
  uint64_t viewsEpoch = 0;

  // The stamps were noted as observed when taken (Take reads them through load), so any
  // change since has given the node a newer one: comparing needs only a Peek.
  bool Fits(const LogFieldsInfo* info, const ConfigNodeCache* fields) const {
    if (logFields != info || databaseFields != fields || logFieldsStamp == 0) return false;
    if (info->cachedNode != logFieldsNode || info->cachedNode->generation.Peek() != logFieldsStamp) return false;
    if (fields == nullptr) return true;
    return fields->cachedNode == databaseFieldsNode && fields->cachedNode->generation.Peek() == databaseFieldsStamp;
  }
  // Fits for an entry that trusts the line views (trusted) or not: the views hold the
  // same descriptions all through their epoch, so one fit in it answers for the rest.
  bool FitsFor(bool trusted, const LogFieldsInfo* info, const ConfigNodeCache* fields) {
    if (trusted && viewsEpoch == lineViews.epoch) return true;
    if (!Fits(info, fields)) return false;
    if (trusted) viewsEpoch = lineViews.epoch;
    return true;
  }
  void Take(const LogFieldsInfo* info, const ConfigNodeCache* fields) {
    logFields = info;
    logFieldsNode = info->cachedNode;
    logFieldsStamp = info->cachedNode->generation.load();
    databaseFields = fields;
    databaseFieldsNode = fields != nullptr ? fields->cachedNode : nullptr;
    databaseFieldsStamp = fields != nullptr ? fields->cachedNode->generation.load() : 0;
    viewsEpoch = 0;
    // Making what the stamps guard may have added a log field: no entry trusts the
    // views it took before without a check.
    MoveLineViewsOn();
  }
};

// The log field behind each database field, found the first time a row asks for it.
// An entry is used by one thread at a time, and a thread reads one profile at a time.
struct DatabaseFieldSources {
  static constexpr int64_t kNotFound = -2;
  DescriptionsStamp stamp;
  int64_t fieldCount = 0;
  std::vector<int64_t> logFieldOf;  // by database field; kNotFound until asked
};
thread_local DatabaseFieldSources databaseFieldSources;

// The main-table fields with numeric columns, and the log fields that feed them.
struct NumericFieldPlan {
  struct Field {
    int64_t databaseField;
    int64_t logField;
    bool isFloat;
    int32_t bits;
    // A field of the token step (as hits) that a line leaves unset takes its default,
    // as SetAbsentField gives it: known here when it is short and plain (so that it is
    // only marked, never post-processed) and the field is none of the date's.
    bool absentDefaultKnown = false;
    uint8_t absentLength = 0;
    char absentText[16] = {};
    // Whether that default is plain digits that fit the column (as ReadPlainLogInteger
    // reads them): a line that takes it has nothing more to check in this field.
    bool absentReadsPlain = false;
    // Plain digits up to this many always fit the column (0: none are taken so).
    uint8_t plainDigitsFit = 0;
  };
  DescriptionsStamp stamp;
  std::vector<Field> fields;
};
thread_local NumericFieldPlan numericFieldPlan;

// Which log fields some database field stores, by log field.
struct StoredLogFields {
  DescriptionsStamp stamp;
  std::vector<uint8_t> stored;
};
thread_local StoredLogFields storedLogFields;

// Epochs of the line views, process-wide: one is never given twice, on any thread.
std::atomic<uint64_t> lineViewsEpochs{1};

uint64_t NewLineViewsEpoch() { return lineViewsEpochs.fetch_add(1, std::memory_order_relaxed); }

// The views taken anew when the thread's look-ups have all found the profile unchanged
// at one stamp; false (nothing taken) otherwise, and while filter code runs.
__attribute__((noinline)) bool RetakeLineViews(ThreadStruct* ts) {
  LineViews& views = lineViews;
  if (views.taken) {
    views.taken = false;
    views.trustedOwner = nullptr;
    views.epoch = NewLineViewsEpoch();
  }
  if (views.filterDepth > 0) return false;
  GlobalsStruct* gs = ts->gs;
  ConfigNode* profile = gs != nullptr ? gs->currentProfile : nullptr;
  if (profile == nullptr) return false;
  // Each look-up's own note that it found its answer current on the profile as it is.
  if (gs->logFieldsInfo == nullptr || gs->logFieldsInfo != ts->logFieldsInfoMarked ||
      !ProfileUnchangedSince(ts->logFieldsInfoMark, profile))
    return false;
  if (gs->databaseFieldsInfo == nullptr || gs->databaseFieldsInfo != ts->databaseFieldsInfoMarked ||
      !ProfileUnchangedSince(ts->databaseFieldsInfoMark, profile))
    return false;
  if (ts->logFormatOptionsCache == nullptr || !ProfileUnchangedSince(ts->logFormatMark, profile)) return false;
  // The look-up's answer inline, as its note holds.
  ConfigNodeCache* databaseFields = FindDatabaseFieldsView(ts);
  if (databaseFields == nullptr) return false;
  views.owner = ts;
  views.globals = gs;
  views.mark = ts->logFormatMark;
  views.fields = gs->logFieldsInfo;
  views.databaseFieldsInfo = gs->databaseFieldsInfo;
  views.databaseFields = databaseFields;
  views.formatOptions = ts->logFormatOptionsCache;
  views.processingOptions =
      ts->logProcessingOptionsCache != nullptr && ProfileUnchangedSince(ts->logProcessingMark, profile)
          ? ts->logProcessingOptionsCache
          : nullptr;
  views.taken = true;
  views.trustedOwner = ts;
  views.epoch = NewLineViewsEpoch();
  return true;
}

}  // namespace

constinit thread_local LineViews lineViews;

void MoveLineViewsOn() { lineViews.epoch = NewLineViewsEpoch(); }

bool LogEntry::TakeLineViews(ThreadStruct* ts) {
  LineViews& views = lineViews;
  GlobalsStruct* gs = ts->gs;
  // The check of every line: the same thread context, globals and caches, and the
  // profile unchanged since the views were taken.
  // (trustedOwner is set only while the views are taken and no filter code runs.)
  const ConfigNode* profile = gs->currentProfile;
  const bool hold = views.trustedOwner == ts && views.globals == gs && gs->logFieldsInfo == views.fields &&
                    static_cast<const void*>(gs->databaseFieldsInfo) == views.databaseFieldsInfo &&
                    ts->logFormatOptionsCache == views.formatOptions && ts->logFormatMark.profile == profile &&
                    ts->logFormatMark.stamp == views.mark.stamp && ProfileUnchangedSince(views.mark, profile);
  // An entry that took other descriptions earlier in its line keeps them for the line,
  // as it always has, and checks them at each use.
  if ((!hold && !RetakeLineViews(ts)) || (fieldsInfo_ != nullptr && fieldsInfo_ != views.fields) ||
      (databaseFields_ != nullptr && databaseFields_ != views.databaseFields) ||
      (formatOptions_ != nullptr && formatOptions_ != views.formatOptions)) {
    viewsTried_ = views.epoch;
    return false;
  }
  fieldsInfo_ = views.fields;
  databaseFields_ = views.databaseFields;
  formatOptions_ = views.formatOptions;
  viewsEpoch_ = views.epoch;
  return true;
}

LogEntry::LogEntry(ThreadStruct* ts, const char* text) { SetLine(ts, text); }

LogEntry::~LogEntry() { FreeBuffers(); }

void LogEntry::AllocateSlots(ThreadStruct* ts, int64_t count, bool growing) {
  if (count <= slotCount && values != nullptr) return;
  const bool first = values == nullptr;
  (void)growing;
  values = GrowArray(ts, values, count, "allocating log entry fields", "reallocating log entry fields");
  valueCapacities = GrowArray(ts, valueCapacities, count, "allocating log entry fields buffers",
                              "reallocating log entry fields buffers");
  valueLengths = GrowArray(ts, valueLengths, count, "allocating log entry field lengths",
                          "reallocating log entry field lengths");
  // The three flag arrays lie in one block, one after the other, each of count bytes:
  // a new line clears them with one store.
  {
    const size_t width = static_cast<size_t>(count > 0 ? count : 1);
    uint8_t* flags = static_cast<uint8_t*>(MM_ALLOCATE(ts, 3 * width, "allocating log entry fields flags"));
    if (!first && setFlags != nullptr) {
      const size_t kept = static_cast<size_t>(slotCount);
      memcpy(flags, setFlags, kept);
      memcpy(flags + width, resolvedFlags, kept);
      memcpy(flags + 2 * width, postProcessedFlags, kept);
      MM_FREE(setFlags);
    }
    setFlags = flags;
    resolvedFlags = flags + width;
    postProcessedFlags = flags + 2 * width;
  }
  const int64_t from = first ? 0 : slotCount;
  for (int64_t n = from; n < count; n++) {
    values[n] = static_cast<char*>(MM_ALLOCATE(ts, kLeastValueCapacity, "allocating log entry field buffers"));
    values[n][0] = 0;
    valueLengths[n] = 0;
    valueCapacities[n] = kLeastValueCapacity;
    setFlags[n] = 0;
    resolvedFlags[n] = 0;
    postProcessedFlags[n] = 0;
  }
  slotCount = count;
}

void LogEntry::GrowFieldCapacity(ThreadStruct* ts, int64_t n) {
  int64_t count = GetNumberOfLogFields(ts);
  if (count > slotCount || values == nullptr) AllocateSlots(ts, count, true);
}

// The descriptions brought up to date: as the line views hold them, else refreshed
// when stale.
inline LogFieldsInfo* LogEntry::CurrentFields(ThreadStruct* ts) {
  if (ViewsCurrent(ts)) return fieldsInfo_;
  LogFieldsInfo* info = Fields(ts);
  info->RefreshIfStale(ts);
  return info;
}

LogFieldsInfo* LogEntry::TakeFields(ThreadStruct* ts) {
  if (ViewsCurrent(ts)) return fieldsInfo_;
  fieldsInfo_ = get_log_fields_info(ts);
  return fieldsInfo_;
}

// Looked up once per line, but the list may change within a line (a filter writing the
// configuration): the view is brought up to date on each use, one comparison when
// current, unless the line views hold.
inline ConfigNodeCache* LogEntry::DatabaseFields(ThreadStruct* ts) {
  return ViewsCurrent(ts) ? databaseFields_ : DatabaseFieldsChecked(ts);
}

ConfigNodeCache* LogEntry::DatabaseFieldsChecked(ThreadStruct* ts) {
  if (databaseFields_ == nullptr) databaseFields_ = FindDatabaseFieldsView(ts);
  else databaseFields_->RefreshIfStale(ts);
  return databaseFields_;
}

ConfigLogFormatOptionsCache* LogEntry::TakeFormatOptions(ThreadStruct* ts) {
  if (ViewsCurrent(ts)) return formatOptions_;
  formatOptions_ = GetLogFormatOptions(ts);
  return formatOptions_;
}

ConfigLogProcessingOptionsCache* LogEntry::TakeProcessingOptions(ThreadStruct* ts) {
  if (ViewsCurrent(ts) && lineViews.processingOptions != nullptr) return processingOptions_ = lineViews.processingOptions;
  processingOptions_ = GetLogProcessingOptions(ts);
  // Found current at the very mark of the views this line trusts: they hold it too, for
  // the lines after, while they hold.
  LineViews& views = lineViews;
  if (viewsEpoch_ == views.epoch && views.taken && views.owner == ts && ts->logProcessingMark == views.mark)
    views.processingOptions = processingOptions_;
  return processingOptions_;
}

void LogEntry::SetLine(ThreadStruct* ts, const char* text) { SetLine(ts, text, strlen(text)); }

void LogEntry::CopyIntoOwnLine(ThreadStruct* ts, const char* text, size_t length) {
  if (ownLine == nullptr) {
    lineCapacity = 2 * length + 1 + kLineReadSlack;
    ownLine = static_cast<char*>(MM_ALLOCATE(ts, lineCapacity, "Allocating log entry line buffer"));
  } else if (lineCapacity < length + 1 + kLineReadSlack) {
    lineCapacity = 2 * length + 1 + kLineReadSlack;
    ownLine = static_cast<char*>(MM_REALLOCATE(ts, ownLine, lineCapacity, "Reallocating log entry line buffer"));
  }
  memcpy(ownLine, text, length);
  // The terminator and the slack after it: the scanner's wide reads see only zeros there.
  memset(ownLine + length, 0, 1 + kLineReadSlack);
  line = ownLine;
}

void LogEntry::SetLine(ThreadStruct* ts, const char* text, size_t length) {
  CopyIntoOwnLine(ts, text, length);
  lineLength = length;
  StartLine(ts);
}

void LogEntry::SetLineInPlace(ThreadStruct* ts, char* text, size_t length) {
  line = text;
  lineLength = length;
  StartLine(ts);
}

void LogEntry::KeepLine(ThreadStruct* ts) {
  if (line == nullptr || line == ownLine) return;
  const char* const from = line;
  // The scan's places in the line move to the same places in the copy.
  auto moved = [&](const char* at) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(from);
    return offset <= lineLength ? static_cast<ptrdiff_t>(offset) : ptrdiff_t{-1};
  };
  const ptrdiff_t scanAt = scanPosition != nullptr ? moved(scanPosition) : -1;
  const ptrdiff_t tokenAt = token != nullptr ? moved(token) : -1;
  const ptrdiff_t pieceAt = tokenInLine_ != nullptr ? moved(tokenInLine_) : -1;
  CopyIntoOwnLine(ts, from, lineLength);
  if (scanAt >= 0) scanPosition = line + scanAt;
  if (tokenAt >= 0) token = line + tokenAt;
  if (pieceAt >= 0) tokenInLine_ = line + pieceAt;
}

void LogEntry::StartLine(ThreadStruct* ts) {
  ipNumberAsRead[0] = 0;
  dateOffsetApplied = false;
  takenForAcceptance = false;
  accepted = false;
  lastTouched = 0;
  screenWidth[0] = screenHeight[0] = screenDepth[0] = 0;
  screenQuery[0] = 0;
  screenInfoExtracted = false;
  fieldBeingResolved = -1;
  viewsEpoch_ = 0;
  viewsTried_ = 0;
  fieldsInfo_ = nullptr;
  databaseFields_ = nullptr;
  formatOptions_ = nullptr;
  processingOptions_ = nullptr;
  tokenStep_ = TokenStep::kUnknown;
  parsingDebug_ = -1;

  if (tokenBuffer == nullptr) {
    tokenBuffer = static_cast<char*>(MM_ALLOCATE(ts, kInitialTokenCapacity, "initializing token buffer for entry"));
    tokenCapacity = kInitialTokenCapacity;
    tokenBuffer[0] = 0;
    token = tokenBuffer;
  }
  scanPosition = nullptr;
  lineExhausted = false;
  quoteState = 0;

  if (values == nullptr) AllocateSlots(ts, GetNumberOfLogFields(ts), false);

  // The set, resolved and post-processed flags, one block (see AllocateSlots).
  memset(setFlags, 0, 3 * static_cast<size_t>(slotCount));
  epochSeconds = 0;
  corruptDate = false;
  spiderRecognised = false;
  wormRecognised = false;
  parsingExpressionApplied = false;
  rejectedByParsingExpression = false;
  normalizedDate = nullptr;
  normalizedTime = nullptr;
  dateTimeText = nullptr;
}

void LogEntry::ForgetDateOffsetIfDateField(ThreadStruct* ts, int64_t n) {
  LogFieldsInfo* info = Fields(ts);
  if (n == info->dateTime || n == info->date || n == info->time) {
    dateOffsetApplied = false;
    epochSeconds = 0;
  }
}

void LogEntry::SetField(ThreadStruct* ts, int64_t n, const char* text) { SetField(ts, n, text, strlen(text)); }

void LogEntry::SetField(ThreadStruct* ts, int64_t n, const char* text, size_t length) {
  if (n < 0) RaiseInternalMisc(ts, __LINE__);
  if (n >= slotCount) {
    EnsureFieldCapacity(ts, n);
    if (n >= slotCount) RaiseInternalMisc(ts, __LINE__);
  }
  if (text != values[n]) {
    if (valueCapacities[n] < length + 1) {
      // A text inside the buffer is shorter than the buffer, so it never moves here.
      valueCapacities[n] = 2 * length + 2;
      values[n] = static_cast<char*>(
          MM_REALLOCATE(ts, values[n], valueCapacities[n], "allocating log entry field buffers"));
    }
    // The text may be a part of the slot's own value (a value cut in place).
    memmove(values[n], text, length);
    values[n][length] = 0;
    valueLengths[n] = length;
  } else {
    // The slot's own text, as it stands.
    valueLengths[n] = strlen(values[n]);
  }
  setFlags[n] = 1;
  ForgetDateOffsetIfDateField(ts, n);
}

void LogEntry::SetFieldChecked(ThreadStruct* ts, int64_t n, const char* text) {
  if (n < 0 || n >= GetNumberOfLogFields(ts)) RaiseInternalMisc(ts, __LINE__);
  SetField(ts, n, text);
}

const char* LogEntry::ComputeFieldValue(ThreadStruct* ts, int64_t n) {
  if (n == -1) return "unknown";
  if (n >= slotCount) EnsureFieldCapacity(ts, n);
  // A number that names no log field would read past the slots.
  if (n < 0 || n >= slotCount) RaiseInternalMisc(ts, __LINE__);
  if (setFlags[n] == 0) {
    // A field of the token step once the line is read (as hits): its default, as
    // ComputeField would give it through the token step, without its calls. (A
    // collected entry's token step is another, worked out again there.)
    LogFieldsInfo* info = CurrentFields(ts);
    const bool tokens = n < info->GetNumberOfFields() && info->GetRule(n) == LogFieldRule::kTokens;
    if (tokens && !takenForAcceptance && !heldByCollectedMap && LineScanIsComplete(ts)) {
      SetAbsentField(ts, n);
    } else if (tokens && ViewsCurrent(ts)) {
      // ComputeField's way for a field of the token step, with the descriptions it
      // would take as the views hold them.
      ComputeFieldFromTokens(ts, n);
      if (setFlags[n] == 0) SetAbsentField(ts, n);
    } else {
      ComputeField(ts, n);
      if (setFlags[n] == 0) SetAbsentField(ts, n);
    }
  }
  if (postProcessedFlags[n] == 0) {
    // Most values need no post-processing: not quoted, not empty, no trailing blank to
    // cut, and not the date_time or page field (whose steps compute other values). Those
    // are only marked.
    if (!IsPlainValue(ts, Fields(ts), n, values[n], valueLengths[n])) PostProcessField(ts, n);
    postProcessedFlags[n] = 1;
  }
  return values[n];
}

const char* LogEntry::GetDatabaseFieldValue(ThreadStruct* ts, int64_t d) {
  size_t length;
  return GetDatabaseFieldValue(ts, d, length);
}

const char* LogEntry::GetDatabaseFieldValue(ThreadStruct* ts, int64_t d, size_t& length) {
  // A row reads every database field of the line: the descriptions are found once for it.
  const bool trusted = ViewsCurrent(ts);
  if (!trusted) {
    Fields(ts);
    DatabaseFields(ts);
  }
  int64_t n = -1;
  if (databaseFields_ != nullptr && d >= 0) {
    const DatabaseFieldsView& view = GetDatabaseFieldsView();
    DatabaseFieldSources& sources = databaseFieldSources;
    // The field count holds as long as the stamps do: it is read again with them.
    if (!sources.stamp.FitsFor(trusted, fieldsInfo_, databaseFields_)) {
      sources.fieldCount = view.count(databaseFields_);
      sources.logFieldOf.assign(static_cast<size_t>(sources.fieldCount), DatabaseFieldSources::kNotFound);
      sources.stamp.Take(fieldsInfo_, databaseFields_);
    }
    if (d < sources.fieldCount) {
      n = sources.logFieldOf[static_cast<size_t>(d)];
      if (n == DatabaseFieldSources::kNotFound) {
        n = view.logFieldNum(ts, databaseFields_, d);
        // Finding it may have made the log field: the stamps are taken again after it.
        if (sources.stamp.Fits(fieldsInfo_, databaseFields_)) {
          sources.logFieldOf[static_cast<size_t>(d)] = n;
        } else {
          sources.fieldCount = view.count(databaseFields_);
          sources.logFieldOf.assign(static_cast<size_t>(sources.fieldCount), DatabaseFieldSources::kNotFound);
          sources.logFieldOf[static_cast<size_t>(d)] = n;
          sources.stamp.Take(fieldsInfo_, databaseFields_);
        }
      }
    }
  }
  if (n == -1) {
    length = sizeof "unknown" - 1;
    return "unknown";
  }
  const char* value = GetFieldValue(ts, n);
  length = valueLengths[n];
  return value;
}

int64_t LogEntry::FindUnreadableNumber(ThreadStruct* ts) {
  const bool trusted = ViewsCurrent(ts);
  LogFieldsInfo* info = Fields(ts);
  ConfigNodeCache* databaseFields = DatabaseFields(ts);
  if (databaseFields == nullptr) return -1;
  NumericFieldPlan& plan = numericFieldPlan;
  if (!plan.stamp.FitsFor(trusted, info, databaseFields)) {
    plan.fields.clear();
    const DatabaseFieldsView& view = GetDatabaseFieldsView();
    for (int64_t d = 0; d < view.count(databaseFields); d++) {
      bool isFloat = false;
      int32_t bits = 0;
      if (!view.numericColumn(ts, databaseFields, d, &isFloat, &bits)) continue;
      // A field without a log field stores no value of the line.
      const int64_t logField = GetLogFieldIndexOfDatabaseField(ts, d);
      if (logField < 0) continue;
      NumericFieldPlan::Field field{d, logField, isFloat, bits};
      if (logField < info->GetNumberOfFields() && info->GetRule(logField) == LogFieldRule::kTokens &&
          logField != info->dateTime && logField != info->date && logField != info->time) {
        size_t length = 0;
        const char* fallback = info->GetFieldInfo(logField)->GetDefaultValue(ts, length);
        if (fallback == nullptr || fallback[0] == 0) {
          fallback = kEmptyValue;
          length = sizeof kEmptyValue - 1;
        }
        if (length < sizeof field.absentText && memchr(fallback, 0, length) == nullptr &&
            IsPlainValue(ts, info, logField, fallback, length)) {
          memcpy(field.absentText, fallback, length);
          field.absentLength = static_cast<uint8_t>(length);
          field.absentDefaultKnown = true;
          int64_t ignored;
          field.absentReadsPlain =
              !isFloat && ReadPlainLogInteger(field.absentText, field.absentLength, bits, ignored);
        }
      }
      if (!isFloat) field.plainDigitsFit = PlainDigitsThatFit(bits);
      plan.fields.push_back(field);
    }
    plan.stamp.Take(Fields(ts), databaseFields);
  }
  readIntegerCount = 0;
  for (const NumericFieldPlan::Field& field : plan.fields) {
    // A plain value set by the token scan is only marked here, inline, as ComputeFieldValue
    // would mark it; an unset one of the token step, once the line is read, takes its
    // default as ComputeFieldValue would give it.
    const int64_t n = field.logField;
    if (field.absentDefaultKnown && n < slotCount && setFlags[n] == 0 && !takenForAcceptance && !heldByCollectedMap &&
        valueCapacities[n] > field.absentLength && LineScanIsComplete(ts)) {
      // The default and the zeros after it, in one copy where the buffer holds them.
      if (valueCapacities[n] >= sizeof field.absentText) {
        memcpy(values[n], field.absentText, sizeof field.absentText);
      } else {
        memcpy(values[n], field.absentText, field.absentLength);
        values[n][field.absentLength] = 0;
      }
      valueLengths[n] = field.absentLength;
      setFlags[n] = 1;
      postProcessedFlags[n] = 1;
      // The default was found readable when the plan was made.
      if (field.absentReadsPlain) continue;
    }
    const char* text = RowFieldValue(ts, field.logField);
    const size_t length = valueLengths[field.logField];
    int64_t integer;
    double real;
    if (field.isFloat) {
      if (!ParseLogFloat(text, real)) return field.databaseField;
      continue;
    }
    // Plain digits are read again at once where they are needed (TakeReadInteger). Few
    // enough of them always fit: the slot's buffer (of at least kLeastValueCapacity
    // bytes) is tested sixteen bytes at a time.
    if (length <= field.plainDigitsFit && n < slotCount && text == values[n] && valueCapacities[n] >= 16 &&
        ArePlainDigitsIn16(text, length))
      continue;
    if (ReadPlainLogInteger(text, length, field.bits, integer)) continue;
    if (!ParseLogInteger(text, field.bits, integer)) return field.databaseField;
    // What it read is kept by its text for the row store, which reads it again.
    if (length < kReadIntegerBytes && readIntegerCount < kReadIntegers && text[length] == 0) {
      ReadInteger& kept = readIntegers[readIntegerCount++];
      kept.length = static_cast<uint32_t>(length);
      kept.bits = field.bits;
      kept.value = integer;
      ReadIntegerKey(text, length, kept.key);
    }
  }
  return -1;
}

bool LogEntry::DatabaseStoresLogField(ThreadStruct* ts, int64_t n) {
  if (n < 0) return false;
  const bool trusted = ViewsCurrent(ts);
  LogFieldsInfo* info = Fields(ts);
  ConfigNodeCache* databaseFields = DatabaseFields(ts);
  if (databaseFields == nullptr) return false;
  StoredLogFields& known = storedLogFields;
  if (!known.stamp.FitsFor(trusted, info, databaseFields)) {
    known.stored.clear();
    const DatabaseFieldsView& view = GetDatabaseFieldsView();
    for (int64_t d = 0; d < view.count(databaseFields); d++) {
      const int64_t logField = view.logFieldNum(ts, databaseFields, d);
      if (logField < 0) continue;
      if (known.stored.size() <= static_cast<size_t>(logField)) known.stored.resize(static_cast<size_t>(logField) + 1, 0);
      known.stored[static_cast<size_t>(logField)] = 1;
    }
    // The stamps are read after the descriptions: reading them may have added log fields.
    known.stamp.Take(Fields(ts), databaseFields);
  }
  return static_cast<size_t>(n) < known.stored.size() && known.stored[static_cast<size_t>(n)] != 0;
}

void LogEntry::ComputeField(ThreadStruct* ts, int64_t n) {
  if (n == -1) {
    *ts->errorStream << "Internal Error: attempt to compute log field number -1";
    ts->GuardErrorReentry();
    ts->RaiseError(__FILE__, __LINE__);
  }
  LogFieldsInfo* info = CurrentFields(ts);
  LogFieldRule rule = n >= 0 && n < info->GetNumberOfFields() ? info->GetRule(n) : LogFieldRule::kTokens;
  ComputeFieldByRule(ts, n, static_cast<uint8_t>(rule));
}

void LogEntry::ComputeFieldByRule(ThreadStruct* ts, int64_t n, uint8_t ruleCode) {
  switch (static_cast<LogFieldRule>(ruleCode)) {
    case LogFieldRule::kHourOfDay: ComputeHourOfDayField(ts); break;
    case LogFieldRule::kDayOfWeek: ComputeDayOfWeekField(ts); break;
    case LogFieldRule::kWeekOrDayOfYear: ComputeWeekOfYearField(ts, n); break;
    case LogFieldRule::kDomainDescription: ComputeDomainDescriptionField(ts); break;
    case LogFieldRule::kLocation: ComputeLocationFields(ts); break;
    case LogFieldRule::kOrganization: ComputeOrganizationField(ts); break;
    case LogFieldRule::kIsp: ComputeISPField(ts); break;
    case LogFieldRule::kDomain: ComputeDomainField(ts); break;
    case LogFieldRule::kReferrerDescription: ComputeReferrerDescriptionField(ts); break;
    case LogFieldRule::kSearch: ComputeSearchFields(ts); break;
    case LogFieldRule::kFileType: ComputeFileTypeField(ts); break;
    case LogFieldRule::kScreen: ComputeScreenFields(ts); break;
    case LogFieldRule::kSpider: ComputeSpiderField(ts); break;
    case LogFieldRule::kWorm: ComputeWormField(ts); break;
    case LogFieldRule::kUserAgent: ComputeUserAgentFields(ts); break;
    case LogFieldRule::kTokens: ComputeFieldFromTokens(ts, n); break;
  }
}

void LogEntry::PostProcessField(ThreadStruct* ts, int64_t n) {
  if (n < 0 || n >= slotCount || postProcessedFlags[n] != 0) return;
  if (setFlags[n] == 0) SetAbsentField(ts, n);
  // The steps below change the text in place.
  setFlags[n] = 1;
  char* value = values[n];
  LogFieldsInfo* info = Fields(ts);
  if (value[0] == '"') {
    // A value in double quotes loses them (nothing inside is unescaped).
    size_t length = valueLengths[n];
    if (value[length - 1] == '"') {
      length = length >= 2 ? length - 2 : 0;
      memmove(value, value + 1, length);
      value[length] = 0;
      valueLengths[n] = length;
    }
  }
  // Each "+" is a space, unless the value has spaces of its own (as one written in quotes
  // keeps them): then its "+" are real.
  if (info->PlusMeansSpace(n) && memchr(value, ' ', valueLengths[n]) == nullptr) {
    for (size_t i = 0; i < valueLengths[n]; i++)
      if (value[i] == '+') value[i] = ' ';
  }
  if (n == info->dateTime) {
    PostProcessDateTimeField(ts, n);
  } else if (n == info->page && info->screenDimensions >= 0 && info->screenDepth >= 0) {
    ComputeScreenFields(ts);
  }
  value = values[n];
  // SQL back ends keep no trailing blanks.
  if (ts->useSQLDatabase != 0 && value[0] != 0) {
    size_t length = valueLengths[n];
    while (length > 0 && value[length - 1] == ' ') length--;
    value[length] = 0;
    valueLengths[n] = length;
  }
  if (value[0] == 0) SetAbsentField(ts, n);
}

void LogEntry::SetAbsentField(ThreadStruct* ts, int64_t n) {
  // A field the line gives no value for takes its default (a counting field such as
  // hits counts 1 for every entry), else the mark of an empty value.
  LogFieldsInfo* info = Fields(ts);
  size_t length = 0;
  const char* fallback = n < info->GetNumberOfFields() ? info->GetFieldInfo(n)->GetDefaultValue(ts, length) : nullptr;
  if (fallback == nullptr || fallback[0] == 0) {
    fallback = kEmptyValue;
    length = sizeof kEmptyValue - 1;
  }
  // A short default into a slot that holds it (the default lies in the field's
  // description, never in a slot): stored here as SetField stores it, without its call.
  if (n >= 0 && n < slotCount && length < 16 && valueCapacities[n] > length) {
    char* value = values[n];
    for (size_t i = 0; i < length; i++) value[i] = fallback[i];
    value[length] = 0;
    valueLengths[n] = length;
    setFlags[n] = 1;
    if (n == info->dateTime || n == info->date || n == info->time) {
      dateOffsetApplied = false;
      epochSeconds = 0;
    }
    return;
  }
  SetField(ts, n, fallback, length);
}

void LogEntry::ClearDateTimeCache(ThreadStruct* ts) {
  corruptDate = false;
  normalizedDate = nullptr;
  normalizedTime = nullptr;
  dateTimeText = nullptr;
  int64_t n = get_log_fields_info(ts)->dateTime;
  if (n >= 0 && n < slotCount) {
    setFlags[n] = 0;
    postProcessedFlags[n] = 0;
  }
}

namespace {

// What the hierarchy step does for the database fields of one profile: for each database
// field of a string type that has a log field, in field order, the log field to compute
// and whether (and how) its value is checked for a divider at its end or start. Worked out
// once for the field descriptions it was read from, not once per line: a change anywhere
// under log.fields or database.fields gives those nodes a new stamp and the plan is made
// again.
struct HierarchyPlan {
  struct Step {
    int64_t field = -1;
    LogFieldRule rule = LogFieldRule::kTokens;  // what computes the field
    bool check = false;        // a hierarchical field with dividers
    bool leftToRight = true;
    char divider = 0;          // the first divider
    char secondDivider = 0;    // the second, or 0
    // The field may be left for the row store (NormalizeDerivedField): its rule reads one
    // field's text alone, which every step that could change it has finished with by now.
    bool deferrable = false;
    // The field is the date_time, date or time (whose store resets the date offset).
    bool dateField = false;
  };
  DescriptionsStamp stamp;
  std::vector<Step> steps;
  // The page's step, taken before the others when page-derived fields come after it and
  // none before it reads the page: its answers are then fetched while the rest is done.
  // -1 when that does not hold.
  int64_t earlyPageStep = -1;
  // The steps of the rules that read the page, after its step (for the early step).
  std::vector<size_t> pageReaders;
  // By step, whether the caller derives its field itself, as worked out from the list of
  // such fields it gave (held in leftFrom; leftHadList tells whether it gave one). Worked
  // out again when the plan is made anew or the caller gives another list.
  bool leftKnown = false;
  bool leftHadList = false;
  std::vector<uint8_t> leftFrom;
  std::vector<uint8_t> leftToCaller;
  // The steps that may do something on a line, in order, with what they do when their
  // field is set (whenSet: the divider check) or not (whenUnset: the whole step); a
  // step that does nothing either way (a field without dividers that the caller
  // derives, or the early page step) is not among them. Worked out with leftToCaller,
  // for the early page step it was worked out for (-1 with the debug lines on).
  struct ActiveStep {
    int64_t field;
    uint32_t step;
    bool whenSet;
    bool whenUnset;
    // The step's test for a set value, beside it (see EdgeIsDivider).
    bool leftToRight;
    char divider;
    char secondDivider;
  };
  bool activeKnown = false;
  int64_t activeEarlyPage = -1;
  std::vector<ActiveStep> active;
  // Whether a rule run here reads the page's answers (with no list from the caller, or
  // a page reader not left to it): it follows from the same as the active steps.
  bool activePageRead = false;
  // By log field: its first step (-1: none), so that the row store's call for one field
  // (NormalizeDerivedField, on each answer not known yet) finds it without a search.
  std::vector<int32_t> stepOfField;
};

// An entry is used by one thread at a time, and a thread reads one profile at a time.
thread_local HierarchyPlan hierarchyPlan;

void MakeHierarchyPlan(ThreadStruct* ts, LogFieldsInfo* info, ConfigNodeCache* fields, HierarchyPlan& plan) {
  plan.steps.clear();
  plan.leftKnown = false;
  plan.activeKnown = false;
  plan.stamp = DescriptionsStamp();
  const DatabaseFieldsView& view = GetDatabaseFieldsView();
  const int64_t databaseFields = fields != nullptr ? view.count(fields) : 0;
  for (int64_t d = 0; d < databaseFields; d++) {
    int32_t type = view.type(ts, fields, d);
    if (type != 1 && type != 6) continue;
    HierarchyPlan::Step step;
    step.field = view.logFieldNum(ts, fields, d);
    if (step.field < 0) continue;
    step.dateField = step.field == info->dateTime || step.field == info->date || step.field == info->time;
    if (step.field < info->GetNumberOfFields()) {
      step.rule = info->GetRule(step.field);
      LogFieldInfo* field = info->GetFieldInfo(step.field);
      if (field->GetType(ts) != kLogFieldFlat) {
        const sstring& dividers = field->GetHierarchyDividers(ts);
        if (!dividers.IsEmpty()) {
          step.check = true;
          step.leftToRight = field->GetLeftToRight(ts);
          step.divider = dividers.text[0];
          step.secondDivider = dividers.text[1];
        }
      }
    }
    plan.steps.push_back(step);
  }
  plan.earlyPageStep = -1;
  plan.pageReaders.clear();
  if (info->page >= 0) {
    // The rules that read the page.
    auto readsPage = [](LogFieldRule rule) {
      return rule == LogFieldRule::kFileType || rule == LogFieldRule::kWorm || rule == LogFieldRule::kScreen;
    };
    int64_t pageStep = -1;
    bool readBefore = false, readAfter = false;
    for (size_t s = 0; s < plan.steps.size(); s++) {
      const HierarchyPlan::Step& step = plan.steps[s];
      if (step.field == info->page && pageStep < 0) {
        pageStep = static_cast<int64_t>(s);
        // The page computed by another rule could read fields not yet normalized.
        if (step.rule != LogFieldRule::kTokens) readBefore = true;
      } else if (readsPage(step.rule)) {
        (pageStep < 0 ? readBefore : readAfter) = true;
        if (pageStep >= 0) plan.pageReaders.push_back(s);
      }
    }
    if (pageStep >= 0 && !readBefore && readAfter) plan.earlyPageStep = pageStep;
  }
  // A rule may be left when the text it reads is final by the end of the step: the
  // source's own step, when it may change it, comes before, and no other step changes
  // it (only the screen rule changes another field, the page).
  bool screenStep = false;
  for (const HierarchyPlan::Step& step : plan.steps) screenStep = screenStep || step.rule == LogFieldRule::kScreen;
  for (size_t s = 0; s < plan.steps.size(); s++) {
    HierarchyPlan::Step& step = plan.steps[s];
    const int64_t source = info->SourceOfDerivedField(step.field);
    if (source < 0 || (source == info->page && screenStep)) continue;
    bool changedAfter = false;
    for (size_t t = s + 1; t < plan.steps.size(); t++)
      changedAfter = changedAfter || (plan.steps[t].field == source && plan.steps[t].check);
    step.deferrable = !changedAfter;
  }
  plan.stepOfField.clear();
  for (size_t s = 0; s < plan.steps.size(); s++) {
    const size_t n = static_cast<size_t>(plan.steps[s].field);  // never negative (see above)
    if (plan.stepOfField.size() <= n) plan.stepOfField.resize(n + 1, -1);
    if (plan.stepOfField[n] < 0) plan.stepOfField[n] = static_cast<int32_t>(s);
  }
  // The stamps are read after the descriptions: reading them may have added log fields.
  plan.stamp.Take(info, fields);
}

// Whether a set value is one its step mends: it ends with the divider (or the second
// one) of a left-to-right field, or begins with the divider of a right-to-left one.
inline bool EdgeIsDivider(const LogEntry& entry, int64_t n, bool leftToRight, char divider, char secondDivider) {
  const char* value = entry.values[n];
  if (value[0] == 0) return false;
  const char edge = leftToRight ? value[entry.valueLengths[n] - 1] : value[0];
  return edge == divider || (leftToRight && secondDivider != 0 && edge == secondDivider);
}

// The step of one field: computed if nothing set it, then a value ending (or beginning)
// with a divider gets "{default}", put together in a buffer kept from line to line so
// that no line allocates.
void RunHierarchyStepFully(ThreadStruct* ts, LogEntry& entry, const HierarchyPlan::Step& step);

// Most steps find their field set and its value with no divider at the end (or start)
// to mend, so that the step does nothing: that is told here, inline, and only the
// others make the call. The test is the one the step itself makes.
inline void RunHierarchyStep(ThreadStruct* ts, LogEntry& entry, const HierarchyPlan::Step& step) {
  const int64_t n = step.field;
  if (n < entry.slotCount && entry.values != nullptr && entry.setFlags[n] != 0) {
    if (!step.check || !EdgeIsDivider(entry, n, step.leftToRight, step.divider, step.secondDivider)) return;
  }
  RunHierarchyStepFully(ts, entry, step);
}

void RunHierarchyStepFully(ThreadStruct* ts, LogEntry& entry, const HierarchyPlan::Step& step) {
  static constexpr char kDefault[] = "{default}";
  constexpr size_t kDefaultLength = sizeof kDefault - 1;
  thread_local std::string withDefault;
  const int64_t n = step.field;
  entry.EnsureFieldCapacity(ts, n);
  if (n >= entry.slotCount) return;
  if (entry.setFlags[n] == 0) entry.ComputeFieldByRule(ts, n, static_cast<uint8_t>(step.rule));
  if (entry.setFlags[n] == 0 || !step.check) return;
  // Read in place: only a value that gets "{default}" is copied. The step may run twice
  // on a value: one that got "{default}" no longer ends (or begins) with a divider.
  if (!EdgeIsDivider(entry, n, step.leftToRight, step.divider, step.secondDivider)) return;
  const char* value = entry.values[n];
  const size_t length = entry.valueLengths[n];
  if (step.leftToRight) {
    // Most such values (a folder's page) leave room in their buffer: "{default}" goes
    // after them there, as the copy below would be stored. (A value with a NUL inside,
    // which the copy would cut at the NUL, and a date field go that way.)
    if (entry.valueCapacities[n] >= length + kDefaultLength + 1 && !step.dateField &&
        memchr(value, 0, length) == nullptr) {
      memcpy(entry.values[n] + length, kDefault, kDefaultLength + 1);
      entry.valueLengths[n] = length + kDefaultLength;
      entry.setFlags[n] = 1;  // no longer the scan's token
      return;
    }
    withDefault.assign(value, length).append(kDefault, kDefaultLength);
  } else {
    withDefault.assign(kDefault, kDefaultLength).append(value);
  }
  entry.SetField(ts, n, withDefault.c_str());
}

}  // namespace

void LogEntry::NormalizeHierarchicalValues(ThreadStruct* ts, const std::vector<uint8_t>* deferred) {
  const bool trusted = ViewsCurrent(ts);
  LogFieldsInfo* info = Fields(ts);
  int64_t host = info->host;
  // The host is read first if nothing has read it yet, so that the values computed
  // below never leave it with its final dot.
  if (host >= 0) {
    EnsureFieldCapacity(ts, host);
    if (host < slotCount && setFlags[host] == 0) ComputeField(ts, host);
  }
  if (host >= 0 && host < slotCount && setFlags[host] != 0) {
    size_t length = valueLengths[host];
    if (length > 0 && values[host][length - 1] == '.') {
      values[host][length - 1] = 0;
      valueLengths[host] = length - 1;
      setFlags[host] = 1;  // no longer the scan's token
    }
  }
  // (Computing the host may have moved the views' epoch on: they are asked again.)
  ConfigNodeCache* fields = DatabaseFields(ts);
  HierarchyPlan& plan = hierarchyPlan;
  if (!plan.stamp.FitsFor(trusted && ViewsCurrent(ts), info, fields)) MakeHierarchyPlan(ts, info, fields, plan);
  // With the parsing debug lines on, the fields go in their own order, so the lines come
  // out as they always have; nothing is left for later.
  const bool debug = ParsingDebug(ts);
  const int64_t earlyPage = debug ? -1 : plan.earlyPageStep;
  if (debug) deferred = nullptr;
  // The steps whose field the caller derives itself: the list it gives is nearly always
  // the one it gave before, so the answer by step is kept with the plan and only the
  // list is compared (a few dozen bytes, by words inline rather than by a library call
  // on every line).
  const size_t stepCount = plan.steps.size();
  if (!plan.leftKnown || plan.leftHadList != (deferred != nullptr) ||
      (deferred != nullptr &&
       (deferred->size() != plan.leftFrom.size() ||
        !SameBytes(reinterpret_cast<const char*>(deferred->data()), reinterpret_cast<const char*>(plan.leftFrom.data()),
                   deferred->size())))) {
    plan.leftToCaller.assign(stepCount, 0);
    for (size_t s = 0; s < stepCount; s++) {
      const HierarchyPlan::Step& step = plan.steps[s];
      plan.leftToCaller[s] = deferred != nullptr && step.deferrable &&
                             static_cast<size_t>(step.field) < deferred->size() &&
                             (*deferred)[static_cast<size_t>(step.field)] != 0;
    }
    plan.leftHadList = deferred != nullptr;
    if (deferred != nullptr)
      plan.leftFrom = *deferred;
    else
      plan.leftFrom.clear();
    plan.leftKnown = true;
    plan.activeKnown = false;
  }
  const uint8_t* const leftToCaller = plan.leftToCaller.data();
  if (!plan.activeKnown || plan.activeEarlyPage != earlyPage) {
    plan.active.clear();
    for (size_t s = 0; s < stepCount; s++) {
      const HierarchyPlan::Step& step = plan.steps[s];
      const bool early = static_cast<int64_t>(s) == earlyPage;
      const bool whenSet = step.check && !early;
      const bool whenUnset = leftToCaller[s] == 0 && !early;
      if (whenSet || whenUnset)
        plan.active.push_back({step.field, static_cast<uint32_t>(s), whenSet, whenUnset, step.leftToRight, step.divider,
                               step.secondDivider});
    }
    // The page's answers are fetched for rules run here, not for those left to the
    // caller (which mostly needs none of them).
    bool pageRead = deferred == nullptr;
    for (size_t s : plan.pageReaders) pageRead = pageRead || leftToCaller[s] == 0;
    plan.activePageRead = pageRead;
    plan.activeEarlyPage = earlyPage;
    plan.activeKnown = true;
  }
  if (earlyPage >= 0) {
    RunHierarchyStep(ts, *this, plan.steps[static_cast<size_t>(earlyPage)]);
    if (plan.activePageRead) PrefetchPageAnswers(ts);
  }
  // Most steps find their field set and no divider to look for: that is told first, with
  // the least reading. Set or not is read afresh at each step, since a step that computes
  // its field may grow the slots or set another field.
  // A field the caller derives itself, when its text is wanted, is left unset.
  // A set value is tested here as the step tests it (whenSet means the step checks),
  // from the copy of the step's dividers beside it: the step itself is read only by the
  // call, for a value that ends (or starts) with a divider.
  const HierarchyPlan::Step* const steps = plan.steps.data();
  for (const HierarchyPlan::ActiveStep& a : plan.active) {
    const int64_t n = a.field;
    // (slotCount above 0 means the slots are there.)
    if (n < slotCount && setFlags[n] != 0) {
      if (a.whenSet && EdgeIsDivider(*this, n, a.leftToRight, a.divider, a.secondDivider))
        RunHierarchyStepFully(ts, *this, steps[a.step]);
    } else if (a.whenUnset) {
      RunHierarchyStepFully(ts, *this, steps[a.step]);
    }
  }
}

bool LogEntry::NormalizeDerivedField(ThreadStruct* ts, int64_t n) {
  const bool trusted = ViewsCurrent(ts);
  LogFieldsInfo* info = Fields(ts);
  ConfigNodeCache* fields = DatabaseFields(ts);
  HierarchyPlan& plan = hierarchyPlan;
  if (!plan.stamp.FitsFor(trusted, info, fields)) MakeHierarchyPlan(ts, info, fields, plan);
  // The field's first step, as a search of the steps in order finds it.
  if (n < 0 || static_cast<size_t>(n) >= plan.stepOfField.size()) return false;
  const int32_t s = plan.stepOfField[static_cast<size_t>(n)];
  if (s < 0) return false;
  const HierarchyPlan::Step& step = plan.steps[static_cast<size_t>(s)];
  RunHierarchyStep(ts, *this, step);
  return step.deferrable;
}

void LogEntry::FreeBuffers() {
  MM_FREE(tokenBuffer);
  tokenBuffer = nullptr;
  token = nullptr;
  tokenCapacity = 0;
  tokenLength = 0;
  if (values != nullptr) {
    for (int64_t n = 0; n < slotCount; n++) MM_FREE(values[n]);
  }
  MM_FREE(values);
  MM_FREE(valueCapacities);
  MM_FREE(valueLengths);
  MM_FREE(setFlags);  // and the resolved and post-processed flags, in its block
  values = nullptr;
  valueCapacities = nullptr;
  valueLengths = nullptr;
  setFlags = nullptr;
  resolvedFlags = nullptr;
  postProcessedFlags = nullptr;
  slotCount = 0;
  MM_FREE(ownLine);
  ownLine = nullptr;
  line = nullptr;
  lineCapacity = 0;
  lineLength = 0;
  scanPosition = nullptr;
  delete waitingEntries;
  waitingEntries = nullptr;
}
