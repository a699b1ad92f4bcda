// Borrowing a PF's VF: the refusals with their warnings, the two references
// taken and given back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <zarnik/zarnik_device.h>

#include "zarnik_core/zarnik_core.h"
#include "zarnik_test/syslog_capture.h"

namespace {

void ref_init(zarnik_ref *r)
{
	*r = {};
	pthread_mutex_init(&r->lock, nullptr);
}

void dev_init(zarnik_device *d)
{
	pthread_mutex_init(&d->lock, nullptr);
	pthread_mutex_init(&d->sriov.lock, nullptr);
	ref_init(&d->dev_ref);
	ref_init(&d->vq_ref);
	ref_init(&d->shut_ref);
	ref_init(&d->sriov.ref);
}

void dev_uninit(zarnik_device *d)
{
	zarnik_ref_uninit(&d->dev_ref);
	zarnik_ref_uninit(&d->vq_ref);
	zarnik_ref_uninit(&d->shut_ref);
	zarnik_ref_uninit(&d->sriov.ref);
	pthread_mutex_destroy(&d->sriov.lock);
	pthread_mutex_destroy(&d->lock);
}

// A PF with four VF records, of which `loaded` are loaded and opened, and
// the host's VF count in its current registers.
class VfGet : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		dev_init(&pf_);
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		pf_.plix.ctrl = &ctrl_;
		ctrl_.common.bar_curr = &regs_;
		pf_.sriov.vf_dev = vfs_;
		pf_.sriov.status = ZARNIK_SRIOV_INIT;
		for (auto &vf : vfs_) {
			dev_init(&vf);
			vf.type = VNET_DEV_TYPE_VF;
			vf.sriov.parent_dev = &pf_;
		}
		set_vfs(4, 4);
	}
	void TearDown() override
	{
		for (auto &vf : vfs_)
			dev_uninit(&vf);
		dev_uninit(&pf_);
	}
	void set_vfs(uint16_t host, uint16_t loaded)
	{
		regs_.num_of_vfs = host;
		pf_.sriov.num_of_vfs = loaded;
		for (uint16_t i = 0; i < 4; i++)
			vfs_[i].status = i < loaded ? ZARNIK_DEV_OPENED : 0;
	}

	plix_virtio_device_attr regs_ = {};
	plix_virtio_net_ctrl ctrl_ = {};
	zarnik_device pf_ = {};
	zarnik_device vfs_[4] = {};
};

TEST_F(VfGet, BorrowsAndGivesBackBothReferences)
{
	zarnik_device *vf = zarnik_vf_get(&pf_, 2, "borrower");
	ASSERT_EQ(vf, &vfs_[2]);
	EXPECT_EQ(vf->dev_ref.refcount, 1);
	EXPECT_EQ(pf_.sriov.ref.refcount, 1);
	char text[ZARNIK_REF_OWNERS_FMT_LEN];
	zarnik_ref_owners_fmt(&pf_.sriov.ref, text, sizeof(text));
	EXPECT_STREQ(text, "borrower x1");
	_zarnik_vf_put(vf, "borrower");
	EXPECT_EQ(vf->dev_ref.refcount, 0);
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
}

struct RefuseCase {
	const char *name;
	uint32_t sriov_status;
	uint16_t host_vfs;
	uint16_t loaded_vfs;
	uint16_t idx;
	const char *line;
};

class VfGetRefuses : public VfGet, public testing::WithParamInterface<RefuseCase> {};

TEST_P(VfGetRefuses, WithItsWarningAndNoReference)
{
	const RefuseCase &c = GetParam();
	pf_.sriov.status = c.sriov_status;
	set_vfs(c.host_vfs, c.loaded_vfs);
	vfs_[1].status = ZARNIK_DEV_CLOSING; /* a loaded VF that is no longer open */
	EXPECT_EQ(zarnik_vf_get(&pf_, c.idx, "borrower"), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(c.line)) << c.line;
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
	for (auto &vf : vfs_)
		EXPECT_EQ(vf.dev_ref.refcount, 0);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, VfGetRefuses,
	testing::Values(RefuseCase{"NotInitialised", 0, 4, 4, 0, "SRIOV is not initialized"},
			RefuseCase{"Disabling", ZARNIK_SRIOV_INIT | ZARNIK_SRIOV_DISABLING, 4, 4, 0,
				   "SRIOV destroy in progress"},
			RefuseCase{"IndexEqualToTheHostsCount", ZARNIK_SRIOV_INIT, 3, 4, 3,
				   "VF idx(3) is out of range, max is 3"},
			/* The host raised its count before the VFs were loaded: the
			 * index lies within the host's count but past the records. */
			RefuseCase{"HostCountAboveTheLoadedVfs", ZARNIK_SRIOV_INIT, 200, 2, 2,
				   "VF idx(2) is out of range, max is 2"},
			RefuseCase{"HostCountFarAboveTheRecords", ZARNIK_SRIOV_INIT, 200, 4, 150,
				   "VF idx(150) is out of range, max is 4"},
			RefuseCase{"NotOpened", ZARNIK_SRIOV_INIT, 4, 4, 1, "VF(1) is not created"}),
	[](const testing::TestParamInfo<RefuseCase> &i) { return std::string(i.param.name); });

// Borrowers on many threads while the PF's VFs are torn down: once the
// teardown has marked SR-IOV disabling under the lock, no borrowing begins,
// and every one begun before is given back, so the wait drains.
TEST_F(VfGet, TeardownSeesEveryBorrowingBegunBeforeIt)
{
	std::atomic<bool> disabling{false};
	std::atomic<int> late{0};
	std::vector<std::thread> borrowers;
	for (int t = 0; t < 8; t++)
		borrowers.emplace_back([&, t] {
			for (int i = 0; i < 2000; i++) {
				const bool was_disabling = disabling.load();
				zarnik_device *vf = zarnik_vf_get(&pf_, uint16_t((t + i) % 4), "borrower");
				if (!vf)
					continue;
				late += was_disabling;
				_zarnik_vf_put(vf, "borrower");
			}
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(5));
	{
		pthread_mutex_lock(&pf_.sriov.lock);
		pf_.sriov.status |= ZARNIK_SRIOV_DISABLING;
		pthread_mutex_unlock(&pf_.sriov.lock);
	}
	disabling = true;
	EXPECT_EQ(zarnik_wait_for_completion(&pf_.sriov.ref, 60000), 0);
	for (auto &b : borrowers)
		b.join();
	EXPECT_EQ(late, 0) << "a VF was borrowed after the teardown began";
	EXPECT_EQ(pf_.sriov.ref.refcount, 0);
	for (auto &vf : vfs_)
		EXPECT_EQ(vf.dev_ref.refcount, 0);
}

} // namespace
