// A context for parsing Tarvic in tests: a configuration root with a few variables, the
// volatile node, a source node, and helpers that parse a text into its printed tree or
// into the syntax error it raises.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "code_tree_text.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "percent_decode.h"
#include "tarvic/config_node_parse.h"
#include "test_support.h"

// How a text is parsed.
struct ParseOptions {
  bool databaseFieldMode = false;
  bool logFieldMode = false;
  bool fromRequest = false;
  bool asTemplate = false;
};

// A golden case: a text, its printed tree and what is left at the cursor.
struct TreeCase {
  const char* text;
  const char* tree;
  const char* rest = "";
};

// An error case: a text and the message of its syntax error (before the position
// report, "%XX" decoded).
struct ParseErrorCase {
  const char* text;
  const char* message;
};

class TarvicParseTest : public ::testing::Test {
 protected:
  TestContext tc;
  ThreadStruct* ts = tc.ts;
  ConfigNode* source = nullptr;
  std::string lastRest;

  void SetUp() override {
    GlobalsStruct* gs = tc.gs;
    gs->root = new_ConfigNode_named(ts, nullptr, "root");
    gs->volatileRoot = new_ConfigNode_child(ts, gs->root, "volatile", true, true);
    for (const char* name : {"a", "b", "c", "n", "t", "u", "x", "y", "v", "i", "h", "l", "ange", "roid", "page", "nota"})
      new_ConfigNode_child_with_value(ts, gs->root, name, true, true, "root value");
    source = new_ConfigNode_named(ts, nullptr, "test_code");
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    SetParsingDebugFlag(false);
  }

  // A node below the root at a dotted path, holding text.
  ConfigNode* SetRootValue(const char* path, const char* text) {
    ConfigNode* node = tc.gs->root->GetSubnode(ts, path, false, false, true, false);
    node->SetStringValue(ts, text);
    return node;
  }

  // The thread parses from the start of the source node, the cursor as the options say.
  void Prepare(ParseCursor& pc, const ParseOptions& options) {
    ts->sourceFileNode = source;
    ts->sourceFileLine = 1;
    pc.databaseFieldMode = options.databaseFieldMode;
    pc.logFieldMode = options.logFieldMode;
    pc.refuseParseTimeCode = options.fromRequest;
  }

  ConfigNode* ParseTree(const char* text, const ParseOptions& options, ParseCursor* pc) {
    if (options.asTemplate) return ParseExpressionRecursive(ts, pc);
    return ParseInfixStatements(ts, pc);
  }

  // The printed tree of text; a syntax error fails the test.
  std::string Parse(const char* text, const ParseOptions& options = {}) {
    ParseCursor pc(text);
    Prepare(pc, options);
    ConfigNode* tree = nullptr;
    try {
      tree = ParseTree(text, options, &pc);
    } catch (const sstring&) {
      std::string raw = ts->errorStream->str();
      ts->ClearError();
      ADD_FAILURE() << "error for: " << text << " -> " << DecodePercents(raw);
      return "<error>";
    }
    std::string printed = CodeTreeText(ts, tree);
    if (tree != nullptr) delete_ConfigNode(ts, tree);
    lastRest = pc.cursor;
    return printed;
  }

  // The message of the syntax error that text raises (empty, and a failure, when none).
  std::string ParseError(const char* text, const ParseOptions& options = {}) {
    ParseCursor pc(text);
    Prepare(pc, options);
    try {
      ConfigNode* tree = ParseTree(text, options, &pc);
      ADD_FAILURE() << "no error for: " << text << " -> " << CodeTreeText(ts, tree);
      if (tree != nullptr) delete_ConfigNode(ts, tree);
      return "";
    } catch (const sstring&) {
    }
    std::string raw = ts->errorStream->str();
    ts->ClearError();
    return DecodePercents(raw.substr(0, raw.find("<br /><br />")));
  }

  void ExpectTrees(const TreeCase* cases, size_t count, const ParseOptions& options = {}) {
    for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(cases[i].text);
      EXPECT_EQ(Parse(cases[i].text, options), cases[i].tree);
      EXPECT_EQ(lastRest, cases[i].rest);
    }
  }

  void ExpectErrors(const ParseErrorCase* cases, size_t count, const ParseOptions& options = {}) {
    for (size_t i = 0; i < count; i++) {
      SCOPED_TRACE(cases[i].text);
      EXPECT_EQ(ParseError(cases[i].text, options), cases[i].message);
    }
  }

  int64_t NodesInUse() {
    int64_t carved = static_cast<int64_t>(ts->nodeBlocks.size()) * kConfigNodeBlockSize -
                     (ts->nodeBlockSize - ts->nextNodeIndex);
    return carved - static_cast<int64_t>(ts->freeNodes.size());
  }
};

#define EXPECT_TREES(cases, ...) ExpectTrees(cases, sizeof(cases) / sizeof(cases[0]), ##__VA_ARGS__)
#define EXPECT_ERRORS(cases, ...) ExpectErrors(cases, sizeof(cases) / sizeof(cases[0]), ##__VA_ARGS__)
