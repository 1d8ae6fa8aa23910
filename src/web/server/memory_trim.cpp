#include "web/server/memory_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace skerry::web {

void trimFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace skerry::web
