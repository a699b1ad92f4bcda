// Split transmit on the accelerator: a transmit queue made by the provider
// and made ready, a guest's split ring in memory the card reaches (a shared
// memory file registered twice: as the emulation crossing key and as the
// SF's key), the guest's doorbell rung through the card. The packets leave
// on the SF's wire byte for byte, the used ring gives every descriptor
// back, and what the guest wrote wrong is skipped and counted without
// reading outside the ring.
#include <sys/mman.h>
#include <unistd.h>

#include "xka_vq_fixture.h"

namespace {

constexpr uint16_t kTxQueue = 1, kTxVector = 1;
constexpr size_t kGuestBytes = 4u << 20;
constexpr uint64_t kDescOff = 0, kAvailOff = 0x4000, kUsedOff = 0x8000, kBufOff = 0x10000, kBufSize = 0x1000;
// The SF's key reaches the guest's memory up to here, the emulation key all of it.
constexpr uint64_t kSfUnreached = kGuestBytes - 0x10000;
constexpr uint8_t kHdrLen = 12; // VERSION_1
constexpr uint16_t kDescNext = 1;

// One's-complement sum over big-endian 16-bit words.
uint32_t sum16(uint32_t s, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += uint32_t(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += uint32_t(p[n - 1] << 8);
	return s;
}

uint16_t fold(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return uint16_t(~s);
}

// An Ethernet/IPv4/UDP frame of `len` bytes (at least 42) with a payload
// pattern of `seed`, its checksums correct.
std::vector<uint8_t> udp_frame(size_t len, uint8_t seed)
{
	std::vector<uint8_t> f(len, 0);
	const uint8_t head[] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
	memcpy(f.data(), head, sizeof(head));
	uint8_t *ip = f.data() + 14;
	const uint16_t tot = uint16_t(len - 14), ulen = uint16_t(len - 34);
	ip[0] = 0x45;
	ip[2] = uint8_t(tot >> 8);
	ip[3] = uint8_t(tot);
	ip[8] = 64;
	ip[9] = 17;
	const uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
	memcpy(ip + 12, addrs, sizeof(addrs));
	const uint16_t ipc = fold(sum16(0, ip, 20));
	ip[10] = uint8_t(ipc >> 8);
	ip[11] = uint8_t(ipc);
	uint8_t *udp = ip + 20;
	udp[0] = 0x30;
	udp[1] = 0x39;
	udp[2] = 0x10;
	udp[3] = 0x92;
	udp[4] = uint8_t(ulen >> 8);
	udp[5] = uint8_t(ulen);
	for (size_t i = 42; i < len; i++)
		f[i] = uint8_t(seed + i * 13);
	uint32_t s = sum16(0, ip + 12, 8) + 17 + ulen;
	uint16_t uc = fold(sum16(s, udp, ulen));
	if (!uc)
		uc = 0xffff;
	udp[6] = uint8_t(uc >> 8);
	udp[7] = uint8_t(uc);
	return f;
}

// The guest's side of one split transmit ring, in a shared memory file.
class Guest {
public:
	Guest()
	{
		fd_ = memfd_create("xka-guest", 0);
		if (fd_ >= 0 && ftruncate(fd_, kGuestBytes) == 0)
			mem_ = static_cast<uint8_t *>(mmap(nullptr, kGuestBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
		if (mem_ == MAP_FAILED)
			mem_ = nullptr;
	}
	~Guest()
	{
		if (mem_)
			munmap(mem_, kGuestBytes);
		if (fd_ >= 0)
			close(fd_);
	}
	Guest(const Guest &) = delete;
	Guest &operator=(const Guest &) = delete;

	uint8_t *mem() { return mem_; }
	uint64_t addr(uint64_t off) const { return uint64_t(uintptr_t(mem_)) + off; }

	struct Desc {
		uint64_t addr;
		uint32_t len;
		uint16_t flags, next;
	};
	void desc(uint16_t i, Desc d) { memcpy(mem_ + kDescOff + 16u * i, &d, sizeof(d)); }
	Desc desc_at(uint16_t i) const
	{
		Desc d{};
		memcpy(&d, mem_ + kDescOff + 16u * i, sizeof(d));
		return d;
	}

	// Makes head `head` available (the index published separately).
	void offer(uint16_t head)
	{
		put16(kAvailOff + 4 + 2u * (avail_ % size_), head);
		avail_++;
	}
	void publish() { __atomic_store_n(reinterpret_cast<uint16_t *>(mem_ + kAvailOff + 2), avail_, __ATOMIC_RELEASE); }

	// A packet in `pieces` descriptors from descriptor `first` on: the
	// virtio-net header (flags, gso type and size) and the frame, cut at
	// the given lengths (the last piece takes the rest). Returns the head.
	uint16_t packet(uint16_t first, const std::vector<uint8_t> &frame, std::vector<uint32_t> cuts,
			uint8_t flags = 0, uint8_t gso = 0, uint16_t gso_size = 0)
	{
		std::vector<uint8_t> bytes(kHdrLen, 0);
		bytes[0] = flags;
		bytes[1] = gso;
		bytes[4] = uint8_t(gso_size);
		bytes[5] = uint8_t(gso_size >> 8);
		bytes.insert(bytes.end(), frame.begin(), frame.end());
		size_t at = 0;
		for (size_t i = 0; i <= cuts.size(); i++) {
			const size_t n = i < cuts.size() ? cuts[i] : bytes.size() - at;
			const uint16_t idx = uint16_t((first + i) % size_);
			const uint64_t buf = kBufOff + kBufSize * idx;
			memcpy(mem_ + buf, bytes.data() + at, n);
			const bool last = i == cuts.size();
			desc(idx, {addr(buf), uint32_t(n), uint16_t(last ? 0 : kDescNext), uint16_t(last ? 0 : (first + i + 1) % size_)});
			at += n;
		}
		return first;
	}

	uint16_t used_idx() const { return __atomic_load_n(reinterpret_cast<uint16_t *>(mem_ + kUsedOff + 2), __ATOMIC_ACQUIRE); }
	std::pair<uint32_t, uint32_t> used(uint16_t slot) const
	{
		uint32_t e[2];
		memcpy(e, mem_ + kUsedOff + 4 + 8u * (slot % size_), sizeof(e));
		return {e[0], e[1]};
	}

	uint16_t size_ = 256;

private:
	void put16(uint64_t off, uint16_t v) { memcpy(mem_ + off, &v, 2); }

	int fd_ = -1;
	uint8_t *mem_ = nullptr;
	uint16_t avail_ = 0;
};

class XkaTxTest : public XkaVqTest {
protected:
	XkaTxTest() { keys_on_sf_ = true; }

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(XkaVqTest::SetUp());
		ASSERT_NE(guest_.mem(), nullptr);
		emu_mr_ = ibv_reg_mr(pd_, guest_.mem(), kGuestBytes, IBV_ACCESS_LOCAL_WRITE);
		sf_mr_ = ibv_reg_mr(sf_pd_, guest_.mem(), kSfUnreached, IBV_ACCESS_LOCAL_WRITE);
		ASSERT_NE(emu_mr_, nullptr);
		ASSERT_NE(sf_mr_, nullptr);
	}

	void TearDown() override
	{
		if (tx_) {
			zarnik_prov_vq_attr a{};
			a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
			EXPECT_EQ(q_->modify(tx_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
			q_->destroy(tx_);
		}
		if (emu_mr_)
			ibv_dereg_mr(emu_mr_);
		if (sf_mr_)
			ibv_dereg_mr(sf_mr_);
		XkaVqTest::TearDown();
	}

	// The transmit queue of `size` entries on the guest's ring, ready.
	void start_tx(uint16_t size, uint64_t features = bit(kVersion1))
	{
		guest_.size_ = size;
		zarnik_prov_vq_init_attr a = qattr(kTxQueue, features, size, kTxVector);
		a.common.desc = guest_.addr(kDescOff);
		a.common.driver = guest_.addr(kAvailOff);
		a.common.device = guest_.addr(kUsedOff);
		a.emu_dev_xmkey = emu_mr_->lkey;
		a.sf_mkey = sf_mr_->lkey;
		tx_ = create(a);
		ASSERT_NE(tx_, nullptr) << errno;
		zarnik_prov_vq_attr m{};
		m.vattr.state = PLIX_VIRTQ_STATE_RDY;
		ASSERT_EQ(q_->modify(tx_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &m), 0);
		ASSERT_NO_FATAL_FAILURE(ran(tx_, 1));
	}

	void kick() { ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, kTxQueue), 0); }

	// Waits for the used index to reach `n`.
	void wait_used(uint16_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (guest_.used_idx() != n) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "used index " << guest_.used_idx();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// Every frame on the SF's wire so far.
	std::vector<std::vector<uint8_t>> wire()
	{
		std::vector<std::vector<uint8_t>> frames;
		std::vector<uint8_t> buf(1 << 20);
		for (;;) {
			uint32_t n = 0;
			size_t used = 0;
			EXPECT_EQ(qorsim_host_wire_read(host_, "qor5_1", buf.data(), buf.size(), &n, &used, nullptr), 0);
			if (!n)
				return frames;
			for (size_t at = 0; at + 4 <= used;) {
				uint32_t len = 0;
				memcpy(&len, buf.data() + at, 4);
				frames.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
				at += 4 + len;
			}
		}
	}

	zarnik_xka_vq_counters counters()
	{
		zarnik_xka_event_handler_ctx c{};
		const std::vector<uint8_t> b = context(tx_);
		memcpy(&c, b.data(), sizeof(c));
		return c.eh_vq_counters;
	}

	uint64_t interrupts()
	{
		uint64_t n = 0;
		EXPECT_EQ(qorsim_host_msix_count(host_, kPfVhca, kTxVector, &n), 0);
		return n;
	}

	Guest guest_;
	ibv_mr *emu_mr_ = nullptr, *sf_mr_ = nullptr;
	zarnik_prov_vq *tx_ = nullptr;
};

// Packets of every shape a guest sends leave byte for byte, in order; a
// checksum request fills the UDP checksum the guest left 0; every head comes
// back on the used ring (length 0) and the completion raises the vector.
TEST_F(XkaTxTest, PacketsLeaveOnTheWireByteForByte)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(256));
	struct Case {
		const char *what;
		size_t len;
		std::vector<uint32_t> cuts; // descriptor lengths but the last (with the header)
		bool csum;
	} cases[] = {
		{"64 bytes in one buffer", 64, {}, false},
		{"1514 bytes in one buffer", 1514, {}, false},
		{"the header alone, then the frame", 200, {kHdrLen}, false},
		{"header and frame across three buffers", 300, {kHdrLen + 20, 100}, false},
		{"four buffers, the header alone first", 1000, {kHdrLen, 14, 300}, false},
		{"checksum requested, one buffer", 128, {}, true},
		{"checksum requested, a chain", 700, {kHdrLen, 50}, true},
	};
	// A batch of each shape alone (a multi-packet WQE when it can be one,
	// per packet when not), then all shapes in one batch.
	std::vector<std::vector<uint8_t>> sent;
	std::vector<uint16_t> heads;
	uint16_t next = 0, posted = 0;
	auto post = [&](const Case &c, uint8_t seed) {
		std::vector<uint8_t> f = udp_frame(c.len, seed);
		sent.push_back(f);
		if (c.csum) {
			f[40] = f[41] = 0; // the device fills it
		}
		heads.push_back(next);
		guest_.offer(guest_.packet(next, f, c.cuts, c.csum ? 1 : 0));
		next = uint16_t((next + c.cuts.size() + 1) % 256);
		posted++;
	};
	const uint64_t irq0 = interrupts();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (uint8_t s = 0; s < 3; s++)
			post(c, s);
		guest_.publish();
		ASSERT_NO_FATAL_FAILURE(kick());
		ASSERT_NO_FATAL_FAILURE(wait_used(posted));
	}
	for (const Case &c : cases)
		post(c, 7);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(wait_used(posted));

	const auto got = wire();
	ASSERT_EQ(got.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++)
		EXPECT_EQ(got[i], sent[i]) << "frame " << i;
	// Every head back, length 0, in the order offered.
	for (uint16_t u = 0; u < posted; u++)
		EXPECT_EQ(guest_.used(u), std::make_pair(uint32_t(heads[u]), 0u)) << "used " << u;
	const auto c = counters();
	EXPECT_EQ(c.received_desc, posted);
	EXPECT_EQ(c.completed_desc, posted);
	EXPECT_EQ(c.skipped_desc, 0u);
	EXPECT_GT(interrupts(), irq0);
}

// What the guest wrote wrong skips the packet, counted, and gives its head
// back; the packets around it leave. A chain is followed for four
// descriptors: a fifth is not sent.
TEST_F(XkaTxTest, HostileRingEntriesAreSkippedAndBounded)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(256));
	const auto good = udp_frame(100, 1), five = udp_frame(400, 2);
	guest_.offer(guest_.packet(0, good, {}));
	guest_.offer(300); // a head beyond the ring
	guest_.offer(guest_.packet(1, good, {kHdrLen + 10}));
	Guest::Desc d = guest_.desc_at(1);
	d.next = 4000; // a next index beyond the ring
	guest_.desc(1, d);
	guest_.offer(guest_.packet(3, good, {}));
	d = guest_.desc_at(3);
	d.addr = 0; // a null buffer
	guest_.desc(3, d);
	guest_.offer(guest_.packet(4, five, {kHdrLen + 40, 60, 80, 100})); // five descriptors
	guest_.offer(guest_.packet(9, good, {}));
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(wait_used(6));

	std::vector<uint8_t> four(five.begin(), five.begin() + (40 + 60 + 80 + 100));
	const auto got = wire();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], good);
	EXPECT_EQ(got[1], four) << "the chain cut after its fourth descriptor";
	EXPECT_EQ(got[2], good);
	const uint32_t heads[] = {0, 300, 1, 3, 4, 9};
	for (uint16_t u = 0; u < 6; u++)
		EXPECT_EQ(guest_.used(u).first, heads[u]);
	const auto c = counters();
	EXPECT_EQ(c.skipped_desc, 3u);
	EXPECT_EQ(c.host_addr_errors, 1u);
	EXPECT_EQ(c.completed_desc, 6u);
}

// 300 packets available at once: a run takes 256 and triggers itself for
// the rest; all leave in order.
TEST_F(XkaTxTest, ARunTakesAtMost256AndTriggersItselfForTheRest)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(512));
	std::vector<std::vector<uint8_t>> sent;
	for (uint16_t i = 0; i < 300; i++) {
		sent.push_back(udp_frame(60 + i, uint8_t(i)));
		guest_.offer(guest_.packet(i, sent.back(), {}));
	}
	const uint32_t runs0 = counters().handler_schd_num;
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(wait_used(300));
	const auto got = wire();
	ASSERT_EQ(got.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++)
		EXPECT_EQ(got[i], sent[i]) << "frame " << i;
	const auto c = counters();
	EXPECT_GE(c.handler_schd_num, runs0 + 2);
	EXPECT_EQ(c.max_post_desc_num, 300u);
}

// Segmentation requests: a valid one leaves as TCP segments of the size
// asked; a type or size the SQ does not carry is skipped and counted.
TEST_F(XkaTxTest, SegmentationRequestsLeaveAsSegmentsOrAreRefused)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(256));
	// An IPv4/TCP frame of 3000 bytes of payload.
	std::vector<uint8_t> f(14 + 20 + 20 + 3000, 0);
	const uint8_t head[] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
	memcpy(f.data(), head, sizeof(head));
	uint8_t *ip = f.data() + 14;
	ip[0] = 0x45;
	ip[2] = uint8_t((f.size() - 14) >> 8);
	ip[3] = uint8_t(f.size() - 14);
	ip[8] = 64;
	ip[9] = 6;
	ip[12] = 10;
	ip[15] = 1;
	ip[16] = 10;
	ip[19] = 2;
	uint8_t *tcp = ip + 20;
	tcp[12] = 5 << 4;
	tcp[13] = 0x18;
	for (size_t i = 54; i < f.size(); i++)
		f[i] = uint8_t(i);
	struct Case {
		uint8_t gso;
		uint16_t size;
		size_t segments; // 0: refused
	} cases[] = {{1, 1000, 3}, {1, 128, 24}, {2, 1000, 0}, {0x82, 1000, 0}, {1, 127, 0}, {1, 9600, 0}, {0x81, 1460, 3}};
	uint16_t n = 0;
	uint32_t refused = 0;
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << "gso " << int(k.gso) << " size " << k.size);
		guest_.offer(guest_.packet(uint16_t(2 * n), f, {kHdrLen + 54}, 1, k.gso, k.size));
		guest_.publish();
		ASSERT_NO_FATAL_FAILURE(kick());
		ASSERT_NO_FATAL_FAILURE(wait_used(++n));
		const auto got = wire();
		ASSERT_EQ(got.size(), k.segments);
		refused += k.segments ? 0 : 1;
		size_t payload = 0;
		for (const auto &s : got) {
			ASSERT_GE(s.size(), 54u);
			EXPECT_LE(s.size() - 54, k.size);
			EXPECT_TRUE(std::equal(s.begin() + 54, s.end(), f.begin() + long(54 + payload)));
			payload += s.size() - 54;
		}
		EXPECT_EQ(payload, k.segments ? 3000u : 0u);
	}
	const auto c = counters();
	EXPECT_EQ(c.lso_gso_errors, refused);
	EXPECT_EQ(c.skipped_desc, refused);
}

// A buffer the SF's key does not reach (the device reads its header through
// the emulation key): the card fails the packet's WQE with
// an error completion and stops the SQ; nothing leaves, and the suspend's
// wait for the SQ records the error and its syndrome instead of waiting on.
TEST_F(XkaTxTest, SendQueueErrorIsRecordedWithItsSyndrome)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(256));
	const auto f = udp_frame(100, 3);
	guest_.offer(guest_.packet(0, f, {}));
	Guest::Desc d = guest_.desc_at(0);
	memcpy(guest_.mem() + kSfUnreached, guest_.mem() + (d.addr - guest_.addr(0)), d.len);
	d.addr = guest_.addr(kSfUnreached);
	guest_.desc(0, d);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(ran(tx_, 2));
	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	ASSERT_EQ(q_->modify(tx_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_TRUE(wire().empty());
	zarnik_xka_event_handler_ctx c{};
	const std::vector<uint8_t> b = context(tx_);
	memcpy(&c, b.data(), sizeof(c));
	EXPECT_EQ(c.cqe_err, 1u);
	EXPECT_EQ(c.last_syndrome, 0x04) << "local protection";
	EXPECT_EQ(c.sqrq.vq_ctx.need_wait_sq_cq, 0);
	EXPECT_EQ(guest_.used_idx(), 0) << "the used index moves only with the copy after the packets";
}

// A suspended queue sends nothing for a doorbell: the packet the guest
// offers meanwhile leaves only after the ready, whose start runs the
// handler once; a second suspend and ready work the same.
TEST_F(XkaTxTest, SuspendedQueueSendsNothingUntilReady)
{
	ASSERT_NO_FATAL_FAILURE(start_tx(256));
	zarnik_prov_vq_attr a{};
	uint32_t runs = 1;
	for (uint8_t round = 0; round < 2; round++) {
		SCOPED_TRACE(int(round));
		a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
		ASSERT_EQ(q_->modify(tx_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		const auto f = udp_frame(90 + round, round);
		guest_.offer(guest_.packet(round, f, {}));
		guest_.publish();
		ASSERT_NO_FATAL_FAILURE(kick());
		// Nothing may run for it; a short look cannot fail wrongly.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_EQ(guest_.used_idx(), round);
		EXPECT_TRUE(wire().empty());
		a.vattr.state = PLIX_VIRTQ_STATE_RDY;
		ASSERT_EQ(q_->modify(tx_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		ASSERT_NO_FATAL_FAILURE(ran(tx_, ++runs));
		ASSERT_NO_FATAL_FAILURE(wait_used(uint16_t(round + 1)));
		EXPECT_EQ(wire(), std::vector<std::vector<uint8_t>>{f});
	}
}

} // namespace
