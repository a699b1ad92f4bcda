/*
 * Record files: small JSON files, one per device or purpose, in three fixed
 * directories. The store creates, opens, reads, rewrites in place, renames,
 * deletes and purges them. It keeps no state and takes no lock of its own:
 * owners hold a record's `lock` around every read-modify-write of it.
 *
 * File names are single path components: null, empty, ".", "..", names with
 * a "/" and names longer than NAME_MAX are refused with -22, so no name can
 * reach outside its directory.
 */
#ifndef KVSTORE_ZARNIK_SYSFS_H
#define KVSTORE_ZARNIK_SYSFS_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h> /* struct zarnik_sysfs, the record embedded in its owner */

ZARNIK_BEGIN_DECLS

struct cJSON;

/* The record directories. */
enum sysfs_type {
	SYSFS_TYPE_REC_DEV = 0, /* "/opt/dravolin/drvn_zarnik/recovery" */
	SYSFS_TYPE_DEBUGFS = 1, /* "/opt/dravolin/drvn_zarnik/debugfs" */
	SYSFS_TYPE_REC_HA = 2,  /* "/opt/dravolin/drvn_zarnik/debugfs/ha" */
};

/* Makes the type's directory (one level) when missing, then creates or
 * truncates the record and writes an empty record: "{", "\n", "}", NUL. */
ZARNIK_EXPORT int zarnik_sysfs_file_create(struct zarnik_sysfs *sysfs, enum sysfs_type type,
					   const char *file_name);
/* Opens an existing record without truncating it. A missing file or
 * directory gives -2 and logs nothing. */
ZARNIK_EXPORT int zarnik_sysfs_file_open(struct zarnik_sysfs *sysfs, enum sysfs_type type,
					 const char *file_name);
/* Closes an open record; does nothing on a closed one. */
ZARNIK_EXPORT void zarnik_sysfs_file_close(struct zarnik_sysfs *sysfs);
ZARNIK_EXPORT bool zarnik_sysfs_file_exist(enum sysfs_type type, const char *file_name);
/* The size in bytes, or a negated errno; the position is left at the start. */
ZARNIK_EXPORT int64_t zarnik_sysfs_file_size_get(struct zarnik_sysfs *sysfs);
/* Reads exactly `lSize` bytes from the current position. */
ZARNIK_EXPORT int zarnik_sysfs_file_read(struct zarnik_sysfs *sysfs, void *buffer, size_t lSize);
/* Replaces the record with `lSize` bytes: writes them to a temporary in the
 * same directory (the record's name behind a "." and with ".tmp" after it),
 * flushes and syncs it, renames it over the record and reopens `fp` on the
 * new file (lock and `pre_exist` kept). A kill at any point leaves the old
 * or the new text; a failure leaves the old text and the old `fp`. */
ZARNIK_EXPORT int zarnik_sysfs_file_write(struct zarnik_sysfs *sysfs, const void *buffer, size_t lSize);
/* The whole record as a NUL-terminated string that the caller frees. */
ZARNIK_EXPORT int zarnik_sysfs_file_read_text(struct zarnik_sysfs *sysfs, char **text);
ZARNIK_EXPORT int zarnik_sysfs_file_write_text(struct zarnik_sysfs *sysfs, const char *text);
/* The record parsed (an empty file reads as an empty object); the caller
 * deletes it. -8 when the text is not a JSON object. */
ZARNIK_EXPORT int zarnik_sysfs_file_read_json(struct zarnik_sysfs *sysfs, struct cJSON **json);
/* Rewrites the record with the object's formatted text, without a NUL. */
ZARNIK_EXPORT int zarnik_sysfs_file_write_json(struct zarnik_sysfs *sysfs, const struct cJSON *json);
/* Renames a record within its directory, then syncs; 0 or -1. */
ZARNIK_EXPORT int zarnik_sysfs_file_rename(enum sysfs_type type, const char *file_name,
					   const char *file_name_new);
/* Removes a record and syncs; a missing record gives 0, a failed removal -1. */
ZARNIK_EXPORT int zarnik_sysfs_file_del(enum sysfs_type type, const char *file_name);
/* Removes every entry of the directory that is not a directory and whose
 * name does not begin with ".". */
ZARNIK_EXPORT void zarnik_sysfs_files_purge(enum sysfs_type type);
/* Removes the temporaries a killed rewrite left in the directory. */
ZARNIK_EXPORT void zarnik_sysfs_tmp_files_remove(enum sysfs_type type);

/* With `save`, sets member `key` (matched ignoring case) to a new string or
 * number, in place when present; without, removes it when present. */
ZARNIK_EXPORT void zarnik_json_str_fill(struct cJSON *jsoncfg, const char *key, const char *val, bool save);
ZARNIK_EXPORT void zarnik_json_num_fill(struct cJSON *jsoncfg, const char *key, int32_t num, bool save);

ZARNIK_END_DECLS

#endif
