/*
 * Steps through two nested sequences, the listed items by position and the leaves the database
 * hands out under each; 0 ends both, and First must run before Next.
 */
#include "database/field_limit.h"

#include "core/errors.h"
#include "core/numbers.h"
#include "core/thread_struct.h"
#include "database/database.h"

FieldLimit::FieldLimit(ThreadStruct* threadStruct, int64_t fieldNum, int64_t itemNum)
    : ts(threadStruct), databaseFieldNum(fieldNum), items{itemNum} {}

int64_t FieldLimit::NextListedItem() {
  const int64_t length = static_cast<int64_t>(items.size());
  // The end is reported once: with one item, position goes 0, 1, 2, and a third read raises the
  // error below unless First has rewound.
  if (position == length) {
    position++;
    return 0;
  }
  if (position > length) {
    SetErrorParameter(ts, 1, sstring(__FILE__) + ":" + DecimalText(__LINE__));
    RaiseMessage(ts, "$lang_messages.ERROR_INTERNAL_MISC", __FILE__, __LINE__);
  }
  return items[static_cast<size_t>(position++)];
}

int64_t FieldLimit::FirstLeafOf(int64_t listed) {
  int64_t leaf = get_database(ts)->GetFirstBottomLevelSubitem(ts, databaseFieldNum, listed);
  return leaf != 0 ? leaf : listed;
}

int64_t FieldLimit::First() {
  position = 0;
  listedItem = NextListedItem();
  current = listedItem == 0 ? 0 : FirstLeafOf(listedItem);
  return current;
}

int64_t FieldLimit::Next() {
  // Without this stop, a call after the end would read the list again and raise.
  if (current == 0) return 0;
  int64_t leaf = get_database(ts)->GetNextBottomLevelSubitem();
  if (leaf != 0) {
    current = leaf;
    return current;
  }
  listedItem = NextListedItem();
  current = listedItem == 0 ? 0 : FirstLeafOf(listedItem);
  return current;
}
