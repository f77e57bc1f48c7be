#include "tools/differ/free_memory.h"

#include <malloc.h>

namespace differ {

void ReturnFreeMemory() { _heapmin(); }

}  // namespace differ
