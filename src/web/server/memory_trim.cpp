/*
 * Tunes glibc's allocator through its own calls; with another C library both functions do nothing.
 */
#include "web/server/memory_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skerry::web {

void mapLargeBlocks() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void trimFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace skerry::web
