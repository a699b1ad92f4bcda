// Data queues on the accelerator: classification, creation step by step with
// the unwind of exactly the steps done, the handler context the device
// application reads, destruction in reverse, and the state changes that
// start and quiesce the device handlers.
#include "xka_vq.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <qor5/qor5dv.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <vnet_devx_cmds/vnet_devx_cross.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_types.h>

#include "xka_register.h"

// The HA client's lookup of the positions a queue used before a restart;
// absent when the controller runs without one.
extern "C" __attribute__((weak)) void zarnik_emu_ha_eu_pos_get(zarnik_ha_info *ha_info, const char *vuid,
							       uint16_t idx, uint16_t *db_eu_pos,
							       uint16_t *nw_eu_pos);

namespace {

// No restored position: eu_acquire then goes straight to the least-loaded unit.
constexpr uint16_t kNoPos = 0xffff;
constexpr uint16_t kNoVector = 0xffff;
constexpr uint16_t kNoQueue = 0xffff;
constexpr uint32_t kErrAttrBytes = sizeof(zarnik_xka_error_handler_attr);
constexpr uint32_t kSharedMemBytes = 1032;
// 2^7 = 128 entries of 64 bytes, so nw_sq_create allocates 64 << 7 = 8192 bytes.
constexpr uint32_t kNwSqLogDepth = 7;
constexpr uint32_t kDbrBytes = 8;
constexpr uint32_t kNwRqHandlerType = 5;
constexpr uint32_t kTxCqElemMsix = ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ;
constexpr uint16_t kMtuStd = 1500;

// Bit numbers within the 64-bit feature word, not masks; has() does the shifting.
enum Feature : unsigned {
	F_MRG_RXBUF = 15,
	F_CTRL_VQ = 17,
	F_VERSION_1 = 32,
	F_RING_PACKED = 34,
	F_ADMIN_VQ = 41,
	F_HASH_REPORT = 57,
};

constexpr bool has(uint64_t features, unsigned bit)
{
	return (features >> bit) & 1;
}

// Doorbell handler type and context queue type by queue kind.
constexpr uint32_t kVirtqTypes[8] = {ZARNIK_XKA_RX,     ZARNIK_XKA_SX, ZARNIK_XKA_CTRL_Q, ZARNIK_XKA_ADMIN_Q,
				     ZARNIK_XKA_RX,     ZARNIK_XKA_SX, ZARNIK_XKA_CTRL_Q, ZARNIK_XKA_ADMIN_Q};
// This table and the one above are indexed by zarnik_xka_vq_type: receive, transmit, control,
// admin, then the same four for packed rings. A new queue type needs an entry in both.
constexpr uint32_t kHandlerTypes[8] = {3, 1, 6, 7, 3, 1, 6, 7};

// Null when there is no device or no attributes; the readers below then report 0.
const plix_virtio_net_device_attr *net_attr(const zarnik_device *dev)
{
	return dev ? dev->plix.dev_attr : nullptr;
}

// The image's offered features, MTU and pair count are what a modify from
// another thread writes: read under the image's lock.
uint64_t device_features(const zarnik_device *dev)
{
	const auto *a = net_attr(dev);
	if (!a)
		return 0;
	zarnik::image_guard image(dev);
	return a->vattr.device_feature;
}

uint16_t dev_mtu(const zarnik_xka_vq *vq)
{
	const auto *a = net_attr(vq->dev);
	if (!a)
		return 0;
	zarnik::image_guard image(vq->dev);
	return a->mtu;
}

// Rounds down: 256 gives 8, 300 also gives 8, and 0 gives 0.
uint32_t log2_floor(uint32_t v)
{
	uint32_t l = 0;
	while (v > 1) {
		v >>= 1;
		l++;
	}
	return l;
}

// The device prefix of every log line.
void log_prefix(const zarnik_xka_vq *vq, char *buf, size_t len)
{
	const zarnik_device *d = vq->dev;
	if (d && d->type == VNET_DEV_TYPE_VF && d->sriov.parent_dev)
		snprintf(buf, len, "%s[%d-%d], ", "xka", d->sriov.parent_dev->id, d->id);
	else
		snprintf(buf, len, "%s[%d], ", "xka", d ? d->id : 0);
}

#define VQ_ERR(vq, fmt, ...)                                                                                     \
	do {                                                                                                     \
		char pfx_[32];                                                                                   \
		log_prefix(vq, pfx_, sizeof(pfx_));                                                              \
		ZARNIK_LOG_ERR("%s" fmt, pfx_ __VA_OPT__(, ) __VA_ARGS__);                                                 \
	} while (0)

// Derives the queue type from its index and the features. With 4 pairs, indexes 0 to 7 are data
// queues, control is 8 and admin 9, or admin is 8 when there is no control queue. Adding 4 selects
// the packed variant, the same order the tables above use.
zarnik_xka_vq_type classify(const zarnik_device *dev, const zarnik_prov_vq_init_attr *attr)
{
	const uint64_t drv = attr->features, offered = device_features(dev);
	const auto *a = net_attr(dev);
	uint16_t pairs = 0;
	if (a) {
		zarnik::image_guard image(dev);
		// Keeping 15 bits leaves room for doubling in 16: 2 * 32767 = 65534.
		pairs = uint16_t(a->max_queue_pairs & 0x7fff);
	}
	// A special queue exists only if the device offered the feature and the driver accepted it;
	// otherwise its index is an ordinary data queue's.
	const bool ctrl = has(offered, F_CTRL_VQ) && has(drv, F_CTRL_VQ);
	const bool admin = has(offered, F_ADMIN_VQ) && has(drv, F_ADMIN_VQ);
	const uint16_t ctrl_idx = ctrl ? uint16_t(2 * pairs) : kNoQueue;
	uint16_t admin_idx = kNoQueue;
	if (admin)
		admin_idx = uint16_t(2 * pairs + (ctrl ? 1 : 0));
	const int packed = has(drv, F_RING_PACKED) ? 4 : 0;
	if (attr->idx == ctrl_idx)
		return zarnik_xka_vq_type(ZARNIK_XKA_VQ_CTRL + packed);
	if (attr->idx == admin_idx)
		return zarnik_xka_vq_type(ZARNIK_XKA_VQ_ADMIN + packed);
	// Even indexes receive and odd ones transmit: index 5 on a packed ring gives 1 + 4 = 5.
	return zarnik_xka_vq_type((attr->idx & 1) + packed);
}

// The event-context pool: the head of the free list, or -1 when empty.
int32_t event_ctx_take(zarnik_xka_event_ctx_pool &p)
{
	std::lock_guard<std::mutex> lk(p.list_lock);
	if (p.free_list.empty())
		return -1;
	// Entries are taken from the back and event_ctx_put inserts at the front, so a freed context
	// is reused last.
	const uint16_t i = p.free_list.back();
	p.free_list.pop_back();
	p.entries[i].in_use = 1;
	p.cnt--;
	return i;
}

void event_ctx_put(zarnik_xka_event_ctx_pool &p, int32_t i)
{
	std::lock_guard<std::mutex> lk(p.list_lock);
	p.entries[size_t(i)].in_use = 0;
	p.free_list.insert(p.free_list.begin(), uint16_t(i));
	p.cnt++;
}

// Zero stands for nothing allocated, and the caller's variable is zeroed through the reference.
// Teardown can therefore run on a partly built queue, or twice, without freeing an address again.
void dev_free(zarnik_xka_ctx *x, uint64_t &daddr)
{
	if (daddr)
		zarnik_xka_mm_free(x->zembra_process, daddr);
	daddr = 0;
}

// A unit of `group`: the one at a restored position, or - with no position
// or a full unit there - the least-loaded one.
int eu_acquire(zarnik_xka_ctx *x, uint16_t group, uint16_t pos, uint32_t *eu)
{
	if (pos != kNoPos) {
		// Only a full unit falls back to the least-loaded choice. Success and every other error
		// are returned as they are.
		const int err = zarnik_xka_res_acquire_eu_from_group_at(x->res_ctx, group, pos, eu);
		if (err != -ENOSPC)
			return err;
	}
	return zarnik_xka_res_acquire_eu_from_group(x->res_ctx, group, eu);
}

// Creates a device thread pinned to the unit `eu`, with `tls` as its thread-local storage; the
// callers pass the address of their error attributes there. On failure `*h` is nulled, so teardown
// sees no handler.
int handler_create(zarnik_xka_vq *vq, zembra_func_t entry, uint64_t tls, uint32_t eu, const char *suffix,
		   zembra_event_handler **h)
{
	char name[16];
	zarnik_xka_dev_thread_name_fill(name, sizeof(name), vq, suffix);
	zembra_event_handler_attr ha{};
	ha.host_stub_func = entry;
	ha.thread_local_storage_daddr = tls;
	ha.affinity = {ZEMBRA_AFFINITY_STRICT, eu};
	ha.name = name;
	const int err = zembra_event_handler_create(vq->xka_ctx->zembra_process, &ha, h);
	if (err)
		*h = nullptr;
	return err;
}

// The CQ goes before the ring and doorbell record it was created on. Resetting the struct turns a
// second call into a no-op.
void cq_free(zarnik_xka_ctx *x, zarnik_xka_cq &cq)
{
	if (cq.cq)
		zembra_cq_destroy(cq.cq);
	if (cq.cq_ring_daddr)
		zarnik_xka_mm_cq_ring_free(x->zembra_process, cq.cq_ring_daddr);
	if (cq.dbr_daddr)
		zarnik_xka_mm_free(x->zembra_process, cq.dbr_daddr);
	cq = {};
}

// A CQ of 2^log entries on the SF: type 0 wakes `thread`, 8 is polled, 9
// raises the vector's guest interrupt through EQ `eqn`.
int cq_create(zarnik_xka_vq *vq, ibv_context *sf, uint32_t log, uint32_t type, uint32_t thread_or_eqn,
	      zarnik_xka_cq &cq)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	cq.cq_ring_daddr = zarnik_xka_mm_cq_ring_alloc(x->zembra_process, log);
	// The ring allocator reports failure by returning 0 with the reason in errno; when errno is 0
	// too, -ENOMEM stands in so that the failure is not taken for success.
	int err = cq.cq_ring_daddr ? 0 : (errno ? -errno : -ENOMEM);
	if (!err)
		err = zarnik_xka_mm_zalloc(x->zembra_process, kDbrBytes, &cq.dbr_daddr);
	if (err) {
		VQ_ERR(vq, "Failed to alloc cq memory, err(%d)", err);
		cq_free(x, cq);
		return err;
	}
	uint32_t uar = 0;
	zembra_uar_get_id(vq->emu_dev_ctx->zembra_ext_uar, &uar);
	zembra_cq_attr ca{};
	ca.log_cq_depth = log;
	ca.elem_type = type;
	ca.thread_or_eqn = thread_or_eqn;
	ca.uar_id = uar;
	ca.overrun_ignore = 1;
	ca.cq_ring_daddr = cq.cq_ring_daddr;
	ca.dbr_daddr = cq.dbr_daddr;
	err = zembra_cq_create(x->zembra_process, sf, &ca, &cq.cq);
	if (!err)
		err = zembra_cq_get_cq_num(cq.cq, &cq.cq_num);
	if (err) {
		VQ_ERR(vq, "Failed to create cq, err(%d)", err);
		cq_free(x, cq);
		return err;
	}
	cq.log_cq_depth = log;
	return 0;
}

// Reads the vector's EQ number under the table's lock; a vector past the end of the table gives 0.
uint32_t msix_eqn(zarnik_xka_vq *vq)
{
	zarnik_xka_msix_table &t = vq->emu_dev_ctx->msix_table;
	std::lock_guard<std::mutex> lk(t.msix_lock);
	return vq->msix_vector < t.msix.size() ? t.msix[vq->msix_vector].eqn : 0;
}

uint32_t msix_cqn(zarnik_xka_vq *vq)
{
	zarnik_xka_msix_table &t = vq->emu_dev_ctx->msix_table;
	std::lock_guard<std::mutex> lk(t.msix_lock);
	return vq->msix_vector < t.msix.size() ? t.msix[vq->msix_vector].cqn : 0;
}

// The SQ is destroyed before the ring it uses and the CQ it reports to. Parts that were not
// created are skipped, so nw_sq_create also uses this for its own failures.
void nw_sq_destroy(zarnik_xka_vq *vq)
{
	zarnik_xka_nw_sq &s = vq->nw_sq;
	if (s.sq)
		zembra_sq_destroy(s.sq);
	s.sq = nullptr;
	dev_free(vq->xka_ctx, s.wq_ring_daddr);
	cq_free(vq->xka_ctx, s.cq);
}

// Builds the CQ, the ring and then the SQ, which needs the number of the one and the address of
// the other. On failure it removes what it built, so the caller must not destroy it again.
int nw_sq_create(zarnik_xka_vq *vq, ibv_context *sf, ibv_pd *pd)
{
	zarnik_xka_nw_sq &s = vq->nw_sq;
	zarnik_xka_ctx *x = vq->xka_ctx;
	// Without a vector the CQ is only polled: it reports to the SF's first
	// completion EQ, which no one waits on.
	const bool vector = vq->msix_vector != kNoVector;
	uint32_t eqn = 0;
	int err = vector ? 0 : qor5dv_devx_query_eqn(sf, 0, &eqn);
	if (err) {
		// The query can fail with a positive value, while callers of this function expect negative
		// errors.
		err = err < 0 ? err : -EIO;
		VQ_ERR(vq, "Failed to create cq, err(%d)", err);
		return err;
	}
	// Log depth 0 means a CQ of 2^0 = 1 entry; cq_create sets overrun_ignore, so more completions
	// than entries do not put it in error.
	err = cq_create(vq, sf, 0, vector ? kTxCqElemMsix : uint32_t(ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ),
			vector ? msix_eqn(vq) : eqn, s.cq);
	if (err)
		return err;
	err = zarnik_xka_mm_zalloc(x->zembra_process, 64u << kNwSqLogDepth, &s.wq_ring_daddr);
	if (err) {
		VQ_ERR(vq, "Failed to create sq memory, err(%d)", err);
		// Reset so that nw_sq_destroy does not free an address that was not allocated.
		s.wq_ring_daddr = 0;
		nw_sq_destroy(vq);
		return err;
	}
	uint32_t uar = 0;
	zembra_uar_get_id(vq->emu_dev_ctx->zembra_ext_uar, &uar);
	zembra_sq_attr sa{};
	sa.cqn = s.cq.cq_num;
	sa.log_wq_depth = kNwSqLogDepth;
	sa.uar_id = uar;
	sa.pd = pd;
	sa.wq_buff_daddr = s.wq_ring_daddr;
	err = zembra_sq_create(x->zembra_process, sf, &sa, &s.sq);
	if (err) {
		VQ_ERR(vq, "Failed to create sq, err(%d)", err);
		s.sq = nullptr;
		nw_sq_destroy(vq);
	}
	return err;
}

// The order matters: the RQ goes before its ring and its CQ, the CQ before the handler thread it
// wakes, and the handler before its execution unit is released and its error attributes, which are
// its thread-local storage, are freed. Each part is guarded by its own pointer or flag, so
// nw_rq_create can call this at any stage.
void nw_rq_destroy(zarnik_xka_vq *vq)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	zarnik_xka_nw_rq &r = vq->nw_rq;
	dev_free(x, vq->mrg_buff.rq_wqe_shadow);
	vq->mrg_buff.is_enabled = false;
	if (r.rq)
		zembra_rq_destroy(r.rq);
	r.rq = nullptr;
	dev_free(x, r.wq_ring_daddr);
	dev_free(x, r.wq_dbr_daddr);
	cq_free(x, r.cq);
	if (vq->rq_nw_handler)
		zembra_event_handler_destroy(vq->rq_nw_handler);
	vq->rq_nw_handler = nullptr;
	if (vq->nw_eu_taken)
		zarnik_xka_res_release_eu(x->res_ctx, vq->nw_hdlr_eu);
	vq->nw_eu_taken = false;
	dev_free(x, vq->xka_nw_rq_err_daddr);
}

// Ring geometry of the network RQ: log depth, log stride and ring bytes.
struct RqShape {
	uint32_t log_depth;
	uint32_t log_stride;
	uint64_t ring_bytes;
	// The number of receive entries; it sizes the shadow ring.
	uint32_t wqes;
};

// With 256 entries and MTU 1500 the plain ring has 256 strides of 16 bytes, 4096 bytes in all;
// with a larger MTU the stride is 64 and the ring 16384. With merged buffers the same queue gets
// 512 units of 16 bytes, 8192 bytes, cut into 256 strides of 32 or, for a larger MTU, 64 of 128.
RqShape rq_shape(uint16_t size, uint16_t mtu, bool mrg)
{
	const uint32_t l = log2_floor(size);
	const bool jumbo = mtu > kMtuStd;
	if (!mrg)
		return {l, jumbo ? 6u : 4u, 16ull << (jumbo ? l + 2 : l), 1u << l};
	// Queues below 4096 get twice their size and larger ones half: 2048 gives 4096, 4096 gives
	// 2048. event_handler_init repeats this formula for ring_size and the same limit for
	// return_unused_desc, so all three must change together.
	const uint32_t b = size < 4096 ? uint32_t(size) * 2 : size / 2u;
	const uint32_t stride = jumbo ? 128 : 32;
	const uint32_t w = b * 16 / stride;
	return {log2_floor(w), log2_floor(stride), 16ull << log2_floor(b), w};
}

// Creates the receive side in order of need: error attributes, execution unit, handler, CQ, ring,
// RQ and, for merged buffers, the shadow ring. Every failure after the first allocation goes
// through nw_rq_destroy, so the caller gets either all of it or nothing.
int nw_rq_create(zarnik_xka_vq *vq, ibv_context *sf, ibv_pd *pd, const zarnik_prov_vq_init_attr *attr)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	zembra_process *p = x->zembra_process;
	zarnik_xka_nw_rq &r = vq->nw_rq;
	const bool mrg = has(attr->features, F_MRG_RXBUF);
	int err = zarnik_xka_mm_zalloc(p, kErrAttrBytes, &vq->xka_nw_rq_err_daddr);
	if (err) {
		VQ_ERR(vq, "Failed to allocate dev buf, err(%d)", err);
		vq->xka_nw_rq_err_daddr = 0;
		return err;
	}
	if (zarnik_xka_vq_is_packed(vq->vq_type) && mrg) {
		err = -EINVAL;
		VQ_ERR(vq, "packed vq with mrg_rxbuf not supported, err(%d)", err);
		nw_rq_destroy(vq);
		return err;
	}
	zembra_func_t entry = zarnik_rq_nw_handler;
	if (zarnik_xka_vq_is_packed(vq->vq_type))
		entry = zarnik_packed_rq_nw_handler;
	else if (mrg)
		entry = zarnik_rq_mrg_nw_handler;
	err = eu_acquire(x, ZARNIK_XKA_RES_FEATURE_PRI, vq->nw_eu_pos, &vq->nw_hdlr_eu);
	if (err) {
		VQ_ERR(vq, "Failed to acquire EU for VQ, err(%d)", err);
		nw_rq_destroy(vq);
		return err;
	}
	// Set only after a successful acquire, since the unit number alone does not tell whether there
	// is a unit to release.
	vq->nw_eu_taken = true;
	err = handler_create(vq, entry, vq->xka_nw_rq_err_daddr, vq->nw_hdlr_eu, "nw", &vq->rq_nw_handler);
	if (err) {
		VQ_ERR(vq, "Failed to create event_handler, err(%d)", err);
		nw_rq_destroy(vq);
		return err;
	}
	// The CQ is created with the thread it wakes, which is why the handler has to exist first.
	uint32_t thread = 0;
	zembra_event_handler_get_thread(vq->rq_nw_handler, &thread);
	const uint32_t l = log2_floor(vq->queue_size);
	err = cq_create(vq, sf, l, ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, thread, r.cq);
	if (err) {
		nw_rq_destroy(vq);
		return err;
	}
	const RqShape shape = rq_shape(vq->queue_size, dev_mtu(vq), mrg);
	err = zarnik_xka_mm_zalloc(p, shape.ring_bytes, &r.wq_ring_daddr);
	if (!err)
		err = zarnik_xka_mm_zalloc(p, kDbrBytes, &r.wq_dbr_daddr);
	if (err) {
		VQ_ERR(vq, "Failed to create sq memory, err(%d)", err);
		nw_rq_destroy(vq);
		return err;
	}
	uint32_t uar = 0;
	zembra_uar_get_id(vq->emu_dev_ctx->zembra_ext_uar, &uar);
	zembra_rq_attr ra{};
	ra.cqn = r.cq.cq_num;
	ra.log_wq_depth = shape.log_depth;
	ra.log_wq_stride = shape.log_stride;
	ra.uar_id = uar;
	ra.pd = pd;
	ra.wq_buff_daddr = r.wq_ring_daddr;
	ra.dbr_daddr = r.wq_dbr_daddr;
	err = zembra_rq_create(p, sf, &ra, &r.rq);
	if (err) {
		r.rq = nullptr;
		VQ_ERR(vq, "Failed to create rq, err(%d)", err);
		nw_rq_destroy(vq);
		return err;
	}
	// One 64-byte copy per receive entry: 256 entries take 16384 bytes. is_enabled is set only
	// once this memory exists, because event_handler_init decides by it whether to describe a
	// merged-buffer ring.
	if (mrg) {
		err = zarnik_xka_mm_zalloc(p, uint64_t(shape.wqes) * 64, &vq->mrg_buff.rq_wqe_shadow);
		if (err) {
			vq->mrg_buff.rq_wqe_shadow = 0;
			VQ_ERR(vq, "Failed to alloc shadow ring , err(%d)", err);
			VQ_ERR(vq, "Failed to alloc shadow wqe ring , err(%d)", err);
			nw_rq_destroy(vq);
			return err;
		}
		vq->mrg_buff.is_enabled = true;
	}
	return 0;
}

void nw_sqrq_destroy(zarnik_xka_vq *vq)
{
	if (zarnik_xka_vq_is_tx(vq->vq_type))
		nw_sq_destroy(vq);
	else
		nw_rq_destroy(vq);
}

void packed_shadow_free(zarnik_xka_vq *vq)
{
	dev_free(vq->xka_ctx, vq->packed_vq_shadow_ring);
}

// Split rings need no shadow and succeed with nothing allocated. A packed ring takes 8 bytes per
// descriptor: 256 entries use 2048 bytes.
int packed_shadow_alloc(zarnik_xka_vq *vq)
{
	if (!zarnik_xka_vq_is_packed(vq->vq_type))
		return 0;
	const int err = zarnik_xka_mm_zalloc(vq->xka_ctx->zembra_process, uint64_t(vq->queue_size) * 8,
					     &vq->packed_vq_shadow_ring);
	if (err)
		vq->packed_vq_shadow_ring = 0;
	return err;
}

// Undoes vq_init from any stage, guarded part by part. The handler is destroyed before its unit is
// released and before the error attributes, its thread-local storage, are freed.
void vq_uninit(zarnik_xka_vq *vq)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	if (vq->db_handler)
		zembra_event_handler_destroy(vq->db_handler);
	vq->db_handler = nullptr;
	if (vq->db_eu_taken)
		zarnik_xka_res_release_eu(x->res_ctx, vq->db_hdlr_eu);
	vq->db_eu_taken = false;
	dev_free(x, vq->aux_shared_mem_ctx);
	dev_free(x, vq->rq_shadow_daddr);
	if (vq->vq_id_taken)
		vnet_ida_put_id(&x->ida, vq->vq_id);
	vq->vq_id_taken = false;
	dev_free(x, vq->xka_err_daddr);
	if (vq->event_ctx_entry >= 0)
		event_ctx_put(x->event_ctx_pool, vq->event_ctx_entry);
	vq->event_ctx_entry = -1;
	// An address inside the context pool, not an allocation of its own: returning the pool entry
	// is what frees it, so it is only forgotten here.
	vq->heap_memory = 0;
}

// Context, error attributes, queue id, packet-counter slot, shared memory or
// receive shadow, execution unit and doorbell handler of a data queue.
int vq_init(zarnik_xka_vq *vq, zembra_func_t entry)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	zembra_process *p = x->zembra_process;
	vq->event_ctx_entry = event_ctx_take(x->event_ctx_pool);
	if (vq->event_ctx_entry < 0) {
		VQ_ERR(vq, "Failed to get entry from pool");
		VQ_ERR(vq, "Failed to alloc event_ctx, err(%d)", -ENOSPC);
		return -ENOSPC;
	}
	// The handler context's device address: with entry 3 it lies 3 * kXkaEventCtxSlot bytes above
	// the pool's base.
	vq->heap_memory = x->event_ctx_pool.pool_base_daddr + uint64_t(vq->event_ctx_entry) * kXkaEventCtxSlot;
	int err = zarnik_xka_mm_zalloc(p, kErrAttrBytes, &vq->xka_err_daddr);
	if (err) {
		vq->xka_err_daddr = 0;
		VQ_ERR(vq, "Failed to allocate dev buf, err(%d)", err);
		vq_uninit(vq);
		return err;
	}
	const int id = vnet_ida_get_id(&x->ida);
	if (id < 0) {
		VQ_ERR(vq, "Failed to get ida id, err(%d)", id);
		vq_uninit(vq);
		return id;
	}
	vq->vq_id = uint16_t(id);
	vq->vq_id_taken = true;
	// The counter slot is chosen by queue id, so what an earlier queue with the same id counted
	// must be wiped before this one starts.
	const zarnik_xka_vq_pkt_cnt zero_cnt{};
	err = zembra_host2dev_memcpy(p, &zero_cnt, sizeof(zero_cnt), x->pkt_cnt_addr + uint64_t(id) * kXkaPktCntSlot);
	if (err) {
		VQ_ERR(vq, "Fail to memset pkt cnt buffer, err(%d)", err);
		vq_uninit(vq);
		return err;
	}
	// Transmit queues get the shared memory and split receive queues a shadow of 2 bytes per
	// entry, 512 bytes for 256 entries. A packed receive queue needs neither here; its shadow ring
	// comes from packed_shadow_alloc.
	if (zarnik_xka_vq_is_tx(vq->vq_type)) {
		err = zarnik_xka_mm_zalloc(p, kSharedMemBytes, &vq->aux_shared_mem_ctx);
		if (err) {
			vq->aux_shared_mem_ctx = 0;
			VQ_ERR(vq, "Failed to sq shared memory , err(%d)", err);
		}
	} else if (vq->vq_type == ZARNIK_XKA_VQ_RQ) {
		err = zarnik_xka_mm_zalloc(p, uint64_t(vq->queue_size) * 2, &vq->rq_shadow_daddr);
		if (err) {
			vq->rq_shadow_daddr = 0;
			VQ_ERR(vq, "Failed to allocate rq shadow mem , err(%d)", err);
		}
	}
	if (err) {
		vq_uninit(vq);
		return err;
	}
	err = eu_acquire(x, ZARNIK_XKA_RES_FEATURE_PRI, vq->db_eu_pos, &vq->db_hdlr_eu);
	if (err) {
		VQ_ERR(vq, "Failed to acquire EU for VQ, err(%d)", err);
		vq_uninit(vq);
		return err;
	}
	vq->db_eu_taken = true;
	// The handler is only created here. create_data_queue runs it after its context has been
	// copied to the device.
	err = handler_create(vq, entry, vq->xka_err_daddr, vq->db_hdlr_eu, "db", &vq->db_handler);
	if (err) {
		VQ_ERR(vq, "Failed to create event_handler, err(%d)", err);
		vq_uninit(vq);
		return err;
	}
	vq->default_outbox_type = 0;
	return 0;
}

// The virtio header is 10 bytes, or 12 with VERSION_1 because of the buffer count; the hash report
// adds 8, giving 18 or 20.
uint8_t net_hdr_len(uint64_t features)
{
	const bool hash = has(features, F_HASH_REPORT), v1 = has(features, F_VERSION_1);
	if (hash)
		return v1 ? 20 : 18;
	return v1 ? 12 : 10;
}

// Swaps unconditionally, which gives big-endian on a little-endian host: 0x00001234 becomes
// 0x34120000.
uint32_t be32(uint32_t v)
{
	return __builtin_bswap32(v);
}

int copy_to_dev(zarnik_xka_vq *vq, const void *src, size_t len, uint64_t daddr)
{
	const int err = zembra_host2dev_memcpy(vq->xka_ctx->zembra_process, src, len, daddr);
	if (err)
		VQ_ERR(vq, "Failed to copy ctx to dev, err(%d)", err);
	return err;
}

// The 664-byte handler context, then the handlers' error attributes.
int event_handler_init(zarnik_xka_vq *vq, const zarnik_prov_vq_init_attr *attr)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	zarnik_xka_emu_dev_ctx *d = vq->emu_dev_ctx;
	// The context is built in zeroed host memory and copied in one piece, so every field not set
	// below reaches the device as 0.
	auto *c = new (std::nothrow) zarnik_xka_event_handler_ctx{};
	if (!c) {
		VQ_ERR(vq, "Failed to allocate memory");
		return -ENOMEM;
	}
	const bool rx = zarnik_xka_vq_is_rx(vq->vq_type), packed = zarnik_xka_vq_is_packed(vq->vq_type);
	const bool mrg = rx && vq->mrg_buff.is_enabled;
	const uint16_t size = vq->queue_size, mtu = dev_mtu(vq);
	c->dev_ctx = d->dev_ctx_daddr;
	c->net_hdr_len = net_hdr_len(attr->features);
	c->type = kVirtqTypes[vq->vq_type];
	c->guest_db_cq_ctx.cqn = vq->db_cq.cq_num;
	c->guest_db_cq_ctx.ring = vq->db_cq.cq_ring_daddr;
	c->guest_db_cq_ctx.cqe = vq->db_cq.cq_ring_daddr;
	c->guest_db_cq_ctx.dbr = vq->db_cq.dbr_daddr;
	c->guest_db_cq_ctx.hw_owner_bit = 1;
	// From here on the receive and transmit sides fill the same fields; only the source of the CQ
	// and the ring differs.
	const zarnik_xka_cq &nw_cq = rx ? vq->nw_rq.cq : vq->nw_sq.cq;
	c->nw_cq_ctx.cqn = nw_cq.cq_num;
	c->nw_cq_ctx.ring = nw_cq.cq_ring_daddr;
	c->nw_cq_ctx.cqe = nw_cq.cq_ring_daddr;
	c->nw_cq_ctx.comp_wqe_idx = 0xffff;
	c->nw_cq_ctx.dbr = nw_cq.dbr_daddr;
	c->nw_cq_ctx.hw_owner_bit = 0;
	if (rx) {
		zembra_rq_get_rq_num(vq->nw_rq.rq, &c->ring_ctx.num);
		c->ring_ctx.ring = vq->nw_rq.wq_ring_daddr;
		c->ring_ctx.dbr = vq->nw_rq.wq_dbr_daddr;
		// The same count of 16-byte units rq_shape sized the ring with: 512 for a queue of 256,
		// 4096 for one of 8192.
		if (mrg)
			c->ring_ctx.ring_size = size < 4096 ? uint32_t(size) * 2 : size / 2u;
	} else {
		zembra_sq_get_sq_num(vq->nw_sq.sq, &c->ring_ctx.num);
		c->ring_ctx.ring = vq->nw_sq.wq_ring_daddr;
	}
	c->host_vq_counters = uint64_t(uintptr_t(vq->host_vq_counters));
	// A packed queue has a single descriptor ring. A split one has three areas: the driver area is
	// the available ring and the device area the used ring.
	if (packed) {
		c->sqrq.vq_ctx.packedq.desc_ring.base_addr = attr->common.desc;
	} else {
		c->sqrq.vq_ctx.splitq.avail_ring.base_addr = attr->common.driver;
		c->sqrq.vq_ctx.splitq.desc_table.base_addr = attr->common.desc;
		c->sqrq.vq_ctx.splitq.used_ring.base_addr = attr->common.device;
	}
	c->sqrq.vq_ctx.sf_crossing_mkey = be32(vq->sf_mkey);
	c->sqrq.vq_ctx.emu_crossing_mkey = vq->emu_dev_xmkey;
	uint32_t dumem = 0;
	if (d->dmem_key)
		zembra_mkey_get_id(d->dmem_key, &dumem);
	c->sqrq.vq_ctx.dumem_mkey = be32(dumem);
	// Matches the stride rq_shape chose, as 16 << n bytes: 0 is 16, 1 is 32 for merged buffers, 2
	// is 64 for a large MTU, and 3 is 128 for both.
	if (rx)
		c->sqrq.wqe_log_size = uint8_t((mtu > kMtuStd ? 2 : 0) + (mrg ? 1 : 0));
	c->emu_mng_gvmi = x->emu_mng_gvmi;
	zembra_uar_get_extended_id(d->zembra_ext_uar, &c->sf_gvmi);
	c->emu_db_to_cq_id = vq->guest_db_to_cq_ctx.emu_db_to_cq_id;
	// The vector is looked up only when there is one; CQ number 0 stands for none.
	c->msix_cqn = vq->msix_vector != kNoVector ? msix_cqn(vq) : 0;
	c->db_eu_running = uint16_t(vq->db_hdlr_eu);
	c->vq_index = vq->idx;
	c->vq_depth = size;
	c->mode = packed ? 1 : 0;
	if (packed) {
		// In the virtio packed layout the wrap counters start at 1.
		c->packed_ctx.wrap_counter = 1;
		c->packed_ctx.used_flags = 0x8080;
		c->packed_ctx.shadow_ring = vq->packed_vq_shadow_ring;
		c->packed_ctx.msix_vector = vq->msix_vector;
	}
	c->cur_outbox_type = vq->default_outbox_type;
	c->vq_id = vq->vq_id;
	c->shared_mem_ctx = vq->aux_shared_mem_ctx;
	c->first_sched = 1;
	c->rq_shadow = vq->rq_shadow_daddr;
	c->rq_wqe_shadow = vq->mrg_buff.rq_wqe_shadow;
	if (vq->vq_type == ZARNIK_XKA_VQ_RQ)
		c->dim.cq_dim.cq_dim_stats_addr = vq->cq_dim_stat_addr;
	if (mrg)
		c->return_unused_desc = size < 4096 ? 1 : 0;
	if (rx) {
		// A failed MTU update is logged but does not fail the creation.
		const int e = zarnik_xka_dev_mtu_update(d, mtu);
		if (e)
			VQ_ERR(vq, "Failed to update dev mtu to xka heap, err(%d)", e);
	}
	int err = copy_to_dev(vq, c, sizeof(*c), vq->heap_memory);
	delete c;
	// The attributes carry the context's address and the handler's type, so an error can be traced
	// to its queue. A failed copy does not stop the next one, and the first error is the one
	// returned.
	if (vq->xka_err_daddr) {
		const zarnik_xka_error_handler_attr ea = {vq->heap_memory, kHandlerTypes[vq->vq_type], 0};
		const int e = copy_to_dev(vq, &ea, sizeof(ea), vq->xka_err_daddr);
		err = err ? err : e;
	}
	if (rx) {
		const zarnik_xka_error_handler_attr ea = {vq->heap_memory, kNwRqHandlerType, 0};
		const int e = copy_to_dev(vq, &ea, sizeof(ea), vq->xka_nw_rq_err_daddr);
		err = err ? err : e;
	}
	return err;
}

// What creation has done, for the unwind.
struct Done {
	// create_data_queue sets each flag only after its step succeeded; a step that fails has
	// already cleaned up after itself.
	bool init = false, db_cq = false, map = false, msix = false, nw = false, shadow = false;
};

// Undoes the marked steps in reverse. The doorbell mapping goes before the CQ it points to, and
// the CQ before the handler it was created with, which vq_uninit destroys.
void unwind(zarnik_xka_vq *vq, const Done &done)
{
	if (done.shadow)
		packed_shadow_free(vq);
	if (done.nw)
		nw_sqrq_destroy(vq);
	if (done.msix)
		zarnik_xka_msix_destroy(vq->msix_vector, vq->emu_dev_ctx);
	if (done.map)
		qor_devx_emu_db_to_cq_unmap(vq->guest_db_to_cq_ctx.obj);
	vq->guest_db_to_cq_ctx = {};
	// A shared doorbell CQ is not this queue's to destroy.
	if (done.db_cq && !vq->db_cq_shared)
		zarnik_xka_db_cq_destroy(vq->xka_ctx, &vq->db_cq);
	if (done.init)
		vq_uninit(vq);
}

// Frees the host memory only, so it must come after the device side is gone: the handler context
// holds the address of host_vq_counters. Either pointer may be null.
void vq_free(zarnik_prov_vq *prov_vq, zarnik_xka_vq *vq)
{
	if (vq)
		delete vq->host_vq_counters;
	delete vq;
	delete prov_vq;
}

// The device's configured count wins; when it is 0 or there are no attributes, the size of the
// vector table is used.
uint16_t num_msix(const zarnik_device *dev, const zarnik_xka_emu_dev_ctx *d)
{
	const auto *a = net_attr(dev);
	if (a && a->vattr.num_msix)
		return a->vattr.num_msix;
	return uint16_t(d->msix_table.msix.size());
}

// Builds a data queue step by step and starts its handlers last. On failure everything on the
// device has been undone when it returns, which leaves only the host structures to its caller.
int create_data_queue(zarnik_device *dev, zarnik_xka_vq *vq, const zarnik_prov_vq_init_attr *attr)
{
	zarnik_xka_ctx *x = vq->xka_ctx;
	const bool mrg = has(attr->features, F_MRG_RXBUF);
	// This entry serves split and packed transmit queues alike; only the receive types replace it.
	zembra_func_t entry = zarnik_sq_db_handler_global;
	if (vq->vq_type == ZARNIK_XKA_VQ_RQ)
		entry = mrg ? zarnik_rq_mrg_db_handler : zarnik_rq_db_handler;
	else if (vq->vq_type == ZARNIK_XKA_VQ_PACKED_RQ)
		entry = zarnik_packed_rq_db_handler;
	Done done;
	int err = vq_init(vq, entry);
	// vq_init has already undone its own part, so there is nothing to unwind.
	if (err) {
		VQ_ERR(vq, "Failed to init vq, err(%d)", err);
		return err;
	}
	done.init = true;
	const zarnik_xka_cq_attr cq_attr = {1, 1};
	err = zarnik_xka_db_cq_create(x, attr->emu_mgr_ibv_ctx, vq->db_handler, &cq_attr, &vq->db_cq,
				      ZARNIK_XKA_DB_CQ);
	if (err) {
		VQ_ERR(vq, "Failed to create db_cq, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	done.db_cq = true;
	// The mapping needs the CQ's number and yields the emu_db_to_cq_id that event_handler_init
	// passes to the device.
	vq->guest_db_to_cq_ctx.obj =
		qor_devx_emu_db_to_cq_map(attr->emu_mgr_ibv_ctx, attr->emu_dev_obj_id, attr->emu_dev_obj_type, vq->idx,
					  vq->db_cq.cq_num, &vq->guest_db_to_cq_ctx.emu_db_to_cq_id, 1);
	if (!vq->guest_db_to_cq_ctx.obj) {
		err = -EINVAL;
		VQ_ERR(vq, "Failed to map cq_to_db, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	done.map = true;
	err = zarnik_xka_vq_state_modify(vq, PLIX_VIRTQ_STATE_INIT);
	if (err) {
		VQ_ERR(vq, "Failed to set vq state to INIT, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	const zarnik_msix_init_attr ma = {attr->emu_mgr_ibv_ctx, attr->emu_dev_obj_id, attr->emu_dev_obj_type,
					  attr->sf_ib_ctx,       attr->sf_vhca_id,      attr->common.msix_vector};
	// The vector's location in the queue is handed over, not its value. nw_sq_create and
	// event_handler_init read that field, so this step has to stay ahead of both.
	const zarnik_xka_msix_user user = {vq->idx, vq->vq_type, &vq->msix_vector};
	err = zarnik_xka_msix_create(&user, x->zembra_process, &ma, vq->emu_dev_ctx, num_msix(dev, vq->emu_dev_ctx));
	if (err) {
		VQ_ERR(vq, "Failed to create device msix, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	done.msix = true;
	if (zarnik_xka_vq_is_tx(vq->vq_type)) {
		err = nw_sq_create(vq, attr->sf_ib_ctx, attr->sf_pd);
		if (err)
			VQ_ERR(vq, "Failed to create nw sq, err(%d)", err);
	} else {
		err = nw_rq_create(vq, attr->sf_ib_ctx, attr->sf_pd, attr);
		if (err)
			VQ_ERR(vq, "Failed to create nw rq, err(%d)", err);
	}
	// The nw flag is still false at this point, so unwind leaves the network queue alone; its
	// create function has cleaned up already.
	if (err) {
		VQ_ERR(vq, "Failed to create nw_sq, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	done.nw = true;
	err = packed_shadow_alloc(vq);
	if (err) {
		VQ_ERR(vq, "Failed to alloc shadow ring, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	done.shadow = true;
	err = event_handler_init(vq, attr);
	if (err) {
		VQ_ERR(vq, "Failed to init event handler, err(%d)", err);
		unwind(vq, done);
		return err;
	}
	// A handler is started with the address of its context as its argument, so the copy in
	// event_handler_init must have succeeded first. With a shared doorbell CQ the handler is not
	// started here.
	if (!vq->db_cq_shared) {
		err = zembra_event_handler_run(vq->db_handler, vq->heap_memory);
		if (err)
			VQ_ERR(vq, "Failed to run event handler, err(%d)", err);
	}
	// Receive queues have a second handler for the network side, working on the same context.
	if (!err && zarnik_xka_vq_is_rx(vq->vq_type)) {
		err = zembra_event_handler_run(vq->rq_nw_handler, vq->heap_memory);
		if (err)
			VQ_ERR(vq, "Failed to run rq network handler, err(%d)", err);
	}
	if (err)
		unwind(vq, done);
	return err;
}

zarnik_xka_vq *of(zarnik_prov_vq *prov_vq)
{
	return prov_vq ? static_cast<zarnik_xka_vq *>(prov_vq->xka_q) : nullptr;
}

} // namespace

extern "C" {

// Builds names such as "p0v3q5db" for queue 5 of VF 3 under device 0, or "p0cvqdb" for device 0's
// control queue. The full text is cut to `len`, so with handler_create's 16 bytes at most 15
// characters remain.
void zarnik_xka_dev_thread_name_fill(char *name, size_t len, const zarnik_xka_vq *vq, const char *suffix)
{
	memset(name, 0, len);
	char dev[16];
	const zarnik_device *d = vq->dev;
	if (d && d->type == VNET_DEV_TYPE_VF && d->sriov.parent_dev)
		snprintf(dev, sizeof(dev), "p%dv%d", d->sriov.parent_dev->id, d->id);
	else
		snprintf(dev, sizeof(dev), "p%d", d ? d->id : 0);
	char full[64];
	if (vq->vq_type == ZARNIK_XKA_VQ_CTRL || vq->vq_type == ZARNIK_XKA_VQ_PACKED_CTRL)
		snprintf(full, sizeof(full), "%scvq%s", dev, suffix);
	else if (vq->vq_type == ZARNIK_XKA_VQ_ADMIN || vq->vq_type == ZARNIK_XKA_VQ_PACKED_ADMIN)
		snprintf(full, sizeof(full), "%savq%s", dev, suffix);
	else
		snprintf(full, sizeof(full), "%sq%d%s", dev, vq->idx, suffix);
	snprintf(name, len, "%s", full);
}

int zarnik_xka_ctrl_vq_create(zarnik_xka_vq *, zarnik_xka_ctx *, zarnik_xka_emu_dev_ctx *,
			      const zarnik_prov_vq_init_attr *, uint16_t)
{
	return -EOPNOTSUPP;
}

void zarnik_xka_ctrl_vq_destroy(zarnik_xka_vq *) {}

// Allocates the host structures, classifies the queue and hands over to the control or data path.
// Failure is reported as null with a positive errno, and nothing is left allocated.
zarnik_prov_vq *zarnik_xka_vq_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	if (!dev || !attr || !dev->emu_dev_ctx.handler) {
		errno = EINVAL;
		return nullptr;
	}
	auto *prov_vq = new (std::nothrow) zarnik_prov_vq{};
	if (!prov_vq) {
		ZARNIK_LOG_ERR("Failed to allocate prov_vq memory");
		errno = ENOMEM;
		return nullptr;
	}
	auto *vq = new (std::nothrow) zarnik_xka_vq{};
	if (!vq) {
		ZARNIK_LOG_ERR("Failed to allocate xka_q memory");
		delete prov_vq;
		errno = ENOMEM;
		return nullptr;
	}
	vq->host_vq_counters = new (std::nothrow) zarnik_xka_vq_counters{};
	if (!vq->host_vq_counters) {
		ZARNIK_LOG_ERR("Failed to allocate xka_vq->host_vq_counters memory");
		vq_free(prov_vq, vq);
		errno = ENOMEM;
		return nullptr;
	}
	vq->emu_dev_ctx = static_cast<zarnik_xka_emu_dev_ctx *>(dev->emu_dev_ctx.handler);
	vq->xka_ctx = vq->emu_dev_ctx->xka_ctx;
	vq->dev = dev;
	// Set before any step runs, because 0 would be taken for a real vector.
	vq->msix_vector = kNoVector;
	vq->idx = attr->idx;
	vq->sf_mkey = attr->sf_mkey;
	vq->emu_dev_xmkey = attr->emu_dev_xmkey;
	vq->queue_size = attr->common.size;
	vq->vq_type = classify(dev, attr);
	// Both start as no position, so without a restart record the least-loaded units are chosen.
	vq->db_eu_pos = kNoPos;
	vq->nw_eu_pos = kNoPos;
	// The lookup is a weak symbol whose address is null when nothing defines it, hence the test of
	// the function itself.
	if (zarnik_emu_ha_eu_pos_get && dev->ctx && dev->vuid)
		zarnik_emu_ha_eu_pos_get(&dev->ctx->ha_ctx.ha_info, dev->vuid, vq->idx, &vq->db_eu_pos,
					 &vq->nw_eu_pos);
	prov_vq->idx = attr->idx;
	prov_vq->xka_q = vq;
	int err = 0;
	if (zarnik_xka_vq_is_ctrl_or_admin(vq->vq_type))
		err = zarnik_xka_ctrl_vq_create(vq, vq->xka_ctx, vq->emu_dev_ctx, attr,
						num_msix(dev, vq->emu_dev_ctx));
	else
		err = create_data_queue(dev, vq, attr);
	// The create path has already undone its device side, so only the host structures remain to be
	// freed.
	if (err) {
		VQ_ERR(vq, "Failed to create vq %d, err(%d)", attr->idx, err);
		vq_free(prov_vq, vq);
		errno = err < 0 ? -err : err;
		return nullptr;
	}
	prov_vq->xka_qpn = 0;
	// Read only for the debug line; the result does not affect the queue.
	uint32_t nw_num = 0;
	if (zarnik_xka_vq_is_rx(vq->vq_type)) {
		zembra_rq_get_rq_num(vq->nw_rq.rq, &nw_num);
		ZARNIK_LOG_DBG("sf_vhca_id(%#x), vq_idx(%#x): nw_cq(%#x), nw_rq(%#x), hw_dbcq(%#x)", attr->sf_vhca_id,
			       vq->idx, vq->nw_rq.cq.cq_num, nw_num, vq->db_cq.cq_num);
	} else {
		zembra_sq_get_sq_num(vq->nw_sq.sq, &nw_num);
		ZARNIK_LOG_DBG("sf_vhca_id(%#x), vq_idx(%#x): nw_cq(%#x), nw_sq(%#x), hw_dbcq(%#x)", attr->sf_vhca_id,
			       vq->idx, vq->nw_sq.cq.cq_num, nw_num, vq->db_cq.cq_num);
	}
	return prov_vq;
}

// Accepts null and a provider queue without an inner one. Device resources go first and host
// memory last.
void zarnik_xka_vq_destroy(zarnik_prov_vq *prov_vq)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq) {
		delete prov_vq;
		return;
	}
	if (zarnik_xka_vq_is_ctrl_or_admin(vq->vq_type)) {
		zarnik_xka_ctrl_vq_destroy(vq);
	} else {
		// A queue that reached the caller completed every step, so all of them are marked for
		// undoing.
		Done all;
		all.init = all.db_cq = all.map = all.msix = all.nw = all.shadow = true;
		unwind(vq, all);
	}
	vq_free(prov_vq, vq);
}

// Without a queue it returns -EINVAL and leaves the outputs untouched. `*nw_num` stays 0 unless a
// network RQ or SQ exists to ask.
int zarnik_xka_vq_view(zarnik_prov_vq *prov_vq, int *type, uint64_t *heap_memory, uint32_t *nw_num)
{
	zarnik_xka_vq *vq = of(prov_vq);
	if (!vq)
		return -EINVAL;
	*type = vq->vq_type;
	*heap_memory = vq->heap_memory;
	*nw_num = 0;
	if (zarnik_xka_vq_is_rx(vq->vq_type) && vq->nw_rq.rq)
		zembra_rq_get_rq_num(vq->nw_rq.rq, nw_num);
	else if (zarnik_xka_vq_is_tx(vq->vq_type) && vq->nw_sq.sq)
		zembra_sq_get_sq_num(vq->nw_sq.sq, nw_num);
	return 0;
}

} // extern "C"
