// The dispatchers that build the provider's attributes, over stand-in device
// records.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <syslog.h>

#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_providers.h>

#include "prov_attr.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik::prov::device_parts;

template <typename T>
T *ptr(int n)
{
	return reinterpret_cast<T *>(uintptr_t{0x20000} + static_cast<uintptr_t>(n) * 0x100);
}

// Stand-ins for the records the builders read.
plix_cross_mkey *const EMU_XMKEY = ptr<plix_cross_mkey>(1);
plix_cross_mkey *const SF_XMKEY = ptr<plix_cross_mkey>(2);
vnet_sf_context *const DEV_SF = ptr<vnet_sf_context>(3);
vnet_sf_context *const OTHER_SF = ptr<vnet_sf_context>(4);
plix_device *const PLIX_DEV = ptr<plix_device>(5);
plix_context *const SCTX = ptr<plix_context>(6);
plix_virtio_net_device_attr *const DEV_ATTR = ptr<plix_virtio_net_device_attr>(7);
ibv_context *const EMU_IBV_CTX = ptr<ibv_context>(8);
ibv_pd *const EMU_PD = ptr<ibv_pd>(9);
void *const PROV_HANDLER = ptr<void>(10);
void *const EMU_DEV_HANDLER = ptr<void>(11);

// A queue record as the stand-in lays it out.
struct fake_record {
	uint16_t hw_available_index;
	uint16_t hw_used_index;
	zarnik_vq_common_config common;
	uint32_t state;
	uint16_t vattr_hw_available_index;
	uint16_t vattr_hw_used_index;
};

struct fake_vq {
	uint16_t idx;
};

class fake_parts : public device_parts {
public:
	bool available() const override { return present; }

	uint32_t cross_mkey_key(const plix_cross_mkey *mkey) const override
	{
		return mkey == EMU_XMKEY ? 0x111 : mkey == SF_XMKEY ? 0x222 : 0xbad;
	}

	void sf_get(const vnet_sf_context *sf, ibv_context **ibv_ctx, ibv_pd **pd, uint16_t *vhca_id) const override
	{
		int base = sf == DEV_SF ? 20 : sf == OTHER_SF ? 30 : 40;
		*ibv_ctx = ptr<ibv_context>(base);
		*pd = ptr<ibv_pd>(base + 1);
		*vhca_id = static_cast<uint16_t>(base + 2);
	}

	uint32_t emu_obj_id(const plix_device *dev) const override { return dev == PLIX_DEV ? 0x4444 : 0xbad; }

	uint16_t max_tunnel_desc(const plix_context *sctx) const override { return sctx == SCTX ? 27 : 0xbad; }

	void msix_get(const plix_virtio_net_device_attr *attr, uint16_t *num_msix,
		      uint16_t *config_vector) const override
	{
		*num_msix = attr == DEV_ATTR ? 9 : 0xbad;
		*config_vector = attr == DEV_ATTR ? 3 : 0xbad;
	}

	zarnik_prov_vq_attr *vq_record(zarnik_prov_vq_attr *records, uint16_t idx) const override
	{
		return reinterpret_cast<zarnik_prov_vq_attr *>(reinterpret_cast<fake_record *>(records) + idx);
	}

	void vq_hw_idx_get(const zarnik_prov_vq_attr *rec, uint16_t *available, uint16_t *used) const override
	{
		*available = fake(rec)->hw_available_index;
		*used = fake(rec)->hw_used_index;
	}

	void vq_common_get(const zarnik_prov_vq_attr *rec, zarnik_vq_common_config *common) const override
	{
		*common = fake(rec)->common;
	}

	void vq_state_init_set(zarnik_prov_vq_attr *rec) const override
	{
		const_cast<fake_record *>(fake(rec))->state = 1;
	}

	bool vattr_hw_idx_set(const zarnik_prov_vq_attr *rec) const override
	{
		return fake(rec)->vattr_hw_available_index || fake(rec)->vattr_hw_used_index;
	}

	void prov_vq_idx_set(zarnik_prov_vq *vq, uint16_t idx) const override
	{
		reinterpret_cast<fake_vq *>(vq)->idx = idx;
	}

	zarnik_prov_vq *ctrl_vq_get(const zarnik_device *) const override { return ctrl_vq; }
	zarnik_prov_vq *admin_prov_vq_get(const zarnik_device *) const override { return admin_vq; }

	static const fake_record *fake(const zarnik_prov_vq_attr *rec)
	{
		return reinterpret_cast<const fake_record *>(rec);
	}

	bool present = true;
	zarnik_prov_vq *ctrl_vq = nullptr;
	zarnik_prov_vq *admin_vq = nullptr;
};

// What the provider's slots were given and will answer.
struct provider_log {
	int calls = 0;
	zarnik_device *dev = nullptr;
	zarnik_prov_vq_init_attr attr{};
	zarnik_prov_emu_dev_init_attr emu_attr{};
	void *handler = nullptr;
	zarnik_prov_vq *vq_result = nullptr;
	int errno_result = 0;
	int int_result = 0;
	fake_parts *parts = nullptr;
	zarnik_prov_vq *queue_made = nullptr; // what tunnel and admin creation leave in the device
};

provider_log g_prov;

zarnik_prov_vq *create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	g_prov.calls++;
	g_prov.dev = dev;
	g_prov.attr = *attr;
	if (!g_prov.vq_result)
		errno = g_prov.errno_result;
	return g_prov.vq_result;
}

int tunnel_create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	g_prov.calls++;
	g_prov.dev = dev;
	g_prov.attr = *attr;
	if (g_prov.int_result == 0)
		g_prov.parts->ctrl_vq = g_prov.queue_made;
	return g_prov.int_result;
}

int admin_create_slot(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	g_prov.calls++;
	g_prov.dev = dev;
	g_prov.attr = *attr;
	if (g_prov.int_result == 0)
		g_prov.parts->admin_vq = g_prov.queue_made;
	return g_prov.int_result;
}

int msix_init_slot(const zarnik_prov_emu_dev_init_attr *attr, void *handler)
{
	g_prov.calls++;
	g_prov.emu_attr = *attr;
	g_prov.handler = handler;
	return g_prov.int_result;
}

int modify_slot(zarnik_prov_vq *, uint64_t, zarnik_prov_vq_attr *)
{
	g_prov.calls++;
	return 0;
}

class AttrTest : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_prov_ops_unregister();
		zarnik_test::syslog_clear();
		g_prov = {};
		g_prov.parts = &parts_;

		ops_.q_ops = &q_;
		q_.admin_q_ops = &a_;
		q_.create = create_slot;
		q_.tunnel_create = tunnel_create_slot;
		q_.modify = modify_slot;
		a_.create = admin_create_slot;
		ops_.dev_config_msix_init = msix_init_slot;

		ctx_.emu_mgr.ibv_ctx = EMU_IBV_CTX;
		ctx_.emu_mgr.ibv_pd = EMU_PD;
		ctx_.emu_mgr.sctx = SCTX;
		ctx_.prov_ctx.handler = PROV_HANDLER;
		dev_.ctx = &ctx_;
		dev_.sf_ctx = DEV_SF;
		dev_.plix.dev = PLIX_DEV;
		dev_.plix.dev_attr = DEV_ATTR;
		dev_.plix.vq_attr = reinterpret_cast<zarnik_prov_vq_attr *>(records_.data());
		dev_.plix.emu_dev_xmkey = EMU_XMKEY;
		dev_.plix.sf_x_mkey = SF_XMKEY;
		dev_.plix.emulation_obj_type = 0xd;
		emu_dev_ctx_.handler = EMU_DEV_HANDLER;

		records_[5] = {10, 11, {256, 2, 1, 5, 0x10000, 0x20002, 0x30004}, 0, 0, 0};
	}
	void TearDown() override { zarnik_prov_ops_unregister(); }

	zarnik_prov_vq *vq() { return reinterpret_cast<zarnik_prov_vq *>(&vq_); }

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
		EXPECT_EQ(a.db_eu_pos, 0);
		EXPECT_EQ(a.nw_eu_pos, 0);
		EXPECT_EQ(0, memcmp(&a.common, &records_[5].common, sizeof(a.common)));
	}

	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	fake_parts parts_;
	zarnik_context ctx_{};
	zarnik_device dev_{};
	zarnik_prov_emu_dev_context emu_dev_ctx_{};
	std::array<fake_record, ZARNIK_MAX_VQ_ATTRS> records_{};
	fake_vq vq_{0xffff};
};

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

	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), vq());
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.dev, &dev_);
	expect_device_fill(g_prov.attr);
	EXPECT_EQ(g_prov.attr.tisn_or_qpn, 0x77u);
	EXPECT_EQ(g_prov.attr.features, 0x1234u);
	EXPECT_EQ(records_[5].state, 1u);
	EXPECT_EQ(vq_.idx, 5);
}

TEST_F(AttrTest, QueueCreationFailurePassedOn)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.errno_result = ENOMEM;
	zarnik_prov_vq_init_attr attr = queue_attr(5);

	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	EXPECT_EQ(g_prov.calls, 1);
	EXPECT_EQ(records_[5].state, 0u);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, QueueCreationWithoutSlotOrTable)
{
	zarnik_prov_vq_init_attr attr = queue_attr(5);
	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);

	q_.create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_EQ(records_[5].state, 0u);
}

TEST_F(AttrTest, QueueIndexOutOfRangeRefused)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.vq_result = vq();
	zarnik_prov_vq_init_attr attr = queue_attr(ZARNIK_MAX_VQ_ATTRS);
	errno = 0;
	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, UnavailableRecordsRefused)
{
	zarnik_prov_ops_register(&ops_);
	parts_.present = false;
	g_prov.vq_result = vq();
	zarnik_prov_vq_init_attr attr = queue_attr(5);
	EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(zarnik::prov::dev_config_msix_init(parts_, &dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_),
		  -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
}

struct alignment_case {
	const char *what;
	uint64_t desc, driver, device;
	const char *line;
};

const alignment_case alignment_cases[] = {
	{"Desc", 0x10008, 0x20002, 0x30004, "desc table address(10008) is not aligned with 16"},
	{"Driver", 0x10000, 0x20001, 0x30004, "available ring address(20001) is not aligned with 2"},
	{"Device", 0x10000, 0x20002, 0x30002, "used ring address(30002) is not aligned with 4"},
	{"DescBeforeOthers", 0x10001, 0x20001, 0x30001, "desc table address(10001) is not aligned with 16"},
	{"DriverBeforeDevice", 0x10000, 0x20003, 0x30003, "available ring address(20003) is not aligned with 2"},
};

void PrintTo(const alignment_case &c, std::ostream *os)
{
	*os << c.what;
}

class AlignmentTest : public AttrTest, public testing::WithParamInterface<alignment_case> {};

TEST_P(AlignmentTest, MisalignedRingRefusedBeforeProvider)
{
	const alignment_case &c = GetParam();
	records_[5].common.desc = c.desc;
	records_[5].common.driver = c.driver;
	records_[5].common.device = c.device;
	g_prov.vq_result = vq();

	/* The check runs with and without a provider. */
	for (bool registered : {false, true}) {
		if (registered)
			zarnik_prov_ops_register(&ops_);
		zarnik_test::syslog_clear();
		zarnik_prov_vq_init_attr attr = queue_attr(5);
		errno = 0;
		EXPECT_EQ(zarnik::prov::vq_create(parts_, &dev_, &attr), nullptr);
		EXPECT_EQ(errno, EINVAL);
		auto records = zarnik_test::syslog_records();
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(records[0].priority, LOG_ERR);
		EXPECT_NE(records[0].text.find(std::string(c.line) + "\n"), std::string::npos) << records[0].text;
	}
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_EQ(records_[5].state, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rings, AlignmentTest, testing::ValuesIn(alignment_cases),
			 [](const testing::TestParamInfo<alignment_case> &info) { return info.param.what; });

TEST_F(AttrTest, TunnelCreationFillsAttributesAndMarksQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	/* The tunnel carries no alignment check. */
	records_[5].common.desc = 0x10001;

	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), 0);
	ASSERT_EQ(g_prov.calls, 1);
	EXPECT_EQ(g_prov.dev, &dev_);
	expect_device_fill(g_prov.attr);
	EXPECT_EQ(g_prov.attr.tisn_or_qpn, 0u);
	EXPECT_EQ(g_prov.attr.features, 0u);
	EXPECT_EQ(records_[5].state, 1u);
	EXPECT_EQ(vq_.idx, 5);
}

TEST_F(AttrTest, TunnelCreationFailureLeavesQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	g_prov.int_result = -EIO;
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), -EIO);
	EXPECT_EQ(records_[5].state, 0u);
	EXPECT_EQ(vq_.idx, 0xffff);
	EXPECT_EQ(parts_.ctrl_vq, nullptr);
}

TEST_F(AttrTest, TunnelWithoutQueueIsFailure)
{
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), -EINVAL);
	EXPECT_EQ(records_[5].state, 0u);
	EXPECT_TRUE(zarnik_test::syslog_contains("Provider created control queue tunnel 5 without its queue"));
}

TEST_F(AttrTest, TunnelWithoutSlotOrTable)
{
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), -EOPNOTSUPP);
	q_.tunnel_create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, TunnelIndexOutOfRangeRefused)
{
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, -1), -EINVAL);
	EXPECT_EQ(zarnik::prov::ctrl_vq_tunnel_create(parts_, &dev_, ZARNIK_MAX_VQ_ATTRS), -EINVAL);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, AdminCreationFillsAttributesAndMarksQueue)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), 0);
	ASSERT_EQ(g_prov.calls, 1);
	expect_device_fill(g_prov.attr);
	EXPECT_EQ(records_[5].state, 1u);
	EXPECT_EQ(vq_.idx, 5);
}

TEST_F(AttrTest, AdminCreationWithoutProviderQueueStillMarksRecord)
{
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), 0);
	EXPECT_EQ(records_[5].state, 1u);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, AdminCreationFailureLeavesRecord)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.queue_made = vq();
	g_prov.int_result = -ENOMEM;
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), -ENOMEM);
	EXPECT_EQ(records_[5].state, 0u);
	EXPECT_EQ(vq_.idx, 0xffff);
}

TEST_F(AttrTest, AdminCreationWithoutSlotOrTable)
{
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), -EOPNOTSUPP);
	a_.create = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::admin_queue_create(parts_, &dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, MsixInitFillsAttributes)
{
	zarnik_prov_ops_register(&ops_);
	g_prov.int_result = 17;
	EXPECT_EQ(zarnik::prov::dev_config_msix_init(parts_, &dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 17);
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
	EXPECT_FALSE(a.is_pf);
	EXPECT_EQ(a.dev_id, 0);
	EXPECT_EQ(a.max_num_msix, 0);
	EXPECT_EQ(a.mtu, 0);
}

TEST_F(AttrTest, MsixInitWithoutSlotOrTable)
{
	g_prov.int_result = 17;
	EXPECT_EQ(zarnik::prov::dev_config_msix_init(parts_, &dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 0);
	ops_.dev_config_msix_init = nullptr;
	zarnik_prov_ops_register(&ops_);
	EXPECT_EQ(zarnik::prov::dev_config_msix_init(parts_, &dev_, OTHER_SF, &dev_.plix, &emu_dev_ctx_), 0);
	EXPECT_EQ(g_prov.calls, 0);
}

TEST_F(AttrTest, ModifyWarnsAboutIndexesInQueueAttributes)
{
	zarnik_prov_ops_register(&ops_);
	zarnik_prov_vq_attr *rec = parts_.vq_record(dev_.plix.vq_attr, 5);

	EXPECT_EQ(zarnik::prov::vq_modify(parts_, vq(), 1, rec), 0);
	EXPECT_FALSE(zarnik_test::syslog_contains("Don't use available and used index from vattr"));

	records_[5].vattr_hw_used_index = 3;
	EXPECT_EQ(zarnik::prov::vq_modify(parts_, vq(), 1, rec), 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Don't use available and used index from vattr"));
	EXPECT_EQ(g_prov.calls, 2);
}

// The library's own view of the device records reads the emulation context's
// capabilities; the builders refuse to run while the other records are not
// reachable.
TEST_F(AttrTest, LibraryDeviceRecords)
{
	const device_parts &lib = zarnik::prov::device_parts_get();
	plix_context sctx{};
	sctx.virtio_net_caps.max_tunnel_desc = 27;
	EXPECT_EQ(lib.max_tunnel_desc(&sctx), 27);
	EXPECT_EQ(lib.max_tunnel_desc(nullptr), 0);

	zarnik_prov_ops_register(&ops_);
	g_prov.vq_result = vq();
	zarnik_prov_vq_init_attr attr = queue_attr(5);
	EXPECT_EQ(zarnik_prov_vq_create(&dev_, &attr), nullptr);
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_EQ(zarnik_prov_ctrl_vq_tunnel_create(&dev_, 5), -EOPNOTSUPP);
	EXPECT_EQ(g_prov.calls, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("Device records for provider attributes are not available"));
}

} // namespace
