// Device-parts lists from the host (DEV_PARTS_SET data) onto a VF: the list
// walk and its checks, then, for a list they pass, the listing, the apply
// up to the device write (which the VF, with no emulated device, refuses)
// and the apply of the same list again as the object's last one.
//
// Input: 4 bytes of VF shape (queue records the list may name, the
// device's maximum queue pairs, DRIVER_OK), then the list.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik_lm/zarnik_dev_parts.h>

#include "input_reader.h"

namespace {

constexpr size_t kShape = 4;

struct Vf {
	zarnik_device dev = {};
	plix_virtio_net_device_attr img = {};
	plix_virtio_net_ctrl ctrl = {};
	std::vector<plix_virtio_net_queue_attr> q_attrs;
	std::vector<zarnik_prov_vq_attr> records = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::vector<vnet_mac_table_entry> macs = std::vector<vnet_mac_table_entry>(VNET_MAC_TABLE_SIZE);
	std::vector<vnet_vlan_table_entry> vlans = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);

	explicit Vf(fuzz::input_reader &in)
	{
		const uint16_t queues = in.u16() % (ZARNIK_MAX_VQ_ATTRS + 1);
		q_attrs.resize(queues);
		img.q_attrs = queues ? q_attrs.data() : nullptr;
		img.queues = queues;
		img.max_queue_pairs = in.u8();
		img.vattr.status = (in.u8() & 1) ? 0x0f : 0x0b;
		dev.type = VNET_DEV_TYPE_VF;
		dev.plix.dev_attr = &img;
		dev.plix.vq_attr = records.data();
		dev.plix.ctrl = &ctrl;
		dev.mac_table.entries = macs.data();
		dev.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		dev.vlan_table.entries = vlans.data();
		dev.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::input_reader in(data, size);
	Vf vf(in);
	if (size < kShape)
		return 0;
	/* The list in a buffer of its own length, as the host transfer leaves
	 * it: any read past it is a finding. */
	const size_t len = size - kShape;
	std::vector<uint8_t> list(data + kShape, data + size);
	if (len > zarnik_dev_parts_max_size())
		return 0;
	if (zarnik_dev_parts_check(&vf.dev, list.data(), len))
		return 0;
	(void)zarnik_dev_parts_dump(&vf.dev, list.data(), len);
	(void)zarnik_dev_part_get_const(VIRTIO_DEV_CTX_DEV_CFG, list.data(), len);
	(void)__zarnik_lm_dev_ctx_write(&vf.dev, list.data(), len);
	if (vf.dev.mac_table.in_use > VNET_MAC_TABLE_SIZE)
		abort();
	zarnik_lm_dev_res_obj obj = {};
	obj.prev.buf = list.data();
	obj.prev.buf_sz = uint32_t(len);
	vf.dev.lm_ctx.obj = &obj;
	(void)__zarnik_lm_dev_ctx_write(&vf.dev, list.data(), len);
	/* What the VF now holds reads back into a list of its own size. */
	std::vector<uint8_t> back(__zarnik_dev_parts_sz_get(&vf.dev));
	if (__zarnik_lm_dev_ctx_read(&vf.dev, back.data(), back.size()))
		abort();
	return 0;
}
