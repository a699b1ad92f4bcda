// The capability pages of the emulation manager.
#include "plix_caps.h"

#include <cerrno>

#include "plix_internal.h"

namespace plix {

namespace {

// Virtio feature bits offered through the emulation capabilities.
constexpr unsigned VIRTIO_NET_F_CSUM = 0;
constexpr unsigned VIRTIO_NET_F_GUEST_CSUM = 1;
constexpr unsigned VIRTIO_NET_F_HOST_TSO4 = 11;
constexpr unsigned VIRTIO_NET_F_HOST_TSO6 = 12;
constexpr unsigned VIRTIO_NET_F_MRG_RXBUF = 15;
constexpr unsigned VIRTIO_NET_F_CTRL_VQ = 17;
// Bit position, not a mask. With a value of 32, 57 or 63 the shift must be done on a 64-bit one,
// as 1ULL << n, because an int shift would be undefined.
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VIRTIO_NET_F_HASH_REPORT = 57;
constexpr unsigned VIRTIO_NET_F_SPEED_DUPLEX = 63;

namespace hcap = fwif::hca_cap;

// A capability page read into memory; get() reads a field of the page.
class cap_page {
public:
	// Runs one QUERY_HCA_CAP command, with op_mod choosing the page, and keeps the answer in out_
	// for get() and bit(). Returns 0, -ENOMEM without a buffer, or the negative errno of devx_cmd.
	int query(plix_context *sctx, uint16_t op_mod)
	{
		uint8_t in[hcap::IN_LEN] = {};

		// The buffer starts zeroed because devx_cmd reads the first answer byte as the status even
		// when the transport failed and wrote nothing.
		out_.reset(static_cast<uint8_t *>(plix_calloc(1, OUT_LEN)));
		if (!out_)
			return -ENOMEM;
		fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_HCA_CAP);
		fwif::put(in, fwif::hdr::OP_MOD, op_mod);
		return devx_cmd(sctx->context, in, sizeof(in), out_.get(), OUT_LEN);
	}
	// Only valid after a successful query.
	uint64_t get(fwif::Field f) const { return fwif::get(out_.get(), f.at(hcap::PAGE)); }
	// A field of any width counts as set once it is non-zero, so this also serves fields that hold
	// a type or a count.
	bool bit(fwif::Field f) const { return get(f) != 0; }

private:
	static constexpr size_t OUT_LEN = hcap::OUT_LEN;
	c_ptr<uint8_t> out_;
};

} // namespace

// Must run before the other readers: open_context decides from emulation_caps and
// hotplug_supported which pages to ask for next. A failed query leaves the context untouched.
int read_general_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, fwif::cap_page::GENERAL);

	if (ret)
		return ret;

	const bool emulation_manager = cap.bit(hcap::general::VIRTIO_NET_DEVICE_EMULATION_MANAGER);
	const uint64_t obj_types = cap.get(hcap::general::GENERAL_OBJ_TYPES);
	// Tests one bit of the 64-bit object-type mask, so t must stay below 64. With obj_types 0x6,
	// types 1 and 2 are present and type 0 is not.
	auto has_type = [obj_types](unsigned t) { return ((obj_types >> t) & 1) != 0; };

	// The manager role and the object type are both required. The flag is only ORed in, so the
	// result relies on the zeroed context that plix_open allocates.
	if (emulation_manager && has_type(fwif::obj::VIRTIO_NET_DEVICE_EMULATION))
		sctx->emulation_caps |= PLIX_VIRTIO_NET;
	// Inverted on purpose: a manager that can't hold the device's resources itself needs a VHCA
	// tunnel. open_device then builds the tunnel and the DMA key.
	sctx->mctx.virtio_net_need_tunnel = !cap.bit(hcap::general::RESOURCES_ON_VIRTIO_NET_EMULATION_MANAGER);
	// Gates read_hotplug_caps. When this is false, open_context skips the hotplug page and
	// sctx->hotplug keeps its zeroes.
	sctx->hotplug_supported = cap.bit(hcap::general::HOTPLUG_MANAGER) && has_type(fwif::obj::HOTPLUG);
	sctx->virtio_net_caps.virtio_q_counters = emulation_manager && has_type(fwif::obj::VIRTIO_Q_COUNTERS);
	sctx->rq_cnt_set_id_supported = cap.bit(hcap::general::MODIFY_RQ_COUNTERS_SET_ID);
	return 0;
}

// Copies the virtio-net page into the context, narrowing each 64-bit field value to its member's
// width. Nothing is written when the query fails, and the masks are rebuilt from zero, so a second
// call doesn't accumulate old bits.
int read_virtio_net_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, fwif::cap_page::VIRTIO_NET_EMULATION);

	if (ret)
		return ret;

	plix_pfs_ctx &pfs = sctx->virtio_net_pfs;
	plix_virtio_caps &c = sctx->virtio_net_caps;

	pfs.type = PLIX_VIRTIO_NET;
	// Sizes the PF table in build_pf_table and bounds pf_id in find_function. Zero means no table
	// is built.
	pfs.max_pfs = static_cast<int>(cap.get(hcap::virtio_net::MAX_NUM_PFS));
	c.max_emulated_virtqs = static_cast<uint32_t>(cap.get(hcap::virtio_net::MAX_EMULATED_VIRTQS));
	c.max_tunnel_desc = static_cast<uint16_t>(cap.get(hcap::virtio_net::MAX_TUNNEL_DESC));

	c.dirty_byte_map = cap.bit(hcap::virtio_net::DIRTY_BYTE_MAP);
	c.queue_period_upon_cqe = cap.bit(hcap::virtio_net::QUEUE_PERIOD_UPON_CQE);
	c.queue_period_upon_event = cap.bit(hcap::virtio_net::QUEUE_PERIOD_UPON_EVENT);
	c.vnet_modify_ext = cap.bit(hcap::virtio_net::VNET_MODIFY_EXT);
	c.virtio_net_q_addr_modify = cap.bit(hcap::virtio_net::VIRTIO_NET_Q_ADDR_MODIFY);
	c.virtio_q_index_modify = cap.bit(hcap::virtio_net::VIRTIO_Q_INDEX_MODIFY);
	c.dynamic_vf_db_control = cap.bit(hcap::virtio_net::DYNAMIC_VF_DB_CONTROL);
	c.doorbell_bar_info = cap.bit(hcap::virtio_net::DOORBELL_BAR_INFO);
	// BAR number and offset are taken only when the page says they are given; otherwise both
	// members keep their earlier values, zero in a new context.
	if (c.doorbell_bar_info) {
		c.doorbell_bar_num = static_cast<uint8_t>(cap.get(hcap::virtio_net::DOORBELL_BAR_NUM));
		c.doorbell_bar_offset = cap.get(hcap::virtio_net::DOORBELL_BAR_OFFSET);
	}

	c.max_num_pf_admin_vq = static_cast<uint8_t>(cap.get(hcap::virtio_net::MAX_NUM_PF_ADMIN_VQ));
	c.emulated_dev_db_cq_map = static_cast<uint8_t>(cap.get(hcap::virtio_net::EMULATED_DEV_DB_CQ_MAP));
	c.emulated_dev_eq = static_cast<uint8_t>(cap.get(hcap::virtio_net::EMULATED_DEV_EQ));
	// Any non-zero value makes create_emulation_object ask for queue configuration version 1
	// instead of 0.
	c.virtio_q_cfg_v2 = static_cast<uint8_t>(cap.get(hcap::virtio_net::VIRTIO_Q_CFG_V2));

	c.umem_1_buffer_param_a = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_1_BUFFER_PARAM_A));
	c.umem_1_buffer_param_b = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_1_BUFFER_PARAM_B));
	c.umem_2_buffer_param_a = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_2_BUFFER_PARAM_A));
	c.umem_2_buffer_param_b = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_2_BUFFER_PARAM_B));
	c.umem_3_buffer_param_a = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_3_BUFFER_PARAM_A));
	c.umem_3_buffer_param_b = static_cast<uint32_t>(cap.get(hcap::virtio_net::UMEM_3_BUFFER_PARAM_B));
	// Zero here switches off both VF options, dynamic MSI-X and dynamic doorbells, in
	// create_emulation_object, whatever flags the caller passes.
	c.max_num_vf_dynamic_msix = static_cast<uint16_t>(cap.get(hcap::virtio_net::MAX_NUM_VF_DYNAMIC_MSIX));
	c.min_num_vf_dynamic_msix = static_cast<uint16_t>(cap.get(hcap::virtio_net::MIN_NUM_VF_DYNAMIC_MSIX));
	c.max_num_pf_msix = static_cast<uint16_t>(cap.get(hcap::virtio_net::MAX_NUM_PF_MSIX));

	// Firmware bits are translated one by one, so the library's flags need not share their
	// positions: 3 gives split and packed, 2 gives packed alone.
	const uint64_t queue_types = cap.get(hcap::virtio_net::VIRTIO_QUEUE_TYPE);
	c.supported_types = 0;
	if (queue_types & 1)
		c.supported_types |= PLIX_VIRTQ_TYPE_SPLIT;
	if (queue_types & 2)
		c.supported_types |= PLIX_VIRTQ_TYPE_PACKED;

	// Three independent bits: a value of 5 gives the NO_MSIX and MSIX modes without QP.
	const uint64_t event_mode = cap.get(hcap::virtio_net::EVENT_MODE);
	c.event_modes = 0;
	if (event_mode & 1)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_NO_MSIX;
	if (event_mode & 2)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_QP;
	if (event_mode & 4)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_MSIX;

	// Offload capability bits and the virtio feature each one offers.
	static constexpr struct {
		fwif::Field cap_bit;
		// Shift count within the feature mask: 11 for TSO over IPv4 becomes 1ULL << 11, or 0x800.
		unsigned feature;
	} feature_bits[] = {
		{hcap::virtio_net::VIRTIO_VERSION_1_0, VIRTIO_F_VERSION_1},
		{hcap::virtio_net::MRG_RXBUF, VIRTIO_NET_F_MRG_RXBUF},
		{hcap::virtio_net::TSO_IPV4, VIRTIO_NET_F_HOST_TSO4},
		{hcap::virtio_net::TSO_IPV6, VIRTIO_NET_F_HOST_TSO6},
		{hcap::virtio_net::TX_CSUM, VIRTIO_NET_F_CSUM},
		{hcap::virtio_net::RX_CSUM, VIRTIO_NET_F_GUEST_CSUM},
		{hcap::virtio_net::DESC_TUNNEL_OFFLOAD_TYPE, VIRTIO_NET_F_CTRL_VQ},
	};
	c.features = 0;
	for (const auto &fb : feature_bits)
		if (cap.bit(fb.cap_bit))
			c.features |= 1ULL << fb.feature;
	// Bit positions in this word differ from the virtio feature numbers, hence the explicit
	// mapping: bit 2 becomes feature 57 and bit 1 becomes feature 63.
	const uint64_t mask_2 = cap.get(hcap::virtio_net::DEVICE_FEATURES_BITS_MASK_2);
	if (mask_2 & (1u << 2))
		c.features |= 1ULL << VIRTIO_NET_F_HASH_REPORT;
	if (mask_2 & (1u << 1))
		c.features |= 1ULL << VIRTIO_NET_F_SPEED_DUPLEX;
	return 0;
}

// Called by open_context only when hotplug_supported is set. On failure sctx->hotplug is unchanged
// and the whole open fails.
int read_hotplug_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, fwif::cap_page::HOTPLUG);

	if (ret)
		return ret;

	plix_hotplug_context &h = sctx->hotplug;

	h.max_devices = static_cast<uint8_t>(cap.get(hcap::hotplug::MAX_HOTPLUG_DEVICES));
	h.log_max_bar_size = static_cast<uint8_t>(cap.get(hcap::hotplug::LOG_MAX_BAR_SIZE));
	h.max_total_vfs = static_cast<uint16_t>(cap.get(hcap::hotplug::MAX_TOTAL_VFS));
	h.pci_hotplug_state_change = cap.bit(hcap::hotplug::PCI_HOTPLUG_STATE_CHANGE);
	h.virtio_transitional_device_hotplug = cap.bit(hcap::hotplug::VIRTIO_TRANSITIONAL_DEVICE_HOTPLUG);
	h.supported_types = 0;
	// Bit 1 stands for virtio-net in this mask and in the two device-type masks below. A mask of 1
	// therefore leaves all three results off.
	if (cap.get(hcap::hotplug::HOTPLUG_DEVICE_TYPES_SUPPORTED) & (1u << 1))
		h.supported_types |= PLIX_VIRTIO_NET;
	h.hot_plug_unplug_host_awareness_supported = (cap.get(hcap::hotplug::HOST_AWARENESS_DEVICE_TYPES_SUPPORTED) & (1u << 1)) != 0;
	h.hot_plug_unplug_host_aware_ab_supported = (cap.get(hcap::hotplug::HOST_AWARE_AB_DEVICE_TYPES_SUPPORTED) & (1u << 1)) != 0;
	return 0;
}

void read_general_caps_2(plix_context *sctx)
{
	cap_page cap;

	// The order of the two operands matters: bit() reads the answer buffer, which may be null or
	// unfilled after a failed query, so the short circuit must come first.
	sctx->vuid_supported = cap.query(sctx, fwif::cap_page::GENERAL_2) == 0 && cap.bit(hcap::general_2::QUERY_VUID);
}

} // namespace plix
