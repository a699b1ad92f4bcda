/*
 * Keeps one table of the capability fields by page, each with its bit offset, width and default,
 * and answers lookups in it. Two lookups go by name, first to a page and then to a field in it,
 * and hand back pointers into the table. The third takes the bytes of a page and its type number,
 * finds the field's place in the table and reads the value from the bytes. The table never changes
 * once built, so those pointers stay good while the program runs.
 */
#include "firmware/cap_fields.h"

#include <cstring>

namespace qorsim {

const std::vector<CapPageDesc> &cap_pages()
{
	// A static local is built once, on the first call, even when several threads arrive together.
	// A row gives name, bit offset, width and default, and the default has to fit the width:
	// log_max_sf has 5 bits, so at most 31. Its 9 goes with max_num_sf, as 2^9 = 512; change the
	// two together.
	static const std::vector<CapPageDesc> pages = {
		{kCapGeneral,
		 "general",
		 {
			 {"vhca_id", 48, 16, 0}, // each device's own, from "devices"
			 {"relaxed_ordering_write_pci_enabled", 112, 1, 0},
			 {"virtio_net_device_emulation_manager", 217, 1, 1},
			 // Memory keys that cross into another function's memory: the
			 // manager and the SFs made from it.
			 {"crossing_vhca_mkey", 220, 1, 1},
			 {"relaxed_ordering_write", 232, 1, 0},
			 {"hotplug_manager", 244, 1, 1},
			 {"resources_on_virtio_net_emulation_manager", 296, 1, 1},
			 {"modify_rq_counters_set_id", 388, 1, 1},
			 // QPs: the copy engine (MMO), RoCE, force loopback without RoCE.
			 {"dma_mmo_qp", 449, 1, 0},
			 {"roce", 573, 1, 0},
			 {"fl_rc_qp_when_roce_disabled", 681, 1, 1},
			 {"relaxed_ordering_read", 810, 1, 0},
			 // Object types 13 (virtio-net queue), 20 (hot-plug), 21 (virtio-net emulation), 28 (queue counters),
			 // 43 (accelerator thread), 50 (doorbell-to-CQ map). Types from 64 on
			 // (0x49, emulated-device EQ) have no bit.
			 {"general_obj_types", 1024, 64,
			  (1ull << 13) | (1ull << 20) | (1ull << 21) | (1ull << 28) | (1ull << 43) | (1ull << 50)},
			 {"max_num_sf", 1600, 16, 512},
			 {"log_max_sf", 1667, 5, 9},
		 }},
		{kCapRoce, "roce", {{"fl_rc_qp_when_roce_enabled", 1, 1, 1}}},
		{kCapVirtioNet,
		 "virtio_net",
		 {
			 {"desc_tunnel_offload_type", 0, 1, 1},
			 {"virtio_version_1_0", 2, 1, 1},
			 {"tso_ipv4", 3, 1, 1},
			 {"tso_ipv6", 4, 1, 1},
			 {"tx_csum", 5, 1, 1},
			 {"rx_csum", 6, 1, 1},
			 {"mrg_rxbuf", 13, 1, 1},
			 {"event_mode", 16, 8, 0x7},
			 {"virtio_queue_type", 24, 8, 0x3},
			 {"max_tunnel_desc", 32, 16, 6},
			 {"dirty_byte_map", 48, 1, 1},
			 {"queue_period_upon_cqe", 49, 1, 1},
			 {"queue_period_upon_event", 50, 1, 1},
			 {"vnet_modify_ext", 56, 1, 1},
			 {"virtio_net_q_addr_modify", 57, 1, 1},
			 {"virtio_q_index_modify", 58, 1, 1},
			 {"doorbell_bar_offset", 64, 64, 0},
			 {"max_emulated_devices", 128, 8, 0}, // default: static PFs + hot-plug slots
			 {"max_num_virtio_queues", 136, 24, 256},
			 {"device_features_bits_mask_2", 192, 16, 0x6},
			 {"dynamic_vf_db_control", 209, 1, 0},
			 {"doorbell_bar_num", 213, 3, 0},
			 {"max_num_pf_admin_vq", 216, 4, 1},
			 {"doorbell_bar_info", 220, 1, 0},
			 {"emulated_dev_db_cq_map", 221, 1, 1},
			 {"emulated_dev_eq", 222, 1, 1},
			 {"virtio_q_cfg_v2", 223, 1, 1},
			 {"umem_1_buffer_param_a", 256, 32, 128},
			 {"umem_1_buffer_param_b", 288, 32, 4096},
			 {"umem_2_buffer_param_a", 320, 32, 128},
			 {"umem_2_buffer_param_b", 352, 32, 4096},
			 {"umem_3_buffer_param_a", 384, 32, 16},
			 {"umem_3_buffer_param_b", 416, 32, 4096},
			 {"max_num_vf_dynamic_msix", 448, 16, 64},
			 {"min_num_vf_dynamic_msix", 464, 16, 2},
			 {"max_num_pf_msix", 496, 16, 258},
		 }},
		{kCapHotplug,
		 "hotplug",
		 {
			 {"hotplug_device_types_supported", 0, 16, 0x2},
			 {"log_max_bar_size", 16, 8, 14},
			 {"max_hotplug_devices", 24, 8, 0}, // default: hot-plug slots
			 {"pci_hotplug_state_change", 32, 1, 1},
			 {"virtio_transitional_device_hotplug", 33, 1, 1},
			 {"max_total_vfs", 48, 16, 64},
			 {"hot_plug_unplug_host_awareness_device_types_supported", 112, 16, 0x2},
			 {"hot_plug_unplug_host_aware_ab_device_types_supported", 144, 16, 0x2},
		 }},
		{kCapGeneral2,
		 "general_2",
		 {
			 {"query_vuid", 146, 1, 1},
		 }},
	};
	return pages;
}

// Null means that the table has no page of that name; the match is exact, upper and lower case
// included.
const CapPageDesc *cap_page_by_name(const std::string &name)
{
	for (const auto &p : cap_pages())
		if (name == p.name)
			return &p;
	return nullptr;
}

const CapField *cap_field(const CapPageDesc &page, const std::string &name)
{
	// The first match wins, so a name may stand only once within a page. The same name in another
	// page does no harm, as only this page is searched.
	for (const auto &f : page.fields)
		if (name == f.name)
			return &f;
	return nullptr;
}

// `field` goes to strcmp and must not be null. The result comes from the bytes given, never from
// the table's default.
uint64_t cap_get(const CapBytes &page, uint16_t page_type, const char *field)
{
	for (const auto &p : cap_pages()) {
		if (p.page != page_type)
			continue;
		for (const auto &f : p.fields)
			if (!strcmp(f.name, field))
				return bits_get(page.data(), page.size(), f.offset, f.width);
	}
	// An unknown page type or field name also ends here, so a caller can't tell it from a field
	// that holds 0.
	return 0;
}

} // namespace qorsim
