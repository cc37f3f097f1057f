// Every text of the shipped data directory parsed as the program parses code (a statement
// list, its container the code's scope) and as template text, each into a full dump: the
// trees with every node's name, type, value, source node and line and scope, the
// subroutine definitions the parse stored, or the syntax error with its excerpt. The dump
// is the same when the same tree is parsed twice; with QUORLIN_TREE_DUMP set to a file
// name it is written there, so that two builds of the parser (before and after a change
// meant to leave the trees alone) can be compared byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/thread_struct.h"
#include "data_directory_support.h"
#include "tarvic/config_node_evaluate.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/source_place.h"
#include "tarvic/subroutine_body_check.h"
#include "code_tree_text.h"
#include "test_support.h"

namespace {

// One node a line, indented by depth: name, type number, value, source line and node,
// scope node.
void DumpTree(ThreadStruct* ts, ConfigNode* node, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += node->GetName();
  out += " t" + std::to_string(node->nodeType) + " ";
  switch (node->nodeType) {
    case CONFIG_NODE_STRING:
      out += QuotedText(node->GetStringValue(ts));
      break;
    case CONFIG_NODE_INT64: out += std::to_string(node->GetInt64Value(ts)); break;
    case CONFIG_NODE_FLOAT: {
      char buffer[64];
      snprintf(buffer, sizeof buffer, "%.17g", node->GetFloatValue(ts));
      out += buffer;
      break;
    }
    case CONFIG_NODE_BOOL: out += node->GetBoolValue(ts) ? "true" : "false"; break;
    case CONFIG_NODE_NODE: {
      ConfigNode* value = node->GetNodeValue(ts);
      out += value == nullptr ? "null" : std::string("->") + value->GetFullName(ts);
      break;
    }
    default: break;
  }
  out += " @" + std::to_string(node->sourceLine);
  out += " in " + std::string(node->sourceNode != nullptr ? node->sourceNode->GetFullName(ts) : "-");
  if (node->scopeNode != nullptr) out += " scope " + std::string(node->scopeNode->GetFullName(ts));
  out += "\n";
  for (int64_t i = 0; i < node->SubnodeCount(); i++) DumpTree(ts, node->SubnodeAt(i), depth + 1, out);
}

// The string leaves below node, in order (volatile, which the parses change, left out of
// the root's).
void CollectTexts(ThreadStruct* ts, ConfigNode* node, std::vector<ConfigNode*>& texts, int depth) {
  if (depth > 64) return;
  int64_t count = node->NumNodes(ts);
  if (count == 0) {
    if (node->nodeType == CONFIG_NODE_STRING && node->GetStringValue(ts)[0] != 0) texts.push_back(node);
    return;
  }
  for (int64_t i = 0; i < count; i++) {
    ConfigNode* sub = node->GetSubnodeByNumber(ts, i);
    if (depth == 0 && strcmp(sub->GetName(), "volatile") == 0) continue;
    CollectTexts(ts, sub, texts, depth + 1);
  }
}

// The subroutines the parse stored, then gone, so that each text starts without them.
void DumpAndForgetDefinitions(ThreadStruct* ts, std::string& out) {
  ConfigNode* volatileRoot = ts->gs->volatileRoot;
  ConfigNode* local = volatileRoot->FindDirectSubnode(ts, "local", 5);
  if (local == nullptr) return;
  if (local->SubnodeCount() > 0) out += "definitions:\n";
  for (int64_t i = 0; i < local->SubnodeCount(); i++) {
    // A body kept as text is built to be dumped, as any reader builds it.
    ConfigNode* definition = local->SubnodeAt(i);
    if (!definition->loaded) definition->Load(ts);
    DumpTree(ts, definition, 1, out);
  }
  volatileRoot->DeleteNode(ts, local);
}

// How a text is parsed: as the program parses code (a statement list that nothing may
// follow), as template text, as one expression or one primary; from a request (no
// parse-time code), and in the report-filter or log-filter mode.
struct DumpMode {
  char kind = 'c';  // c code, t template, e expression, p primary
  bool fromRequest = false;
  bool databaseFields = false;
  bool logFields = false;
};

// The parse of the node's text, or the error it raises.
std::string DumpOne(ThreadStruct* ts, ConfigNode* node, const DumpMode& mode) {
  std::string out;
  DumpAndForgetDefinitions(ts, out);
  out.clear();
  SourcePlace place(ts, node);
  ConfigNode* savedContainer = ts->codeContainerNode;
  ts->codeContainerNode = node->parentNode;
  sstring text(node->GetStringValue(ts));
  try {
    ConfigNode* tree = nullptr;
    ParseCursor pc(text.text, node, node);
    pc.refuseParseTimeCode = mode.fromRequest;
    pc.databaseFieldMode = mode.databaseFields;
    pc.logFieldMode = mode.logFields;
    if (mode.kind == 't') {
      tree = parse_template_text(ts, text.text, node, node, mode.fromRequest);
    } else if (mode.kind == 'e' || mode.kind == 'p') {
      tree = ts->ParseExpression(&pc, kParseLevelAll, mode.kind == 'e' ? kParseWholeExpression : kParsePrimaryOnly);
    } else {
      tree = ParseInfixStatements(ts, &pc);
      try {
        check_end_of_statements(ts, &pc);
      } catch (...) {
        if (tree != nullptr) delete_ConfigNode(ts, tree);
        throw;
      }
    }
    if (mode.kind != 't') out += "rest: " + std::to_string(pc.cursor - pc.start) + "\n";
    if (tree == nullptr) {
      out += "<null>\n";
    } else {
      DumpTree(ts, tree, 1, out);
      delete_ConfigNode(ts, tree);
    }
  } catch (const sstring&) {
    out += "error: " + std::string(ts->errorStream->str()) + "\n";
    ts->ClearError();
  }
  out += "line after: " + std::to_string(ts->sourceFileLine) + "\n";
  ts->codeContainerNode = savedContainer;
  DumpAndForgetDefinitions(ts, out);
  return out;
}

// The mode of a fuzz corpus input's selector byte (tests/fuzz/fuzz_tarvic_parse.cpp).
DumpMode CorpusMode(char selector) {
  DumpMode mode;
  const unsigned m = static_cast<unsigned char>(selector) % 8;
  mode.kind = "ctepcttc"[m];
  mode.fromRequest = m >= 4;
  mode.databaseFields = m == 6;
  mode.logFields = m == 7;
  return mode;
}

// The parses here raise thousands of syntax errors, each caught where it is raised. An
// error raised on a thread of a bound data directory is recorded for good (the task log,
// the IPC files, the error list read and written again whole), which would take most of
// the tests' time and tells them nothing: the thread's errors are those of a request
// nobody has logged in for, which are raised and caught alike but never recorded.
void KeepNoRecordOfParseErrors(ThreadStruct* ts) { ts->anonymousRequest = true; }

class ShippedTextsParseTest : public ::testing::Test {
 protected:
  ScratchDir scratch;
};

TEST_F(ShippedTextsParseTest, EveryShippedTextParsesTheSameWayTwice) {
  std::string dataDirectory = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext context(dataDirectory);
  ThreadStruct* ts = context.ts;
  KeepNoRecordOfParseErrors(ts);
  SetParsingDebugFlag(false);
  // Every text when the dump is asked for; else the templates, where the code is (the
  // rest, mostly language texts, makes the run several times longer).
  const char* file = getenv("QUORLIN_TREE_DUMP");
  const bool whole = file != nullptr && file[0] != 0;
  std::vector<ConfigNode*> texts;
  if (whole) CollectTexts(ts, context.gs->root, texts, 0);
  else CollectTexts(ts, context.gs->root->GetSubnode(ts, "templates"), texts, 1);
  ASSERT_GT(texts.size(), whole ? 1000u : 20u);

  std::string dump;
  size_t errors = 0;
  for (ConfigNode* node : texts) {
    const std::string name = node->GetFullName(ts);
    for (char kind : {'c', 't'}) {
      DumpMode mode;
      mode.kind = kind;
      std::string first = DumpOne(ts, node, mode);
      std::string second = DumpOne(ts, node, mode);
      EXPECT_EQ(first, second) << name;
      if (first.find("\nerror:") != std::string::npos) errors++;
      dump += (kind == 't' ? "== template " : "== code ") + name + "\n" + first;
    }
  }
  // With QUORLIN_TREE_DUMP_CORPUS naming a folder of the parser's fuzz inputs (a selector
  // byte, then the text), each of them too, in the mode its selector names.
  if (const char* corpus = getenv("QUORLIN_TREE_DUMP_CORPUS"); whole && corpus != nullptr && corpus[0] != 0) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ConfigNode* holder = new_ConfigNode_child(ts, context.gs->root, "parse_dump_input", true, true);
    for (const std::filesystem::path& input : inputs) {
      std::string bytes = ReadFileText(input);
      if (bytes.empty()) continue;
      holder->SetStringValue(ts, bytes.c_str() + 1);
      dump += "== input " + input.filename().string() + "\n" + DumpOne(ts, holder, CorpusMode(bytes[0]));
    }
  }
  // Plain words and messages are no code, but most texts parse one way or the other.
  EXPECT_LT(errors, texts.size());
  if (whole) std::ofstream(file, std::ios::binary) << dump;
}

// The subroutine-body check on every definition of every shipped text and of the parser's
// fuzz inputs: a body it accepts parses without an error and ends where the check said,
// on the same line; a body whose parse raises is refused.
struct ShippedBodyCheck {
  std::vector<bool> open;  // accepted, for each definition being parsed
  std::vector<SubroutineBodyRecord> records;
  std::vector<std::string> disagreements;
  int definitions = 0;
  int accepted = 0;
  std::string text;
};
ShippedBodyCheck* shippedBodyCheck = nullptr;

void ObserveShippedBody(ThreadStruct* ts, const ParseCursor& pc, bool before) {
  ShippedBodyCheck& c = *shippedBodyCheck;
  if (before) {
    SubroutineBodyRecord record;
    c.definitions++;
    c.open.push_back(RecogniseSubroutineBody(ts, pc, &record));
    c.records.push_back(std::move(record));
    return;
  }
  const bool accepted = c.open.back();
  SubroutineBodyRecord record = std::move(c.records.back());
  c.open.pop_back();
  c.records.pop_back();
  if (!accepted) return;
  c.accepted++;
  if (record.end != pc.cursor || record.endLine != ts->sourceFileLine)
    c.disagreements.push_back("accepted, ends elsewhere: " + c.text);
}

// DumpOne's parse without its dump (a fuzz input's tree may be too deep to print
// recursively), the definitions it stored forgotten after.
void ParseAndForget(ThreadStruct* ts, ConfigNode* node, const DumpMode& mode) {
  auto forget = [&] {
    if (ConfigNode* local = ts->gs->volatileRoot->FindDirectSubnode(ts, "local", 5))
      ts->gs->volatileRoot->DeleteNode(ts, local);
  };
  forget();
  SourcePlace place(ts, node);
  ConfigNode* savedContainer = ts->codeContainerNode;
  ts->codeContainerNode = node->parentNode;
  sstring text(node->GetStringValue(ts));
  try {
    ConfigNode* tree = nullptr;
    ParseCursor pc(text.text, node, node);
    pc.refuseParseTimeCode = mode.fromRequest;
    pc.databaseFieldMode = mode.databaseFields;
    pc.logFieldMode = mode.logFields;
    if (mode.kind == 't') tree = parse_template_text(ts, text.text, node, node, mode.fromRequest);
    else if (mode.kind == 'e' || mode.kind == 'p')
      tree = ts->ParseExpression(&pc, kParseLevelAll, mode.kind == 'e' ? kParseWholeExpression : kParsePrimaryOnly);
    else tree = ParseInfixStatements(ts, &pc);
    if (tree != nullptr) delete_ConfigNode(ts, tree);
  } catch (const sstring&) {
    ts->ClearError();
  }
  ts->codeContainerNode = savedContainer;
  forget();
}

TEST_F(ShippedTextsParseTest, TheSubroutineBodyCheckAgreesWithTheParserOnEveryShippedText) {
  std::string dataDirectory = CopyShippedDataDirectory(scratch.path);
  DataDirectoryContext context(dataDirectory);
  ThreadStruct* ts = context.ts;
  KeepNoRecordOfParseErrors(ts);
  SetParsingDebugFlag(false);
  // The templates, where the code is (the whole tree holds the same definitions and takes
  // many times longer).
  std::vector<ConfigNode*> texts;
  CollectTexts(ts, context.gs->root->GetSubnode(ts, "templates"), texts, 1);
  ShippedBodyCheck check;
  shippedBodyCheck = &check;
  // The observer sees bodies parsed at their definition.
  const bool deferralWas = GetSubroutineBodyDeferral();
  SetSubroutineBodyDeferral(false);
  SetSubroutineBodyObserver(ObserveShippedBody);
  auto parse = [&](ConfigNode* node, const DumpMode& mode) {
    check.text = node->GetFullName(ts);
    ParseAndForget(ts, node, mode);
    for (bool accepted : check.open) {
      if (accepted) check.disagreements.push_back("accepted, but the parse raised: " + check.text);
    }
    check.open.clear();
    check.records.clear();
  };
  for (ConfigNode* node : texts) {
    for (char kind : {'c', 't'}) {
      DumpMode mode;
      mode.kind = kind;
      parse(node, mode);
    }
  }
  const int shippedDefinitions = check.definitions;
  const int shippedAccepted = check.accepted;
  const std::filesystem::path corpus = std::filesystem::path(QUORLIN_SOURCE_DIR) / "tests/fuzz/corpus/tarvic_parse";
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ConfigNode* holder = new_ConfigNode_child(ts, context.gs->root, "body_check_input", true, true);
  for (const std::filesystem::path& input : inputs) {
    std::string bytes = ReadFileText(input);
    if (bytes.empty()) continue;
    holder->SetStringValue(ts, bytes.c_str() + 1);
    parse(holder, CorpusMode(bytes[0]));
  }
  SetSubroutineBodyObserver(nullptr);
  SetSubroutineBodyDeferral(deferralWas);
  shippedBodyCheck = nullptr;
  for (const std::string& d : check.disagreements) ADD_FAILURE() << d;
  // The shipped bodies are written in what the check follows: nearly all are accepted.
  EXPECT_GT(shippedDefinitions, 50);
  EXPECT_GE(shippedAccepted * 10, shippedDefinitions * 9) << shippedAccepted << " of " << shippedDefinitions;
  std::cout << "shipped definitions " << shippedDefinitions << ", accepted " << shippedAccepted
            << "; fuzz inputs' definitions " << check.definitions - shippedDefinitions << ", accepted "
            << check.accepted - shippedAccepted << "\n";
}

}  // namespace
