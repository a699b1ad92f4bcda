// The capability pages of the emulation manager.
#include "plix_caps.h"

#include <cerrno>

#include "plix/plix_mbox.h"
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
constexpr unsigned VIRTIO_F_VERSION_1 = 32;
constexpr unsigned VIRTIO_NET_F_HASH_REPORT = 57;
constexpr unsigned VIRTIO_NET_F_SPEED_DUPLEX = 63;

// General object types (bits of general_obj_types, bit 0 = type 0).
constexpr unsigned OBJ_TYPE_HOTPLUG = 20;
constexpr unsigned OBJ_TYPE_VIRTIO_NET_DEVICE_EMULATION = 21;
constexpr unsigned OBJ_TYPE_VIRTIO_Q_COUNTERS = 28;

// A capability page read into memory; get() reads a field of the page.
class cap_page {
public:
	int query(plix_context *sctx, uint16_t op_mod)
	{
		uint8_t in[CMD_HDR_LEN] = {};

		out_.reset(static_cast<uint8_t *>(plix_calloc(1, OUT_LEN)));
		if (!out_)
			return -ENOMEM;
		plix_mbox_set(in, 0, 16, CMD_QUERY_HCA_CAP);
		plix_mbox_set(in, 48, 16, op_mod);
		return devx_cmd(sctx->context, in, sizeof(in), out_.get(), OUT_LEN);
	}
	// Only valid after a successful query.
	uint64_t get(size_t bit_off, unsigned width) const
	{
		return plix_mbox_get(out_.get() + CMD_HDR_LEN, bit_off, width);
	}
	bool bit(size_t bit_off) const { return get(bit_off, 1) != 0; }

private:
	static constexpr size_t OUT_LEN = CMD_HDR_LEN + CAP_PAGE_LEN;
	c_ptr<uint8_t> out_;
};

} // namespace

int read_general_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, CAP_GENERAL);

	if (ret)
		return ret;

	const bool emulation_manager = cap.bit(217);
	const uint64_t obj_types = cap.get(1024, 64);
	auto has_type = [obj_types](unsigned t) { return ((obj_types >> t) & 1) != 0; };

	if (emulation_manager && has_type(OBJ_TYPE_VIRTIO_NET_DEVICE_EMULATION))
		sctx->emulation_caps |= PLIX_VIRTIO_NET;
	sctx->mctx.virtio_net_need_tunnel = !cap.bit(296);
	sctx->hotplug_supported = cap.bit(244) && has_type(OBJ_TYPE_HOTPLUG);
	sctx->virtio_net_caps.virtio_q_counters = emulation_manager && has_type(OBJ_TYPE_VIRTIO_Q_COUNTERS);
	sctx->rq_cnt_set_id_supported = cap.bit(388);
	return 0;
}

int read_virtio_net_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, CAP_VIRTIO_NET_EMULATION);

	if (ret)
		return ret;

	plix_pfs_ctx &pfs = sctx->virtio_net_pfs;
	plix_virtio_caps &c = sctx->virtio_net_caps;

	pfs.type = PLIX_VIRTIO_NET;
	pfs.max_pfs = static_cast<int>(cap.get(128, 8));
	c.max_emulated_virtqs = static_cast<uint32_t>(cap.get(136, 24));
	c.max_tunnel_desc = static_cast<uint16_t>(cap.get(32, 16));

	c.dirty_byte_map = cap.bit(48);
	c.queue_period_upon_cqe = cap.bit(49);
	c.queue_period_upon_event = cap.bit(50);
	c.vnet_modify_ext = cap.bit(56);
	c.virtio_net_q_addr_modify = cap.bit(57);
	c.virtio_q_index_modify = cap.bit(58);
	c.dynamic_vf_db_control = cap.bit(209);
	c.doorbell_bar_info = cap.bit(220);
	if (c.doorbell_bar_info) {
		c.doorbell_bar_num = static_cast<uint8_t>(cap.get(213, 3));
		c.doorbell_bar_offset = cap.get(64, 64);
	}

	c.max_num_pf_admin_vq = static_cast<uint8_t>(cap.get(216, 4));
	c.emulated_dev_db_cq_map = static_cast<uint8_t>(cap.get(221, 1));
	c.emulated_dev_eq = static_cast<uint8_t>(cap.get(222, 1));
	c.virtio_q_cfg_v2 = static_cast<uint8_t>(cap.get(223, 1));

	c.umem_1_buffer_param_a = static_cast<uint32_t>(cap.get(256, 32));
	c.umem_1_buffer_param_b = static_cast<uint32_t>(cap.get(288, 32));
	c.umem_2_buffer_param_a = static_cast<uint32_t>(cap.get(320, 32));
	c.umem_2_buffer_param_b = static_cast<uint32_t>(cap.get(352, 32));
	c.umem_3_buffer_param_a = static_cast<uint32_t>(cap.get(384, 32));
	c.umem_3_buffer_param_b = static_cast<uint32_t>(cap.get(416, 32));
	c.max_num_vf_dynamic_msix = static_cast<uint16_t>(cap.get(448, 16));
	c.min_num_vf_dynamic_msix = static_cast<uint16_t>(cap.get(464, 16));
	c.max_num_pf_msix = static_cast<uint16_t>(cap.get(496, 16));

	const uint64_t queue_types = cap.get(24, 8);
	c.supported_types = 0;
	if (queue_types & 1)
		c.supported_types |= PLIX_VIRTQ_TYPE_SPLIT;
	if (queue_types & 2)
		c.supported_types |= PLIX_VIRTQ_TYPE_PACKED;

	const uint64_t event_mode = cap.get(16, 8);
	c.event_modes = 0;
	if (event_mode & 1)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_NO_MSIX;
	if (event_mode & 2)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_QP;
	if (event_mode & 4)
		c.event_modes |= PLIX_VIRTQ_EVENT_MODE_MSIX;

	// Offload capability bits and the virtio feature each one offers.
	static constexpr struct {
		unsigned cap_bit;
		unsigned feature;
	} feature_bits[] = {
		{2, VIRTIO_F_VERSION_1},     {13, VIRTIO_NET_F_MRG_RXBUF}, {3, VIRTIO_NET_F_HOST_TSO4},
		{4, VIRTIO_NET_F_HOST_TSO6}, {5, VIRTIO_NET_F_CSUM},       {6, VIRTIO_NET_F_GUEST_CSUM},
		{0, VIRTIO_NET_F_CTRL_VQ},
	};
	c.features = 0;
	for (const auto &fb : feature_bits)
		if (cap.bit(fb.cap_bit))
			c.features |= 1ULL << fb.feature;
	const uint64_t mask_2 = cap.get(192, 16);
	if (mask_2 & (1u << 2))
		c.features |= 1ULL << VIRTIO_NET_F_HASH_REPORT;
	if (mask_2 & (1u << 1))
		c.features |= 1ULL << VIRTIO_NET_F_SPEED_DUPLEX;
	return 0;
}

int read_hotplug_caps(plix_context *sctx)
{
	cap_page cap;
	int ret = cap.query(sctx, CAP_HOTPLUG);

	if (ret)
		return ret;

	plix_hotplug_context &h = sctx->hotplug;

	h.max_devices = static_cast<uint8_t>(cap.get(24, 8));
	h.log_max_bar_size = static_cast<uint8_t>(cap.get(16, 8));
	h.max_total_vfs = static_cast<uint16_t>(cap.get(48, 16));
	h.pci_hotplug_state_change = cap.bit(32);
	h.virtio_transitional_device_hotplug = cap.bit(33);
	h.supported_types = 0;
	if (cap.get(0, 16) & (1u << 1))
		h.supported_types |= PLIX_VIRTIO_NET;
	h.hot_plug_unplug_host_awareness_supported = (cap.get(112, 16) & (1u << 1)) != 0;
	h.hot_plug_unplug_host_aware_ab_supported = (cap.get(144, 16) & (1u << 1)) != 0;
	return 0;
}

void read_general_caps_2(plix_context *sctx)
{
	cap_page cap;

	sctx->vuid_supported = cap.query(sctx, CAP_GENERAL_2) == 0 && cap.bit(146);
}

} // namespace plix
