// The host's virtio-net driver (qorsim_host/qorsim_host_net.h): split rings
// and buffers in the function's host memory, reached through their mapping
// with plain loads and stores; indexes published with release stores and
// read with acquire loads, as the device side does.
#include "qorsim_host/qorsim_host_net.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "vring_layout.h"

namespace {

// Drives a virtio-net function from the host: opening resets the device, agrees on features,
// builds the receive, transmit and control rings and reports the driver ready last. Sending copies
// a header and frame into a free slot's buffer and publishes it, and reaping the used ring gives
// slots back. Receiving copies frames out of used buffers and offers those buffers again in the
// same call. Ring indexes run freely over 16 bits and are reduced modulo the ring size only to
// address an entry. Nothing here locks, so callers must serialise calls on one ring.
constexpr uint16_t kDescNext = 1, kDescWrite = 2;
constexpr uint16_t kNoVector = 0xffff;

using qorsim_host_layout::VringDesc;

struct UsedElem {
	uint32_t id;
	uint32_t len;
};

// The header is copied as raw bytes in front of each frame, so its size is part of the buffer
// layout: frame data starts at byte 12.
static_assert(sizeof(qorsim_net_hdr) == 12);

// One split ring with a buffer per descriptor: descriptor i names buffer i.
struct Ring {
	uint16_t index = 0, size = 0, vector = kNoVector;
	uint32_t buf_len = 0;
	// The device is given these addresses in registers and descriptors; the pointers below reach
	// the same memory from this process.
	uint64_t g_desc = 0, g_avail = 0, g_used = 0, g_bufs = 0; // guest addresses
	VringDesc *desc = nullptr;
	uint16_t *avail = nullptr; // flags, idx, ring[size]
	uint8_t *used = nullptr;   // flags, idx, ring[size] of UsedElem
	uint8_t *bufs = nullptr;
	// Both wrap by themselves at 65536. They stay in step with the ring because its size is a
	// power of two: with size 256, index 65535 uses entry 255 and the next index, 0, uses entry 0.
	uint16_t avail_idx = 0, last_used = 0;
	std::vector<uint16_t> free; // transmit: slots not in flight
	uint16_t unkicked = 0;      // receive: buffers given back since the last notification
	uint16_t next_desc = 0;     // control: descriptors are taken in turn from here

	// The acquire load keeps reads of used entries and buffers from moving ahead of the index that
	// announces them.
	uint16_t used_idx() const { return __atomic_load_n(reinterpret_cast<const uint16_t *>(used + 2), __ATOMIC_ACQUIRE); }
	// Takes a free-running index: with size 256, i = 258 reads entry 2, at byte 4 + 16 = 20.
	UsedElem used_at(uint16_t i) const
	{
		UsedElem e;
		memcpy(&e, used + 4 + 8 * size_t(i % size), sizeof(e));
		return e;
	}
	// The descriptor must be filled in before this call, because the release store of the index
	// lets the device follow the new entry. Elements 0 and 1 are flags and index, so entries start
	// at element 2.
	void publish(uint16_t head)
	{
		avail[2 + avail_idx % size] = head;
		avail_idx++;
		__atomic_store_n(&avail[1], avail_idx, __ATOMIC_RELEASE);
	}
	uint8_t *buf(uint16_t i) { return bufs + size_t(i) * buf_len; }
};

} // namespace

struct qorsim_host_net {
	qorsim_host *host = nullptr;
	uint16_t vhca = 0;
	uint64_t features = 0;
	uint16_t pairs = 0;
	std::vector<Ring> rx, tx;
	// Null unless the control queue was negotiated.
	std::unique_ptr<Ring> ctrl;
	// Guest addresses from alloc_ptr, oldest first; close frees them all, and a finished control
	// command removes the last one.
	std::vector<uint64_t> allocs;
};

namespace {

int alloc_ptr(qorsim_host_net *n, size_t len, uint64_t &addr, void *&ptr)
{
	if (int ret = qorsim_host_mem_alloc(n->host, n->vhca, len, &addr))
		return ret;
	// Recorded before the mapping is tried, so that a failed mapping still leaves the memory for
	// close to free.
	n->allocs.push_back(addr);
	if (int ret = qorsim_host_mem_ptr(n->host, n->vhca, addr, len, &ptr))
		return ret;
	// A zeroed used ring has index 0, equal to last_used, so a new ring reads as empty.
	memset(ptr, 0, len);
	return 0;
}

// Allocates the ring areas and buffers, then programs the queue's registers. On failure nothing is
// undone here: the addresses are in allocs, and the caller closes the driver.
int ring_init(qorsim_host_net *n, Ring &r, uint16_t index, uint16_t size, uint32_t buf_len, uint16_t vector)
{
	r.index = index;
	r.size = size;
	r.buf_len = buf_len;
	r.vector = vector;
	void *p = nullptr;
	if (int ret = alloc_ptr(n, 16u * size, r.g_desc, p))
		return ret;
	r.desc = static_cast<VringDesc *>(p);
	// Four bytes of flags and index, two per entry, two for the trailing event field: 518 bytes
	// for size 256.
	if (int ret = alloc_ptr(n, 6u + 2u * size, r.g_avail, p))
		return ret;
	r.avail = static_cast<uint16_t *>(p);
	if (int ret = alloc_ptr(n, 6u + 8u * size, r.g_used, p))
		return ret;
	r.used = static_cast<uint8_t *>(p);
	// The control ring passes 0, since each command brings its own block.
	if (buf_len) {
		if (int ret = alloc_ptr(n, size_t(size) * buf_len, r.g_bufs, p))
			return ret;
		r.bufs = static_cast<uint8_t *>(p);
	}
	// Written in this order: enable comes last, when size, addresses and vector are already in
	// place.
	const struct {
		qorsim_host_reg reg;
		uint64_t v;
	} writes[] = {
		{QORSIM_HOST_REG_QUEUE_SIZE, size},     {QORSIM_HOST_REG_QUEUE_DESC, r.g_desc},
		{QORSIM_HOST_REG_QUEUE_DRIVER, r.g_avail}, {QORSIM_HOST_REG_QUEUE_DEVICE, r.g_used},
		{QORSIM_HOST_REG_QUEUE_MSIX_VECTOR, vector}, {QORSIM_HOST_REG_QUEUE_ENABLE, 1},
	};
	for (const auto &w : writes)
		if (int ret = qorsim_host_write_reg(n->host, n->vhca, w.reg, index, w.v))
			return ret;
	return 0;
}

// Every receive buffer posted, one descriptor each.
void rx_post_all(Ring &r)
{
	for (uint16_t i = 0; i < r.size; i++) {
		r.desc[i] = {r.g_bufs + uint64_t(i) * r.buf_len, r.buf_len, kDescWrite, 0};
		r.publish(i);
	}
}

void tx_init(Ring &r)
{
	r.free.clear();
	// The test compares before it decrements, so the body sees size - 1 down to 0. Slot 0 ends up
	// at the back, where send takes it first.
	for (uint16_t i = r.size; i-- > 0;)
		r.free.push_back(i);
}

bool pow2(uint32_t v)
{
	// A power of two has one bit set, which v - 1 lacks: 8 & 7 is 0, while 12 & 11 is 8. Zero
	// needs its own test.
	return v && !(v & (v - 1));
}

int set_status(qorsim_host_net *n, uint8_t status)
{
	// The register is written whole, so each caller repeats the bits set earlier along with the
	// new one.
	return qorsim_host_write_reg(n->host, n->vhca, QORSIM_HOST_REG_DEVICE_STATUS, 0, status);
}

// Waits until the function's owner completed the reset asked for.
int reset_wait(qorsim_host *host, uint16_t vhca_id, uint32_t ms)
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		qorsim_host_regs regs{};
		size_t nq = 0;
		if (int ret = qorsim_host_read_regs(host, vhca_id, &regs, nullptr, 0, &nq))
			return ret;
		if (!regs.reset && regs.device_status == 0)
			return 0;
		// Tested after the registers, so the state is looked at once even when ms is 0.
		if (std::chrono::steady_clock::now() > end)
			return -ETIMEDOUT;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
}

} // namespace

// Frames each way through an open driver (qorsim_host_net_exchange).
namespace {

using Frame = std::vector<uint8_t>;

constexpr uint64_t kPeerMac = 0x02000000feedULL;

// Frame `i` of a run: IPv4/UDP from `src` to `dst`, 128 bytes, its number
// in the last four.
Frame frame(uint64_t dst, uint64_t src, uint32_t i)
{
	Frame f(128, 0);
	for (int b = 0; b < 6; b++) {
		// Highest byte first: b = 0 shifts by 40, b = 5 by 0.
		f[size_t(b)] = uint8_t(dst >> (40 - 8 * b));
		f[size_t(6 + b)] = uint8_t(src >> (40 - 8 * b));
	}
	// The IPv4 length 114 is 128 less the 14-byte Ethernet header, and the UDP length 94 is that
	// less 20. The source port carries the low 12 bits of the number: i = 0x123 gives 0x1123.
	const uint8_t l3[] = {0x08, 0x00, 0x45, 0, 0, 114, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
			      uint8_t(0x10 | (i >> 8 & 0xf)), uint8_t(i), 0x12, 0xb5, 0, 94};
	memcpy(&f[12], l3, sizeof(l3));
	memcpy(&f[f.size() - 4], &i, 4);
	return f;
}

// Calls `step` until it says done or `limit` passes: whether it did.
template <class F> bool within(std::chrono::milliseconds limit, F step)
{
	const auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		// Runs before the clock is checked, so `step` gets one try even with a limit of 0.
		if (step())
			return true;
		if (std::chrono::steady_clock::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

// Takes the frames the wire kept, comparing each with the next of `sent`:
// those that came off it byte for byte, in order, add to `*matched`;
// `*taken` gets the number of frames taken.
int wire_take(qorsim_host *h, const char *device, const std::vector<Frame> &sent, unsigned *matched,
	      uint32_t *taken)
{
	std::vector<uint8_t> buf(1u << 20);
	size_t used = 0;
	if (int ret = qorsim_host_wire_read(h, device, buf.data(), buf.size(), taken, &used, nullptr))
		return ret;
	// The buffer holds records of a 4-byte length and then the frame; a record that would run past
	// `used` ends the walk.
	for (size_t at = 0; at + 4 <= used;) {
		uint32_t len = 0;
		memcpy(&len, buf.data() + at, 4);
		if (len > used - at - 4)
			break;
		const uint8_t *f = buf.data() + at + 4;
		// `*matched` is also the index of the frame expected next. Other frames are passed over
		// without moving it, so after a lost frame the later ones no longer count.
		if (*matched < sent.size() && len == sent[*matched].size() && !memcmp(f, sent[*matched].data(), len))
			++*matched;
		at += 4 + len;
	}
	return 0;
}

} // namespace

extern "C" {

// Follows the virtio start order: reset, acknowledge, features, queues, DRIVER_OK. Once rings are
// being built, errors go through close, which gives the guest memory back. `*out` is set only on
// success.
int qorsim_host_net_open(struct qorsim_host *host, uint16_t vhca_id, const struct qorsim_host_net_cfg *cfg,
			 struct qorsim_host_net **out)
{
	// The buffers must hold the header at least: send subtracts its size from buf_len in unsigned
	// arithmetic, which would wrap for a smaller buffer.
	if (!host || !cfg || !out || !pow2(cfg->queue_size) || cfg->rx_buf_len < sizeof(qorsim_net_hdr) ||
	    cfg->tx_buf_len < sizeof(qorsim_net_hdr) || !cfg->pairs)
		return -EINVAL;
	auto n = std::make_unique<qorsim_host_net>();
	n->host = host;
	n->vhca = vhca_id;
	int ret = qorsim_host_reset_device(host, vhca_id);
	qorsim_host_regs regs{};
	size_t nq = 0;
	if (!ret && cfg->reset_wait_ms)
		ret = reset_wait(host, vhca_id, cfg->reset_wait_ms);
	if (!ret)
		ret = qorsim_host_read_regs(host, vhca_id, &regs, nullptr, 0, &nq);
	if (!ret)
		ret = set_status(n.get(), QORSIM_STATUS_ACKNOWLEDGE | QORSIM_STATUS_DRIVER);
	// Only bits that are both asked for and offered remain; later code tests this result, not the
	// request.
	n->features = cfg->features & regs.device_feature;
	if (!ret)
		ret = qorsim_host_write_reg(host, vhca_id, QORSIM_HOST_REG_DRIVER_FEATURE, 0, n->features);
	if (!ret)
		ret = set_status(n.get(), QORSIM_STATUS_ACKNOWLEDGE | QORSIM_STATUS_DRIVER | QORSIM_STATUS_FEATURES_OK);
	// The device refuses a feature set by leaving FEATURES_OK clear, so the status has to be read
	// back. The same read supplies the queue limits used below.
	if (!ret)
		ret = qorsim_host_read_regs(host, vhca_id, &regs, nullptr, 0, &nq);
	if (ret)
		return ret;
	if (!(regs.device_status & QORSIM_STATUS_FEATURES_OK))
		return -ENOTSUP;
	if (cfg->queue_size > regs.max_queue_size)
		return -EINVAL;
	const bool mq = n->features & (1ull << QORSIM_NET_F_MQ);
	// The device's own pair count, kept apart from the number opened because the control queue's
	// index depends on it.
	const uint16_t dev_pairs = mq ? regs.max_virtqueue_pairs : 1;
	n->pairs = std::min<uint16_t>(cfg->pairs, dev_pairs ? dev_pairs : 1);
	n->rx.resize(n->pairs);
	n->tx.resize(n->pairs);
	/* Vector 0 for configuration changes, then one per queue. */
	uint16_t vector = 1;
	for (uint16_t p = 0; p < n->pairs && !ret; p++) {
		// Receive queues are even and transmit queues odd: pair 1 has queues 2 and 3 with vectors
		// 3 and 4.
		ret = ring_init(n.get(), n->rx[p], uint16_t(2 * p), cfg->queue_size, cfg->rx_buf_len, vector++);
		if (!ret)
			ret = ring_init(n.get(), n->tx[p], uint16_t(2 * p + 1), cfg->queue_size, cfg->tx_buf_len, vector++);
	}
	if (!ret && (n->features & (1ull << QORSIM_NET_F_CTRL_VQ))) {
		n->ctrl = std::make_unique<Ring>();
		// The control queue comes after all pairs the device has, not just the opened ones: with 4
		// device pairs it is queue 8 even if one pair is in use.
		ret = ring_init(n.get(), *n->ctrl, uint16_t(2 * dev_pairs), 64, 0, vector++);
	}
	if (!ret)
		ret = qorsim_host_write_reg(host, vhca_id, QORSIM_HOST_REG_MSIX_CONFIG, 0, 0);
	if (ret) {
		// close deletes the struct itself, so ownership must leave the unique_ptr first or it
		// would be deleted twice.
		qorsim_host_net_close(n.release());
		return ret;
	}
	// Receive buffers are published before DRIVER_OK, so the device finds room as soon as it
	// starts.
	for (uint16_t p = 0; p < n->pairs; p++) {
		rx_post_all(n->rx[p]);
		tx_init(n->tx[p]);
	}
	ret = set_status(n.get(), QORSIM_STATUS_ACKNOWLEDGE | QORSIM_STATUS_DRIVER | QORSIM_STATUS_FEATURES_OK |
					  QORSIM_STATUS_DRIVER_OK);
	if (ret) {
		qorsim_host_net_close(n.release());
		return ret;
	}
	*out = n.release();
	return 0;
}

void qorsim_host_net_close(struct qorsim_host_net *net)
{
	if (!net)
		return;
	(void)qorsim_host_reset_device(net->host, net->vhca);
	// Freed only after the reset has been requested, since the device may use the rings and
	// buffers until then.
	for (uint64_t a : net->allocs)
		qorsim_host_mem_free(net->host, net->vhca, a);
	delete net;
}

uint64_t qorsim_host_net_features(const struct qorsim_host_net *net)
{
	return net ? net->features : 0;
}

uint16_t qorsim_host_net_pairs(const struct qorsim_host_net *net)
{
	return net ? net->pairs : 0;
}

uint16_t qorsim_host_net_queue(const struct qorsim_host_net *net, uint16_t pair, bool tx)
{
	if (!net || pair >= net->pairs)
		return kNoVector;
	return tx ? net->tx[pair].index : net->rx[pair].index;
}

uint16_t qorsim_host_net_vector(const struct qorsim_host_net *net, uint16_t queue)
{
	if (!net)
		return kNoVector;
	// Searches the opened rings only, so a queue the device has but this driver did not open also
	// gives kNoVector.
	for (uint16_t p = 0; p < net->pairs; p++) {
		if (net->rx[p].index == queue)
			return net->rx[p].vector;
		if (net->tx[p].index == queue)
			return net->tx[p].vector;
	}
	return net->ctrl && net->ctrl->index == queue ? net->ctrl->vector : kNoVector;
}

int qorsim_host_net_kick(struct qorsim_host_net *net, uint16_t queue)
{
	if (!net)
		return -EINVAL;
	return qorsim_host_kick(net->host, net->vhca, queue);
}

int qorsim_host_net_tx_reap(struct qorsim_host_net *net, uint16_t pair)
{
	if (!net || pair >= net->pairs)
		return -EINVAL;
	Ring &r = net->tx[pair];
	// Read once: slots completed while the loop runs wait for the next call.
	const uint16_t end = r.used_idx();
	int n = 0;
	// Tests for inequality, not order, because the indexes wrap: last_used 65534 and end 1 make
	// three rounds.
	for (; r.last_used != end; r.last_used++, n++) {
		const UsedElem e = r.used_at(r.last_used);
		// The id comes from the device and will later pick a descriptor and buffer. A full free
		// list means more completions than sends. On this error last_used stays on the bad entry.
		if (e.id >= r.size || r.free.size() >= r.size)
			return -EPROTO;
		r.free.push_back(uint16_t(e.id));
	}
	return n;
}

// A null `hdr` sends a zeroed header. With `kick` false several frames can be queued and announced
// by one later kick. Returns -EAGAIN if all slots are still in flight after a reap.
int qorsim_host_net_send(struct qorsim_host_net *net, uint16_t pair, const struct qorsim_net_hdr *hdr,
			 const void *frame, size_t len, bool kick)
{
	if (!net || pair >= net->pairs || (!frame && len))
		return -EINVAL;
	Ring &r = net->tx[pair];
	if (len > r.buf_len - sizeof(qorsim_net_hdr))
		return -EMSGSIZE;
	if (r.free.empty()) {
		int n = qorsim_host_net_tx_reap(net, pair);
		if (n < 0)
			return n;
		if (r.free.empty())
			return -EAGAIN;
	}
	const uint16_t slot = r.free.back();
	r.free.pop_back();
	uint8_t *b = r.buf(slot);
	const qorsim_net_hdr zero{};
	memcpy(b, hdr ? hdr : &zero, sizeof(zero));
	if (len)
		memcpy(b + sizeof(zero), frame, len);
	// Header and frame lie back to back in one device-readable descriptor: a 128-byte frame gives
	// length 140.
	r.desc[slot] = {r.g_bufs + uint64_t(slot) * r.buf_len, uint32_t(sizeof(zero) + len), 0, 0};
	r.publish(slot);
	// The frame is already published here, so a kick error does not take it back; sending it again
	// would queue it twice.
	return kick ? qorsim_host_kick(net->host, net->vhca, r.index) : 0;
}

// Delivers one whole frame, which may span several buffers. -EAGAIN and -EPROTO leave the ring as
// it was, though `buf` may be partly written; -EMSGSIZE has consumed the frame.
int qorsim_host_net_recv(struct qorsim_host_net *net, uint16_t pair, void *buf, size_t cap, size_t *len,
			 struct qorsim_net_hdr *hdr)
{
	if (!net || pair >= net->pairs || (!buf && cap))
		return -EINVAL;
	Ring &r = net->rx[pair];
	const uint16_t end = r.used_idx();
	if (r.last_used == end)
		return -EAGAIN;
	UsedElem e = r.used_at(r.last_used);
	if (e.id >= r.size || e.len > r.buf_len || e.len < sizeof(qorsim_net_hdr))
		return -EPROTO;
	qorsim_net_hdr h;
	memcpy(&h, r.buf(uint16_t(e.id)), sizeof(h));
	const bool mrg = net->features & (1ull << QORSIM_NET_F_MRG_RXBUF);
	// With mergeable buffers the first header says how many used entries form the frame. With
	// 2048-byte buffers, a 3000-byte frame can arrive as 2036 bytes after the header and then 964.
	const uint16_t nbufs = mrg ? h.num_buffers : 1;
	// The cast keeps the distance right across the wrap: end 1 and last_used 65535 are 2 apart.
	if (!nbufs || uint16_t(end - r.last_used) < nbufs)
		return nbufs ? -EAGAIN : -EPROTO; /* the rest is not used yet */
	size_t at = 0;
	bool fits = true;
	for (uint16_t k = 0; k < nbufs; k++) {
		e = r.used_at(uint16_t(r.last_used + k));
		if (e.id >= r.size || e.len > r.buf_len)
			return -EPROTO;
		const size_t skip = k == 0 ? sizeof(h) : 0;
		if (e.len < skip)
			return -EPROTO;
		const size_t piece = e.len - skip;
		// After an overflow the walk still goes on, because the remaining entries need checking
		// before the whole frame is given back.
		if (at + piece > cap)
			fits = false;
		else if (piece)
			memcpy(static_cast<uint8_t *>(buf) + at, r.buf(uint16_t(e.id)) + skip, piece);
		at += piece;
	}
	/* The buffers go back to the device. */
	for (uint16_t k = 0; k < nbufs; k++) {
		e = r.used_at(r.last_used);
		r.last_used++;
		// The buffer is offered again under its own descriptor, which keeps descriptor i naming
		// buffer i.
		r.desc[e.id] = {r.g_bufs + uint64_t(e.id) * r.buf_len, r.buf_len, kDescWrite, 0};
		r.publish(uint16_t(e.id));
		r.unkicked++;
	}
	// Notifications are batched: a ring of 256 kicks once 64 buffers have gone back, a ring of 4
	// or fewer after each frame.
	if (r.unkicked >= std::max<uint16_t>(1, r.size / 4)) {
		r.unkicked = 0;
		qorsim_host_kick(net->host, net->vhca, r.index);
	}
	if (!fits)
		return -EMSGSIZE;
	if (len)
		*len = at;
	if (hdr)
		*hdr = h;
	return 0;
}

// Sends one command and polls for its completion. A return of 0 means the device used the command;
// its verdict is in `*ack`.
int qorsim_host_net_ctrl(struct qorsim_host_net *net, uint8_t cls, uint8_t cmd, const void *data, size_t len,
			 unsigned timeout_ms, uint8_t *ack)
{
	if (!net || (!data && len))
		return -EINVAL;
	if (!net->ctrl)
		return -ENOTSUP;
	Ring &r = *net->ctrl;
	/* One command at a time: header, data, ack in one block. */
	const size_t bytes = 2 + len + 1;
	uint64_t g = 0;
	void *p = nullptr;
	if (int ret = alloc_ptr(net, bytes, g, p))
		return ret;
	auto *b = static_cast<uint8_t *>(p);
	b[0] = cls;
	b[1] = cmd;
	if (len)
		memcpy(b + 2, data, len);
	// The block starts zeroed, and 0 is virtio's code for success; the preset keeps an unwritten
	// ack from reading as one.
	b[2 + len] = 0xff;
	const uint16_t head = r.next_desc, d1 = uint16_t((head + 1) % r.size), d2 = uint16_t((head + 2) % r.size);
	// Device-readable parts must come before writable ones, so the ack is last and alone has the
	// write flag. Without data the chain is one descriptor shorter.
	if (len) {
		r.desc[head] = {g, 2, kDescNext, d1};
		r.desc[d1] = {g + 2, uint32_t(len), kDescNext, d2};
		r.desc[d2] = {g + 2 + len, 1, kDescWrite, 0};
	} else {
		r.desc[head] = {g, 2, kDescNext, d1};
		r.desc[d1] = {g + 2, 1, kDescWrite, 0};
	}
	// Moves by three even for a two-descriptor command; with size 64, head 63 is followed by 2.
	r.next_desc = uint16_t((head + 3) % r.size);
	r.publish(head);
	int ret = qorsim_host_kick(net->host, net->vhca, r.index);
	const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!ret && r.used_idx() == r.last_used) {
		if (std::chrono::steady_clock::now() >= until) {
			ret = -ETIMEDOUT;
			break;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	if (!ret) {
		r.last_used++;
		if (ack)
			*ack = __atomic_load_n(&b[2 + len], __ATOMIC_ACQUIRE);
	}
	/* A command the device did not use keeps its block until the close. */
	if (!ret) {
		qorsim_host_mem_free(net->host, net->vhca, g);
		// This command's address was pushed last, so it is the one removed.
		net->allocs.pop_back();
	}
	return ret;
}

int qorsim_host_net_interrupts(struct qorsim_host_net *net, uint16_t queue, uint64_t *count)
{
	const uint16_t v = qorsim_host_net_vector(net, queue);
	// A null `net` also ends here, as the lookup answers kNoVector for it.
	if (v == kNoVector || !count)
		return -EINVAL;
	return qorsim_host_msix_count(net->host, net->vhca, v, count);
}

// Sends n frames to the wire and then n back, all on pair 0, counting those that arrive intact and
// in order. Running out of time can still return 0, so the caller must compare both counts with n.
int qorsim_host_net_exchange(struct qorsim_host_net *net, const char *device, uint64_t mac, unsigned n,
			     unsigned wait_ms, unsigned *to_wire, unsigned *to_host)
{
	*to_wire = *to_host = 0;
	if (!net || !device || n == 0 || n > QORSIM_NET_EXCHANGE_MAX)
		return -EINVAL;
	qorsim_host *h = net->host;
	const std::chrono::milliseconds bound(wait_ms);
	mac &= 0xffffffffffffULL;
	std::vector<Frame> out, in;
	for (uint32_t i = 0; i < n; i++) {
		out.push_back(frame(kPeerMac, mac, i));
		in.push_back(frame(mac, kPeerMac, i));
	}

	/* Frames already on the wire are not this run's (it keeps 65536 at most). */
	const std::vector<Frame> none;
	unsigned ignored = 0;
	uint32_t taken = 1;
	// Ends at the first read that takes nothing; the bound stops it if other traffic keeps coming.
	for (int i = 0; i < 1024 && taken; i++)
		if (int ret = wire_take(h, device, none, &ignored, &taken))
			return ret;

	/* Out: the frames wait in the transmit ring until the card has a queue
	 * on it, which the first kick that does not fail finds. */
	int ret = 0;
	// A full ring is retried only while reaping frees slots; otherwise -EAGAIN ends both loops and
	// is returned below.
	for (uint32_t i = 0; i < n && !ret; i++)
		while ((ret = qorsim_host_net_send(net, 0, nullptr, out[i].data(), out[i].size(), false)) == -EAGAIN &&
		       qorsim_host_net_tx_reap(net, 0) > 0) {
		}
	const uint16_t txq = qorsim_host_net_queue(net, 0, true);
	// Any result but -ENOENT ends the wait, other errors included.
	if (!ret)
		within(bound, [&] { return (ret = qorsim_host_net_kick(net, txq)) != -ENOENT; });
	if (!ret)
		within(bound, [&] { return (ret = wire_take(h, device, out, to_wire, &taken)) || *to_wire == n; });
	if (ret)
		return ret;
	(void)qorsim_host_net_tx_reap(net, 0);

	/* In: the steering rule for the MAC comes with the data path's start;
	 * the first frame goes on the wire until a queue takes it. */
	uint32_t queued = 0;
	// The probe is frame 0 of the run itself, so the burst below starts at frame 1.
	within(bound, [&] {
		const void *p = in[0].data();
		const size_t len = in[0].size();
		return (ret = qorsim_host_wire_burst(h, device, &p, &len, 1, nullptr, &queued)) || queued == 1;
	});
	if (!ret && queued == 1 && n > 1) {
		std::vector<const void *> ptrs;
		std::vector<size_t> lens;
		for (size_t i = 1; i < n; i++) {
			ptrs.push_back(in[i].data());
			lens.push_back(in[i].size());
		}
		ret = qorsim_host_wire_burst(h, device, ptrs.data(), lens.data(), n - 1, nullptr, nullptr);
	}
	if (ret || queued != 1)
		return ret;
	std::vector<uint8_t> buf(2048);
	within(bound, [&] {
		size_t len = 0;
		while (*to_host < n && (ret = qorsim_host_net_recv(net, 0, buf.data(), buf.size(), &len, nullptr)) == 0)
			if (len == in[*to_host].size() && !memcmp(buf.data(), in[*to_host].data(), len))
				++*to_host;
		// An empty ring only ends this round of draining; cleared to 0, it lets the polling go on
		// until the limit.
		if (ret == -EAGAIN)
			ret = 0;
		return ret || *to_host == n;
	});
	return ret;
}

} // extern "C"
