#include "zarnik/zarnik_log.h"

extern "C" void zarnik_log_open(const char *name)
{
	openlog(name, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_USER);
}

extern "C" void zarnik_log_close(void)
{
	closelog();
}

extern "C" void zarnik_set_log_level(int level)
{
	/* Every priority from 0 up to and including `level`. */
	const unsigned shift = static_cast<unsigned>(level + 1) % 32;
	setlogmask(static_cast<int>((1u << shift) - 1));
}
