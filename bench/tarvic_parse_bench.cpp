// Parsing speed of Tarvic statement lists, expressions and templates: a text is parsed once per evaluation batch in
// the system, so a parse should cost a pass over the text and one node per construct.

#include <benchmark/benchmark.h>

#include <string>

#include "config/config_node.h"
#include "bench_support.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"

namespace {

struct ParseBenchContext {
  GlobalsStruct* gs = NewBenchGlobals();
  ThreadStruct* ts = new ThreadStruct(gs);
  ParseBenchContext() {
    gs->firstThreadStruct = ts;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_named(ts, nullptr, "volatile");
    for (const char* name : {"x", "y", "page", "hits"})
      new_ConfigNode_child_with_value(ts, gs->root, name, true, true, "1");
    ts->sourceFileNode = new_ConfigNode_named(ts, nullptr, "bench_code");
    ts->sourceFileLine = 1;
  }
  ~ParseBenchContext() {
    delete ts;
    delete gs;
  }
};

// Parses text as a statement list once per iteration.
void ParseStatementsOf(benchmark::State& state, ParseBenchContext& c, const std::string& text) {
  for (auto _ : state) {
    c.ts->sourceFileLine = 1;
    ParseCursor pc(text.c_str());
    ConfigNode* tree = ParseInfixStatements(c.ts, &pc);
    delete_ConfigNode(c.ts, tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseStatementList(benchmark::State& state) {
  ParseBenchContext c;
  std::string text;
  for (int i = 0; i < state.range(0); i++)
    text += "replace_all(lowercase(page), 'a', \"b\"); # a comment\n"
            "starts_with(x, y); atan2(1.5, 2); now();\n";
  ParseStatementsOf(state, c, text);
}
BENCHMARK(BM_ParseStatementList)->Arg(1)->Arg(100);

// Expressions with every operator level, assignments, subscripts and statements.
void BM_ParseExpressions(benchmark::State& state) {
  ParseBenchContext c;
  std::string text;
  for (int i = 0; i < state.range(0); i++)
    text += "if (x + y * 2 >= 10 and page ne 'a') or not hits{'k'} then x = y . 'z' else y++;\n"
            "for (x = 0; x < 10; x += 1) (y .= x; @x{'n'}[2] = -y);\n";
  ParseStatementsOf(state, c, text);
}
BENCHMARK(BM_ParseExpressions)->Arg(1)->Arg(100);

// A page template: long literal runs with references and code parts between them.
void BM_ParseTemplate(benchmark::State& state) {
  ParseBenchContext c;
  std::string text;
  for (int i = 0; i < state.range(0); i++)
    text += "<tr><td class=\"label\">Page</td><td>$page</td><td>$(x . y)</td>"
            "<td>{= if hits > 1 then 'many' else 'one' =}</td></tr>\n";
  for (auto _ : state) {
    ConfigNode* tree = parse_template_text(c.ts, text.c_str(), nullptr, nullptr);
    delete_ConfigNode(c.ts, tree);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseTemplate)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
