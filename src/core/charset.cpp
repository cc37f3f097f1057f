/*
 * Converts text between charsets through iconv and appends single-line records to a log file.
 * ConvertCharset opens a converter for each call and returns its own string, while the two UTF-16
 * functions keep their converters open per thread and return pointers into one buffer that both
 * directions share. A result of either must therefore be used or copied before the thread converts
 * again. Logging depends on a process-wide flag and touches the disk only while that flag is on.
 */
#include "core/charset.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/errors.h"
#include "core/mutex.h"
#include "core/thread_struct.h"

namespace {

// Atomic because GetMessageLogging and SetMessageLogging access it without taking the lock.
std::atomic<bool> messageLogging{false};

// The mutex is allocated on first use and never freed, so code that logs during static destruction
// still finds a live lock.
Mutex& MessagesLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

// The converters and the buffer of one thread, kept for the thread's life.
struct ThreadConversionState {
  // The value -1 is what iconv_open returns on failure, and here it also means "not opened yet". A
  // failed open thus leaves the field ready for another try on the next call.
  iconv_t ucs2ToUtf8 = reinterpret_cast<iconv_t>(-1);
  iconv_t utf8ToUcs2 = reinterpret_cast<iconv_t>(-1);
  std::string buffer;
  ~ThreadConversionState() {
    if (ucs2ToUtf8 != reinterpret_cast<iconv_t>(-1)) iconv_close(ucs2ToUtf8);
    if (utf8ToUcs2 != reinterpret_cast<iconv_t>(-1)) iconv_close(utf8ToUcs2);
  }
};

// An iconv descriptor carries conversion state and must not be used by two threads at once; one
// set per thread avoids a lock.
thread_local ThreadConversionState conversionState;

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

}  // namespace

void SetMessageLogging(bool on) { messageLogging.store(on); }

bool GetMessageLogging() { return messageLogging.load(); }

// Sets the flag both ways: an unset variable or a value such as "true" turns logging off, even if
// it was on before.
void SetMessageLoggingFromEnvironment() {
  const char* value = getenv("QUORLIN_MESSAGE_LOGGING");
  SetMessageLogging(value != nullptr && strcmp(value, "1") == 0);
}

void AppendToMessagesLog(const char* message) {
  MutexLockHolder hold(MessagesLock());
  if (!messageLogging.load()) return;
  sstring folder = get_log_analysis_info_directory();
  // The Locks folder is made on the way, as every process expects it to exist.
  mkdir(JoinPath(folder, "Locks").text, 0750);
  sstring path = JoinPath(folder, "Messages.log");

  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%d/%m/%Y %H:%M:%S", &local);
  std::string line = std::string("date_time=") + stamp + " | pid=" + std::to_string(getpid()) +
                     " | message=";
  // A null message is logged as an empty text.
  for (const char* p = message != nullptr ? message : ""; *p; p++)
    line.push_back((*p == '\n' || *p == '\r') ? ' ' : *p);
  line.push_back('\n');

  // O_CLOEXEC keeps the descriptor out of programs that another thread may start meanwhile.
  int fd = open(path.text, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;  // the message is lost, as the log is only a diary
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void AppendToMessagesLog(const sstring& message) { AppendToMessagesLog(message.text); }

sstring ANSIToUTF8(const char* text) { return sstring(text != nullptr ? text : ""); }
sstring UTF8ToANSI(const char* text) { return sstring(text != nullptr ? text : ""); }
sstring UTF8ToOEM(const char* text) { return sstring(text != nullptr ? text : ""); }

sstring ConvertCharset(ThreadStruct* ts, const char* text, const char* from, const char* to) {
  std::string target = std::string(to) + "//IGNORE";
  iconv_t cd = iconv_open(target.c_str(), from);
  // Remembers which open succeeded, since this decides below whether EILSEQ means "go on" or "stop
  // here".
  bool ignoring = cd != kNoConverter;
  if (cd == kNoConverter) cd = iconv_open(to, from);
  if (cd == kNoConverter) {
    sstring message = sstring("Error creating converter to convert from charset '") + from +
                      "' to charset '" + to + "': " + strerror(errno);
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }
  size_t inLeft = strlen(text);
  char* in = const_cast<char*>(text);
  // The extra 16 bytes also give empty input a non-zero size, without which the doubling below
  // would never grow the buffer.
  std::string out(4 * inLeft + 16, '\0');
  size_t used = 0;
  int failure = 0;
  bool inputDone = false;
  for (;;) {
    // Recomputed from the offset on each round, because a resize can move the storage.
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    if (inputDone) {
      // Flush any shift state into the output.
      size_t r = iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
      int error = errno;
      used = static_cast<size_t>(outPtr - out.data());
      if (r == static_cast<size_t>(-1) && error == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      break;
    }
    char* before = in;
    size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    int error = errno;
    used = static_cast<size_t>(outPtr - out.data());
    // With no input left the conversion is complete even if iconv returned -1, as it can after
    // skipping characters.
    if (r != static_cast<size_t>(-1) || inLeft == 0) {
      inputDone = true;
      continue;
    }
    // iconv has already advanced in and inLeft past what it converted, so the next round resumes
    // there. Ten input bytes start with 56 bytes of room, then get 112.
    if (error == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    if (error == EILSEQ && ignoring) {
      // With //IGNORE, glibc skips what the target lacks but still reports EILSEQ at the
      // end of each internal chunk, with input left: go on until all of it is consumed.
      // Should it ever stop without having moved, the byte it stopped at is skipped.
      if (in == before) {
        in++;
        inLeft--;
      }
      continue;
    }
    // An incomplete sequence at the end, or (without //IGNORE) a character the target
    // lacks, keeps what was converted.
    if (error == EINVAL || error == EILSEQ || error == ENOENT) break;
    failure = error;
    break;
  }
  if (failure != 0) {
    // Closed before raising, as the raise leaves the function; the error code was saved earlier
    // because this call may change errno.
    iconv_close(cd);
    sstring message = sstring("Error converting from charset '") + from + "' to charset '" + to +
                      "': " + strerror(failure);
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }
  if (iconv_close(cd) != 0) {
    sstring message = sstring("Error closing converter from charset '") + from + "' to charset '" +
                      to + "': " + strerror(errno);
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }
  // The length is passed explicitly because output such as UTF-16 contains zero bytes.
  return sstring(out.data(), static_cast<int64_t>(used));
}

const char* ConvertUCS2ToUTF8(ThreadStruct* ts, const uint16_t* text, int64_t units) {
  ThreadConversionState& state = conversionState;
  if (state.ucs2ToUtf8 == kNoConverter) {
    state.ucs2ToUtf8 = iconv_open("UTF-8//IGNORE", "UTF-16LE");
    if (state.ucs2ToUtf8 == kNoConverter)
      RAISE_MESSAGE(ts, "Internal: the UTF-16 to UTF-8 converter could not be initialized");
  }
  if (units < 0) {
    units = 0;
    while (text[units] != 0) units++;
  }
  // One unit gives at most 3 UTF-8 bytes and a surrogate pair 4, so this bound holds the text and
  // its terminator. Five units need 21 bytes, and a smaller buffer grows to 42.
  size_t need = static_cast<size_t>(4 * units + 1);
  if (state.buffer.size() < need) state.buffer.resize(2 * need);
  char* in = reinterpret_cast<char*>(const_cast<uint16_t*>(text));
  size_t inLeft = static_cast<size_t>(2 * units);
  char* out = state.buffer.data();
  size_t outLeft = state.buffer.size() - 1;
  // Returns the kept converter to its initial state, so nothing from the previous call affects
  // this text.
  iconv(state.ucs2ToUtf8, nullptr, nullptr, nullptr, nullptr);
  iconv(state.ucs2ToUtf8, &in, &inLeft, &out, &outLeft);  // what converts, stays
  *out = 0;
  return state.buffer.data();
}

// The text must not lie in the thread's own buffer, as a result of ConvertUCS2ToUTF8 does: the
// output would overwrite input not yet read.
const uint16_t* ConvertUTF8ToUCS2(ThreadStruct* ts, const char* text) {
  ThreadConversionState& state = conversionState;
  if (state.utf8ToUcs2 == kNoConverter) {
    state.utf8ToUcs2 = iconv_open("UTF-16LE//IGNORE", "UTF-8");
    if (state.utf8ToUcs2 == kNoConverter)
      RAISE_MESSAGE(ts, "Internal: charset conversion initialization failed in SQLTableLoader::ConvertUTF8ToUCS2()");
  }
  size_t n = strlen(text);
  size_t need = (4 * n + 1) * 2;
  if (state.buffer.size() < need) state.buffer.resize(need);
  char* in = const_cast<char*>(text);
  size_t inLeft = n;
  char* out = state.buffer.data();
  size_t outLeft = 2 * n;  // one 16-bit unit per input byte at most
  iconv(state.utf8ToUcs2, nullptr, nullptr, nullptr, nullptr);
  iconv(state.utf8ToUcs2, &in, &inLeft, &out, &outLeft);
  out[0] = 0;
  out[1] = 0;
  return reinterpret_cast<const uint16_t*>(state.buffer.data());
}
