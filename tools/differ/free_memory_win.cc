/*
 * Serves the free-memory calls through the C runtime's heap, by _heapmin alone.
 */
#include <malloc.h>

#include "tools/differ/free_memory.h"

namespace differ {

void ReturnLargeFreedBlocks() {}

void ReturnFreeMemory() { _heapmin(); }

void ReleaseProgramPages(std::span<const uint8_t>) {}

}  // namespace differ
