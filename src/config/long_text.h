// The record that holds a node's long text (a name or a value longer than the node's
// inline room). Shared by the name and value setters of the node.
#pragma once

#include <cstddef>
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
