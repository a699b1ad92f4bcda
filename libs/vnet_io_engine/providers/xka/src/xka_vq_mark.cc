// Marking a suspended queue's used ring in the dirty log of live migration:
// the pages the ring covers, as bits or bytes of the log, written in local
// memory or, for a remote log, one inline byte at a time through the parent
// PF's admin DMA queue.
#include <pthread.h>

#include <cerrno>
#include <cstring>

#include <plix/plix_dma_q.h>
#include <plix/plix_virtio_queue.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>

#include "xka_vq.h"

namespace {

enum : int { kLogRemote = 0, kLogLocal = 1 };
enum : int { kModeBit = 0, kModeByte = 1 };

struct Name {
	char bdf[16];
	explicit Name(const zarnik_device *dev) { zarnik_get_bdf(dev, bdf, sizeof(bdf)); }
};

// log2 of the page size raised to a power of two; -1 for 0 or a size above
// 2^63.
int page_shift(uint64_t page)
{
	if (!page || page > (1ull << 63))
		return -1;
	return page == 1 ? 0 : 64 - __builtin_clzll(page - 1);
}

int write_remote(zarnik_device *dev, const plix_zarnik_migration_log *log, uint64_t first, uint64_t count,
		 uint8_t value)
{
	zarnik_device *parent = dev->sriov.parent_dev;
	zarnik_admin_vq *admin = parent ? &parent->admin_vq : nullptr;
	if (!admin || !admin->dma_q) {
		ZARNIK_LOG_ERR("dev(%s): Failed to mark err(%d)", Name(dev).bdf, -ENODEV);
		return -ENODEV;
	}
	pthread_mutex_lock(&admin->dma_lock);
	int err = 0;
	for (uint64_t i = 0; i < count && !err; i++)
		err = plix_dma_q_write_short(admin->dma_q, &value, 1, log->log_base + first + i,
					     dev->lm_ctx.use_ring_mkey);
	pthread_mutex_unlock(&admin->dma_lock);
	if (err)
		ZARNIK_LOG_ERR("dev(%s): Failed to mark err(%d)", Name(dev).bdf, err);
	return err;
}

} // namespace

int zarnik_xka_used_ring_mark_dirty(zarnik_device *dev, zarnik_xka_vq *vq, plix_zarnik_migration_log *log)
{
	if (!dev || !vq || !log || !dev->plix.vq_attr || vq->idx >= ZARNIK_MAX_VQ_ATTRS)
		return -EINVAL;
	const int s = page_shift(log->guest_page_size);
	if (s < 0) {
		ZARNIK_LOG_ERR("dev(%s): Invalid guest page size 0x%lx", Name(dev).bdf,
			       static_cast<unsigned long>(log->guest_page_size));
		return -EINVAL;
	}
	const uint64_t used = dev->plix.vq_attr[vq->idx].vattr.device;
	const uint64_t page = 1ull << s;
	// The used ring: flags, index, n elements of 8 bytes, event index.
	const uint64_t span = (used & (page - 1)) + 8ull * vq->queue_size + 5;
	const uint64_t pages = (span >> s) + 1;
	const uint64_t first_page = used >> s;
	uint64_t first = 0, count = 0;
	uint8_t value = 0;
	if (log->mode == kModeBit) {
		first = first_page >> 3;
		count = ((first_page & 7) + pages + 7) >> 3;
		value = 0xff;
	} else if (log->mode == kModeByte) {
		first = first_page;
		count = pages;
		value = 1;
	} else {
		return 0;
	}
	if (count > log->log_size || first > log->log_size - count) {
		ZARNIK_LOG_ERR("dev(%s): start_byte 0x%lx,0x%x bytes exceed 0x%x", Name(dev).bdf,
			       static_cast<unsigned long>(first), unsigned(count), unsigned(log->log_size));
		return -EINVAL;
	}
	if (log->flag == kLogLocal) {
		memset(reinterpret_cast<uint8_t *>(log->log_base) + first, value, count);
	} else if (log->flag == kLogRemote) {
		const int err = write_remote(dev, log, first, count, value);
		if (err)
			return err;
	}
	ZARNIK_LOG_DBG("dev(%s): mark dirty at 0x%lx,0x%x bytes, mark as:0x%x", Name(dev).bdf,
		       static_cast<unsigned long>(first), unsigned(count), unsigned(value));
	return 0;
}
