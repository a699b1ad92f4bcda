/*
 * Helpers over the sysfs tree of an SF's auxiliary device: its SF number, the
 * names of a directory, of its parent and of a link target, and the
 * auxiliary-device id of a device name; and the checks that a stored sysfs
 * path and device name have the form of a real SF before they are used.
 *
 * Paths are NUL-terminated. Output name buffers hold VNET_SF_NAME_BUF_LEN
 * bytes: a directory name of at most 511 characters and its NUL.
 */
#ifndef VNET_SF_MGMT_VNET_SF_SYSFS_H
#define VNET_SF_MGMT_VNET_SF_SYSFS_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

#define VNET_SF_NAME_BUF_LEN 512
/* Longest stored sysfs path and auxiliary device name, without the NUL. */
#define VNET_SF_SYS_PATH_MAX 511
#define VNET_SF_SYS_NAME_MAX 63
/* The name of every SF auxiliary device is this prefix and a decimal id. */
#define VNET_SF_AUXDEV_PREFIX "qor5_core.sf."

/* Reads the decimal number in "<sf_sys_path>/sfnum". 0; -36 path too long;
 * -2 (silently) no such file; the negated errno of another open failure or
 * of a failed read; -22 content that is not a decimal number below 2^32. */
ZARNIK_EXPORT int vnet_sf_sysfs_sfnum_get(const char *sf_sys_path, uint32_t *sfnum);
/* Copies the last component of `dir_path` to `name`. */
ZARNIK_EXPORT void vnet_sf_dir_name_get(const char *dir_path, char *name);
/* Copies the last component of the parent directory of `dir_path` to `name`
 * (/sys/x/y gives x). -22 when the parent holds no "/". */
ZARNIK_EXPORT int vnet_sf_parent_dir_name_get(const char *dir_path, char *name);
/* Copies the last component of the target of the link `dir_path` to `name`.
 * -22 when the link cannot be read. */
ZARNIK_EXPORT int vnet_sf_softlink_dir_name_get(const char *dir_path, char *name);
/* The decimal id after the last "." of an auxiliary device name
 * (qor5_core.sf.4 gives 4). 0, or -1 without a "." or a number after it. */
ZARNIK_EXPORT int vnet_sf_auxdev_id_get(const char *sfname, uint32_t *sf_auxdev_id);

/* Whether `name` is an SF auxiliary device name: "qor5_core.sf." followed by
 * a decimal id below 2^32, at most VNET_SF_SYS_NAME_MAX characters. */
ZARNIK_EXPORT bool vnet_sf_sys_name_valid(const char *name);
/* Whether `path` is the sysfs path of an SF auxiliary device: at most
 * VNET_SF_SYS_PATH_MAX characters under "/sys/devices/" or
 * "/sys/bus/auxiliary/devices/", made of non-empty components other than
 * "." and ".." of letters, digits and "._:-", ending in a valid device name. */
ZARNIK_EXPORT bool vnet_sf_sys_path_valid(const char *path);

ZARNIK_END_DECLS

#endif
