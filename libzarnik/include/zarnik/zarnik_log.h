/*
 * Diagnostics. Every line goes to syslog as "[LEVEL] file:line:function: message\n";
 * filtering is the syslog mask set by zarnik_set_log_level(). The macros call
 * syslog directly, so plug-ins that carry no copy of the library can use them.
 */
#ifndef ZARNIK_LOG_H
#define ZARNIK_LOG_H

#include <syslog.h>
#include <stdint.h>

#include "zarnik_device.h"
#include "zarnik_export.h"

ZARNIK_BEGIN_DECLS

ZARNIK_EXPORT void zarnik_log_open(const char *name);
ZARNIK_EXPORT void zarnik_log_close(void);
ZARNIK_EXPORT void zarnik_set_log_level(int level);

ZARNIK_END_DECLS

/* A line logged on behalf of the code at `file`:`line` in `func`. */
#define ZARNIK_LOG_AT_SITE(prio, tag, file, line, func, fmt, ...) \
	syslog(prio, tag " %s:%d:%s: " fmt "\n", file, line, func, ##__VA_ARGS__)

#define ZARNIK_LOG_AT(prio, tag, fmt, ...) \
	ZARNIK_LOG_AT_SITE(prio, tag, __FILE_NAME__, __LINE__, __func__, fmt, ##__VA_ARGS__)

#define ZARNIK_LOG_ERR(fmt, ...) ZARNIK_LOG_AT(LOG_ERR, "[ERROR]", fmt, ##__VA_ARGS__)
#define ZARNIK_LOG_WARN(fmt, ...) ZARNIK_LOG_AT(LOG_WARNING, "[WARNING]", fmt, ##__VA_ARGS__)
#define ZARNIK_LOG_INFO(fmt, ...) ZARNIK_LOG_AT(LOG_INFO, "[INFO]", fmt, ##__VA_ARGS__)
#define ZARNIK_LOG_DBG(fmt, ...) ZARNIK_LOG_AT(LOG_DEBUG, "[DEBUG]", fmt, ##__VA_ARGS__)

/*
 * Lines about one device continue the prefix with "%s[%d], " (PF) or
 * "%s[%d-%d], " (VF: PF number, VF number). `dev` is a struct zarnik_device *.
 */
#define ZARNIK_DEV_LOG_AT(prio, tag, dev, fmt, ...)                                      \
	do {                                                                              \
		const struct zarnik_device *zl_dev_ = (dev);                              \
		if (zl_dev_->type == VNET_DEV_TYPE_VF)                                     \
			ZARNIK_LOG_AT(prio, tag, "%s[%d-%d], " fmt,                        \
				      vnet_dev_type_name(zl_dev_->type),                   \
				      zl_dev_->sriov.parent_dev ? zl_dev_->sriov.parent_dev->id : -1, \
				      zl_dev_->id, ##__VA_ARGS__);                          \
		else                                                                      \
			ZARNIK_LOG_AT(prio, tag, "%s[%d], " fmt,                           \
				      vnet_dev_type_name(zl_dev_->type), zl_dev_->id,       \
				      ##__VA_ARGS__);                                       \
	} while (0)

#define ZARNIK_DEV_LOG_ERR(dev, fmt, ...) ZARNIK_DEV_LOG_AT(LOG_ERR, "[ERROR]", dev, fmt, ##__VA_ARGS__)
#define ZARNIK_DEV_LOG_WARN(dev, fmt, ...) ZARNIK_DEV_LOG_AT(LOG_WARNING, "[WARNING]", dev, fmt, ##__VA_ARGS__)
#define ZARNIK_DEV_LOG_INFO(dev, fmt, ...) ZARNIK_DEV_LOG_AT(LOG_INFO, "[INFO]", dev, fmt, ##__VA_ARGS__)
#define ZARNIK_DEV_LOG_DBG(dev, fmt, ...) ZARNIK_DEV_LOG_AT(LOG_DEBUG, "[DEBUG]", dev, fmt, ##__VA_ARGS__)

#endif
