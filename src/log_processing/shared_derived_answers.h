// What the parsing threads of one load found out about source texts, shared between
// them. A thread that meets a text (an agent, a referrer, a page) derives its fields (the
// browser, the system, the description, the file type) and keeps the numbers it gave
// them for the next time it meets it; the other threads meet the same texts too, and
// each would derive them again. Here the first thread to derive a text publishes the
// values its members took, and another thread meeting the text takes those values and
// numbers them in its own dictionaries, as it would have numbered the values it derived.
//
// The values follow from the text alone (a thread keeps an answer only then), and every
// thread of a load reads the same profile, so any thread's values are the ones each
// would have derived: what a thread numbers, and in what order, is unchanged.
//
// An answer, once published, is never changed or removed while the load runs, so that
// readers take no lock: a slot goes once from empty to its answer, written whole before
// the slot names it (release), read after the slot is read (acquire). Publishing takes a
// lock. The tables are bounded: a full one takes no more answers (the threads derive the
// rest as they would alone).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

class SharedDerivedAnswers {
 public:
  // The published values of one source text, one per member, in the group's order.
  class Answer {
   public:
    size_t Members() const { return members_; }
    // The member's value; a NUL follows it.
    std::string_view Value(size_t member) const;

   private:
    friend class SharedDerivedAnswers;
    uint64_t hash_;
    uint32_t keyLength_;
    uint8_t mark_;
    uint8_t members_;
    // Then the key's bytes, and each member's value followed by a NUL; the values' ends
    // (from the start of the bytes after the key) in valueEnds_.
    uint32_t valueEnds_[8];
    const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
    friend class Table;
  };
  static constexpr size_t kMostMembers = 8;

  // The answers of one group: the same source field, the same members.
  class Table {
   public:
    Table(size_t slots, size_t mostAnswers, size_t mostBytes);
    // The answer published for the key, or null. Takes no lock.
    const Answer* Find(uint64_t hash, const char* text, size_t length, uint8_t mark) const;
    // Publishes the members' values for the key, unless an answer for it is there already
    // or the table is full.
    void Publish(uint64_t hash, const char* text, size_t length, uint8_t mark, const std::string_view* values,
                 size_t members);
    size_t Count() const;

   private:
    std::unique_ptr<std::atomic<const Answer*>[]> slots_;
    size_t mask_;
    size_t mostAnswers_;
    size_t mostBytes_;
    mutable std::mutex publishing_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    // The answers' room, in chunks that never move.
    std::vector<std::unique_ptr<uint64_t[]>> chunks_;
    size_t chunkWords_ = 0;
    size_t chunkUsed_ = 0;
  };

  // The table of the group with this source field, key kind and members (their log
  // fields and database fields, in order), made on first asking. Threads whose groups
  // are the same get the same table.
  Table* TableFor(int64_t sourceLogField, bool hourKeyed, const std::vector<int64_t>& memberLogFields,
                  const std::vector<int64_t>& memberDatabaseFields);

  // Each table's bounds: about 1 MB of slots and at most 8 MB of answers (a load's few
  // groups together stay within tens of megabytes, whatever the log), which hold tens
  // of thousands of agents, referrers or pages.
  static constexpr size_t kSlots = size_t{1} << 17;
  static constexpr size_t kMostAnswers = size_t{1} << 16;
  static constexpr size_t kMostBytes = size_t{8} << 20;

 private:
  struct Group {
    int64_t source;
    bool hourKeyed;
    std::vector<int64_t> logFields;
    std::vector<int64_t> databaseFields;
    std::unique_ptr<Table> table;
  };
  std::mutex mutex_;
  std::vector<Group> groups_;
};
