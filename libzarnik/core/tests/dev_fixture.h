// One opened static PF on a simulated card of the test's own, as the
// device's open leaves it: the virtio-net controller opened with the core's
// register callbacks, the device OPENED with its tables, locks and
// references, its event descriptor on the device-event epoll set. A test
// provider (below) makes the device's receive queues as RQs on the device's
// SF (the card's manager device stands in for it), so that the steering the
// data path builds is real and frames put on the wire land on them.
//
// The host's driver is driven as the host does it: register writes, each
// followed by the device event the core's event thread would serve (drain
// the descriptor, run the controller progress).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_context.h"
#include "plix/plix_device.h"
#include "plix/plix_virtio_ctrl.h"
#include "qorsim_host/qorsim_host.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_io_engine/zarnik_lm_prov.h"
#include "vnet_io_engine/zarnik_providers.h"
#include "vnet_io_engine/zarnik_vq.h"
#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "libwq/wq.h"
#include "zarnik/zarnik_device.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_ctx.h"
#include "zarnik_test/card_rqs.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/syslog_capture.h"
#include "steer_frames.h"

namespace dev_test {

constexpr uint16_t kPf0Vhca = 16;
constexpr uint8_t ACK = 1, DRIVER = 2, DRIVER_OK = 4, FEATURES_OK = 8, NEEDS_RESET = 0x40;
constexpr int kRqs = 8; // RQs made on the SF: one per receive queue, up to 8 pairs

// The lines logged so far, for a failure's message.
inline std::string log_text()
{
	std::string s;
	for (const zarnik_test::SyslogRecord &r : zarnik_test::syslog_records())
		s += r.text + "\n";
	return s;
}

// The test provider: what the core asked of it, and the steps it fails.
struct Provider {
	std::mutex m;
	std::vector<std::string> calls;  // in order
	std::vector<uint32_t> rqns;      // RQ of receive queue 2i at i
	int features_update_ret = 0, msix_init_ret = 0, drop_cnt_ret = 0, aarfs_ret = 0, ready_ret = 0;
	bool vq_create_fails = false;
	bool active = true;              // the live-migration answer
	int msix_inits = 0, msix_uninits = 0, creates = 0, destroys = 0, ready = 0, suspends = 0;
	int drop_on = 0, drop_off = 0, aarfs_on = 0, aarfs_off = 0, rq_errs = 0;

	void call(const std::string &c)
	{
		std::lock_guard<std::mutex> g(m);
		calls.push_back(c);
	}
	bool called(const std::string &c)
	{
		std::lock_guard<std::mutex> g(m);
		for (const std::string &x : calls)
			if (x == c)
				return true;
		return false;
	}
};

inline Provider *prov;

inline zarnik_prov_vq *tp_create(zarnik_device *, zarnik_prov_vq_init_attr *attr)
{
	if (prov->vq_create_fails)
		return nullptr;
	auto *q = new zarnik_prov_vq{};
	q->idx = attr->idx;
	std::lock_guard<std::mutex> g(prov->m);
	prov->creates++;
	return q;
}
inline void tp_destroy(zarnik_prov_vq *q)
{
	{
		std::lock_guard<std::mutex> g(prov->m);
		prov->destroys++;
	}
	delete q;
}
inline int tp_modify(zarnik_prov_vq *, uint64_t, zarnik_prov_vq_attr *attr)
{
	if (attr->vattr.state == PLIX_VIRTQ_STATE_RDY) {
		if (prov->ready_ret)
			return prov->ready_ret;
		prov->ready++;
		prov->call("ready");
	} else if (attr->vattr.state == PLIX_VIRTQ_STATE_SUSPEND) {
		prov->suspends++;
		prov->call("suspend");
	}
	return 0;
}
inline int tp_rq_query(zarnik_prov_vq *vq, zarnik_prov_rq *rq)
{
	rq->type = 0;
	if (vq) {
		if (vq->idx / 2 >= prov->rqns.size())
			return -EINVAL;
		rq->num = int(prov->rqns[vq->idx / 2]);
	}
	return 0;
}
inline int tp_rq_set_err(zarnik_prov_vq *vq, uint32_t *rqn)
{
	prov->rq_errs++;
	prov->call("rq_err");
	*rqn = prov->rqns[vq->idx / 2];
	return 0;
}
inline int tp_drop_cnt(zarnik_prov_vq *, bool enable)
{
	if (enable && prov->drop_cnt_ret)
		return prov->drop_cnt_ret;
	(enable ? prov->drop_on : prov->drop_off)++;
	prov->call(enable ? "drop_on" : "drop_off");
	return 0;
}
inline int tp_features_update(zarnik_device *)
{
	prov->call("features");
	return prov->features_update_ret;
}
inline int tp_msix_init(const zarnik_prov_emu_dev_init_attr *, void *)
{
	if (prov->msix_init_ret)
		return prov->msix_init_ret;
	prov->msix_inits++;
	prov->call("msix_init");
	return 0;
}
inline void tp_msix_uninit(void *)
{
	prov->msix_uninits++;
	prov->call("msix_uninit");
}
inline int tp_aarfs(zarnik_device *, bool enable)
{
	if (enable && prov->aarfs_ret)
		return prov->aarfs_ret;
	(enable ? prov->aarfs_on : prov->aarfs_off)++;
	prov->call(enable ? "aarfs_on" : "aarfs_off");
	return 0;
}
inline bool tp_active(zarnik_device *)
{
	return prov->active;
}
inline zarnik_lm_provider tp_lm_type()
{
	return ZARNIK_LM_PROV_KERNEL;
}

// The controller's register image of the device.
inline plix_virtio_net_device_attr *image_of(plix_virtio_net_ctrl *ctrl)
{
	return reinterpret_cast<plix_virtio_net_device_attr *>(reinterpret_cast<char *>(ctrl->common.bar_curr) -
								offsetof(plix_virtio_net_device_attr, vattr));
}

// The validate callback as the device's open passes it (the queue records
// take the controller's queue registers there).
inline int validate_cb(void *cb_ctx)
{
	return zarnik_register_verify(cb_ctx);
}

class DevTest : public zarnik_test::EmuCardTest {
protected:
	void SetUp() override
	{
		EmuCardTest::SetUp();
		if (HasFatalFailure())
			return;
		zarnik_test::syslog_clear();
		saved_timing_ = zarnik_ref_timing_get();
		prov = &prov_;

		q_.create = tp_create;
		q_.destroy = tp_destroy;
		q_.modify = tp_modify;
		q_.rq_query = tp_rq_query;
		q_.rq_set_err = tp_rq_set_err;
		q_.drop_cnt_config = tp_drop_cnt;
		q_.admin_q_ops = &a_;
		ops_.q_ops = &q_;
		ops_.features_update = tp_features_update;
		ops_.dev_config_msix_init = tp_msix_init;
		ops_.dev_config_msix_uninit = tp_msix_uninit;
		ops_.aarfs_config = tp_aarfs;
		zarnik_prov_ops_register(&ops_);
		lm_.is_dev_active = tp_active;
		lm_.prov_type_get = tp_lm_type;
		ASSERT_EQ(zarnik_lm_prov_ops_register(&lm_), 0);

		/* The SF: RQs, protection and transport domains on the manager. */
		sf_devx_ = card_.open_devx();
		ASSERT_NE(sf_devx_, nullptr);
		sf_.dev = sf_devx_;
		sf_.pd = ibv_alloc_pd(sf_devx_);
		ASSERT_NE(sf_.pd, nullptr);
		sf_.td = qor_devx_td_create(sf_devx_, &sf_.td_num);
		ASSERT_NE(sf_.td, nullptr);
		prov_.rqns = zarnik_test::card_rqs_create(sf_devx_, sf_.pd, kRqs, rq_objs_);
		ASSERT_EQ(prov_.rqns.size(), size_t(kRqs));

		/* The controller context as the start leaves it, for one device. */
		sctx_->rq_cnt_set_id_supported = true;
		caps_ = sctx_->virtio_net_caps;
		ctx_.emu_mgr.sctx = sctx_;
		ctx_.caps.plix_net_caps = &caps_;
		pd_ = ibv_alloc_pd(sctx_->context);
		ASSERT_NE(pd_, nullptr);
		ctx_.emu_mgr.ibv_pd = pd_;
		ctx_.eth_vq_wq = wq_workqueue_alloc(2);
		ASSERT_NE(ctx_.eth_vq_wq, nullptr);
		ASSERT_EQ(zarnik_device_events_init(&ctx_.dev_ev_ctx), 0);
		port_.port_info.mtu = 1500;

		dev_.ctx = &ctx_;
		dev_.port_ctx = &port_;
		dev_.type = VNET_DEV_TYPE_STATIC_PF;
		dev_.id = 0;
		dev_.vuid = "test-pf0";
		for (pthread_mutex_t *m : {&dev_.lock, &dev_.modify_lock, &dev_.drop_cnt_lock, &dev_.lm_lock,
					   &dev_.ctrl_vq_lock})
			pthread_mutex_init(m, nullptr);
		for (zarnik_ref *r : {&dev_.dev_ref, &dev_.vq_ref, &dev_.shut_ref}) {
			r->refcount = 0;
			r->owners = nullptr;
			pthread_mutex_init(&r->lock, nullptr);
		}
		dev_.sf_ctx = &sf_;
		dev_.plix.vq_attr = records_.data();
		slots_.resize(caps_.max_emulated_virtqs);
		dev_.eth_vqs = slots_.data();
		dev_.mac_table.entries = macs_.data();
		dev_.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		dev_.vlan_table.entries = vlans_.data();
		dev_.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;

		plix_virtio_ctrl_bar_cbs cbs = {validate_cb,	   zarnik_device_start, zarnik_device_stop, nullptr,
						zarnik_pre_flr, zarnik_post_flr};
		plix_virtio_net_ctrl_attr attr = {};
		attr.common.pci_type = PLIX_VIRTIO_NET_PF;
		attr.common.pf_id = 0;
		attr.common.event = true;
		attr.common.cb_ctx = &dev_;
		attr.common.bar_cbs = &cbs;
		attr.common.pd = pd_;
		census_before_open_ = census();
		ctrl_ = plix_virtio_net_ctrl_open(sctx_, &attr);
		ASSERT_NE(ctrl_, nullptr);
		dev_.plix.ctrl = ctrl_;
		dev_.plix.dev = ctrl_->common.sdev;
		dev_.plix.dev_attr = image_of(ctrl_);
		ctx_.max_features = regs().device_feature | caps_.features;
		dev_.epoll = {&dev_, nullptr};
		ASSERT_EQ(zarnik_epoll_add(ctx_.dev_ev_ctx.epfd, plix_device_get_fd(dev_.plix.dev), &dev_.epoll), 0);
		dev_.status = ZARNIK_DEV_OPENED;
		/* The open's first progress: the register image filled. */
		ASSERT_EQ(plix_virtio_net_ctrl_progress(ctrl_), 0);
	}

	void TearDown() override
	{
		zarnik_ref_timing_set(saved_timing_);
		close_device();
		for (zarnik_ref *r : {&dev_.dev_ref, &dev_.vq_ref, &dev_.shut_ref})
			zarnik_ref_uninit(r);
		if (ctx_.dev_ev_ctx.epfd > 0)
			zarnik_device_events_destroy(&ctx_.dev_ev_ctx);
		if (ctx_.eth_vq_wq)
			wq_workqueue_destroy(ctx_.eth_vq_wq);
		for (qor5dv_devx_obj *rq : rq_objs_)
			qor_devx_obj_destroy(rq);
		if (sf_.td)
			qor_devx_obj_destroy(sf_.td);
		if (sf_.pd)
			ibv_dealloc_pd(sf_.pd);
		if (sf_devx_)
			ibv_close_device(sf_devx_);
		if (pd_)
			ibv_dealloc_pd(pd_);
		zarnik_lm_prov_ops_unregister();
		zarnik_prov_ops_unregister();
	}

	// Closes as the device's close does: the data path down first.
	void close_device()
	{
		if (!ctrl_)
			return;
		zarnik_device_stop(&dev_);
		EXPECT_EQ(zarnik_device_datapath_release(&dev_), 0);
		plix_virtio_net_ctrl_close(ctrl_);
		ctrl_ = nullptr;
	}

	// What the card holds, live, per device and kind.
	std::map<std::pair<std::string, uint32_t>, uint32_t> census()
	{
		std::map<std::pair<std::string, uint32_t>, uint32_t> live;
		qorsim_host_census_row rows[256];
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows, 256, &n), 0);
		for (size_t i = 0; i < n && i < 256; i++)
			if (rows[i].live)
				live[{rows[i].device, rows[i].kind}] = rows[i].live;
		return live;
	}

	// Waits at most 10 s for the device's event, drains it, runs progress.
	int on_event()
	{
		const int fd = plix_device_get_fd(ctrl_->common.sdev);
		pollfd p = {fd, POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 10000), 1) << "no device event";
		plix_event ev[16];
		while (plix_device_get_events(ctrl_->common.sdev, 16, ev) > 0) {
		}
		return plix_virtio_net_ctrl_progress(ctrl_);
	}
	int write(qorsim_host_reg reg, uint64_t value, uint16_t queue = 0)
	{
		EXPECT_EQ(qorsim_host_write_reg(host_, kPf0Vhca, reg, queue, value), 0);
		return on_event();
	}
	void status(uint8_t s) { EXPECT_EQ(write(QORSIM_HOST_REG_DEVICE_STATUS, s), 0); }

	qorsim_host_regs regs()
	{
		qorsim_host_regs r = {};
		EXPECT_EQ(qorsim_host_read_regs(host_, kPf0Vhca, &r, nullptr, 0, nullptr), 0);
		return r;
	}

	// The host driver's bring-up up to FEATURES_OK with `features` (when 0
	// the device's own without the control queue, whose handler these tests
	// leave out) and `nq` queues set up and enabled.
	void bring_up(int nq, uint64_t features = 0, uint16_t vector = 0xffff)
	{
		status(ACK);
		status(ACK | DRIVER);
		constexpr uint64_t ctrl_bits = (1ULL << 17) | (1ULL << 18) | (1ULL << 19) | (1ULL << 20) |
					       (1ULL << 21) | (1ULL << 23);
		EXPECT_EQ(write(QORSIM_HOST_REG_DRIVER_FEATURE, features ? features : regs().device_feature & ~ctrl_bits),
			  0);
		status(ACK | DRIVER | FEATURES_OK);
		for (int q = 0; q < nq; q++) {
			const uint64_t base = 0x100000 + uint64_t(q) * 0x10000;
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_SIZE, 64, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_MSIX_VECTOR, vector, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DESC, base, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DRIVER, base + 0x1000, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_DEVICE, base + 0x2000, uint16_t(q)), 0);
			EXPECT_EQ(write(QORSIM_HOST_REG_QUEUE_ENABLE, 1, uint16_t(q)), 0);
		}
	}
	int driver_ok() { return write(QORSIM_HOST_REG_DEVICE_STATUS, ACK | DRIVER | FEATURES_OK | DRIVER_OK); }

	uint32_t status_bits()
	{
		pthread_mutex_lock(&dev_.lock);
		const uint32_t s = dev_.status;
		pthread_mutex_unlock(&dev_.lock);
		return s;
	}

	// The RQ a TCP frame of flow `i` to `dst` put on the SF's wire lands on;
	// 0 when no rule takes it.
	uint32_t land(const steer_test::Mac &dst, uint32_t i)
	{
		const steer_test::Flow f = steer_test::v4(6, {10, 0, uint8_t(i >> 8), uint8_t(i)}, {10, 1, 0, 1},
							  uint16_t(1024 + 7 * i), 80);
		const std::vector<uint8_t> fr = steer_test::frame(dst, f);
		uint32_t rqn = 0;
		const int ret =
			qorsim_host_wire_inject(host_, zarnik_test::kManagerDevice, fr.data(), fr.size(), &rqn);
		return ret == -ENOENT ? 0 : rqn;
	}

	steer_test::Mac dev_mac()
	{
		steer_test::Mac m{};
		memcpy(m.data(), dev_.mac.addr, 6);
		return m;
	}

	// Reference waits of a few milliseconds.
	void short_waits() { zarnik_ref_timing_set({100, 20, 40}); }

	Provider prov_;
	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	zarnik_lm_prov_ops lm_{};
	ibv_context *sf_devx_ = nullptr;
	vnet_sf_context sf_{};
	std::vector<qor5dv_devx_obj *> rq_objs_;
	plix_virtio_caps caps_{};
	ibv_pd *pd_ = nullptr;
	vnet_port_ctx port_{};
	zarnik_context ctx_{};
	// The device, first of a PF list as long as any card's.
	std::vector<zarnik_device> devs_ = std::vector<zarnik_device>(16);
	zarnik_device &dev_ = devs_[0];
	// The card's census before the device's controller opened.
	std::map<std::pair<std::string, uint32_t>, uint32_t> census_before_open_;
	plix_virtio_net_ctrl *ctrl_ = nullptr;
	std::vector<zarnik_prov_vq_attr> records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	std::vector<zarnik_vq> slots_;
	std::vector<vnet_mac_table_entry> macs_ = std::vector<vnet_mac_table_entry>(VNET_MAC_TABLE_SIZE);
	std::vector<vnet_vlan_table_entry> vlans_ = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
	zarnik_ref_timing saved_timing_{};
};

} // namespace dev_test
