#include "tarvic/tarvic_builtins.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr TarvicCallForm PLAIN = TarvicCallForm::kPlain;
constexpr TarvicCallForm SPECIAL = TarvicCallForm::kSpecial;
constexpr TarvicCallForm NODE = TarvicCallForm::kNode;

template <typename... P>
constexpr TarvicBuiltinInfo Row(const char* name, TarvicCallForm form, P... parameters) {
  static_assert(sizeof...(P) <= kTarvicMaxParameters, "too many parameters");
  return TarvicBuiltinInfo{name, form, static_cast<int>(sizeof...(P)), {parameters...}};
}

const TarvicBuiltinInfo kBuiltins[] = {
#define TARVIC_BUILTIN(name, form, ...) Row(#name, form __VA_OPT__(, ) __VA_ARGS__),
#include "tarvic/tarvic_builtins.def"
#undef TARVIC_BUILTIN
};
static_assert(sizeof(kBuiltins) / sizeof(kBuiltins[0]) == kTarvicBuiltinCount);

const char* const kTypeWords[] = {"int", "float", "bool", "string", "table", "data", "node"};
const char* const kStatementWords[] = {"include", "session", "entire_line", "if",     "for",
                                       "foreach", "next",    "last",        "return", "while"};
// The words with call forms of their own, and the built-in each builds.
const struct {
  const char* word;
  const char* builtin;
} kSpecialWords[] = {
    {"substr", "substr"},           {"index", "index"},
    {"node_exists", "node_exists"}, {"node_as_string", "node_as_string"},
    {"clone_node", "clone_node"},   {"num_subnodes", "num_subnodes"},
    {"sort", "sort"},               {"delete_node", "delete_node"},
    {"create_profile", "create_profile"}, {"debug_message", "debug_message"},
    {"error", "error"},             {"print", "expand"},
    {"connect", "connect"},         {"ldap_search", "ldap_search"},
};

bool NameBefore(int a, int b) { return strcmp(kBuiltins[a].name, kBuiltins[b].name) < 0; }

struct Tables {
  // The built-in numbers in the order of their names, for a binary search: made once per
  // process, and every process that parses code makes it, so it is one sort of an array
  // rather than a tree of copied names.
  std::vector<int> builtinsByName;
  std::vector<ReservedWord> reservedWords;

  int Find(const char* name) const {
    auto it = std::lower_bound(builtinsByName.begin(), builtinsByName.end(), name,
                               [](int number, const char* n) { return strcmp(kBuiltins[number].name, n) < 0; });
    if (it == builtinsByName.end() || strcmp(kBuiltins[*it].name, name) != 0) return -1;
    return *it;
  }

  Tables() {
    builtinsByName.reserve(kTarvicBuiltinCount);
    for (int i = 0; i < kTarvicBuiltinCount; i++) builtinsByName.push_back(i);
    // The names are unique: each is also the name of the built-in's number constant.
    std::sort(builtinsByName.begin(), builtinsByName.end(), NameBefore);
    reservedWords.reserve(64 + kTarvicBuiltinCount);
    for (const char* w : kTypeWords) reservedWords.push_back({w, ReservedWordKind::kTypeWord, -1});
    for (const char* w : kStatementWords)
      reservedWords.push_back({w, ReservedWordKind::kStatement, -1});
    reservedWords.push_back({"subroutine", ReservedWordKind::kSubroutine, -1});
    for (const auto& s : kSpecialWords)
      reservedWords.push_back({s.word, ReservedWordKind::kSpecialForm, Find(s.builtin)});
    for (int i = 0; i < kTarvicBuiltinCount; i++) {
      if (kBuiltins[i].form == TarvicCallForm::kPlain)
        reservedWords.push_back({kBuiltins[i].name, ReservedWordKind::kPlainCall, i});
    }
  }
};

// Built once per process on first use; read-only afterwards, so threads share it freely.
const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

const TarvicBuiltinInfo& GetTarvicBuiltin(int number) { return kBuiltins[number]; }

int FindTarvicBuiltin(const char* name) { return GetTables().Find(name); }

int GetReservedWordCount() { return static_cast<int>(GetTables().reservedWords.size()); }

const ReservedWord& GetReservedWord(int keywordNumber) {
  return GetTables().reservedWords[keywordNumber - 1];
}
