// Emulated devices against a qorsimd of the test's own: opening and closing,
// the event channel fed by the host's register writes, the device object's
// query and modify in both queue layouts, VHCA tunnels and firmware objects.
// Every mailbox the library sends is recorded on its way (fw_recorder.cc).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_context.h"
#include "plix/plix_device.h"
#include "plix/plix_virtio_dev.h"
#include "qorsim/bits.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"

namespace plix_test {
namespace {

using namespace zarnik_test;

// Opcodes and object types are written out here rather than taken from the library, so a wrong
// constant there cannot agree with itself in these tests.
constexpr uint16_t OP_CREATE_GENERAL_OBJECT = 0xa00;
constexpr uint16_t OP_MODIFY_GENERAL_OBJECT = 0xa01;
constexpr uint16_t OP_QUERY_GENERAL_OBJECT = 0xa02;
constexpr uint16_t OP_DESTROY_GENERAL_OBJECT = 0xa03;
constexpr uint16_t OP_CREATE_MKEY = 0x200;
constexpr uint16_t OBJ_TUNNEL = 0xe;
constexpr uint16_t OBJ_DEV_EMU = 0x15;
constexpr uint16_t OBJ_Q_COUNTERS = 0x1c;
// The general-object header takes 16 bytes, which is 128 bits; object fields below are given as
// offsets from its end.
constexpr size_t OBJ = 128; // the object's first bit in a general-object mailbox
constexpr uint16_t PF0_VHCA = 16, PF1_VHCA = 17;
constexpr uint8_t DRIVER_OK_STATUS = 0x0f; // ACKNOWLEDGE | DRIVER | FEATURES_OK | DRIVER_OK
constexpr int NUM_QUEUES = 9;              // the simulated PF's default: 4 pairs and a control queue

std::string v1_config()
{
	// The default card with the version-2 queue layout switched off, which leaves the version-1
	// layout.
	return zarnik_test::qorsim_config(R"({"capabilities": {"virtio_net": {"virtio_q_cfg_v2": 0}}})");
}

std::string tunnel_config()
{
	// With its resources off the manager, every function needs a tunnel. The list therefore
	// includes type 14, which is OBJ_TUNNEL; without it the card would not offer tunnel objects.
	return zarnik_test::qorsim_config(R"({"capabilities": {"general": {
		"resources_on_virtio_net_emulation_manager": 0, "general_obj_types": [14, 20, 21, 28]}}})");
}

class DeviceTest : public zarnik_test::EmuCardTest {
protected:
	// Subclasses pass another configuration here, since the capabilities have to be settled before
	// the context is opened.
	explicit DeviceTest(std::string config = zarnik_test::qorsim_config()) : EmuCardTest(std::move(config)) {}

	void SetUp() override
	{
		EmuCardTest::SetUp();
		// Drops the mailboxes sent while the context was opened, so a test counts only its own.
		fw_clear();
	}
	// Closes what a test left open, including when a failed ASSERT ended it early.
	void TearDown() override
	{
		for (plix_device *d : opened_)
			plix_close_device(d);
	}

	// Only a successful open is remembered for TearDown. On failure the null goes back at once, so
	// the caller can still read the errno of plix_open_device.
	plix_device *open(int pf_id, uint32_t flags = 0, plix_pci_type type = PLIX_VIRTIO_NET_PF, int vf_id = 0)
	{
		plix_device_attr attr = {};
		attr.type = type;
		attr.pf_id = pf_id;
		attr.vf_id = vf_id;
		attr.flags = flags;
		plix_device *d = plix_open_device(sctx_, &attr);
		if (d)
			opened_.push_back(d);
		return d;
	}
	void close(plix_device *d)
	{
		// Taken off the list first, otherwise TearDown would close the device a second time.
		opened_.erase(std::remove(opened_.begin(), opened_.end(), d), opened_.end());
		plix_close_device(d);
	}

	// The registers, with room for `queues` queue attributes.
	struct Regs {
		plix_virtio_net_device_attr attr = {};
		// Backing store for attr.q_attrs, so the attributes are usable only as long as this vector
		// lives and keeps its size.
		std::vector<plix_virtio_net_queue_attr> q;
	};
	// With no `ret` given, a failed query is itself a test failure. A test that expects an error
	// passes `ret` and gets the code there instead.
	Regs query(plix_device *d, uint32_t queues, int *ret = nullptr)
	{
		Regs r;
		r.q.resize(queues);
		r.attr.q_attrs = queues ? r.q.data() : nullptr;
		r.attr.queues = queues;
		const int rc = plix_virtio_net_query_device(d, &r.attr);
		if (ret)
			*ret = rc;
		else
			EXPECT_EQ(rc, 0);
		r.attr.q_attrs = queues ? r.q.data() : nullptr; /* the copy moves */
		return r;
	}

	// Reads the registers from the host's side. Tests compare against this to see what a modify
	// did on the card, independent of what the library reports back.
	qorsim_host_regs host_regs(uint16_t vhca, std::vector<qorsim_host_queue> *queues = nullptr)
	{
		qorsim_host_regs r = {};
		std::vector<qorsim_host_queue> qs(64);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_read_regs(host_, vhca, &r, qs.data(), qs.size(), &n), 0);
		// The card may report more queues than the 64 there is room for, so the smaller number
		// wins.
		qs.resize(std::min(n, qs.size()));
		if (queues)
			*queues = qs;
		return r;
	}

	static bool readable(int fd, int timeout_ms)
	{
		// A timeout of 0 asks only about the present moment, which is how tests check that a
		// descriptor has been drained.
		struct pollfd p = {fd, POLLIN, 0};
		return poll(&p, 1, timeout_ms) == 1;
	}

	std::vector<plix_device *> opened_;
};

TEST_F(DeviceTest, OpenRefusesFunctionsThatDoNotExistAndSendsNothing)
{
	// The pairs in the messages are the id asked for and the number available: (4:4) is id 4 in a
	// table of four, one past the last valid id 3.
	struct Case {
		const char *name;
		plix_pci_type type;
		int pf_id, vf_id;
		const char *line;
	} cases[] = {
		{"NegativePf", PLIX_VIRTIO_NET_PF, -1, 0, "PF id(-1) is incorrect"},
		{"NotVirtioNet", PLIX_NONE_PF, 0, 0, "type(0) or pf_id(0:4) is incorrect"},
		{"PfBeyondTable", PLIX_VIRTIO_NET_PF, 4, 0, "type(0x4) or pf_id(4:4) is incorrect"},
		{"VfOfPfWithoutVfs", PLIX_VIRTIO_NET_VF, 0, 0, "vf_id(0:0) of PF(0) is incorrect"},
		{"NegativeVf", PLIX_VIRTIO_NET_VF, 0, -1, "vf_id(-1:0) of PF(0) is incorrect"},
		{"UnpluggedSlot", PLIX_VIRTIO_NET_PF, 2, 0, "Sdev pci device is not plugged"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Some lines look much alike, so the log of the previous case must not be able to satisfy
		// this one.
		zarnik_test::syslog_clear();
		errno = 0;
		EXPECT_EQ(open(c.pf_id, 0, c.type, c.vf_id), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(zarnik_test::syslog_contains(c.line));
	}
	// All six refusals are decided from the context's tables, before the firmware is involved.
	EXPECT_TRUE(fw_records().empty());
	EXPECT_TRUE(LIST_EMPTY(&sctx_->device_list));
}

TEST_F(DeviceTest, VfIdEqualToTheVfCountIsRefused)
{
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, PF0_VHCA, 2), 0);
	// The host creates the VFs, and the library learns of them only through this rescan. Both
	// steps are needed before a VF can be opened; without the second, the count in the messages
	// would still be 0.
	ASSERT_EQ(plix_rescan_vfs(&sctx_->virtio_net_pfs.pfs[0], 2), 0);
	// Two VFs have ids 0 and 1, so 2 is the first invalid one.
	EXPECT_EQ(open(0, 0, PLIX_VIRTIO_NET_VF, 2), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("vf_id(2:2) of PF(0) is incorrect"));
	plix_device *vf = open(0, 0, PLIX_VIRTIO_NET_VF, 1);
	ASSERT_NE(vf, nullptr) << strerror(errno);
	EXPECT_EQ(vf->pci, &sctx_->virtio_net_pfs.pfs[0].vfs[1]);
	EXPECT_EQ(plix_get_vhca_id(vf), sctx_->virtio_net_pfs.pfs[0].vfs[1].mpci.vhca_id);
}

TEST_F(DeviceTest, OpenCreatesTheEmulationObjectAndTakesTheFunctionsIdentity)
{
	// The second function, so that code which took the first slot or its vhca_id by mistake would
	// be noticed.
	plix_device *d = open(1);
	ASSERT_NE(d, nullptr) << strerror(errno);

	const auto created = fw_find(OP_CREATE_GENERAL_OBJECT, OBJ_DEV_EMU);
	ASSERT_EQ(created.size(), 1u);
	const FwRecord &c = created[0];
	EXPECT_EQ(c.call, FwCall::ObjCreate);
	// A 16-byte header and a 128-byte object, with no queue entries behind it.
	EXPECT_EQ(c.in.size(), 144u);
	EXPECT_EQ(c.field(OBJ + 80, 16), PF1_VHCA);
	EXPECT_EQ(c.field(OBJ + 96, 1), 1u);  /* enabled */
	EXPECT_EQ(c.field(OBJ + 97, 1), 1u);  /* resources on the manager */
	EXPECT_EQ(c.field(OBJ + 110, 2), 1u); /* version-2 queue layout */
	// No creation flags were passed, so these optional bits stay off even where the card has the
	// capability. The next test turns them on.
	EXPECT_EQ(c.field(OBJ + 99, 1), 0u);
	EXPECT_EQ(c.field(OBJ + 104, 2), 0u);
	EXPECT_EQ(c.field(OBJ + 107, 1), 0u);
	/* Then the query, naming the object and its function. */
	const auto queried = fw_find(OP_QUERY_GENERAL_OBJECT, OBJ_DEV_EMU);
	ASSERT_EQ(queried.size(), 1u);
	EXPECT_EQ(queried[0].field(64, 32), d->mdev.device_emulation->obj_id);
	EXPECT_EQ(queried[0].field(OBJ + 80, 16), PF1_VHCA);
	EXPECT_EQ(queried[0].outlen, 144u);

	EXPECT_EQ(d->sctx, sctx_);
	EXPECT_EQ(d->pci, &sctx_->virtio_net_pfs.pfs[1]);
	EXPECT_EQ(LIST_FIRST(&sctx_->device_list), d);
	EXPECT_EQ(d->mdev.vtunnel, nullptr);
	EXPECT_EQ(d->mdev.channel, nullptr);
	EXPECT_EQ(d->dma_rkey, 0u);
	// For function 17 (0x11) this is 0xc00011 shifted left by 8 with 0x5a in the low byte:
	// 0xc000115a.
	EXPECT_EQ(d->crossed_vhca_mkey, (0xc00000u | PF1_VHCA) << 8 | 0x5a);
	EXPECT_FALSE(d->transitional_device);
	EXPECT_NE(d->mod_allowed_mask & PLIX_VIRTIO_MOD_DEV_STATUS, 0u);
	// A static function was never plugged, so it has no hot-plug state that could be written.
	EXPECT_EQ(d->mod_allowed_mask & PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE, 0u);
	const plix_pci_attr &pa = d->pci->pci_attr;
	EXPECT_EQ(pa.device_id, 0x1041);
	EXPECT_EQ(pa.vendor_id, 0x1af4);
	EXPECT_EQ(pa.revision_id, 1);
	EXPECT_EQ(pa.class_code, 0x020000u);
	// One vector for each of the nine queues and one for configuration changes, ten in all.
	EXPECT_EQ(pa.num_msix, NUM_QUEUES + 1);

	// The device was opened without the event-channel flag, so there is no descriptor, and reading
	// events is an error rather than an empty result.
	EXPECT_EQ(plix_device_get_fd(d), -1);
	plix_event ev[4];
	EXPECT_EQ(plix_device_get_events(d, 4, ev), -EINVAL);

	fw_clear();
	close(d);
	EXPECT_TRUE(LIST_EMPTY(&sctx_->device_list));
	// Without a tunnel and its key, the emulation object is the only thing to release.
	ASSERT_EQ(fw_records().size(), 1u);
	EXPECT_EQ(fw_records()[0].call, FwCall::ObjDestroy);
}

TEST_F(DeviceTest, CreationFlagsNeedTheCapabilityToo)
{
	/* The sample card has the EQ and doorbell-map capabilities and dynamic
	 * MSI-X, but not dynamic doorbells. */
	plix_device *d = open(0, PLIX_DEVICE_FLAGS_VF_DYN_MSIX | PLIX_DEVICE_FLAGS_DB_CQ_MAP |
					 PLIX_DEVICE_FLAGS_EQ_IN_SW | PLIX_DEVICE_FLAGS_VF_DYN_DB);
	ASSERT_NE(d, nullptr) << strerror(errno);
	const auto created = fw_find(OP_CREATE_GENERAL_OBJECT, OBJ_DEV_EMU);
	ASSERT_EQ(created.size(), 1u);
	const FwRecord &c = created[0];
	// Four features were asked for and three are granted. Bit 107 stays 0 because the card lacks
	// dynamic doorbells, and the open succeeds all the same: a flag without its capability is
	// dropped, not refused.
	EXPECT_EQ(c.field(OBJ + 99, 1), 1u);
	EXPECT_EQ(c.field(OBJ + 104, 1), 1u);
	EXPECT_EQ(c.field(OBJ + 105, 1), 1u);
	EXPECT_EQ(c.field(OBJ + 107, 1), 0u);
	EXPECT_NE(d->mod_allowed_mask & PLIX_VIRTIO_MOD_DYN_MSIX_RESET, 0u);
}

TEST_F(DeviceTest, FailedEmulationObjectFailsTheOpen)
{
	qorsim_host_fault f = {};
	f.match_opcode = true;
	f.opcode = OP_CREATE_GENERAL_OBJECT;
	f.status = 0x03;
	f.syndrome = 0x1234;
	// The fault hits one command and is then used up, so later commands go through.
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	errno = 0;
	EXPECT_EQ(open(0), nullptr);
	// The command itself failed with EIO, as the log lines show, but the caller of the open sees
	// EINVAL.
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj create failed, opcode(0xa00) obj_type(0x15) obj_id(0x0) "
						 "ret(0) errno(Input/output error) status(0x3) syndrome(0x1234)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj create failed, errno(Input/output error)"));
}

TEST_F(DeviceTest, FailedQueryFailsTheOpenAndDestroysTheObject)
{
	qorsim_host_fault f = {};
	f.match_opcode = true;
	f.opcode = OP_QUERY_GENERAL_OBJECT;
	f.status = 0x03;
	// Makes the call fail with EPERM. This errno reaches the caller of the open, unlike that of a
	// failed creation, and the ret(-1) in the log is -EPERM.
	f.err = EPERM;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	errno = 0;
	EXPECT_EQ(open(0), nullptr);
	EXPECT_EQ(errno, EPERM);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to query virtio net device ret(-1)"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to query emulation device"));
	// Guards back(), which is undefined on an empty list.
	ASSERT_FALSE(fw_records().empty());
	// By the time of the query the emulation object exists, so the failed open has to destroy it
	// as its last command.
	EXPECT_EQ(fw_records().back().call, FwCall::ObjDestroy);
}

// The acceptance path: the host writes DRIVER_OK, the event descriptor becomes
// readable, the events name the device and the query shows the new status.
TEST_F(DeviceTest, HostDriverOkBecomesAnEventAndTheQueryShowsIt)
{
	plix_device *d = open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr) << strerror(errno);
	const int fd = plix_device_get_fd(d);
	ASSERT_GE(fd, 0);
	plix_event ev[4] = {};

	/* Nothing pending: no event and no warning. */
	EXPECT_EQ(plix_device_get_events(d, 4, ev), 0);
	EXPECT_FALSE(zarnik_test::syslog_contains("get_event failed"));
	EXPECT_FALSE(readable(fd, 0));

	ASSERT_EQ(qorsim_host_write_reg(host_, PF0_VHCA, QORSIM_HOST_REG_DEVICE_STATUS, 0, DRIVER_OK_STATUS), 0);
	// The card reports the write in its own time, so the wait allows up to five seconds but ends
	// as soon as the event is there.
	ASSERT_TRUE(readable(fd, 5000));
	EXPECT_EQ(plix_device_get_events(d, 4, ev), 1);
	EXPECT_EQ(ev[0].type, PLIX_EVENT_VIRTIO_NET_DEVICE_CHANGE);
	EXPECT_EQ(ev[0].obj, d);
	// The single event has been taken, so the descriptor must be quiet again; otherwise a poll
	// loop on it would spin.
	EXPECT_FALSE(readable(fd, 0));

	// The event says only that this device changed. The new values come from a query.
	Regs r = query(d, 0);
	EXPECT_EQ(r.attr.vattr.status, DRIVER_OK_STATUS);
	EXPECT_TRUE(r.attr.vattr.enabled);
	EXPECT_FALSE(r.attr.vattr.reset);
}

TEST_F(DeviceTest, EventsAreReadInBatchesOfTheCallersSize)
{
	plix_device *d = open(1, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr);
	// Three writes to the same register and the VF change below make four events, one for each,
	// which are read in batches of two.
	for (uint64_t f : {1ull << 32, 1ull << 33, 1ull << 34})
		ASSERT_EQ(qorsim_host_write_reg(host_, PF1_VHCA, QORSIM_HOST_REG_DRIVER_FEATURE, 0, f), 0);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, PF1_VHCA, 1), 0);
	ASSERT_TRUE(readable(plix_device_get_fd(d), 5000));

	plix_event ev[4] = {};
	// An array of size 0 takes nothing and must leave the pending events in place, or the total
	// below would fall short.
	EXPECT_EQ(plix_device_get_events(d, 0, ev), 0);
	int seen = 0;
	// Events may still be on their way when the first one shows, so the loop goes on after an
	// empty read. With 100 tries and at most 100 ms of waiting in each, it ends after about ten
	// seconds at worst.
	for (int tries = 0; seen < 4 && tries < 100; tries++) {
		const int n = plix_device_get_events(d, 2, ev);
		ASSERT_GE(n, 0);
		ASSERT_LE(n, 2);
		seen += n;
		if (n == 0)
			readable(plix_device_get_fd(d), 100);
	}
	EXPECT_EQ(seen, 4);
	Regs r = query(d, 0);
	// There were three events for this register but it holds one value, the last written.
	EXPECT_EQ(r.attr.vattr.driver_feature, 1ull << 34);
	EXPECT_EQ(r.attr.vattr.num_of_vfs, 1);
}

// Queue attributes of the version-2 (default) and version-1 layouts.
class QueryLayoutTest : public DeviceTest, public testing::WithParamInterface<bool> {
protected:
	// True selects the default card with version 2, false the version-1 configuration.
	QueryLayoutTest() : DeviceTest(GetParam() ? zarnik_test::qorsim_config() : v1_config()) {}
};

TEST_P(QueryLayoutTest, QueueAttributesComeByQueueIndex)
{
	// Makes sure the parameter reached the card; otherwise both runs could test the same layout.
	ASSERT_EQ(bool(sctx_->virtio_net_caps.virtio_q_cfg_v2), GetParam());
	// Queue 5 gets a different value in each register, so swapped fields show. The values are
	// written before the device is opened, which makes the query read them from the card.
	for (auto [reg, value] : std::vector<std::pair<qorsim_host_reg, uint64_t>>{
		     {QORSIM_HOST_REG_QUEUE_SIZE, 128},
		     {QORSIM_HOST_REG_QUEUE_MSIX_VECTOR, 3},
		     {QORSIM_HOST_REG_QUEUE_DESC, 0x10000},
		     {QORSIM_HOST_REG_QUEUE_DRIVER, 0x20000},
		     {QORSIM_HOST_REG_QUEUE_DEVICE, 0x30000},
		     {QORSIM_HOST_REG_QUEUE_ENABLE, 1}})
		ASSERT_EQ(qorsim_host_write_reg(host_, PF0_VHCA, reg, 5, value), 0);
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	fw_clear();

	Regs r = query(d, NUM_QUEUES);
	ASSERT_EQ(fw_records().size(), 1u);
	// Both layouts use 64 bytes for a queue: 144 + 64 * 9 = 720.
	EXPECT_EQ(fw_records()[0].outlen, 144u + 64 * NUM_QUEUES);
	EXPECT_EQ(r.attr.vattr.num_queues, NUM_QUEUES);
	const plix_virtio_queue_attr &q5 = r.q[5].vattr;
	EXPECT_EQ(q5.idx, 5);
	EXPECT_EQ(q5.size, 128);
	EXPECT_EQ(q5.msix_vector, 3);
	EXPECT_EQ(q5.desc, 0x10000u);
	EXPECT_EQ(q5.driver, 0x20000u);
	EXPECT_EQ(q5.device, 0x30000u);
	EXPECT_EQ(q5.enable, 1);
	EXPECT_EQ(q5.notify_off, 5);
	// The neighbour keeps its defaults, which shows that the values above landed on queue 5 alone.
	// The vector 0xffff is virtio's value for no vector assigned.
	const plix_virtio_queue_attr &q4 = r.q[4].vattr;
	EXPECT_EQ(q4.idx, 4);
	EXPECT_EQ(q4.enable, 0);
	EXPECT_EQ(q4.size, 256);
	EXPECT_EQ(q4.msix_vector, 0xffff);

	/* Fewer queues asked than the device has: only those, nothing past them. */
	std::vector<plix_virtio_net_queue_attr> two(3);
	// A marker in an entry past the two that are announced: the query must not write to it.
	two[2].vattr.size = 0x5a5a;
	plix_virtio_net_device_attr a = {};
	a.q_attrs = two.data();
	a.queues = 2;
	ASSERT_EQ(plix_virtio_net_query_device(d, &a), 0);
	EXPECT_EQ(two[1].vattr.idx, 1);
	EXPECT_EQ(two[1].vattr.size, 256);
	EXPECT_EQ(two[2].vattr.size, 0x5a5a);
}

// Names the two runs V2 and V1 in the test output instead of by index.
INSTANTIATE_TEST_SUITE_P(Layouts, QueryLayoutTest, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "V2" : "V1"; });

TEST_F(DeviceTest, QueryWithoutQueuesFillsTheDeviceRegisters)
{
	ASSERT_EQ(qorsim_host_write_reg(host_, PF1_VHCA, QORSIM_HOST_REG_DRIVER_FEATURE, 0, 0x100000021ull), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, PF1_VHCA, QORSIM_HOST_REG_MSIX_CONFIG, 0, 7), 0);
	plix_device *d = open(1);
	ASSERT_NE(d, nullptr);
	// The host's own view is the reference for values that depend on the card's configuration,
	// such as the features, the MAC and the counts.
	const qorsim_host_regs h = host_regs(PF1_VHCA);
	Regs r = query(d, 0);
	const plix_virtio_device_attr &v = r.attr.vattr;
	EXPECT_EQ(v.device_feature, h.device_feature);
	EXPECT_EQ(v.driver_feature, 0x100000021ull);
	EXPECT_EQ(v.msix_config, 7);
	EXPECT_EQ(v.num_queues, h.num_queues);
	EXPECT_EQ(v.max_queue_size, 256);
	// Bus 0x81, device 0, function 1.
	EXPECT_EQ(v.pci_bdf, 0x8101);
	EXPECT_EQ(v.num_msix, h.num_msix);
	EXPECT_EQ(v.pci_hotplug_state, 4); /* powered on */
	EXPECT_EQ(r.attr.mac, h.mac);
	EXPECT_EQ(r.attr.mtu, 1500);
	EXPECT_EQ(r.attr.max_queue_pairs, 4);
	EXPECT_EQ(r.attr.status, 1);
	EXPECT_EQ(r.attr.rss_max_key_size, 40);
	EXPECT_EQ(r.attr.crossed_vhca_mkey, d->crossed_vhca_mkey);
	EXPECT_EQ(r.attr.modifiable_fields, d->mod_allowed_mask);
	/* Select bit 14 (queue descriptor) also names the host-awareness mode. */
	EXPECT_NE(r.attr.modifiable_fields & PLIX_VIRTIO_MOD_HP_HOST_AWARENESS_MODE, 0u);
}

TEST_F(DeviceTest, QueryOfMoreQueuesThanTheCardHasSendsNothing)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	fw_clear();
	int ret = 0;
	// One more than the limit: 256 + 1 = 257. The check comes before the mailbox is built, so
	// nothing is sent.
	query(d, sctx_->virtio_net_caps.max_emulated_virtqs + 1, &ret);
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("queues(257) is large than max_emulated_virtqs(256)"));
	EXPECT_TRUE(fw_records().empty());
}

TEST_F(DeviceTest, ModifyOutsideTheAllowedMaskSendsNothing)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	Regs r = query(d, 0);
	fw_clear();
	/* A static PF has no hot-plug state to write. */
	EXPECT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_PCI_HOTPLUG_STATE, &r.attr), -EINVAL);
	// Narrowed by hand to a single permitted change. The request below adds one bit that is not
	// permitted, and it is refused as a whole rather than reduced to the permitted part.
	d->mod_allowed_mask = PLIX_VIRTIO_MOD_DEV_STATUS;
	EXPECT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DEV_STATUS | PLIX_VIRTIO_MOD_LINK_STATUS, &r.attr),
		  -EINVAL);
	// The mask would allow this one; it is refused because the emulation type is not virtio-net.
	EXPECT_EQ(plix_virtio_modify_device(d, plix_emulation_type(3), PLIX_VIRTIO_MOD_DEV_STATUS, &r.attr.vattr),
		  -EINVAL);
	EXPECT_TRUE(fw_records().empty());
}

TEST_F(DeviceTest, FirstModifyLearnsTheMaskThenWrites)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	const uint64_t firmware_mask = d->mod_allowed_mask;
	// Zero means that the mask is not known yet. The modify then has to query first, which makes
	// two records where a known mask makes one.
	d->mod_allowed_mask = 0;
	Regs r = query(d, 0);
	r.attr.vattr.status = 0x4f;
	// The query above has filled in the mask again, so what follows depends on what that left
	// behind.
	fw_clear();

	ASSERT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DEV_STATUS, &r.attr), 0);
	ASSERT_EQ(fw_records().size(), 2u);
	EXPECT_EQ(fw_records()[0].opcode(), OP_QUERY_GENERAL_OBJECT);
	const FwRecord &m = fw_records()[1];
	EXPECT_EQ(m.opcode(), OP_MODIFY_GENERAL_OBJECT);
	EXPECT_EQ(m.op_mod(), OBJ_DEV_EMU);
	EXPECT_EQ(m.field(64, 32), d->mdev.device_emulation->obj_id);
	EXPECT_EQ(m.in.size(), 144u);
	// The select word says which groups of fields the firmware should take; here it is bit 0
	// alone, for the status.
	EXPECT_EQ(m.field(OBJ, 64), 1u);
	EXPECT_EQ(m.field(OBJ + 672, 8), 0x4fu);
	EXPECT_EQ(d->mod_allowed_mask, firmware_mask);
	EXPECT_EQ(host_regs(PF0_VHCA).device_status, 0x4f);

	/* Known now: the next modify goes straight to the firmware. */
	fw_clear();
	ASSERT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DEV_STATUS, &r.attr), 0);
	EXPECT_EQ(fw_records().size(), 1u);
}

// Mask bits, the select bits they set and the fields they carry.
TEST_F(DeviceTest, ModifyWritesTheFieldsEachMaskBitNames)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	Regs r = query(d, 0);
	// Each field gets a value of its own, so a value written at the wrong offset is noticed.
	r.attr.mac = 0x0a0b0c0d0e0full;
	r.attr.status = 0;
	r.attr.max_queue_pairs = 2;
	r.attr.mtu = 9000;
	// Thirteen bits for a field of twelve, and below 0x13 for a field of four. The surplus has to
	// be cut off: the two fields are adjacent, so a bit that spilled over would corrupt its
	// neighbour.
	r.attr.hash_types = 0x1fff;
	r.attr.speed = 0x13;
	r.attr.rss_max_key_size = 52;
	r.attr.vattr.num_msix = 6;
	r.attr.vattr.num_queues = 5;
	r.attr.vattr.max_queue_size = 1024;
	// Added to the features just queried, so that the ones already offered stay on.
	r.attr.vattr.device_feature |= 1ull << 40;
	fw_clear();
	ASSERT_EQ(plix_virtio_net_modify_device(d,
						PLIX_VIRTIO_MOD_ALL_DEV_CFG | PLIX_VIRTIO_MOD_NUM_MSIX |
							PLIX_VIRTIO_MOD_PCI_COMMON_CFG,
						&r.attr),
		  0);
	const FwRecord &m = fw_records().at(0);
	// The three mask names come out as four select bits: 2 + 8 + 16 + 256 = 0x11a.
	EXPECT_EQ(m.field(OBJ, 64), (1u << 1) | (1u << 3) | (1u << 4) | (1u << 8));
	// The 48-bit address is stored in two parts, the upper 32 bits first and the lower 16 after
	// them.
	EXPECT_EQ(m.field(OBJ + 896, 32), 0x0a0b0c0du);
	EXPECT_EQ(m.field(OBJ + 928, 16), 0x0e0fu);
	EXPECT_EQ(m.field(OBJ + 960, 16), 2u);
	EXPECT_EQ(m.field(OBJ + 976, 16), 9000u);
	EXPECT_EQ(m.field(OBJ + 1008, 12), 0xfffu); /* low 12 bits */
	EXPECT_EQ(m.field(OBJ + 1020, 4), 0x3u);    /* low 4 bits */
	EXPECT_EQ(m.field(OBJ + 1000, 8), 52u);
	EXPECT_EQ(m.field(OBJ + 256 + 112, 16), 6u);
	EXPECT_EQ(m.field(OBJ + 656, 16), 5u);
	EXPECT_EQ(m.field(OBJ + 736, 16), 1024u);

	// The mailbox having the right bytes is one half; this shows that the card accepted them and
	// the host now sees them.
	const qorsim_host_regs h = host_regs(PF0_VHCA);
	EXPECT_EQ(h.mac, 0x0a0b0c0d0e0full);
	EXPECT_EQ(h.net_status, 0);
	EXPECT_EQ(h.mtu, 9000);
	EXPECT_EQ(h.num_msix, 6);
	EXPECT_EQ(h.num_queues, 5);
	EXPECT_EQ(h.max_queue_size, 1024);
	EXPECT_NE(h.device_feature & (1ull << 40), 0u);
}

TEST_F(DeviceTest, ModifyFailureReportsTheStatusByte)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	Regs r = query(d, 0);
	r.attr.max_queue_pairs = 0; /* the card refuses a device without queue pairs */
	// A refusal by the firmware comes back as its positive status byte, here 0x03, not as a
	// negative errno. Callers have to test for nonzero rather than for less than zero.
	EXPECT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_ALL_DEV_CFG, &r.attr), 0x03);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj modify failed, opcode(0xa01) obj_type(0x15)"));
}

TEST_F(DeviceTest, ModifyThatNeverReachesTheFirmwareIsNoSuccess)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	Regs r = query(d, 0);
	qorsim_host_fault f = {};
	f.match_opcode = true;
	f.opcode = OP_MODIFY_GENERAL_OBJECT;
	f.status = 0x03;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	// First the case where the firmware answers: its status byte is the result.
	EXPECT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DEV_STATUS, &r.attr), 0x03);

	// With the card gone no status byte arrives, and an output that stayed zero would read as
	// status 0, success. The result must therefore be negative.
	ASSERT_EQ(card_.stop(), 0);
	const int ret = plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DEV_STATUS, &r.attr);
	EXPECT_LT(ret, 0);
}

TEST_F(DeviceTest, DoorbellResetOnVersion2WritesEveryQueuesEnable)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	ASSERT_TRUE(sctx_->virtio_net_caps.virtio_q_cfg_v2);
	Regs r = query(d, NUM_QUEUES);
	// Odd queues on and even ones off, so an enable written to the wrong queue shows.
	for (int i = 0; i < NUM_QUEUES; i++)
		r.q[size_t(i)].vattr.enable = i % 2;
	r.q[3].vattr.size = 64; /* not selected: must not land */
	fw_clear();

	ASSERT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_DYN_DB_RESET, &r.attr), 0);
	const FwRecord &m = fw_records().at(0);
	// This reset carries all nine queues: 144 + 64 * 9 = 720 bytes.
	EXPECT_EQ(m.in.size(), 144u + 64 * NUM_QUEUES);
	EXPECT_EQ(m.field(OBJ, 64), 1u << 13);
	EXPECT_EQ(m.field(OBJ + 110, 2), 1u);
	EXPECT_EQ(m.field(OBJ + 144, 16), unsigned(NUM_QUEUES));
	EXPECT_EQ(m.field(OBJ + 108, 1), 0u); /* dynamic_vf_db_reset from the attributes */
	for (int i = 0; i < NUM_QUEUES; i++) {
		// Queue entries start 1024 bits into the object, right at the end of its 128 bytes, and
		// take 512 bits each. Entry 2 starts at bit 128 + 1024 + 1024 = 2176, which is byte 272.
		const size_t e = OBJ + 1024 + size_t(i) * 512;
		EXPECT_EQ(m.field(e + 16, 16), unsigned(i));
		EXPECT_EQ(m.field(e + 256 + 32, 16), unsigned(i % 2));
		// The size stays 0 in the mailbox for each queue, also for queue 3 where the caller
		// changed it, because only the enables are selected.
		EXPECT_EQ(m.field(e + 256, 16), 0u);
	}
	std::vector<qorsim_host_queue> qs;
	host_regs(PF0_VHCA, &qs);
	ASSERT_EQ(qs.size(), size_t(NUM_QUEUES));
	for (int i = 0; i < NUM_QUEUES; i++) {
		EXPECT_EQ(qs[size_t(i)].enable, i % 2);
		// The zero sizes in the mailbox must not have been applied: the card keeps 256.
		EXPECT_EQ(qs[size_t(i)].size, 256);
	}
}

// The caller's queue array may be shorter than the device's queue count: the
// modify carries only the entries the array has.
class ShortArrayTest : public QueryLayoutTest {};

TEST_P(ShortArrayTest, AllQueueModifyStopsAtTheCallersArray)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	Regs full = query(d, NUM_QUEUES);
	std::vector<plix_virtio_net_queue_attr> two(full.q.begin(), full.q.begin() + 2);
	two[1].vattr.size = 64;
	two[1].vattr.enable = 1;
	// Copies the device attributes including num_queues, which stays 9, and then replaces the
	// array and its length. That gives the mismatch the test needs, and the assertion below
	// confirms it.
	plix_virtio_net_device_attr a = full.attr;
	a.q_attrs = two.data();
	a.queues = 2;
	ASSERT_EQ(a.vattr.num_queues, NUM_QUEUES);
	fw_clear();

	ASSERT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_ALL_QUEUE_CFG, &a), 0);
	const FwRecord &m = fw_records().at(0);
	// Two entries, not nine: 144 + 128 = 272 bytes. Going by num_queues would read seven entries
	// past the end of the caller's array.
	EXPECT_EQ(m.in.size(), 144u + 64 * 2);
	EXPECT_EQ(m.field(OBJ, 64), 1u << 7);
	// The queue count in the mailbox is checked for version 2 alone. It has to match the entries
	// sent, not the device's nine queues.
	if (GetParam()) {
		EXPECT_EQ(m.field(OBJ + 144, 16), 2u);
	}
	std::vector<qorsim_host_queue> qs;
	host_regs(PF0_VHCA, &qs);
	ASSERT_EQ(qs.size(), size_t(NUM_QUEUES));
	EXPECT_EQ(qs[1].size, 64);
	EXPECT_EQ(qs[1].enable, 1);
	// Queue 2 was not in the array and keeps its state.
	EXPECT_EQ(qs[2].enable, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ShortArrayTest, testing::Bool(),
			 [](const testing::TestParamInfo<bool> &i) { return i.param ? "V2" : "V1"; });

TEST_F(DeviceTest, ResetRequestIsClearedByTheResetModify)
{
	plix_device *d = open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr);
	ASSERT_EQ(qorsim_host_write_reg(host_, PF0_VHCA, QORSIM_HOST_REG_DEVICE_STATUS, 0, DRIVER_OK_STATUS), 0);
	// The host's reset stays visible as a request until the device side acknowledges it by writing
	// `reset` back as false.
	ASSERT_EQ(qorsim_host_reset_device(host_, PF0_VHCA), 0);
	Regs r = query(d, 0);
	EXPECT_TRUE(r.attr.vattr.reset);
	// Clearing it in the local copy changes nothing on the card; the modify with the reset bit
	// does that.
	r.attr.vattr.reset = false;
	ASSERT_EQ(plix_virtio_net_modify_device(d, PLIX_VIRTIO_MOD_RESET, &r.attr), 0);
	Regs after = query(d, 0);
	EXPECT_FALSE(after.attr.vattr.reset);
	EXPECT_EQ(after.attr.vattr.status, 0);
}

TEST_F(DeviceTest, FunctionLevelResetClosesTheFunctionUntilItEnds)
{
	plix_device *d = open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr);
	/* Another owner keeps the function's old device open: the reset lasts
	 * until the host finishes it. */
	plix_device *holder = open(0);
	// Opens the same function a second time; `d` alone would let the reset end as soon as it is
	// closed.
	ASSERT_NE(holder, nullptr);
	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	ASSERT_TRUE(readable(plix_device_get_fd(d), 5000));
	plix_event ev[4];
	EXPECT_EQ(plix_device_get_events(d, 4, ev), 1);
	// The reset shows as a cleared `enabled` after its event.
	EXPECT_FALSE(query(d, 0).attr.vattr.enabled);

	close(d);
	// The reset is still running because of the holder, so the function cannot be opened again
	// until the host finishes it.
	EXPECT_EQ(open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL), nullptr);
	EXPECT_EQ(errno, EINVAL);
	ASSERT_EQ(qorsim_host_flr_finish(host_, PF0_VHCA), 0);
	d = open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr) << strerror(errno);
	EXPECT_TRUE(query(d, 0).attr.vattr.enabled);

	/* With no other owner, closing the device lets the card end the reset. */
	close(holder);
	ASSERT_EQ(qorsim_host_flr_start(host_, PF0_VHCA), 0);
	// This was the last open device of the function, so the next open works without a call to
	// qorsim_host_flr_finish.
	close(d);
	d = open(0, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr) << strerror(errno);
	EXPECT_TRUE(query(d, 0).attr.vattr.enabled);
}

TEST_F(DeviceTest, TransitionalIdentityIsTakenFromTheFunction)
{
	struct Case {
		uint16_t device_id;
		uint8_t revision;
		bool transitional;
	} cases[] = {{0x1000, 0, true}, {0x1041, 0, false}, {0x1000, 1, false}};
	// A device is transitional only with both device id 0x1000 and revision 0; the second and
	// third rows each break one of the two conditions.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.device_id);
		plix_hotplug_attr a = {};
		a.type = PLIX_VIRTIO_NET;
		a.pci_attr.device_id = c.device_id;
		a.pci_attr.vendor_id = 0x1af4;
		a.pci_attr.revision_id = c.revision;
		a.pci_attr.class_code = 0x020000;
		a.pci_attr.num_msix = 4;
		a.use_default_regs = true;
		// Takes a free slot first and plugs the function into it next. The open then goes by the
		// slot's index.
		plix_pci *slot = plix_hotplug_pf_get(sctx_, &a);
		ASSERT_NE(slot, nullptr);
		ASSERT_EQ(plix_hotplug_pf(slot, sctx_, &a), 0);
		plix_device *d = open(slot->id);
		ASSERT_NE(d, nullptr) << strerror(errno);
		EXPECT_EQ(d->transitional_device, c.transitional);
		EXPECT_EQ(d->pci->pci_attr.device_id, c.device_id);
		// The device is closed before its function is unplugged, which also returns the slot for
		// the next row.
		close(d);
		ASSERT_EQ(plix_hotunplug_pf(slot), 0);
	}
}

TEST_F(DeviceTest, ObjectHandlesWithoutAnObject)
{
	EXPECT_EQ(plix_devx_obj_destroy(nullptr), 0);
	// Allocated with calloc because plix_devx_obj_destroy takes over the handle and frees it, even
	// when it returns an error.
	auto *empty = static_cast<qor5_plix_devx_obj *>(calloc(1, sizeof(qor5_plix_devx_obj)));
	EXPECT_EQ(plix_devx_obj_destroy(empty), -EINVAL); /* freed all the same */
	EXPECT_TRUE(fw_records().empty());
}

TEST_F(DeviceTest, DirectObjectsGoThroughTheObjectCalls)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	fw_clear();
	std::vector<uint8_t> in(144), out(16);
	// The opcode is the first two bytes in big-endian order, here 0x0a00, and byte 7 is the low
	// byte of op_mod, the object type.
	in[0] = 0x0a; /* CREATE_GENERAL_OBJECT */
	in[7] = OBJ_Q_COUNTERS;
	qor5_plix_devx_obj *obj =
		plix_devx_obj_create(d, in.data(), in.size(), out.data(), out.size(), nullptr, 16, 16);
	ASSERT_NE(obj, nullptr);
	EXPECT_NE(obj->obj, nullptr);
	EXPECT_EQ(obj->sdev, d);
	// The firmware returns the new id in bits 64 to 95 of the output.
	EXPECT_EQ(obj->obj_id, qorsim::bits_get(out.data(), out.size(), 64, 32));
	// A direct object is destroyed through its own handle, so no destroy command has to be kept
	// for it.
	EXPECT_EQ(obj->dtor_in, nullptr);

	std::vector<uint8_t> q(16), qout(144);
	q[0] = 0x0a;
	q[1] = 0x02;
	q[7] = OBJ_Q_COUNTERS;
	for (int i = 0; i < 4; i++)
		q[8 + i] = uint8_t(obj->obj_id >> (24 - 8 * i));
	EXPECT_EQ(plix_devx_obj_query(obj, q.data(), q.size(), qout.data(), qout.size()), 0);
	EXPECT_EQ(fw_records().back().call, FwCall::ObjQuery);
	EXPECT_EQ(plix_devx_obj_destroy(obj), 0);
	EXPECT_EQ(fw_records().back().call, FwCall::ObjDestroy);
}

// A manager whose functions' resources are not on it: every device gets a
// VHCA tunnel and, through it, the key that serves as its crossing key.
class TunnelDeviceTest : public DeviceTest {
protected:
	// The base test's helpers work unchanged; only the card's configuration differs.
	TunnelDeviceTest() : DeviceTest(tunnel_config()) {}

	// A queue-counters object made through the device's tunnel, with its
	// destroy command written as a creator does.
	qor5_plix_devx_obj *counters_through(plix_device *d)
	{
		std::vector<uint8_t> in(144), out(16);
		in[0] = 0x0a;
		in[7] = OBJ_Q_COUNTERS;
		qor5_plix_devx_obj *obj =
			plix_devx_obj_create(d, in.data(), in.size(), out.data(), out.size(), d->mdev.vtunnel, 16, 16);
		if (!obj)
			return nullptr;
		// A tunnelled object has no handle to destroy it by, so the creation provides this buffer,
		// and plix_devx_obj_destroy later sends what the creator put there. It has to be filled in
		// before the object is destroyed. The tunnel id is not written here, yet the sent command
		// carries it.
		auto *dtor = static_cast<uint8_t *>(obj->dtor_in);
		dtor[0] = 0x0a;
		dtor[1] = 0x03;
		dtor[7] = OBJ_Q_COUNTERS;
		for (int i = 0; i < 4; i++)
			dtor[8 + i] = uint8_t(obj->obj_id >> (24 - 8 * i));
		return obj;
	}
	std::vector<uint8_t> counters_query(const qor5_plix_devx_obj *obj)
	{
		// A query command, opcode 0x0a02, for the object's id. It has no tunnel id either; adding
		// that is left to plix_devx_obj_query.
		std::vector<uint8_t> q(16);
		q[0] = 0x0a;
		q[1] = 0x02;
		q[7] = OBJ_Q_COUNTERS;
		for (int i = 0; i < 4; i++)
			q[8 + i] = uint8_t(obj->obj_id >> (24 - 8 * i));
		return q;
	}
};

TEST_F(TunnelDeviceTest, OpenMakesATunnelAndTheDmaKeyThroughIt)
{
	ASSERT_TRUE(sctx_->mctx.virtio_net_need_tunnel);
	plix_device *d = open(1, PLIX_DEVICE_FLAGS_EVENT_CHANNEL);
	ASSERT_NE(d, nullptr) << strerror(errno);
	ASSERT_NE(d->mdev.vtunnel, nullptr);
	// The emulation object now says that resources are not on the manager; on the default card the
	// same bit is 1.
	EXPECT_EQ(fw_find(OP_CREATE_GENERAL_OBJECT, OBJ_DEV_EMU).at(0).field(OBJ + 97, 1), 0u);

	const auto tunnels = fw_find(OP_CREATE_GENERAL_OBJECT, OBJ_TUNNEL);
	ASSERT_EQ(tunnels.size(), 1u);
	EXPECT_EQ(tunnels[0].call, FwCall::ObjCreate);
	// The mailbox ends right after the function's id: 128 + 80 + 16 = 224 bits, which is 28 bytes.
	EXPECT_EQ(tunnels[0].in.size(), 28u);
	EXPECT_EQ(tunnels[0].field(OBJ + 80, 16), PF1_VHCA);

	/* The key: a crossing key into the function, sent through its tunnel. */
	const auto keys = fw_find(OP_CREATE_MKEY);
	ASSERT_EQ(keys.size(), 1u);
	const FwRecord &k = keys[0];
	EXPECT_EQ(k.call, FwCall::General);
	EXPECT_EQ(k.tunnel_id(), d->mdev.vtunnel->obj_id);
	// The access mode is stored in two pieces, three upper bits at 131 and two lower bits at 150:
	// 1 << 2 | 2 = 6.
	EXPECT_EQ(k.field(131, 3) << 2 | k.field(150, 2), 6u);
	EXPECT_EQ(k.field(512, 16), PF1_VHCA);
	// The new key refers to the crossing key of the function, so it can be created only after the
	// emulation query has delivered that one.
	EXPECT_EQ(k.field(544, 32), d->crossed_vhca_mkey);
	EXPECT_EQ(k.field(224, 1), 1u);
	EXPECT_NE(d->dma_rkey, 0u);
	EXPECT_EQ(d->dma_rkey & 0xff, 0x42u);
	// A key is the 24-bit index from the output followed by the 0x42 byte: index 0x123 would give
	// 0x12342.
	EXPECT_EQ(d->dma_rkey >> 8, k.out_field(72, 24));

	/* Events still come from the emulation object. */
	ASSERT_EQ(qorsim_host_write_reg(host_, PF1_VHCA, QORSIM_HOST_REG_DEVICE_STATUS, 0, DRIVER_OK_STATUS), 0);
	ASSERT_TRUE(readable(plix_device_get_fd(d), 5000));
	plix_event ev[4];
	EXPECT_EQ(plix_device_get_events(d, 4, ev), 1);
	EXPECT_EQ(query(d, 0).attr.vattr.status, DRIVER_OK_STATUS);

	/* Closing destroys the key through the tunnel before the tunnel itself. */
	fw_clear();
	close(d);
	// The key, the tunnel and the emulation object each need a command of their own.
	ASSERT_GE(fw_records().size(), 3u);
	EXPECT_EQ(fw_records()[0].call, FwCall::General);
	EXPECT_EQ(fw_records()[0].opcode(), 0x202);
	// The device is gone after the close, so the tunnel's id is taken from the recorded creation
	// and not from `d`.
	EXPECT_EQ(fw_records()[0].tunnel_id(), tunnels[0].out.empty() ? 0 : tunnels[0].out_field(64, 32));
	// Success shows that the tunnel still existed when the key was destroyed through it.
	EXPECT_EQ(fw_records()[0].ret, 0);
}

TEST_F(TunnelDeviceTest, TunnelledCommandsActOnTheFunction)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr) << strerror(errno);
	fw_clear();
	qor5_plix_devx_obj *obj = counters_through(d);
	ASSERT_NE(obj, nullptr);
	// No direct handle: the object is known only by its id and the tunnel it was made through, and
	// every command about it is a general one.
	EXPECT_EQ(obj->obj, nullptr);
	EXPECT_EQ(obj->vtunnel, d->mdev.vtunnel);
	EXPECT_EQ(obj->inlen, 16u);
	ASSERT_EQ(fw_records().size(), 1u);
	EXPECT_EQ(fw_records()[0].call, FwCall::General);
	EXPECT_EQ(fw_records()[0].tunnel_id(), d->mdev.vtunnel->obj_id);

	std::vector<uint8_t> q = counters_query(obj), out(144, 0xee);
	EXPECT_EQ(plix_devx_obj_query(obj, q.data(), q.size(), out.data(), out.size()), 0);
	EXPECT_EQ(fw_records().back().tunnel_id(), d->mdev.vtunnel->obj_id);
	/* The object is the function's: sent without the tunnel, the card refuses it. */
	std::vector<uint8_t> direct(144);
	// The same bytes without the library's help. The refusal also shows that the query above left
	// the caller's mailbox without a tunnel id.
	EXPECT_EQ(qor5dv_devx_general_cmd(sctx_->context, q.data(), q.size(), direct.data(), direct.size()), -EIO);
	EXPECT_EQ(qorsim::bits_get(direct.data(), direct.size(), 32, 32), 0x0e0006u);

	EXPECT_EQ(plix_devx_obj_destroy(obj), 0);
	EXPECT_EQ(fw_records().back().opcode(), OP_DESTROY_GENERAL_OBJECT);
	EXPECT_EQ(fw_records().back().tunnel_id(), d->mdev.vtunnel->obj_id);
}

TEST_F(TunnelDeviceTest, FailedTunnelledCommandPausesTheCaller)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	qor5_plix_devx_obj *obj = counters_through(d);
	ASSERT_NE(obj, nullptr);
	qorsim_host_fault f = {};
	f.match_opcode = true;
	f.opcode = OP_QUERY_GENERAL_OBJECT;
	f.status = 0x03;
	f.syndrome = 0x77;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	zarnik_test::syslog_clear();

	std::vector<uint8_t> q = counters_query(obj), out(144);
	// A steady clock, so an adjustment of the system time cannot distort the measured pause.
	const auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(plix_devx_obj_query(obj, q.data(), q.size(), out.data(), out.size()), -EIO);
	// After a failed tunnelled command the library waits at least 50 ms before it returns, so
	// callers must expect these errors to be slow.
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
	EXPECT_FALSE(zarnik_test::syslog_contains("failed")); /* tunnelled queries are not logged */

	/* A failed tunnelled creation is logged with its status and syndrome. */
	f.opcode = OP_CREATE_GENERAL_OBJECT;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	EXPECT_EQ(counters_through(d), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"devx cmd failed (vtunnel), err(-5) errno(Input/output error) status(0x3) syndrome(0x77)"));
	// The failed query and the failed creation leave the first object intact, and it can still be
	// destroyed through the tunnel.
	EXPECT_EQ(plix_devx_obj_destroy(obj), 0);
}

TEST_F(TunnelDeviceTest, TunnelledCommandOfADeviceWithoutTunnelIsRefused)
{
	plix_device *d = open(0);
	ASSERT_NE(d, nullptr);
	qor5_plix_devx_obj *obj = counters_through(d);
	ASSERT_NE(obj, nullptr);
	qor5_plix_devx_obj *tunnel = d->mdev.vtunnel;
	// Taken away from the device only; the object still has its own pointer. The refusal therefore
	// comes from the device's state, and before anything is sent.
	d->mdev.vtunnel = nullptr;
	fw_clear();
	std::vector<uint8_t> q = counters_query(obj), out(144);
	EXPECT_EQ(plix_devx_obj_query(obj, q.data(), q.size(), out.data(), out.size()), -EINVAL);
	EXPECT_TRUE(fw_records().empty());
	// Put back before the destroy, which has to go through it, and before the close, which has to
	// release it.
	d->mdev.vtunnel = tunnel;
	EXPECT_EQ(plix_devx_obj_destroy(obj), 0);
}

TEST_F(TunnelDeviceTest, OpenFailsCleanlyWhenTheTunnelOrItsKeyCannotBeMade)
{
	struct Case {
		const char *name;
		uint16_t opcode;
		int obj_type;
		const char *line;
	} cases[] = {
		{"Tunnel", OP_CREATE_GENERAL_OBJECT, OBJ_TUNNEL, "Failed to create vhca tunnel"},
		{"Key", OP_CREATE_MKEY, -1, "Failed to obtain the DMA key through the vhca tunnel"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		qorsim_host_fault f = {};
		f.match_opcode = true;
		f.opcode = c.opcode;
		// The emulation object is created with the same opcode as the tunnel, so without the type
		// a fault that fires once could hit the wrong creation. The key has an opcode of its own
		// and needs no type.
		f.match_obj_type = c.obj_type >= 0;
		f.obj_type = uint16_t(c.obj_type < 0 ? 0 : c.obj_type);
		f.status = 0x03;
		f.count = 1;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
		zarnik_test::syslog_clear();
		fw_clear();
		errno = 0;
		EXPECT_EQ(open(0), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_TRUE(zarnik_test::syslog_contains(c.line));
		/* Whatever was made is gone again: a second open works. */
		size_t made = 0, destroyed = 0;
		for (const FwRecord &r : fw_records()) {
			// Adds 1 for each success. The key does not appear in either sum, because it is made
			// and destroyed by general commands through the tunnel.
			made += r.call == FwCall::ObjCreate && r.ret == 0;
			destroyed += r.call == FwCall::ObjDestroy && r.ret == 0;
		}
		EXPECT_EQ(made, destroyed);
	}
	// Both faults are used up, so a normal open must work now; something left behind by the failed
	// ones could get in its way.
	EXPECT_NE(open(0), nullptr);
}

} // namespace
} // namespace plix_test
