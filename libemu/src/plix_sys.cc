// What the library asks of the process: zeroed memory for its tables and
// mailboxes, and the pause between two attempts to reopen a function after
// its function-level reset. Apart from their callers, so that a test can
// wrap them (an allocation that fails, a pause not waited out): a wrap
// reaches only the calls from another object.
#include <unistd.h>

#include "plix_internal.h"

extern "C" void *plix_calloc(size_t nmemb, size_t size)
{
	return calloc(nmemb, size);
}

extern "C" int plix_flr_sleep(unsigned int usec)
{
	return usleep(usec);
}
