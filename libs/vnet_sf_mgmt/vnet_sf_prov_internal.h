/* Shared by the SF provider, the port context and the SF steps. */
#pragma once

#include <sys/stat.h>

#include "vnet_sf_mgmt/vnet_sf_sysfs.h"

/* "/sys/bus/auxiliary/devices/<name>/driver" and a link target. */
#define VNET_SF_LINK_PATH_LEN 512

namespace vnet_sf {

/* Writes `str` without its NUL to the sysfs file `path`: 0; -1 when the file
 * cannot be opened for writing; the negated errno of a failed write (-5 for
 * a write the driver took only in part). */
int sysfs_write(const char *path, const char *str);

/* Whether `name` is an SF auxiliary device name the driver files may be given. */
inline bool sys_name_ok(const char *name)
{
	return vnet_sf_sys_name_valid(name);
}

} // namespace vnet_sf
