// The queue lifecycle's allocations, in a unit of their own so that a test
// can make them fail.

#include <cstdlib>

#include "vq_alloc.h"

extern "C" void *zarnik_vq_calloc(size_t n, size_t size)
{
	return calloc(n, size);
}
