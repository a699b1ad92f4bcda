// Hardware virtio queues, the virtqueue command engine and the admin layer on
// a simulated card of each test's own: the host's driver builds rings and
// admin commands in the function's memory and kicks the queue; the card's
// descriptor-tunnel queue hands the chains to the engine over a verbs DMA
// queue; completions come back on the used ring with an MSI-X recorded.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <string>

#include <cstring>
#include <memory>
#include <vector>

#include <infiniband/verbs.h>

#include "dma_q_sim.h"
#include "plix/plix_virtio_queue.h"
#include "plix/plix_vq.h"
#include "plix/plix_vq_admin.h"
#include "qorsim_host/qorsim_host_virtq.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::DmaSim;

class HwQueue : public testing::Test {
protected:
	explicit HwQueue(std::string config = zarnik_test::qorsim_config()) : sim_(std::move(config)) {}

	void SetUp() override { ASSERT_TRUE(sim_.start()) << sim_.error(); }

	// An Ethernet-frame queue of depth 256 on the PF.
	plix_virtio_net_queue_attr eth_attr()
	{
		plix_virtio_net_queue_attr w = {};
		w.hw_available_index = 7;
		w.hw_used_index = 5;
		w.features = (1ULL << 0) | (1ULL << 11);
		plix_virtio_queue_attr &a = w.vattr;
		a.type = PLIX_VIRTQ_SPLIT_MODE;
		a.ev_mode = PLIX_VIRTQ_MSIX_MODE;
		a.offload_type = PLIX_VIRTQ_OFFLOAD_ETH_FRAME;
		a.full_emulation = true;
		a.virtio_version_1_0 = true;
		a.idx = 2;
		a.size = 256;
		a.event_qpn_or_msix = 3;
		a.desc = 0x10000;
		a.driver = 0x20000;
		a.device = 0x30000;
		a.pd = sim_.pd();
		a.dma_mkey = sim_.host_key();
		return w;
	}

	const plix_virtio_caps &caps() { return sim_.sctx()->virtio_net_caps; }

	// The library's diagnostics so far, for failure messages.
	static std::string dump()
	{
		std::string s;
		for (const auto &r : zarnik_test::syslog_records())
			s += r.text + "\n";
		return s;
	}

	DmaSim sim_;
};

TEST_F(HwQueue, CreateQueryModifyDestroy)
{
	plix_virtio_queue q = {};
	plix_virtio_net_queue_attr w = eth_attr();
	ASSERT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q, &caps(), &w.vattr), 0) << dump();
	ASSERT_NE(q.virtq, nullptr);
	EXPECT_EQ(q.idx, 2u);
	/* Block 1 of a 256-deep queue with the sample's parameters a = 128, b = 4096. */
	EXPECT_EQ(q.umem[0].size, 128 * 256 + 4096);

	ASSERT_EQ(plix_virtio_get_mod_fields_queue(&q), 0);
	EXPECT_EQ(q.mod_allowed_mask & 0x1f9, 0x1f9u) << std::hex << q.mod_allowed_mask;

	plix_virtio_net_queue_attr got = {};
	ASSERT_EQ(plix_virtio_query_queue(&q, &got.vattr), 0);
	EXPECT_EQ(got.vattr.idx, 2);
	EXPECT_EQ(got.vattr.size, 256);
	EXPECT_EQ(got.vattr.state, PLIX_VIRTQ_STATE_INIT);
	EXPECT_EQ(got.hw_available_index, 7);
	EXPECT_EQ(got.hw_used_index, 5);

	/* State changes and the indexes, each read back. */
	w.vattr.state = PLIX_VIRTQ_STATE_RDY;
	ASSERT_EQ(plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &w.vattr), 0);
	w.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	w.hw_available_index = 40;
	w.hw_used_index = 39;
	ASSERT_EQ(plix_virtio_modify_queue(&q,
					   PLIX_VIRTIO_NET_QUEUE_MOD_STATE | PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX |
						   PLIX_VIRTIO_NET_QUEUE_HW_USED_IDX,
					   &w.vattr),
		  0);
	ASSERT_EQ(plix_virtio_query_queue(&q, &got.vattr), 0);
	EXPECT_EQ(got.vattr.state, PLIX_VIRTQ_STATE_SUSPEND);
	EXPECT_EQ(got.hw_available_index, 40);
	EXPECT_EQ(got.hw_used_index, 39);

	/* States that are not one of the four are refused before anything is sent. */
	for (int bad : {3, 16}) {
		memcpy(&w.vattr.state, &bad, sizeof(bad)); /* as a C caller would pass it */
		EXPECT_EQ(plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &w.vattr), -EINVAL) << bad;
	}
	/* A bit outside the learned mask. */
	EXPECT_EQ(plix_virtio_modify_queue(&q, 1ULL << 40, &w.vattr), -EINVAL);
	/* The card refuses leaving ERR. */
	w.vattr.state = PLIX_VIRTQ_STATE_ERR;
	ASSERT_EQ(plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &w.vattr), 0);
	w.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_NE(plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &w.vattr), 0);

	EXPECT_EQ(plix_virtio_destroy_hw_queue(&q), 0);
	EXPECT_EQ(q.virtq, nullptr);
	EXPECT_EQ(q.umem[0].size, 0);
}

// The creation mailbox, field by field (bit offsets within the object, which
// starts at bit 128): an Ethernet-frame queue takes its offloads from the
// negotiated features and, without a transport number, no VHCA id; a
// descriptor-tunnel queue carries no offloads and names its QP's function.
TEST_F(HwQueue, CreateMailboxFields)
{
	constexpr unsigned O = 128;
	plix_virtio_queue q = {};
	plix_virtio_net_queue_attr w = eth_attr();
	w.features |= (1ULL << 15);
	zarnik_test::fw_clear();
	ASSERT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q, &caps(), &w.vattr), 0);
	auto sent = zarnik_test::fw_find(0xa00, 0xd);
	ASSERT_EQ(sent.size(), 1u);
	const zarnik_test::FwRecord &r = sent[0];
	EXPECT_EQ(r.in.size(), 208u);
	const struct {
		const char *name;
		unsigned bit, width;
		uint64_t want;
	} fields[] = {
		{"vhca_id", 96, 16, 0},
		{"tso_ipv4", 128, 1, 1},
		{"tso_ipv6", 129, 1, 0},
		{"tx_csum", 130, 1, 1},
		{"rx_csum", 131, 1, 0},
		{"mrg_rxbuf", 165, 1, 1},
		{"tisn_or_qpn", 168, 24, 0},
		{"hw_available_index", 320, 16, 7},
		{"hw_used_index", 336, 16, 5},
		{"virtio_q_type", 512, 8, 0},
		{"event_mode", 525, 3, 2},
		{"queue_index", 528, 16, 2},
		{"full_emulation", 544, 1, 1},
		{"virtio_version_1_0", 545, 1, 1},
		{"offload_type", 548, 4, 0},
		{"event_qpn_or_msix", 552, 24, 3},
		{"queue_size", 592, 16, 256},
		{"desc_addr", 640, 64, 0x10000},
		{"used_addr", 704, 64, 0x30000},
		{"available_addr", 768, 64, 0x20000},
		{"virtio_q_mkey", 832, 32, sim_.host_key()},
		{"umem_1_size", 928, 32, 128 * 256 + 4096},
		{"umem_1_offset", 960, 64, 0},
		{"umem_3_size", 1184, 32, 16 * 256 + 4096},
	};
	for (const auto &f : fields)
		EXPECT_EQ(r.field(O + f.bit, f.width), f.want) << f.name;
	EXPECT_NE(r.field(O + 896, 32), 0u) << "umem_1_id";
	EXPECT_NE(r.field(O + 1320, 24), 0u) << "pd";
	EXPECT_EQ(plix_virtio_destroy_hw_queue(&q), 0);

	/* A tunnel queue over a DMA queue's firmware-side QP. */
	plix_dma_q_create_attr qa = DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, [](plix_dma_q *, const void *, uint32_t, uint32_t) {},
						 nullptr);
	plix_dma_q *dq = plix_dma_q_create(sim_.pd(), &qa);
	ASSERT_NE(dq, nullptr);
	w = eth_attr();
	w.vattr.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
	w.vattr.max_tunnel_desc = caps().max_tunnel_desc;
	w.vattr.tisn_or_qpn = plix_dma_q_get_fw_qp(dq)->qp_num;
	w.vattr.vhca_id = 0x1234;
	zarnik_test::fw_clear();
	ASSERT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q, &caps(), &w.vattr), 0) << dump();
	sent = zarnik_test::fw_find(0xa00, 0xd);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].field(O + 548, 4), 1u);
	EXPECT_EQ(sent[0].field(O + 128, 4), 0u) << "no offloads on a tunnel";
	EXPECT_EQ(sent[0].field(O + 165, 1), 0u);
	EXPECT_EQ(sent[0].field(O + 168, 24), w.vattr.tisn_or_qpn);
	EXPECT_EQ(sent[0].field(O + 96, 16), 0x1234u);
	EXPECT_EQ(sent[0].field(O + 864, 16), caps().max_tunnel_desc);
	EXPECT_EQ(plix_virtio_destroy_hw_queue(&q), 0);
	plix_dma_q_destroy(dq);
}

TEST_F(HwQueue, RefusedAttributesLeaveNoObject)
{
	struct Case {
		const char *name;
		void (*change)(plix_virtio_queue_attr &);
		int want;
	} cases[] = {
		{"type", [](plix_virtio_queue_attr &a) { a.type = static_cast<plix_virtq_type>(3); }, -1},
		{"event mode", [](plix_virtio_queue_attr &a) { a.ev_mode = static_cast<plix_virtq_event_mode>(3); }, -1},
		{"offload", [](plix_virtio_queue_attr &a) { a.offload_type = static_cast<plix_virtq_offload_type>(0); }, -1},
		{"no pd", [](plix_virtio_queue_attr &a) { a.pd = nullptr; }, -1},
		/* The card checks what the library passes on. */
		{"split size not a power of two", [](plix_virtio_queue_attr &a) { a.size = 100; }, -1},
		{"tunnel without a QP", [](plix_virtio_queue_attr &a) {
			 a.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
			 a.max_tunnel_desc = 4;
		 }, -1},
	};
	for (const Case &c : cases) {
		plix_virtio_queue q = {};
		plix_virtio_net_queue_attr w = eth_attr();
		c.change(w.vattr);
		EXPECT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q, &caps(), &w.vattr), c.want) << c.name;
		EXPECT_EQ(q.virtq, nullptr) << c.name;
		for (const plix_umem &u : q.umem)
			EXPECT_EQ(u.size, 0) << c.name;
	}
}

TEST_F(HwQueue, DeviceDataCountersAndUsedIndex)
{
	ASSERT_EQ(plix_virtio_net_init_device(sim_.dev()), 0);
	auto *vndev = static_cast<plix_virtio_net_device *>(sim_.dev()->dd_data);
	ASSERT_NE(vndev, nullptr);
	ASSERT_EQ(vndev->num_queues, caps().max_emulated_virtqs);
	ASSERT_GT(vndev->num_queues, 0u);
	for (uint32_t i = 0; i < vndev->num_queues; i++) {
		EXPECT_EQ(vndev->virtqs[i].vndev, vndev);
		ASSERT_NE(vndev->virtqs[i].virtq.ctrs_obj, nullptr);
	}
	plix_virtio_queue_counters_attr c = {1, 1, 1, 1, 1, 1};
	ASSERT_EQ(plix_virtio_query_queue_counters(vndev->virtqs[0].virtq.ctrs_obj, &c), 0);
	EXPECT_EQ(c.received_desc, 0u);
	EXPECT_EQ(c.completed_desc, 0u);
	EXPECT_EQ(c.error_cqes, 0u);
	EXPECT_EQ(plix_virtio_net_teardown_device(sim_.dev()), 0);
	EXPECT_EQ(sim_.dev()->dd_data, nullptr);

	/* The used index as the guest stored it. */
	const uint64_t used = sim_.host_alloc(64);
	const uint16_t hdr[2] = {0, 0x1234};
	ASSERT_TRUE(sim_.host_write(used, hdr, sizeof(hdr)));
	plix_dma_q_create_attr qa = DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, [](plix_dma_q *, const void *, uint32_t, uint32_t) {},
						 nullptr);
	plix_dma_q *q = plix_dma_q_create(sim_.pd(), &qa);
	ASSERT_NE(q, nullptr);
	uint16_t idx = 0;
	EXPECT_EQ(plix_virtio_get_used_index_from_host(q, used, sim_.host_key(), &idx), 0);
	EXPECT_EQ(idx, 0x1234);
	plix_dma_q_destroy(q);
}

class HwQueueNoIndexModify : public HwQueue {
protected:
	HwQueueNoIndexModify()
		: HwQueue(zarnik_test::qorsim_config(
			  R"({"capabilities": {"virtio_net": {"virtio_q_index_modify": 0}}})"))
	{
	}
};

TEST_F(HwQueueNoIndexModify, IndexModifyRefused)
{
	plix_virtio_queue q = {};
	plix_virtio_net_queue_attr w = eth_attr();
	ASSERT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q, &caps(), &w.vattr), 0);
	ASSERT_EQ(plix_virtio_get_mod_fields_queue(&q), 0);
	EXPECT_EQ(plix_virtio_modify_queue(&q, PLIX_VIRTIO_NET_QUEUE_HW_AVAIL_IDX, &w.vattr), -EINVAL);
	EXPECT_EQ(plix_virtio_destroy_hw_queue(&q), 0);
}

// ---- The command engine and the admin layer, end to end ----

struct Served {
	int calls = 0;
	plix_vq_cmd *last = nullptr;
	std::vector<plix_vq_cmd *> cmds; /* in the order they were handed over */
	uint16_t opcode = 0, group_type = 0;
	uint64_t member = 0;
	uint8_t class_v1_2 = 0, command_v1_2 = 0;
	uint8_t in[24] = {};
	bool complete_now = true;
};

void process(void *priv, plix_vq_cmd *cmd)
{
	auto *s = static_cast<Served *>(priv);
	s->calls++;
	s->last = cmd;
	s->cmds.push_back(cmd);
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	s->opcode = l->hdr.hdr_v1_3.opcode;
	s->group_type = l->hdr.hdr_v1_3.group_type;
	s->member = l->hdr.hdr_v1_3.group_member_id;
	s->class_v1_2 = l->hdr.hdr_v1_2.cmd_class;
	s->command_v1_2 = l->hdr.hdr_v1_2.command;
	memcpy(s->in, &l->in, sizeof(s->in));
	for (int i = 0; i < 64; i++)
		l->out.admin_cmd_list.opcodes[i] = 0x100 + i;
	if (s->complete_now)
		plix_admin_cmd_complete(cmd, VIRTIO_ADMIN_STATUS_Q_OK);
}

class AdminQueue : public HwQueue {
protected:
	static constexpr uint16_t kSize = 16;
	static constexpr uint16_t kIndex = 2;
	static constexpr uint16_t kVector = 3;

	void SetUp() override
	{
		HwQueue::SetUp();
		ASSERT_EQ(qorsim_host_split_vq_init(sim_.card().host(), sim_.vhca_id(), kSize, &ring_), 0);
	}

	void TearDown() override
	{
		if (q_)
			plix_vq_admin_destroy(q_);
		qorsim_host_split_vq_free(&ring_);
	}

	void create(uint16_t spec_version)
	{
		plix_vq_admin_create_attr a = attr(spec_version);
		q_ = plix_vq_admin_create(&a);
		ASSERT_NE(q_, nullptr) << dump();
		ASSERT_NE(plix_vq_get_hw_q(q_), nullptr);
	}

	plix_vq_admin_create_attr attr(uint16_t spec_version)
	{
		plix_vq_admin_create_attr a = {};
		a.common.index = kIndex;
		a.common.size = kSize;
		a.common.desc_pa = ring_.desc;
		a.common.driver_pa = ring_.avail;
		a.common.device_pa = ring_.used;
		a.common.msix_vector = kVector;
		a.common.op_flags = PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS;
		a.common.xmkey = sim_.host_key();
		a.common.pd = sim_.pd();
		a.common.sdev = sim_.dev();
		a.common.caps = &caps();
		a.common.admin_priv = &served_;
		a.adm_process_fn = process;
		a.adm_spec_version = spec_version;
		return a;
	}

	// Progresses the engine's DMA queue until `done` holds (bounded in passes,
	// not in time).
	template <typename F> bool progress_until(F done)
	{
		for (int i = 0; i < 20000; i++) {
			plix_dma_q_progress(plix_vq_get_dma_q(q_));
			if (done())
				return true;
			usleep(100);
		}
		return false;
	}

	bool used(uint32_t *id, uint32_t *len)
	{
		return progress_until([&] { return qorsim_host_split_vq_get_used(&ring_, id, len) == 0; });
	}

	uint64_t msix()
	{
		uint64_t n = 0;
		EXPECT_EQ(qorsim_host_msix_count(sim_.card().host(), sim_.vhca_id(), kVector, &n), 0);
		return n;
	}

	qorsim_host *host() { return sim_.card().host(); }

	qorsim_host_split_vq ring_ = {};
	plix_vq *q_ = nullptr;
	Served served_;
};

// A recovering queue starts at the used index the guest's ring holds; a
// read of it that fails fails the creation (a queue restarted at 0 would
// hand the driver chains it already got back), with its DMA queue gone.
TEST_F(AdminQueue, RecoveryStartsAtTheUsedIndex)
{
	const uint16_t hdr[2] = {0, 0x1234};
	ASSERT_TRUE(sim_.host_write(ring_.used, hdr, sizeof(hdr)));
	plix_vq_admin_create_attr a = attr(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	a.common.in_recovery = true;
	q_ = plix_vq_admin_create(&a);
	ASSERT_NE(q_, nullptr) << dump();
	EXPECT_EQ(a.common.hw_avail_index, 0x1234);
	EXPECT_EQ(a.common.hw_used_index, 0x1234);

	zarnik_test::syslog_clear();
	uint16_t idx = 7;
	EXPECT_NE(plix_virtio_get_used_index_from_host(plix_vq_get_dma_q(q_), uint64_t(1) << 62, sim_.host_key(), &idx),
		  0);
	EXPECT_EQ(idx, 7) << "no index taken from a failed read";
	EXPECT_TRUE(zarnik_test::syslog_contains("failed DMA read vring_used for dev: 0x4000000000000000"));

	plix_vq_admin_create_attr bad = attr(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	bad.common.in_recovery = true;
	bad.common.device_pa = uint64_t(1) << 62;
	plix_vq_admin q = {};
	std::vector<plix_vaq_cmd> cmds(kSize);
	plix_vq_admin_setup(&q, PLIX_VIRTIO_ADMIN_SPEC_V1_3, process);
	q.cmds = cmds.data();
	q.cmd_layouts = static_cast<plix_virtio_admin_cmd_layout *>(
		plix_buf_alloc(sim_.pd(), kSize * sizeof(plix_virtio_admin_cmd_layout)));
	ASSERT_NE(q.cmd_layouts, nullptr);
	const int ret = plix_vq_create(&q.vq, &bad.common, &q.vq_cmd_ops);
	EXPECT_EQ(ret, -22);
	EXPECT_EQ(q.vq.dma_q, nullptr);
	if (!ret)
		plix_vq_destroy(&q.vq);
	plix_buf_free(q.cmd_layouts);
}

// The acceptance path: the host places an admin command on the tunnelled
// queue and kicks it; the engine hands it to the process function; the
// status and output reach the guest, the used ring carries the written
// length and an MSI-X is recorded.
TEST_F(AdminQueue, ListQueryEndToEnd)
{
	create(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	qorsim_host_admin_cmd cmd = {};
	qorsim_host_vbuf bufs[4];
	size_t n = 0;
	ASSERT_EQ(qorsim_host_admin_cmd_build(host(), sim_.vhca_id(), VIRTIO_ADMIN_CMD_LIST_QUERY,
					      VIRTIO_ADMIN_GROUP_TYPE_SRIOV, 0x77, nullptr, 0, 512, &cmd, bufs, &n),
		  0);
	uint16_t head = 0;
	ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, n, &head), 0);
	const uint64_t before = msix();
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);

	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(served_.calls, 1);
	EXPECT_EQ(served_.opcode, VIRTIO_ADMIN_CMD_LIST_QUERY);
	EXPECT_EQ(served_.group_type, VIRTIO_ADMIN_GROUP_TYPE_SRIOV);
	EXPECT_EQ(served_.member, 0x77u);
	EXPECT_EQ(id, head);
	EXPECT_EQ(len, 520u);
	uint16_t status = 1, qualifier = 1;
	ASSERT_EQ(qorsim_host_admin_cmd_status(host(), sim_.vhca_id(), &cmd, &status, &qualifier), 0);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(qualifier, 0);
	uint64_t result[64] = {};
	ASSERT_EQ(qorsim_host_mem_read(host(), sim_.vhca_id(), cmd.result, result, sizeof(result)), 0);
	EXPECT_EQ(result[0], 0x100u);
	EXPECT_EQ(result[63], 0x100u + 63);
	EXPECT_EQ(msix(), before + 1);

	/* The card's counters saw the chain. */
	plix_virtio_queue_counters_attr c = {};
	ASSERT_EQ(plix_virtio_query_queue_counters(plix_vq_get_hw_q(q_)->ctrs_obj, &c), 0);
	EXPECT_EQ(c.received_desc, 1u);
	EXPECT_EQ(c.completed_desc, 1u);
	qorsim_host_admin_cmd_free(host(), sim_.vhca_id(), &cmd);
}

// Version 1.2: class 0x40 command 3 has 4 input bytes and 8 output bytes; the
// status byte goes last into the last buffer.
TEST_F(AdminQueue, Version12OutputThenStatus)
{
	create(18);
	const uint64_t hdr = sim_.host_alloc(2), in = sim_.host_alloc(4), out = sim_.host_alloc(8),
		       st = sim_.host_alloc(1);
	const uint8_t h[2] = {0x40, 3};
	const uint8_t data[4] = {9, 8, 7, 6};
	const uint8_t poison = 0xee;
	ASSERT_TRUE(sim_.host_write(hdr, h, 2));
	ASSERT_TRUE(sim_.host_write(in, data, 4));
	ASSERT_TRUE(sim_.host_write(st, &poison, 1));
	qorsim_host_vbuf bufs[] = {{hdr, 2, false}, {in, 4, false}, {out, 8, true}, {st, 1, true}};
	ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, 4, nullptr), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(served_.class_v1_2, 0x40);
	EXPECT_EQ(served_.command_v1_2, 3);
	EXPECT_EQ(memcmp(served_.in, data, 4), 0);
	EXPECT_EQ(len, 9u);
	uint8_t got_out[8] = {}, got_st = 0xff;
	ASSERT_TRUE(sim_.host_read(out, got_out, 8));
	ASSERT_TRUE(sim_.host_read(st, &got_st, 1));
	EXPECT_EQ(got_st, 0);
	EXPECT_EQ(got_out[0], 0x00);
	EXPECT_EQ(got_out[1], 0x01); /* opcodes[0] = 0x100, little-endian */
}

// A chain longer than the tunnel message carries: the engine reads the rest
// of the descriptors from guest memory, one at a time.
TEST_F(AdminQueue, LongChainFetchedFromGuest)
{
	create(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	ASSERT_GT(caps().max_tunnel_desc, 0);
	/* The 24-byte header in 3-byte pieces: 8 readable buffers, then the status. */
	const uint64_t hdr = sim_.host_alloc(24), st = sim_.host_alloc(8);
	uint8_t h[24] = {};
	h[0] = 5;   /* opcode 5 */
	h[2] = 0;   /* group type self */
	h[16] = 42; /* member */
	ASSERT_TRUE(sim_.host_write(hdr, h, sizeof(h)));
	std::vector<qorsim_host_vbuf> bufs;
	for (int i = 0; i < 8; i++)
		bufs.push_back({hdr + 3u * i, 3, false});
	bufs.push_back({st, 8, true});
	ASSERT_GT(bufs.size(), caps().max_tunnel_desc);
	uint16_t head = 0;
	ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs.data(), bufs.size(), &head), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(served_.opcode, 5);
	EXPECT_EQ(served_.member, 42u);
	EXPECT_EQ(id, head);
	EXPECT_EQ(len, 8u);
}

// A guest chain whose next indexes loop: the command goes fatal without
// taking the pool with it, and the next good command is served.
TEST_F(AdminQueue, LoopInNextDoesNotDrainThePool)
{
	create(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	const uint64_t buf = sim_.host_alloc(64);
	ASSERT_EQ(qorsim_host_split_vq_write_desc(&ring_, 10, buf, 4, QORSIM_VIRTQ_DESC_F_NEXT, 11), 0);
	ASSERT_EQ(qorsim_host_split_vq_write_desc(&ring_, 11, buf, 4, QORSIM_VIRTQ_DESC_F_NEXT, 10), 0);
	ASSERT_EQ(qorsim_host_split_vq_publish(&ring_, 10), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	ASSERT_TRUE(progress_until([&] { return !TAILQ_EMPTY(&q_->fatal_cmds); }));
	EXPECT_EQ(served_.calls, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("entered fatal state and cannot be completed"));

	qorsim_host_admin_cmd cmd = {};
	qorsim_host_vbuf bufs[4];
	size_t n = 0;
	ASSERT_EQ(qorsim_host_admin_cmd_build(host(), sim_.vhca_id(), 7, 0, 0, nullptr, 0, 0, &cmd, bufs, &n), 0);
	ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, n, nullptr), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(served_.calls, 1);
	EXPECT_EQ(served_.opcode, 7);
	EXPECT_EQ(len, 8u);
	qorsim_host_admin_cmd_free(host(), sim_.vhca_id(), &cmd);
}

// In-order completions: the newest of two completed first waits for the
// oldest; both reach the used ring in arrival order.
TEST_F(AdminQueue, InOrderCompletions)
{
	create(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	served_.complete_now = false;
	qorsim_host_admin_cmd cmds[2] = {};
	uint16_t heads[2] = {};
	for (int i = 0; i < 2; i++) {
		qorsim_host_vbuf bufs[4];
		size_t n = 0;
		ASSERT_EQ(qorsim_host_admin_cmd_build(host(), sim_.vhca_id(), uint16_t(10 + i), 0, 0, nullptr, 0, 0,
						      &cmds[i], bufs, &n),
			  0);
		ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, n, &heads[i]), 0);
	}
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	ASSERT_TRUE(progress_until([&] { return served_.cmds.size() == 2; }));
	const std::vector<plix_vq_cmd *> got = served_.cmds;
	plix_admin_cmd_complete(got[1], VIRTIO_ADMIN_STATUS_Q_OK);
	for (int i = 0; i < 50; i++)
		plix_dma_q_progress(plix_vq_get_dma_q(q_));
	uint16_t used_idx = 0;
	ASSERT_EQ(qorsim_host_split_vq_used_idx(&ring_, &used_idx), 0);
	EXPECT_EQ(used_idx, 0);
	plix_admin_cmd_complete(got[0], VIRTIO_ADMIN_STATUS_Q_OK);
	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(id, heads[0]);
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(id, heads[1]);
	for (auto &c : cmds)
		qorsim_host_admin_cmd_free(host(), sim_.vhca_id(), &c);
}

// No interrupt when the driver asked for none.
TEST_F(AdminQueue, NoInterruptFlagHonoured)
{
	create(PLIX_VIRTIO_ADMIN_SPEC_V1_3);
	ASSERT_EQ(qorsim_host_split_vq_no_interrupt(&ring_, true), 0);
	qorsim_host_admin_cmd cmd = {};
	qorsim_host_vbuf bufs[4];
	size_t n = 0;
	ASSERT_EQ(qorsim_host_admin_cmd_build(host(), sim_.vhca_id(), 7, 0, 0, nullptr, 0, 0, &cmd, bufs, &n), 0);
	ASSERT_EQ(qorsim_host_split_vq_add(&ring_, bufs, n, nullptr), 0);
	const uint64_t before = msix();
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	uint32_t id = 0, len = 0;
	ASSERT_TRUE(used(&id, &len));
	EXPECT_EQ(msix(), before);
	qorsim_host_admin_cmd_free(host(), sim_.vhca_id(), &cmd);
}


// ---- The card's descriptor-tunnel queue on its own ----

// Tunnel messages as the endpoint receives them.
struct Tunnel {
	std::vector<std::vector<uint8_t>> msgs;
};

void tunnel_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t)
{
	auto *t = static_cast<Tunnel *>(q->uctx);
	const auto *b = static_cast<const uint8_t *>(data);
	t->msgs.emplace_back(b, b + len);
}

class TunnelQueue : public HwQueue {
protected:
	static constexpr uint16_t kSize = 8;
	static constexpr uint16_t kIndex = 4;
	static constexpr uint16_t kVector = 6;

	void TearDown() override
	{
		if (q_.virtq)
			plix_virtio_destroy_hw_queue(&q_);
		plix_devx_obj_destroy(q_.ctrs_obj);
		if (dq_)
			plix_dma_q_destroy(dq_);
	}

	// A ready descriptor-tunnel queue of `type` over rings at the given
	// addresses, its firmware-side QP that of a DMA queue of the test's.
	void create(plix_virtq_type type, uint64_t desc, uint64_t driver, uint64_t device)
	{
		plix_dma_q_create_attr qa = DmaSim::attr(PLIX_DMA_Q_MODE_VERBS, rx_, rx_ctx_, 16, 16);
		qa.rx_elem_size = 12 + 16 * caps().max_tunnel_desc;
		dq_ = plix_dma_q_create(sim_.pd(), &qa);
		ASSERT_NE(dq_, nullptr);
		q_.ctrs_obj = plix_virtio_create_queue_counters(sim_.dev());
		ASSERT_NE(q_.ctrs_obj, nullptr);
		plix_virtio_net_queue_attr w = {};
		plix_virtio_queue_attr &a = w.vattr;
		a.type = type;
		a.ev_mode = PLIX_VIRTQ_MSIX_MODE;
		a.offload_type = PLIX_VIRTQ_OFFLOAD_DESC_TUNNEL;
		a.max_tunnel_desc = caps().max_tunnel_desc;
		a.event_qpn_or_msix = kVector;
		a.idx = kIndex;
		a.size = size_;
		a.desc = desc;
		a.driver = driver;
		a.device = device;
		a.pd = sim_.pd();
		a.dma_mkey = sim_.host_key();
		a.tisn_or_qpn = plix_dma_q_get_fw_qp(dq_)->qp_num;
		ASSERT_EQ(plix_virtio_create_hw_queue(sim_.dev(), &q_, &caps(), &a), 0) << dump();
		ASSERT_EQ(plix_virtio_get_mod_fields_queue(&q_), 0);
		a.state = PLIX_VIRTQ_STATE_RDY;
		ASSERT_EQ(plix_virtio_modify_queue(&q_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	}

	bool wait_msgs(size_t n)
	{
		for (int i = 0; i < 20000 && tunnel_.msgs.size() < n; i++) {
			plix_dma_q_progress(dq_);
			if (tunnel_.msgs.size() < n)
				usleep(100);
		}
		return tunnel_.msgs.size() >= n;
	}

	void complete(uint32_t id, uint32_t len)
	{
		plix_vq_completion c = {id, len};
		ASSERT_EQ(plix_dma_q_send_completion(dq_, &c, sizeof(c)), 0);
		plix_dma_q_flush(dq_);
	}

	plix_virtio_net_queue_attr query()
	{
		plix_virtio_net_queue_attr w = {};
		EXPECT_EQ(plix_virtio_query_queue(&q_, &w.vattr), 0);
		return w;
	}

	// The queue's state once the card served a kick (the card reads the
	// rings on its own time): `want`, or what it stayed in.
	plix_virtq_state state_after_kick(plix_virtq_state want)
	{
		for (int i = 0; i < 20000 && query().vattr.state != want; i++)
			usleep(100);
		return query().vattr.state;
	}

	plix_virtio_queue_counters_attr counters()
	{
		plix_virtio_queue_counters_attr c = {};
		EXPECT_EQ(plix_virtio_query_queue_counters(q_.ctrs_obj, &c), 0);
		return c;
	}

	qorsim_host *host() { return sim_.card().host(); }

	plix_dma_q *dq_ = nullptr;
	plix_virtio_queue q_ = {};
	Tunnel tunnel_;
	// What create() makes: the ring's size, the endpoint's receive callback.
	uint16_t size_ = kSize;
	plix_dma_rx_cb_t rx_ = tunnel_rx;
	void *rx_ctx_ = &tunnel_;
};

// A packed ring: the card walks the chain's slots, sends it with its buffer
// id, and marks the descriptor used (both flags at the wrap counter) when
// the endpoint completes it, skipping the chain's slots.
TEST_F(TunnelQueue, PackedRingChainsAndUsedDescriptors)
{
	auto holder = std::make_unique<qorsim_host_packed_vq>();
	qorsim_host_packed_vq *ring = holder.get();
	ASSERT_EQ(qorsim_host_packed_vq_init(host(), sim_.vhca_id(), kSize, ring), 0);
	create(PLIX_VIRTQ_PACKED_MODE, ring->desc, ring->driver_event, ring->device_event);
	const uint64_t b = sim_.host_alloc(4096);
	/* Three chains of 3 slots each in an 8-slot ring: the third wraps. */
	for (int round = 0; round < 3; round++) {
		qorsim_host_vbuf bufs[] = {{b, 16, false}, {b + 64, 32, false}, {b + 128, 48, true}};
		uint16_t id = 0;
		ASSERT_EQ(qorsim_host_packed_vq_add(ring, bufs, 3, &id), 0);
		ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
		ASSERT_TRUE(wait_msgs(size_t(round) + 1));
		const std::vector<uint8_t> &m = tunnel_.msgs.back();
		ASSERT_EQ(m.size(), 12u + 3 * 16);
		uint16_t head = 0, n = 0;
		memcpy(&head, m.data(), 2);
		memcpy(&n, m.data() + 2, 2);
		EXPECT_EQ(head, id);
		EXPECT_EQ(n, 3);
		vring_desc d[3];
		memcpy(d, m.data() + 12, sizeof(d));
		EXPECT_EQ(d[0].len, 16u);
		EXPECT_EQ(d[0].flags, PLIX_VRING_DESC_F_NEXT);
		EXPECT_EQ(d[2].flags, PLIX_VRING_DESC_F_WRITE);
		EXPECT_EQ(d[2].addr, b + 128);
		complete(head, 40);
		uint32_t got_id = 0, got_len = 0;
		int ret = -EAGAIN;
		for (int i = 0; i < 20000 && ret == -EAGAIN; i++) {
			ret = qorsim_host_packed_vq_get_used(ring, &got_id, &got_len);
			if (ret == -EAGAIN)
				usleep(100);
		}
		ASSERT_EQ(ret, 0) << round << " completed " << counters().completed_desc << " errors "
				  << counters().error_cqes << " state " << int(query().vattr.state) << " error type "
				  << int(query().vattr.error_type);
		EXPECT_EQ(got_id, id);
		EXPECT_EQ(got_len, 40u);
	}
	EXPECT_EQ(counters().received_desc, 3u);
	EXPECT_EQ(counters().completed_desc, 3u);
	uint64_t n = 0;
	ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &n), 0);
	EXPECT_EQ(n, 3u);
	qorsim_host_packed_vq_free(ring);
}

// What the guest can get wrong on a split ring, each put the queue in error
// with its count; a completion for a head the card never sent is counted and
// dropped.
TEST_F(TunnelQueue, SplitRingFaults)
{
	qorsim_host_split_vq ring = {};
	ASSERT_EQ(qorsim_host_split_vq_init(host(), sim_.vhca_id(), kSize, &ring), 0);
	create(PLIX_VIRTQ_SPLIT_MODE, ring.desc, ring.avail, ring.used);
	const uint64_t b = sim_.host_alloc(64);

	/* A chain longer than a message carries: the message stops at max_tunnel_desc. */
	const uint16_t max = caps().max_tunnel_desc;
	ASSERT_LT(max, kSize);
	for (uint16_t i = 0; i < kSize; i++)
		ASSERT_EQ(qorsim_host_split_vq_write_desc(&ring, i, b, 4, QORSIM_VIRTQ_DESC_F_NEXT, uint16_t((i + 1) % kSize)), 0);
	ASSERT_EQ(qorsim_host_split_vq_publish(&ring, 0), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	ASSERT_TRUE(wait_msgs(1));
	EXPECT_EQ(tunnel_.msgs[0].size(), 12u + 16u * max);

	/* A completion for a head not in flight. */
	complete(5, 0);
	plix_dma_q_flush(dq_);
	for (int i = 0; i < 20000 && counters().error_cqes == 0; i++)
		usleep(100);
	EXPECT_EQ(counters().error_cqes, 1u);
	EXPECT_EQ(query().vattr.state, PLIX_VIRTQ_STATE_RDY);

	/* A head outside the ring. */
	ASSERT_EQ(qorsim_host_split_vq_publish(&ring, kSize + 3), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	EXPECT_EQ(state_after_kick(PLIX_VIRTQ_STATE_ERR), PLIX_VIRTQ_STATE_ERR);
	EXPECT_EQ(counters().bad_desc_errors, 1u);
	EXPECT_NE(query().vattr.error_type, 0);
	qorsim_host_split_vq_free(&ring);
}

// The host driver's loop: it writes its ring and kicks with plain stores into
// memory it shares with the card (no call to the card per descriptor), and
// sleeps until the vector's eventfd says the card used the chain: one
// eventfd count per MSI-X message, none when the driver suppressed them.
TEST_F(TunnelQueue, HostDrivesItsRingInSharedMemoryAndWakesOnItsInterrupt)
{
	qorsim_host_split_vq ring = {};
	ASSERT_EQ(qorsim_host_split_vq_init(host(), sim_.vhca_id(), kSize, &ring), 0);
	create(PLIX_VIRTQ_SPLIT_MODE, ring.desc, ring.avail, ring.used);
	const uint64_t b = sim_.host_alloc(4096);
	int efd = -1;
	ASSERT_EQ(qorsim_host_msix_eventfd(host(), sim_.vhca_id(), kVector, &efd), 0);
	auto used = [&](uint16_t head) {
		uint32_t id = 0, len = 0;
		int ret = -EAGAIN;
		for (int i = 0; i < 20000 && ret == -EAGAIN; i++)
			if ((ret = qorsim_host_split_vq_get_used(&ring, &id, &len)) == -EAGAIN)
				usleep(100);
		return ret == 0 && id == head;
	};

	/* The first round maps the memory and the engine's doorbell; the rest
	 * make no call. */
	uint64_t calls = 0;
	constexpr int kRounds = 200;
	for (int round = 0; round < kRounds; round++) {
		if (round == 1)
			calls = qorsim_host_calls(host());
		qorsim_host_vbuf buf = {b, 64, false};
		uint16_t head = 0;
		ASSERT_EQ(qorsim_host_split_vq_add(&ring, &buf, 1, &head), 0);
		ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
		ASSERT_TRUE(wait_msgs(size_t(round) + 1)) << round;
		complete(head, 0);
		struct pollfd pfd = {efd, POLLIN, 0};
		ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "no interrupt in round " << round;
		uint64_t n = 0;
		ASSERT_EQ(read(efd, &n, sizeof(n)), ssize_t(sizeof(n)));
		EXPECT_EQ(n, 1u) << round;
		ASSERT_TRUE(used(head)) << round;
	}
	EXPECT_EQ(qorsim_host_calls(host()), calls);

	/* The driver wants no interrupt: the chain is used, the eventfd stays quiet. */
	ASSERT_EQ(qorsim_host_split_vq_no_interrupt(&ring, true), 0);
	qorsim_host_vbuf buf = {b, 64, false};
	uint16_t head = 0;
	ASSERT_EQ(qorsim_host_split_vq_add(&ring, &buf, 1, &head), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	ASSERT_TRUE(wait_msgs(kRounds + 1));
	complete(head, 0);
	ASSERT_TRUE(used(head));
	uint64_t n = 0;
	EXPECT_EQ(read(efd, &n, sizeof(n)), -1);
	EXPECT_EQ(errno, EAGAIN);
	ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &n), 0);
	EXPECT_EQ(n, uint64_t(kRounds));
	close(efd);
	qorsim_host_split_vq_free(&ring);
}

// The heads of the tunnel messages the endpoint took, on its own thread.
struct LoopEndpoint {
	std::vector<uint16_t> heads;
};

void loop_rx(plix_dma_q *q, const void *data, uint32_t len, uint32_t)
{
	uint16_t head = 0;
	if (len >= sizeof(head)) {
		memcpy(&head, data, sizeof(head));
		static_cast<LoopEndpoint *>(q->uctx)->heads.push_back(head);
	}
}

// Descriptors the driver loop below moves: $PLIX_TUNNEL_DESCRIPTORS (the
// benchmark, bench/tunnel_loop.sh, runs a million), else a few thousand.
long loop_descriptors()
{
	const char *v = getenv("PLIX_TUNNEL_DESCRIPTORS");
	const long n = v ? atol(v) : 0;
	return n > 0 ? n : 5000;
}

// A host driver's loop as it runs for real: it keeps its ring full, kicks
// once per batch it adds, reaps every used element there is and sleeps on
// the vector's eventfd only when there is none, while the endpoint on a
// thread of its own completes each chain it receives. No call to the card
// per descriptor; each wake-up is an MSI-X message the card counted; the
// chains come back in the order they went.
TEST_F(TunnelQueue, HostDriverLoopPostsAndReapsWithoutACallPerDescriptor)
{
	constexpr uint16_t kRing = 64;
	const long total = loop_descriptors();
	size_ = kRing;
	LoopEndpoint ep;
	rx_ = loop_rx;
	rx_ctx_ = &ep;
	qorsim_host_split_vq ring = {};
	ASSERT_EQ(qorsim_host_split_vq_init(host(), sim_.vhca_id(), kRing, &ring), 0);
	create(PLIX_VIRTQ_SPLIT_MODE, ring.desc, ring.avail, ring.used);
	const uint64_t b = sim_.host_alloc(4096);
	int efd = -1;
	ASSERT_EQ(qorsim_host_msix_eventfd(host(), sim_.vhca_id(), kVector, &efd), 0);

	std::atomic<bool> stop{false}, failed{false};
	std::thread endpoint([&] {
		std::vector<uint16_t> now;
		while (!stop.load(std::memory_order_relaxed)) {
			plix_dma_q_progress(dq_);
			now.swap(ep.heads);
			for (uint16_t h : now) {
				plix_vq_completion c = {h, 0};
				int ret;
				while ((ret = plix_dma_q_send_completion(dq_, &c, sizeof(c))) == -EAGAIN)
					plix_dma_q_progress(dq_);
				if (ret) {
					failed = true;
					return;
				}
			}
			now.clear();
		}
	});
	struct Join {
		std::atomic<bool> &stop;
		std::thread &t;
		~Join()
		{
			stop = true;
			t.join();
		}
	} join{stop, endpoint};

	uint16_t heads[kRing];
	long posted = 0, reaped = 0, wakeups = 0;
	uint64_t interrupts = 0, calls = 0, msix_before = 0;
	auto sleep_on_interrupt = [&] {
		struct pollfd pfd = {efd, POLLIN, 0};
		if (poll(&pfd, 1, 5000) != 1)
			return false;
		uint64_t n = 0;
		if (read(efd, &n, sizeof(n)) == ssize_t(sizeof(n)))
			interrupts += n;
		wakeups++;
		return true;
	};
	using clock = std::chrono::steady_clock;
	clock::time_point t0;
	while (reaped < total) {
		bool added = false;
		/* The first descriptor alone: it maps what the loop uses. */
		const long window = reaped ? kRing : 1;
		while (posted < total && posted - reaped < window) {
			qorsim_host_vbuf buf = {b, 64, false};
			ASSERT_EQ(qorsim_host_split_vq_add(&ring, &buf, 1, &heads[posted % kRing]), 0) << posted;
			posted++;
			added = true;
		}
		if (added) {
			ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
		}
		uint32_t id = 0, len = 0;
		bool got = false;
		while (qorsim_host_split_vq_get_used(&ring, &id, &len) == 0) {
			ASSERT_EQ(id, heads[reaped % kRing]) << reaped;
			reaped++;
			got = true;
		}
		if (!got) {
			ASSERT_TRUE(sleep_on_interrupt()) << "no interrupt after " << reaped << " of " << posted
							  << (failed ? ", the endpoint failed" : "");
		}
		if (posted == reaped && reaped == 1) {
			/* The first descriptor mapped the memory and the doorbell:
			 * from here on nothing calls the card. */
			ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &msix_before), 0);
			calls = qorsim_host_calls(host());
			interrupts = 0;
			t0 = clock::now();
		}
	}
	const double secs = std::chrono::duration<double>(clock::now() - t0).count();
	const uint64_t loop_calls = qorsim_host_calls(host()) - calls;
	EXPECT_EQ(loop_calls, 0u);
	EXPECT_FALSE(failed);
	EXPECT_GT(wakeups, 0);
	/* Each wake-up was an interrupt: the eventfd counted exactly the card's messages. */
	for (uint64_t n = 0; read(efd, &n, sizeof(n)) == ssize_t(sizeof(n));)
		interrupts += n;
	uint64_t msix = 0;
	ASSERT_EQ(qorsim_host_msix_count(host(), sim_.vhca_id(), kVector, &msix), 0);
	EXPECT_EQ(interrupts, msix - msix_before);
	printf("%ld descriptors in %.3f s: %.0f descriptors/s, %ld wake-ups, %llu interrupts, %llu host calls\n",
	       total - 1, secs, double(total - 1) / secs, wakeups, (unsigned long long)interrupts,
	       (unsigned long long)loop_calls);
	close(efd);
	qorsim_host_split_vq_free(&ring);
}

// Mappings of the function's host memory in a process (memfd name as /proc shows it).
size_t host_memory_mappings(pid_t pid)
{
	std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
	size_t n = 0;
	for (std::string line; std::getline(maps, line);)
		n += line.find("qorsim-host-mem") != std::string::npos;
	return n;
}

// A host process that maps the function's memory and dies: its mapping goes
// with it, and the card keeps no mapping of its own on its behalf.
TEST_F(TunnelQueue, AHostProcessThatDiesLeavesNoMappingBehind)
{
	const uint64_t b = sim_.host_alloc(4096);
	const pid_t daemon = sim_.card().daemon().pid();
	const size_t card_maps = host_memory_mappings(daemon);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		qorsim_host *h = qorsim_host_open(nullptr);
		void *p = nullptr;
		const bool mapped = h && qorsim_host_mem_ptr(h, sim_.vhca_id(), b, 64, &p) == 0 &&
				    host_memory_mappings(getpid()) == 1;
		if (mapped)
			memset(p, 0x6b, 64);
		_exit(mapped ? 0 : 1); /* dies with the handle open */
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	uint8_t got[64] = {};
	ASSERT_EQ(qorsim_host_mem_read(host(), sim_.vhca_id(), b, got, sizeof(got)), 0);
	EXPECT_EQ(got[63], 0x6b);
	EXPECT_EQ(host_memory_mappings(daemon), card_maps);
}

// An available index more than a ring ahead of the card's.
TEST_F(TunnelQueue, AvailIndexJumpIsAnError)
{
	qorsim_host_split_vq ring = {};
	ASSERT_EQ(qorsim_host_split_vq_init(host(), sim_.vhca_id(), kSize, &ring), 0);
	create(PLIX_VIRTQ_SPLIT_MODE, ring.desc, ring.avail, ring.used);
	const uint16_t idx = kSize + 1;
	ASSERT_EQ(qorsim_host_mem_write(host(), sim_.vhca_id(), ring.avail + 2, &idx, 2), 0);
	ASSERT_EQ(qorsim_host_kick(host(), sim_.vhca_id(), kIndex), 0);
	EXPECT_EQ(state_after_kick(PLIX_VIRTQ_STATE_ERR), PLIX_VIRTQ_STATE_ERR);
	EXPECT_TRUE(tunnel_.msgs.empty());
	qorsim_host_split_vq_free(&ring);
}

} // namespace
