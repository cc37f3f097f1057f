// Template text: literal text with embedded "{= statements =}" code parts, "$name"
// variable references and "$(expression)" computed references, parsed into one code
// tree whose value is the finished text.

#include <string>

#include "config/config_node.h"
#include "core/thread_struct.h"
#include "tarvic/config_node_parse.h"
#include "tarvic/parser_internal.h"

namespace {

// Joins one more part to the template's tree.
void AppendPart(ThreadStruct* ts, NodeGuard& result, NodeGuard& part) {
  ConfigNode* root = result.release();
  ConfigNode* added = part.release();
  try {
    ts->AppendStatement(&root, added);
  } catch (...) {
    result.reset(root);
    throw;
  }
  result.reset(root);
}

// Turns the literal text collected so far into a `constant` part.
void FlushLiteral(ThreadStruct* ts, NodeGuard& result, std::string& literal) {
  if (literal.empty()) return;
  NodeGuard part(ts, NewStringConstant(ts, "constant", literal.c_str()));
  literal.clear();
  AppendPart(ts, result, part);
}

}  // namespace

ConfigNode* ParseExpressionRecursive(ThreadStruct* ts, ParseCursor* pc) {
  if (ts->sourceFileNode == nullptr) {
    RaiseInternal(ts, "Internal: sourceFileNode=NULL during ConfigNode::ParseExpressionRecursive()",
                  __FILE__, __LINE__);
  }
  ParseSession session(ts);
  NodeGuard result(ts);
  std::string literal;
  for (;;) {
    const char c = *pc->cursor;
    if (c == 0) break;
    if (c == '\\') {
      // The backslash stays; it only keeps the next character from starting a part. A
      // backslash that ends the text stays as it is.
      literal.push_back('\\');
      pc->cursor++;
      if (*pc->cursor == 0) break;
      literal.push_back(*pc->cursor);
      pc->cursor++;
      continue;
    }
    if (c == '{' && pc->cursor[1] == '=') {
      FlushLiteral(ts, result, literal);
      pc->cursor += 2;
      NodeGuard code(ts, ParseInfixStatements(ts, pc));
      code->SetName(ts, "string");
      RequireCharacter(ts, pc, '=');
      RequireCharacter(ts, pc, '}');
      AppendPart(ts, result, code);
      continue;
    }
    if (c == '$') {
      FlushLiteral(ts, result, literal);
      pc->cursor++;
      std::string text;
      if (*pc->cursor == '(') {
        // The expression runs to the first ")" (parentheses do not nest here).
        const char* begin = pc->cursor + 1;
        const char* end = begin;
        while (*end != 0 && *end != ')') end++;
        if (*end == 0) {
          pc->cursor = end;
          RAISE_EXPECTED_CHARACTER(ts, pc, ')');
        }
        text.assign(begin, end + 1);
        pc->cursor = end + 1;
      } else {
        const char* begin = pc->cursor;
        const char* end = begin;
        while (IsWordChar(*end)) end++;
        while (end > begin && end[-1] == '.') end--;  // a point that ends the name is text
        text.assign(begin, end);
        pc->cursor = end;
      }
      if (text.empty()) continue;  // a "$" before no name adds nothing
      ParseCursor reference(text.c_str(), nullptr, pc->scope);
      reference.refuseParseTimeCode = pc->refuseParseTimeCode;
      NodeGuard part(ts, ts->ParseExpression(&reference, kParseLevelAll, kParseWholeExpression));
      part->scopeNode = pc->scope;
      AppendPart(ts, result, part);
      continue;
    }
    // A run of plain text is copied at once.
    const char* run = pc->cursor + 1;
    while (*run != 0 && *run != '\\' && *run != '$' && !(*run == '{' && run[1] == '=')) run++;
    literal.append(pc->cursor, static_cast<size_t>(run - pc->cursor));
    pc->cursor = run;
  }
  FlushLiteral(ts, result, literal);
  return result.release();
}

ConfigNode* parse_template_text(ThreadStruct* ts, const char* text, ConfigNode* parsingNode,
                                ConfigNode* scope, bool fromRequest) {
  ParseCursor pc(text, parsingNode, scope);
  pc.refuseParseTimeCode = fromRequest ? 1 : 0;
  return ParseExpressionRecursive(ts, &pc);
}
