// Answers worked out from a text of a log line (a user agent, a referrer, an address),
// kept by that text for the thread's later lines with the same one.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// The table is emptied when another text would take it past its count of texts or its
// bytes of texts, so a log of many distinct texts, or of long ones, holds no more than
// that on a thread. A text longer than all the bytes allowed is answered but not kept.
// The answer for the last text found or added is checked first: a visitor's lines mostly
// follow each other.
template <typename Answer>
class AnswersByValue {
 public:
  static constexpr size_t kDefaultKeyByteLimit = size_t{8} << 20;

  explicit AnswersByValue(size_t limit, size_t keyByteLimit = kDefaultKeyByteLimit)
      : limit_(limit), keyByteLimit_(keyByteLimit) {}

  // The answer kept for value, or null; it stands until the next Add or Clear.
  const Answer* Find(std::string_view value) {
    if (last_ != nullptr && last_->first.size() == value.size() &&
        memcmp(last_->first.data(), value.data(), value.size()) == 0)
      return &last_->second;
    auto found = table_.find(value);
    if (found == table_.end()) return nullptr;
    last_ = &*found;
    return &found->second;
  }

  // Keeps answer for value (replacing any kept one); the answer returned stands until the
  // next Add or Clear.
  const Answer& Add(std::string_view value, Answer answer) {
    if (value.size() > keyByteLimit_) {
      unkept_ = std::move(answer);
      return unkept_;
    }
    if (table_.size() >= limit_ || keyBytes_ + value.size() > keyByteLimit_) Clear();
    auto [at, inserted] = table_.insert_or_assign(std::string(value), std::move(answer));
    if (inserted) keyBytes_ += value.size();
    last_ = &*at;
    return last_->second;
  }

  void Clear() {
    table_.clear();
    last_ = nullptr;
    keyBytes_ = 0;
  }

  size_t Size() const { return table_.size(); }
  // The bytes of the texts kept.
  size_t KeyBytes() const { return keyBytes_; }

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Answer, TextHash, std::equal_to<>> table_;
  std::pair<const std::string, Answer>* last_ = nullptr;
  size_t limit_;
  size_t keyByteLimit_;
  size_t keyBytes_ = 0;
  Answer unkept_{};
};
