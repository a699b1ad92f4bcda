// The pause between two attempts to reopen a function after its
// function-level reset, in a unit of its own so that a test can link one that
// does not wait in its place.
#include <unistd.h>

#include "plix_internal.h"

extern "C" int plix_flr_sleep(unsigned int usec)
{
	return usleep(usec);
}
