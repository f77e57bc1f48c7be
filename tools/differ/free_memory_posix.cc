#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "tools/differ/free_memory.h"

namespace differ {

void ReturnLargeFreedBlocks() {
  // A fixed threshold stops glibc from raising it; blocks from 1 MiB up are
  // mapped on their own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void ReturnFreeMemory() { malloc_trim(0); }

void ReleaseProgramPages(std::span<const uint8_t> bytes) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t begin = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + bytes.size()) & ~(page - 1);
  // The pages are the file's, never written: dropped, they read the same.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace differ
