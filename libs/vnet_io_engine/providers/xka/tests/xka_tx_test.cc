// Split transmit on the accelerator: a transmit queue made by the provider
// and made ready, a guest's split ring in memory the card reaches (a shared
// memory file registered twice: as the emulation crossing key and as the
// SF's key), the guest's doorbell rung through the card. The packets leave
// on the SF's wire byte for byte, the used ring gives every descriptor
// back, and what the guest wrote wrong is skipped and counted without
// reading outside the ring.
#include "xka_guest_fixture.h"

namespace {

constexpr uint16_t kTxQueue = 1, kTxVector = 1;

class XkaTxTest : public XkaRingTest {
protected:
	XkaTxTest() : XkaRingTest(kTxQueue, kTxVector) {}
	void start_tx(uint16_t size, uint64_t features = bit(kVersion1)) { start_vq(size, features, kTxVector); }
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
	ASSERT_NO_FATAL_FAILURE(ran(vq_, 2));
	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	ASSERT_EQ(q_->modify(vq_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_TRUE(wire().empty());
	zarnik_xka_event_handler_ctx c{};
	const std::vector<uint8_t> b = context(vq_);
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
		ASSERT_EQ(q_->modify(vq_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		const auto f = udp_frame(90 + round, round);
		guest_.offer(guest_.packet(round, f, {}));
		guest_.publish();
		ASSERT_NO_FATAL_FAILURE(kick());
		// Nothing may run for it; a short look cannot fail wrongly.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		EXPECT_EQ(guest_.used_idx(), round);
		EXPECT_TRUE(wire().empty());
		a.vattr.state = PLIX_VIRTQ_STATE_RDY;
		ASSERT_EQ(q_->modify(vq_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
		ASSERT_NO_FATAL_FAILURE(ran(vq_, ++runs));
		ASSERT_NO_FATAL_FAILURE(wait_used(uint16_t(round + 1)));
		EXPECT_EQ(wire(), std::vector<std::vector<uint8_t>>{f});
	}
}

} // namespace
