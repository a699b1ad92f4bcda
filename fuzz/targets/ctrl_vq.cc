// Control-queue tunnel requests into the control queue: the descriptor walk
// (count, order, lengths against the RDMA buffer), the guest reads, the
// command parser of every class (header, counts, lengths, ids, keys) and the
// acknowledgement, through the service's receive callback
// zarnik_ctrl_vq_tunnel_handle_req() on a DMA queue whose engine copies from
// and to a flat guest memory. Receive steering is wrapped by doubles that
// accept everything (--wrap); the core's flush and the I/O engine's
// queue-pair spread are the real ones; the recovery records are absent.
//
// Input: byte 0: bit 0 packed ring, bit 1 guest offloads negotiated, bit 2
// promiscuous; bytes 1-2: max_queue_pairs; the next 2048 bytes are guest
// memory at kGuestBase; the rest is a list of tunnel requests, each a u8
// length (at most 108) and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include <infiniband/verbs.h>

#include "plix/plix_dma_q.h"
#include "plix/plix_virtio_dev.h"
#include "vnet_ctrl_vq/zarnik_ctrl_vq.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"

namespace {

constexpr uint64_t kGuestBase = 0x100000;
constexpr size_t kGuestLen = 2048;

struct Engine {
	struct Pending {
		bool write;
		void *local;
		uint64_t remote;
		size_t len;
		plix_dma_completion *comp;
	};
	std::vector<uint8_t> guest = std::vector<uint8_t>(kGuestLen);
	std::deque<Pending> pending;
	size_t responses = 0;
};

Engine *eng;

bool in_guest(uint64_t addr, size_t len)
{
	return addr >= kGuestBase && len <= kGuestLen && addr - kGuestBase <= kGuestLen - len;
}

int e_write(plix_dma_q *, void *src, size_t len, uint32_t, uint64_t dst, uint32_t, plix_dma_completion *comp)
{
	eng->pending.push_back({true, src, dst, len, comp});
	return 0;
}

int e_read(plix_dma_q *, void *dst, size_t len, uint32_t, uint64_t src, uint32_t, plix_dma_completion *comp)
{
	eng->pending.push_back({false, dst, src, len, comp});
	return 0;
}

int e_send_completion(plix_dma_q *, void *, size_t len, int *n_bb)
{
	*n_bb = 0;
	if (len != sizeof(zarnik_desc_tunnel_response))
		abort();
	eng->responses++;
	return 0;
}

int e_flush_nowait(plix_dma_q *, plix_dma_completion *comp, int *n_bb)
{
	*n_bb = 0;
	eng->pending.push_back({false, nullptr, 0, 0, comp});
	return 0;
}

int e_progress_tx(plix_dma_q *q)
{
	int n = 0;
	while (!eng->pending.empty()) {
		Engine::Pending p = eng->pending.front();
		eng->pending.pop_front();
		int status = 0;
		if (p.local) {
			q->tx_available++;
			if (!in_guest(p.remote, p.len))
				status = 10;
			else if (p.write)
				memcpy(&eng->guest[p.remote - kGuestBase], p.local, p.len);
			else
				memcpy(p.local, &eng->guest[p.remote - kGuestBase], p.len);
		}
		if (p.comp && --p.comp->count == 0 && p.comp->func)
			p.comp->func(p.comp, status);
		n++;
	}
	return n;
}

int e_progress_rx(plix_dma_q *)
{
	return 0;
}

uint8_t flow_slot;

} // namespace

extern "C" {

int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **out)
{
	*out = reinterpret_cast<vnet_rss_flow_list *>(&flow_slot);
	return 0;
}

int __wrap_vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t,
					struct vnet_fs_dev_flow **out)
{
	*out = reinterpret_cast<vnet_fs_dev_flow *>(&flow_slot);
	return 0;
}

int __wrap_vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *rss)
{
	return rss->hash_key_len > sizeof(rss->hash_key) ? -22 : 0;
}

} // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	Engine e;
	eng = &e;
	plix_dma_q_ops ops = {};
	ops.mode = PLIX_DMA_Q_MODE_VERBS;
	ops.write = e_write;
	ops.read = e_read;
	ops.send_completion = e_send_completion;
	ops.flush_nowait = e_flush_nowait;
	ops.progress_tx = e_progress_tx;
	ops.progress_rx = e_progress_rx;
	plix_dma_q q = {};
	q.ops = &ops;
	q.tx_available = 64;
	q.tx_qsize = 64;
	q.tx_elem_size = 64;

	static std::vector<uint8_t> rdma(ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	static std::vector<zarnik_prov_vq_attr> records(ZARNIK_MAX_VQ_ATTRS);
	static std::vector<vnet_mac_table_entry> macs(VNET_MAC_TABLE_SIZE);
	static std::vector<vnet_vlan_table_entry> vlans(VNET_VLAN_TABLE_SIZE);
	std::fill(macs.begin(), macs.end(), vnet_mac_table_entry{});
	std::fill(vlans.begin(), vlans.end(), vnet_vlan_table_entry{});
	ibv_mr mr = {};
	uint8_t resp[8] = {};
	zarnik_prov_vq pvq = {};
	plix_virtio_net_device_attr attr = {};
	zarnik_device dev = {};

	attr.vattr.device_feature = attr.vattr.driver_feature =
		((data[0] & 1) ? 1ULL << ZARNIK_VIRTIO_F_RING_PACKED : 0) | ((data[0] & 2) ? 0x6 : 0);
	memcpy(&attr.max_queue_pairs, data + 1, 2);
	attr.hash_types = 0x1ff;
	attr.rss_max_key_size = 40;
	dev.rx_mode = (data[0] & 4) ? VNET_RX_MODE_PROMISC : 0;
	dev.status = ZARNIK_DEV_STARTED;
	dev.plix.dev_attr = &attr;
	dev.plix.vq_attr = records.data();
	dev.mac_table.entries = macs.data();
	dev.mac_table.table_size = VNET_MAC_TABLE_SIZE;
	dev.vlan_table.entries = vlans.data();
	dev.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
	pvq.idx = 4;
	dev.ctrl_vq.q = &pvq;
	dev.ctrl_vq.ctrl.dma = &q;
	dev.ctrl_vq.ctrl.sw.resp = resp;
	dev.ctrl_vq.ctrl.sw.rdma_buf = rdma.data();
	dev.ctrl_vq.ctrl.sw.rdma_buf_len = ZARNIK_CTRL_VQ_RDMA_BUF_LEN;
	dev.ctrl_vq.ctrl.sw.rdma_mr = &mr;
	q.uctx = &dev;

	size_t at = 3;
	const size_t mem = size - at < kGuestLen ? size - at : kGuestLen;
	memcpy(e.guest.data(), data + at, mem);
	at += mem;
	for (int n = 0; at < size && n < 64; n++) {
		size_t len = data[at++];
		if (len > size - at)
			len = size - at;
		if (len > sizeof(zarnik_desc_tunnel_request))
			len = sizeof(zarnik_desc_tunnel_request);
		zarnik_ctrl_vq_tunnel_handle_req(&q, data + at, uint32_t(len), 0);
		at += len;
	}
	/* What a command would have left waiting is freed with the queue. */
	free(dev.ctrl_vq.pending);
	return 0;
}
