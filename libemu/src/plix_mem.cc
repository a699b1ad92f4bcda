// Allocation of the library's tables and mailboxes.
#include "plix_internal.h"

extern "C" void *plix_calloc(size_t nmemb, size_t size)
{
	return calloc(nmemb, size);
}
