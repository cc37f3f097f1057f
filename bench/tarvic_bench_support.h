// A process-like context for the interpreter benchmarks: globals and a first thread, a
// configuration root with volatile and a source node, and the code-tree builders of the
// interpreter tests.
#pragma once

#include "bench_support.h"
#include "../tests/tarvic/code_tree_builder.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"

struct TarvicBenchContext : CodeTreeBuilder {
  GlobalsStruct* gs = NewBenchGlobals();
  TarvicBenchContext() {
    ts = new ThreadStruct(gs);
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    ts->sourceFileNode = new_ConfigNode_child(ts, gs->root, "bench_code", true, true);
    ts->sourceFileLine = 1;
  }
  ~TarvicBenchContext() {
    delete ts;
    delete gs;
  }
  TarvicBenchContext(const TarvicBenchContext&) = delete;
  TarvicBenchContext& operator=(const TarvicBenchContext&) = delete;
};
