// The record that holds a node's long text (a name or a value longer than the node's
// inline room). Shared by the name and value setters of the node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fstring.h"
#include "core/thread_struct.h"

// A record holding the first length bytes of text (up to a NUL among them, as
// fstring::AssignBytes stores them; its buffer then has room for all length bytes, which
// a name's hash reads). A text parsed or loaded is stored once per node, so
// a new record is made with its text at once, in one allocation of its size, rather than
// empty and then grown; a record reused from the thread's free ones keeps its buffer.
inline fstring* NewLongText(ThreadStruct* ts, const char* text, size_t length) {
  constexpr size_t kCopyRoom = 256;
  if (length < kCopyRoom && memchr(text, 0, length) == nullptr && ts->freeFstrings.empty() &&
      ts->returnedFstringCount.load(std::memory_order_relaxed) == 0) {
    char copy[kCopyRoom];
    memcpy(copy, text, length);
    copy[length] = 0;
    return ts->GetFstring(copy);
  }
  fstring* record = ts->GetEmptyFstring();
  record->AssignBytes(text, 0, static_cast<int64_t>(length));
  return record;
}

// Puts the first length bytes of text (at most 32: a name or value that fits in a node)
// at place followed by a NUL, as memmove would: every byte is read before any is written,
// so the two may overlap. Without a call into the library: the parser stores a short name
// and value in every node it builds, and for copies this short the call cost more than
// the copy.
inline void CopyShortText(char* place, const char* text, size_t length) {
  if (length >= 16) {
    unsigned char head[16];
    unsigned char tail[16];
    memcpy(head, text, 16);
    memcpy(tail, text + length - 16, 16);
    memcpy(place, head, 16);
    memcpy(place + length - 16, tail, 16);
  } else if (length >= 8) {
    uint64_t head;
    uint64_t tail;
    memcpy(&head, text, 8);
    memcpy(&tail, text + length - 8, 8);
    memcpy(place, &head, 8);
    memcpy(place + length - 8, &tail, 8);
  } else if (length >= 4) {
    uint32_t head;
    uint32_t tail;
    memcpy(&head, text, 4);
    memcpy(&tail, text + length - 4, 4);
    memcpy(place, &head, 4);
    memcpy(place + length - 4, &tail, 4);
  } else if (length > 0) {
    const char first = text[0];
    const char middle = text[length / 2];
    const char last = text[length - 1];
    place[0] = first;
    place[length / 2] = middle;
    place[length - 1] = last;
  }
  place[length] = 0;
}
