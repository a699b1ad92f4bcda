// The close batch: a torn-down VF whose PF the host still gives VFs keeps
// its identity (it is reloaded later); one torn down after the host set the
// VF count to 0 is gone, and a VF destroyed event says so. PFs publish none.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <plix/plix_virtio_ctrl.h>
#include <vnet_event/vnet_event.h>
#include <vnet_sf_mgmt/vnet_sf_pipeline.h>

#include "zarnik_core/zarnik_dev.h"

namespace {

std::mutex mu;
std::vector<vnet_event> published;

} // namespace

extern "C" int __wrap_vnet_event_publish(const struct vnet_event *ev)
{
	std::lock_guard<std::mutex> lk(mu);
	published.push_back(*ev);
	return 0;
}

namespace {

struct Host {
	plix_virtio_device_attr bar = {};
	plix_virtio_net_ctrl ctrl = {};
	zarnik_device pf = {};
	zarnik_device vfs[3] = {};

	Host()
	{
		ctrl.common.bar_curr = &bar;
		pf.type = VNET_DEV_TYPE_STATIC_PF;
		pf.id = 1;
		pf.plix.ctrl = &ctrl;
		pf.vuid = "PF1";
		for (uint16_t i = 0; i < 3; i++) {
			vfs[i].type = VNET_DEV_TYPE_VF;
			vfs[i].id = i;
			vfs[i].sriov.parent_dev = &pf;
			vfs[i].vuid = "VF";
		}
	}
};

// The SF destroys of `devs` complete onto one batch, which is then waited for.
void tear_down(std::vector<zarnik_device *> devs)
{
	zarnik_close_batch batch;
	ASSERT_EQ(zarnik_close_batch_init(&batch), 0);
	for (zarnik_device *d : devs) {
		d->close_batch = &batch;
		sf_req *req = vnet_sf_pl_destroy_req_alloc(nullptr);
		ASSERT_NE(req, nullptr);
		zarnik_device_sf_destroy_cmpl_cb(req, &d->sf_ctx);
	}
	zarnik_dev_close_wq(&batch, int(devs.size()));
	for (zarnik_device *d : devs)
		d->close_batch = nullptr;
}

TEST(CloseBatch, VfDestroyedOnlyOnceTheHostHasNoVfs)
{
	Host h;
	published.clear();
	h.bar.num_of_vfs = 3;
	tear_down({&h.vfs[0], &h.pf});
	EXPECT_TRUE(published.empty()) << "the VF is reloaded later; a PF publishes nothing";

	h.bar.num_of_vfs = 0;
	tear_down({&h.vfs[1], &h.vfs[2], &h.pf});
	ASSERT_EQ(published.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(published[i].type, VNET_EVENT_VF_DESTROYED);
		EXPECT_EQ(published[i].pf_index, 1u);
		EXPECT_EQ(published[i].vf_index, i + 1);
	}
}

} // namespace
