// Cost of the per-thread output: characters are collected without locking and a line
// takes the console lock once, so writing a line in many pieces should cost about as
// much as writing it in one. Also the memory manager's bookkeeping per block.

#include <benchmark/benchmark.h>

#include <ostream>
#include <streambuf>

#include "bench_support.h"
#include "config/globals_struct.h"
#include "core/memory_manager.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"

namespace {

// Swallows what it is given, so only the stream's own work is measured.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct StreamBenchContext {
  GlobalsStruct* gs = NewBenchGlobals();
  ThreadStruct* ts = new ThreadStruct(gs);
  NullBuffer sink;
  std::ostream target{&sink};
  StreamBenchContext() {
    gs->firstThreadStruct = ts;
    ts->outputBuffer->target = &target;
    ts->debugFlagsParsed = true;
    ts->debugFlags = uint64_t{1} << 3;
  }
  ~StreamBenchContext() {
    delete ts;
    delete gs;
  }
};

void BM_LineInPieces(benchmark::State& state) {
  StreamBenchContext c;
  for (auto _ : state) {
    std::ostream* d = c.ts->DebugLine(3);
    for (int i = 0; i < 10; i++) *d << "piece " << i << ' ';
    *d << '\n';
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineInPieces);

void BM_CharacterByCharacter(benchmark::State& state) {
  StreamBenchContext c;
  for (auto _ : state) {
    for (int i = 0; i < 79; i++) c.ts->outputStream->put('x');
    c.ts->outputStream->put('\n');
  }
  state.SetBytesProcessed(state.iterations() * 80);
}
BENCHMARK(BM_CharacterByCharacter);

void BM_AllocateAndFree(benchmark::State& state) {
  StreamBenchContext c;
  for (auto _ : state) {
    void* p = MM_ALLOCATE(c.ts, 4096, "benchmark block");
    benchmark::DoNotOptimize(p);
    MM_FREE(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocateAndFree);

}  // namespace

BENCHMARK_MAIN();
