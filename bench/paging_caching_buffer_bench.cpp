// Throughput of the paged caching file buffer beside plain stdio on the same files:
// sequential write and read of 1 GiB (1 MiB pages) and random 64-byte reads over a
// 256 MiB file (64 KiB pages). The cost of one small access to a resident page (as a
// database build makes tens of per log line) is measured beside a plain memcpy from an
// array, alone and under one hold per run of accesses; row-sized appends to a new file
// beside appends to a plain array. Bytes per second are reported for every case; the files
// live in a scratch folder that is removed at the end (also when a case fails).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "config/globals_struct.h"
#include "core/paging_caching_buffer.h"
#include "core/thread_struct.h"

namespace fs = std::filesystem;

namespace {

const int64_t kSequentialBytes = int64_t{1} << 30;  // 1 GiB
const int64_t kRandomFileBytes = int64_t{256} << 20;  // 256 MiB
const int64_t kChunk = 65536;                       // bytes per call in the sequential cases
const int64_t kRandomReads = 1 << 20;               // reads per iteration
const int64_t kRecordBytes = 64;

fs::path scratch;
ThreadStruct* context = nullptr;

fs::path SequentialPath() { return scratch / "sequential.dat"; }
fs::path RandomPath() { return scratch / "random.dat"; }

std::vector<char> ChunkOfBytes() {
  std::vector<char> chunk(kChunk);
  for (int64_t i = 0; i < kChunk; i++) chunk[i] = static_cast<char>(i * 131 + 7);
  return chunk;
}

// A file of the given size written with stdio, for the read cases.
void MakeFile(const fs::path& path, int64_t size) {
  if (fs::exists(path) && static_cast<int64_t>(fs::file_size(path)) == size) return;
  std::vector<char> chunk = ChunkOfBytes();
  FILE* f = fopen(path.c_str(), "wbe");
  for (int64_t done = 0; done < size; done += kChunk) fwrite(chunk.data(), 1, kChunk, f);
  fclose(f);
}

std::vector<int64_t> RandomOffsets() {
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<int64_t> pick(0, kRandomFileBytes - kRecordBytes);
  std::vector<int64_t> offsets(kRandomReads);
  for (auto& o : offsets) o = pick(random);
  return offsets;
}

void SequentialWritePaged(benchmark::State& state) {
  std::vector<char> chunk = ChunkOfBytes();
  for (auto _ : state) {
    fs::remove(SequentialPath());
    PagingCachingBuffer buffer(context, SequentialPath().c_str(), false, false, false, 0);
    for (int64_t offset = 0; offset < kSequentialBytes; offset += kChunk)
      buffer.Write(context, offset, chunk.data(), kChunk);
    buffer.FlushOldestHalfPages(context);  // every byte on its way to the disk
  }
  state.SetBytesProcessed(state.iterations() * kSequentialBytes);
}

void SequentialWriteStdio(benchmark::State& state) {
  std::vector<char> chunk = ChunkOfBytes();
  for (auto _ : state) {
    fs::remove(SequentialPath());
    FILE* f = fopen(SequentialPath().c_str(), "wbe");
    for (int64_t offset = 0; offset < kSequentialBytes; offset += kChunk)
      fwrite(chunk.data(), 1, kChunk, f);
    fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kSequentialBytes);
}

void SequentialReadPaged(benchmark::State& state) {
  MakeFile(SequentialPath(), kSequentialBytes);
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    PagingCachingBuffer buffer(context, SequentialPath().c_str(), true, false, false, 0);
    for (int64_t offset = 0; offset < kSequentialBytes; offset += kChunk)
      buffer.ReadWrite(context, offset, chunk.data(), kChunk, false);
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(state.iterations() * kSequentialBytes);
}

void SequentialReadStdio(benchmark::State& state) {
  MakeFile(SequentialPath(), kSequentialBytes);
  std::vector<char> chunk(kChunk);
  for (auto _ : state) {
    FILE* f = fopen(SequentialPath().c_str(), "rbe");
    for (int64_t offset = 0; offset < kSequentialBytes; offset += kChunk)
      if (fread(chunk.data(), 1, kChunk, f) != static_cast<size_t>(kChunk)) abort();
    benchmark::DoNotOptimize(chunk.data());
    fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kSequentialBytes);
}

// One buffer over the file for all iterations, as a table keeps its index open: after
// the first pass its pages are resident.
void RandomReadPaged(benchmark::State& state) {
  MakeFile(RandomPath(), kRandomFileBytes);
  std::vector<int64_t> offsets = RandomOffsets();
  PagingCachingBuffer buffer(context, RandomPath().c_str(), true, true, false, 0);
  char record[kRecordBytes];
  for (auto _ : state) {
    for (int64_t offset : offsets) {
      buffer.ReadWrite(context, offset, record, kRecordBytes, false);
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(state.iterations() * kRandomReads * kRecordBytes);
  state.SetItemsProcessed(state.iterations() * kRandomReads);
}

void RandomReadStdio(benchmark::State& state) {
  MakeFile(RandomPath(), kRandomFileBytes);
  std::vector<int64_t> offsets = RandomOffsets();
  FILE* f = fopen(RandomPath().c_str(), "rbe");
  char record[kRecordBytes];
  for (auto _ : state) {
    for (int64_t offset : offsets) {
      fseeko(f, offset, SEEK_SET);
      if (fread(record, 1, kRecordBytes, f) != static_cast<size_t>(kRecordBytes)) abort();
      benchmark::DoNotOptimize(record);
    }
  }
  fclose(f);
  state.SetBytesProcessed(state.iterations() * kRandomReads * kRecordBytes);
  state.SetItemsProcessed(state.iterations() * kRandomReads);
}

// 8-byte reads and writes at scattered offsets of a resident 4 MiB buffer.
const int64_t kSmallAccesses = 1 << 20;
const int64_t kSmallBufferBytes = int64_t{4} << 20;

std::vector<int64_t> SmallOffsets() {
  std::mt19937_64 random(54321);
  std::uniform_int_distribution<int64_t> pick(0, kSmallBufferBytes / 8 - 1);
  std::vector<int64_t> offsets(kSmallAccesses);
  for (auto& o : offsets) o = pick(random) * 8;
  return offsets;
}

// The baseline: the same accesses on a plain array.
void SmallAccessPlainArray(benchmark::State& state) {
  std::vector<int64_t> offsets = SmallOffsets();
  std::vector<char> bytes(kSmallBufferBytes, 1);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int64_t offset : offsets) {
      int64_t value;
      memcpy(&value, bytes.data() + offset, 8);
      sum += value;
      value++;
      memcpy(bytes.data() + offset, &value, 8);
    }
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSmallAccesses * 2);
}

void SmallAccessPaged(benchmark::State& state) {
  std::vector<int64_t> offsets = SmallOffsets();
  PagingCachingBuffer buffer(context, "IN-MEMORY", false, true, true, 0);
  buffer.ExtendFile(context, kSmallBufferBytes);
  int64_t sum = 0;
  for (auto _ : state) {
    for (int64_t offset : offsets) {
      int64_t value;
      buffer.ReadWrite(context, offset, &value, 8, false);
      sum += value;
      value++;
      buffer.ReadWrite(context, offset, &value, 8, true);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSmallAccesses * 2);
}

// The same under one hold for each 16 accesses.
void SmallAccessPagedHeld(benchmark::State& state) {
  std::vector<int64_t> offsets = SmallOffsets();
  PagingCachingBuffer buffer(context, "IN-MEMORY", false, true, true, 0);
  buffer.ExtendFile(context, kSmallBufferBytes);
  int64_t sum = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < offsets.size(); i += 8) {
      PagingCachingBuffer::Hold hold(buffer);
      for (size_t k = i; k < i + 8; k++) {
        int64_t value;
        buffer.ReadWrite(context, offsets[k], &value, 8, false);
        sum += value;
        value++;
        buffer.ReadWrite(context, offsets[k], &value, 8, true);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSmallAccesses * 2);
}

// Rows of 96 bytes appended one write at a time to a new file-backed buffer (as a table
// grows while a log is read), beside the same appends to a plain growing array.
const int64_t kRowBytes = 96;
const int64_t kAppendedBytes = int64_t{64} << 20;

void RowAppendsPlainArray(benchmark::State& state) {
  std::vector<char> row = ChunkOfBytes();
  for (auto _ : state) {
    // Fresh memory each time, as the buffer's new pages are.
    std::unique_ptr<char[]> bytes(new char[kAppendedBytes]);
    for (int64_t offset = 0; offset + kRowBytes <= kAppendedBytes; offset += kRowBytes) {
      memcpy(bytes.get() + offset, row.data(), kRowBytes);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(bytes.get());
  }
  state.SetBytesProcessed(state.iterations() * kAppendedBytes);
}

void RowAppendsPaged(benchmark::State& state) {
  std::vector<char> row = ChunkOfBytes();
  for (auto _ : state) {
    fs::remove(SequentialPath());
    PagingCachingBuffer buffer(context, SequentialPath().c_str(), false, false, false, 0);
    for (int64_t offset = 0; offset + kRowBytes <= kAppendedBytes; offset += kRowBytes)
      buffer.Write(context, offset, row.data(), kRowBytes);
    benchmark::DoNotOptimize(buffer.GetFileSize());
  }
  state.SetBytesProcessed(state.iterations() * kAppendedBytes);
}

void RemoveScratch() {
  std::error_code ec;
  if (!scratch.empty()) fs::remove_all(scratch, ec);
}

}  // namespace

BENCHMARK(SequentialWritePaged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SequentialWriteStdio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SequentialReadPaged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SequentialReadStdio)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(RandomReadPaged)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RandomReadStdio)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SmallAccessPlainArray)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SmallAccessPaged)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(SmallAccessPagedHeld)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(RowAppendsPlainArray)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(RowAppendsPaged)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  std::string templ = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return 1;
  scratch = templ;
  atexit(RemoveScratch);
  GlobalsStruct* globals = NewBenchGlobals();
  context = new ThreadStruct(globals);
  globals->firstThreadStruct = context;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const sstring& error) {
    fprintf(stderr, "%s\n", error.text);
    return 1;
  }
  benchmark::Shutdown();
  delete context;
  delete globals;
  return 0;
}
