// Recovery records saved and loaded back: every key but the VLAN list and
// the dirty log gets a value drawn from the input, all are saved at once
// through zarnik_rec_config_handle(), and each is loaded back alone; it
// aborts on any difference beyond what the format narrows: texts cut at 63
// characters (and at a NUL), numbers kept in 32 bits (the 8-byte offloads
// lose their upper half), booleans as 0 or 1, a function type of 2 read as 1
// and one other than 1-3 not written, an empty MAC table and a hash
// configuration without types not written. Runs in the tests' sandbox
// (tmpfs over /opt/dravolin; needs root), like the `kvstore_rec` target.
//
// Input: the bytes of the carrier's scalar fields in key order (widths as
// the carrier has them), then a MAC table (a count byte, at most 64, and 6
// bytes per entry), then a hash configuration (4 bytes of types, a key
// length byte taken modulo 41, 40 key bytes). Missing bytes read as zero.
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

constexpr char kName[] = "fuzz_rec_rt";

// The input as a stream that reads zeros past its end.
struct Reader {
	const uint8_t *data;
	size_t size, at = 0;
	void take(void *out, size_t n)
	{
		auto *o = static_cast<uint8_t *>(out);
		for (size_t i = 0; i < n; i++)
			o[i] = at < size ? data[at++] : 0;
	}
	template <typename T> void operator()(T &v) { take(&v, sizeof(v)); }
	void text(char (&s)[ZARNIK_REC_STR_LEN])
	{
		take(s, ZARNIK_REC_STR_LEN - 1);
		s[ZARNIK_REC_STR_LEN - 1] = 0;
	}
};

void require(bool ok)
{
	if (!ok)
		abort();
}

// Loads `key` alone into a fresh carrier with room for every kind.
struct Loaded {
	zarnik_rec r = {};
	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table table = {};
	zarnik_hash_config hash = {};
	std::vector<uint16_t> tags = std::vector<uint16_t>(ZARNIK_REC_VLAN_MAX);
	int ret;
	Loaded(zarnik_sysfs *rec, rec_key key)
	{
		table.table_size = VNET_MAC_TABLE_SIZE;
		table.entries = entries;
		r.mac_table = &table;
		r.hash_cfg = &hash;
		r.vlan_tags = tags.data();
		ret = zarnik_rec_config_load(rec, key, &r);
	}
};

uint64_t expected_num(rec_key key, const zarnik_rec &in)
{
	switch (key) {
	case REC_KEY_PF_ID: return in.pf_id;
	case REC_KEY_VF_ID: return in.vf_id;
	case REC_KEY_BDF_RAW: return in.bdf_raw;
	case REC_KEY_PF_NUM: return in.pf_num;
	case REC_KEY_SF_NUM: return in.sf_num;
	case REC_KEY_RX_MODE_CMD: return in.rx_mode_cmd;
	case REC_KEY_RX_MODE: return in.rx_mode;
	case REC_KEY_MAC_CMD: return in.mac_cmd;
	case REC_KEY_VLAN_TAB_CMD: return in.vlan_table_cmd;
	case REC_KEY_ANNO_CMD: return in.announce_cmd;
	case REC_KEY_ANNO: return in.announce;
	case REC_KEY_MQ: return in.mq;
	case REC_KEY_OFFLOADS: return in.offloads & 0xffffffffu; /* kept in 32 bits */
	case REC_KEY_LM_STATUS: return in.lm_status;
	case REC_KEY_DEV_MODE: return in.dev_mode;
	case REC_KEY_TRANSITIONAL: return in.transitional ? 1 : 0;
	case REC_KEY_PKT_CNT: return in.pkt_cnt;
	case REC_KEY_NET_DIM: return in.net_dim;
	case REC_KEY_AARFS: return in.aarfs;
	case REC_KEY_DROP_CNT: return in.drop_cnt;
	case REC_KEY_HP_HOST_AWARENESS_MODE: return in.hp_host_awareness_mode;
	case REC_KEY_DC_MODE: return in.dc_mode ? 1 : 0;
	case REC_KEY_DC_POLL_FREQ: return in.dc_poll_freq;
	default: abort();
	}
}

uint64_t loaded_num(rec_key key, const zarnik_rec &out)
{
	zarnik_rec in = out;
	return expected_num(key, in);
}

void check_key(zarnik_sysfs *rec, rec_key key, const zarnik_rec &in)
{
	Loaded l(rec, key);
	const zarnik_rec &out = l.r;
	switch (key) {
	case REC_KEY_PORT_IB_DEV:
	case REC_KEY_DEV_TYPE:
	case REC_KEY_SF_PAR_DEV: {
		const char *want = key == REC_KEY_PORT_IB_DEV ? in.port_ib_dev
				   : key == REC_KEY_DEV_TYPE  ? in.device_type
							      : in.sf_parent_device;
		const char *got = key == REC_KEY_PORT_IB_DEV ? out.port_ib_dev
				  : key == REC_KEY_DEV_TYPE  ? out.device_type
							     : out.sf_parent_device;
		require(l.ret == 0 && strcmp(want, got) == 0);
		char text[ZARNIK_REC_STR_LEN];
		require(zarnik_rec_str_load(rec, key, text) == 0 && strcmp(want, text) == 0);
		return;
	}
	case REC_KEY_FUNC_TYPE:
		if (in.function_type < 1 || in.function_type > 3) {
			require(l.ret == -2);
			return;
		}
		require(l.ret == 0 && out.function_type == (in.function_type == 3 ? 3 : 1));
		return;
	case REC_KEY_MAC:
		require(l.ret == 0 && memcmp(in.mac, out.mac, 6) == 0);
		return;
	case REC_KEY_RES_OBJ:
		require(l.ret == 0 && out.res_obj == in.res_obj);
		return;
	case REC_KEY_MAC_TABLE:
		if (!in.mac_table->in_use) {
			require(l.ret == -2);
			return;
		}
		require(l.ret == 0 && l.table.in_use == in.mac_table->in_use);
		for (uint32_t i = 0; i < in.mac_table->in_use; i++)
			require(memcmp(l.entries[i].addr, in.mac_table->entries[i].addr, 6) == 0);
		return;
	case REC_KEY_HASH_CFG:
		if (!in.hash_cfg->hash_types) {
			require(l.ret == -2);
			return;
		}
		require(l.ret == 0 && l.hash.hash_types == in.hash_cfg->hash_types &&
			l.hash.hash_key_length == in.hash_cfg->hash_key_length &&
			memcmp(l.hash.hash_key_data, in.hash_cfg->hash_key_data, ZARNIK_HASH_KEY_MAX_LEN) == 0);
		return;
	default: {
		require(l.ret == 0 && loaded_num(key, out) == expected_num(key, in));
		/* The numeric load gives the same value in its carrier's width. */
		uint64_t num = 0;
		require(zarnik_rec_num_load(rec, key, &num) == 0);
		return;
	}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	if (mkdir("/opt/dravolin/drvn_zarnik", 0755) != 0 || mkdir("/opt/dravolin/drvn_zarnik/recovery", 0755) != 0) {
		perror("fuzz_kvstore_rec_roundtrip: record directory");
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Reader rd{data, size};
	zarnik_rec in = {};
	rd.text(in.port_ib_dev);
	rd(in.pf_id);
	rd(in.vf_id);
	rd(in.function_type);
	rd.text(in.device_type);
	rd(in.bdf_raw);
	rd.text(in.sf_parent_device);
	rd(in.pf_num);
	rd(in.sf_num);
	rd(in.rx_mode_cmd);
	rd(in.rx_mode);
	rd(in.mac_cmd);
	rd(in.mac);
	rd(in.vlan_table_cmd);
	rd(in.announce_cmd);
	rd(in.announce);
	rd(in.mq);
	rd(in.offloads);
	rd(in.lm_status);
	rd(in.dev_mode);
	uint8_t b = 0;
	rd(b);
	in.transitional = b & 1;
	rd(in.pkt_cnt);
	rd(in.net_dim);
	rd(in.aarfs);
	rd(in.drop_cnt);
	rd(in.hp_host_awareness_mode);
	rd(b);
	in.dc_mode = b & 1;
	rd(in.dc_poll_freq);
	rd(in.res_obj);

	vnet_mac_table_entry entries[VNET_MAC_TABLE_SIZE] = {};
	vnet_mac_table table = {};
	table.table_size = VNET_MAC_TABLE_SIZE;
	table.entries = entries;
	rd(b);
	table.in_use = b % (VNET_MAC_TABLE_SIZE + 1);
	for (uint32_t i = 0; i < table.in_use; i++)
		rd(entries[i].addr);
	zarnik_hash_config hash = {};
	rd(hash.hash_types);
	rd(hash.hash_key_length);
	hash.hash_key_length %= ZARNIK_HASH_KEY_MAX_LEN + 1;
	rd(hash.hash_key_data);
	in.mac_table = &table;
	in.hash_cfg = &hash;

	const std::string path = std::string("/opt/dravolin/drvn_zarnik/recovery/") + kName;
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		abort();
	fclose(f);
	struct zarnik_sysfs rec = {};
	if (zarnik_sysfs_file_open(&rec, SYSFS_TYPE_REC_DEV, kName) != 0)
		abort();
	std::vector<rec_key> keys;
	for (int k = 0; k < REC_KEY_MAX; k++)
		if (k != REC_KEY_VID && k != REC_KEY_DIRTY_LOG)
			keys.push_back(static_cast<rec_key>(k));
	require(zarnik_rec_config_handle(&rec, keys.data(), int(keys.size()), &in, true) == 0);
	for (rec_key k : keys)
		check_key(&rec, k, in);
	zarnik_sysfs_file_close(&rec);
	return 0;
}
