// The master's numbers of the item texts the parsing threads have handed over, per
// field, kept in memory for the length of a load. Each thread numbers its items on its
// own, so an item that several threads meet reaches the master once per thread; the
// master's dictionary would answer each time from its paged hash table (a few cache
// misses a look-up, the largest cost of merging by time). The memo answers the repeats
// from one table in memory and leaves the dictionary the texts it has not seen here:
// those that are new to the dictionary are numbered by it in the order they come, as
// before.
//
// Only the master's thread uses a memo. Its memory is bounded: when a text would take it
// past its bound, every field starts afresh (the dictionary answers again, and the memo
// fills anew) in the tables and text room it has, emptied: memory new to the process
// costs a page fault on each first touch, and a memo that reaches its bound once (texts
// that seldom repeat) reaches it again and again. Only when that room cannot take the
// text either does the memo let its memory go and grow anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class MasterItemMemo {
 public:
  explicit MasterItemMemo(size_t mostBytes) : mostBytes(mostBytes) {}

  // The number remembered for the text of the field (any index; fields are made as
  // they are named), or 0. hash: RecentTextHash of the text.
  int64_t Find(size_t field, const char* text, size_t length, uint64_t hash) const;
  // Remembers number (not 0) for a text not remembered yet. A text that cannot fit the
  // bound even alone is left out.
  void Remember(size_t field, const char* text, size_t length, uint64_t hash, int64_t number);

  // The bytes the memo holds (its tables and texts), at most the bound.
  size_t Bytes() const { return bytes; }
  // How many times it started afresh at its bound.
  int64_t Restarts() const { return restarts; }

 private:
  struct Entry {
    uint64_t hash = 0;
    uint32_t length = 0;
    uint32_t offset = 0;
    int64_t number = 0;  // 0: an empty slot
  };
  struct Field {
    std::vector<Entry> slots;  // open addressing, a power of two long (or empty)
    std::string texts;
    size_t used = 0;
  };
  // Every field starts afresh: in the room it has (keep), or with none.
  void Clear(bool keep);
  // Doubles the field's table (or makes its first); false when the bound forbids it.
  bool Grow(Field& field);

  std::vector<Field> fields;
  size_t mostBytes;
  size_t bytes = 0;
  int64_t restarts = 0;
};
