// The device services every layer calls: named references, the queue
// reference of a started device, the type's display name and borrowing a VF.
#include <gtest/gtest.h>

#include "zarnik/zarnik_device.h"

namespace {

TEST(RefCount, NamedReferencesAreCountedPerHolder)
{
	zarnik_ref ref = {};
	zarnik_refcount_inc(&ref, "a");
	zarnik_refcount_inc(&ref, "a");
	zarnik_refcount_inc(&ref, "b");
	EXPECT_EQ(ref.refcount, 3);
	ASSERT_NE(ref.owners, nullptr);
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref.owners, "a", o);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->count, 2);
	zarnik_refcount_dec(&ref, "a");
	zarnik_refcount_dec(&ref, "b");
	EXPECT_EQ(ref.refcount, 1);
	HASH_FIND_STR(ref.owners, "b", o);
	EXPECT_EQ(o, nullptr); /* a holder with nothing left is forgotten */
	zarnik_refcount_dec(&ref, "a");
	EXPECT_EQ(ref.refcount, 0);
	EXPECT_EQ(ref.owners, nullptr);
}

TEST(RefCount, StartedDeviceGivesAQueueReference)
{
	zarnik_device dev = {};
	EXPECT_FALSE(zarnik_is_dev_start_and_vq_get(&dev, "t"));
	EXPECT_EQ(dev.vq_ref.refcount, 0);
	dev.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED;
	EXPECT_TRUE(zarnik_is_dev_start_and_vq_get(&dev, "t"));
	EXPECT_EQ(dev.vq_ref.refcount, 1);
	zarnik_refcount_dec(&dev.vq_ref, "t");
	EXPECT_EQ(dev.vq_ref.refcount, 0);
}

TEST(DeviceType, DisplayNames)
{
	zarnik_device d = {};
	d.type = VNET_DEV_TYPE_HOTPLUG_PF;
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "hotplug PF");
	d.type = VNET_DEV_TYPE_VF;
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "VF");
}

class VfBorrow : public testing::Test {
protected:
	void SetUp() override
	{
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		pf_.sriov.status = ZARNIK_SRIOV_INIT;
		pf_.sriov.vf_dev = vfs_;
		pf_.sriov.num_vfs = 2;
		for (zarnik_device &vf : vfs_) {
			vf.type = VNET_DEV_TYPE_VF;
			vf.status = ZARNIK_DEV_OPENED;
			vf.sriov.parent_dev = &pf_;
		}
	}
	zarnik_device pf_ = {};
	zarnik_device vfs_[2] = {};
};

TEST_F(VfBorrow, AnOpenedVfIsLentAndGivenBack)
{
	zarnik_device *vf = zarnik_vf_get(&pf_, 1, "t");
	ASSERT_EQ(vf, &vfs_[1]);
	EXPECT_EQ(vf->dev_ref.refcount, 1);
	EXPECT_EQ(pf_.sriov.ref.refcount, 1);
	_zarnik_vf_put(vf, "t");
	EXPECT_EQ(vf->dev_ref.refcount, 0);
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
}

TEST_F(VfBorrow, RefusedCases)
{
	EXPECT_EQ(zarnik_vf_get(&pf_, 2, "t"), nullptr); /* beyond the VFs */
	EXPECT_EQ(zarnik_vf_get(&pf_, 0xFFFF, "t"), nullptr);
	vfs_[0].status = 0;
	EXPECT_EQ(zarnik_vf_get(&pf_, 0, "t"), nullptr); /* not opened */
	vfs_[0].status = ZARNIK_DEV_OPENED;
	pf_.sriov.status |= ZARNIK_SRIOV_DISABLING;
	EXPECT_EQ(zarnik_vf_get(&pf_, 0, "t"), nullptr);
	pf_.sriov.status = 0;
	EXPECT_EQ(zarnik_vf_get(&pf_, 0, "t"), nullptr);
	EXPECT_EQ(zarnik_vf_get(nullptr, 0, "t"), nullptr);
	EXPECT_EQ(vfs_[0].dev_ref.refcount, 0);
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
}

} // namespace
