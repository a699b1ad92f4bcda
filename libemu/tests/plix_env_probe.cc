// A program that carries the emulation library and prints its settings as
// read at load time.
#include <cinttypes>
#include <cstdio>

#include "plix/plix_settings.h"

int main()
{
	printf("OPMODE=%" PRId64 " DBMODE=%" PRId64 "\n", plix_env_getenv(PLIX_DMA_Q_OPMODE),
	       plix_env_getenv(PLIX_DMA_Q_DBMODE));
	return 0;
}
