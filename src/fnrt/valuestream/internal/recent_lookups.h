#pragma once

// The last few answers of a lookup table, kept in front of it: a connection
// reads and writes the same two or three types over and over, and comparing
// a handful of keys costs less than hashing into the table each time. Only
// answers that stay valid for the table's life may be remembered.

#include <array>
#include <cstddef>

namespace fnrt::valuestream {

template <class Key, class Value, std::size_t N = 4>
class RecentLookups {
 public:
  // The value remembered for `key`, or null.
  Value* Find(const Key& key) const {
    for (const Entry& entry : entries_) {
      if (entry.value != nullptr && entry.key == key) return entry.value;
    }
    return nullptr;
  }
  // Remembers `value` for `key` in place of the oldest answer.
  void Remember(const Key& key, Value* value) {
    entries_[next_] = Entry{key, value};
    next_ = (next_ + 1) % N;
  }

 private:
  struct Entry {
    Key key{};
    Value* value = nullptr;
  };
  std::array<Entry, N> entries_{};
  std::size_t next_ = 0;
};

}  // namespace fnrt::valuestream
