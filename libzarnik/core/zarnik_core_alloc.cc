// The core's zeroed allocations (zarnik_core_internal.h).
#include <cstdlib>

#include "zarnik_core_internal.h"

extern "C" void *zarnik_core_calloc(size_t n, size_t size)
{
	return calloc(n, size);
}
