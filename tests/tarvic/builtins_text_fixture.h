// Running short Tarvic statement texts for the tests of the text, date and format
// built-ins: the result's type and text, or the raised message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/config_node.h"
#include "evaluate_test_support.h"

class BuiltinTextFixture : public EvaluateFixture {
 protected:
  // "int64:3", "string:ab", "bool:true", "float:0", or "error:" and the raised message.
  std::string Eval(const std::string& code) {
    try {
      ConfigNode* result = ts->EvaluateCodeText(code.c_str());
      std::string out = TypeTag(result->nodeType) + ":" + result->GetStringValue(ts);
      delete_ConfigNode(ts, result);
      return out;
    } catch (const sstring& message) {
      std::string text = message.text;
      ts->ClearError();
      return "error:" + text.substr(0, text.find("<br"));
    }
  }
  // The text of a result that must not fail.
  std::string Text(const std::string& code) {
    std::string out = Eval(code);
    size_t colon = out.find(':');
    EXPECT_NE(out.rfind("error:", 0), 0u) << code << " -> " << out;
    return colon == std::string::npos ? out : out.substr(colon + 1);
  }
  static std::string TypeTag(uint32_t type) {
    switch (type) {
      case CONFIG_NODE_STRING: return "string";
      case CONFIG_NODE_BOOL: return "bool";
      case CONFIG_NODE_INT64: return "int64";
      case CONFIG_NODE_UINT64: return "uint64";
      case CONFIG_NODE_FLOAT: return "float";
      case CONFIG_NODE_NODE: return "node";
      default: return "type" + std::to_string(type);
    }
  }
};

struct CodeCase {
  const char* code;
  const char* expected;
};
