// Lexical helpers of SSQL shared by the statement parser and the canonical text writer:
// what a token is, where a quoted text ends, and how a name or a value is written so
// that the parser reads it back unchanged.
//
// Quoted text: a ' or " opens a stretch that runs to the next lone occurrence of the
// same character; the character written twice stands for itself inside the stretch.
#pragma once

#include <cstdint>

#include "core/sstring.h"

// Letters, digits, ".", "_", "*" and "#": the characters a plain token is made of.
bool IsSSQLWordChar(char c);
// Space, tab, LF, VT, FF, CR.
bool IsSSQLWhitespace(char c);

// The stretch opening with the quote at s[0]: the number of characters up to and
// including its closing quote, or -1 when it is never closed.
int64_t SSQLQuotedStretchLength(const char* s);

// The length of the token at the front of s (no whitespace skipped): "!=", ">=", "<=";
// one of ( ) ! , > < =; a "-" directly followed by a digit and the rest of the number;
// else a run of word characters that a quoted stretch may end. 0 when s starts with
// none of these; -1 when a quoted stretch of the token is never closed.
int64_t SSQLTokenLength(const char* s);

// Lower-cases ASCII A-Z except inside single-quoted stretches. Returns the position of
// a quote whose stretch is never closed, or -1.
int64_t SSQLLowerOutsideQuotes(sstring& text);

// The first occurrence of needle outside quoted stretches, scanning from the front of
// s (which must not begin inside a stretch); -1 when none.
int64_t SSQLFindOutsideQuotes(const char* s, const char* needle);

// The n characters at s with one enclosing pair of quote characters removed and the
// doubled quote characters inside made single.
sstring SSQLStripQuotePair(const char* s, int64_t n, char quote);

// text between quote characters, each quote character inside written twice.
sstring SSQLQuoted(const sstring& text, char quote);

// An optional "-", digits, and optionally "." and more digits (or "-.5" forms).
bool SSQLIsPlainNumber(const char* s);

// The number a text begins with (an optional "-", then decimal digits; 0 when there are
// none) in value; false, with value untouched, when that number lies beyond what an
// integer cell holds: outside 64 bits, or the largest 64-bit value, which is NULL.
bool SSQLLeadingInteger(const char* s, int64_t& value);

// True when text read as one token gives exactly text back: it is one whole token, it
// does not begin with a double quote, and no letter outside single quotes is upper
// case (the parser lower-cases those).
bool SSQLIsVerbatimToken(const sstring& text);

// True when text holds an ASCII capital letter anywhere.
bool SSQLHasCapital(const sstring& text);
