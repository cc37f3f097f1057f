// Base64 (the standard alphabet with "=" padding) for e-mail attachments, the SMTP
// login and stored secrets. Encoded text is cut into lines of 72 characters joined by
// "\r\n". Every call keeps its own state, so any number of threads may encode at once.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/sstring.h"

class ThreadStruct;
class fstring;

// Appends the Base64 text of everything from the stream's position to its end to out.
// With finalLineBreak, "\r\n" follows the last character (also for empty input). A read
// error on the stream raises an error naming the file.
void Base64EncodeFile(ThreadStruct* ts, FILE* stream, fstring* out, bool finalLineBreak);

// The Base64 text of the text's bytes (all length bytes), without a final line break.
// Encoded in memory: the text (often a password) never touches the disk.
sstring Base64EncodeString(ThreadStruct* ts, const sstring& text);

// The same for a byte range.
sstring Base64EncodeBytes(ThreadStruct* ts, const void* data, int64_t length);

// Decodes text into out and writes a terminating 0 byte after the decoded bytes.
// Returns the number of decoded bytes (padding not counted). Characters are taken in
// groups of 4; a short last group decodes what it holds (2 characters give 1 byte, 3
// give 2) and nothing past the text's terminator is read. Characters outside the
// alphabet are not checked. out must hold 3 bytes per started group of 4 plus 1.
int64_t Base64Decode(const char* text, unsigned char* out);

// The size of the output buffer Base64Decode needs for a text of length characters.
int64_t Base64DecodedCapacity(int64_t length);
