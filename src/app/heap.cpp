#include "app/heap.hpp"

#include <malloc.h>

namespace tovane::app {

void ConfigureHeap() {
  // Fixed values also stop glibc from adjusting them as it runs.
  mallopt(M_TRIM_THRESHOLD, 512 << 20);  // free() keeps up to this much at a heap's top
  mallopt(M_TOP_PAD, 4 << 20);           // a heap grows by at least this much at a time
  mallopt(M_MMAP_THRESHOLD, 4 << 20);    // larger blocks get their own mapping, unmapped when freed
}

void TrimHeap() { malloc_trim(0); }

}  // namespace tovane::app
