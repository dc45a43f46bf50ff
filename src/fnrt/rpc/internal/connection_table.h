#pragma once

// The connections being served, found by their descriptor. The parking
// set's events carry the descriptor, not a pointer: an event that comes
// after its connection was re-armed, or has ended, finds whatever the
// table holds for that descriptor now (the connection, another one, or
// nothing), never memory that was freed. A connection leaves the table
// before its descriptor is closed, so the number cannot be reused while
// it is listed.
//
// Entries are guarded by one of kStripes locks, chosen by descriptor, so
// threads taking up different connections seldom meet. A stripe is taken
// before any connection's own lock, never after.

#include <cstddef>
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

  // False when `fd` is beyond what the table can hold.
  bool Insert(int fd, ServedConnection* connection);
  // Removes `connection`, if the table still holds it under `fd`.
  void Erase(int fd, const ServedConnection* connection);
  // Runs `use(connection or null)` with the entry's stripe held.
  template <class Use>
  auto With(int fd, Use&& use) {
    base::MutexLock lock(StripeOf(fd));
    return use(Find(fd));
  }
  // Every connection listed, each with its stripe held while `use` runs.
  template <class Use>
  void ForEach(Use&& use) {
    for (std::size_t chunk = 0; chunk < chunk_count_; ++chunk) {
      if (chunks_[chunk] == nullptr) continue;
      for (std::size_t i = 0; i < kChunkEntries; ++i) {
        const int fd = static_cast<int>(chunk * kChunkEntries + i);
        ServedConnection* connection = With(fd, [](ServedConnection* c) { return c; });
        if (connection != nullptr) use(connection);
      }
    }
  }

 private:
  static constexpr std::size_t kChunkEntries = 4096;
  static constexpr std::size_t kStripes = 256;

  base::Mutex& StripeOf(int fd) { return stripes_[static_cast<std::size_t>(fd) % kStripes]; }
  ServedConnection* Find(int fd) const;
  ServedConnection** Slot(int fd, bool make);

  base::Mutex grow_mu_;  // taken to add a chunk
  base::Mutex stripes_[kStripes];
  std::size_t chunk_count_ = 0;
  // Chunks are made as descriptors reach them and kept for the table's life.
  ServedConnection*** chunks_ = nullptr;
};

}  // namespace fnrt::rpc
