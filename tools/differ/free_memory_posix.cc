#include "tools/differ/free_memory.h"

#include <malloc.h>

namespace differ {

void ReturnFreeMemory() { malloc_trim(0); }

}  // namespace differ
