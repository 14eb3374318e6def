#include "heap_release.h"

#include <cstdlib>  // defines __GLIBC__ where it is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvik::map {

void map_large_blocks_apart() noexcept {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
#endif
}

void release_free_heap() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvik::map
