// Recovery record loads: the first byte chooses the key, the rest is the
// record file's content, loaded through zarnik_rec_config_load() into
// carriers of the sizes a device has (a 64-entry MAC table, a 4096-id VLAN
// list, a hash configuration), then rewritten with that key. The record
// directories are fixed system paths, so the target runs in the tests'
// sandbox (private mount namespace, tmpfs over /opt/dravolin; needs root).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvstore/zarnik_rec.h"
#include "kvstore/zarnik_sysfs.h"
#include "zarnik_test/sandbox.h"

namespace {
constexpr char kName[] = "fuzz_rec";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	if (mkdir("/opt/dravolin/drvn_zarnik", 0755) != 0 || mkdir("/opt/dravolin/drvn_zarnik/recovery", 0755) != 0) {
		perror("fuzz_kvstore_rec: record directory");
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const auto key = static_cast<enum rec_key>(data[0] % (REC_KEY_MAX + 1));
	const std::string path = std::string("/opt/dravolin/drvn_zarnik/recovery/") + kName;
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		abort();
	fwrite(data + 1, 1, size - 1, f);
	fclose(f);

	struct zarnik_sysfs rec = {};
	if (zarnik_sysfs_file_open(&rec, SYSFS_TYPE_REC_DEV, kName) != 0)
		return 0;
	struct vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	struct vnet_mac_table table = {};
	table.table_size = VNET_MAC_TABLE_SIZE;
	table.entries = entries;
	std::vector<uint16_t> tags(ZARNIK_REC_VLAN_MAX);
	struct zarnik_hash_config hash = {};
	struct zarnik_rec r = {};
	r.mac_table = &table;
	r.vlan_tags = tags.data();
	r.hash_cfg = &hash;
	if (zarnik_rec_config_load(&rec, key, &r) == 0 && r.lm_dirty_log.dirty_log) {
		/* What was read back is written again, as a restart does. */
		zarnik_rec_config_handle(&rec, &key, 1, &r, true);
		free(r.lm_dirty_log.dirty_log);
		r.lm_dirty_log.dirty_log = nullptr;
	} else if (key != REC_KEY_DIRTY_LOG) {
		zarnik_rec_config_handle(&rec, &key, 1, &r, true);
	}
	uint64_t num = 0;
	zarnik_rec_num_load(&rec, key, &num);
	char text[ZARNIK_REC_STR_LEN];
	zarnik_rec_str_load(&rec, key, text);
	zarnik_sysfs_file_close(&rec);
	return 0;
}
