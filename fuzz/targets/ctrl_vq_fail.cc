// Control-queue tunnel requests where things fail: the same receive callback
// zarnik_ctrl_vq_tunnel_handle_req() as the `ctrl_vq` target, on a DMA engine
// the input drives. It can refuse a chosen read or write post, the flush
// marker or the response send, complete a chosen transfer with an error, and
// deliver requests from inside its progress, so that they arrive while a
// command runs (the pending FIFO and its cap). Receive steering hands out one
// heap handle per rule set and can fail a chosen add or removal: a handle
// removed twice or unknown aborts, and so does one still installed at the end
// that the device no longer holds. With logging started the acknowledgement's
// ranges are marked dirty, each one checked to lie in what was written.
//
// Input: a 12-byte head, then 2048 bytes of guest memory at kGuestBase, then
// requests. Head: byte 0 bit 0 packed ring, bit 1 guest offloads, bit 2
// promiscuous, bit 3 logging started; bytes 1-2 max_queue_pairs; then the
// number (from 1; 0 for never) of the post refused (3), the flush marker
// refused (4), the response send refused (5), the transfer completed with an
// error (6), the steering add failed (7) and the steering removal failed (8);
// bytes 9-11 unused. A request: a u8 `how` (bit 0: delivered from inside the
// engine's next progress, bits 1-7 times 16 more copies of it so delivered),
// a u8 length (at most 108) and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include <infiniband/verbs.h>

#include "plix/plix_dma_q.h"
#include "plix/plix_virtio_dev.h"
#include "vnet_ctrl_vq/zarnik_ctrl_vq.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "zarnik_lm/zarnik_lm_ctrl.h"

#include "ctrl_vq_device.h"

namespace {

constexpr uint64_t kGuestBase = 0x100000;
constexpr size_t kGuestLen = 2048;
constexpr size_t kHead = 12;

struct Engine {
	struct Transfer {
		bool write;
		void *local;
		uint64_t remote;
		size_t len;
		plix_dma_completion *comp;
	};
	std::vector<uint8_t> guest = std::vector<uint8_t>(kGuestLen);
	std::vector<bool> written = std::vector<bool>(kGuestLen);
	std::deque<Transfer> transfers;
	std::deque<std::vector<uint8_t>> inbox; // requests the next progress delivers
	unsigned posts = 0, flushes = 0, sends = 0, done = 0;
	uint8_t refuse_post = 0, refuse_flush = 0, refuse_send = 0, fail_transfer = 0;
	bool delivering = false;
};

struct Steering {
	std::set<void *> live;
	unsigned adds = 0, removals = 0;
	uint8_t fail_add = 0, fail_remove = 0;
};

Engine *eng;
Steering *steer;

bool in_guest(uint64_t addr, size_t len)
{
	return addr >= kGuestBase && len <= kGuestLen && addr - kGuestBase <= kGuestLen - len;
}

int post(bool write, void *local, size_t len, uint64_t remote, plix_dma_completion *comp)
{
	if (++eng->posts == eng->refuse_post)
		return -5;
	eng->transfers.push_back({write, local, remote, len, comp});
	return 0;
}

int e_write(plix_dma_q *, void *src, size_t len, uint32_t, uint64_t dst, uint32_t, plix_dma_completion *comp)
{
	return post(true, src, len, dst, comp);
}

int e_read(plix_dma_q *, void *dst, size_t len, uint32_t, uint64_t src, uint32_t, plix_dma_completion *comp)
{
	return post(false, dst, len, src, comp);
}

int e_send_completion(plix_dma_q *, void *, size_t len, int *n_bb)
{
	*n_bb = 0;
	if (len != sizeof(zarnik_desc_tunnel_response))
		abort();
	return ++eng->sends == eng->refuse_send ? -5 : 0;
}

int e_flush_nowait(plix_dma_q *, plix_dma_completion *comp, int *n_bb)
{
	*n_bb = 0;
	if (++eng->flushes == eng->refuse_flush)
		return -5;
	eng->transfers.push_back({false, nullptr, 0, 0, comp});
	return 0;
}

int e_progress_tx(plix_dma_q *q)
{
	int n = 0;
	while (!eng->transfers.empty()) {
		Engine::Transfer t = eng->transfers.front();
		eng->transfers.pop_front();
		int status = 0;
		if (t.local) {
			q->tx_available++;
			if (!in_guest(t.remote, t.len) || ++eng->done == eng->fail_transfer) {
				status = 10;
			} else if (t.write) {
				memcpy(&eng->guest[t.remote - kGuestBase], t.local, t.len);
				for (size_t i = 0; i < t.len; i++)
					eng->written[t.remote - kGuestBase + i] = true;
			} else {
				memcpy(t.local, &eng->guest[t.remote - kGuestBase], t.len);
			}
		}
		if (t.comp && --t.comp->count == 0 && t.comp->func)
			t.comp->func(t.comp, status);
		n++;
	}
	return n;
}

// Requests that arrive while the queue progresses (inside a command's wait).
int e_progress_rx(plix_dma_q *q)
{
	if (eng->delivering)
		return 0;
	eng->delivering = true;
	int n = 0;
	while (!eng->inbox.empty()) {
		std::vector<uint8_t> r = std::move(eng->inbox.front());
		eng->inbox.pop_front();
		zarnik_ctrl_vq_tunnel_handle_req(q, r.data(), uint32_t(r.size()), 0);
		n++;
	}
	eng->delivering = false;
	return n;
}

template <typename Handle> int add_rule(Handle **out)
{
	if (++steer->adds == steer->fail_add)
		return -5;
	void *h = malloc(1);
	if (!h)
		return -12;
	steer->live.insert(h);
	*out = static_cast<Handle *>(h);
	return 0;
}

int remove_rule(void *h)
{
	if (!steer->live.count(h))
		abort(); /* removed twice, or never handed out */
	if (++steer->removals == steer->fail_remove)
		return -5;
	steer->live.erase(h);
	free(h);
	return 0;
}

// Every rule set still installed is one the device holds, and the other way
// round; then they go.
void check_tracked(const zarnik_device &dev)
{
	std::set<void *> held;
	if (dev.mac.dev_flow)
		held.insert(dev.mac.dev_flow);
	for (uint32_t i = 0; i < dev.mac_table.table_size; i++)
		if (dev.mac_table.entries[i].dev_flow)
			held.insert(dev.mac_table.entries[i].dev_flow);
	for (uint32_t i = 0; i < dev.vlan_table.table_size; i++)
		if (dev.vlan_table.entries[i].dev_flow)
			held.insert(dev.vlan_table.entries[i].dev_flow);
	for (void *h : steer->live)
		if (!held.count(h))
			abort(); /* installed, and no longer reachable */
	for (void *h : held)
		if (!steer->live.count(h))
			abort(); /* held, but removed */
	for (void *h : steer->live)
		free(h);
}

} // namespace

extern "C" {

int __wrap_vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **out)
{
	return add_rule(out);
}

int __wrap_vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *flow)
{
	return remove_rule(flow);
}

int __wrap_vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return 0;
}

int __wrap_vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t,
					struct vnet_fs_dev_flow **out)
{
	return add_rule(out);
}

int __wrap_vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *flow)
{
	return remove_rule(flow);
}

int __wrap_vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *rss)
{
	return rss->hash_key_len > sizeof(rss->hash_key) ? -22 : 0;
}

// The live-migration layer's marking: only ranges the acknowledgement wrote.
int zarnik_ctrl_vq_mark_dirty(struct zarnik_device *, void *, uint32_t, uint64_t addr, uint32_t len,
			      struct plix_zarnik_migration_log *)
{
	if (!in_guest(addr, len))
		abort();
	for (uint32_t i = 0; i < len; i++)
		if (!eng->written[addr - kGuestBase + i])
			abort();
	return 0;
}

} // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < kHead)
		return 0;
	Engine e;
	Steering s;
	eng = &e;
	steer = &s;
	e.refuse_post = data[3];
	e.refuse_flush = data[4];
	e.refuse_send = data[5];
	e.fail_transfer = data[6];
	s.fail_add = data[7];
	s.fail_remove = data[8];

	plix_dma_q_ops ops = {};
	ops.mode = PLIX_DMA_Q_MODE_VERBS;
	ops.write = e_write;
	ops.read = e_read;
	ops.send_completion = e_send_completion;
	ops.flush_nowait = e_flush_nowait;
	ops.progress_tx = e_progress_tx;
	ops.progress_rx = e_progress_rx;
	CtrlVqDevice d(data, &ops);
	/* The migration log the dirty marking is handed lives in the device
	 * data. */
	plix_virtio_net_device net = {};
	plix_device pdev = {};
	pdev.dd_data = &net;
	d.dev.plix.dev = &pdev;
	if (data[0] & 8)
		d.dev.status |= ZARNIK_DEV_LOGGING_STARTED;

	size_t at = kHead;
	const size_t mem = size - at < kGuestLen ? size - at : kGuestLen;
	memcpy(e.guest.data(), data + at, mem);
	at += mem;
	for (int n = 0; at + 2 <= size && n < 64; n++) {
		const uint8_t how = data[at++];
		size_t len = data[at++];
		if (len > size - at)
			len = size - at;
		if (len > sizeof(zarnik_desc_tunnel_request))
			len = sizeof(zarnik_desc_tunnel_request);
		std::vector<uint8_t> req(data + at, data + at + len);
		at += len;
		if (how & 1) {
			for (unsigned c = 0; c <= (how >> 1) * 16u; c++)
				e.inbox.push_back(req);
			continue;
		}
		zarnik_ctrl_vq_tunnel_handle_req(&d.q, req.data(), uint32_t(req.size()), 0);
	}
	/* The engine reports what it still holds (a flush that gave up left its
	 * transfers behind); requests still in the inbox are dropped. */
	e.inbox.clear();
	e_progress_tx(&d.q);
	if (d.dev.ctrl_vq.busy)
		abort();
	check_tracked(d.dev);
	return 0;
}
