#include "log_processing/master_item_memo.h"

#include <algorithm>
#include <cstring>

#include "core/text_bytes.h"

namespace {

constexpr size_t kFirstSlots = 1024;

}  // namespace

int64_t MasterItemMemo::Find(size_t field, const char* text, size_t length, uint64_t hash) const {
  if (field >= fields.size()) return 0;
  const Field& f = fields[field];
  if (f.slots.empty()) return 0;
  const size_t mask = f.slots.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Entry& entry = f.slots[i];
    if (entry.number == 0) return 0;
    if (entry.hash == hash && entry.length == length && SameBytes(f.texts.data() + entry.offset, text, length))
      return entry.number;
  }
}

void MasterItemMemo::Clear(bool keep) {
  for (Field& f : fields) {
    if (keep) {
      // The room stays, and so do its bytes.
      std::fill(f.slots.begin(), f.slots.end(), Entry{});
      f.texts.clear();
    } else {
      f.slots = std::vector<Entry>();
      f.texts = std::string();
    }
    f.used = 0;
  }
  if (!keep) bytes = 0;
  restarts++;
}

bool MasterItemMemo::Grow(Field& f) {
  const size_t size = f.slots.empty() ? kFirstSlots : f.slots.size() * 2;
  const size_t added = (size - f.slots.size()) * sizeof(Entry);
  if (bytes + added > mostBytes) return false;
  std::vector<Entry> grown(size);
  const size_t mask = size - 1;
  for (const Entry& entry : f.slots) {
    if (entry.number == 0) continue;
    size_t i = static_cast<size_t>(entry.hash) & mask;
    while (grown[i].number != 0) i = (i + 1) & mask;
    grown[i] = entry;
  }
  f.slots.swap(grown);
  bytes += added;
  return true;
}

void MasterItemMemo::Remember(size_t field, const char* text, size_t length, uint64_t hash, int64_t number) {
  if (number == 0 || length > UINT32_MAX) return;
  // A text that would not fit an empty memo (with the first table it needs, and room
  // for its string to grow) is never kept.
  if (2 * length + kFirstSlots * sizeof(Entry) > mostBytes) return;
  if (field >= fields.size()) fields.resize(field + 1);
  // Started afresh in the room it has, then, if the text still does not fit, with none.
  for (int attempt = 0; attempt < 3; attempt++) {
    Field& f = fields[field];
    const bool full = f.slots.empty() || 2 * (f.used + 1) > f.slots.size();
    // The texts' string may double its room to take this one.
    const size_t room = f.texts.size() + length > f.texts.capacity() ? f.texts.size() + length : 0;
    if ((full && !Grow(f)) || bytes + room + length > mostBytes || f.texts.size() + length > UINT32_MAX) {
      Clear(attempt == 0);
      continue;
    }
    const size_t mask = f.slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (f.slots[i].number != 0) i = (i + 1) & mask;
    f.slots[i] = Entry{hash, static_cast<uint32_t>(length), static_cast<uint32_t>(f.texts.size()), number};
    // The texts' spare room counts too: what the string holds, not what it uses.
    const size_t before = f.texts.capacity();
    f.texts.append(text, length);
    f.used++;
    bytes += f.texts.capacity() - before;
    return;
  }
}
