// Real recovery records for the tests of what saves into them, in the
// sandbox (a tmpfs over /opt/dravolin). A device gets a fresh record; a
// test reads a key back through the record layer, and makes every later
// rewrite fail by filling the small file system the records live on.
//
//   zarnik_test::rec_dir_make();            // in SetUp
//   zarnik_test::rec_open(&dev, "dev-1");
//   EXPECT_EQ(zarnik_test::rec_num<uint8_t>("dev-1", REC_KEY_RX_MODE), 1);
//   zarnik_test::rec_dir_fill();            // saves fail from here on
#pragma once

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

#include <kvstore/zarnik_rec.h>
#include <kvstore/zarnik_sysfs.h>

namespace zarnik_test {

inline const std::string rec_dir = "/opt/dravolin/drvn_zarnik/recovery";

// The record directory, on a file system of its own small enough to fill.
inline bool rec_dir_make()
{
	mkdir("/opt/dravolin/drvn_zarnik", 0755);
	mkdir(rec_dir.c_str(), 0755);
	return mount("rec", rec_dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Fills the record directory's file system: a rewrite (a new file beside
// the record) fails with -28 from now on.
inline void rec_dir_fill()
{
	FILE *f = fopen((rec_dir + "/.fill").c_str(), "w");
	if (!f)
		return;
	static const char block[4096] = {};
	while (fwrite(block, 1, sizeof(block), f) == sizeof(block) && fflush(f) == 0) {
	}
	fclose(f);
}

// Gives `dev` a new record named `vuid` (the record holds "{\n}").
inline int rec_open(zarnik_device *dev, const char *vuid)
{
	dev->vuid = vuid;
	return zarnik_sysfs_file_create(&dev->rec_sysfs, SYSFS_TYPE_REC_DEV, vuid);
}

// One numeric key of the record `vuid`, or nothing when it has none.
template <class T> std::optional<T> rec_num(const char *vuid, rec_key key)
{
	zarnik_sysfs file = {};
	if (zarnik_sysfs_file_open(&file, SYSFS_TYPE_REC_DEV, vuid))
		return std::nullopt;
	T v{};
	const int err = zarnik_rec_num_load(&file, key, &v);
	zarnik_sysfs_file_close(&file);
	return err ? std::nullopt : std::optional<T>(v);
}

// Loads one key of the record `vuid` into `rec`: the load's result, or the
// open's.
inline int rec_load(const char *vuid, rec_key key, zarnik_rec *rec)
{
	zarnik_sysfs file = {};
	int err = zarnik_sysfs_file_open(&file, SYSFS_TYPE_REC_DEV, vuid);
	if (err)
		return err;
	err = zarnik_rec_config_load(&file, key, rec);
	zarnik_sysfs_file_close(&file);
	return err;
}

// The MAC table the record `vuid` holds, its addresses in `entries`
// (VNET_MAC_TABLE_SIZE of them); the load's result in `*err`.
inline vnet_mac_table rec_mac_table(const char *vuid, vnet_mac_table_entry *entries, int *err)
{
	vnet_mac_table table = {0, 0, 0, 0, VNET_MAC_TABLE_SIZE, entries};
	zarnik_rec r = {};
	r.mac_table = &table;
	*err = rec_load(vuid, REC_KEY_MAC_TABLE, &r);
	return table;
}

} // namespace zarnik_test
