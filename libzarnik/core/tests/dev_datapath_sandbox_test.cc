// The data path of one opened PF on a simulated card of the test's own:
// modify with its field mask, the driver's features checked at DRIVER_OK,
// start and stop with their undo, and the function-level reset callbacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <cerrno>
#include <thread>

#include "dev_fixture.h"
#include "zarnik_test/stub.h"

// One firmware write per modify, counted and refused on demand.
ZARNIK_DEFINE_WRAP(plix_virtio_net_modify_device, int,
		   (struct plix_device * sdev, uint64_t mask, struct plix_virtio_net_device_attr *attr),
		   (sdev, mask, attr))
// The steering of a MAC, failed on demand.
ZARNIK_DEFINE_WRAP(vnet_flow_ctrl_add_mac, int,
		   (struct vnet_flow_ctrl_ctx * ctx, const uint8_t *mac, struct vnet_rss_flow_list **out),
		   (ctx, mac, out))
// The library's pause between two re-open attempts of a reset, not waited out.
extern "C" int __wrap_plix_flr_sleep(unsigned int)
{
	// Zero at once lets the re-open attempts follow each other without delay, so a test can run
	// them to exhaustion.
	return 0;
}

namespace {

using namespace dev_test;
using namespace steer_test;
using zarnik_test::syslog_contains;

constexpr uint64_t bit(unsigned n)
{
	return 1ULL << n;
}
constexpr unsigned F_CSUM = 0, F_GUEST_CSUM = 1, F_GUEST_TSO4 = 7, F_HOST_TSO4 = 11, F_HOST_USO = 56,
		   F_CTRL_VQ = 17, F_CTRL_RX = 18, F_CTRL_MAC_ADDR = 23, F_MQ = 22, F_ADMIN_VQ = 41,
		   F_RING_PACKED = 34, F_HASH_REPORT = 57, F_SPEED_DUPLEX = 63, F_VERSION_1 = 32;

// Tests here drive the device either through the host registers, as a guest would, or by calling
// the library directly. Both wrapped functions keep their state in globals, which is why each test
// starts by resetting them.
class Datapath : public DevTest {
protected:
	void SetUp() override
	{
		DevTest::SetUp();
		zarnik_stub_plix_virtio_net_modify_device.reset();
		zarnik_stub_vnet_flow_ctrl_add_mac.reset();
	}
	void TearDown() override
	{
		// The log is added before the base fixture is torn down, while it still holds the lines of
		// this test.
		if (HasFailure())
			ADD_FAILURE() << "log:\n" << log_text();
		DevTest::TearDown();
	}

	// This is a reference to the live cached attributes. A test that compares before and after has
	// to take a copy first.
	plix_virtio_net_device_attr &image() { return *dev_.plix.dev_attr; }
	int refs(zarnik_ref &r) { return __atomic_load_n(&r.refcount, __ATOMIC_SEQ_CST); }

	// The device brought up by the host with `pairs` queue pairs and started.
	void started(int pairs)
	{
		// Each pair is one receive and one transmit queue. The ASSERTs below end only this helper,
		// not the calling test, though the test is still marked as failed.
		bring_up(2 * pairs);
		ASSERT_EQ(driver_ok(), 0);
		ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED) << log_text();
	}
};

// ---- Modify ----

struct refusal {
	const char *name;
	uint64_t mask;
	// A plain function pointer suffices because the lambdas in the table capture nothing.
	void (*fill)(zarnik_device_modify_fields &f);
	uint64_t caps_features; // the emulation context's offered features
	int code;
	const char *message;
};

// Each row breaks one rule and names the exact code and log text. The loop then checks that the
// refusal came before the firmware write and left no trace in the cached attributes or the
// reference count.
TEST_F(Datapath, ModifyRefusesEachInvalidFieldWithoutWriting)
{
	const uint64_t both = bit(F_HASH_REPORT) | bit(F_SPEED_DUPLEX);
	const refusal cases[] = {
		{"features beyond max", ZARNIK_MODIFY_FEATURES, [](auto &f) { f.features = bit(60); }, both, -1000,
		 "Failed to validate feature 0x1000000000000000, err(-1000)"},
		{"packed with mrg_rxbuf", ZARNIK_MODIFY_FEATURES,
		 [](auto &f) { f.features = bit(F_RING_PACKED) | bit(15); }, both, -1000,
		 "Device doesn't support packed vq with mrg_rxbuf"},
		{"hash report needs key 40", ZARNIK_MODIFY_FEATURES,
		 [](auto &f) { f.features = bit(F_VERSION_1) | bit(F_HASH_REPORT), f.rss_max_key_size = 20; }, both,
		 -1052, "Unsupported RSS key size(20), supported size(40)"},
		{"hash report not offered", ZARNIK_MODIFY_FEATURES,
		 [](auto &f) { f.features = bit(F_VERSION_1) | bit(F_HASH_REPORT), f.rss_max_key_size = 40; }, 0, -1000,
		 "Device doesn't support VIRTIO_NET_F_HASH_REPORT"},
		{"mtu above the port's", ZARNIK_MODIFY_MTU, [](auto &f) { f.mtu = 9000; }, both, -1010,
		 "MTU (9000) is greater than physical port MTU(1500)"},
		{"speed not offered", ZARNIK_MODIFY_SPEED, [](auto &f) { f.speed = 10000; }, 0, -1000,
		 "Device doesn't support speed"},
		{"speed not in the table", ZARNIK_MODIFY_SPEED, [](auto &f) { f.speed = 1234; }, both, -1050,
		 "Invalid speed (1234)"},
		{"hash types without hash report", ZARNIK_MODIFY_HASH_TYPES, [](auto &f) { f.hash_types = 1; }, both,
		 -1000, "Hash types cannot be configured without hash report feature"},
		{"hash types beyond bit 5", ZARNIK_MODIFY_FEATURES | ZARNIK_MODIFY_HASH_TYPES,
		 [](auto &f) {
			 f.features = bit(F_VERSION_1) | bit(F_HASH_REPORT), f.rss_max_key_size = 40,
			 f.hash_types = 0x40;
		 },
		 both, -1051, "Unsupported hash types(0x40)"},
		{"key size without hash report", ZARNIK_MODIFY_RSS_MAX_KEY_SIZE, [](auto &f) { f.rss_max_key_size = 40; },
		 both, -1000, "RSS max key size cannot be configured without hash report feature"},
		{"no msix on a PF", ZARNIK_MODIFY_MSIX_NUM, [](auto &f) { f.num_queues = 5, f.max_queue_pairs = 2; },
		 both, -1077, "msix_num cannot be 0 for non-VF device"},
		{"queues not above the pairs", ZARNIK_MODIFY_Q_NUM,
		 [](auto &f) { f.num_msix = 8, f.num_queues = 4, f.max_queue_pairs = 2; }, both, -1066,
		 "Invalid number of queues(4) max_queue_pairs(2)"},
		{"queue size not a power of two", ZARNIK_MODIFY_Q_SIZE, [](auto &f) { f.max_queue_size = 100; }, both,
		 -1033, "Invalid qsize, err(-1033)"},
		{"queue size above 32768", ZARNIK_MODIFY_Q_SIZE, [](auto &f) { f.max_queue_size = 65535; }, both, -1033,
		 "Invalid queue size (65535) must be a power of 2 between 0x4-0x8000"},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.name);
		// Without the clear, a message logged by an earlier case could satisfy the check of this
		// one.
		zarnik_test::syslog_clear();
		caps_.features = c.caps_features;
		// All features but bit 60 are within the maximum, so the first row fails on 1 << 60 =
		// 0x1000000000000000 and the others get past this check.
		ctx_.max_features = ~bit(60);
		/* Every case starts from a device without hash reports. */
		if (image().vattr.device_feature & bit(F_HASH_REPORT)) {
			// Rows that expect a complaint about a missing hash report would not fail if the
			// device already had the feature. It is dropped by a real modify with the capability
			// offered, and the case's own capabilities are put back afterwards.
			zarnik_device_modify_fields drop = {};
			drop.features = image().vattr.device_feature & ~bit(F_HASH_REPORT);
			caps_.features = both;
			ASSERT_EQ(zarnik_device_modify(&dev_, &drop, ZARNIK_MODIFY_FEATURES), 0) << log_text();
			caps_.features = c.caps_features;
		}
		const plix_virtio_net_device_attr before = image();
		// The count is taken after the possible drop above, which makes a write of its own.
		const uint64_t writes = zarnik_stub_plix_virtio_net_modify_device.calls();
		zarnik_device_modify_fields f = {};
		c.fill(f);
		EXPECT_EQ(zarnik_device_modify(&dev_, &f, c.mask), c.code);
		EXPECT_TRUE(syslog_contains(c.message)) << log_text();
		EXPECT_EQ(zarnik_stub_plix_virtio_net_modify_device.calls(), writes) << "nothing written";
		// The comparison stops at q_attrs, so it covers the device's own attributes ahead of that
		// member and not the queue ones.
		EXPECT_EQ(memcmp(&before, &image(), offsetof(plix_virtio_net_device_attr, q_attrs)), 0);
		EXPECT_EQ(refs(dev_.dev_ref), 0) << "the device reference is given back";
	}
}

// The one firmware write is made even when no register is selected, and
// succeeds; a DST_PORT of a device that is not started is skipped after it.
TEST_F(Datapath, ModifyWritesOnceEvenWithoutARegister)
{
	zarnik_device_modify_fields f = {};
	f.dst_port_rq = {4791, 0, false};
	// A mask of zero selects nothing, and DST_PORT alone selects no register. Both must still make
	// exactly one write and leave status, link, MAC and features as they were.
	for (uint64_t mask : {uint64_t(0), uint64_t(ZARNIK_MODIFY_DST_PORT)}) {
		const uint64_t writes = zarnik_stub_plix_virtio_net_modify_device.calls();
		const qorsim_host_regs before = regs();
		EXPECT_EQ(zarnik_device_modify(&dev_, &f, mask), 0) << mask << "\n" << log_text();
		EXPECT_EQ(zarnik_stub_plix_virtio_net_modify_device.calls(), writes + 1) << mask;
		const qorsim_host_regs after = regs();
		EXPECT_EQ(after.device_status, before.device_status) << mask;
		EXPECT_EQ(after.net_status, before.net_status) << mask;
		EXPECT_EQ(after.mac, before.mac) << mask;
		EXPECT_EQ(after.device_feature, before.device_feature) << mask;
	}
	const uint64_t writes = zarnik_stub_plix_virtio_net_modify_device.calls();
	f.link_up = true;
	// The skipped DST_PORT must not swallow the other field in the mask: the link bit still goes
	// out, in the same single write.
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_DST_PORT | ZARNIK_MODIFY_LINK), 0);
	EXPECT_EQ(zarnik_stub_plix_virtio_net_modify_device.calls(), writes + 1);
	EXPECT_TRUE(regs().net_status & 1);
	EXPECT_EQ(refs(dev_.dev_ref), 0);
}

TEST_F(Datapath, ModifyStateNeedsResetOrsIntoTheStatusOtherwiseZero)
{
	// The status is raised step by step as a driver would, so that there are bits for NEEDS_RESET
	// to be added to.
	status(ACK);
	status(ACK | DRIVER);
	zarnik_device_modify_fields f = {};
	f.state = NEEDS_RESET;
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_STATE), 0);
	EXPECT_EQ(regs().device_status, ACK | DRIVER | NEEDS_RESET);
	// The cached copy has to follow the register, or later decisions would be made on a stale
	// status.
	EXPECT_EQ(image().vattr.status, ACK | DRIVER | NEEDS_RESET);
	f.state = DRIVER_OK;
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_STATE), 0);
	// DRIVER_OK is not added to the bits already there; the request clears the whole register,
	// including NEEDS_RESET.
	EXPECT_EQ(regs().device_status, 0);
}

TEST_F(Datapath, ModifyDroppingMqForcesOnePairInTheSameWrite)
{
	// A feature must be in both the capabilities and the context's maximum before modify accepts
	// it.
	caps_.features |= bit(F_MQ) | bit(F_CTRL_VQ);
	ctx_.max_features |= bit(F_MQ) | bit(F_CTRL_VQ);
	zarnik_device_modify_fields f = {};
	f.features = image().vattr.device_feature | bit(F_MQ) | bit(F_CTRL_VQ);
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_FEATURES), 0);
	f.num_msix = 16;
	// Nine queues fit four pairs: 2 * 4 data queues and the control queue.
	f.num_queues = 9;
	f.max_queue_pairs = 4;
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_Q_NUM | ZARNIK_MODIFY_Q_PAIRS), 0)
		<< log_text();
	ASSERT_EQ(regs().max_virtqueue_pairs, 4);

	// The two rounds tell the queue counts apart: one pair with a control queue is 2 + 1 = 3, and
	// without it 2.
	for (bool ctrl : {true, false}) {
		SCOPED_TRACE(ctrl);
		f.features = image().vattr.device_feature & ~bit(F_MQ);
		if (!ctrl)
			f.features &= ~bit(F_CTRL_VQ);
		const uint64_t writes = zarnik_stub_plix_virtio_net_modify_device.calls();
		ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_FEATURES), 0);
		// Features, pairs and queue count must change together. With separate writes the host
		// could read MQ off next to a pair count of 4.
		EXPECT_EQ(zarnik_stub_plix_virtio_net_modify_device.calls(), writes + 1);
		const qorsim_host_regs r = regs();
		EXPECT_EQ(r.device_feature, f.features);
		EXPECT_EQ(r.max_virtqueue_pairs, 1);
		EXPECT_EQ(r.num_queues, ctrl ? 3 : 2);
		EXPECT_EQ(image().max_queue_pairs, 1);
		/* MQ back on for the next round. */
		f.features |= bit(F_MQ) | bit(F_CTRL_VQ);
		ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_FEATURES), 0);
	}
}

// A refused firmware write: -1030, the cached registers and the device's MAC
// entry as before, and no reference left behind.
TEST_F(Datapath, RefusedWriteChangesNeitherImageNorMacEntry)
{
	const uint8_t old_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
	// The entry is set directly, without a modify, so a known old address is there to compare with
	// after the refusal.
	memcpy(dev_.mac.addr, old_mac, 6);
	const plix_virtio_net_device_attr before = image();
	zarnik_device_modify_fields f = {};
	const uint8_t new_mac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	memcpy(f.mac, new_mac, 6);
	// The armed value is returned by the next firmware write. Modify logs the 3 but hands its
	// caller its own code, -1030.
	zarnik_stub_plix_virtio_net_modify_device.arm(3);
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_MAC), -1030);
	EXPECT_TRUE(syslog_contains("Failed to modify device, err(3)"));
	EXPECT_EQ(memcmp(&before, &image(), offsetof(plix_virtio_net_device_attr, q_attrs)), 0);
	EXPECT_EQ(memcmp(dev_.mac.addr, old_mac, 6), 0) << "the MAC entry follows only a successful write";
	EXPECT_EQ(refs(dev_.dev_ref), 0);

	/* With the hot-plug state the library's own result, without a line. */
	zarnik_test::syslog_clear();
	// The log was cleared first because the earlier refusal left the very line that must be absent
	// here. The 7 comes back unchanged.
	zarnik_stub_plix_virtio_net_modify_device.arm(7);
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_PCI_HOTPLUG_STATE), 7);
	EXPECT_FALSE(syslog_contains("Failed to modify device"));

	/* Accepted: the registers, the image and the entry all change. */
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_MAC), 0);
	EXPECT_EQ(memcmp(dev_.mac.addr, new_mac, 6), 0);
	// The first byte of the address is the highest of the 48-bit register value: 02 aa bb cc dd ee
	// reads as 0x02aabbccddee.
	EXPECT_EQ(regs().mac, 0x02aabbccddeeULL);
	EXPECT_EQ(image().mac, 0x02aabbccddeeULL);
	// A wait that returns 0 confirms that none of the three modifies kept a reference.
	EXPECT_EQ(zarnik_dev_wait_for_completion(&dev_), 0);
}

// ---- Driver features at DRIVER_OK ----

struct validation {
	// One row describes the driver's feature bits together with the queue state they are judged
	// against. A null message marks a row that must pass.
	const char *name;
	uint64_t features;
	uint16_t pairs;       // max_queue_pairs register
	size_t enabled;       // queues the driver enabled
	uint16_t vq_vector;   // MSI-X vector of every enabled queue
	bool packed_cap;      // the emulation context supports packed queues
	int code;
	const char *message;
};

TEST_F(Datapath, DriverFeaturesValidatedAtDriverOk)
{
	// With all three bits and 4 pairs the limit is 2 * 4 + control + admin = 10. Without MQ the
	// pairs register no longer counts and the admin bit adds nothing, so the limit is 2 + 1 = 3.
	const uint64_t mq = bit(F_MQ) | bit(F_CTRL_VQ) | bit(F_ADMIN_VQ);
	const validation cases[] = {
		{"tso4 without guest csum", bit(F_GUEST_TSO4), 1, 2, 1, false, -1000,
		 "GUEST_TSO4 must be enabled with GUEST_CSUM"},
		{"tso4 with guest csum", bit(F_GUEST_TSO4) | bit(F_GUEST_CSUM), 1, 2, 1, false, 0, nullptr},
		{"host tso4 without csum", bit(F_HOST_TSO4), 1, 2, 1, false, -1000, "HOST_TSO4 must be enabled with CSUM"},
		{"host uso without csum", bit(F_HOST_USO) | bit(F_GUEST_CSUM), 1, 2, 1, false, -1000,
		 "HOST_USO must be enabled with CSUM"},
		{"ctrl rx before ctrl mac", bit(F_CTRL_RX) | bit(F_CTRL_MAC_ADDR), 1, 2, 1, false, -1000,
		 "CTRL_RX must be enabled with CTRL_VQ"},
		{"mq ctrl admin 4 pairs: 10", mq, 4, 10, 1, false, 0, nullptr},
		{"mq ctrl admin 4 pairs: 11", mq, 4, 11, 1, false, -1000, "Invalid queue number 11 requested, supported 10"},
		{"no mq with ctrl: 3", bit(F_CTRL_VQ) | bit(F_ADMIN_VQ), 4, 3, 1, false, 0, nullptr},
		{"no mq with ctrl: 4", bit(F_CTRL_VQ) | bit(F_ADMIN_VQ), 4, 4, 1, false, -1000,
		 "Invalid queue number 4 requested, supported 3"},
		{"vector 2047", 0, 1, 2, 2047, false, 0, nullptr},
		{"vector 2048", 0, 1, 2, 2048, false, -1000, "Invalid MSI-X 2048 requested for vq 0"},
		{"no vector", 0, 1, 2, 0xffff, false, 0, nullptr},
		{"packed without the capability", bit(F_RING_PACKED), 1, 2, 1, false, -1000, "Packed mode not supported by hw"},
		{"packed with the capability", bit(F_RING_PACKED), 1, 2, 1, true, 0, nullptr},
	};
	plix_virtio_net_device_attr &img = image();
	// Everything is allowed by the context, and by the device below, so a row can fail only on the
	// rule it is about.
	ctx_.max_features = ~0ULL;
	caps_.event_modes |= PLIX_VIRTQ_EVENT_MODE_MSIX;
	for (const validation &c : cases) {
		SCOPED_TRACE(c.name);
		zarnik_test::syslog_clear();
		img.vattr.device_feature = ~0ULL;
		img.max_queue_pairs = c.pairs;
		img.vattr.msix_config = 0xffff;
		caps_.supported_types = PLIX_VIRTQ_TYPE_SPLIT | (c.packed_cap ? PLIX_VIRTQ_TYPE_PACKED : 0);
		ctrl_->common.enabled_queues = c.enabled;
		// All records are rewritten, not just the enabled ones. A queue left enabled by an earlier
		// row would otherwise be checked again with that row's vector.
		for (size_t i = 0; i < ZARNIK_MAX_VQ_ATTRS; i++) {
			plix_virtio_queue_attr &r = records_[i].vattr;
			r = {};
			if (i < c.enabled) {
				r.idx = uint16_t(i);
				r.enable = 1;
				r.size = 256;
				r.msix_vector = c.vq_vector;
				// 0xffff means no vector in virtio, and the event mode has to agree with it.
				r.ev_mode = c.vq_vector == 0xffff ? PLIX_VIRTQ_NO_MSIX_MODE : PLIX_VIRTQ_MSIX_MODE;
			}
		}
		// VERSION_1 is added to each row here, so the rows list only the bits they are about.
		EXPECT_EQ(zarnik_device_feature_validate(&dev_, c.features | bit(F_VERSION_1)), c.code);
		if (c.message) {
			EXPECT_TRUE(syslog_contains(c.message)) << log_text();
		}
	}
	/* A feature the device does not offer. */
	img.vattr.device_feature = bit(F_VERSION_1);
	// CSUM passes the dependency rules by itself and is refused solely because the device offers
	// just VERSION_1.
	EXPECT_EQ(zarnik_device_feature_validate(&dev_, bit(F_VERSION_1) | bit(F_CSUM)), -1000);
	// The queues were enabled by hand and not through the host, so the count goes back to zero
	// before the fixture is torn down.
	ctrl_->common.enabled_queues = 0;
}

// Through the host: a queue vector of 2048 fails validate, the host reads
// DEVICE_NEEDS_RESET and nothing starts.
TEST_F(Datapath, FailedValidateSetsNeedsResetForTheHost)
{
	bring_up(2, 0, 2048);
	// The result is not checked because the refusal is reported through the device status, which
	// the host reads afterwards.
	driver_ok();
	EXPECT_TRUE(syslog_contains("Invalid MSI-X 2048 requested for vq 0")) << log_text();
	EXPECT_TRUE(regs().device_status & NEEDS_RESET);
	EXPECT_EQ(status_bits() & ZARNIK_DEV_STARTED, 0u);
	// Validation comes before the start, so not even one queue has been created.
	EXPECT_EQ(prov_.creates, 0);
}

// ---- Start and stop ----

TEST_F(Datapath, StartBuildsSteeringThatDeliversByMacAndRss)
{
	started(2);
	// Each start makes one "features" call to the provider, so counting them shows whether
	// DRIVER_OK started the device twice.
	EXPECT_EQ(std::count(prov_.calls.begin(), prov_.calls.end(), "features"), 1) << "one start";
	EXPECT_EQ(prov_.creates, 4);
	// Two pairs make four queues, and creating them is separate from making them ready; a start on
	// an active device does both for each.
	EXPECT_EQ(prov_.ready, 4);
	EXPECT_NE(dev_.flow_ctrl_ctx, nullptr);
	EXPECT_TRUE(regs().net_status & 1) << "link up";
	EXPECT_TRUE(syslog_contains("device started"));
	const Mac mine = dev_mac();
	std::set<uint32_t> seen;
	// The second argument varies the traffic so that RSS has something to spread. Each packet must
	// reach one of the two receive queues, and both must be hit at least once in 16.
	for (uint32_t i = 0; i < 16; i++) {
		const uint32_t rq = land(mine, i);
		EXPECT_TRUE(rq == prov_.rqns[0] || rq == prov_.rqns[1]) << i << " landed on " << rq;
		seen.insert(rq);
	}
	EXPECT_EQ(seen.size(), 2u) << "the default RSS spreads over both receive queues";
	// A result of 0 means that no receive queue took the packet.
	EXPECT_EQ(land(Mac{0x02, 9, 9, 9, 9, 9}, 1), 0u) << "another MAC is dropped";
}

TEST_F(Datapath, StartRefusedWhileStoppingClosingOrStarting)
{
	for (uint32_t busy : {ZARNIK_DEV_STOPPING, ZARNIK_DEV_CLOSING, ZARNIK_DEV_STARTING}) {
		SCOPED_TRACE(busy);
		// The state is set directly, so the refusal is tested without racing a real stop, close or
		// start.
		dev_.status = ZARNIK_DEV_OPENED | busy;
		EXPECT_EQ(zarnik_device_start(&dev_), -16);
		EXPECT_EQ(dev_.status, ZARNIK_DEV_OPENED | busy) << "nothing changed";
	}
	EXPECT_TRUE(syslog_contains("Cannot start device during stop/close"));
	EXPECT_TRUE(syslog_contains("Device is already starting"));
	// The busy bit is taken off again so that the fixture can tear down an ordinary opened device.
	dev_.status = ZARNIK_DEV_OPENED;
	EXPECT_TRUE(prov_.calls.empty());
}

// The flags say which undo steps must be seen when the given step fails. Each later step adds to
// the undo of the earlier ones, and a step that fails is not itself undone.
struct start_failure {
	int step;
	const char *message;
	bool msix_released, datapath_down, drop_cnt_off, aarfs_off;
};

TEST_F(Datapath, StartFailureUndoesExactlyTheEarlierSteps)
{
	const start_failure cases[] = {
		{4, "Failed to update features, err(-5)", false, false, false, false},
		{5, "Failed to init msix, err(-5)", false, false, false, false},
		{6, "Failed to create device resources", true, false, false, false},
		{7, "Failed to config drop counters, err(-5)", true, true, false, false},
		{8, "Failed to config aarfs, err(-5)", true, true, true, false},
		{9, "Failed modify VQs to ready, err(-5)", true, true, true, true},
	};
	bring_up(4);
	// Validation is called directly because a DRIVER_OK from the host would also start the device,
	// before any failure could be set up.
	ASSERT_EQ(validate_cb(&dev_), 0);
	// Without this the start would pass over aarfs, and the failure at step 8 would never be
	// reached.
	dev_.aarfs_enabled = true;
	for (const start_failure &c : cases) {
		SCOPED_TRACE(c.step);
		zarnik_test::syslog_clear();
		Provider &p = prov_;
		p.calls.clear();
		// Each provider result is set in every round, so exactly one step fails and the previous
		// round's failure is gone.
		p.features_update_ret = c.step == 4 ? -5 : 0;
		p.msix_init_ret = c.step == 5 ? -5 : 0;
		p.vq_create_fails = c.step == 6;
		p.drop_cnt_ret = c.step == 7 ? -5 : 0;
		p.aarfs_ret = c.step == 8 ? -5 : 0;
		p.ready_ret = c.step == 9 ? -5 : 0;
		// Drop counters are switched on again for each round so that step 7 has work to do and its
		// undo can be seen.
		dev_.drop_cnt_enabled = true;
		p.msix_uninits = p.drop_off = p.aarfs_off = 0;
		// Creates and destroys keep running totals over the rounds, so the checks below use the
		// differences.
		const int creates = p.creates, destroys = p.destroys;
		EXPECT_NE(zarnik_device_start(&dev_), 0);
		EXPECT_TRUE(syslog_contains(c.message)) << log_text();
		// The comparison is exact: neither STARTING nor STARTED may stay set, or the next start
		// would be refused or skipped.
		EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED)) << "STARTING cleared";
		EXPECT_EQ(p.msix_uninits, c.msix_released ? 1 : 0);
		// Only "more than zero" is asked for, since this call can come several times in one undo;
		// a stop with two pairs makes it twice.
		EXPECT_EQ(p.drop_off > 0, c.drop_cnt_off);
		EXPECT_EQ(p.aarfs_off, c.aarfs_off ? 1 : 0);
		// For steps 4 to 6 no queue is destroyed, and the next check then implies that none was
		// created either. From step 7 on, all those created must go.
		EXPECT_EQ(p.destroys - destroys, c.datapath_down ? p.creates - creates : 0);
		EXPECT_EQ(p.creates - creates, p.destroys - destroys) << "no queue left behind";
		EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
		EXPECT_EQ(dev_.num_eth_queues, 0);
	}
	/* With nothing failing the same device starts. */
	prov_.features_update_ret = prov_.msix_init_ret = prov_.drop_cnt_ret = prov_.aarfs_ret = prov_.ready_ret = 0;
	prov_.vq_create_fails = false;
	// A clean start after six failed ones shows that no failure left something behind that blocks
	// a retry.
	EXPECT_EQ(zarnik_device_start(&dev_), 0) << log_text();
}

TEST_F(Datapath, InactiveDeviceStartsWithQueuesNotReady)
{
	// This has to be set before the device is brought up, because the start looks at it when
	// deciding whether to make the queues ready.
	prov_.active = false;
	started(1);
	EXPECT_EQ(prov_.ready, 0);
	EXPECT_GT(prov_.creates, 0);
}

TEST_F(Datapath, NoDataQueuesNoSteering)
{
	// A driver may finish its setup without enabling a queue. The device still counts as started,
	// but with no receive queue there is nothing to steer to.
	started(0);
	EXPECT_EQ(dev_.num_eth_queues, 0);
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
}

// Receive queues the driver left disabled are passed over: the RQ list has
// only the enabled ones, and traffic lands only on them.
TEST_F(Datapath, RqListSkipsDisabledQueues)
{
	bring_up(6);
	// Queue 0 is turned off after the bring-up and before DRIVER_OK, so the start already finds it
	// disabled.
	ASSERT_EQ(write(QORSIM_HOST_REG_QUEUE_ENABLE, 0, 0), 0);
	ASSERT_EQ(driver_ok(), 0);
	ASSERT_TRUE(status_bits() & ZARNIK_DEV_STARTED) << log_text();
	ASSERT_NE(dev_.flow_ctrl_ctx, nullptr);
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_EQ(land(dev_mac(), i), prov_.rqns[1]) << i;
}

TEST_F(Datapath, DriverResetStopsInOrderAndEmptiesTheTables)
{
	dev_.aarfs_enabled = true;
	started(2);
	// Table entries are planted by hand so that there is something for the stop to clear.
	dev_.mac_table.in_use = 3;
	macs_[0].addr[0] = 0x02;
	dev_.vlan_table.in_use = 1;
	// The calls made by the start are dropped, leaving just those of the stop to compare.
	prov_.calls.clear();
	// Writing zero to the status is the virtio driver's reset, so the stop is reached the way a
	// guest causes it.
	status(0);
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	// Order is part of the check. Aarfs and the drop counters go first, then the receive queues
	// are put in error, then all four queues are suspended, and the interrupts are released last,
	// when no queue can use them.
	const std::vector<std::string> want = {"aarfs_off", "drop_off", "drop_off", "rq_err", "suspend", "suspend",
					       "suspend", "suspend", "msix_uninit"};
	EXPECT_EQ(prov_.calls, want);
	EXPECT_FALSE(regs().net_status & 1) << "link down";
	EXPECT_EQ(prov_.destroys, prov_.creates);
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
	EXPECT_EQ(dev_.mac_table.in_use, 0u);
	EXPECT_EQ(macs_[0].addr[0], 0);
	// Emptying the table clears its entries and its count but must leave the capacity at full
	// size.
	EXPECT_EQ(dev_.mac_table.table_size, uint32_t(VNET_MAC_TABLE_SIZE));
	EXPECT_EQ(dev_.vlan_table.in_use, 0u);
	EXPECT_TRUE(syslog_contains("device stopped"));
	EXPECT_EQ(land(dev_mac(), 1), 0u) << "no steering left";
}

TEST_F(Datapath, StopOfANeverStartedDeviceChangesNothing)
{
	EXPECT_EQ(zarnik_device_stop(&dev_), 0);
	// Success without a provider call means that callers may stop a device whatever its state,
	// with no check of their own.
	EXPECT_TRUE(prov_.calls.empty());
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
}

TEST_F(Datapath, StopDuringStartWaitsForIt)
{
	// The device is really started first, so that the stop has a data path to take down once it is
	// let through.
	started(1);
	pthread_mutex_lock(&dev_.lock);
	// The status is then changed under the lock to look like a start still in progress.
	dev_.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTING;
	pthread_mutex_unlock(&dev_.lock);
	// The initial 1 is a marker for "not returned yet"; the stop itself is expected to store 0.
	std::atomic<int> ret{1};
	std::thread stopper([&] { ret = zarnik_device_stop(&dev_); });
	usleep(20000);
	EXPECT_EQ(ret.load(), 1) << "stop waits while the device starts";
	pthread_mutex_lock(&dev_.lock);
	// Nothing is signalled here. The waiting stop has to notice the new status by looking again.
	dev_.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED;
	pthread_mutex_unlock(&dev_.lock);
	// The join comes before the last checks, so they see the finished stop.
	stopper.join();
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
}

// A queue user that outstays the stop's wait: the data path stays built and
// held; the close's release refuses while the user holds on, and takes the
// data path down once it leaves.
TEST_F(Datapath, QueueUserPastTheWaitKeepsTheDataPathHeld)
{
	started(1);
	// This takes a reference on vq_ref, which the stop has to see at zero before it may free
	// queues or steering.
	ASSERT_TRUE(zarnik_is_dev_start_and_vq_get(&dev_, "slow_user"));
	// The wait is shortened so that the expected timeout does not hold up the test.
	short_waits();
	EXPECT_EQ(zarnik_device_stop(&dev_), -110);
	EXPECT_TRUE(syslog_contains("Can't stop device, timeout"));
	// STARTED is cleared even though the stop timed out. That keeps new users out, and it is why
	// the second stop below finds nothing to do.
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	EXPECT_TRUE(zarnik_device_datapath_held(&dev_));
	EXPECT_NE(dev_.flow_ctrl_ctx, nullptr) << "nothing freed under the user";
	EXPECT_EQ(prov_.destroys, 0);
	EXPECT_EQ(zarnik_device_stop(&dev_), 0) << "a later stop has nothing to stop";
	// The release waits for the same reference and gives up the same way, freeing nothing, so it
	// can be tried again.
	EXPECT_EQ(zarnik_device_datapath_release(&dev_), -110);
	EXPECT_NE(dev_.flow_ctrl_ctx, nullptr);

	// From here on the count is zero, and the same release call now goes through.
	zarnik_refcount_dec(&dev_.vq_ref, "slow_user");
	EXPECT_EQ(zarnik_device_datapath_release(&dev_), 0);
	EXPECT_FALSE(zarnik_device_datapath_held(&dev_));
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr);
	EXPECT_EQ(prov_.destroys, prov_.creates);
	// The interrupts were held along with the queues, so they too are released exactly once in the
	// end.
	EXPECT_EQ(prov_.msix_uninits, prov_.msix_inits);
}

// A start after such a stop takes the old data path down before it builds
// the new one.
TEST_F(Datapath, StartAfterAHeldStopTearsTheOldDataPathDownFirst)
{
	started(1);
	ASSERT_TRUE(zarnik_is_dev_start_and_vq_get(&dev_, "slow_user"));
	short_waits();
	ASSERT_EQ(zarnik_device_stop(&dev_), -110);
	zarnik_refcount_dec(&dev_.vq_ref, "slow_user");
	// The count is read while only the first data path has been built, so it serves as the size of
	// one full set.
	const int creates = prov_.creates;
	ASSERT_EQ(zarnik_device_start(&dev_), 0);
	EXPECT_FALSE(zarnik_device_datapath_held(&dev_));
	// All the old queues are gone and none of the new ones, which brings the total of creates to
	// twice one set.
	EXPECT_EQ(prov_.destroys, creates);
	EXPECT_EQ(prov_.creates, 2 * creates);
}

// Modify on a started device: a new MAC moves the steering; a failure of the
// steering or of a destination-port rule still gives the device reference
// back, so that a close finds none.
TEST_F(Datapath, ModifyMacMovesSteeringAndFailuresReleaseTheReference)
{
	started(1);
	const Mac old = dev_mac();
	const Mac fresh = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
	zarnik_device_modify_fields f = {};
	memcpy(f.mac, fresh.data(), 6);
	ASSERT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_MAC), 0);
	// Steering has to leave the old address as well as take up the new one; otherwise the device
	// would receive for both.
	EXPECT_EQ(land(old, 1), 0u);
	EXPECT_EQ(land(fresh, 1), prov_.rqns[0]);

	// The steering now fails once, after the firmware write has been accepted. Modify turns the -5
	// into its own code, -1023.
	zarnik_stub_vnet_flow_ctrl_add_mac.arm(-5);
	memcpy(f.mac, old.data(), 6);
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_MAC), -1023);
	EXPECT_TRUE(syslog_contains("Failed to apply MAC flow, err(-1023)"));
	EXPECT_EQ(refs(dev_.dev_ref), 0);
	// On a started device modify also uses the queues, so the failure path has two references to
	// give back, not one.
	EXPECT_EQ(refs(dev_.vq_ref), 0);

	f.dst_port_rq = {4791, 7, false}; // no seventh receive queue
	f.link_up = true;
	// The link change in the same mask does not hide the failed rule: its code is what the caller
	// gets.
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_DST_PORT | ZARNIK_MODIFY_LINK), -1044);
	EXPECT_TRUE(syslog_contains("Failed to apply dst port rule"));
	EXPECT_EQ(refs(dev_.dev_ref), 0);
	EXPECT_EQ(refs(dev_.vq_ref), 0);
	short_waits();
	EXPECT_EQ(zarnik_dev_wait_for_completion(&dev_), 0) << "a close would not wait";
}

TEST_F(Datapath, AarfsOnlyOnAPf)
{
	// The type is switched on the same device, so nothing but the type can explain the refusal.
	dev_.type = VNET_DEV_TYPE_VF;
	EXPECT_EQ(zarnik_device_aarfs_config(&dev_, true), -95);
	EXPECT_TRUE(syslog_contains("aarfs is only supported on PF"));
	dev_.type = VNET_DEV_TYPE_STATIC_PF;
	// The call succeeds without reaching the provider, so a start can make it whether or not aarfs
	// is wanted.
	EXPECT_EQ(zarnik_device_aarfs_enable(&dev_), 0);
	EXPECT_EQ(prov_.aarfs_on, 0) << "not enabled for the device";
	dev_.aarfs_enabled = true;
	EXPECT_EQ(zarnik_device_aarfs_enable(&dev_), 0);
	EXPECT_EQ(zarnik_device_aarfs_disable(&dev_), 0);
	EXPECT_EQ(prov_.aarfs_on, 1);
	EXPECT_EQ(prov_.aarfs_off, 1);
}

// ---- Function-level reset ----

TEST_F(Datapath, PreFlrRefusesAClosingDeviceWithoutTheLock)
{
	// A device being closed and one that was never opened are refused alike.
	for (uint32_t st : {uint32_t(ZARNIK_DEV_OPENED | ZARNIK_DEV_CLOSING), uint32_t(0)}) {
		dev_.status = st;
		EXPECT_EQ(zarnik_pre_flr(&dev_), -19);
		// A successful zarnik_pre_flr keeps the lock until zarnik_post_flr. After a refusal no
		// second call follows, so the lock must already be free.
		ASSERT_EQ(pthread_mutex_trylock(&dev_.lock), 0) << "lock released";
		pthread_mutex_unlock(&dev_.lock);
	}
	EXPECT_TRUE(syslog_contains("Device is already or being closed"));
	dev_.status = ZARNIK_DEV_OPENED;
}

TEST_F(Datapath, ResetHoldsOtherThreadsUntilPostFlr)
{
	plix_device *before = dev_.plix.dev;
	// From here until zarnik_post_flr this thread holds the device lock, and the device pointer is
	// cleared so that no one can use the old one.
	ASSERT_EQ(zarnik_pre_flr(&dev_), 0);
	EXPECT_EQ(dev_.plix.dev, nullptr);
	std::atomic<bool> got{false};
	plix_device *seen = nullptr;
	std::thread other([&] {
		got = zarnik_is_dev_open_and_dev_get(&dev_, "other");
		// A plain variable is enough, as it is read only after the join.
		seen = dev_.plix.dev;
	});
	usleep(20000);
	// The other thread must block, not fail: a reset is temporary, and the device is open again
	// afterwards.
	EXPECT_FALSE(got.load()) << "the gate waits for the reset";
	ASSERT_EQ(zarnik_post_flr(&dev_, PLIX_VIRTIO_FLR_SUCCESS), 0);
	other.join();
	EXPECT_TRUE(got.load());
	// The thread got through only after the pointer was set again, so it never saw the null.
	EXPECT_EQ(seen, ctrl_->common.sdev);
	EXPECT_EQ(seen, before) << "the same device here: the library did not reopen it";
	// The thread's reference outlives it and has to be returned here, or a close would wait for
	// it.
	zarnik_refcount_dec(&dev_.dev_ref, "other");
}

TEST_F(Datapath, FailedRegistrationReturnsWithTheLockReleased)
{
	ASSERT_EQ(zarnik_pre_flr(&dev_), 0);
	/* No event set to register in: its thread stopped and its descriptor
	 * closed, never changed under the running thread. */
	zarnik_device_events_destroy(&ctx_.dev_ev_ctx);
	// Only the sign is checked, since the error comes from adding to an event set that is gone.
	EXPECT_LT(zarnik_post_flr(&dev_, PLIX_VIRTIO_FLR_SUCCESS), 0);
	EXPECT_TRUE(syslog_contains("Failed to add epoll"));
	ASSERT_EQ(pthread_mutex_trylock(&dev_.lock), 0);
	pthread_mutex_unlock(&dev_.lock);
	// The event set is created again so that the fixture finds one when it tears down.
	ASSERT_EQ(zarnik_device_events_init(&ctx_.dev_ev_ctx), 0);
}

// A reset from the host, through the library's re-open: the device keeps
// its status, points at the re-opened emulated device and gets its events.
TEST_F(Datapath, HostResetReopensAndADriverOkStartsAgain)
{
	started(1);
	ASSERT_EQ(qorsim_host_flr_start(host_, kPf0Vhca), 0);
	// The host only starts the reset. It is handling the event that runs the callbacks before and
	// after the re-open.
	EXPECT_EQ(on_event(), 0) << log_text();
	EXPECT_EQ(status_bits(), uint32_t(ZARNIK_DEV_OPENED));
	// The control structure holds the re-opened device, and the device must point at the same one,
	// not at the closed handle.
	EXPECT_EQ(dev_.plix.dev, ctrl_->common.sdev);
	EXPECT_NE(dev_.plix.dev, nullptr);
	EXPECT_EQ(dev_.flow_ctrl_ctx, nullptr) << "the stop took the data path down";
	/* The re-opened device's events reach the device: a second DRIVER_OK
	 * starts it again. */
	started(1);
	// Traffic arriving on the first receive queue shows that queues and steering were both
	// rebuilt.
	EXPECT_EQ(land(dev_mac(), 2), prov_.rqns[0]);
}

// A re-open that never succeeds: -19, the lock released, and no pointer to
// the closed emulated device; modify then refuses the device.
TEST_F(Datapath, TimedOutReopenLeavesNoPointerToTheClosedDevice)
{
	plix_device_attr other = {};
	other.type = PLIX_VIRTIO_NET_PF;
	other.pf_id = 0;
	// A second handle on the same PF is kept open for the whole reset, so each re-open attempt
	// finds it taken and fails.
	plix_device *blocker = plix_open_device(sctx_, &other);
	ASSERT_NE(blocker, nullptr);
	ASSERT_EQ(qorsim_host_flr_start(host_, kPf0Vhca), 0);
	// The retries run out quickly because the pause between them returns at once.
	EXPECT_EQ(on_event(), -19);
	EXPECT_EQ(dev_.plix.dev, nullptr);
	ASSERT_EQ(pthread_mutex_trylock(&dev_.lock), 0);
	pthread_mutex_unlock(&dev_.lock);
	zarnik_device_modify_fields f = {};
	// With a null device pointer modify must turn back before the firmware write, and it must
	// still return the reference it took.
	EXPECT_EQ(zarnik_device_modify(&dev_, &f, ZARNIK_MODIFY_LINK), -19);
	EXPECT_EQ(refs(dev_.dev_ref), 0);
	// The blocking handle belongs to this test and is closed here, after the last check that
	// depends on it.
	plix_close_device(blocker);
}

} // namespace
