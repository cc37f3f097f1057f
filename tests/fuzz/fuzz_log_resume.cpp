// The log source's resume after data processed before. A log file is read once whole, as
// a build reads it; then its first part is read as a build and the whole file as an
// update that skips what that build processed, once by reading the processed bytes and
// once by moving the file position. Both ways must hand the reader the lines the single
// read handed it, in the same order and as many: no line lost, none counted twice, and
// no empty line made of the LF of a CR LF whose CR ended the data processed before.
// A third read of the whole file afterwards hands on nothing.
//
// What the reads of one input share, so that the split reads can differ from the single
// one only where the resume differs:
// - the file of the first build is the whole file's first part, and it may still grow:
//   its unfinished last line is held back (a build of a file that looked finished counts
//   a last line without a line end, and the update passes over the rest of that line by
//   design); where the part ends right after a line end, the input may read it as final;
// - the whole file is final for the single read and the update alike, or may grow for
//   both (the unfinished last line is then left for later by both);
// - a file that starts with a UTF-16 byte-order mark is decoded, and a part cut inside
//   one of its code units is not data a writer leaves: such inputs are passed over; a
//   part cut inside a UTF-8 byte-order mark is moved to its end.
// The lines are cut as the reader cuts them: a CR LF, a lone CR and a LF each end a line;
// each read is cut on its own (a new process reads the update).
//
// Input: a flag byte (1: a first part that ends right after a line end is final; 2: the
// whole file may grow), a byte picking the block size of the
// reads, one picking the most bytes one low-level read gives, two bytes (low first) giving
// the length of the first part (modulo the data's length + 1), then the file's data.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "config/globals_struct.h"
#include "core/sstring.h"
#include "core/thread_struct.h"
#include "fuzz_support.h"
#include "log/log_source.h"
#include "log/log_source_services.h"
#include "log/seen_data.h"

namespace {

// Block sizes of LogSource::Read, and the most bytes one LowLevelRead hands over (0: as
// many as asked): small ones put block and read ends at every place of a short input.
constexpr int64_t kBlockSizes[] = {2, 3, 5, 7, 16, 64, 4096};
constexpr int64_t kReadSizes[] = {0, 1, 2, 3, 7, 64};
// Far below the longest unfinished line the source holds back whole.
constexpr size_t kMaximumData = 1 << 16;
constexpr size_t kHeaderLength = 5;

// One file in memory, delivered as a file-reading source delivers a local file; where it
// can move the file position, it does so as the plain-file source does: only to a place
// inside the file right after a line end, which it keeps.
class MemoryFileSource : public LogSource {
 public:
  MemoryFileSource(ThreadStruct* t, const std::string& d, bool grows, bool seeks, int64_t block, int64_t most)
      : LogSource(t), data(d), mayGrow(grows), canSeek(seeks), firstBlock(block + 1), maximumRead(most) {
    read_state.skip_seen_data = true;
  }

  void Open() override {
    BeginReadingStep(GetTotalSize());
    closed = false;
  }
  int64_t LowLevelRead(LogReadState* state, char* buffer, int64_t length) override {
    if (done) {
      ended = true;
      return 0;
    }
    if (!started) {
      started = true;
      StartNewFile(ts, "fuzz.log", state);
      state->StartFile();
    }
    const int64_t left = static_cast<int64_t>(data.size()) - position;
    if (left == 0) {
      done = true;
      return 0;
    }
    int64_t n = std::min(left, length);
    // Short reads only past the first block: the seen-data record covers the first block
    // as the build read it, and an update whose first block is shorter (a short first
    // read, which a local file does not give) matches no record and reads all again.
    if (maximumRead > 0 && position > firstBlock) n = std::min(n, maximumRead);
    memcpy(buffer, data.data() + position, static_cast<size_t>(n));
    position += n;
    return n;
  }
  bool SeekForwardInFile(int64_t held, int64_t count) override {
    if (!canSeek || !started || done || count < held) return false;
    const int64_t target = position - held + count;
    if (target <= 0 || target > static_cast<int64_t>(data.size())) return false;
    const char last = data[static_cast<size_t>(target - 1)];
    if (last != '\n' && last != '\r') return false;
    position = target;
    seek_end_byte = last;
    seeksDone++;
    return true;
  }
  void Close() override {
    if (closed) return;
    closed = true;
    EndReadingStep();
  }
  bool OpenListsMatches() override { return true; }
  void ShowMatches() override { matches.push_back("fuzz.log"); }
  sstring GetReadingMessage() override { return sstring("fuzz.log"); }
  int64_t RescanFiles() override { return 0; }
  sstring GetProgressLabel() override { return sstring("fuzz.log"); }
  const char* GetCurrentFileName() override { return "fuzz.log"; }
  double GetTotalSize() override { return static_cast<double>(data.size()); }
  bool IsLocalFileSource() override { return true; }
  bool CurrentFileMayGrow() override { return mayGrow; }

  const std::string& data;
  const bool mayGrow;
  const bool canSeek;
  const int64_t firstBlock;
  const int64_t maximumRead;
  int64_t position = 0;
  bool started = false;
  bool done = false;
  int64_t seeksDone = 0;
};

// Everything one read of the file hands on, in blocks of the given size.
std::string ReadFile(ThreadStruct* ts, const std::string& data, bool mayGrow, bool seeks, int64_t block,
                     int64_t most) {
  MemoryFileSource source(ts, data, mayGrow, seeks, block, most);
  std::vector<char> buffer(static_cast<size_t>(block) + 1);
  std::string all;
  source.Open();
  for (;;) {
    const int64_t n = source.Read(buffer.data(), block);
    if (n < 0 || n > block) fuzz::Fail("a read handed on a block of " + std::to_string(n) + " bytes");
    if (n == 0) break;
    all.append(buffer.data(), static_cast<size_t>(n));
    // Every byte is at most one block, and one added line end at the end of the data.
    if (all.size() > 2 * data.size() + 2) fuzz::Fail("a read handed on more than the file holds");
  }
  source.Close();
  return all;
}

// The lines of one read: a CR LF, a lone CR or a LF ends each; what follows the last
// line end is a line too.
std::vector<std::string> CutLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string Shown(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::string shown;
    for (unsigned char c : line.substr(0, 80)) {
      if (c >= 32 && c < 127) shown += static_cast<char>(c);
      else shown += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
    text += "  [" + shown + (line.size() > 80 ? "...]\n" : "]\n");
  }
  return text;
}

// The seen-data list and the services the sources use, fresh for one input and put back
// after it (none of the process's services: no database, no progress display).
struct ReadScope {
  LogSourceServices saved;
  ReadScope() : saved(SetLogSourceServices(LogSourceServices())) { ForgetSeenDataList(); }
  ~ReadScope() {
    ForgetSeenDataList();
    SetLogSourceServices(saved);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHeaderLength) return 0;
  const unsigned flags = input[0];
  const int64_t block = kBlockSizes[input[1] % std::size(kBlockSizes)];
  const int64_t most = kReadSizes[input[2] % std::size(kReadSizes)];
  const std::string data(reinterpret_cast<const char*>(input) + kHeaderLength,
                         std::min(size - kHeaderLength, kMaximumData));
  if (data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '\xFE' && data[1] == '\xFF')))
    return 0;
  size_t split = (static_cast<size_t>(input[3]) | static_cast<size_t>(input[4]) << 8) % (data.size() + 1);
  if (data.compare(0, 3, "\xEF\xBB\xBF") == 0 && split > 0 && split < 3) split = 3;
  const bool wholeGrows = (flags & 2) != 0;
  const bool partEndsLine = split == 0 || data[split - 1] == '\n' || data[split - 1] == '\r';
  const bool partGrows = (flags & 1) == 0 || !partEndsLine;
  const std::string part = data.substr(0, split);

  fuzz::FuzzContext context(fuzz::Surroundings::kBare);
  ThreadStruct* ts = context.ts;
  ConfigNode* const savedProfile = context.gs->currentProfile;
  context.gs->currentProfile = nullptr;
  try {
    std::vector<std::string> whole;
    {
      ReadScope scope;
      whole = CutLines(ReadFile(ts, data, wholeGrows, false, block, most));
    }
    for (bool seeks : {false, true}) {
      ReadScope scope;
      std::vector<std::string> lines = CutLines(ReadFile(ts, part, partGrows, seeks, block, most));
      const std::vector<std::string> added = CutLines(ReadFile(ts, data, wholeGrows, seeks, block, most));
      lines.insert(lines.end(), added.begin(), added.end());
      const std::string detail = "block " + std::to_string(block) + ", read " + std::to_string(most) +
                                 ", first part " + std::to_string(split) + " of " + std::to_string(data.size()) +
                                 " bytes" + (partGrows ? " (may grow)" : "") + (wholeGrows ? ", whole may grow" : "") +
                                 "\none read:\n" + Shown(whole) + "build and update:\n" + Shown(lines);
      if (lines != whole) {
        fuzz::Fail(std::string("a build and an update ") + (seeks ? "by moving the file position" : "by reading") +
                       " hand on other lines than one read of the whole file (" + std::to_string(lines.size()) +
                       " against " + std::to_string(whole.size()) + ")",
                   detail);
      }
      const std::string again = ReadFile(ts, data, wholeGrows, seeks, block, most);
      if (!again.empty()) fuzz::Fail("an update of an unchanged file hands on data", detail + "again: " + again);
    }
  } catch (const sstring&) {
    // No source here raises for its data: an error is a fault of the reading.
    const std::string text = context.ErrorText();
    context.gs->currentProfile = savedProfile;
    fuzz::Fail("reading the file raised an error", text);
  }
  context.gs->currentProfile = savedProfile;
  return 0;
}
