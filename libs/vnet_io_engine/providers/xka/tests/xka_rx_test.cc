// Split receive on the accelerator: a receive queue made by the provider
// and made ready on a guest's split ring, every frame on the SF's wire
// steered to the queue's network RQ. The frames reach the guest's buffers
// byte for byte behind the virtio-net header the device writes, the used
// ring names each buffer with its length, and what the guest wrote wrong
// is given back empty and counted without reading outside the ring.
#include "xka_guest_fixture.h"

namespace {

constexpr uint16_t kRxQueue = 0, kRxVector = 0;
constexpr unsigned kGuestCsum = 1;
constexpr uint16_t kDescWrite = 2;
constexpr uint32_t kBufBytes = 2048;

class XkaRxTest : public XkaRingTest {
protected:
	XkaRxTest() : XkaRingTest(kRxQueue, kRxVector) {}

	// The receive queue of `size` entries, ready, every frame on the SF's
	// wire steered to its RQ; `features` as the driver negotiated them.
	void start_rx(uint16_t size, uint64_t features = bit(kVersion1), uint16_t vector = kRxVector)
	{
		zarnik_xka_vq_features f{};
		f.rx_csum = (features & bit(kGuestCsum)) ? 1 : 0;
		f.hash_report = (features & bit(kHashReport)) ? 1 : 0;
		ASSERT_EQ(zembra_host2dev_memcpy(process_, &f, sizeof(f),
						 dev_ctx_daddr() + offsetof(zarnik_xka_device_ctx, features)),
			  0);
		ASSERT_NO_FATAL_FAILURE(start_vq(size, features, vector));
		ASSERT_NO_FATAL_FAILURE(steer_to_rq());
	}

	// Descriptor `i` as a device-writable buffer of `len` bytes of its own
	// (continued by descriptor `next` when `chain`).
	void buffer(uint16_t i, uint32_t len, bool chain = false, uint16_t next = 0)
	{
		guest_.desc(i, {guest_.addr(kBufOff + kBufSize * i), len, uint16_t(kDescWrite | (chain ? kDescNext : 0)),
				next});
	}

	// Waits until the doorbell handler posted `n` buffers to the RQ.
	void posted(uint32_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (counters().received_desc < n) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << counters().received_desc;
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// A frame on the SF's wire; it lands on the queue's RQ.
	void inject(const std::vector<uint8_t> &f)
	{
		uint32_t rqn = 0;
		ASSERT_EQ(qorsim_host_wire_inject(host_, "qor5_1", f.data(), f.size(), &rqn), 0);
	}

	// The bytes of buffer `i` from `off` on.
	std::vector<uint8_t> bytes(uint16_t i, uint32_t off, size_t n)
	{
		const uint8_t *p = guest_.mem() + kBufOff + kBufSize * i + off;
		return {p, p + n};
	}

};

// A frame of `len` bytes that is not IP (no checksum verdict touches it).
std::vector<uint8_t> raw_frame(size_t len, uint8_t seed)
{
	std::vector<uint8_t> f(len);
	for (size_t b = 0; b < len; b++)
		f[b] = uint8_t(b * 31 + seed);
	f[12] = 0x88;
	f[13] = 0xb5;
	return f;
}

// Frames of several sizes reach the buffers the guest offered, in order,
// byte for byte after the header the device wrote (DATA_VALID, one
// buffer); a head that holds only the header gets the frame in the next
// buffer. Each used entry names its head with the frame's length and the
// header's; the vector fires.
TEST_F(XkaRxTest, FramesReachTheGuestBuffersByteForByte)
{
	ASSERT_NO_FATAL_FAILURE(start_rx(256));
	struct Case {
		const char *what;
		size_t len;
		bool header_alone; // the head holds the header only, the frame goes to the next buffer
	} cases[] = {
		{"64 bytes", 64, false},
		{"1514 bytes", 1514, false},
		{"60 bytes behind a header-only head", 60, true},
		{"1514 bytes behind a header-only head", 1514, true},
	};
	const uint64_t irq0 = interrupts();
	uint16_t d = 0, n = 0;
	std::vector<std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>> placed; // head, data buffer, frame
	for (int round = 0; round < 3; round++) {
		for (const Case &c : cases) {
			const uint16_t head = d;
			if (c.header_alone) {
				buffer(d, kHdrLen, true, uint16_t(d + 1));
				buffer(uint16_t(d + 1), kBufBytes);
				d = uint16_t(d + 2);
			} else {
				buffer(d++, kBufBytes);
			}
			guest_.offer(head);
			placed.emplace_back(head, c.header_alone ? uint16_t(head + 1) : head,
					    raw_frame(c.len, uint8_t(n + round)));
			n++;
		}
	}
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(n));
	for (const auto &[head, data, f] : placed)
		ASSERT_NO_FATAL_FAILURE(inject(f));
	ASSERT_NO_FATAL_FAILURE(wait_used(n));
	for (uint16_t u = 0; u < n; u++) {
		const auto &[head, data, f] = placed[u];
		SCOPED_TRACE(testing::Message() << "frame " << u << ": " << cases[u % 4].what);
		EXPECT_EQ(guest_.used(u), std::make_pair(uint32_t(head), uint32_t(f.size() + kHdrLen)));
		const std::vector<uint8_t> hdr = bytes(head, 0, kHdrLen);
		EXPECT_EQ(hdr, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
		EXPECT_EQ(bytes(data, data == head ? kHdrLen : 0, f.size()), f);
	}
	const auto c = counters();
	EXPECT_EQ(c.received_desc, n);
	EXPECT_EQ(c.completed_desc, n);
	EXPECT_EQ(c.skipped_desc, 0u);
	EXPECT_GT(interrupts(), irq0);
}

// A jumbo device (4 data segments per WQE): a frame larger than a buffer
// spreads over the chain the guest offered, in order.
TEST_F(XkaRxTest, AJumboFrameSpreadsOverTheChain)
{
	net_.mtu = 9000;
	ASSERT_NO_FATAL_FAILURE(start_rx(256));
	// Header and 3000 bytes, then 3000 and 4000 bytes.
	buffer(0, kHdrLen + 3000, true, 1);
	buffer(1, 3000, true, 2);
	buffer(2, 4000);
	guest_.offer(0);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(1));
	const auto f = raw_frame(9014, 5);
	ASSERT_NO_FATAL_FAILURE(inject(f));
	ASSERT_NO_FATAL_FAILURE(wait_used(1));
	EXPECT_EQ(guest_.used(0), std::make_pair(0u, uint32_t(f.size() + kHdrLen)));
	std::vector<uint8_t> got = bytes(0, kHdrLen, 3000);
	for (const auto &[i, n] : {std::pair<uint16_t, size_t>{1, 3000}, {2, 3014}}) {
		const auto b = bytes(i, 0, n);
		got.insert(got.end(), b.begin(), b.end());
	}
	EXPECT_EQ(got, f);
}

// What the guest wrote wrong: a head beyond the ring, a null buffer, a head
// shorter than the header and a chain whose next index is beyond the ring.
// Each buffer is posted without room (the frame landing there is given
// back with length 0) or cut where the guest's chain goes wrong; counted;
// the good buffers around them take their frames.
TEST_F(XkaRxTest, HostileRingEntriesAreGivenBackEmptyAndCounted)
{
	net_.mtu = 9000;
	ASSERT_NO_FATAL_FAILURE(start_rx(256));
	buffer(0, kBufBytes);
	guest_.offer(0);
	guest_.offer(300); // a head beyond the ring
	buffer(1, kBufBytes);
	Guest::Desc d = guest_.desc_at(1);
	d.addr = 0; // a null buffer
	guest_.desc(1, d);
	guest_.offer(1);
	buffer(2, kHdrLen - 2); // shorter than the header
	guest_.offer(2);
	buffer(3, kHdrLen + 100, true, 4000); // its next index beyond the ring
	guest_.offer(3);
	buffer(4, kBufBytes);
	guest_.offer(4);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(6));
	std::vector<std::vector<uint8_t>> frames;
	for (uint8_t i = 0; i < 6; i++) {
		frames.push_back(raw_frame(i == 4 ? 600 : 200, i));
		ASSERT_NO_FATAL_FAILURE(inject(frames.back()));
	}
	ASSERT_NO_FATAL_FAILURE(wait_used(6));
	const std::pair<uint32_t, uint32_t> used[] = {
		{0, 200 + kHdrLen}, {300, 0}, {1, 0}, {2, 0}, {3, 100 + kHdrLen}, {4, 200 + kHdrLen}};
	for (uint16_t u = 0; u < 6; u++)
		EXPECT_EQ(guest_.used(u), used[u]) << "used " << u;
	EXPECT_EQ(bytes(0, kHdrLen, 200), frames[0]);
	EXPECT_EQ(bytes(3, kHdrLen, 100), std::vector<uint8_t>(frames[4].begin(), frames[4].begin() + 100))
		<< "the chain cut where its next index left the ring";
	EXPECT_EQ(bytes(4, kHdrLen, 200), frames[5]);
	const auto c = counters();
	EXPECT_EQ(c.skipped_desc, 3u);
	EXPECT_EQ(c.host_addr_errors, 1u);
	EXPECT_EQ(c.completed_desc, 6u);
}

// A buffer the SF's key does not reach: the card completes its WQE in error
// and puts the RQ in error; the run records the syndrome and stops, the
// frame before it given back, nothing after it.
TEST_F(XkaRxTest, AnErrorCompletionIsRecordedAndStopsTheQueue)
{
	ASSERT_NO_FATAL_FAILURE(start_rx(256));
	for (uint16_t i = 0; i < 3; i++) {
		buffer(i, kBufBytes);
		guest_.offer(i);
	}
	Guest::Desc d = guest_.desc_at(1);
	d.addr = guest_.addr(kSfUnreached);
	guest_.desc(1, d);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(3));
	const auto f0 = raw_frame(100, 0), f1 = raw_frame(200, 1);
	ASSERT_NO_FATAL_FAILURE(inject(f0));
	ASSERT_NO_FATAL_FAILURE(inject(f1));
	ASSERT_NO_FATAL_FAILURE(wait_used(1));
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	zarnik_xka_event_handler_ctx c{};
	for (;;) {
		const std::vector<uint8_t> b = context(vq_);
		memcpy(&c, b.data(), sizeof(c));
		if (c.cqe_err)
			break;
		ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no error completion";
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_EQ(c.cqe_err, 1u);
	EXPECT_EQ(c.last_syndrome, 0x04) << "local protection";
	constexpr uint32_t kErr = 3;
	EXPECT_EQ(rq_state(vq_), kErr);
	const auto f2 = raw_frame(300, 2);
	uint64_t arrived0 = 0, arrived = 0;
	zarnik_prov_rq rq{};
	ASSERT_EQ(q_->rq_query(vq_, &rq), 0);
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, uint32_t(rq.num), &arrived0), 0);
	ASSERT_NO_FATAL_FAILURE(inject(f2));
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, uint32_t(rq.num), &arrived), 0);
	EXPECT_EQ(arrived, arrived0 + 1) << "the frame reached the RQ";
	EXPECT_EQ(guest_.used(0), std::make_pair(0u, uint32_t(f0.size() + kHdrLen)));
	EXPECT_EQ(bytes(0, kHdrLen, f0.size()), f0);
	EXPECT_EQ(guest_.used_idx(), 1) << "an RQ in error takes nothing";
	EXPECT_EQ(counters().completed_desc, 1u);
	// The provider's suspend forces a ready RQ into error; one the card put
	// there is not recovered yet: the queue goes without it.
	q_->destroy(vq_);
	vq_ = nullptr;
}

// An available index far beyond what the ring holds is trusted only as far
// as the ring has free slots: the device posts at most a ring's worth, and
// a later doorbell still runs the handler.
TEST_F(XkaRxTest, AnAvailableIndexBeyondTheRingPostsAtMostARing)
{
	ASSERT_NO_FATAL_FAILURE(start_rx(64));
	for (uint16_t i = 0; i < 64; i++)
		buffer(i, kBufBytes);
	for (uint16_t i = 0; i < 64; i++)
		guest_.offer(i);
	// The index claims 30000 entries.
	const uint16_t claimed = 30000;
	memcpy(guest_.mem() + kAvailOff + 2, &claimed, 2);
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(64));
	const uint32_t runs = counters().handler_schd_num;
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(ran(vq_, runs + 1));
	EXPECT_EQ(counters().received_desc, 64u) << "nothing posted beyond the ring";
	// 64 frames: every posted buffer takes one. (A 65th may or may not find
	// a buffer: the claimed index lets the handler post the freed slots
	// again as soon as they come back.)
	for (uint8_t i = 0; i < 64; i++)
		ASSERT_NO_FATAL_FAILURE(inject(raw_frame(100, i)));
	ASSERT_NO_FATAL_FAILURE(wait_used(64));
	EXPECT_EQ(counters().completed_desc, 64u);
}

// No buffer posted: frames are dropped, not kept; buffers offered later
// take the frames that come after them.
TEST_F(XkaRxTest, WithoutBuffersFramesAreDroppedAndLaterOnesDelivered)
{
	ASSERT_NO_FATAL_FAILURE(start_rx(256));
	uint64_t arrived0 = 0;
	zarnik_prov_rq rq{};
	ASSERT_EQ(q_->rq_query(vq_, &rq), 0);
	for (uint8_t i = 0; i < 5; i++)
		ASSERT_NO_FATAL_FAILURE(inject(raw_frame(100, i)));
	ASSERT_EQ(qorsim_host_rq_arrivals(host_, uint32_t(rq.num), &arrived0), 0);
	EXPECT_EQ(arrived0, 5u) << "the frames reached the RQ";
	EXPECT_EQ(counters().completed_desc, 0u);
	for (uint16_t i = 0; i < 2; i++) {
		buffer(i, kBufBytes);
		guest_.offer(i);
	}
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(2));
	const auto late = raw_frame(300, 9);
	ASSERT_NO_FATAL_FAILURE(inject(late));
	ASSERT_NO_FATAL_FAILURE(wait_used(1));
	EXPECT_EQ(guest_.used(0), std::make_pair(0u, uint32_t(late.size() + kHdrLen)));
	EXPECT_EQ(bytes(0, kHdrLen, late.size()), late);
	EXPECT_EQ(guest_.used_idx(), 1) << "the second buffer waits for a frame";
}

// The checksum verdict of each frame against the guest's checksum feature:
// a good L4 checksum keeps DATA_VALID when the feature is on; otherwise the
// flags go; a bad one without the feature is given back with length 0.
// Frames without L4 keep the header as written.
struct CsumCase {
	bool l4, good;
	uint8_t flags;
	bool dropped;
};

class XkaRxCsumTest : public XkaRxTest, public testing::WithParamInterface<bool> {};

TEST_P(XkaRxCsumTest, ChecksumVerdictsFollowTheGuestsFeature)
{
	const bool feature = GetParam();
	const std::vector<CsumCase> cases = feature ? std::vector<CsumCase>{{true, true, 2, false},
									  {true, false, 0, false},
									  {false, false, 2, false}}
						    : std::vector<CsumCase>{{true, true, 0, false},
									  {true, false, 0, true},
									  {false, false, 2, false}};
	ASSERT_NO_FATAL_FAILURE(start_rx(256, bit(kVersion1) | (feature ? bit(kGuestCsum) : 0)));
	for (uint16_t i = 0; i < cases.size(); i++) {
		buffer(i, kBufBytes);
		guest_.offer(i);
	}
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(uint32_t(cases.size())));
	for (uint16_t i = 0; i < cases.size(); i++) {
		std::vector<uint8_t> f = cases[i].l4 ? udp_frame(200, uint8_t(i)) : raw_frame(200, uint8_t(i));
		if (cases[i].l4 && !cases[i].good)
			f[41] ^= 0x5a;
		ASSERT_NO_FATAL_FAILURE(inject(f));
	}
	ASSERT_NO_FATAL_FAILURE(wait_used(uint16_t(cases.size())));
	for (uint16_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(testing::Message() << "L4 " << cases[i].l4 << " good " << cases[i].good);
		EXPECT_EQ(bytes(i, 0, 2), (std::vector<uint8_t>{cases[i].flags, 0}));
		EXPECT_EQ(guest_.used(i).second, cases[i].dropped ? 0u : 200u + kHdrLen);
	}
}

INSTANTIATE_TEST_SUITE_P(GuestCsum, XkaRxCsumTest, testing::Bool());

// A queue without a vector (a polling driver): the header is written when
// the frame completes, so the guest never reads bytes nobody wrote.
TEST_F(XkaRxTest, WithoutAVectorTheHeaderIsWrittenAtCompletion)
{
	ASSERT_NO_FATAL_FAILURE(start_rx(256, bit(kVersion1), kNoVector));
	buffer(0, kBufBytes);
	memset(guest_.mem() + kBufOff, 0xee, kHdrLen); // what the guest left there
	guest_.offer(0);
	guest_.publish();
	ASSERT_NO_FATAL_FAILURE(kick());
	ASSERT_NO_FATAL_FAILURE(posted(1));
	EXPECT_EQ(bytes(0, 0, kHdrLen), std::vector<uint8_t>(kHdrLen, 0xee)) << "no header before a frame";
	const auto f = raw_frame(128, 3);
	ASSERT_NO_FATAL_FAILURE(inject(f));
	ASSERT_NO_FATAL_FAILURE(wait_used(1));
	EXPECT_EQ(bytes(0, 0, kHdrLen), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
	EXPECT_EQ(bytes(0, kHdrLen, f.size()), f);
}

} // namespace
