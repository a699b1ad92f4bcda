/*
 * Diagnostics of the emulation library. Lines go to syslog like every other
 * diagnostic; only the information prefix differs ("[INFO]" and two blanks).
 * The macros call syslog directly, so every build of the library (controller
 * library and plug-ins) logs the same way.
 */
#ifndef PLIX_LOG_H
#define PLIX_LOG_H

#include <zarnik/zarnik_log.h>

#define PLIX_LOG_ERR(fmt, ...) ZARNIK_LOG_ERR(fmt, ##__VA_ARGS__)
#define PLIX_LOG_WARN(fmt, ...) ZARNIK_LOG_WARN(fmt, ##__VA_ARGS__)
#define PLIX_LOG_INFO(fmt, ...) \
	syslog(LOG_INFO, "[INFO]  %s:%d:%s: " fmt "\n", __FILE_NAME__, __LINE__, __func__, ##__VA_ARGS__)
#define PLIX_LOG_DBG(fmt, ...) ZARNIK_LOG_DBG(fmt, ##__VA_ARGS__)

#endif
