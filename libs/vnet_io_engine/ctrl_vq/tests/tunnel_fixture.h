// A control-queue tunnel on a simulated card of the test's own, shared by the
// tunnel tests and the acceptance test: a provider table of the test's builds
// the tunnel as a hardware-queue provider does (a verbs DMA queue whose
// firmware-side QP a descriptor-tunnel queue takes over); the host's driver
// places control commands on a split ring and kicks it; the control-queue
// event set serves the tunnel.
//
// The provider side here (tunnel_create, tunnel_destroy, modify) is the
// test's own: the control-queue layer's tests cannot reach the plug-ins
// above it. The hardware-queue provider's tests
// (providers/oqa/tests/oqa_tunnel_card_test.cc) run this fixture with that
// plug-in's table in its place.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#include "ctrl_vq_internal.h"
#include "dma_q_sim.h"
#include "plix/plix_virtio_dev.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host_virtq.h"
#include "vnet_io_engine/zarnik_providers.h"
#include "zarnik/zarnik_device.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_test/weak_doubles.h"

namespace ctrl_vq_test {

using plix_test::DmaSim;

constexpr uint16_t kCtrlIdx = 4; // 2 x max_queue_pairs
constexpr uint16_t kRingSize = 8;
constexpr uint16_t kVector = 3;

// Bytes of a command.
inline std::vector<uint8_t> mac(uint8_t last, uint8_t first = 0x02)
{
	return {first, 0, 0, 0, 0, last};
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

inline std::vector<uint8_t> le32(uint32_t v)
{
	return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The provider side of the tunnel, as a hardware-queue provider builds it.
struct tunnel_side {
	DmaSim *sim = nullptr;
	plix_dma_q *dq = nullptr;
	ibv_mr *rdma_mr = nullptr;
	std::vector<uint8_t> rdma_buf = std::vector<uint8_t>(ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
	uint8_t resp[8] = {};
	zarnik_prov_vq pvq{};
	int creates = 0, destroys = 0;
};

inline tunnel_side *g;

inline int tunnel_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	g->creates++;
	plix_dma_q_create_attr qa = DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, dev->ctrl_vq_handler, dev->ctrl_vq_handler_ctx,
						 32, 16);
	qa.rx_elem_size = sizeof(zarnik_desc_tunnel_request);
	qa.tx_elem_size = 64;
	qa.comp_channel = dev->ctrl_vq.channel;
	g->dq = plix_dma_q_create(g->sim->pd(), &qa);
	if (!g->dq)
		return -ENOMEM;
	g->rdma_mr = ibv_reg_mr(g->sim->pd(), g->rdma_buf.data(), g->rdma_buf.size(), IBV_ACCESS_LOCAL_WRITE);
	if (!g->rdma_mr)
		return -ENOMEM;
	zarnik_ctrl_qp &c = dev->ctrl_vq.ctrl;
	c.dma = g->dq;
	c.sw.dma = &g->dq->sw_qp;
	c.sw.resp = g->resp;
	c.sw.rdma_buf = g->rdma_buf.data();
	c.sw.rdma_buf_len = ZARNIK_CTRL_VQ_RDMA_BUF_LEN;
	c.sw.rdma_mr = g->rdma_mr;
	dev->plix.vq_attr[attr->idx].vattr.dma_mkey = g->sim->host_key();

	plix_virtio_queue &q = g->pvq.oqa_q;
	q = {};
	q.ctrs_obj = plix_virtio_create_queue_counters(g->sim->dev());
	/* The emulation library reads the wrapper around the attributes. */
	plix_virtio_net_queue_attr w = {};
	plix_virtio_queue_attr &a = w.vattr;
	a.type = PLIX_VIRTQ_SPLIT_MODE;
	a.ev_mode = PLIX_VIRTQ_MSIX_MODE;
	a.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
	a.max_tunnel_desc = attr->max_tunnel_desc;
	a.event_qpn_or_msix = kVector;
	a.idx = attr->idx;
	a.size = attr->common.size;
	a.desc = attr->common.desc;
	a.driver = attr->common.driver;
	a.device = attr->common.device;
	a.pd = g->sim->pd();
	a.dma_mkey = g->sim->host_key();
	a.tisn_or_qpn = plix_dma_q_get_fw_qp(g->dq)->qp_num;
	int err = plix_virtio_create_hw_queue(g->sim->dev(), &q, &g->sim->sctx()->virtio_net_caps, &a);
	if (err)
		return err;
	plix_virtio_get_mod_fields_queue(&q);
	g->pvq.dma_q = g->dq;
	dev->ctrl_vq.q = &g->pvq;
	return 0;
}

inline void tunnel_destroy(zarnik_device *)
{
	g->destroys++;
	if (g->pvq.oqa_q.virtq)
		plix_virtio_destroy_hw_queue(&g->pvq.oqa_q);
	plix_devx_obj_destroy(g->pvq.oqa_q.ctrs_obj);
	g->pvq.oqa_q = {};
	if (g->dq)
		plix_dma_q_destroy(g->dq);
	g->dq = nullptr;
	if (g->rdma_mr)
		ibv_dereg_mr(g->rdma_mr);
	g->rdma_mr = nullptr;
}

inline int modify(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	plix_virtio_net_queue_attr w = {};
	w.hw_available_index = attr->hw_available_index;
	w.hw_used_index = attr->hw_used_index;
	w.vattr = attr->vattr;
	return plix_virtio_modify_queue(&vq->oqa_q, mask, &w.vattr);
}

inline ibv_context *ibv_ctx_get(const zarnik_device *)
{
	return g->sim->sctx()->context;
}

class Tunnel : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		zarnik_test::weak_doubles_reset();
		ASSERT_TRUE(sim_.start()) << sim_.error();
		side_.sim = &sim_;
		g = &side_;

		q_.admin_q_ops = &a_;
		q_.tunnel_create = tunnel_create;
		q_.tunnel_destroy = tunnel_destroy;
		q_.modify = modify;
		ops_.q_ops = &q_;
		ops_.ibv_ctx_get = ibv_ctx_get;
		zarnik_prov_ops_register(&ops_);

		ASSERT_EQ(zarnik_epoll_init(&ctx_.ctrl_vq_ev_ctx.epfd), 0);
		ctx_.emu_mgr.sctx = sim_.sctx();
		ctx_.emu_mgr.ibv_ctx = sim_.sctx()->context;
		ctx_.emu_mgr.ibv_pd = sim_.pd();
		dev_.ctx = &ctx_;
		dev_.status = ZARNIK_DEV_STARTED;
		dev_.plix.dev = sim_.dev();
		dev_.plix.dev_attr = &dev_attr_;
		dev_.plix.vq_attr = records_.data();
		dev_.ctrl_vq_handler = zarnik_ctrl_vq_tunnel_handle_req;
		dev_.ctrl_vq_handler_ctx = &dev_;
		dev_.mac_table.entries = macs_;
		dev_.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		dev_.vq_pair_n = 1;
		dev_attr_.max_queue_pairs = 2;
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		ASSERT_EQ(zarnik_test::rec_open(&dev_, kVuid), 0);
		/* The copy the queues' creation takes for commands. */
		dev_.ctrl_vq_regs.max_queue_pairs = 2;

		ASSERT_EQ(qorsim_host_split_vq_init(host(), sim_.vhca_id(), kRingSize, &ring_), 0);
		zarnik_prov_vq_attr &r = records_[kCtrlIdx];
		r.vattr.size = kRingSize;
		r.vattr.desc = ring_.desc;
		r.vattr.driver = ring_.avail;
		r.vattr.device = ring_.used;
		r.vattr.enable = 1;
		buf_ = sim_.host_alloc(1 << 17);
		ASSERT_NE(buf_, 0u);
	}

	void TearDown() override
	{
		zarnik_ctrl_vq_destroy(&dev_);
		qorsim_host_split_vq_free(&ring_);
		zarnik_epoll_close(ctx_.ctrl_vq_ev_ctx.epfd);
		zarnik_prov_ops_unregister();
		/* The holders' entries live until the reference ends. */
		zarnik_ref_uninit(&dev_.vq_ref);
		zarnik_sysfs_file_close(&dev_.rec_sysfs);
	}

	// The device's recovery record, where the commands save what they change.
	static constexpr const char *kVuid = "tunnel-dev";

	qorsim_host *host() { return sim_.card().host(); }

	// The control queue created and made ready, as a late enable does.
	void enable()
	{
		ASSERT_EQ(zarnik_ctrl_vq_enable(&dev_, kCtrlIdx), 0) << dump();
		ASSERT_NE(dev_.ctrl_vq.q, nullptr);
		ASSERT_EQ(records_[kCtrlIdx].vattr.state, PLIX_VIRTQ_STATE_RDY);
	}

	// A command in host memory at `at`: readable parts, then `ack_len`
	// writable bytes (none when 0). Returns the chain's head.
	uint16_t post(const std::vector<std::vector<uint8_t>> &parts, uint32_t ack_len, uint64_t at)
	{
		std::vector<qorsim_host_vbuf> bufs;
		uint64_t a = at;
		for (const auto &p : parts) {
			EXPECT_TRUE(sim_.host_write(a, p.data(), p.size()));
			bufs.push_back({a, uint32_t(p.size()), false});
			a += 256;
		}
		if (ack_len) {
			uint8_t junk[4] = {0xee, 0xee, 0xee, 0xee};
			EXPECT_TRUE(sim_.host_write(a, junk, sizeof(junk)));
			bufs.push_back({a, ack_len, true});
			ack_at_.push_back(a);
		}
		uint16_t head = 0;
		EXPECT_EQ(qorsim_host_split_vq_add(&ring_, bufs.data(), bufs.size(), &head), 0);
		return head;
	}

	void kick() { ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kCtrlIdx), 0); }

	// Serves the control-queue event set until `n` commands are used (or
	// about two seconds have passed).
	bool serve_until_used(size_t n)
	{
		for (int i = 0; i < 2000 && used_.size() < n; i++) {
			zarnik_epoll_wait(ctx_.ctrl_vq_ev_ctx.epfd, 1);
			uint32_t id = 0, len = 0;
			while (qorsim_host_split_vq_get_used(&ring_, &id, &len) == 0)
				used_.emplace_back(id, len);
		}
		return used_.size() >= n;
	}

	// Serves for a while without expecting anything.
	void serve_some()
	{
		for (int i = 0; i < 50; i++)
			zarnik_epoll_wait(ctx_.ctrl_vq_ev_ctx.epfd, 1);
		uint32_t id = 0, len = 0;
		while (qorsim_host_split_vq_get_used(&ring_, &id, &len) == 0)
			used_.emplace_back(id, len);
	}

	uint8_t ack(size_t i)
	{
		uint8_t b = 0xff;
		EXPECT_TRUE(sim_.host_read(ack_at_[i], &b, 1));
		return b;
	}

	static std::string dump() { return zarnik_test::syslog_text(); }

	// The guest sets its MAC table (two unicast addresses in one buffer,
	// one multicast address in another), then two queue pairs: both come
	// back acknowledged OK on the used ring, in order, with an interrupt
	// each, and the device's MAC table and pair count follow.
	void mac_table_then_vq_pairs()
	{
		enable();
		uint16_t h1 = post({cat({{1, 0}, le32(2), mac(1), mac(2)}), cat({le32(1), mac(3, 0x01)})}, 1, buf_);
		uint16_t h2 = post({{4, 0, 2, 0}}, 1, buf_ + 4096);
		kick();
		ASSERT_TRUE(serve_until_used(2)) << dump();
		ASSERT_EQ(used_.size(), 2u);
		EXPECT_EQ(used_[0], std::make_pair(uint32_t(h1), 1u));
		EXPECT_EQ(used_[1], std::make_pair(uint32_t(h2), 1u));
		EXPECT_EQ(ack(0), VIRTIO_NET_OK);
		EXPECT_EQ(ack(1), VIRTIO_NET_OK);
		EXPECT_EQ(dev_.mac_table.in_use, 3u);
		EXPECT_EQ(dev_.mac_table.first_multi, 2u);
		EXPECT_EQ(macs_[2].addr[0], 0x01);
		EXPECT_EQ(dev_.vq_pair_n, 2);
		/* Both saved in the device's record. */
		vnet_mac_table_entry saved[VNET_MAC_TABLE_SIZE] = {};
		int err = 0;
		EXPECT_EQ(zarnik_test::rec_mac_table(kVuid, saved, &err).in_use, 3u);
		EXPECT_EQ(err, 0);
		EXPECT_EQ(zarnik_test::rec_num<uint16_t>(kVuid, REC_KEY_MQ), 2);
		uint64_t msix = 0;
		ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &msix), 0);
		EXPECT_EQ(msix, 2u);
	}

	// A request built by hand, as the provider's side forwards one.
	zarnik_desc_tunnel_request request(uint16_t avail, std::vector<zarnik_vq_desc_split> descs)
	{
		zarnik_desc_tunnel_request r = {};
		r.avail_index = avail;
		r.num_desc = uint16_t(descs.size());
		for (size_t i = 0; i < descs.size() && i < ZARNIK_TUNNEL_MAX_DESC; i++)
			r.desc[i].split = descs[i];
		return r;
	}

	DmaSim sim_;
	tunnel_side side_;
	zarnik_prov_ops ops_{};
	zarnik_vq_ops q_{};
	zarnik_admin_vq_ops a_{};
	zarnik_context ctx_{};
	zarnik_device dev_{};
	plix_virtio_net_device_attr dev_attr_{};
	std::array<zarnik_prov_vq_attr, ZARNIK_MAX_VQ_ATTRS> records_{};
	vnet_mac_table_entry macs_[VNET_MAC_TABLE_SIZE] = {};
	qorsim_host_split_vq ring_ = {};
	uint64_t buf_ = 0;
	std::vector<uint64_t> ack_at_;
	std::vector<std::pair<uint32_t, uint32_t>> used_;
};

} // namespace ctrl_vq_test
