// Super items: the chain of items above an item, from the item itself (at the deepest
// level its database field allows) up to the root item, whose text is empty. A page
// /a/b/c.html lies under /a/b/, under /a/, under the root; a host a.b.c under .b.c and
// .c; a date/time under its minute, hour, day, month and year.
//
// Levels: 0 is the root, 1 to B the super items from the top down, B the item itself.
// A walk starts at the deepest level the field's limits allow (GetCurrent gives the
// item's stored form) and goes up with Next until GetCurrent gives null. The limits:
// levels deeper than suppress_bottom and levels 1 to suppress_top are skipped, except
// that the item itself stays in the walk when always_include_bottom_level_items is set or
// when it lies wholly within the suppressed top levels.
//
// The kind of chain follows the log field behind the database field: page, host and
// hierarchical fields split at their dividers (in either direction; an IP number in
// the host field reads left to right), url fields at "/" and "?", date_time fields mask
// their parts with "_", every other field is flat (the item, then the root).
//
// Each thread keeps one walker per database field of its current profile and reuses it
// for every item: after the first items of a field no walk allocates memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ThreadStruct;
class Itemnums;

class SuperItems {
 public:
  virtual ~SuperItems() = default;

  // Takes a new item (copied), finds its structure and starts the walk.
  void SetItem(const char* item);
  // The same for an item of length bytes (no zero byte among them) whose length the
  // caller knows already.
  void SetItem(const char* item, size_t length);
  // The text of the current level: valid until the next Next or SetItem; null once the
  // walk has passed the root.
  const char* GetCurrent() const;
  // Up to the next level the limits allow.
  void Next();

  // Whether the item's stored form (the first level of its walk) is the item itself,
  // answered without walking it; false where it cannot tell cheaply (the walk answers).
  // The text has length bytes and a zero byte after them.
  virtual bool IsOwnStoredForm(const char* item, size_t length) const {
    (void)item;
    (void)length;
    return false;
  }

  int64_t GetDatabaseFieldNum() const { return databaseFieldNum; }
  int64_t GetCurrentLevel() const { return currentLevel; }

 protected:
  SuperItems(int64_t fieldNum, bool alwaysIncludeBottom, int64_t top, int64_t bottom);
  virtual void ParseItem() = 0;
  virtual void Start() = 0;
  virtual void ComputeLevel() = 0;
  // Starts the walk one beyond bottom level b.
  void StartAt(int64_t b);
  char* Copy() { return copy.data(); }
  int64_t CopyLength() const { return copyLength; }

  int64_t databaseFieldNum;
  // The item, changed in place while levels are computed; ends with a zero byte.
  std::vector<char> copy;
  int64_t copyLength = 0;
  int64_t currentLevel = -1;
  int64_t bottomLevel = 0;
  const char* currentText = "";
  bool alwaysIncludeBottomLevelItems;
  int64_t suppressTop;
  int64_t suppressBottom;
};

// A new walker for the database field of the current profile, with the item set; with
// applyLimits false it walks every level. The caller owns it.
SuperItems* NewSuperItems(ThreadStruct* ts, int64_t databaseFieldNum, const char* item, bool applyLimits);

// The thread's walker for the field (made on first use, with the field's limits), set
// to the item. A field number that is no database field raises ERROR_INTERNAL_MISC.
SuperItems* GetSuperItems(ThreadStruct* ts, int64_t databaseFieldNum, const char* item);

// The stored form of an item of the field: the item itself where the field's walker
// can tell that without walking it, else the first level of the thread's walker set to
// the item (as GetSuperItems(...)->GetCurrent(), valid until the walker's next use).
// A new value is stored in this form, so telling it cheaply spares the walk of every
// value seen the first time. item has length bytes and a zero byte after them.
const char* StoredFormOfItem(ThreadStruct* ts, int64_t databaseFieldNum, const char* item, size_t length);

// The item number of the date/time item that holds the moment (seconds since 1970),
// at the date/time field's deepest level, added to the dictionary when new. The bucket
// found last is kept with the dictionary, so moments of one bucket cost one lookup.
int64_t EpochToDateTimeItemnum(ThreadStruct* ts, int64_t seconds, Itemnums* dictionary);
