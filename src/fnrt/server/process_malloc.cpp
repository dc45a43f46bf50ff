#include "fnrt/server/process_malloc.h"

#include <malloc.h>

namespace fnrt::server {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator takes the place of glibc's: nothing to set.
void TuneProcessMalloc() {}
void ReturnMemoryAfterConnection(std::uint64_t) {}
void ReturnMemoryWhenQuiet() {}
#else
void TuneProcessMalloc() {
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
}

void ReturnMemoryAfterConnection(std::uint64_t bytes_received) {
  if (bytes_received >= kTrimAfterConnectionBytes) (void)malloc_trim(0);
}

void ReturnMemoryWhenQuiet() { (void)malloc_trim(0); }
#endif

}  // namespace fnrt::server
