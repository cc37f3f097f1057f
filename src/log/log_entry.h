// LogEntry: one log line while it is parsed, filtered and turned into a database row.
//
// The entry holds the line (a private copy, or the log reader's buffer where the line
// lies, see SetLineInPlace) and one value slot per log field (slot n is log field n of
// the current profile's log.fields). Nothing is parsed when the line is
// stored: a field's value is produced the first time somebody asks for it, by a derived
// field rule, the log format's parsing regular expression, or the token scanner, which
// walks the line only as far as the requested field and resumes there for a later one.
// Each value is computed at most once per line and post-processed at most once per line.
//
// Entries are reused line after line (the log reader pools them): SetLine resets the
// per-line state and keeps every buffer, which only grows. An entry is used by one
// thread at a time; the token map it reads lives in that thread's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class ThreadStruct;
class LogFieldsInfo;
class ConfigNodeCache;
class ConfigLogFormatOptionsCache;
class ConfigLogProcessingOptionsCache;

// The common integer text, read without a call: length bytes (1 to 18, so that no sum
// can overflow) that are all decimal digits, with the NUL after them, and a value that
// fits a signed integer of the column's bits. True only then, with the value that
// ParseLogInteger gives the same text; false says nothing, and ParseLogInteger decides.
inline bool ReadPlainLogInteger(const char* text, size_t length, int32_t bits, int64_t& value) {
  if (length == 0 || length > 18 || text[length] != 0) return false;
  uint64_t magnitude = 0;
  for (size_t i = 0; i < length; i++) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (bits > 0 && bits < 64 && magnitude > (uint64_t{1} << (bits - 1)) - 1) return false;
  value = static_cast<int64_t>(magnitude);
  return true;
}

class LogEntry {
 public:
  // An entry on the line (slots for the current number of log fields).
  LogEntry(ThreadStruct* ts, const char* line = "");
  ~LogEntry();
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;

  // Starts the entry on a new line: every per-line flag and cache is reset.
  void SetLine(ThreadStruct* ts, const char* text);
  void SetLine(ThreadStruct* ts, const char* text, size_t length);
  // The same on a line read where it lies, not copied: text[length] is NUL, and the
  // kInPlaceLineSlack bytes after it can be read (whatever they hold). The text must stay
  // as it is until the entry gets another line or KeepLine has copied it.
  static constexpr size_t kInPlaceLineSlack = 64;
  void SetLineInPlace(ThreadStruct* ts, char* text, size_t length);
  // Makes a line set in place the entry's own copy (the scan's places in it move along),
  // for an entry that outlives the text; nothing for a line already copied.
  void KeepLine(ThreadStruct* ts);

  // Stores a value into slot n and marks it set (its post-processed mark stays).
  void SetField(ThreadStruct* ts, int64_t n, const char* text);
  void SetField(ThreadStruct* ts, int64_t n, const char* text, size_t length);
  // The same after checking that n is a log field number (ERROR_INTERNAL_MISC if not).
  void SetFieldChecked(ThreadStruct* ts, int64_t n, const char* text);

  // The value of field n, computed on demand and post-processed once; "unknown" for -1,
  // "(empty)" for a field that nothing set. Valid until the slot is stored again or the
  // entry gets a new line. A number that is no log field raises ERROR_INTERNAL_MISC.
  const char* GetFieldValue(ThreadStruct* ts, int64_t n) {
    // A value already computed and post-processed is read at once.
    if (n >= 0 && n < slotCount && setFlags[n] != 0 && postProcessedFlags[n] != 0) return values[n];
    return ComputeFieldValue(ts, n);
  }
  // The value of the log field behind database field d; "unknown" when it has none.
  const char* GetDatabaseFieldValue(ThreadStruct* ts, int64_t d);
  // The same with the value's length.
  const char* GetDatabaseFieldValue(ThreadStruct* ts, int64_t d, size_t& length);
  // The first main-table database field with a numeric column (int or float) whose log
  // value is no number or does not fit the column (ParseLogInteger, ParseLogFloat); -1
  // when every such value reads. An entry with such a value cannot be stored.
  int64_t FindUnreadableNumber(ThreadStruct* ts);
  // The integer a numeric text of length bytes read as in FindUnreadableNumber, for a
  // column of the given width: the row store reads the same texts again, and a text
  // that is byte for byte the same (and ends where it did) reads the same. A text of
  // plain digits is read again at once (no dearer than finding it); only the others are
  // kept. False when neither answers; value is then left as it was.
  bool TakeReadInteger(const char* text, size_t length, int32_t bits, int64_t& value) const {
    if (ReadPlainLogInteger(text, length, bits, value)) return true;
    if (readIntegerCount == 0 || length >= kReadIntegerBytes || text[length] != 0) return false;
    uint64_t key[3];
    ReadIntegerKey(text, length, key);
    for (uint32_t i = 0; i < readIntegerCount; i++) {
      const ReadInteger& known = readIntegers[i];
      if (known.length != length || known.bits != bits || known.key[0] != key[0] || known.key[1] != key[1] ||
          known.key[2] != key[2])
        continue;
      value = known.value;
      return true;
    }
    return false;
  }
  // Whether some database field stores log field n (the answers kept for the field
  // descriptions they were worked out from).
  bool DatabaseStoresLogField(ThreadStruct* ts, int64_t n);

  // Gives field n a value by the rule of its role (the token step for the rest).
  void ComputeField(ThreadStruct* ts, int64_t n);
  // ComputeField with the field's rule already known (a LogFieldRule), for callers that
  // hold descriptions they have just brought up to date.
  void ComputeFieldByRule(ThreadStruct* ts, int64_t n, uint8_t rule);
  // The token step: the parsing expression when the format has one, else the scanner.
  void ComputeFieldFromTokens(ThreadStruct* ts, int64_t n);
  // The token scanner: start at the beginning of the line, and the next token (a text
  // in the entry's token buffer, valid until the next call).
  void StartTokenizing(ThreadStruct* ts);
  const char* NextToken(ThreadStruct* ts);
  // Applies log.format.parsing_regular_expression to the line, once per line: group i+1
  // gives field i. A line it does not match is marked rejectedByParsingExpression.
  void ApplyParsingExpression(ThreadStruct* ts);

  // GetFieldValue for a value not yet computed or post-processed.
  const char* ComputeFieldValue(ThreadStruct* ts, int64_t n);
  // GetFieldValue for a log field number (never negative) of a value mostly set but not
  // yet post-processed: a plain one (IsPlainValue) is marked here, inline, as
  // ComputeFieldValue would mark it. In log/log_entry_inline.h.
  inline const char* RowFieldValue(ThreadStruct* ts, int64_t n);
  // RowFieldValue for a field whose slot is there (n below slotCount): a caller that
  // knows this for the whole line (slots are only ever added) skips the check.
  inline const char* RowFieldValueInSlots(ThreadStruct* ts, int64_t n);
  // The post-processing of a value before it is used: quotes around it removed,
  // "(empty)" for an empty value, trailing spaces removed for SQL back ends, and the
  // date_time text assembled.
  void PostProcessField(ThreadStruct* ts, int64_t n);
  // Gives field n the value of a field that nothing set: the log field's default when it
  // has one, else "(empty)".
  void SetAbsentField(ThreadStruct* ts, int64_t n);

  // Forgets the corrupt-date flag, the cached date, time and date_time texts and the
  // date_time field's value.
  void ClearDateTimeCache(ThreadStruct* ts);
  // The last step before a database row is built: a host name loses its final dot, and
  // hierarchical string values that end (or begin) with a divider get "{default}".
  // deferred (by log field; null: none): fields the row store derives itself, from a
  // text it may have seen before; such a field whose rule reads one field's text alone
  // is left unset when nothing set it, for NormalizeDerivedField.
  void NormalizeHierarchicalValues(ThreadStruct* ts, const std::vector<uint8_t>* deferred = nullptr);
  // The step of NormalizeHierarchicalValues for log field n: computed if unset,
  // "{default}" where due. True when n is a field that step could have left (its value
  // then follows from its source's text, SourceOfDerivedField, alone).
  bool NormalizeDerivedField(ThreadStruct* ts, int64_t n);
  // Frees every buffer; the entry is then empty (it can be given a line again).
  void FreeBuffers();
  // Grows the slots to the current number of log fields when n is not below the slot
  // count.
  void EnsureFieldCapacity(ThreadStruct* ts, int64_t n) {
    if (n < slotCount && values != nullptr) return;
    GrowFieldCapacity(ts, n);
  }
  // The growing step of EnsureFieldCapacity.
  void GrowFieldCapacity(ThreadStruct* ts, int64_t n);

  // ---- Derived field rules (one per role; each stores its results with SetField) ----
  void ComputeHourOfDayField(ThreadStruct* ts);
  void ComputeDayOfWeekField(ThreadStruct* ts);
  void ComputeWeekOfYearField(ThreadStruct* ts, int64_t n);
  void ComputeDomainDescriptionField(ThreadStruct* ts);
  void ComputeLocationFields(ThreadStruct* ts);
  void ComputeOrganizationField(ThreadStruct* ts);
  void ComputeISPField(ThreadStruct* ts);
  void ComputeDomainField(ThreadStruct* ts);
  void ComputeReferrerDescriptionField(ThreadStruct* ts);
  void ComputeSearchFields(ThreadStruct* ts);
  void ComputeFileTypeField(ThreadStruct* ts);
  void ComputeScreenFields(ThreadStruct* ts);
  void ComputeSpiderField(ThreadStruct* ts);
  void ComputeWormField(ThreadStruct* ts);
  void ComputeUserAgentFields(ThreadStruct* ts);
  // Reads the screen query of a hit on the screen-information image, once per line.
  void ExtractScreenInfoQuery(ThreadStruct* ts);
  // The date_time step of the post-processing (the normalized date_time text).
  void PostProcessDateTimeField(ThreadStruct* ts, int64_t n);

  // ---- Dates and times (log_entry_dates.cpp) ----
  // The entry's date (dd/Mon/yyyy) and time (hh:mm:ss), or the corrupt marker "{corrupt}",
  // read with the profile's date and time formats: the date from the date field, else
  // the date_time field, else the global date of the log data; the time from the time
  // field (midnight without one), else the date_time field. Computed once per line.
  const char* GetNormalizedDate(ThreadStruct* ts);
  const char* GetNormalizedTime(ThreadStruct* ts);

  // ---- Plain reads ----
  const char* GetLine() const { return line; }
  size_t GetLineLength() const { return lineLength; }
  bool IsFieldSet(int64_t n) const { return n >= 0 && n < slotCount && setFlags[n] != 0; }
  // The text stored in slot n as it is (not computed, not post-processed); null when
  // the slot holds no value for this line.
  const char* FieldText(int64_t n) const { return IsFieldSet(n) ? values[n] : nullptr; }
  // The length of the text in slot n (of the value GetFieldValue gave, while it stands).
  size_t FieldLength(int64_t n) const { return n >= 0 && n < slotCount ? valueLengths[n] : 0; }

  // ---- The record ----
  char* line = nullptr;                 // the current line, NUL-terminated: ownLine, or in place
  char* ownLine = nullptr;              // the entry's copy of its line (lineCapacity bytes)
  char** values = nullptr;              // one value buffer per slot
  int64_t slotCount = 0;
  uint64_t* valueCapacities = nullptr;  // bytes of each value buffer
  // The length of each slot's text, kept by every step that stores or cuts it, so that
  // no step measures a value again.
  uint64_t* valueLengths = nullptr;
  // Slot holds a value for this line: 0 not, 1 set, kSetAsPlainToken set by the combined
  // scan (see below). Every store of a value writes 1, so the mark lasts only while the
  // slot holds the scan's text; a step that changes a text in place writes 1 as well.
  uint8_t* setFlags = nullptr;
  // The set mark of a token the combined scan stored that IsPlainValue finds plain, as
  // the scan saw it (no quote at its start, not empty, no trailing blank, of a field
  // IsPlainValueField allows). The mark holds while the line views' epoch is
  // scanPlainEpoch_: nothing can have changed the field descriptions it was read from.
  static constexpr uint8_t kSetAsPlainToken = 3;
  uint64_t scanPlainEpoch_ = 0;
  uint64_t lineCapacity = 0;
  char* tokenBuffer = nullptr;          // text of the token being scanned
  uint64_t tokenCapacity = 0;
  // 0, a double quote, an opening bracket, an apostrophe, or 'C' (the user field of the
  // common log format, which runs to the bracket of the date).
  char quoteState = 0;
  char* token = nullptr;  // the last token (the token buffer, or its place in the line)
  uint64_t tokenLength = 0;
  bool tokenEnded = false;
  const char* scanPosition = nullptr;   // next character to scan; null: not started
  bool endedAtSeparator = false;
  uint8_t* postProcessedFlags = nullptr;
  char screenWidth[6] = {0};
  char screenHeight[6] = {0};
  char screenDepth[6] = {0};
  bool screenInfoExtracted = false;
  // Caches of the date rules; null: not computed. Each points to its text below, or to
  // the corrupt marker.
  const char* normalizedDate = nullptr;
  const char* normalizedTime = nullptr;
  const char* dateTimeText = nullptr;  // the date_time text before the date offset
  char normalizedDateText[12] = {0};
  char normalizedTimeText[9] = {0};
  char dateTimeTextBuffer[21] = {0};
  char screenQuery[112] = {0};
  bool lineExhausted = false;
  int64_t index = 0;  // 1-based token group
  bool indexSubindexed = false;
  int64_t subindex = 0;
  bool parsingExpressionApplied = false;
  bool rejectedByParsingExpression = false;
  int64_t epochSeconds = 0;
  int64_t lookUpRequest = 0;
  int64_t lookUpValue = 0;
  int64_t fieldBeingResolved = -1;
  uint8_t* resolvedFlags = nullptr;
  bool dateOffsetApplied = false;
  std::vector<LogEntry*>* waitingEntries = nullptr;  // owned; null while empty
  bool corruptDate = false;
  bool spiderRecognised = false;
  bool wormRecognised = false;
  bool takenForAcceptance = false;
  bool accepted = false;
  bool heldByCollectedMap = false;
  uint64_t lastTouched = 0;
  char ipNumberAsRead[20] = {0};
  const char* keptFilterResult = nullptr;
  int64_t queueTime = 0;

  // Length of the current line.
  size_t lineLength = 0;

  // The scanner's view of the log format options, taken when a line's scan starts.
  struct ScanSettings {
    uint64_t viewsEpoch = 0;  // the line views' epoch in which they were found current
    const void* optionsCache = nullptr;  // the options cache they were taken from
    uint64_t optionsGeneration = 0;      // and its refresh stamp
    std::string separator;               // the field separator; empty: white space
    bool ignoreQuotes = false;
    bool bracketsAsQuotes = false;
    bool apostrophesAsQuotes = false;
    uint8_t normalStops = 0;   // character classes that stop a run outside quotes
    uint8_t openers = 0;       // classes that open a quote
    const void* fieldsInfo = nullptr;    // the log field descriptions they were taken from
    uint64_t fieldsGeneration = 0;       // and their refresh stamp
    int64_t clfDateTimeIndex = -1;  // index of the date_time field under the common log format
    bool wholeLine = false;         // the first request scans every token of the line
    // The Apache combined layout (see ScanCombinedLine): its twelve tokens' fields in
    // line order (-1: none), and which of them are a date, time or date_time field.
    bool combinedLayout = false;
    int64_t combinedFields[12] = {};
    int64_t combinedHighestField = -1;  // the highest of combinedFields
    // The first of combinedFields when they are twelve fields numbered one after
    // another in line order (as a profile lists them); -1 otherwise.
    int64_t combinedFirstField = -1;
    uint16_t combinedDateFields = 0;
    // The set mark each token's store gives on a line in the plain shape: the plain mark
    // where its field's description allows one (the value's part is the line's shape,
    // and for the referrer and agent a look at their ends), else 1.
    uint8_t combinedSetMarks[12] = {};
  } scan;

 private:
  // SetLine's and SetLineInPlace's reset of every per-line flag and cache.
  void StartLine(ThreadStruct* ts);
  // Copies length bytes of text into ownLine, zeros after them, and points line at it.
  void CopyIntoOwnLine(ThreadStruct* ts, const char* text, size_t length);

  // The integers FindUnreadableNumber read on this line that are not plain digits (see
  // TakeReadInteger), with their texts (one of at most kReadIntegerBytes - 1 bytes; a
  // longer one is read again where it is needed).
  static constexpr size_t kReadIntegers = 4;
  static constexpr size_t kReadIntegerBytes = 24;
  struct ReadInteger {
    uint32_t length = 0;
    int32_t bits = 0;
    int64_t value = 0;
    uint64_t key[3] = {};  // the text, as ReadIntegerKey gives it
  };
  // A text of length bytes (less than kReadIntegerBytes) in three words, read by
  // fixed-size moves that may overlap and never past the text: two texts of one length
  // have the same words exactly when they have the same bytes.
  static void ReadIntegerKey(const char* text, size_t length, uint64_t key[3]) {
    key[0] = key[1] = key[2] = 0;
    if (length >= 8) {
      memcpy(&key[0], text, 8);
      memcpy(&key[1], text + length - 8, 8);
      if (length > 16) memcpy(&key[2], text + 8, 8);
    } else if (length >= 4) {
      uint32_t low, high;
      memcpy(&low, text, 4);
      memcpy(&high, text + length - 4, 4);
      key[0] = static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
    } else if (length > 0) {
      const auto byte = [&](size_t at) { return static_cast<uint64_t>(static_cast<unsigned char>(text[at])); };
      key[0] = byte(0) | (byte(length / 2) << 8) | (byte(length - 1) << 16);
    }
  }
  ReadInteger readIntegers[kReadIntegers];
  uint32_t readIntegerCount = 0;
  // The current profile's log field descriptions and log format options, looked up once
  // per line (the first time the line needs them) and kept for the rest of it.
  // (Asked many times a line: the kept answer is given inline, the look-up is out of line.)
  LogFieldsInfo* Fields(ThreadStruct* ts) { return fieldsInfo_ != nullptr ? fieldsInfo_ : TakeFields(ts); }
  inline ConfigNodeCache* DatabaseFields(ThreadStruct* ts);
  ConfigNodeCache* DatabaseFieldsChecked(ThreadStruct* ts);
  ConfigLogFormatOptionsCache* FormatOptions(ThreadStruct* ts) {
    return formatOptions_ != nullptr ? formatOptions_ : TakeFormatOptions(ts);
  }
  // (Inline: the line views' answer when they hold one, else the look-up.)
  inline ConfigLogProcessingOptionsCache* ProcessingOptions(ThreadStruct* ts);
  LogFieldsInfo* TakeFields(ThreadStruct* ts);
  ConfigLogFormatOptionsCache* TakeFormatOptions(ThreadStruct* ts);
  ConfigLogProcessingOptionsCache* TakeProcessingOptions(ThreadStruct* ts);
  LogFieldsInfo* fieldsInfo_ = nullptr;
  ConfigNodeCache* databaseFields_ = nullptr;  // the database fields, once per line
  // Whether the thread's line views hold for this entry (see LineViews in
  // log/log_entry_internal.h): then fieldsInfo_, databaseFields_ and formatOptions_ are
  // theirs, current, and the plans verified in this epoch hold without their checks.
  // The check, inline, and its look at the thread's views when the epochs differ.
  inline bool ViewsCurrent(ThreadStruct* ts);
  inline LogFieldsInfo* CurrentFields(ThreadStruct* ts);
  bool TakeLineViews(ThreadStruct* ts);
  uint64_t viewsEpoch_ = 0;  // 0: not taken on this line
  uint64_t viewsTried_ = 0;  // the epoch in which this line found them not to hold
  ConfigLogFormatOptionsCache* formatOptions_ = nullptr;
  ConfigLogProcessingOptionsCache* processingOptions_ = nullptr;
  // The date offset step of the date_time post-processing.
  void ApplyDateOffset(ThreadStruct* ts, int64_t n);
  // The date_time text from the date and time texts read at the first try, as the line
  // before gave it when they repeat its texts; false: the rules' general way.
  bool TakeRepeatedDateTime(ThreadStruct* ts);
  // The date_time text of field n in the usual web log form, read by position, where
  // the log's date and time rules would read it so (see UsualDateTimeReader).
  bool TakeUsualDateTime(ThreadStruct* ts, int64_t n);
  // Stores a derived number field and reports it on the parsing debug lines.
  void StoreDerivedNumber(ThreadStruct* ts, int64_t n, int64_t value);
  // Stores a derived text the same way.
  void StoreDerivedText(ThreadStruct* ts, int64_t n, const char* text);
  void StoreDerivedText(ThreadStruct* ts, int64_t n, const char* text, size_t length);
  // Whether the parsing debug lines are on, asked once per line (inline: asked by steps
  // every line goes through, and nearly always off).
  inline bool ParsingDebug(ThreadStruct* ts);
  int8_t parsingDebug_ = -1;  // -1: not asked yet on this line
  // The organisation, ISP and domain rule (kind: a GeoIPKind).
  void ComputeNamedGeoIPField(ThreadStruct* ts, int kind, int64_t n, const char* fallbackKey);
  // How the token step gives this line's fields values, decided at its first use in the
  // line (with whether the parsing debug output is on).
  enum class TokenStep : uint8_t { kUnknown, kNone, kExpression, kScanner, kScannerWithDebug };
  TokenStep tokenStep_ = TokenStep::kUnknown;

  void AllocateSlots(ThreadStruct* ts, int64_t count, bool growing);
  // Whether the token step's scan (the scan of every token, without a separator) has
  // read the whole line, so that it sets no field more: the scanner's own end test, with
  // the token map brought up to date first, as the scanner brings it. In log_entry_inline.h.
  inline bool LineScanIsComplete(ThreadStruct* ts);
  void TakeScanSettings(ThreadStruct* ts);
  // Scans tokens until field n is set or the line ends.
  void ScanTokensFor(ThreadStruct* ts, int64_t n);
  template <bool kHasSeparator, bool kDebug>
  void ScanTokensOf(ThreadStruct* ts, int64_t n);
  template <bool kHasSeparator>
  void ScanNextTokenOf(ThreadStruct* ts);
  // ScanTokensOf for a line split by white space whose every token goes to its field.
  // tryCombined false: the combined layout's shortcut has already given the line back.
  void ScanBlankSeparatedLine(ThreadStruct* ts, bool tryCombined = true);
  // ScanBlankSeparatedLine's whole-line step for a line of the combined layout's shape,
  // read from its start: true when it read and stored the line as that scan does; false,
  // with nothing changed, for any other line.
  bool ScanCombinedLine(ThreadStruct* ts);
  // Stores a token into its field (SetField for a token, which lies outside the slots).
  void StoreToken(ThreadStruct* ts, int64_t field, const char* text, size_t length);
  void AppendToToken(ThreadStruct* ts, const char* text, size_t length);
  // Scans the next token without copying it when it is one piece of the line (then
  // tokenInLine_ points at it); MaterializeToken copies such a token into the buffer.
  void ScanNextToken(ThreadStruct* ts);
  void MaterializeToken(ThreadStruct* ts);
  const char* tokenInLine_ = nullptr;
  void GrowTokenBuffer(ThreadStruct* ts, size_t length);
  // The parsing debug lines of a token (field -1) and of the field it was stored in.
  void TraceToken(ThreadStruct* ts, const char* text, size_t length, int64_t field);
  // Stores field n when the date rules must see it again.
  void ForgetDateOffsetIfDateField(ThreadStruct* ts, int64_t n);
  // Starts loading what the page's derived fields will read about this line's page, so
  // that the work between now and then hides the memory wait.
  void PrefetchPageAnswers(ThreadStruct* ts);
};
