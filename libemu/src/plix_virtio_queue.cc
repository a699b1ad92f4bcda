// Hardware virtio queues and their counters, the virtio-net device data, and
// the used index read from host memory.
#include <cerrno>
#include <cstring>

#include <fwif/emulation.h>
#include <fwif/opcodes.h>

#include "plix/plix_dma_q.h"
#include "plix/plix_log.h"
#include "plix/plix_mkey.h"
#include "plix/plix_virtio_queue.h"
#include "plix_device_internal.h"
#include "plix_internal.h"

namespace plix {

namespace {

namespace vq = fwif::virtio_q;
namespace vc = fwif::virtio_q_ctrs;

constexpr unsigned BASE = OBJ; // the object starts at bit 128

// The mailbox lengths callers see must equal the ones the field layouts give. The two checks after
// them compare bits with bytes times 8, so a put_obj or get_obj on those end fields stays inside
// its object.
static_assert(vq::MBOX_LEN == PLIX_VIRTIO_NET_Q_MBOX_LEN);
static_assert(vc::MBOX_LEN == PLIX_VIRTIO_Q_COUNTERS_MBOX_LEN);
static_assert(vq::queue_max_count.end() <= vq::OBJ_LEN * 8);
static_assert(vc::invalid_buffer.end() <= vc::OBJ_LEN * 8);

// Negotiated virtio-net features that become offload bits of an
// Ethernet-frame queue.
constexpr uint64_t F_CSUM = 1ULL << 0;
constexpr uint64_t F_GUEST_CSUM = 1ULL << 1;
constexpr uint64_t F_HOST_TSO4 = 1ULL << 11;
constexpr uint64_t F_HOST_TSO6 = 1ULL << 12;
constexpr uint64_t F_MRG_RXBUF = 1ULL << 15;

// Object fields are numbered from the start of the object, so BASE is added here and in get_obj.
// The command header in front of the object is written by header() with fwif::put, without that
// base.
void put_obj(void *mbox, fwif::Field f, uint64_t v)
{
	set(mbox, BASE, f, v);
}

uint64_t get_obj(const void *mbox, fwif::Field f)
{
	return get(mbox, BASE, f);
}

// Create calls pass obj_id 0, because the object gets its id from the reply. Query, modify and
// destroy pass the id of an existing object.
void header(void *mbox, uint16_t opcode, uint16_t obj_type, uint32_t obj_id)
{
	fwif::put(mbox, fwif::hdr::OPCODE, opcode);
	fwif::put(mbox, fwif::hdr::OBJ_TYPE, obj_type);
	fwif::put(mbox, fwif::hdr::OBJ_ID, obj_id);
}

// The wrapper a virtio-net caller's vattr sits in.
plix_virtio_net_queue_attr *wrapper_of(plix_virtio_queue_attr *attr)
{
	// Valid only when attr really is the vattr member of a plix_virtio_net_queue_attr. With a bare
	// plix_virtio_queue_attr the result points outside the caller's memory.
	return reinterpret_cast<plix_virtio_net_queue_attr *>(reinterpret_cast<char *>(attr) -
							       offsetof(plix_virtio_net_queue_attr, vattr));
}

// Also runs after a create that stopped halfway. Slots it never reached are still zero from the
// memset in plix_virtio_create_hw_queue.
void release_umem(plix_virtio_queue *q)
{
	for (auto &u : q->umem)
		plix_umem_reset(&u);
}

// Returns ret unchanged and puts its positive value in errno: -ENOMEM comes back as -ENOMEM with
// errno ENOMEM, and a plain -1 leaves errno at 1. The counter object in q->ctrs_obj is not touched
// and stays with the caller.
int fail_create(plix_virtio_queue *q, int ret)
{
	release_umem(q);
	q->virtq = nullptr;
	errno = ret < 0 ? -ret : ret;
	return ret;
}

// The firmware state code of a library state; -1 for anything else.
int state_to_fw(int state)
{
	switch (state) {
	case PLIX_VIRTQ_STATE_INIT:
		return vq::STATE_INIT;
	case PLIX_VIRTQ_STATE_RDY:
		return vq::STATE_RDY;
	case PLIX_VIRTQ_STATE_SUSPEND:
		return vq::STATE_SUSPEND;
	case PLIX_VIRTQ_STATE_ERR:
		return vq::STATE_ERR;
	default:
		return -1;
	}
}

// Unlike state_to_fw, an unknown code gives -EINVAL, which the query stores as the state instead
// of failing.
int state_from_fw(uint64_t code)
{
	switch (code) {
	case vq::STATE_INIT:
		return PLIX_VIRTQ_STATE_INIT;
	case vq::STATE_RDY:
		return PLIX_VIRTQ_STATE_RDY;
	case vq::STATE_SUSPEND:
		return PLIX_VIRTQ_STATE_SUSPEND;
	case vq::STATE_ERR:
		return PLIX_VIRTQ_STATE_ERR;
	default:
		return -EINVAL;
	}
}

// False as soon as any link from the queue to its device is missing, which includes a queue whose
// create failed or that was already destroyed.
bool queue_is_virtio_net(const plix_virtio_queue *q)
{
	return q && q->virtq && q->virtq->sdev && is_virtio_net_fn(q->virtq->sdev->pci);
}

// A read's outcome, as the DMA queue reports it to its completion.
struct read_status {
	// Must stay the first member: read_done gets a pointer to it and casts that straight back to
	// the read_status.
	plix_dma_completion comp;
	int status;
	// Status starts at 0, so without this flag a read that never completed would look like one
	// that succeeded.
	bool done;
};

void read_done(plix_dma_completion *comp, int status)
{
	auto *r = reinterpret_cast<read_status *>(comp);
	r->status = status;
	r->done = true;
}

} // namespace

} // namespace plix

using namespace plix;

extern "C" {

// Returns null with errno set to ENODEV on failure. The caller owns the object and releases it
// with plix_devx_obj_destroy.
qor5_plix_devx_obj *plix_virtio_create_queue_counters(plix_device *sdev)
{
	uint8_t in[vc::MBOX_LEN] = {};
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};

	header(in, op::CREATE_GENERAL_OBJECT, fwif::obj::VIRTIO_Q_COUNTERS, 0);
	qor5_plix_devx_obj *obj = plix_devx_obj_create(sdev, in, sizeof(in), out, sizeof(out), nullptr, 0, 0);
	if (!obj) {
		PLIX_LOG_ERR("Failed to create VirtIO counters devx object\n");
		errno = ENODEV;
	}
	return obj;
}

// The request is a bare header, while the reply holds the whole object. When the query fails its
// error is returned and attr keeps its old contents.
int plix_virtio_query_queue_counters(qor5_plix_devx_obj *ctrs, plix_virtio_queue_counters_attr *attr)
{
	if (!ctrs || !attr)
		return -EINVAL;
	uint8_t in[GENERAL_OBJ_HDR_LEN] = {};
	uint8_t out[vc::MBOX_LEN] = {};

	header(in, op::QUERY_GENERAL_OBJECT, fwif::obj::VIRTIO_Q_COUNTERS, ctrs->obj_id);
	int ret = plix_devx_obj_query(ctrs, in, sizeof(in), out, sizeof(out));
	if (ret)
		return ret;
	attr->received_desc = get_obj(out, vc::received_desc);
	attr->completed_desc = get_obj(out, vc::completed_desc);
	attr->error_cqes = static_cast<uint32_t>(get_obj(out, vc::error_cqes));
	attr->bad_desc_errors = static_cast<uint32_t>(get_obj(out, vc::bad_desc_errors));
	attr->exceed_max_chain = static_cast<uint32_t>(get_obj(out, vc::exceed_max_chain));
	attr->invalid_buffer = static_cast<uint32_t>(get_obj(out, vc::invalid_buffer));
	return 0;
}

// Builds the per-queue array and, if the device supports them, one counter object per queue. The
// result is hung on sdev->dd_data only once everything has succeeded, so a failure leaves dd_data
// as it was.
int plix_virtio_net_init_device(plix_device *sdev)
{
	if (!sdev || !is_virtio_net_fn(sdev->pci))
		return -EINVAL;
	auto *vndev = static_cast<plix_virtio_net_device *>(plix_calloc(1, sizeof(plix_virtio_net_device)));
	if (!vndev)
		return -ENOMEM;
	const uint32_t n = sdev->sctx->virtio_net_caps.max_emulated_virtqs;
	vndev->num_queues = n;
	// With no queues virtqs stays null, and the loops below and in the teardown do not run.
	if (n) {
		vndev->virtqs = static_cast<plix_virtio_net_queue *>(plix_calloc(n, sizeof(plix_virtio_net_queue)));
		if (!vndev->virtqs) {
			free(vndev);
			return -ENOMEM;
		}
	}
	for (uint32_t i = 0; i < n; i++)
		vndev->virtqs[i].vndev = vndev;

	if (sdev->sctx->virtio_net_caps.virtio_q_counters) {
		for (uint32_t i = 0; i < n; i++) {
			vndev->virtqs[i].virtq.ctrs_obj = plix_virtio_create_queue_counters(sdev);
			if (vndev->virtqs[i].virtq.ctrs_obj)
				continue;
			PLIX_LOG_ERR("VirtIO counters create failed at queue index %d", static_cast<int>(i));
			// Only queues before i own a counter object: a failure at index 2 destroys those of 0
			// and 1.
			for (uint32_t j = 0; j < i; j++)
				plix_devx_obj_destroy(vndev->virtqs[j].virtq.ctrs_obj);
			free(vndev->virtqs);
			free(vndev);
			return -ENODEV;
		}
	}
	sdev->dd_data = vndev;
	return 0;
}

// Destroys the counter objects and frees the array. It does not destroy hardware queues, whose
// records live in that array, so this has to happen first. A failed destroy does not stop the
// loop, and the first error is returned.
int plix_virtio_net_teardown_device(plix_device *sdev)
{
	if (!sdev || !is_virtio_net_fn(sdev->pci))
		return -EINVAL;
	auto *vndev = static_cast<plix_virtio_net_device *>(sdev->dd_data);
	// Cleared before anything is freed, so a second call finds null and returns 0.
	sdev->dd_data = nullptr;
	if (!vndev)
		return 0;
	int result = 0;
	for (uint32_t i = 0; i < vndev->num_queues; i++) {
		qor5_plix_devx_obj *c = vndev->virtqs[i].virtq.ctrs_obj;
		if (!c)
			continue;
		vndev->virtqs[i].virtq.ctrs_obj = nullptr;
		int ret = plix_devx_obj_destroy(c);
		if (ret) {
			PLIX_LOG_ERR("Failed to destroy net virtq counter obj\n");
			if (!result)
				result = ret;
		}
	}
	free(vndev->virtqs);
	free(vndev);
	return result;
}

// Allocates three umems, checks the attributes, then creates the firmware object. attr must sit in
// a plix_virtio_net_queue_attr, and its ctrs_obj_id may be overwritten. The queue state is not set
// here: create_fw_queue moves the queue to ready afterwards through plix_virtio_modify_queue.
int plix_virtio_create_hw_queue(plix_device *sdev, plix_virtio_queue *q, const plix_virtio_caps *caps,
				plix_virtio_queue_attr *attr)
{
	if (!sdev || !q || !caps || !attr) {
		errno = EINVAL;
		return -1;
	}
	ibv_context *ctx = sdev->mdev.context ? sdev->mdev.context : sdev->sctx->context;
	const uint64_t depth = attr->size;
	const uint32_t pa[3] = {caps->umem_1_buffer_param_a, caps->umem_2_buffer_param_a,
				caps->umem_3_buffer_param_a};
	const uint32_t pb[3] = {caps->umem_1_buffer_param_b, caps->umem_2_buffer_param_b,
				caps->umem_3_buffer_param_b};

	// Lets fail_create walk every slot whatever the point of failure. It also forgets umems from
	// an earlier create, so q must not be a live queue.
	memset(q->umem, 0, sizeof(q->umem));
	for (int i = 0; i < 3; i++) {
		// The sum is 64-bit because depth is, and it is checked before it is narrowed to int. With
		// a = 128, b = 4096 and a depth of 256 it is 128 * 256 + 4096 = 36864 bytes.
		const uint64_t bytes = pa[i] * depth + pb[i];
		if (bytes > INT32_MAX)
			return fail_create(q, -ENOMEM);
		q->umem[i].size = static_cast<int>(bytes);
		if (plix_umem_init(ctx, &q->umem[i])) {
			// Empties the slot whose init failed, so that release_umem does not act on what the
			// failed call left in it.
			q->umem[i] = plix_umem{};
			return fail_create(q, -ENOMEM);
		}
	}

	// The queue's own counters take precedence over an id the caller put in attr.
	if (caps->virtio_q_counters && q->ctrs_obj)
		attr->ctrs_obj_id = q->ctrs_obj->obj_id;

	// The mailbox code below maps values with conditional expressions whose last branch takes
	// whatever is left. Without these checks an unknown event mode would be sent as MSI-X.
	const bool type_ok = attr->type == PLIX_VIRTQ_SPLIT_MODE || attr->type == PLIX_VIRTQ_PACKED_MODE;
	const bool ev_ok = attr->ev_mode == PLIX_VIRTQ_NO_MSIX_MODE || attr->ev_mode == PLIX_VIRTQ_QP_MODE ||
			   attr->ev_mode == PLIX_VIRTQ_MSIX_MODE;
	const bool off_ok = attr->offload_type == PLIX_VIRTQ_OFFLOAD_ETH_FRAME ||
			    attr->offload_type == PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
	if (!type_ok || !ev_ok || !off_ok || !is_virtio_net_fn(sdev->pci))
		return fail_create(q, -1);

	uint32_t pdn = 0;
	if (plix_get_pd_id(attr->pd, &pdn))
		return fail_create(q, -1);

	const plix_virtio_net_queue_attr *w = wrapper_of(attr);
	uint8_t in[vq::MBOX_LEN] = {};
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};

	header(in, op::CREATE_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q, 0);
	put_obj(in, vq::virtio_q_type, attr->type == PLIX_VIRTQ_PACKED_MODE ? 1 : 0);
	put_obj(in, vq::event_mode,
		attr->ev_mode == PLIX_VIRTQ_NO_MSIX_MODE ? 0 : attr->ev_mode == PLIX_VIRTQ_QP_MODE ? 1 : 2);
	put_obj(in, vq::queue_index, attr->idx);
	put_obj(in, vq::full_emulation, attr->full_emulation);
	put_obj(in, vq::virtio_version_1_0, attr->virtio_version_1_0);
	put_obj(in, vq::offload_type, attr->offload_type == PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL ? 1 : 0);
	// Keeps the low 24 bits, so 0x1000005 becomes 5. The protection domain and tisn_or_qpn are cut
	// the same way.
	put_obj(in, vq::event_qpn_or_msix, attr->event_qpn_or_msix & 0xffffff);
	put_obj(in, vq::queue_size, attr->size);
	put_obj(in, vq::device_emulation_id,
		sdev->mdev.device_emulation ? sdev->mdev.device_emulation->obj_id : 0);
	put_obj(in, vq::desc_addr, attr->desc);
	// Easy to swap: the device writes the used ring and the driver writes the available ring,
	// hence device goes with used and driver with available.
	put_obj(in, vq::used_addr, attr->device);
	put_obj(in, vq::available_addr, attr->driver);
	put_obj(in, vq::virtio_q_mkey, attr->dma_mkey);
	put_obj(in, vq::max_tunnel_desc, attr->max_tunnel_desc);
	for (unsigned i = 0; i < 3; i++) {
		// A umem of size zero is not described to the firmware; its id and size fields stay zero.
		if (!q->umem[i].size)
			continue;
		put_obj(in, vq::umem_id(i), q->umem[i].devx_umem->umem_id);
		put_obj(in, vq::umem_size(i), static_cast<uint32_t>(q->umem[i].size));
	}
	put_obj(in, vq::counter_set_id, attr->ctrs_obj_id);
	put_obj(in, vq::pd, pdn & 0xffffff);
	put_obj(in, vq::queue_period_mode, attr->queue_period_mode);
	// Twelve bits are kept: 4095 passes unchanged, 4096 becomes 0. Modify applies the same mask.
	put_obj(in, vq::queue_period, attr->queue_period & 0xfff);
	put_obj(in, vq::queue_max_count, attr->queue_max_count);
	put_obj(in, vq::tisn_or_qpn, attr->tisn_or_qpn & 0xffffff);
	if (attr->tisn_or_qpn)
		put_obj(in, vq::vhca_id, attr->vhca_id);
	// Both indexes come from the wrapper, not from the fields of the same names in attr. A caller
	// that fills only attr's would start the queue at the wrapper's values.
	put_obj(in, vq::hw_available_index, w->hw_available_index);
	put_obj(in, vq::hw_used_index, w->hw_used_index);
	// A descriptor-tunnel queue leaves these bits zero. For an Ethernet queue, features 0x8801 has
	// bits 15, 11 and 0 set, which turns on mrg_rxbuf, tso_ipv4 and tx_csum.
	if (attr->offload_type == PLIX_VIRTQ_OFFLOAD_ETH_FRAME) {
		put_obj(in, vq::tso_ipv4, (w->features & F_HOST_TSO4) != 0);
		put_obj(in, vq::tso_ipv6, (w->features & F_HOST_TSO6) != 0);
		put_obj(in, vq::tx_csum, (w->features & F_CSUM) != 0);
		put_obj(in, vq::rx_csum, (w->features & F_GUEST_CSUM) != 0);
		put_obj(in, vq::mrg_rxbuf, (w->features & F_MRG_RXBUF) != 0);
	}

	qor5_plix_devx_obj *obj = plix_devx_obj_create(sdev, in, sizeof(in), out, sizeof(out), sdev->mdev.vtunnel,
						       GENERAL_OBJ_HDR_LEN, GENERAL_OBJ_OUT_LEN);
	if (!obj) {
		PLIX_LOG_ERR("obj_create failed, err: %s", strerror(errno));
		return fail_create(q, -1);
	}
	// An object created through the tunnel gets its destroy command filled in here, since the
	// command needs the id that the create has just returned.
	if (sdev->mdev.vtunnel)
		header(obj->dtor_in, op::DESTROY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q, obj->obj_id);
	q->virtq = obj;
	q->idx = attr->idx;
	return 0;
}

// The object goes before the umems because it refers to them by id. They are released even if the
// destroy reports an error, which is returned. The counter object is left to the caller, which
// destroys it afterwards.
int plix_virtio_destroy_hw_queue(plix_virtio_queue *q)
{
	if (!q)
		return -EINVAL;
	int ret = plix_devx_obj_destroy(q->virtq);
	q->virtq = nullptr;
	release_umem(q);
	return ret;
}

// Sends just the groups of fields named in mask. mod_allowed_mask must have been filled first, by
// plix_virtio_get_mod_fields_queue for example; while it is zero, any nonzero mask is refused. The
// command is sent last, so a rejected state changes nothing in the firmware.
int plix_virtio_modify_queue(plix_virtio_queue *q, uint64_t mask, plix_virtio_queue_attr *attr)
{
	if (!q || !q->virtq || !attr)
		return -EINVAL;
	// One bit outside the allowed set refuses the whole request: allowed 0x3 with mask 0x5 leaves
	// 0x4, so -EINVAL.
	if (mask & ~q->mod_allowed_mask)
		return -EINVAL;
	if (!queue_is_virtio_net(q))
		return -ENODEV;

	uint8_t in[vq::MBOX_LEN] = {};
	uint8_t out[GENERAL_OBJ_OUT_LEN] = {};
	header(in, op::MODIFY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q, q->virtq->obj_id);

	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_STATE) {
		/* Read as the int it is: a C caller may pass any value. */
		int wanted = 0;
		memcpy(&wanted, &attr->state, sizeof(wanted));
		const int code = state_to_fw(wanted);
		if (code < 0)
			return -EINVAL;
		put_obj(in, vq::state, static_cast<uint64_t>(code));
	}
	if (mask & PLIX_VIRTIO_NET_QUEUE_PERIOD) {
		put_obj(in, vq::queue_period_mode, attr->queue_period_mode);
		put_obj(in, vq::queue_period, attr->queue_period & 0xfff);
		put_obj(in, vq::queue_max_count, attr->queue_max_count);
	}
	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM) {
		put_obj(in, vq::vhost_log_page, attr->vhost_log_page);
		put_obj(in, vq::dirty_map_mkey, attr->dirty_map_mkey);
		put_obj(in, vq::dirty_map_size, attr->dirty_map_size);
		put_obj(in, vq::dirty_map_addr, attr->dirty_map_addr);
	}
	if (mask & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE)
		put_obj(in, vq::dirty_map_dump_enable, attr->dirty_map_dump_enable);
	// The wrapper is looked up only for the index bits, so the other changes do not depend on attr
	// sitting in one.
	if (mask & (PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX | PLIX_VIRTIO_NET_QUEUE_HW_USED_IDX)) {
		const plix_virtio_net_queue_attr *w = wrapper_of(attr);
		if (mask & PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX)
			put_obj(in, vq::hw_available_index, w->hw_available_index);
		if (mask & PLIX_VIRTIO_NET_QUEUE_HW_USED_IDX)
			put_obj(in, vq::hw_used_index, w->hw_used_index);
	}
	if (mask & PLIX_VIRTIO_NET_QUEUE_DESC_USED_AVAIL_ADDR) {
		put_obj(in, vq::desc_addr, attr->desc);
		put_obj(in, vq::used_addr, attr->device);
		put_obj(in, vq::available_addr, attr->driver);
	}
	// A field left alone and a field set to zero look alike in the mailbox; the mask tells them
	// apart.
	put_obj(in, vq::modify_field_select, mask);
	return plix_devx_obj_modify(q->virtq, in, sizeof(in), out, sizeof(out));
}

// Writes through to the wrapper around attr, so attr must be embedded in one. If the query command
// fails, neither is changed.
int plix_virtio_query_queue(plix_virtio_queue *q, plix_virtio_queue_attr *attr)
{
	if (!q || !q->virtq || !attr)
		return -EINVAL;
	if (!queue_is_virtio_net(q))
		return -EINVAL;

	uint8_t in[GENERAL_OBJ_HDR_LEN] = {};
	uint8_t out[vq::MBOX_LEN] = {};
	header(in, op::QUERY_GENERAL_OBJECT, fwif::obj::VIRTIO_NET_Q, q->virtq->obj_id);
	int ret = plix_devx_obj_query(q->virtq, in, sizeof(in), out, sizeof(out));
	if (ret)
		return ret;

	plix_virtio_net_queue_attr *w = wrapper_of(attr);
	const plix_virtio_caps &caps = q->virtq->sdev->sctx->virtio_net_caps;

	attr->idx = static_cast<uint16_t>(get_obj(out, vq::queue_index));
	attr->size = static_cast<uint16_t>(get_obj(out, vq::queue_size));
	w->hw_available_index = static_cast<uint16_t>(get_obj(out, vq::hw_available_index));
	w->hw_used_index = static_cast<uint16_t>(get_obj(out, vq::hw_used_index));
	/* -22 for a code the library does not know: stored as the int it is. */
	const int state = state_from_fw(get_obj(out, vq::state));
	static_assert(sizeof(attr->state) == sizeof(state));
	memcpy(&attr->state, &state, sizeof(state));

	// Known bits are copied one by one, which drops any the library does not know. The address and
	// index bits come from device capabilities instead: a reply with only the state bit, on a
	// device with virtio_q_index_modify, gives state plus both index bits.
	const uint64_t select = get_obj(out, vq::modify_field_select);
	uint64_t mod = 0;
	if (select & PLIX_VIRTIO_NET_QUEUE_MOD_STATE)
		mod = PLIX_VIRTIO_NET_QUEUE_MOD_STATE;
	if (select & PLIX_VIRTIO_NET_QUEUE_PERIOD)
		mod |= PLIX_VIRTIO_NET_QUEUE_PERIOD;
	if (select & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM)
		mod |= PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_PARAM;
	if (select & PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE)
		mod |= PLIX_VIRTIO_NET_QUEUE_MOD_DIRTY_MAP_ENABLE;
	if (select & PLIX_VIRTIO_NET_QUEUE_TRIGGER)
		mod |= PLIX_VIRTIO_NET_QUEUE_TRIGGER;
	if (caps.virtio_net_q_addr_modify)
		mod |= PLIX_VIRTIO_NET_QUEUE_DESC_USED_AVAIL_ADDR;
	if (caps.virtio_q_index_modify)
		mod |= PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX | PLIX_VIRTIO_NET_QUEUE_HW_USED_IDX;
	w->modifiable_fields = mod;

	attr->dirty_map_dump_enable = get_obj(out, vq::dirty_map_dump_enable) != 0;
	attr->vhost_log_page = static_cast<uint8_t>(get_obj(out, vq::vhost_log_page));
	attr->dirty_map_mkey = static_cast<uint32_t>(get_obj(out, vq::dirty_map_mkey));
	attr->dirty_map_size = static_cast<uint32_t>(get_obj(out, vq::dirty_map_size));
	attr->dirty_map_addr = get_obj(out, vq::dirty_map_addr);
	attr->error_type = static_cast<uint8_t>(get_obj(out, vq::error_type));
	return 0;
}

int plix_virtio_net_query_queue(plix_virtio_net_queue *q, plix_virtio_net_queue_attr *attr)
{
	if (!q || !attr)
		return -EINVAL;
	return plix_virtio_query_queue(&q->virtq, &attr->vattr);
}

// Uses a full local wrapper because the query writes outside vattr. Only the modifiable fields are
// kept, and a failed query leaves the old mask in place.
int plix_virtio_get_mod_fields_queue(plix_virtio_queue *q)
{
	plix_virtio_net_queue_attr w = {};
	int ret = plix_virtio_query_queue(q, &w.vattr);
	if (ret) {
		PLIX_LOG_ERR("Failed to query plix_vq hw_q\n");
		return ret;
	}
	q->mod_allowed_mask = w.modifiable_fields;
	return 0;
}

// Lets plix_vq_create resume a queue in recovery: it starts both hardware indexes from the value
// read here. On failure *used_idx is not written.
int plix_virtio_get_used_index_from_host(plix_dma_q *q, uint64_t used_addr, uint32_t mkey, uint16_t *used_idx)
{
	if (!q || !used_idx)
		return -EINVAL;
	/* The read's own completion says whether the guest's bytes arrived: a
	 * read that failed leaves the buffer as it was, which is no index. */
	read_status read = {{read_done, 1}, 0, false};
	// The used ring starts with two 16-bit words, flags and then the index. Bytes 00 00 2a 00 give
	// hdr[1] = 42.
	uint16_t hdr[2] = {};
	int ret = plix_dma_q_read_short(q, hdr, sizeof(hdr), used_addr, mkey, &read.comp);
	if (ret) {
		PLIX_LOG_ERR("failed DMA read vring_used for dev: 0x%lx\n", static_cast<unsigned long>(used_addr));
		return ret;
	}
	/* Returns once every request posted before it has completed. */
	ret = plix_dma_q_flush(q);
	// An unexpected flush result is only logged, since the read's own completion decides the
	// outcome below.
	if (ret != 1)
		PLIX_LOG_ERR("failed flush, ret %d\n", ret);
	if (!read.done || read.status) {
		PLIX_LOG_ERR("failed DMA read vring_used for dev: 0x%lx\n", static_cast<unsigned long>(used_addr));
		// -EIO means the read completed with an error, -ETIMEDOUT that its completion had not
		// arrived when the flush returned.
		return read.done ? -EIO : -ETIMEDOUT;
	}
	/* The ring's index as the guest stored it (little-endian on this side too). */
	*used_idx = hdr[1];
	return 0;
}

} // extern "C"
