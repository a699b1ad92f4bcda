// The dispatchers that build the provider's attributes, over device records
// filled by the tests.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <syslog.h>

#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_mkey.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>

#include "prov_attr.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// A queue record of no queue.
zarnik_prov_vq idle_vq()
{
	zarnik_prov_vq vq{};
	// A value no test uses as a queue index, so a later 5 proves that the dispatcher wrote it and
	// 0xffff that it did not.
	vq.idx = 0xffff;
	return vq;
}

// Makes distinct fake pointers that are only compared and must never be dereferenced. For example,
// ptr(8) is 0x20000 + 8 * 0x100 = 0x20800.
template <typename T>
T *ptr(int n)
{
	return reinterpret_cast<T *>(uintptr_t{0x20000} + static_cast<uintptr_t>(n) * 0x100);
}

// An SF whose verbs context, protection domain and VHCA id are told apart
// by `base`.
vnet_sf_context sf_with(int base)
{
	vnet_sf_context sf{};
	sf.dev = ptr<ibv_context>(base);
	sf.pd = ptr<ibv_pd>(base + 1);
	// The three values are consecutive, so swapped fields show up: base 20 gives ptr(20), ptr(21)
	// and VHCA id 22.
	sf.vhca_id = static_cast<uint16_t>(base + 2);
	return sf;
}

// Two SFs with different bases, so that a test can tell the SF passed as an argument (30, 31, 32)
// from the one held by the device (20, 21, 22).
vnet_sf_context dev_sf = sf_with(20);
vnet_sf_context other_sf = sf_with(30);
vnet_sf_context *const DEV_SF = &dev_sf;
vnet_sf_context *const OTHER_SF = &other_sf;
ibv_context *const EMU_IBV_CTX = ptr<ibv_context>(8);
ibv_pd *const EMU_PD = ptr<ibv_pd>(9);
void *const PROV_HANDLER = ptr<void>(10);
void *const EMU_DEV_HANDLER = ptr<void>(11);

// What the provider's slots were given and will answer.
struct provider_log {
	// Counts calls over all slots, so 0 proves that a request was refused before it reached the
	// provider.
	int calls = 0;
	zarnik_device *dev = nullptr;
	// Copied by value, because the attributes may live on the dispatcher's stack and be gone when
	// the test looks at them.
	zarnik_prov_vq_init_attr attr{};
	zarnik_prov_emu_dev_init_attr emu_attr{};
	void *handler = nullptr;
	zarnik_prov_vq *vq_result = nullptr;
	int errno_result = 0;
	int int_result = 0;
	zarnik_prov_vq *queue_made = nullptr; // what tunnel and admin creation leave in the device
	uint16_t state_seen = 0xffff;         // the record's state when the provider was called
};

// Global because the slots are plain function pointers and have no way to reach the fixture. SetUp
// resets it for each test.
provider_log g_prov;

// Shared by the creation slots. It indexes the device's records with attr->idx, so it relies on
// the dispatcher having refused an index out of range.
void called(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	g_prov.calls++;
	g_prov.dev = dev;
	g_prov.attr = *attr;
	// Taken while the provider is running, which lets a test check that the record is marked INIT
	// only after the provider has succeeded.
	g_prov.state_seen = static_cast<uint16_t>(dev->plix.vq_attr[attr->idx].vattr.state);
}

zarnik_prov_vq *create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	called(dev, attr);
	// errno is set only along with a null result, the way a failing provider reports its reason.
	if (!g_prov.vq_result)
		errno = g_prov.errno_result;
	return g_prov.vq_result;
}

int tunnel_create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	called(dev, attr);
	// The queue is left in the device only on success. With queue_made null this plays a provider
	// that reports success without having made a queue.
	if (g_prov.int_result == 0)
		dev->ctrl_vq.q = g_prov.queue_made;
	return g_prov.int_result;
}

int admin_create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	called(dev, attr);
	// Same scheme as the tunnel slot, but the queue goes to the admin queue record.
	if (g_prov.int_result == 0)
		dev->admin_vq.prov_vq = g_prov.queue_made;
	return g_prov.int_result;
}

int msix_init_slot(const zarnik_prov_emu_dev_init_attr *attr, void *handler)
{
	g_prov.calls++;
	g_prov.emu_attr = *attr;
	g_prov.handler = handler;
	return g_prov.int_result;
}

// Records no arguments, since the modify tests only ask whether the provider was reached.
int modify_slot(zarnik_prov_vq *, uint64_t, zarnik_prov_vq_attr *)
{
	g_prov.calls++;
	return 0;
}

// A device as it stands once opened: its emulated device with the device
// emulation object, the crossing keys, the register values, the queue records
// and the emulation context, zeroed and filled field by field.
class AttrTest : public testing::Test {
protected:
	void SetUp() override
	{
		// Each test starts without a provider and registers ops_ itself, so the behaviour without
		// a table can be tested first.
		zarnik_prov_ops_unregister();
		zarnik_test::syslog_clear();
		g_prov = {};

		// Registration refuses a table that lacks the queue table or the admin queue table, so
		// both are linked even for tests that use neither.
		ops_.q_ops = &q_;
		q_.admin_q_ops = &a_;
		q_.create = create_slot;
		q_.tunnel_create = tunnel_create_slot;
		q_.modify = modify_slot;
		a_.create = admin_create_slot;
		ops_.dev_config_msix_init = msix_init_slot;

		// Differs from the 99 in the queue record below, which shows that the limit is read from
		// the emulation context.
		sctx_.virtio_net_caps.max_tunnel_desc = 27;
		emu_obj_.obj_id = 0x4444;
		plix_dev_.sctx = &sctx_;
		plix_dev_.mdev.device_emulation = &emu_obj_;
		emu_xmkey_.mkey = 0x111;
		sf_xmkey_.mkey = 0x222;
		dev_attr_.vattr.num_msix = 9;
		dev_attr_.vattr.msix_config = 3;
		dev_attr_.vattr.num_queues = 40; /* read by nobody here */

		ctx_.emu_mgr.ibv_ctx = EMU_IBV_CTX;
		ctx_.emu_mgr.ibv_pd = EMU_PD;
		// The same context is also reached through the emulated device, so these tests do not pin
		// down which of the two paths is used.
		ctx_.emu_mgr.sctx = &sctx_;
		ctx_.prov_ctx.handler = PROV_HANDLER;
		dev_.ctx = &ctx_;
		dev_.sf_ctx = DEV_SF;
		dev_.plix.dev = &plix_dev_;
		dev_.plix.dev_attr = &dev_attr_;
		// The device points into the fixture's array, so marks made by the dispatchers can be read
		// back from records_.
		dev_.plix.vq_attr = records_.data();
		dev_.plix.emu_dev_xmkey = &emu_xmkey_;
		dev_.plix.sf_x_mkey = &sf_xmkey_;
		dev_.plix.emulation_obj_type = 0xd;
		emu_dev_ctx_.handler = EMU_DEV_HANDLER;

		zarnik_prov_vq_attr &r = records_[5];
		r.vhca_id = 0x66;
		// These differ from the 0x77 and 0x1234 of queue_attr, so that values taken from the
		// record by mistake would be noticed.
		r.tisn_or_qpn = 0x55;
		r.features = 0x9999;
		// Four different numbers for the hardware and driver indexes; only 10 and 11 are expected
		// to reach the provider.
		r.hw_available_index = 10;
		r.hw_used_index = 11;
		r.driver_avail_idx = 12;
		r.driver_used_idx = 13;
		r.vattr.size = 256;
		r.vattr.msix_vector = 2;
		r.vattr.enable = 1;
		r.vattr.notify_off = 5;
		// Each address has just enough alignment for its ring where it matters: 0x20002 is a
		// multiple of 2 but not of 4, and 0x30004 a multiple of 4 but not of 8. A stricter check
		// would fail the tests.
		r.vattr.desc = 0x10000;
		r.vattr.driver = 0x20002;
		r.vattr.device = 0x30004;
		// The queue index has to come from the caller's argument, so the record holds a different
		// one.
		r.vattr.idx = 77;
		r.vattr.max_tunnel_desc = 99;
		/* The record's own indexes count, not these. */
		r.vattr.hw_available_index = 90;
		r.vattr.hw_used_index = 91;
		/* Neighbours tell a wrong index apart. */
		records_[4].hw_available_index = 40;
		records_[4].vattr.desc = 0x40000;
		records_[6].hw_available_index = 60;
		records_[6].vattr.desc = 0x60000;
	}
	// The registered table is a member of the fixture, so it has to be unregistered before the
	// fixture is destroyed or the global pointer would dangle.
	void TearDown() override { zarnik_prov_ops_unregister(); }

	zarnik_prov_vq *vq() { return &vq_; }

	// The queue attributes every builder fills from the device for record 5.
	void expect_device_fill(const zarnik_prov_vq_init_attr &a)
	{
		EXPECT_EQ(a.idx, 5);
		EXPECT_EQ(a.emu_mgr_ibv_ctx, EMU_IBV_CTX);
		EXPECT_EQ(a.emu_mgr_ibv_pd, EMU_PD);
		EXPECT_EQ(a.emu_dev_xmkey, 0x111u);
		EXPECT_EQ(a.sf_mkey, 0x222u);
		EXPECT_EQ(a.sf_ib_ctx, ptr<ibv_context>(20));
		EXPECT_EQ(a.sf_pd, ptr<ibv_pd>(21));
		EXPECT_EQ(a.sf_vhca_id, 22);
		EXPECT_EQ(a.emu_dev_obj_id, 0x4444u);
		EXPECT_EQ(a.emu_dev_obj_type, 0xd);
		EXPECT_EQ(a.hw_available_index, 10);
		EXPECT_EQ(a.hw_used_index, 11);
		EXPECT_EQ(a.max_tunnel_desc, 27);
		// The two positions have no source in the device and are expected to stay zero.
		EXPECT_EQ(a.db_eu_pos, 0);
		EXPECT_EQ(a.nw_eu_pos, 0);
		EXPECT_EQ(a.common.size, 256);
		EXPECT_EQ(a.common.msix_vector, 2);
		EXPECT_EQ(a.common.enable, 1);
		EXPECT_EQ(a.common.notify_off, 5);
		// Compared with the record and not with a constant, because the tunnel test changes this
		// address first.
		EXPECT_EQ(a.common.desc, records_[5].vattr.desc);
		EXPECT_EQ(a.common.driver, 0x20002u);
		EXPECT_EQ(a.common.device, 0x30004u);
	}

	// Only record 5 became INIT.
	void expect_only_record_5_init()
	{
		// Checks all the records, so a mark put on a neighbour is caught too; the streamed index
		// names the record that failed.
		for (size_t i = 0; i < records_.size(); i++)
			EXPECT_EQ(records_[i].vattr.state, i == 5 ? PLIX_VIRTQ_STATE_INIT : 0) << i;
	}

	// The tables and records below are value-initialised, so slots that SetUp does not fill are
	// null and records start in state 0.
	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	plix_context sctx_{};
	qor5_plix_devx_obj emu_obj_{};
	plix_device plix_dev_{};
	plix_cross_mkey emu_xmkey_{};
	plix_cross_mkey sf_xmkey_{};
	plix_virtio_net_device_attr dev_attr_{};
	zarnik_context ctx_{};
	zarnik_device dev_{};
	zarnik_prov_emu_dev_context emu_dev_ctx_{};
	std::array<zarnik_prov_vq_attr, ZARNIK_MAX_VQ_ATTRS> records_{};
	zarnik_prov_vq vq_ = idle_vq();
};

// What a caller of queue creation supplies itself: the index and two values that must pass through
// unchanged. The remaining fields are for the dispatcher to fill.
zarnik_prov_vq_init_attr queue_attr(uint16_t idx)
{
	zarnik_prov_vq_init_attr attr{};
	attr.idx = idx;
	attr.tisn_or_qpn = 0x77;
	attr.features = 0x1234;
	return attr;
}

TEST_F(AttrTest, QueueCreationFillsAttributesAndMarksQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.vq_result = vq();
	zarnik_prov_vq_init_attr attr = queue_attr(5);

	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), vq());
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.dev, &dev_);
	expect_device_fill(g_prov.attr);
	EXPECT_EQ(g_prov.attr.tisn_or_qpn, 0x77u);
	EXPECT_EQ(g_prov.attr.features, 0x1234u);
	// Still 0 during the call although the record is INIT afterwards, which fixes the order:
	// provider first, mark second.
	EXPECT_EQ(g_prov.state_seen, 0);
	expect_only_record_5_init();
	EXPECT_EQ(vq_.idx, 5);
}

TEST_F(AttrTest, QueueCreationFailurePassedOn)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.errno_result = ENOMEM;
	zarnik_prov_vq_init_attr attr = queue_attr(5);

	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
	// The provider's errno must survive the dispatcher's own work after the failed call.
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(g_prov.calls, 1);
	EXPECT_EQ(records_[5].vattr.state, 0);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, QueueCreationWithoutSlotOrTable)
{
	zarnik_prov_vq_init_attr attr = queue_attr(5);
	// The first call runs without a table and the second with a table whose slot is empty. Both
	// give null and leave the record unmarked.
	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);

	q_.create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_EQ(records_[5].vattr.state, 0);
}

TEST_F(AttrTest, QueueIndexOutOfRangeRefused)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.vq_result = vq();
	// One past the last record, the smallest index that has to be refused.
	zarnik_prov_vq_init_attr attr = queue_attr(ZARNIK_MAX_VQ_ATTRS);
	// Cleared first, so that EINVAL can only come from the call under test.
	errno = 0;
	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(g_prov.calls, 0);
}

// A device without its emulated device or without the device emulation
// object has no object id to hand the provider.
TEST_F(AttrTest, DeviceWithoutEmulationObjectRefused)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.vq_result = vq();
	for (bool no_device : {true, false}) {
		SCOPED_TRACE(no_device ? "no emulated device" : "no emulation object");
		// The first pass removes the whole emulated device; the second keeps it but without its
		// emulation object. Queue, tunnel, admin queue and MSI-X creation must refuse both.
		dev_.plix.dev = no_device ? nullptr : &plix_dev_;
		plix_dev_.mdev.device_emulation = nullptr;
		zarnik_test::syslog_clear();

		zarnik_prov_vq_init_attr attr = queue_attr(5);
		errno = 0;
		EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EINVAL);
		EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), -EINVAL);
		EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_),
			  -EINVAL);
		// The log is cleared once per pass, so this shows that at least one of the four calls
		// logged the reason, not that each did.
		EXPECT_TRUE(zarnik_test::syslog_contains("Device has no emulation object"));
	}
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_EQ(records_[5].vattr.state, 0);
}

// One set of ring addresses and the log line expected for it. what also becomes the test's name
// suffix, so it must be unique and made of letters, digits or underscores.
struct alignment_case {
	const char *what;
	uint64_t desc, driver, device;
	const char *line;
};

// The required alignments are 16, 2 and 4 bytes. 0x10008 is a multiple of 8 but not of 16, and
// 0x30002 of 2 but not of 4. The last two cases have several bad addresses and fix the order of
// the checks: descriptor table, then driver, then device.
const alignment_case alignment_cases[] = {
	{"Desc", 0x10008, 0x20002, 0x30004, "desc table address(10008) is not aligned with 16"},
	{"Driver", 0x10000, 0x20001, 0x30004, "available ring address(20001) is not aligned with 2"},
	{"Device", 0x10000, 0x20002, 0x30002, "used ring address(30002) is not aligned with 4"},
	{"DescBeforeOthers", 0x10001, 0x20001, 0x30001, "desc table address(10001) is not aligned with 16"},
	{"DriverBeforeDevice", 0x10000, 0x20003, 0x30003, "available ring address(20003) is not aligned with 2"},
};

// googletest finds this by the argument's namespace and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const alignment_case &c, std::ostream *os)
{
	*os << c.what;
}

class AlignmentTest : public AttrTest, public testing::WithParamInterface<alignment_case> {};

TEST_P(AlignmentTest, MisalignedRingRefusedBeforeProvider)
{
	const alignment_case &c = GetParam();
	records_[5].vattr.desc = c.desc;
	records_[5].vattr.driver = c.driver;
	records_[5].vattr.device = c.device;
	// A provider reached by mistake would return a queue, so the null expected below can only come
	// from the check.
	g_prov.vq_result = vq();

	/* The check runs with and without a provider. */
	for (bool registered : {false, true}) {
		// The pass without a provider has to come first, since it relies on SetUp having left no
		// table registered.
		if (registered)
			zarnik_prov_ops_register(&ops_);
		zarnik_test::syslog_clear();
		zarnik_prov_vq_init_attr attr = queue_attr(5);
		errno = 0;
		EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
		EXPECT_EQ(errno, EINVAL);
		auto records = zarnik_test::syslog_records();
		// Exactly one record: the check stops at the first bad address. It is an ASSERT because
		// the next lines read records[0].
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(records[0].priority, LOG_ERR);
		// The added newline ties the match to the end of the message, so trailing text would fail
		// the test.
		EXPECT_NE(records[0].text.find(std::string(c.line) + "\n"), std::string::npos) << records[0].text;
	}
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_EQ(records_[5].vattr.state, 0);
}

// The generator turns what into the last part of the test name, for example Desc, which makes a
// single case easy to select.
INSTANTIATE_TEST_SUITE_P(Rings, AlignmentTest, testing::ValuesIn(alignment_cases),
			 [](const testing::TestParamInfo<alignment_case> &info) { return info.param.what; });

TEST_F(AttrTest, TunnelCreationFillsAttributesAndMarksQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	/* The tunnel carries no alignment check. */
	records_[5].vattr.desc = 0x10001;

	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), 0);
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.dev, &dev_);
	expect_device_fill(g_prov.attr);
	// The misaligned address arrives unchanged, so it is neither refused nor rounded.
	EXPECT_EQ(g_prov.attr.common.desc, 0x10001u);
	// The tunnel caller has no way to give these two, and they stay 0 instead of being taken from
	// the record, which holds 0x55 and 0x9999.
	EXPECT_EQ(g_prov.attr.tisn_or_qpn, 0u);
	EXPECT_EQ(g_prov.attr.features, 0u);
	EXPECT_EQ(g_prov.state_seen, 0);
	expect_only_record_5_init();
	// The index is written into the queue that the provider left in the device's control queue
	// record.
	EXPECT_EQ(vq_.idx, 5);
}

TEST_F(AttrTest, TunnelCreationFailureLeavesQueue)
{
	zarnik_prov_ops_register(&ops_);
	// A queue is at hand, but the slot does not store it on failure, so the dispatcher has no
	// queue to mark.
	g_prov.queue_made = vq();
	g_prov.int_result = -EIO;
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EIO);
	EXPECT_EQ(records_[5].vattr.state, 0);
	EXPECT_EQ(vq_.idx, 0xffff);
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
}

// queue_made stays null here, so the slot returns 0 with no queue in the device. The dispatcher
// turns that into -EINVAL, because the control queue is needed afterwards.
TEST_F(AttrTest, TunnelWithoutQueueIsFailure)
{
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EINVAL);
	EXPECT_EQ(records_[5].vattr.state, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Provider created control queue tunnel 5 without its queue"));
}

// A missing tunnel slot is an error, not a silent success, in contrast to the MSI-X init further
// down.
TEST_F(AttrTest, TunnelWithoutSlotOrTable)
{
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EOPNOTSUPP);
	q_.tunnel_create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, TunnelIndexOutOfRangeRefused)
{
	zarnik_prov_ops_register(&ops_);
	// The index is a signed int here, so both ends are tested: -1 and one past the last record.
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, -1), -EINVAL);
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, ZARNIK_MAX_VQ_ATTRS), -EINVAL);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, AdminCreationFillsAttributesAndMarksQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), 0);
	ASSERT_EQ(g_prov.calls, 1);
	expect_device_fill(g_prov.attr);
	EXPECT_EQ(g_prov.state_seen, 0);
	expect_only_record_5_init();
	EXPECT_EQ(vq_.idx, 5);
}

// Differs from the tunnel on purpose: an admin queue without a provider queue is accepted. The
// record is marked, and there is no queue to give an index.
TEST_F(AttrTest, AdminCreationWithoutProviderQueueStillMarksRecord)
{
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), 0);
	EXPECT_EQ(records_[5].vattr.state, PLIX_VIRTQ_STATE_INIT);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, AdminCreationFailureLeavesRecord)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	// The provider's error code is expected back as it is, with neither the record nor the queue
	// marked.
	g_prov.int_result = -ENOMEM;
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), -ENOMEM);
	EXPECT_EQ(records_[5].vattr.state, 0);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, AdminCreationWithoutSlotOrTable)
{
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), -EOPNOTSUPP);
	a_.create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_admin_queue_create(&dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, MsixInitFillsAttributes)
{
	zarnik_prov_ops_register(&ops_);
	// An arbitrary positive result, to show that the provider's answer is returned untouched and
	// not reduced to 0 or an error.
	g_prov.int_result = 17;
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 17);
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.handler, EMU_DEV_HANDLER);
	const zarnik_prov_emu_dev_init_attr &a = g_prov.emu_attr;
	EXPECT_EQ(a.prov_handler, PROV_HANDLER);
	/* The SF is the one passed in, not the device's. */
	EXPECT_EQ(a.sf_ibv_ctx, ptr<ibv_context>(30));
	EXPECT_EQ(a.sf_dev_pd, ptr<ibv_pd>(31));
	EXPECT_EQ(a.sf_vhca_id, 32);
	EXPECT_EQ(a.emu_mgr_ibv_ctx, EMU_IBV_CTX);
	EXPECT_EQ(a.emu_dev_obj_id, 0x4444u);
	EXPECT_EQ(a.emu_dev_obj_type, 0xd);
	EXPECT_EQ(a.num_msix, 9);
	EXPECT_EQ(a.msix_config_vector, 3);
	// Fields the dispatcher does not fill; they are expected to keep their zero values.
	EXPECT_FALSE(a.is_pf);
	EXPECT_EQ(a.dev_id, 0);
	EXPECT_EQ(a.max_num_msix, 0);
	EXPECT_EQ(a.mtu, 0);
}

// The MSI-X values come from the register values held in the `plix` passed
// in; the object id and type stay the device's.
TEST_F(AttrTest, MsixInitReadsPassedRegisterValues)
{
	zarnik_prov_ops_register(&ops_);
	plix_virtio_net_device_attr other_attr{};
	other_attr.vattr.num_msix = 64;
	other_attr.vattr.msix_config = ZARNIK_PROV_NO_MSIX_VECTOR;
	// Its dev is null, so the call below would be refused if the emulation object were looked up
	// here instead of in the device. The type 0x7 serves the same purpose against the device's
	// 0xd.
	zarnik_plix other{};
	other.dev_attr = &other_attr;
	other.emulation_obj_type = 0x7;

	EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, DEV_SF, &other, &emu_dev_ctx_), 0);
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.emu_attr.num_msix, 64);
	// Having no configuration vector is a valid setting and is handed to the provider as it is.
	EXPECT_EQ(g_prov.emu_attr.msix_config_vector, ZARNIK_PROV_NO_MSIX_VECTOR);
	EXPECT_EQ(g_prov.emu_attr.emu_dev_obj_id, 0x4444u);
	EXPECT_EQ(g_prov.emu_attr.emu_dev_obj_type, 0xd);
	EXPECT_EQ(g_prov.emu_attr.sf_vhca_id, 22);

	/* Without register values there is no MSI-X count to give. */
	other.dev_attr = nullptr;
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, DEV_SF, &other, &emu_dev_ctx_), -EINVAL);
	// Still 1 from the call above, so the refusal came before the provider.
	EXPECT_EQ(g_prov.calls, 1);
}

TEST_F(AttrTest, MsixInitWithoutSlotOrTable)
{
	// Would show up as the result if the slot were reached. The expected 0 means that a provider
	// without MSI-X setup is no error.
	g_prov.int_result = 17;
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 0);
	ops_.dev_config_msix_init = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik_prov_dev_config_msix_init(&dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 0);
	EXPECT_EQ(g_prov.calls, 0);
}

// Index values placed in the nested vattr part of the record, and whether the dispatcher should
// warn about them. A single non-zero index is enough.
struct modify_case {
	const char *what;
	uint16_t vattr_available, vattr_used;
	bool warns;
};

const modify_case modify_cases[] = {
	{"NoIndexes", 0, 0, false},
	{"Available", 3, 0, true},
	{"Used", 0, 3, true},
	{"Both", 1, 2, true},
};

void PrintTo(const modify_case &c, std::ostream *os)
{
	*os << c.what;
}

class ModifyTest : public AttrTest, public testing::WithParamInterface<modify_case> {};

// The record's own indexes stay at 10 and 11 from SetUp, so the case without a warning also shows
// that those do not trigger it. The warning never blocks the modify.
TEST_P(ModifyTest, WarnsAboutIndexesInQueueAttributesAndStillModifies)
{
	const modify_case &c = GetParam();
	zarnik_prov_ops_register(&ops_);
	zarnik_prov_vq_attr &rec = records_[5];
	rec.vattr.hw_available_index = c.vattr_available;
	rec.vattr.hw_used_index = c.vattr_used;

	EXPECT_EQ(zarnik_prov_vq_modify(vq(), 1, &rec), 0);
	EXPECT_EQ(zarnik_test::syslog_contains("Don't use available and used index from vattr"), c.warns);
	EXPECT_EQ(g_prov.calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Vattr, ModifyTest, testing::ValuesIn(modify_cases),
			 [](const testing::TestParamInfo<modify_case> &info) { return info.param.what; });

// The readers of the emulation library's records, on missing records.
TEST(DeviceRecords, MissingRecordsReadZero)
{
	EXPECT_EQ(zarnik::prov::cross_mkey_key(nullptr), 0u);
	EXPECT_EQ(zarnik::prov::emu_obj_id(nullptr), 0u);
	plix_device no_obj{};
	EXPECT_FALSE(zarnik::prov::emu_obj_present(&no_obj));
	EXPECT_EQ(zarnik::prov::emu_obj_id(&no_obj), 0u);
	EXPECT_EQ(zarnik::prov::max_tunnel_desc(nullptr), 0);
	// Both start at 1, so the 0 and the no-vector value read afterwards must have been written by
	// the reader.
	uint16_t num = 1, vector = 1;
	zarnik::prov::msix_get(nullptr, &num, &vector);
	EXPECT_EQ(num, 0);
	EXPECT_EQ(vector, ZARNIK_PROV_NO_MSIX_VECTOR);
}

// The library reads the SF context's verbs side as the SF layer fills it.
TEST(DeviceRecords, SfContextReadAsFilled)
{
	vnet_sf_context sf{};
	sf.dev = ptr<ibv_context>(0x10);
	sf.pd = ptr<ibv_pd>(0x20);
	sf.vhca_id = 0x123;
	ibv_context *ctx = nullptr;
	ibv_pd *pd = nullptr;
	uint16_t vhca = 0;
	zarnik::prov::sf_parts_get(&sf, &ctx, &pd, &vhca);
	EXPECT_EQ(ctx, sf.dev);
	EXPECT_EQ(pd, sf.pd);
	EXPECT_EQ(vhca, 0x123);

	// The variables still hold the values of the first read, so this proves that a null SF
	// overwrites all three outputs.
	zarnik::prov::sf_parts_get(nullptr, &ctx, &pd, &vhca);
	EXPECT_EQ(ctx, nullptr);
	EXPECT_EQ(pd, nullptr);
	EXPECT_EQ(vhca, 0);
}

} // namespace
