// A bounded table of answers worked out from a text, by the text: the row store and the
// parsing threads keep the item numbers of the fields derived from one source text (an
// agent, a referrer, a page, a host) so that a text met again takes them without being
// derived. What an answer holds, when the answers stop holding (the caller drops them)
// and how large the table may grow are the caller's; the slots, the texts they hold,
// the look-up and the growth are this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/text_bytes.h"

// Slots of whole cache lines, each holding a text of at most kInlineBytes and its answer
// (a longer text is held beside the slot, in the texts' byte budget). A text's hash names
// a pair of slots: the slot it names takes the newest text, whose old text moves to the
// other slot of the pair, so that a text seen often keeps its answer while a log's many
// rare texts pass through. The table starts at a few slots (a small log's texts touch a
// few dozen pages, not megabytes) and grows four times larger, keeping its answers, each
// time its misses reach half its slots, up to its most slots. When the long texts held
// would pass their budget, every answer is dropped and the table starts over. The strings
// that hold long texts (one for each slot) are made at the first long text: a source
// whose texts all fit their slots (hosts, most pages) takes no fresh memory for them,
// half a megabyte at the most slots.
//
// A text is keyed by its bytes and a mark (a flag of the caller's, such as whether the
// text was post-processed): the same bytes under another mark are another key. The
// caller works out the hash (RecentTextHash, or that with the mark mixed in) and keeps
// it for the row: the first look-up may be apart from the claim of a miss.
//
// A miss claims a slot for its text (Claim) before the answer is known; the answer is
// written into AnswerAt and made good by Fill. A claimed slot not filled holds no answer:
// a later claim takes its place, and no look-up finds it.
template <typename Answer, size_t kInlineBytes>
class TextAnswerTable {
 public:
  // Only filled is set when a slot is made: a claim writes the rest, and a table of
  // megabytes is made at each growth and start.
  struct alignas(64) Slot {
    Slot() {}
    uint64_t hash;
    uint32_t length;
    uint8_t mark;
    uint8_t filled = 0;  // answer holds an answer for the text
    Answer answer;
    char text[kInlineBytes];
  };

  // Empties the table and sets its bounds: it starts at firstSlots and grows up to
  // mostSlots (powers of two, at least 2), and the texts longer than a slot holds take
  // at most mostLongBytes together.
  void Start(size_t firstSlots, size_t mostSlots, size_t mostLongBytes) {
    mostSlots_ = mostSlots;
    mostLongBytes_ = mostLongBytes;
    std::vector<Slot>(firstSlots).swap(slots_);
    mask_ = firstSlots - 1;
    std::vector<std::string>().swap(longTexts_);
    longBytes_ = 0;
    misses_ = 0;
    previous_ = -1;
  }
  bool Started() const { return !slots_.empty(); }

  // Drops every answer (the answers stop holding); the table keeps its size (and its
  // strings for long texts, when made). Out of line, as the claim: the look-up that
  // calls them stays small.
  [[gnu::noinline]] void Drop() {
    for (Slot& slot : slots_) slot.filled = 0;
    if (longBytes_ > 0) {
      for (std::string& text : longTexts_) std::string().swap(text);
      longBytes_ = 0;
    }
    previous_ = -1;
  }

  size_t SlotCount() const { return slots_.size(); }
  // The bytes of the texts held beside their slots.
  size_t LongBytes() const { return longBytes_; }
  // The answers held now.
  size_t Count() const {
    size_t count = 0;
    for (const Slot& slot : slots_) count += slot.filled;
    return count;
  }

  const Slot& SlotAt(size_t at) const { return slots_[at]; }
  Answer& AnswerAt(size_t at) { return slots_[at].answer; }
  // The text a slot holds: in the slot, or beside it when longer.
  const char* TextOf(size_t at) const {
    const Slot& slot = slots_[at];
    return slot.length <= kInlineBytes ? slot.text : longTexts_[at].data();
  }

  // The slot of the last answer found or filled (-1: none), asked first by the caller:
  // consecutive rows often repeat a text. A slot changes only on a look-up or claim that
  // names it, so it still holds that text unless dropped.
  int64_t PreviousSlot() const { return previous_; }
  // The previous slot when it holds the answer of this key (no hash needed); else null.
  const Slot* Previous(const char* text, size_t length, uint8_t mark) const {
    if (previous_ < 0) return nullptr;
    const size_t at = static_cast<size_t>(previous_);
    const Slot& slot = slots_[at];
    if (slot.filled != 0 && slot.length == length && slot.mark == mark && SameBytes(TextOf(at), text, length))
      return &slot;
    return nullptr;
  }

  // Starts loading the slot a hash names, which Find will read soon.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[static_cast<size_t>(hash) & mask_]); }

  // The slot holding the key's answer (which becomes the previous slot), or -1.
  int64_t Find(uint64_t hash, const char* text, size_t length, uint8_t mark) {
    const size_t at = static_cast<size_t>(hash) & mask_;
    if (Holds(at, hash, text, length, mark)) {
      previous_ = static_cast<int64_t>(at);
      return previous_;
    }
    if (Holds(at ^ 1, hash, text, length, mark)) {
      previous_ = static_cast<int64_t>(at ^ 1);
      return previous_;
    }
    return -1;
  }

  // A miss: the slot that now holds the key, its answer to be written and filled. The
  // table grows first when its misses reach half its slots (no claimed slot is pending
  // then, but the previous slot moves along), and starts over when the text would pass
  // the long texts' budget.
  [[gnu::noinline]] size_t Claim(uint64_t hash, const char* text, size_t length, uint8_t mark) {
    if (++misses_ >= slots_.size() / 2 && slots_.size() < mostSlots_) Grow();
    if (length > kInlineBytes && longBytes_ + length > mostLongBytes_) Drop();
    const size_t at = static_cast<size_t>(hash) & (slots_.size() - 1);
    const size_t other = at ^ 1;
    // No string holds a text until the strings are made (the first long text).
    const bool anyLong = !longTexts_.empty();
    // The slot's text with its answer moves to the other slot of the pair (the previous
    // slot with it), whose own answer goes.
    if (slots_[at].filled != 0) {
      if (anyLong) {
        longBytes_ -= longTexts_[other].size();
        if (slots_[at].length > kInlineBytes || !longTexts_[other].empty()) longTexts_[other].swap(longTexts_[at]);
      }
      slots_[other] = slots_[at];
      if (previous_ == static_cast<int64_t>(other)) previous_ = -1;
      if (previous_ == static_cast<int64_t>(at)) previous_ = static_cast<int64_t>(other);
    } else {
      if (anyLong) longBytes_ -= longTexts_[at].size();
      if (previous_ == static_cast<int64_t>(at)) previous_ = -1;
    }
    // Whatever text the slot's string held is no longer counted.
    Slot& taken = slots_[at];
    taken.filled = 0;
    taken.hash = hash;
    taken.length = static_cast<uint32_t>(length);
    taken.mark = mark;
    if (length <= kInlineBytes) {
      memcpy(taken.text, text, length);
      if (anyLong && !longTexts_[at].empty()) std::string().swap(longTexts_[at]);
    } else {
      HoldLong(at, text, length);
    }
    return at;
  }

  // The answer written into a claimed slot holds (the slot becomes the previous slot).
  void Fill(size_t at) {
    slots_[at].filled = 1;
    previous_ = static_cast<int64_t>(at);
  }

 private:
  bool Holds(size_t at, uint64_t hash, const char* text, size_t length, uint8_t mark) const {
    const Slot& slot = slots_[at];
    return slot.filled != 0 && slot.hash == hash && slot.length == length && slot.mark == mark &&
           SameBytes(TextOf(at), text, length);
  }

  // A long text into the slot's string, reusing its buffer unless that is far larger
  // (the budget counts the texts, so a buffer stays near its text's size).
  void HoldLong(size_t at, const char* text, size_t length) {
    if (longTexts_.empty()) longTexts_.resize(slots_.size());
    std::string& held = longTexts_[at];
    if (held.capacity() > 2 * length) std::string().swap(held);
    held.assign(text, length);
    longBytes_ += length;
  }

  // Makes the table four times larger (at most mostSlots_), keeping its answers: each
  // goes to the slot its hash names in the larger table, else the other of its pair;
  // with both taken it is dropped (a pair of the smaller table may land on one pair of
  // the larger). Out of line: it runs a few times a build, and the look-up stays small.
  [[gnu::noinline]] void Grow() {
    size_t size = slots_.size() * 4;
    if (size > mostSlots_) size = mostSlots_;
    std::vector<Slot> slots(size);
    // Strings for long texts only when the table has made them already.
    std::vector<std::string> longTexts(longTexts_.empty() ? 0 : size);
    int64_t previous = -1;
    size_t longBytes = 0;
    for (size_t from = 0; from < slots_.size(); from++) {
      const Slot& kept = slots_[from];
      if (kept.filled == 0) continue;
      size_t to = static_cast<size_t>(kept.hash) & (size - 1);
      if (slots[to].filled != 0) to ^= 1;
      if (slots[to].filled != 0) continue;
      slots[to] = kept;
      if (kept.length > kInlineBytes) {
        longBytes += longTexts_[from].size();
        longTexts[to] = std::move(longTexts_[from]);
      }
      if (previous_ == static_cast<int64_t>(from)) previous = static_cast<int64_t>(to);
    }
    slots_.swap(slots);
    mask_ = size - 1;
    longTexts_.swap(longTexts);
    longBytes_ = longBytes;
    misses_ = 0;
    previous_ = previous;
  }

  std::vector<Slot> slots_;  // a power of two of them
  // The slots less one: the low bits of a hash that name its slot, kept beside the
  // slots so that each look-up does not work them out from the vector's bounds.
  size_t mask_ = 0;
  // By slot: a text longer than the slot holds. Empty until the first long text, then
  // one for each slot.
  std::vector<std::string> longTexts_;
  size_t mostSlots_ = 0;
  size_t mostLongBytes_ = 0;
  size_t longBytes_ = 0;  // the sizes of longTexts_ together
  size_t misses_ = 0;  // claims since the table took its size
  int64_t previous_ = -1;
};
