#include "core/thread_ostream.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ext/stdio_filebuf.h>
#include <cstring>
#include <iostream>
#include <sstream>

#include "config/globals_struct.h"
#include "core/config_lookup.h"
#include "core/make_directory.h"
#include "core/memory_manager.h"
#include "core/mutex.h"
#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"

namespace {

const int64_t kInitialLineCapacity = 1000;
const int kTimeCategory = 24;
const int kMemoryCategoryThreadOstream = 16;
const int kProcessCategory = 26;

std::atomic<bool> processCgiMode{false};
std::atomic<bool> processDebugMode{false};
std::atomic<bool> unknownVerboseLetterEndsProcess{false};
std::atomic<int> standardOutputError{0};

struct VerboseSetting {
  Mutex lock;
  bool set = false;
  sstring letters;
  // Unknown letters already reported, so a long-running process reports each once.
  std::string reported;
};

VerboseSetting& Verbose() {
  static VerboseSetting* setting = new VerboseSetting();
  return *setting;
}

// The verbose letters of this context's run: the command line's verbose option, the
// process-wide "-v" letters, or the default set.
sstring VerboseLettersFor(ThreadStruct* ts) {
  sstring letters;
  if (LookupConfigValue(ts, "command_line.verbose", letters)) return letters;
  MutexLockHolder hold(Verbose().lock);
  if (Verbose().set) return Verbose().letters;
  return sstring("egbP");
}

void ReportUnknownLetters(const sstring& unknown) {
  std::string fresh;
  {
    MutexLockHolder hold(Verbose().lock);
    for (const char* p = unknown.text; *p; p++) {
      if (Verbose().reported.find(*p) != std::string::npos) continue;
      Verbose().reported.push_back(*p);
      fresh.push_back(*p);
    }
  }
  if (fresh.empty()) return;
  MutexLockHolder hold(ProcessOutputLock());
  for (char c : fresh) std::cout << "Unknown verbose option: '" << c << "'\n";
  std::cout.flush();
}

}  // namespace

// The inline answer of ThreadStruct::GetDebugStream spells the number out.
static_assert(kNumDebugCategories == 30);

Mutex& ProcessOutputLock() {
  static Mutex* lock = new Mutex();
  return *lock;
}

bool ParseVerboseLetters(const char* letters, uint64_t& flags, sstring& unknown) {
  flags = 0;
  unknown = "";
  for (const char* p = letters; *p; p++) {
    if (*p == '*') {
      for (int n = 1; n <= kNumDebugCategories; n++) flags |= uint64_t{1} << n;
    } else if (*p == '0') {
      // accepted; switches nothing on
    } else {
      int n = DebugCategoryOfLetter(*p);
      if (n > 0)
        flags |= uint64_t{1} << n;
      else if (!unknown.ContainsChar(*p))
        unknown += *p;
    }
  }
  return unknown.IsEmpty();
}

void SetProcessVerboseLetters(const sstring& letters) {
  MutexLockHolder hold(Verbose().lock);
  Verbose().letters = letters;
  Verbose().set = true;
}

void ClearProcessVerboseLetters() {
  MutexLockHolder hold(Verbose().lock);
  Verbose().letters = "";
  Verbose().set = false;
  Verbose().reported.clear();
}

void SetUnknownVerboseLetterEndsProcess(bool on) { unknownVerboseLetterEndsProcess = on; }

void NoteStandardOutputFailure(std::ostream* stream) {
  if (stream != &std::cout || !stream->bad()) return;
  int error = errno != 0 ? errno : EIO;
  int none = 0;
  standardOutputError.compare_exchange_strong(none, error);
}

int StandardOutputFailure() {
  MutexLockHolder hold(ProcessOutputLock());
  std::cout.flush();
  NoteStandardOutputFailure(&std::cout);
  if (fflush(stdout) != 0) {
    int none = 0;
    standardOutputError.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  }
  if (standardOutputError.load() == 0 && (std::cout.bad() || ferror(stdout) != 0)) return EIO;
  return standardOutputError.load();
}

void SetProcessCgiMode(bool on) { processCgiMode = on; }
bool GetProcessCgiMode() { return processCgiMode; }
void SetProcessDebugMode(bool on) { processDebugMode = on; }
bool GetProcessDebugMode() { return processDebugMode; }

// ---- thread_streambuf ----

thread_streambuf::thread_streambuf(ThreadStruct* ts, int k, std::ostream* t)
    : target(t != nullptr ? t : &std::cout), owner(ts), kind(k) {
  line = static_cast<char*>(MM_ALLOCATE(ts, kInitialLineCapacity, "allocating thread stream buffer"));
  capacity = kInitialLineCapacity;
}

thread_streambuf::~thread_streambuf() {
  // A last line without its newline is still written rather than lost.
  if (used > 0) WriteLine(line, used);
  MM_FREE(line);
}

bool thread_streambuf::Reserve(int64_t n) {
  if (used + n + 1 <= capacity) return true;
  int64_t newCapacity = capacity;
  while (used + n + 1 > newCapacity) newCapacity *= 2;
  growing = true;
  // A refusal is raised on the owner's context; it is dealt with here, so the context
  // is put back as it was (an error being composed there keeps its text).
  bool wasRegistered = owner != nullptr && owner->errorRegistered;
  std::string composing =
      owner != nullptr && owner->errorStream != nullptr ? owner->errorStream->str() : std::string();
  try {
    line = static_cast<char*>(MM_REALLOCATE(owner, line, static_cast<size_t>(newCapacity),
                                            "reallocating thread stream buffer"));
    capacity = newCapacity;
  } catch (...) {
    // The buffer could not grow: what was collected goes out as it is, and the rest
    // of the line follows in pieces. The stream stays usable.
    growing = false;
    if (owner != nullptr && !wasRegistered && owner->errorRegistered) {
      owner->errorRegistered = false;
      delete owner->errorStream;
      owner->errorStream = new std::ostringstream();
      *owner->errorStream << composing;
    }
    return false;
  }
  growing = false;
  if (!deferred.empty()) {
    std::string lines;
    lines.swap(deferred);
    WriteLine(lines.data(), static_cast<int64_t>(lines.size()));
  }
  return true;
}

void thread_streambuf::WriteLine(const char* s, int64_t n) {
  MutexLockHolder hold(ProcessOutputLock());
  if (!processCgiMode && (kind == 0 || processDebugMode)) {
    // The console takes UTF-8, so the text goes out unconverted.
    target->write(s, n);
  }
  target->flush();
  NoteStandardOutputFailure(target);
}

void thread_streambuf::Append(const char* s, int64_t n) {
  if (growing) {
    deferred.append(s, static_cast<size_t>(n));
    return;
  }
  int64_t start = 0;
  for (int64_t i = 0; i < n; i++) {
    if (s[i] != '\n' && s[i] != 0) continue;
    int64_t piece = i - start + 1;
    if (used == 0) {
      // A whole line in the caller's text goes out without being copied.
      WriteLine(s + start, s[i] == 0 ? piece - 1 : piece);
    } else {
      if (!Reserve(piece)) {
        WriteLine(line, used);
        used = 0;
        WriteLine(s + start, s[i] == 0 ? piece - 1 : piece);
      } else {
        memcpy(line + used, s + start, static_cast<size_t>(piece));
        used += piece;
        WriteLine(line, s[i] == 0 ? used - 1 : used);
      }
      used = 0;
    }
    start = i + 1;
  }
  int64_t rest = n - start;
  if (rest == 0) return;
  if (!Reserve(rest)) {
    if (used > 0) WriteLine(line, used);
    used = 0;
    WriteLine(s + start, rest);
    return;
  }
  memcpy(line + used, s + start, static_cast<size_t>(rest));
  used += rest;
}

thread_streambuf::int_type thread_streambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  Append(&ch, 1);
  return c;
}

std::streamsize thread_streambuf::xsputn(const char* s, std::streamsize n) {
  Append(s, static_cast<int64_t>(n));
  return n;
}

// ---- Debug categories of a context ----

std::ostream* ThreadStruct::GetDebugStreamChecked(int category) {
  if (category == 0) return outputStream;
  if (category < 0 || category > kNumDebugCategories) return nullptr;
  if (!debugFlagsParsed) {
    // Reading the letters may load configuration, which may ask for debug streams:
    // those see the initial set until the letters are known.
    debugFlagsParsed = true;
    uint64_t flags = 0;
    sstring unknown;
    sstring letters = VerboseLettersFor(this);
    if (!ParseVerboseLetters(letters.text, flags, unknown)) {
      if (unknownVerboseLetterEndsProcess) {
        {
          MutexLockHolder hold(ProcessOutputLock());
          std::cout << "Unknown verbose option: '" << unknown.CharAt(0) << "'\n";
          std::cout.flush();
        }
        exit(-1);
      }
      ReportUnknownLetters(unknown);
    }
    debugFlags = flags;
    debugFlagsParsed = true;
  }
  return (debugFlags >> category) & 1 ? outputStream : nullptr;
}

std::ostream* ThreadStruct::DebugLineChecked(int category) {
  std::ostream* out = GetDebugStreamChecked(category);
  if (out == nullptr || category == 0) return out;
  // The prefixes are put together first and handed over in one piece, so a line is
  // one append to the line buffer.
  std::string prefix;
  if ((debugFlags >> kTimeCategory) & 1) {
    prefix += "[";
    prefix += TimestampText().text;
    prefix += "]: ";
  }
  if ((debugFlags >> kMemoryCategoryThreadOstream) & 1) {
    MemoryManager& mm = MemoryManager::Instance();
    prefix += "<";
    prefix += mm.GetMemoryUsageText().text;
    prefix += "/";
    prefix += mm.GetMaximumMemoryUsageText().text;
    prefix += ">: ";
  }
  if ((debugFlags >> kProcessCategory) & 1) {
    char buf[96];
    snprintf(buf, sizeof(buf), "{pid=%lld;ts=%p}: ", static_cast<long long>(CurrentProcessId()),
             static_cast<void*>(this));
    prefix += buf;
  }
  if (subprocessNumber != 0) {
    prefix += "[t";
    prefix += std::to_string(subprocessNumber);
    prefix += "]: ";
  }
  prefix += "[";
  prefix += kDebugCategoryLetters[category];
  prefix += "]: ";
  out->write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
  return out;
}

// ---- The run's output stream ----

namespace {

// An output stream that owns the file it writes (opened close-on-exec with an explicit
// mode).
class OwnedFileStream : public std::ostream {
 public:
  explicit OwnedFileStream(int fd) : std::ostream(nullptr), buffer(fd, std::ios::out) {
    rdbuf(&buffer);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buffer;
};

const int kOutputFileMode = 0640;

}  // namespace

std::ostream* ThreadStruct::open_output_stream() {
  std::ostream* standard = gs->standardOutput != nullptr ? gs->standardOutput : &std::cout;
  sstring directory = JoinPath(get_log_analysis_info_directory(), "Output");
  if (!IsDirectory(this, directory)) {
    MakeDirectory(this, directory, false,
                  PermissionsPreference(this, "log_analysis_info_directory_permissions"));
    if (!IsDirectory(this, directory)) return standard;
  }
  if (!gs->cgiMode) return &std::cout;
  sstring profileName;
  if (!LookupCurrentProfileName(this, profileName)) profileName = "untitled";
  sstring path = JoinPath(directory, sstring("Output-") + profileName);
  sstring status;
  if (LookupConfigValue(this, "profile.show_configuration_status", status) && !status.IsEmpty())
    path += "-status";
  unlink(path.text);
  gs->outputFilePathname = path;
  int fd = open(path.text, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOutputFileMode);
  if (fd < 0) {
    char reason[256];
    const char* text = strerror_r(errno, reason, sizeof(reason));
    sstring message = sstring("Can't open file ") + EscapeForMessage(path) + " (mode=wb) (" +
                      EscapeForMessage(sstring(text)) + ")";
    RAISE_MESSAGE(this, message.text);
  }
  return new OwnedFileStream(fd);
}
