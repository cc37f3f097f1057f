#include "log/log_source.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "control/progress_meter.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "log/log_source_services.h"

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Requests smaller than this are converted through a scratch buffer, so that a
// character wider than the request is never stuck.
constexpr int64_t kScratchSize = 16;
// An unfinished line of a file that may grow is held back up to this length; a longer
// one is handed out in pieces. Gathered in steps of kGatherSize bytes.
constexpr int64_t kLongestHeldLine = 1 << 20;
constexpr int64_t kGatherSize = 65536;

std::atomic<uint64_t> nextSourceSerial{1};

int LogSourceDebugCategory() {
  static const int category = DebugCategoryOfLetter('l');
  return category;
}

inline bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// Position of the last CR or LF among the bytes, -1 when there is none.
int64_t LastLineEnd(const char* bytes, int64_t count) {
  for (int64_t i = count - 1; i >= 0; i--) {
    if (IsLineEnd(bytes[i])) return i;
  }
  return -1;
}

[[noreturn]] void RaiseConverterError(ThreadStruct* ts, const char* from, const char* to, int error) {
  sstring message("Error creating converter to convert log data from charset '");
  message += EscapeExpressionMarkers(sstring(from));
  message += "' to charset '";
  message += EscapeExpressionMarkers(sstring(to));
  message += "': ";
  message += EscapeExpressionMarkers(sstring(strerror(error)));
  RAISE_MESSAGE(ts, message.text);
}

[[noreturn]] void RaiseConversionError(ThreadStruct* ts, int error) {
  sstring message("Error performing charset conversion while reading log data: ");
  message += EscapeExpressionMarkers(sstring(strerror(error)));
  RAISE_MESSAGE(ts, message.text);
}

}  // namespace

void ReplaceNulBytes(char* buffer, int64_t count) {
  char* end = buffer + count;
  for (char* p = buffer; p < end;) {
    p = static_cast<char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (p == nullptr) break;
    *p++ = '@';
  }
}

void LogReadState::StartFile() {
  at_file_start = true;
  check_pending = true;
  bytes_read = 0;
  resume_inside_line = false;
  resume_after_cr = false;
  files_started++;
}

// ---------------------------------------------------------------------------------------
// Construction

LogSource::LogSource(ThreadStruct* t) : ts(t), source_serial(nextSourceSerial.fetch_add(1)) {
  GlobalsStruct* gs = ts->gs;
  if (gs == nullptr || gs->currentProfile == nullptr) return;
  ConfigNode* convert =
      gs->currentProfile->GetSubnode(ts, "log.processing.convert_log_data_charset", false, false);
  if (convert == nullptr || !convert->GetBoolValue(ts)) return;
  sstring from(config_get_string(ts, gs->currentProfile, "log.processing.convert_log_data_from_charset"));
  sstring to(config_get_string(ts, gs->currentProfile, "log.processing.convert_log_data_to_charset"));
  converter = iconv_open(to.text, from.text);
  if (converter == kNoConverter) RaiseConverterError(ts, from.text, to.text, errno);
  log_charset = to;
}

LogSource::~LogSource() {
  if (converter != kNoConverter && iconv_close(converter) != 0) {
    // Nothing can be raised from here; the failure is only shown.
    std::ostream* out = ts->DebugLine(0);
    if (out != nullptr) *out << "Error closing converter to convert log data charset\n";
  }
  if (utf16_decoder != kNoConverter) iconv_close(utf16_decoder);
  if (preconversion_buffer != nullptr) MM_FREE(preconversion_buffer);
  if (held_bytes != nullptr) MM_FREE(held_bytes);
  if (utf16_input != nullptr) MM_FREE(utf16_input);
  if (skip_expression != nullptr) delete_ConfigNode(ts, skip_expression);
}

bool LogSource::HasMoreData() { return !ended; }

std::vector<sstring>& LogSource::GetLocalPathnames(std::vector<sstring>& pathnames, ThreadStruct*) {
  return pathnames;
}

// ---------------------------------------------------------------------------------------
// New files and progress steps

void LogSource::StartNewFile(ThreadStruct* t, const char* fileName, LogReadState* state) {
  if (t->gs != nullptr && t->gs->volatileRoot != nullptr)
    config_set_string(t, t->gs->volatileRoot, "processing_log_filename", fileName);
  state->log_filename = fileName;
  const LogSourceServices& services = GetLogSourceServices();
  if (services.noteNewLogFile != nullptr) services.noteNewLogFile(t, state->log_filename);
  const LogSourceBuildHooks& hooks = GetLogSourceBuildHooks();
  if (t->parsingServerFeeder != nullptr && hooks.flushFeederBlock != nullptr) hooks.flushFeederBlock(t);
}

void LogSource::ReportSourceWarning(const char* key, const sstring& text) {
  if (ts->progressMeter != nullptr) {
    ts->progressMeter->ReportWarning(ts, sstring(key), text);
    return;
  }
  static const int warningCategory = DebugCategoryOfLetter('e');
  if (std::ostream* debug = ts->DebugLine(warningCategory)) *debug << "WARNING: " << text.text << "\n";
}

sstring LogSource::ReadingStepName() const {
  if (part_number == -1) return sstring("reading_log_data");
  sstring name("reading_log_data__part_");
  name += DecimalText(part_number);
  return name;
}

namespace {
bool StepsShown(ThreadStruct* ts, bool noProgress) {
  if (noProgress || ts->progressMeter == nullptr) return false;
  const LogSourceServices& services = GetLogSourceServices();
  return services.isQuietReading == nullptr || !services.isQuietReading(ts);
}
}  // namespace

void LogSource::BeginReadingStep(double maximum) {
  if (!StepsShown(ts, no_progress)) return;
  const LogSourceServices& services = GetLogSourceServices();
  if (services.startStep != nullptr) services.startStep(ts, ReadingStepName().text, maximum);
}

void LogSource::EndReadingStep() {
  if (!StepsShown(ts, no_progress)) return;
  const LogSourceServices& services = GetLogSourceServices();
  if (services.finishStep != nullptr) services.finishStep(ts, ReadingStepName().text);
}

// ---------------------------------------------------------------------------------------
// Raw adjustment layer

int64_t LogSource::ReadRaw(LogReadState* state, char* buffer, int64_t length) {
  if (length <= 0) return 0;
  // A multiple source applies this layer to its current child instead.
  if (IsMultiple()) return LowLevelRead(state, buffer, length);
  for (;;) {
    if (raw_at_file_end) {
      if (held_length > 0) {
        int64_t n = DeliverHeldAtFileEnd(buffer, length);
        if (n > 0) {
          state->raw_block_in_log_charset = utf16_mode;
          return n;
        }
      }
      ResetUTF16();
      raw_file_start_pending = true;
      // A skip stops at the end of the file it is in.
      if (state->skipping) {
        state->end_reached_while_skipping = true;
        return 0;
      }
      raw_at_file_end = false;
      if (ended) {
        raw_at_file_end = true;
        return 0;
      }
      raw_zero_means_end = true;
    }
    int64_t filesBefore = state->files_started;
    int64_t n = ReadFreshBytes(state, buffer, length);
    if (n > 0) {
      raw_zero_means_end = false;
      state->raw_block_in_log_charset = utf16_mode;
      std::ostream* debug = ts->DebugLine(LogSourceDebugCategory());
      if (debug != nullptr) *debug << "Read " << n << " bytes of data from log source\n";
      return n;
    }
    if (n < 0) {
      // Data came, but all of it was held back: read on.
      raw_zero_means_end = false;
      continue;
    }
    // LowLevelRead found the end of a file. A second end without a new file in between
    // is the end of the data.
    bool newFile = state->files_started != filesBefore;
    raw_at_file_end = true;
    if (raw_zero_means_end && !newFile) {
      if (state->skipping) state->end_reached_while_skipping = true;
      return 0;
    }
    raw_zero_means_end = false;
  }
}

// The bytes of one LowLevelRead behind the held bytes. Returns the bytes to deliver, 0
// when LowLevelRead reported the end of a file, -1 when all was held back.
int64_t LogSource::ReadFreshBytes(LogReadState* state, char* buffer, int64_t length) {
  if (raw_file_start_pending) return ReadFileStart(state);
  bool mayGrow = CurrentFileMayGrow();
  int64_t held = held_length;
  if (held > 0) {
    // Held bytes that may be handed out: complete lines of a file that may grow, any
    // held bytes of final data.
    int64_t ready = mayGrow ? LastLineEnd(held_bytes, held) + 1 : held;
    if (ready >= length || (mayGrow && ready > 0)) return TakeHeldBytes(buffer, ready < length ? ready : length);
  }
  if (mayGrow && held >= length) {
    // An unfinished line at least as long as the request: more of it is gathered in the
    // held bytes, up to a bound beyond which the line is handed out in pieces.
    if (held >= kLongestHeldLine) return TakeHeldBytes(buffer, length);
    EnsureHeldCapacity(held + kGatherSize);
    int64_t count = ReadFromFile(state, held_bytes + held, kGatherSize);
    if (count <= 0) return 0;
    held_length += count;
    return -1;
  }
  // The block may reach length + 1 bytes; at least one byte is then held back.
  int64_t request = length + 1 - (held > 0 ? held : 1);
  int64_t count = ReadFromFile(state, buffer + held, request);
  if (count <= 0) return 0;
  if (held > 0) memcpy(buffer, held_bytes, static_cast<size_t>(held));
  held_length = 0;
  int64_t total = held + count;

  if (mayGrow) {
    // Whole lines are delivered; the unfinished last line waits for the rest of it.
    int64_t deliver = LastLineEnd(buffer, total) + 1;
    if (deliver > length) deliver = length;
    HoldBytes(buffer + deliver, total - deliver);
    return deliver > 0 ? deliver : -1;
  }
  // A read that filled the request holds its last byte back for the next block.
  if (count == request) {
    HoldBytes(buffer + total - 1, 1);
    total--;
  }
  return total > 0 ? total : -1;
}

// The next bytes of the current file (decoded when it is UTF-16); 0 at its end.
int64_t LogSource::ReadFromFile(LogReadState* state, char* buffer, int64_t length) {
  int64_t filesBefore = state->files_started;
  int64_t count = utf16_mode ? ReadUTF16(state, buffer, length) : LowLevelRead(state, buffer, length);
  if (state->files_started != filesBefore) {
    if (held_length > 0)
      RAISE_MESSAGE(ts, "Internal: a log source began a new file before ending the one it was reading");
    ResetUTF16();
    raw_file_start_pending = true;
  }
  return count;
}

int64_t LogSource::TakeHeldBytes(char* buffer, int64_t count) {
  memcpy(buffer, held_bytes, static_cast<size_t>(count));
  memmove(held_bytes, held_bytes + count, static_cast<size_t>(held_length - count));
  held_length -= count;
  return count;
}

int64_t LogSource::DeliverHeldAtFileEnd(char* buffer, int64_t length) {
  int64_t keep = held_length;
  // The unfinished last line of a file that may grow is dropped uncounted: the next
  // update reads it whole.
  if (CurrentFileMayGrow()) keep = LastLineEnd(held_bytes, held_length) + 1;
  if (keep == 0) {
    held_length = 0;
    return 0;
  }
  int64_t n = keep < length ? keep : length;
  memcpy(buffer, held_bytes, static_cast<size_t>(n));
  if (n == keep) {
    held_length = 0;
  } else {
    memmove(held_bytes, held_bytes + n, static_cast<size_t>(held_length - n));
    held_length -= n;
  }
  return n;
}

void LogSource::EnsureHeldCapacity(int64_t capacity) {
  if (capacity <= held_capacity) return;
  int64_t grown = capacity < 256 ? 256 : capacity;
  held_bytes = static_cast<char*>(held_bytes == nullptr
                                      ? MM_ALLOCATE(ts, static_cast<size_t>(grown), "allocating held log bytes")
                                      : MM_REALLOCATE(ts, held_bytes, static_cast<size_t>(grown),
                                                      "allocating held log bytes"));
  held_capacity = grown;
}

void LogSource::HoldBytes(const char* bytes, int64_t count) {
  if (count <= 0) return;
  EnsureHeldCapacity(held_length + count);
  memcpy(held_bytes + held_length, bytes, static_cast<size_t>(count));
  held_length += count;
}

// The first bytes of a file are gathered in the held bytes until its byte-order mark
// can be told (three bytes, or the whole file when it is shorter). A UTF-8 mark is
// removed; a UTF-16 one switches the file to decoding, its bytes becoming the decoder's
// first input. Returns 0 when the file ended meanwhile, else -1 (read on).
int64_t LogSource::ReadFileStart(LogReadState* state) {
  EnsureHeldCapacity(kGatherSize);
  bool fileEnded = false;
  while (held_length < 3) {
    int64_t count = ReadFromFile(state, held_bytes + held_length, kGatherSize - held_length);
    if (count <= 0) {
      fileEnded = true;
      break;
    }
    held_length += count;
  }
  raw_file_start_pending = false;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(held_bytes);
  if (held_length >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    memmove(held_bytes, held_bytes + 3, static_cast<size_t>(held_length - 3));
    held_length -= 3;
  } else if (held_length >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    bool big = b[0] == 0xFE;
    const char* from = big ? "UTF-16BE" : "UTF-16LE";
    utf16_decoder = iconv_open(log_charset.text, from);
    if (utf16_decoder == kNoConverter) RaiseConverterError(ts, from, log_charset.text, errno);
    utf16_mode = true;
    int64_t rest = held_length - 2;
    if (rest > utf16_input_capacity) {
      if (utf16_input != nullptr) MM_FREE(utf16_input);
      utf16_input = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(rest), "allocating UTF-16 input buffer"));
      utf16_input_capacity = rest;
    }
    if (rest > 0) memcpy(utf16_input, held_bytes + 2, static_cast<size_t>(rest));
    utf16_input_length = rest;
    held_length = 0;
    // The rest of a file that has ended is still to be decoded.
    utf16_input_ended = fileEnded;
    return -1;
  }
  return fileEnded ? 0 : -1;
}

void LogSource::ResetUTF16() {
  if (utf16_decoder != kNoConverter) {
    iconv_close(utf16_decoder);
    utf16_decoder = kNoConverter;
  }
  utf16_mode = false;
  utf16_input_ended = false;
  utf16_input_length = 0;
  utf16_overflow.clear();
}

int64_t LogSource::ReadUTF16(LogReadState* state, char* buffer, int64_t room) {
  if (!utf16_overflow.empty()) {
    int64_t n = static_cast<int64_t>(utf16_overflow.size()) < room ? static_cast<int64_t>(utf16_overflow.size()) : room;
    memcpy(buffer, utf16_overflow.data(), static_cast<size_t>(n));
    utf16_overflow.erase(0, static_cast<size_t>(n));
    return n;
  }
  for (;;) {
    // Two input bytes give at most three output bytes; input that does not fit the
    // output this time stays for the next call. At least a surrogate pair is kept at
    // hand, so that a small request still makes progress.
    int64_t want = room < 8 ? 8 : room;
    if (!utf16_input_ended && utf16_input_length < want) {
      if (want > utf16_input_capacity) {
        int64_t capacity = want < 4096 ? 4096 : want;
        char* grown = static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(capacity), "allocating UTF-16 input buffer"));
        if (utf16_input_length > 0) memcpy(grown, utf16_input, static_cast<size_t>(utf16_input_length));
        if (utf16_input != nullptr) MM_FREE(utf16_input);
        utf16_input = grown;
        utf16_input_capacity = capacity;
      }
      int64_t got = LowLevelRead(state, utf16_input + utf16_input_length, want - utf16_input_length);
      if (got == 0) {
        utf16_input_ended = true;
      } else {
        utf16_input_length += got;
      }
    }
    int64_t n = DecodeUTF16Input(buffer, room);
    if (n > 0) return n;
    if (utf16_input_ended) {
      // An odd byte or half a surrogate pair at the end of the file is dropped.
      utf16_input_length = 0;
      return 0;
    }
  }
}

int64_t LogSource::DecodeUTF16Input(char* buffer, int64_t room) {
  char scratch[kScratchSize];
  bool tiny = room < kScratchSize;
  char* in = utf16_input;
  size_t inLeft = static_cast<size_t>(utf16_input_length);
  char* outStart = tiny ? scratch : buffer;
  char* out = outStart;
  size_t outLeft = tiny ? sizeof scratch : static_cast<size_t>(room);
  while (inLeft > 0) {
    size_t result = iconv(utf16_decoder, &in, &inLeft, &out, &outLeft);
    if (result != static_cast<size_t>(-1)) break;
    int error = errno;
    if (error == E2BIG || error == EINVAL) break;  // output full, or half a character left
    if (error == EILSEQ) {
      // A lone surrogate, or a character the log charset lacks: one code unit dropped.
      size_t drop = inLeft < 2 ? inLeft : 2;
      in += drop;
      inLeft -= drop;
      continue;
    }
    RaiseConversionError(ts, error);
  }
  if (inLeft > 0 && in != utf16_input) memmove(utf16_input, in, inLeft);
  utf16_input_length = static_cast<int64_t>(inLeft);
  int64_t written = out - outStart;
  if (tiny) {
    int64_t n = written < room ? written : room;
    memcpy(buffer, scratch, static_cast<size_t>(n));
    utf16_overflow.append(scratch + n, static_cast<size_t>(written - n));
    written = n;
  }
  return written;
}

// ---------------------------------------------------------------------------------------
// Charset conversion layer

int64_t LogSource::ReadConverted(LogReadState* state, char* buffer, int64_t length) {
  if (length <= 0) return 0;
  if (!converted_pending.empty()) {
    int64_t n = static_cast<int64_t>(converted_pending.size()) < length ? static_cast<int64_t>(converted_pending.size()) : length;
    memcpy(buffer, converted_pending.data(), static_cast<size_t>(n));
    converted_pending.erase(0, static_cast<size_t>(n));
    ReplaceNulBytes(buffer, n);
    return n;
  }
  if (converter == kNoConverter) {
    int64_t n = ReadRaw(state, buffer, length);
    ReplaceNulBytes(buffer, n);
    return n;
  }
  int64_t chunk = length / 2 >= 15 ? length / 2 - 5 : 10;
  if (unconverted_count > 0 && conversion_output_full) {
    // Whole characters that did not fit last time come before anything new.
    int64_t n = ConvertPending(buffer, length);
    if (n > 0) {
      ReplaceNulBytes(buffer, n);
      return n;
    }
  }
  for (;;) {
    // The raw layer fills the chunk behind the leftovers (and may write one byte more).
    int64_t request = chunk - unconverted_count;
    if (request < 1) request = 1;
    EnsurePreconversionCapacity(unconverted_count + request + 1, chunk);
    int64_t filesBefore = state->files_started;
    int64_t got = ReadRaw(state, preconversion_buffer + unconverted_count, request);
    if (got == 0) {
      // An incomplete character at the end of the data is dropped.
      unconverted_count = 0;
      conversion_output_full = false;
      return 0;
    }
    if (state->files_started != filesBefore) {
      // A new file: an incomplete character left over ended the file before.
      if (unconverted_count > 0) {
        memmove(preconversion_buffer, preconversion_buffer + unconverted_count, static_cast<size_t>(got));
        unconverted_count = 0;
      }
      iconv(converter, nullptr, nullptr, nullptr, nullptr);
    }
    if (state->raw_block_in_log_charset) {
      // Decoded UTF-16 is in the log charset already. (A chunk may be larger than a
      // small request; the rest waits for the next one.)
      const char* decoded = preconversion_buffer + unconverted_count;
      int64_t n = got < length ? got : length;
      memcpy(buffer, decoded, static_cast<size_t>(n));
      converted_pending.append(decoded + n, static_cast<size_t>(got - n));
      ReplaceNulBytes(buffer, n);
      return n;
    }
    unconverted_count += got;
    int64_t n = ConvertPending(buffer, length);
    if (n > 0) {
      ReplaceNulBytes(buffer, n);
      return n;
    }
  }
}

void LogSource::EnsurePreconversionCapacity(int64_t needed, int64_t chunk) {
  if (preconversion_buffer == nullptr) {
    preconversion_buffer =
        static_cast<char*>(MM_ALLOCATE(ts, static_cast<size_t>(needed), "allocating preconversion buffer"));
    preconversion_capacity = needed;
  } else if (needed > preconversion_capacity) {
    // Grown to twice the chunk, so that steady reading allocates nothing.
    int64_t capacity = 2 * chunk > needed ? 2 * chunk : needed;
    preconversion_buffer = static_cast<char*>(
        MM_REALLOCATE(ts, preconversion_buffer, static_cast<size_t>(capacity), "allocating preconversion buffer"));
    preconversion_capacity = capacity;
  }
}

int64_t LogSource::ConvertPending(char* buffer, int64_t length) {
  char scratch[kScratchSize];
  bool tiny = length < kScratchSize;
  char* in = preconversion_buffer;
  size_t inLeft = static_cast<size_t>(unconverted_count);
  char* outStart = tiny ? scratch : buffer;
  char* out = outStart;
  size_t outLeft = tiny ? sizeof scratch : static_cast<size_t>(length);
  conversion_output_full = false;
  while (inLeft > 0) {
    size_t result = iconv(converter, &in, &inLeft, &out, &outLeft);
    if (result != static_cast<size_t>(-1)) break;
    int error = errno;
    if (error == E2BIG) {
      conversion_output_full = true;
      break;
    }
    // An incomplete character at the end of the input waits for its other bytes.
    if (error == EINVAL) break;
    if (error == EILSEQ || error == ENOENT || error == 0) {
      in++;
      inLeft--;
      continue;
    }
    RaiseConversionError(ts, error);
  }
  if (inLeft > 0 && in != preconversion_buffer) memmove(preconversion_buffer, in, inLeft);
  unconverted_count = static_cast<int64_t>(inLeft);
  int64_t written = out - outStart;
  if (tiny) {
    int64_t n = written < length ? written : length;
    memcpy(buffer, scratch, static_cast<size_t>(n));
    converted_pending.append(scratch + n, static_cast<size_t>(written - n));
    written = n;
  }
  return written;
}
