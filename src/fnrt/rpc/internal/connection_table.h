#pragma once

// The connections being served, found by a tag made of their descriptor and
// a generation given when they were listed. The parking set's events carry
// the tag, not a pointer: an event that comes after its connection was
// re-armed, or has ended, finds the connection if it is still listed under
// that tag, and nothing otherwise (its descriptor taken by a newer
// connection, or by none), never memory that was freed. A connection
// leaves the table before its descriptor is closed.
//
// Entries are guarded by one of kStripes locks, chosen by descriptor, so
// threads taking up different connections seldom meet. A stripe is taken
// before any connection's own lock, never after.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fnrt/base/mutex.h"

namespace fnrt::rpc {

class ServedConnection;

class ConnectionTable {
 public:
  ConnectionTable();
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // The tag of a descriptor listed in its `generation`.
  static std::uint64_t TagOf(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
  }
  // Lists `connection` under TagOf(fd, generation); false when `fd` is
  // beyond what the table can hold.
  bool Insert(int fd, std::uint32_t generation, ServedConnection* connection);
  // Removes `connection`, if the table still holds it under `fd`.
  void Erase(int fd, const ServedConnection* connection);
  // Runs `use(connection or null)` for `tag`, with the entry's stripe held.
  template <class Use>
  auto With(std::uint64_t tag, Use&& use) {
    const int fd = static_cast<int>(static_cast<std::uint32_t>(tag));
    base::MutexLock lock(StripeOf(fd));
    const Entry* entry = Find(fd);
    const bool same = entry != nullptr && entry->generation == static_cast<std::uint32_t>(tag >> 32);
    return use(same ? entry->connection : nullptr);
  }
  // Every connection listed, each with its stripe held while `use` runs.
  template <class Use>
  void ForEach(Use&& use) {
    for (std::size_t chunk = 0; chunk < chunk_count_; ++chunk) {
      if (chunks_[chunk] == nullptr) continue;
      for (std::size_t i = 0; i < kChunkEntries; ++i) {
        const int fd = static_cast<int>(chunk * kChunkEntries + i);
        ServedConnection* connection = nullptr;
        {
          base::MutexLock lock(StripeOf(fd));
          if (const Entry* entry = Find(fd)) connection = entry->connection;
        }
        if (connection != nullptr) use(connection);
      }
    }
  }

 private:
  static constexpr std::size_t kChunkEntries = 512;
  static constexpr std::size_t kStripes = 256;

  struct Entry {
    ServedConnection* connection;
    std::uint32_t generation;
  };

  base::Mutex& StripeOf(int fd) { return stripes_[static_cast<std::size_t>(fd) % kStripes]; }
  const Entry* Find(int fd) const;
  Entry* Slot(int fd, bool make);

  base::Mutex grow_mu_;  // taken to add a chunk
  base::Mutex stripes_[kStripes];
  std::size_t chunk_count_ = 0;
  // Chunks are made as descriptors reach them and kept for the table's life.
  Entry** chunks_ = nullptr;
};

}  // namespace fnrt::rpc
