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

struct Tables {
  std::vector<ReservedWord> reservedWords;
  // The built-in numbers by a hash of their names (open addressing, number + 1, 0 free),
  // made once per process: every code node's first evaluation looks its type up by name,
  // so this is one hash and one comparison rather than a search of string comparisons.
  // The names are unique: each is also the name of the built-in's number constant.
  static constexpr size_t kNameSlots = 1024;
  static_assert(kNameSlots >= 2 * kTarvicBuiltinCount, "the name slots must stay half empty");
  uint16_t nameSlots[kNameSlots] = {};
  uint16_t nameLengths[kTarvicBuiltinCount] = {};

  static uint32_t NameHash(const char* name, size_t length) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; i++) hash = (hash ^ static_cast<unsigned char>(name[i])) * 16777619u;
    return hash;
  }

  int Find(const char* name, size_t length) const {
    for (size_t slot = NameHash(name, length) % kNameSlots;; slot = (slot + 1) % kNameSlots) {
      int entry = nameSlots[slot];
      if (entry == 0) return -1;
      int number = entry - 1;
      if (nameLengths[number] == length && memcmp(kBuiltins[number].name, name, length) == 0) return number;
    }
  }
  int Find(const char* name) const { return Find(name, strlen(name)); }

  Tables() {
    for (int i = 0; i < kTarvicBuiltinCount; i++) {
      size_t length = strlen(kBuiltins[i].name);
      nameLengths[i] = static_cast<uint16_t>(length);
      size_t slot = NameHash(kBuiltins[i].name, length) % kNameSlots;
      while (nameSlots[slot] != 0) slot = (slot + 1) % kNameSlots;
      nameSlots[slot] = static_cast<uint16_t>(i + 1);
    }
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

int FindTarvicBuiltin(const char* name, size_t length) { return GetTables().Find(name, length); }

int GetReservedWordCount() { return static_cast<int>(GetTables().reservedWords.size()); }

const ReservedWord& GetReservedWord(int keywordNumber) {
  return GetTables().reservedWords[keywordNumber - 1];
}
