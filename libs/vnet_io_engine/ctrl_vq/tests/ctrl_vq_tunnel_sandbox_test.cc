// The control-queue tunnel on a simulated card of each test's own: a provider
// table of the test's builds the tunnel as a hardware-queue provider does (a
// verbs DMA queue whose firmware-side QP a descriptor-tunnel queue takes
// over); the host's driver places control commands on a split ring and kicks
// it; the control-queue event set serves the tunnel; the acknowledgement
// lands in the driver's buffer and the command on the used ring. Receive
// steering is a set of doubles that record what they were asked.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <infiniband/verbs.h>

#include "ctrl_vq_internal.h"
#include "dma_q_sim.h"
#include "plix/plix_virtio_dev.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host_virtq.h"
#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_io_engine/zarnik_providers.h"
#include "zarnik/zarnik_utils.h"
#include "zarnik_test/core_doubles.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// What steering was asked.
struct steering {
	std::vector<std::string> calls;
	std::vector<uint32_t> rx_modes;
	uintptr_t next_flow = 0x1000;
};

steering st;

} // namespace

extern "C" {

int vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t rx_mode)
{
	st.calls.push_back("rx_mode");
	st.rx_modes.push_back(rx_mode);
	return 0;
}

int vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **out)
{
	st.calls.push_back("add_mac");
	*out = reinterpret_cast<vnet_rss_flow_list *>(st.next_flow += 0x10);
	return 0;
}

int vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	st.calls.push_back("remove_mac");
	return 0;
}

int vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return 0;
}

int vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, struct vnet_fs_dev_flow **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *)
{
	return -EOPNOTSUPP;
}

} // extern "C"

namespace {

using plix_test::DmaSim;

constexpr uint16_t kCtrlIdx = 4; // 2 x max_queue_pairs
constexpr uint16_t kRingSize = 8;
constexpr uint16_t kVector = 3;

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

tunnel_side *g;

int tunnel_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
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
	c.sw.cb_data.ctx = dev;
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

void tunnel_destroy(zarnik_device *)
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

int modify(zarnik_prov_vq *vq, uint64_t mask, zarnik_prov_vq_attr *attr)
{
	plix_virtio_net_queue_attr w = {};
	w.hw_available_index = attr->hw_available_index;
	w.hw_used_index = attr->hw_used_index;
	w.vattr = attr->vattr;
	return plix_virtio_modify_queue(&vq->oqa_q, mask, &w.vattr);
}

ibv_context *ibv_ctx_get(const zarnik_device *)
{
	return g->sim->sctx()->context;
}

class Tunnel : public testing::Test {
protected:
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		zarnik_test::core_doubles_reset();
		st = {};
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

		ASSERT_EQ(zarnik_epoll_init(&ctx_.ctrl_vq_ev_ctx), 0);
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
		zarnik_epoll_close(ctx_.ctrl_vq_ev_ctx);
		zarnik_prov_ops_unregister();
	}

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
			zarnik_epoll_wait(ctx_.ctrl_vq_ev_ctx, 1);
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
			zarnik_epoll_wait(ctx_.ctrl_vq_ev_ctx, 1);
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

	static std::string dump()
	{
		std::string s;
		for (const auto &r : zarnik_test::syslog_records())
			s += r.text + "\n";
		return s;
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

std::vector<uint8_t> mac(uint8_t last, uint8_t first = 0x02)
{
	return {first, 0, 0, 0, 0, last};
}

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

std::vector<uint8_t> le32(uint32_t v)
{
	return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The guest sets its MAC table, then two queue pairs, through the tunnelled
// control queue: steering gets the three addresses and the new pair count,
// the records are saved, and both commands come back acknowledged OK on the
// used ring, in order, with an interrupt each.
TEST_F(Tunnel, MacTableThenVqPairs)
{
	enable();
	/* Header and unicast part in one buffer, the multicast part in another. */
	uint16_t h1 = post({cat({{1, 0}, le32(2), mac(1), mac(2)}), cat({le32(1), mac(3, 0x01)})}, 1, buf_);
	uint16_t h2 = post({{4, 0, 2, 0}}, 1, buf_ + 4096);
	kick();
	ASSERT_TRUE(serve_until_used(2)) << dump();
	ASSERT_EQ(used_.size(), 2u);
	EXPECT_EQ(used_[0], std::make_pair(uint32_t(h1), 1u));
	EXPECT_EQ(used_[1], std::make_pair(uint32_t(h2), 1u));
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
	EXPECT_EQ(st.calls, (std::vector<std::string>{"add_mac", "add_mac", "add_mac"}));
	EXPECT_EQ(dev_.mac_table.in_use, 3u);
	EXPECT_EQ(dev_.mac_table.first_multi, 2u);
	EXPECT_EQ(macs_[2].addr[0], 0x01);
	EXPECT_EQ(zarnik_stub_zarnik_device_mac_table_save.calls(), 1u);
	EXPECT_EQ(zarnik_test::core_doubles_last.notify_n_mq, 2);
	EXPECT_EQ(dev_.vq_pair_n, 2);
	EXPECT_EQ(zarnik_test::core_doubles_last.mq, 2);
	uint64_t msix = 0;
	ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &msix), 0);
	EXPECT_EQ(msix, 2u);
}

// A refused command is answered ERR, and the queue goes on.
TEST_F(Tunnel, RefusedCommandAnsweredErr)
{
	dev_attr_.max_queue_pairs = 2;
	enable();
	post({{4, 0, 9, 0}}, 1, buf_);
	kick();
	ASSERT_TRUE(serve_until_used(1)) << dump();
	EXPECT_EQ(ack(0), VIRTIO_NET_ERR);
	EXPECT_EQ(used_[0].second, 1u);
}

// A request whose header cannot be read, and one without a writable byte,
// are never answered: they stay outstanding; the next command still is.
TEST_F(Tunnel, UnanswerableRequestsGetNoResponse)
{
	enable();
	post({{0}}, 1, buf_);             /* a one-byte header */
	post({{0, 0, 1}}, 0, buf_ + 1024); /* promisc on, nowhere to acknowledge */
	uint16_t h = post({{0, 1, 1}}, 1, buf_ + 2048);
	kick();
	ASSERT_TRUE(serve_until_used(1)) << dump();
	serve_some();
	ASSERT_EQ(used_.size(), 1u);
	EXPECT_EQ(used_[0].first, h);
	EXPECT_TRUE(zarnik_test::syslog_contains("iov_to_buf didn't get correct ctrl header"));
	EXPECT_TRUE(zarnik_test::syslog_contains("Buf size miss match"));
	/* The command without room was executed all the same. */
	EXPECT_EQ(st.rx_modes, (std::vector<uint32_t>{0x1, 0x3}));
	EXPECT_EQ(ack(0), 0xee);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
}

// A request that arrives while a command waits for its own transfers is
// handled after it, so that each gets its own bytes and one response, in
// order. Without that the second would run inside the first's read and
// overwrite the buffers the first is using.
TEST_F(Tunnel, NestedRequestHandledAfter)
{
	enable();
	uint16_t h1 = post({{0, 0, 1}}, 1, buf_);
	kick();
	uint16_t h2 = 0;
	bool queued = false;
	zarnik_test::dma_flush_hook = [&] {
		h2 = post({{0, 0, 0}}, 1, buf_ + 4096);
		kick();
		for (int i = 0; i < 20000 && !queued; i++) {
			plix_dma_q_progress(dev_.ctrl_vq.ctrl.dma);
			queued = dev_.ctrl_vq.pending && dev_.ctrl_vq.pending->n;
			if (!queued)
				usleep(100);
		}
	};
	ASSERT_TRUE(serve_until_used(2)) << dump();
	EXPECT_TRUE(queued);
	ASSERT_EQ(used_.size(), 2u);
	EXPECT_EQ(used_[0].first, h1);
	EXPECT_EQ(used_[1].first, h2);
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
	EXPECT_EQ(ack(1), VIRTIO_NET_OK);
	EXPECT_EQ(st.rx_modes, (std::vector<uint32_t>{0x1, 0x0})) << "promisc on, then off";
	EXPECT_EQ(dev_.rx_mode, 0u);
	EXPECT_FALSE(dev_.ctrl_vq.busy);
}

// ---- Popping by hand ----

TEST_F(Tunnel, PopLayout)
{
	enable();
	uint8_t bytes[3] = {7, 8, 9};
	ASSERT_TRUE(sim_.host_write(buf_, bytes, 3));
	zarnik_desc_tunnel_request r = request(
		5, {{buf_, 2, ZARNIK_VQ_DESC_F_NEXT, 1}, {buf_ + 2, 1, ZARNIK_VQ_DESC_F_NEXT, 2}, {buf_ + 64, 1, 2, 0}});
	zarnik_vq_elem *e = zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r);
	ASSERT_NE(e, nullptr) << dump();
	EXPECT_EQ(e->index, 5u);
	EXPECT_EQ(e->ndescs, 1u);
	EXPECT_EQ(e->out_num, 2u);
	EXPECT_EQ(e->in_num, 1u);
	EXPECT_EQ(e->in_lbuf[0].iov_base, side_.rdma_buf.data() + 3);
	EXPECT_EQ(e->in_addr[0], buf_ + 64);
	EXPECT_EQ(e->out_addr[1], buf_ + 2);
	EXPECT_EQ(side_.rdma_buf[0], 7);
	EXPECT_EQ(side_.rdma_buf[2], 9);
	free(e);

	r = request(6, {});
	e = zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->in_num + e->out_num, 0u);
	free(e);
}

struct refusal {
	const char *name;
	std::vector<zarnik_vq_desc_split> descs;
	uint16_t num_desc; // 0: the number of descs
	const char *log;
	uint64_t reads; // guest reads made before the refusal
};

std::ostream &operator<<(std::ostream &os, const refusal &r)
{
	return os << r.name;
}

class PopRefused : public Tunnel, public testing::WithParamInterface<refusal> {};

TEST_P(PopRefused, NoElement)
{
	enable();
	const refusal &c = GetParam();
	std::vector<zarnik_vq_desc_split> descs = c.descs;
	for (auto &d : descs)
		d.addr += buf_;
	zarnik_desc_tunnel_request r = request(1, descs);
	if (c.num_desc)
		r.num_desc = c.num_desc;
	zarnik_stub_zarnik_dma_q_flush.reset();
	EXPECT_EQ(zarnik_ctrl_vq_pop(&dev_, &dev_.ctrl_vq.ctrl.sw, &r), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains(c.log)) << c.log << "\n" << dump();
	EXPECT_EQ(zarnik_stub_zarnik_dma_q_flush.calls(), c.reads);
}

INSTANTIATE_TEST_SUITE_P(
	Table, PopRefused,
	testing::Values(refusal{"writable_then_readable", {{0, 1, 2, 0}, {64, 1, 0, 0}}, 0,
				"Incorrect order of descriptors", 0},
			refusal{"one_byte_over_the_buffer", {{0, 100, 0, 0}, {4096, 51101, 0, 0}}, 0,
				"rdma buf overflow", 1},
			refusal{"writable_over_the_buffer", {{0, 51200, 0, 0}, {0, 1, 2, 0}}, 0, "rdma buf overflow",
				1},
			refusal{"more_than_six_descriptors", {{0, 1, 0, 0}}, 7, "Too many descriptors(7), max(6)", 0},
			refusal{"all_ones_count", {}, 0xffff, "Too many descriptors(65535)", 0},
			refusal{"unreachable_guest_address", {{uint64_t(1) << 62, 8, 0, 0}}, 0,
				"dma descriptor error", 1}),
	[](const testing::TestParamInfo<refusal> &i) { return std::string(i.param.name); });

// The response repeats the request's count only on packed rings; its length
// is the one acknowledgement byte.
TEST_F(Tunnel, ResponseFields)
{
	enable();
	zarnik_vq_elem elem = {};
	zarnik_desc_tunnel_request r = request(0x1234, {});
	r.num_desc = 3;
	ASSERT_EQ(zarnik_ctrl_vq_push(&dev_, &elem, &r), 0) << dump();
	zarnik_desc_tunnel_response resp;
	memcpy(&resp, side_.resp, sizeof(resp));
	EXPECT_EQ(resp.avail_index, 0x1234);
	EXPECT_EQ(resp.num_desc, 0);
	EXPECT_EQ(resp.len, 1u);
	dev_attr_.vattr.driver_feature |= 1ULL << ZARNIK_VIRTIO_F_RING_PACKED;
	ASSERT_EQ(zarnik_ctrl_vq_push(&dev_, &elem, &r), 0);
	memcpy(&resp, side_.resp, sizeof(resp));
	EXPECT_EQ(resp.num_desc, 3);
	const uint8_t wire[8] = {0x34, 0x12, 3, 0, 1, 0, 0, 0};
	EXPECT_EQ(memcmp(side_.resp, wire, 8), 0);
}

// With logging started every written range is marked dirty after the
// writes completed.
TEST_F(Tunnel, DirtyMarkingAfterWrites)
{
	enable();
	/* The device's migration log lives in its device data. */
	plix_virtio_net_device net = {};
	void *dd = sim_.dev()->dd_data;
	if (!dd)
		sim_.dev()->dd_data = &net;
	dev_.status |= ZARNIK_DEV_LOGGING_STARTED;
	post({{3, 0}}, 1, buf_);
	kick();
	bool used = serve_until_used(1);
	sim_.dev()->dd_data = dd;
	ASSERT_TRUE(used) << dump();
	EXPECT_EQ(zarnik_stub_zarnik_ctrl_vq_mark_dirty.calls(), 1u);
	EXPECT_EQ(zarnik_test::core_doubles_last.dirty_addr, ack_at_[0]);
	EXPECT_EQ(zarnik_test::core_doubles_last.dirty_len, 1u);
}

// A device that is not started leaves its tunnel event pending until it is.
TEST_F(Tunnel, NotStartedLeavesTheEventPending)
{
	enable();
	dev_.status = 0;
	post({{3, 0}}, 1, buf_);
	kick();
	serve_some();
	EXPECT_TRUE(used_.empty());
	dev_.status = ZARNIK_DEV_STARTED;
	ASSERT_TRUE(serve_until_used(1)) << dump();
	EXPECT_EQ(ack(0), VIRTIO_NET_OK);
}

// Reset suspends and destroys; a queue that cannot be suspended stays.
TEST_F(Tunnel, ResetAndDestroy)
{
	enable();
	zarnik_ctrl_vq_reset(&dev_);
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
	EXPECT_EQ(side_.destroys, 1);
	EXPECT_EQ(dev_.ctrl_vq.channel, nullptr);
	zarnik_ctrl_vq_destroy(&dev_);
	EXPECT_EQ(side_.destroys, 1);
}

TEST_F(Tunnel, CreateFailureUndone)
{
	q_.tunnel_create = [](zarnik_device *, zarnik_prov_vq_init_attr *) { return -12; };
	EXPECT_EQ(zarnik_ctrl_vq_create(&dev_, kCtrlIdx), -12);
	EXPECT_EQ(dev_.ctrl_vq.channel, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create ctrl vq tunnel, err(-12)"));
	/* The event set is not a valid descriptor: the tunnel is undone too. */
	q_.tunnel_create = tunnel_create;
	int epfd = ctx_.ctrl_vq_ev_ctx;
	ctx_.ctrl_vq_ev_ctx = -1;
	EXPECT_NE(zarnik_ctrl_vq_create(&dev_, kCtrlIdx), 0);
	ctx_.ctrl_vq_ev_ctx = epfd;
	EXPECT_EQ(side_.destroys, 1);
	EXPECT_EQ(dev_.ctrl_vq.q, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create ctrl vq epoll"));
}

} // namespace
