// The queue lifecycle's allocations, apart from the lifecycle: a test makes
// them fail by wrapping zarnik_vq_calloc (zarnik_test WRAP), and a wrap
// reaches only the calls from another object.

#include <cstdlib>

#include "vq_alloc.h"

extern "C" void *zarnik_vq_calloc(size_t n, size_t size)
{
	return calloc(n, size);
}
