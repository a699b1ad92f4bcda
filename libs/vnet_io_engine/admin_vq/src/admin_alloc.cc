/*
 * Hands out zeroed arrays through calloc, null when memory runs out.
 */
#include <cstdlib>

#include "admin_internal.h"

extern "C" void *zarnik_admin_calloc(size_t n, size_t size)
{
	return calloc(n, size);
}
