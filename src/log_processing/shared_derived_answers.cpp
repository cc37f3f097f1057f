/*
 * Stores derived values in one hash table per group and hands them out to parsing threads. A
 * thread gets its table from TableFor, looks a text up with Find, and gives what it derived to
 * Publish after a miss. Find walks the slots without a lock, while Publish holds the table's
 * mutex, copies key and values into chunk memory and stores the pointer last. Answers live as long
 * as their table.
 */
#include "log_processing/shared_derived_answers.h"

#include <cstring>
#include <new>

#include "core/text_bytes.h"

namespace {

// 64 KiB counted in 8-byte words, which makes 8192.
constexpr size_t kChunkWords = size_t{64} * 1024 / sizeof(uint64_t);

}  // namespace

std::string_view SharedDerivedAnswers::Answer::Value(size_t member) const {
  // Each end is the place of that value's NUL, so the next value starts one past it. Values "ab",
  // "" and "xyz" have ends 2, 3 and 7; member 2 starts at 4 and is 3 long. The member must be
  // below Members().
  const size_t start = member == 0 ? 0 : valueEnds_[member - 1] + 1;
  return std::string_view(Bytes() + keyLength_ + start, valueEnds_[member] - start);
}

// The slot count must be a power of two for the mask to work: 131072 slots give mask 131071. The
// trailing parentheses start the slots off as null.
SharedDerivedAnswers::Table::Table(size_t slots, size_t mostAnswers, size_t mostBytes)
    : slots_(new std::atomic<const Answer*>[slots]()), mask_(slots - 1), mostAnswers_(mostAnswers),
      mostBytes_(mostBytes) {}

const SharedDerivedAnswers::Answer* SharedDerivedAnswers::Table::Find(uint64_t hash, const char* text, size_t length,
                                                                      uint8_t mark) const {
  for (size_t i = static_cast<size_t>(hash) & mask_;; i = (i + 1) & mask_) {
    const Answer* answer = slots_[i].load(std::memory_order_acquire);
    if (answer == nullptr) return nullptr;
    if (answer->hash_ == hash && answer->keyLength_ == length && answer->mark_ == mark &&
        SameBytes(answer->Bytes(), text, length))
      return answer;
  }
}

void SharedDerivedAnswers::Table::Publish(uint64_t hash, const char* text, size_t length, uint8_t mark,
                                          const std::string_view* values, size_t members) {
  // valueEnds_ has room for eight ends.
  if (members > kMostMembers) return;
  size_t valueBytes = 0;
  for (size_t m = 0; m < members; m++) valueBytes += values[m].size() + 1;
  const size_t bytes = sizeof(Answer) + length + valueBytes;
  if (length > UINT32_MAX || valueBytes > UINT32_MAX) return;
  // Rounded up to whole words, which keeps the next answer aligned: 61 bytes take 8 words.
  const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  std::lock_guard<std::mutex> hold(publishing_);
  // The table stays at most half full, so that every probe meets an empty slot.
  if (count_ >= mostAnswers_ || count_ * 2 >= mask_ || bytes_ + words * sizeof(uint64_t) > mostBytes_) return;
  size_t at = static_cast<size_t>(hash) & mask_;
  for (;; at = (at + 1) & mask_) {
    // Relaxed is enough, since slots are written just under the mutex held here.
    const Answer* there = slots_[at].load(std::memory_order_relaxed);
    if (there == nullptr) break;
    if (there->hash_ == hash && there->keyLength_ == length && there->mark_ == mark &&
        SameBytes(there->Bytes(), text, length))
      return;  // published by another thread meanwhile
  }
  // The tail of the old chunk stays unused. An answer larger than a normal chunk gets one of its
  // own size.
  if (chunks_.empty() || chunkUsed_ + words > chunkWords_) {
    chunkWords_ = words > kChunkWords ? words : kChunkWords;
    chunks_.emplace_back(new uint64_t[chunkWords_]);
    chunkUsed_ = 0;
  }
  uint64_t* room = chunks_.back().get() + chunkUsed_;
  chunkUsed_ += words;
  bytes_ += words * sizeof(uint64_t);
  Answer* answer = new (room) Answer;
  answer->hash_ = hash;
  answer->keyLength_ = static_cast<uint32_t>(length);
  answer->mark_ = mark;
  answer->members_ = static_cast<uint8_t>(members);
  char* out = reinterpret_cast<char*>(answer + 1);
  memcpy(out, text, length);
  size_t end = 0;
  for (size_t m = 0; m < members; m++) {
    memcpy(out + length + end, values[m].data(), values[m].size());
    end += values[m].size();
    out[length + end] = '\0';
    answer->valueEnds_[m] = static_cast<uint32_t>(end);
    end++;
  }
  count_++;
  // Written whole before the slot names it.
  slots_[at].store(answer, std::memory_order_release);
}

size_t SharedDerivedAnswers::Table::Count() const {
  // Publish changes the plain count_ under this mutex, so reading it takes the mutex too.
  std::lock_guard<std::mutex> hold(publishing_);
  return count_;
}

SharedDerivedAnswers::Table* SharedDerivedAnswers::TableFor(int64_t sourceLogField, bool hourKeyed,
                                                            const std::vector<int64_t>& memberLogFields,
                                                            const std::vector<int64_t>& memberDatabaseFields) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (Group& group : groups_)
    if (group.source == sourceLogField && group.hourKeyed == hourKeyed && group.logFields == memberLogFields &&
        group.databaseFields == memberDatabaseFields)
      return group.table.get();
  Group group;
  group.source = sourceLogField;
  group.hourKeyed = hourKeyed;
  group.logFields = memberLogFields;
  group.databaseFields = memberDatabaseFields;
  group.table = std::make_unique<Table>(kSlots, kMostAnswers, kMostBytes);
  groups_.push_back(std::move(group));
  // The pointer stays good when groups_ grows, because the vector moves the unique_ptr and not the
  // table.
  return groups_.back().table.get();
}
