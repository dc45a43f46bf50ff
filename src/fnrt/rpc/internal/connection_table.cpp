#include "fnrt/rpc/internal/connection_table.h"

#include <sys/resource.h>

#include <atomic>

#include "fnrt/base/checks.h"

namespace fnrt::rpc {

ConnectionTable::ConnectionTable() {
  // Room for every descriptor the process may open; the chunk pointers are
  // only touched as descriptors reach them.
  rlimit limit{};
  std::size_t most = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    most = static_cast<std::size_t>(limit.rlim_max);
  }
  chunk_count_ = most / kChunkEntries + 1;
  chunks_ = static_cast<Entry**>(std::calloc(chunk_count_, sizeof(Entry*)));
  if (chunks_ == nullptr) chunk_count_ = 0;
}

ConnectionTable::~ConnectionTable() {
  for (std::size_t chunk = 0; chunk < chunk_count_; ++chunk) std::free(chunks_[chunk]);
  std::free(chunks_);
}

ConnectionTable::Entry* ConnectionTable::Slot(int fd, bool make) {
  if (fd < 0) return nullptr;
  const std::size_t chunk = static_cast<std::size_t>(fd) / kChunkEntries;
  if (chunk >= chunk_count_) return nullptr;
  std::atomic_ref<Entry*> entries(chunks_[chunk]);
  Entry* found = entries.load(std::memory_order_acquire);
  if (found == nullptr && make) {
    base::MutexLock lock(grow_mu_);
    found = entries.load(std::memory_order_acquire);
    if (found == nullptr) {
      found = static_cast<Entry*>(std::calloc(kChunkEntries, sizeof(Entry)));
      if (found == nullptr) return nullptr;
      entries.store(found, std::memory_order_release);
    }
  }
  return found == nullptr ? nullptr : found + static_cast<std::size_t>(fd) % kChunkEntries;
}

const ConnectionTable::Entry* ConnectionTable::Find(int fd) const {
  const Entry* slot = const_cast<ConnectionTable*>(this)->Slot(fd, /*make=*/false);
  return slot == nullptr || slot->connection == nullptr ? nullptr : slot;
}

bool ConnectionTable::Insert(int fd, std::uint32_t generation, ServedConnection* connection) {
  Entry* slot = Slot(fd, /*make=*/true);
  if (slot == nullptr) return false;
  base::MutexLock lock(StripeOf(fd));
  // A descriptor is listed once: its number comes back only after the
  // connection that had it has left the table and closed it.
  FN_CHECK(slot->connection == nullptr);
  *slot = {connection, generation};
  return true;
}

void ConnectionTable::Erase(int fd, const ServedConnection* connection) {
  Entry* slot = Slot(fd, /*make=*/false);
  if (slot == nullptr) return;
  base::MutexLock lock(StripeOf(fd));
  if (slot->connection == connection) slot->connection = nullptr;
}

}  // namespace fnrt::rpc
