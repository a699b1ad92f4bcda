// Ethernet-frame hardware virtio queues carrying frames, on a card of each
// test's own: the host's virtio-net driver (platform/host) brings the static
// PF up and lays out its rings; the test then creates the queue objects on
// those rings with firmware commands as a hardware-queue provider does (the
// emulation library's queue calls), a TIS for the transmit queues and
// receive steering to the receive queues (direct TIRs, or an RQ table of
// virtio queues behind a hashing TIR). Frames put on the device's wire reach
// the receive rings; frames the driver sends leave on the wire, where the
// test reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "eth_card.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host_net.h"
#include "qorsim_host/qorsim_host_virtq.h"

namespace {

constexpr const char *kDevice = qorsim_test::kEthDevice;
constexpr uint64_t bit(unsigned n) { return 1ull << n; }
constexpr uint64_t kFeatures = bit(QORSIM_F_VERSION_1) | bit(QORSIM_NET_F_CSUM) | bit(QORSIM_NET_F_GUEST_CSUM) |
			       bit(QORSIM_NET_F_HOST_TSO4) | bit(QORSIM_NET_F_HOST_TSO6) | bit(QORSIM_NET_F_MQ);
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t kMulticast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07};
constexpr uint8_t kOtherMulticast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x08};

// ---- Frames, and an independent checksum to check them by ----

uint16_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
	for (size_t i = 0; i < n; i++)
		s += (i & 1) ? p[i] : uint32_t(p[i]) << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return uint16_t(s);
}

void put16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

uint16_t get16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

uint32_t get32(const uint8_t *p)
{
	return uint32_t(get16(p)) << 16 | get16(p + 2);
}

// The pseudo-header sum of an IPv4 (ip at 14) or IPv6 L4 segment.
uint16_t pseudo(const std::vector<uint8_t> &f, bool v6, uint8_t proto, size_t l4_len)
{
	uint8_t ph[40] = {};
	size_t n;
	if (v6) {
		memcpy(ph, &f[14 + 8], 32);
		n = 32;
	} else {
		memcpy(ph, &f[14 + 12], 8);
		n = 8;
	}
	uint32_t s = sum16(ph, n);
	s += proto + uint32_t(l4_len);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return uint16_t(s);
}

// An IPv4 UDP frame to `dst` with valid checksums, `payload` bytes long.
std::vector<uint8_t> udp4(const uint8_t dst[6], size_t payload, uint32_t src_ip = 0x0a000001,
			  uint16_t sport = 1000, uint16_t dport = 2000)
{
	std::vector<uint8_t> f(14 + 20 + 8 + payload);
	memcpy(&f[0], dst, 6);
	const uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x99};
	memcpy(&f[6], src, 6);
	put16(&f[12], 0x0800);
	uint8_t *ip = &f[14];
	ip[0] = 0x45;
	put16(ip + 2, uint16_t(20 + 8 + payload));
	ip[8] = 64;
	ip[9] = 17;
	put16(ip + 12, uint16_t(src_ip >> 16));
	put16(ip + 14, uint16_t(src_ip));
	put16(ip + 16, 0x0a00);
	put16(ip + 18, 0x0002);
	put16(ip + 10, uint16_t(~sum16(ip, 20)));
	uint8_t *udp = ip + 20;
	put16(udp, sport);
	put16(udp + 2, dport);
	put16(udp + 4, uint16_t(8 + payload));
	for (size_t i = 0; i < payload; i++)
		udp[8 + i] = uint8_t(i * 7 + 3);
	put16(udp + 6, uint16_t(~sum16(udp, 8 + payload, pseudo(f, false, 17, 8 + payload))));
	return f;
}

// A TCP frame over IPv4 or IPv6 with `payload` bytes and zero checksums (a
// segmentation frame as a driver hands it over).
std::vector<uint8_t> tcp_frame(bool v6, size_t payload, uint8_t flags)
{
	const size_t l3 = v6 ? 40 : 20;
	std::vector<uint8_t> f(14 + l3 + 20 + payload);
	memcpy(&f[0], kMac, 6);
	f[11] = 0x77;
	put16(&f[12], v6 ? 0x86dd : 0x0800);
	uint8_t *ip = &f[14];
	if (v6) {
		ip[0] = 0x60;
		put16(ip + 4, uint16_t(20 + payload));
		ip[6] = 6;
		ip[7] = 64;
		ip[8 + 15] = 1;
		ip[24 + 15] = 2;
	} else {
		ip[0] = 0x45;
		put16(ip + 2, uint16_t(20 + 20 + payload));
		put16(ip + 4, 0x1000);
		ip[8] = 64;
		ip[9] = 6;
		put16(ip + 12, 0x0a00);
		put16(ip + 14, 1);
		put16(ip + 16, 0x0a00);
		put16(ip + 18, 2);
	}
	uint8_t *tcp = ip + l3;
	put16(tcp, 4000);
	put16(tcp + 2, 80);
	tcp[4] = 0x10; /* sequence 0x10000000 */
	tcp[12] = 5 << 4;
	tcp[13] = flags;
	for (size_t i = 0; i < payload; i++)
		tcp[20 + i] = uint8_t(i % 251);
	return f;
}

// Toeplitz hash of `in` under `key`, as RSS defines it.
uint32_t toeplitz(const uint8_t *key, const uint8_t *in, size_t n)
{
	uint32_t r = 0;
	uint32_t window = get32(key);
	for (size_t i = 0; i < n; i++)
		for (int b = 7; b >= 0; b--) {
			if (in[i] & (1u << b))
				r ^= window;
			const size_t kb = i * 8 + size_t(7 - b) + 32; /* the key bit shifted in next */
			window = window << 1 | ((key[kb / 8] >> (7 - kb % 8)) & 1);
		}
	return r;
}

// ---- The fixture ----

using qorsim_test::EthQueue;
using QueueObj = EthQueue;

class EthQueues : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(card_.start()) << card_.error();
		host_ = card_.host();
	}

	// The driver up with `pairs` queue pairs of `size` entries.
	void open(uint16_t pairs, uint16_t size = 64, uint64_t features = kFeatures, uint32_t rx_buf = 2048)
	{
		ASSERT_EQ(card_.open(features, pairs, size, rx_buf), 0);
		net_ = card_.net();
		ASSERT_EQ(qorsim_host_net_pairs(net_), pairs);
	}

	QueueObj &create(uint16_t idx, bool ready = true)
	{
		QueueObj *q = card_.create(idx, ready);
		EXPECT_NE(q, nullptr);
		return q ? *q : dummy_;
	}

	QueueObj &create_on(uint16_t idx, uint16_t size, uint64_t desc, uint64_t driver, uint64_t device,
			    uint16_t vector, uint64_t features)
	{
		QueueObj *q = card_.create_on(idx, size, desc, driver, device, vector, features);
		EXPECT_NE(q, nullptr);
		return q ? *q : dummy_;
	}

	void make_ready(QueueObj &o) { EXPECT_TRUE(card_.make_ready(o)); }
	qor5dv_devx_obj *direct_tir(uint32_t qid) { return last_ = card_.direct_tir(qid); }
	qor5dv_devx_obj *rss_tir(const std::vector<uint32_t> &qids, const uint8_t key[40])
	{
		return last_ = card_.rss_tir(qids, key);
	}
	qor5dv_devx_obj *last_obj() { return last_; }
	void steer(const uint8_t *dmac, qor5dv_devx_obj *tir) { ASSERT_TRUE(card_.steer(dmac, tir)); }

	qorsim_host_virtq_stats stats(const QueueObj &o)
	{
		qorsim_host_virtq_stats s{};
		EXPECT_EQ(qorsim_host_virtq_stats_get(host_, o.id(), &s), 0);
		return s;
	}

	plix_virtio_queue_counters_attr counters(const QueueObj &o)
	{
		plix_virtio_queue_counters_attr c{};
		EXPECT_EQ(plix_virtio_query_queue_counters(o.q.ctrs_obj, &c), 0);
		return c;
	}

	// Waits (up to 5 s) until `done` holds.
	static bool wait_for(const std::function<bool()> &done)
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (!done()) {
			if (std::chrono::steady_clock::now() > until)
				return false;
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
		return true;
	}

	bool inject(const std::vector<uint8_t> &f)
	{
		uint32_t rqn = 0;
		return qorsim_host_wire_inject(host_, kDevice, f.data(), f.size(), &rqn) == 0;
	}

	// Waits for the next frame of `pair`.
	bool recv(uint16_t pair, std::vector<uint8_t> &f, qorsim_net_hdr &h)
	{
		f.assign(9216, 0);
		size_t len = 0;
		int ret = -EAGAIN;
		wait_for([&] { return (ret = qorsim_host_net_recv(net_, pair, f.data(), f.size(), &len, &h)) != -EAGAIN; });
		f.resize(ret == 0 ? len : 0);
		return ret == 0;
	}

	// Every frame the wire kept, in order.
	std::vector<std::vector<uint8_t>> wire_frames(qorsim_host_wire_stats *st = nullptr)
	{
		std::vector<std::vector<uint8_t>> out;
		std::vector<uint8_t> buf(1 << 20);
		for (;;) {
			uint32_t n = 0;
			size_t used = 0;
			EXPECT_EQ(qorsim_host_wire_read(host_, kDevice, buf.data(), buf.size(), &n, &used, st), 0);
			for (size_t at = 0; at < used;) {
				uint32_t len = 0;
				memcpy(&len, &buf[at], 4);
				out.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
				at += 4 + len;
			}
			if (!n)
				return out;
		}
	}

	std::vector<std::vector<uint8_t>> wait_wire(size_t n)
	{
		std::vector<std::vector<uint8_t>> out;
		wait_for([&] {
			auto more = wire_frames();
			out.insert(out.end(), more.begin(), more.end());
			return out.size() >= n;
		});
		return out;
	}

	void TearDown() override
	{
		for (qorsim_host_split_vq &v : raw_)
			qorsim_host_split_vq_free(&v);
	}

	qorsim_test::EthCard card_;
	plix_test::DmaSim &sim_ = card_.sim();
	qorsim_host *host_ = nullptr;
	qorsim_host_net *net_ = nullptr;
	qor5dv_devx_obj *last_ = nullptr;
	QueueObj dummy_;
	std::deque<qorsim_host_split_vq> raw_;
};

// Unicast to the function's MAC, broadcast and a listed multicast group reach
// the receive ring whole, each with its header: DATA_VALID where the
// checksums hold, one buffer each; a group not listed reaches nothing; each
// placement raises the queue's vector.
TEST_F(EthQueues, SteeredFramesReachTheReceiveRing)
{
	open(1);
	QueueObj &rx = create(0);
	qor5dv_devx_obj *tir = direct_tir(rx.id());
	for (const uint8_t *mac : {kMac, kBroadcast, kMulticast})
		steer(mac, tir);

	std::vector<uint8_t> bad = udp4(kMac, 100);
	bad[bad.size() - 1] ^= 0xff; /* the UDP checksum no longer holds */
	const struct {
		const char *name;
		std::vector<uint8_t> frame;
		bool lands;
		uint8_t flags;
	} cases[] = {
		{"unicast", udp4(kMac, 18), true, 2},
		{"broadcast", udp4(kBroadcast, 1458), true, 2},
		{"listed multicast", udp4(kMulticast, 200), true, 2},
		{"bad checksum", bad, true, 0},
		{"unlisted multicast", udp4(kOtherMulticast, 64), false, 0},
	};
	uint64_t irq0 = 0;
	ASSERT_EQ(qorsim_host_net_interrupts(net_, 0, &irq0), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(inject(c.frame), c.lands);
		if (!c.lands)
			continue;
		std::vector<uint8_t> got;
		qorsim_net_hdr h{};
		ASSERT_TRUE(recv(0, got, h));
		EXPECT_EQ(got, c.frame);
		EXPECT_EQ(h.flags, c.flags);
		EXPECT_EQ(h.num_buffers, 1);
		EXPECT_EQ(h.gso_type, 0);
	}
	std::vector<uint8_t> none(64);
	size_t len = 0;
	EXPECT_EQ(qorsim_host_net_recv(net_, 0, none.data(), none.size(), &len, nullptr), -EAGAIN);
	uint64_t irq = 0;
	ASSERT_EQ(qorsim_host_net_interrupts(net_, 0, &irq), 0);
	EXPECT_GE(irq - irq0, 1u);
	EXPECT_EQ(stats(rx).rx_frames, 4u);
	const plix_virtio_queue_counters_attr ctr = counters(rx);
	EXPECT_EQ(ctr.received_desc, 4u);
	EXPECT_EQ(ctr.completed_desc, 4u);
}

// With merged buffers a frame larger than one buffer takes several, the
// header saying how many; without them it is dropped and counted and the
// buffer stays for the next frame that fits.
class EthQueuesMerged : public EthQueues, public testing::WithParamInterface<bool> {};

TEST_P(EthQueuesMerged, LargeFramesTakeSeveralBuffersWhenMerged)
{
	const bool mrg = GetParam();
	open(1, 64, kFeatures | (mrg ? bit(QORSIM_NET_F_MRG_RXBUF) : 0), 512);
	QueueObj &rx = create(0);
	direct_tir(rx.id());
	steer(nullptr, last_obj());
	const std::vector<uint8_t> big = udp4(kMac, 1400), small = udp4(kMac, 100);
	ASSERT_TRUE(inject(big));
	ASSERT_TRUE(inject(small));
	std::vector<uint8_t> got;
	qorsim_net_hdr h{};
	if (mrg) {
		ASSERT_TRUE(recv(0, got, h));
		EXPECT_EQ(got, big);
		EXPECT_EQ(h.num_buffers, 3); /* 12 + 1442 bytes in 512-byte buffers */
	}
	ASSERT_TRUE(recv(0, got, h));
	EXPECT_EQ(got, small);
	EXPECT_EQ(h.num_buffers, 1);
	EXPECT_EQ(stats(rx).rx_dropped, mrg ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(MergedOrNot, EthQueuesMerged, testing::Bool());

// RSS: flows spread over the receive queues of an RQ table of virtio queues
// as the Toeplitz hash of their addresses and ports says.
TEST_F(EthQueues, RssSpreadsFlowsAsTheHashSays)
{
	open(2);
	QueueObj &rx0 = create(0);
	QueueObj &rx1 = create(2);
	uint8_t key[40];
	for (int i = 0; i < 40; i++)
		key[i] = uint8_t(0x6d + 31 * i);
	const std::vector<uint32_t> table = {rx0.id(), rx1.id(), rx1.id(), rx0.id()};
	rss_tir(table, key);
	steer(nullptr, last_obj());
	std::map<uint32_t, int> want;
	constexpr int kFlows = 64;
	for (int i = 0; i < kFlows; i++) {
		const uint32_t src_ip = 0x0a000100 + uint32_t(i);
		const uint16_t sport = uint16_t(5000 + 17 * i);
		std::vector<uint8_t> f = udp4(kMac, 32, src_ip, sport, 53);
		const uint8_t *ip = &f[14];
		uint8_t in[12];
		memcpy(in, ip + 12, 8);
		memcpy(in + 8, ip + 20, 4);
		want[table[toeplitz(key, in, sizeof(in)) % table.size()]]++;
		ASSERT_TRUE(inject(f));
	}
	ASSERT_EQ(want.size(), 2u) << "the flows chosen hash onto one queue";
	ASSERT_TRUE(wait_for([&] { return stats(rx0).rx_frames + stats(rx1).rx_frames == kFlows; }));
	EXPECT_EQ(stats(rx0).rx_frames, uint64_t(want[rx0.id()]));
	EXPECT_EQ(stats(rx1).rx_frames, uint64_t(want[rx1.id()]));
	std::vector<uint8_t> got;
	qorsim_net_hdr h{};
	for (int i = 0; i < want[rx1.id()]; i++)
		ASSERT_TRUE(recv(1, got, h)) << i;
}

// Without receive buffers frames are dropped and counted; once the driver
// gives buffers back, later frames are delivered. A queue that is not ready
// takes nothing and moves nothing.
TEST_F(EthQueues, NoBufferDropsAndCounts)
{
	open(1, 8);
	QueueObj &rx = create(0, false);
	direct_tir(rx.id());
	steer(nullptr, last_obj());
	ASSERT_TRUE(inject(udp4(kMac, 10)));
	EXPECT_EQ(stats(rx).rx_dropped, 1u) << "not ready";
	make_ready(rx);
	/* Thirteen frames in one burst on the wire. */
	std::vector<std::vector<uint8_t>> burst;
	std::vector<const void *> ptrs;
	std::vector<size_t> lens;
	for (int i = 0; i < 8 + 5; i++)
		burst.push_back(udp4(kMac, 10 + size_t(i)));
	for (const auto &f : burst) {
		ptrs.push_back(f.data());
		lens.push_back(f.size());
	}
	uint32_t matched = 0, queued = 0;
	ASSERT_EQ(qorsim_host_wire_burst(host_, kDevice, ptrs.data(), lens.data(), burst.size(), &matched, &queued), 0);
	EXPECT_EQ(matched, 13u);
	EXPECT_EQ(queued, 13u);
	ASSERT_TRUE(wait_for([&] { return stats(rx).rx_frames == 8 && stats(rx).rx_dropped == 6; }))
		<< stats(rx).rx_frames << " " << stats(rx).rx_dropped;
	std::vector<uint8_t> got;
	qorsim_net_hdr h{};
	for (int i = 0; i < 8; i++) {
		ASSERT_TRUE(recv(0, got, h));
		EXPECT_EQ(got, udp4(kMac, 10 + size_t(i)));
	}
	ASSERT_TRUE(inject(udp4(kMac, 99)));
	ASSERT_TRUE(recv(0, got, h));
	EXPECT_EQ(got, udp4(kMac, 99));
	EXPECT_EQ(stats(rx).rx_dropped, 6u);
}

// Sent frames leave on the TIS's wire byte for byte; a frame asking for its
// checksum leaves with it filled in; the used ring completes each chain and
// the queue's vector is raised unless the driver suppressed it.
TEST_F(EthQueues, SentFramesLeaveByteForByte)
{
	open(1);
	QueueObj &tx = create(1);
	std::vector<std::vector<uint8_t>> sent = {udp4(kBroadcast, 18), udp4(kMac, 1458), tcp_frame(false, 0, 0x02)};
	for (const auto &f : sent)
		ASSERT_EQ(qorsim_host_net_send(net_, 0, nullptr, f.data(), f.size(), false), 0);
	/* A UDP frame whose checksum the card fills: the driver leaves the
	 * pseudo-header's sum in the field. */
	std::vector<uint8_t> partial = udp4(kMac, 300);
	const std::vector<uint8_t> full = partial;
	put16(&partial[14 + 20 + 6], pseudo(partial, false, 17, 308));
	qorsim_net_hdr h{};
	h.flags = 1;
	h.csum_start = 14 + 20;
	h.csum_offset = 6;
	ASSERT_EQ(qorsim_host_net_send(net_, 0, &h, partial.data(), partial.size(), true), 0);
	sent.push_back(full);
	const auto got = wait_wire(sent.size());
	EXPECT_EQ(got, sent);
	int reaped = 0;
	ASSERT_TRUE(wait_for([&] { return (reaped += qorsim_host_net_tx_reap(net_, 0)) == 4; }));
	uint64_t irq = 0;
	ASSERT_TRUE(wait_for([&] { return qorsim_host_net_interrupts(net_, 1, &irq) == 0 && irq >= 1; }));
	EXPECT_EQ(stats(tx).tx_frames, 4u);
	const plix_virtio_queue_counters_attr c = counters(tx);
	EXPECT_EQ(c.received_desc, 4u);
	EXPECT_EQ(c.completed_desc, 4u);

	/* Interrupts suppressed: the chain completes, no message. */
	auto *avail_flags = static_cast<uint16_t *>(nullptr);
	qorsim_host_regs regs{};
	std::vector<qorsim_host_queue> qs(8);
	size_t n = 0;
	ASSERT_EQ(qorsim_host_read_regs(host_, sim_.vhca_id(), &regs, qs.data(), qs.size(), &n), 0);
	void *p = nullptr;
	ASSERT_EQ(qorsim_host_mem_ptr(host_, sim_.vhca_id(), qs[1].driver, 2, &p), 0);
	avail_flags = static_cast<uint16_t *>(p);
	__atomic_store_n(avail_flags, QORSIM_VIRTQ_AVAIL_F_NO_INTERRUPT, __ATOMIC_RELEASE);
	ASSERT_EQ(qorsim_host_net_send(net_, 0, nullptr, sent[0].data(), sent[0].size(), true), 0);
	ASSERT_TRUE(wait_for([&] { return qorsim_host_net_tx_reap(net_, 0) == 1; }));
	uint64_t after = 0;
	ASSERT_EQ(qorsim_host_net_interrupts(net_, 1, &after), 0);
	EXPECT_EQ(after, irq);

	/* A wire that keeps one frame: the second is counted, not kept. */
	EXPECT_EQ(wait_wire(1).size(), 1u);
	ASSERT_EQ(qorsim_host_wire_keep(host_, kDevice, 1), 0);
	for (int i = 0; i < 2; i++)
		ASSERT_EQ(qorsim_host_net_send(net_, 0, nullptr, sent[1].data(), sent[1].size(), true), 0);
	qorsim_host_wire_stats st{};
	ASSERT_TRUE(wait_for([&] {
		return qorsim_host_wire_read(host_, kDevice, nullptr, 0, nullptr, nullptr, &st) == 0 && st.sent == 7;
	}));
	EXPECT_EQ(st.lost, 1u);
	const auto kept = wire_frames();
	ASSERT_EQ(kept.size(), 1u);
	EXPECT_EQ(kept[0], sent[1]);
}

// The control queue is set up when negotiated, at 2 x the device's pairs,
// with a vector of its own; a command no queue object serves is refused at
// its notification.
TEST_F(EthQueues, ControlQueueWithoutAServingQueueIsRefused)
{
	open(1, 64, kFeatures | bit(QORSIM_NET_F_CTRL_VQ));
	qorsim_host_regs regs{};
	size_t n = 0;
	ASSERT_EQ(qorsim_host_read_regs(host_, sim_.vhca_id(), &regs, nullptr, 0, &n), 0);
	const uint16_t ctrl = uint16_t(2 * regs.max_virtqueue_pairs);
	EXPECT_NE(qorsim_host_net_vector(net_, ctrl), 0xffff);
	uint8_t ack = 0;
	const uint8_t mac[6] = {};
	EXPECT_EQ(qorsim_host_net_ctrl(net_, 1, 1, mac, sizeof(mac), 20, &ack), -ENOENT);
}

// A TCP segmentation frame over IPv4 and over IPv6 leaves as segments of
// gso_size payload bytes: the payload in order, sequence numbers advancing,
// IP lengths and identifications, FIN and PSH on the last segment only, and
// every IP and TCP checksum holding.
TEST_F(EthQueues, TsoFramesLeaveAsSegments)
{
	open(1);
	create(1);
	for (bool v6 : {false, true}) {
		SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
		const size_t payload = 10000, mss = 1448, l3 = v6 ? 40 : 20, hdrs = 14 + l3 + 20;
		const std::vector<uint8_t> f = tcp_frame(v6, payload, 0x18 | 0x01);
		qorsim_net_hdr h{};
		h.flags = 1;
		h.gso_type = v6 ? 4 : 1;
		h.gso_size = uint16_t(mss);
		h.hdr_len = uint16_t(hdrs);
		h.csum_start = uint16_t(14 + l3);
		h.csum_offset = 16;
		ASSERT_EQ(qorsim_host_net_send(net_, 0, &h, f.data(), f.size(), true), 0);
		const size_t segs = (payload + mss - 1) / mss;
		const auto got = wait_wire(segs);
		ASSERT_EQ(got.size(), segs);
		std::vector<uint8_t> joined;
		for (size_t i = 0; i < segs; i++) {
			SCOPED_TRACE(i);
			const std::vector<uint8_t> &s = got[i];
			const size_t chunk = std::min(mss, payload - i * mss);
			ASSERT_EQ(s.size(), hdrs + chunk);
			EXPECT_TRUE(std::equal(s.begin(), s.begin() + 14, f.begin()));
			const uint8_t *ip = &s[14], *tcp = ip + l3;
			if (v6) {
				EXPECT_EQ(get16(ip + 4), 20 + chunk);
			} else {
				EXPECT_EQ(get16(ip + 2), 20 + 20 + chunk);
				EXPECT_EQ(get16(ip + 4), 0x1000 + i);
				EXPECT_EQ(sum16(ip, 20), 0xffff) << "IP header checksum";
			}
			EXPECT_EQ(get32(tcp + 4), 0x10000000 + i * mss);
			EXPECT_EQ(tcp[13], i + 1 == segs ? 0x19 : 0x10);
			EXPECT_EQ(sum16(tcp, 20 + chunk, pseudo(s, v6, 6, 20 + chunk)), 0xffff) << "TCP checksum";
			joined.insert(joined.end(), s.begin() + long(hdrs), s.end());
		}
		EXPECT_TRUE(std::equal(joined.begin(), joined.end(), f.begin() + long(hdrs)));
		ASSERT_TRUE(wait_for([&] { return qorsim_host_net_tx_reap(net_, 0) == 1; }));
	}
}

// A segmentation the object does not offer is not made: the chain completes
// and the frame is counted as dropped.
TEST_F(EthQueues, TsoNotNegotiatedIsDropped)
{
	open(1, 64, kFeatures & ~bit(QORSIM_NET_F_HOST_TSO6));
	QueueObj &tx = create(1);
	const std::vector<uint8_t> f = tcp_frame(true, 4000, 0x10);
	qorsim_net_hdr h{};
	h.gso_type = 4;
	h.gso_size = 1000;
	ASSERT_EQ(qorsim_host_net_send(net_, 0, &h, f.data(), f.size(), true), 0);
	ASSERT_TRUE(wait_for([&] { return qorsim_host_net_tx_reap(net_, 0) == 1; }));
	EXPECT_EQ(stats(tx).tx_dropped, 1u);
	EXPECT_EQ(stats(tx).tx_frames, 0u);
	EXPECT_TRUE(wire_frames().empty());
}

// Hostile rings, each on a queue of its own: what the host wrote puts the
// queue in ERR with its error type and count, or, for a length the card
// bounds, completes the chain with the frame dropped; chains before the bad
// one complete as usual.
TEST_F(EthQueues, BadDescriptorsPutTheQueueInError)
{
	open(1);
	struct Case {
		const char *name;
		uint16_t index; // 1 transmit, 0 receive
		std::function<void(qorsim_host_split_vq &, uint64_t buf)> build;
		uint8_t state, error_type;
		uint32_t bad_desc, exceed_max_chain, invalid_buffer;
		bool merged = false;
	};
	constexpr uint8_t kRdy = 1, kErr = 3;
	const Case cases[] = {
		{"head outside the ring", 1, [](auto &v, uint64_t) { qorsim_host_split_vq_publish(&v, 200); }, kErr, 1,
		 1, 0, 0},
		{"next outside the ring", 1,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 12, QORSIM_VIRTQ_DESC_F_NEXT, 999);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 1, 0, 0},
		{"a loop", 1,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 12, QORSIM_VIRTQ_DESC_F_NEXT, 1);
			 qorsim_host_split_vq_write_desc(&v, 1, b, 12, QORSIM_VIRTQ_DESC_F_NEXT, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 0, 1, 0},
		{"indirect", 1,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 16, QORSIM_VIRTQ_DESC_F_INDIRECT, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 1, 0, 0},
		{"writable in a transmit chain", 1,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 100, QORSIM_VIRTQ_DESC_F_WRITE, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 1, 0, 0},
		{"available index a ring ahead", 1,
		 [](auto &v, uint64_t) {
			 v.avail_idx = uint16_t(v.size + 5);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 3, 0, 0, 0},
		{"buffer the key does not reach", 1,
		 [](auto &v, uint64_t) {
			 qorsim_host_split_vq_write_desc(&v, 0, 0x7fff00000000ull, 64, 0, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 4, 0, 0, 1},
		{"length beyond any frame: dropped, ready", 1,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 0xffffffffu, 0, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kRdy, 0, 0, 0, 0},
		{"empty buffers named again and again (merged)", 0,
		 [](auto &v, uint64_t b) {
			 for (uint16_t i = 0; i < 16; i++)
				 qorsim_host_split_vq_write_desc(&v, i, b, 0, QORSIM_VIRTQ_DESC_F_WRITE | (i < 15 ? 1 : 0),
								 uint16_t(i + 1));
			 for (int n = 0; n < 16; n++)
				 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 0, 1, 0, true},
		{"readable in a receive chain", 0,
		 [](auto &v, uint64_t b) {
			 qorsim_host_split_vq_write_desc(&v, 0, b, 2048, 0, 0);
			 qorsim_host_split_vq_publish(&v, 0);
		 },
		 kErr, 1, 1, 0, 0},
	};
	const uint64_t buf = sim_.host_alloc(4096);
	ASSERT_NE(buf, 0u);
	/* A good chain first on every transmit queue: it completes before the bad one. */
	const std::vector<uint8_t> good = udp4(kMac, 30);
	std::vector<uint8_t> with_hdr(12, 0);
	with_hdr.insert(with_hdr.end(), good.begin(), good.end());
	ASSERT_TRUE(sim_.host_write(buf, with_hdr.data(), with_hdr.size()));
	/* A queue index of its own for each case (the card takes any index
	 * below its maximum). */
	uint16_t next_tx = 3, next_rx = 2;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const uint16_t idx = c.index == 1 ? next_tx : next_rx;
		(c.index == 1 ? next_tx : next_rx) += 2;
		raw_.emplace_back();
		qorsim_host_split_vq &v = raw_.back();
		ASSERT_EQ(qorsim_host_split_vq_init(host_, sim_.vhca_id(), 16, &v), 0);
		QueueObj &q = create_on(idx, 16, v.desc, v.avail, v.used, 3,
					kFeatures | (c.merged ? bit(QORSIM_NET_F_MRG_RXBUF) : 0));
		uint16_t done = 0;
		if (c.index == 1) {
			const qorsim_host_vbuf b{buf, uint32_t(with_hdr.size()), false};
			ASSERT_EQ(qorsim_host_split_vq_add(&v, &b, 1, nullptr), 0);
			ASSERT_EQ(qorsim_host_kick(host_, sim_.vhca_id(), idx), 0);
			done = 1;
			ASSERT_TRUE(wait_for([&] {
				uint16_t used = 0;
				qorsim_host_split_vq_used_idx(&v, &used);
				return used == 1;
			}));
			c.build(v, buf);
		} else {
			c.build(v, buf);
			direct_tir(q.id());
			steer(nullptr, last_obj());
			ASSERT_TRUE(inject(good));
		}
		ASSERT_EQ(qorsim_host_kick(host_, sim_.vhca_id(), idx), 0);
		const uint16_t want_used = uint16_t(done + (c.state == kRdy ? 1 : 0));
		ASSERT_TRUE(wait_for([&] {
			uint16_t used = 0;
			qorsim_host_split_vq_used_idx(&v, &used);
			return stats(q).state == c.state && used == want_used &&
			       (c.state == kErr || stats(q).tx_dropped == 1);
		})) << int(stats(q).state);
		EXPECT_EQ(stats(q).error_type, c.error_type);
		const plix_virtio_queue_counters_attr ctr = counters(q);
		EXPECT_EQ(ctr.bad_desc_errors, c.bad_desc);
		EXPECT_EQ(ctr.exceed_max_chain, c.exceed_max_chain);
		EXPECT_EQ(ctr.invalid_buffer, c.invalid_buffer);
		plix_virtio_net_queue_attr got{};
		ASSERT_EQ(plix_virtio_query_queue(&q.q, &got.vattr), 0);
		EXPECT_EQ(got.vattr.state, c.state == kErr ? PLIX_VIRTQ_STATE_ERR : PLIX_VIRTQ_STATE_RDY);
		EXPECT_EQ(got.vattr.error_type, c.error_type);
		card_.unsteer();
	}
}

} // namespace
