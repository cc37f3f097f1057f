// The one table of Tarvic built-ins, read by the parser (which words are reserved, how a
// plain call is read and what its parameters are called) and by the interpreter (which
// handler evaluates a node, and by which names it finds the parameters). The rows are in
// tarvic_builtins.def; a built-in's number is its row's position, the same for every
// thread of every process built from this source.
#pragma once

#include <cstddef>
#include <cstdint>

// How the parser reads a built-in.
enum class TarvicCallForm : uint8_t {
  kPlain,    // a reserved word written word(p1, ..., pN)
  kSpecial,  // a reserved word with a call form of its own
  kNode,     // not a reserved word: built for an operator or a construct
};

// Numbers of the built-ins, one per row, in row order.
enum TarvicBuiltinNumber : int {
#define TARVIC_BUILTIN(name, form, ...) kTarvic_##name,
#include "tarvic/tarvic_builtins.def"
#undef TARVIC_BUILTIN
  kTarvicBuiltinCount
};

constexpr int kTarvicMaxParameters = 10;

struct TarvicBuiltinInfo {
  const char* name;
  TarvicCallForm form;
  int parameterCount;
  const char* parameters[kTarvicMaxParameters];
};

// The row of a built-in number (0 <= number < kTarvicBuiltinCount).
const TarvicBuiltinInfo& GetTarvicBuiltin(int number);
// The number of the built-in of that name, or -1.
int FindTarvicBuiltin(const char* name);
int FindTarvicBuiltin(const char* name, size_t length);

// The reserved words of the keyword map, by kind.
enum class ReservedWordKind : uint8_t {
  kTypeWord,     // int, float, bool, string, table, data, node
  kStatement,    // include, session, entire_line, if, for, foreach, next, last, return, while
  kSubroutine,   // subroutine
  kSpecialForm,  // built-ins with a call form of their own
  kPlainCall,    // built-ins written word(p1, ..., pN)
};

struct ReservedWord {
  const char* word;
  ReservedWordKind kind;
  // The built-in the word builds (kSpecialForm, kPlainCall); -1 for the other kinds.
  int builtin;
};

// The reserved words; a word's keyword number is its position in this list plus one.
int GetReservedWordCount();
const ReservedWord& GetReservedWord(int keywordNumber);
