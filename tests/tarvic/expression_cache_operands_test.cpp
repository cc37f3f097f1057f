// What a code node's ExpressionCache prepares from literal operands when it is compiled:
// the built-in's number, compiled patterns, field-name maps, the divider and separator
// of listed fields, and the column of a database-filter cell; and that a changed node is
// compiled again.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_access.h"
#include "config/config_node.h"
#include "core/errors.h"
#include "evaluate_test_support.h"
#include "tables/local_file_table.h"
#include "tarvic/compiled_pattern.h"
#include "tarvic/expression_cache.h"
#include "tarvic/tarvic_builtins.h"
#include "tarvic/tarvic_function_map.h"
#include "tarvic/node_guard.h"
#include "test_support.h"

namespace {

class ExpressionCacheOperandsTest : public EvaluateFixture {
 protected:
  ExpressionCache* Cache(ConfigNode* node) { return GetExpressionCache(ts, node); }
  static std::map<std::string, std::string> Map(const ExpressionCache* cache) {
    std::map<std::string, std::string> map;
    for (const auto& [key, value] : cache->fieldNameMap) map[key.text] = value.text;
    return map;
  }
};

TEST_F(ExpressionCacheOperandsTest, NodeWithoutTypeIsAConstantAndPreparesNothing) {
  NodeGuard constant(ts, Str("plain text"));
  ExpressionCache* cache = Cache(constant.get());
  EXPECT_EQ(cache->functionNumber, kTarvic_constant);
  EXPECT_EQ(cache->logFieldNumber, -1);
  EXPECT_EQ(cache->compiledRegexp, nullptr);
  EXPECT_TRUE(cache->fieldNameMap.empty());
}

TEST_F(ExpressionCacheOperandsTest, FieldMapsAreReadFromTextOrFile) {
  const std::map<std::string, std::string> expected = {{"a", "1"}, {"b", "two words"}};
  for (const char* text : {"a->1|b->two words", "a->1\r\nb->two words\r\n", "a->0|a->1|b->two words"}) {
    NodeGuard node(ts, Call("convert_field_map", {{"log_field_name", Str("f")}, {"field_names_map", Str(text)}}));
    EXPECT_EQ(Map(Cache(node.get())), expected) << text;
  }
  ScratchDir dir;
  std::string path = (dir.path / "map.txt").string();
  {
    std::ofstream out(path);
    out << "a->1\nb->two words\n";
  }
  NodeGuard fromFile(ts, Call("convert_field_map",
                              {{"log_field_name", Str("f")}, {"field_names_map", Str(("file:" + path).c_str())}}));
  EXPECT_EQ(Map(Cache(fromFile.get())), expected);
  // The map operand must be there.
  NodeGuard missing(ts, Call("convert_field_map", {{"log_field_name", Str("f")}}));
  EXPECT_NE(RaisedMessage(ts, [&] { Cache(missing.get()); }), "<nothing raised>");

  NodeGuard listed(ts, Call("collect_listed_fields", {{"key", Str("k")},
                                                      {"namevalueslist", Var("v")},
                                                      {"divider", Str("=")},
                                                      {"separator", Str(";")},
                                                      {"field_names_map", Str("x=1|y=")}}));
  ExpressionCache* cache = Cache(listed.get());
  EXPECT_EQ(cache->divider, sstring("="));
  EXPECT_EQ(cache->separator, sstring(";"));
  EXPECT_EQ(Map(cache), (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
  // A computed divider is left for the call.
  NodeGuard computed(ts, Call("collect_listed_fields_using_regexp", {{"regexp", Str("^(.*)$")},
                                                                     {"divider", Var("d")},
                                                                     {"separator", Str(",")},
                                                                     {"field_names_map", Str("")}}));
  cache = Cache(computed.get());
  EXPECT_TRUE(cache->divider.IsEmpty());
  EXPECT_NE(cache->compiledRegexp, nullptr);
}

// Every registered built-in compiles to its row's number without an entry in the thread's
// own table; a name that is not registered runs as a block of statements and is the one
// name the thread's table holds, whichever names were compiled before or after it.
TEST_F(ExpressionCacheOperandsTest, RegisteredNamesTakeTheSharedNumbersAndOnlyOtherNamesEnterTheThreadsTable) {
  auto& threadNames = ts->tarvicFunctionMap->builtinNumbers;
  EXPECT_TRUE(threadNames.empty());
  NodeGuard unknown(ts, Call("no_such_built_in_here", {{"string", Str("x")}}));
  EXPECT_EQ(Cache(unknown.get())->functionNumber, kTarvic_do_all);
  for (int number = 0; number < kTarvicBuiltinCount; number++) {
    const char* name = GetTarvicBuiltin(number).name;
    NodeGuard call(ts, Call(name, {}));
    // A built-in whose preparer needs operands this empty call lacks raises once its
    // number is taken.
    try {
      Cache(call.get());
    } catch (const sstring&) {
      ts->ClearError();
    }
    ASSERT_NE(call->cache, nullptr) << name;
    EXPECT_EQ(call->cache->AsExpressionCache()->functionNumber, number) << name;
  }
  NodeGuard again(ts, Call("no_such_built_in_here", {}));
  EXPECT_EQ(Cache(again.get())->functionNumber, kTarvic_do_all);
  ASSERT_EQ(threadNames.size(), 1u);
  EXPECT_EQ(threadNames.begin()->first, sstring("no_such_built_in_here"));
  EXPECT_EQ(threadNames.begin()->second, kTarvic_do_all);
}

TEST_F(ExpressionCacheOperandsTest, PatternsOfLiteralsOnlyAndRecompiledWhenTheNodeChanges) {
  NodeGuard computed(ts, Call("matches_wildcard_expression", {{"string", Str("x")}, {"expression", Var("p")}}));
  EXPECT_EQ(Cache(computed.get())->compiledRegexp, nullptr);
  NodeGuard literal(ts, Call("matches_regular_expression", {{"string", Str("x")}, {"regexp", Str("^a.c$")}}));
  ExpressionCache* cache = Cache(literal.get());
  EXPECT_EQ(cache->functionNumber, kTarvic_matches_regular_expression);
  ASSERT_NE(cache->compiledRegexp, nullptr);
  EXPECT_FALSE(static_cast<CompiledPattern*>(cache->compiledRegexp)->wildcard);
  // Another built-in named in the node: compiled again at its next use.
  config_set_string(ts, literal.get(), "type", "matches_wildcard_expression");
  literal->SubnodeAt(2)->SetName(ts, "expression");
  literal->SubnodeAt(2)->SetStringValue(ts, "a*c");
  literal->MarkModified(ts, false, false);
  cache = Cache(literal.get());
  EXPECT_EQ(cache->functionNumber, kTarvic_matches_wildcard_expression);
  ASSERT_NE(cache->compiledRegexp, nullptr);
  EXPECT_TRUE(static_cast<CompiledPattern*>(cache->compiledRegexp)->wildcard);
  EXPECT_EQ(static_cast<CompiledPattern*>(cache->compiledRegexp)->shown, "a*c");
}

TEST_F(ExpressionCacheOperandsTest, FilterCellColumnsAreResolvedInTheFilterTable) {
  ConfigNode* header = new_ConfigNode_named(ts, nullptr, "header");
  for (const char* column : {"page", "hits"}) {
    ConfigNode* c = new_ConfigNode_child_with_value(ts, header, column, true, true, "");
    new_ConfigNode_child_with_value(ts, c, "table_field_type", true, true, "int64");
  }
  LocalFileTable table(ts, header, sstring("filter_cells"), false, false, nullptr, true, 0);
  delete_ConfigNode(ts, header);
  ts->currentDatabaseFilterTable = &table;
  ConfigNode* variables = new_ConfigNode_named(ts, nullptr, "variables");
  ts->databaseFilterVariables = variables;
  ConfigNode* fixed = new_ConfigNode_child_with_value(ts, variables, "column", true, true, "hits");
  new_ConfigNode_child_with_value(ts, fixed, "constant", true, true, "true");
  new_ConfigNode_child_with_value(ts, variables, "changing", true, true, "hits");

  NodeGuard byName(ts, Call("get_database_filter_cell", {{"column_name", Str("hits")}, {"convert_itemnums", Str("true")}}));
  EXPECT_EQ(Cache(byName.get())->columnNumber, 1);
  NodeGuard byConstant(ts, Call("set_database_filter_cell_rownum_colname",
                                {{"row_number", Int(1)}, {"column_name", Var("column")}, {"set_value", Str("")},
                                 {"convert_itemnums", Str("true")}}));
  EXPECT_EQ(Cache(byConstant.get())->columnNumber, 1);
  NodeGuard byVariable(ts, Call("get_database_filter_cell", {{"column_name", Var("changing")}, {"convert_itemnums", Str("true")}}));
  EXPECT_EQ(Cache(byVariable.get())->columnNumber, -1);
  NodeGuard unknown(ts, Call("get_database_filter_cell", {{"column_name", Str("n$o")}, {"convert_itemnums", Str("true")}}));
  EXPECT_EQ(RaisedText(ts, [&] { Cache(unknown.get()); }),
            "Unknown column 'n$o' in get_database_filter_cell_rownum_colname() or similar");

  ts->currentDatabaseFilterTable = nullptr;
  ts->databaseFilterVariables = nullptr;
  delete_ConfigNode(ts, variables);
}

// A page makes a cache for every code node it runs: threads that come and go, each
// making and freeing a few hundred, take the freed memory again rather than new slabs;
// a cache made on one thread may be freed on another; and no memory is handed to two
// live caches at once (each keeps the mark it was given until it is freed).
TEST_F(ExpressionCacheOperandsTest, CacheMemoryIsTakenAgainAcrossThreads) {
  NodeGuard node(ts, Str("plain text"));
  const int64_t before = ExpressionCacheSlabCount();
  using Made = std::pair<ExpressionCache*, int64_t>;
  std::vector<Made> handed;  // made by one worker, freed by the next
  int64_t serial = 0;
  std::string failure;
  auto release = [&](const Made& made) {
    if (made.first->cachedNode != node.get() || made.first->listedCount != made.second)
      failure = "a live cache was overwritten";
    delete made.first;
  };
  for (int t = 0; t < 40; t++) {
    std::thread worker([&] {
      std::vector<Made> made;
      for (int i = 0; i < 150; i++) {
        made.emplace_back(new ExpressionCache(ts, node.get()), ++serial);
        made.back().first->listedCount = serial;
      }
      for (const Made& cache : handed) release(cache);
      handed.clear();
      for (size_t i = 0; i < made.size(); i++) {
        if (i % 2 == 0) {
          handed.push_back(made[i]);
        } else {
          release(made[i]);
        }
      }
    });
    worker.join();
  }
  for (const Made& cache : handed) release(cache);
  EXPECT_EQ(failure, "");
  // At most 225 live at once: four slabs of 64, and one more for where they fell.
  EXPECT_LE(ExpressionCacheSlabCount() - before, 5);
}

}  // namespace
