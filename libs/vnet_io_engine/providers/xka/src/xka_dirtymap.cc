// The dirty-map keys of a VF in live migration: the key through which the
// device writes the dirty map, and the key for the used-ring pages. With
// one map piece they are plain crossing keys; with several, indirect keys
// over the pieces.
#include <endian.h>

#include <cerrno>
#include <new>

#include <plix/plix_mkey.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_net_types.h>
#include <zarnik/zarnik_types.h>

#include "xka_emu_dev.h"

namespace {

constexpr uint32_t kMinEntityLog = 12; // 4096 bytes

struct Name {
	char bdf[16];
	explicit Name(const zarnik_device *dev) { zarnik_get_bdf(dev, bdf, sizeof(bdf)); }
};

uint64_t total_of(const zarnik_migration_log &log)
{
	uint64_t total = 0;
	for (uint32_t i = 0; i < log.num_sge; i++)
		total += le32toh(log.sge[i].dirty_bmap_size);
	return total;
}

// The log entity size an indirect key over `log` uses: log2 of the pieces'
// size when all have the same power-of-two size of at least 4096, else 0
// (the entries carry byte counts).
uint32_t entity_log_of(const zarnik_migration_log &log)
{
	const uint32_t size = le32toh(log.sge[0].dirty_bmap_size);
	if (size < (1u << kMinEntityLog) || (size & (size - 1)))
		return 0;
	for (uint32_t i = 1; i < log.num_sge; i++)
		if (le32toh(log.sge[i].dirty_bmap_size) != size)
			return 0;
	return uint32_t(__builtin_ctz(size));
}

// An indirect key over the log's pieces, each reached through `key`, on
// `pd`; its entries in `*klms` (the caller frees them with the key). Null
// on failure, with nothing left behind.
plix_indirect_mkey *indirect_key(const zarnik_device *dev, const zarnik_migration_log &log, ibv_pd *pd,
				 uint32_t key, qor5_klm **klms)
{
	const Name name(dev);
	auto *arr = new (std::nothrow) qor5_klm[log.num_sge];
	if (!arr) {
		ZARNIK_LOG_ERR("dev(%s): Failed to create indirect mkey", name.bdf);
		return nullptr;
	}
	const uint32_t entity_log = entity_log_of(log);
	const uint64_t total = total_of(log);
	for (uint32_t i = 0; i < log.num_sge; i++) {
		const uint32_t size = le32toh(log.sge[i].dirty_bmap_size);
		arr[i] = {entity_log ? 0 : size, key, le64toh(log.sge[i].dirty_bmap_addr)};
	}
	ZARNIK_LOG_DBG("dev(%s): start_addr:0x%lx, total_size:0x%lx, ", name.bdf, (unsigned long)log.start_range_addr,
		       (unsigned long)total);
	ZARNIK_LOG_DBG("crossing key:0x%x, log_entity_size:0x%x klm_num:0x%x", key, entity_log, log.num_sge);
	qor5_devx_mkey_attr attr{};
	attr.addr = log.start_range_addr;
	attr.size = total;
	attr.log_entity_size = entity_log;
	attr.klm_array = arr;
	attr.klm_num = int(log.num_sge);
	plix_indirect_mkey *mkey = plix_create_indirect_mkey(pd, &attr);
	if (!mkey) {
		ZARNIK_LOG_ERR("dev(%s): Failed to create indirect mkey", name.bdf);
		delete[] arr;
		return nullptr;
	}
	*klms = arr;
	return mkey;
}

void destroy_indirect(const zarnik_device *dev, plix_indirect_mkey *&mkey, qor5_klm *&klms, const char *what)
{
	if (mkey) {
		const int err = plix_destroy_indirect_mkey(mkey);
		if (err) {
			const Name name(dev);
			ZARNIK_LOG_ERR("dev(%s): Failed to destroy %s, err(%d)", name.bdf, what, err);
		}
	}
	delete[] klms;
	mkey = nullptr;
	klms = nullptr;
}

void destroy_cross(const zarnik_device *dev, zarnik_lm_ctx &lm)
{
	if (lm.data_cross_mkey) {
		const int err = plix_destroy_cross_mkey(lm.data_cross_mkey);
		if (err) {
			const Name name(dev);
			ZARNIK_LOG_ERR("dev(%s): Failed to destroy xka data cross mkey, err(%d)", name.bdf, err);
		}
	}
	lm.data_cross_mkey = nullptr;
}

} // namespace

extern "C" {

int zarnik_xka_dirtymap_mkey_create(zarnik_device *dev, zarnik_migration_log *log)
{
	zarnik_lm_ctx &lm = dev->lm_ctx;
	const Name name(dev);
	const zarnik_device *parent = dev->sriov.parent_dev;
	if (!parent || !parent->plix.dev || !parent->plix.emu_dev_xmkey) {
		ZARNIK_LOG_ERR("dev(%s): Failed to find parent dev(%s)", name.bdf,
			       parent ? Name(parent).bdf : "");
		lm.data_cross_mkey = nullptr;
		return -EINVAL;
	}
	// The pieces come from the driver: 1 to the most a request carries.
	if (!log || log->num_sge == 0 || log->num_sge > ZARNIK_DIRTY_LOG_MAX_SGE) {
		ZARNIK_LOG_ERR("dev(%s): Failed to create indirect mkey", name.bdf);
		lm.data_cross_mkey = nullptr;
		return -EINVAL;
	}
	const Name parent_name(parent);
	lm.data_cross_mkey = plix_create_cross_mkey(dev->ctx->emu_mgr.ibv_pd, parent->plix.dev);
	if (!lm.data_cross_mkey) {
		ZARNIK_LOG_ERR("dev(%s): Failed to create cross mkey for sdev(%s)", name.bdf, parent_name.bdf);
		return -EINVAL;
	}
	ZARNIK_LOG_DBG("dev(%s): Create cross mkey=0x%x, target sdev(%s)", name.bdf, lm.data_cross_mkey->mkey,
		       parent_name.bdf);
	plix_cross_mkey *emu_xmkey = parent->plix.emu_dev_xmkey;
	if (log->num_sge == 1) {
		lm.dp_mkey = lm.data_cross_mkey->mkey;
		lm.use_ring_mkey = emu_xmkey->mkey;
		return 0;
	}
	lm.indirect_mkey = indirect_key(dev, *log, dev->ctx->emu_mgr.ibv_pd, emu_xmkey->mkey, &lm.klm_array);
	if (lm.indirect_mkey) {
		lm.dp_mkey = lm.indirect_mkey->mkey;
		ZARNIK_LOG_DBG("dev(%s): Created data dirty mkey=0x%x,base=0x%lx,size=0x%x", name.bdf, lm.dp_mkey,
			       (unsigned long)log->start_range_addr, uint32_t(total_of(*log)));
		lm.used_ring_indirect_mkey =
			indirect_key(dev, *log, emu_xmkey->pd, lm.data_cross_mkey->mkey, &lm.used_ring_klm_array);
		if (lm.used_ring_indirect_mkey) {
			lm.use_ring_mkey = lm.used_ring_indirect_mkey->mkey;
			return 0;
		}
	}
	destroy_indirect(dev, lm.indirect_mkey, lm.klm_array, "for xka indirect mkey");
	destroy_cross(dev, lm);
	lm.dp_mkey = 0;
	lm.use_ring_mkey = 0;
	return -EINVAL;
}

void zarnik_xka_dirtymap_mkey_destroy(zarnik_device *dev)
{
	zarnik_lm_ctx &lm = dev->lm_ctx;
	if (!lm.dp_mkey) {
		const Name name(dev);
		ZARNIK_LOG_ERR("dev(%s): xka dirty_map_mkey is not created", name.bdf);
		return;
	}
	destroy_indirect(dev, lm.indirect_mkey, lm.klm_array, "xka indirect mkey");
	destroy_indirect(dev, lm.used_ring_indirect_mkey, lm.used_ring_klm_array, "xka used indirect mkey");
	destroy_cross(dev, lm);
	lm.dp_mkey = 0;
	lm.use_ring_mkey = 0;
}
}
