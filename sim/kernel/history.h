// A record of what happened on the machine, in order, for transcripts and tests. It keeps the
// most recent entries only, so that a long run holds a bounded amount of it; a reader keeps a
// cursor (the sequence number of the next entry it wants) and reads only what is new.
// Not synchronised: the area that owns a history guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

template <class T>
class History {
 public:
  // Enough for every step of a scenario and every check of a test; older entries are dropped.
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit History(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  void Push(T entry) {
    entries_.push_back(std::move(entry));
    if (entries_.size() > capacity_) {
      entries_.pop_front();
      ++first_;
    }
  }

  // How many entries are kept.
  std::size_t Size() const { return entries_.size(); }

  // The sequence number the next entry will get.
  std::uint64_t End() const { return first_ + entries_.size(); }

  // The entries still kept, oldest first.
  std::vector<T> All() const { return std::vector<T>(entries_.begin(), entries_.end()); }

  // The entries from `cursor` on (those dropped before a reader came are skipped); moves the
  // cursor past them.
  std::vector<T> Since(std::uint64_t& cursor) const {
    std::vector<T> out;
    const std::uint64_t from = cursor < first_ ? first_ : cursor;
    for (std::uint64_t i = from; i < End(); ++i) out.push_back(entries_[i - first_]);
    cursor = End();
    return out;
  }

  void Clear() {
    first_ = End();
    entries_.clear();
  }

 private:
  std::size_t capacity_;
  std::uint64_t first_ = 0;  // sequence number of entries_.front()
  std::deque<T> entries_;
};

}  // namespace sim
