// Data queues of the accelerator provider against the simulated card: the
// queue kinds, the handler context read back from accelerator memory byte by
// byte, a failure at every creation step leaving the card and the provider
// as before, and the state changes that force and recover the network RQ.
#include <cJSON.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <plix/plix_virtio_dev.h>
#include <plix/plix_virtio_queue.h>
#include <plix/plix_virtq_attr.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_types.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "xka_card_fixture.h"
#include "xka_dev_fixture.h"
#include "zarnik_test/syslog_capture.h"
#include "zarnik_xka/zarnik_xka_layout.h"
#include "zarnik_xka/zarnik_xka_prov.h"
#include "zembra/zembra.h"

// The table the plug-in registers when it loads: the executable's definition
// wins over the controller library's; record it and forward.
namespace {
const zarnik_prov_ops *g_ops = nullptr;
}

extern "C" __attribute__((visibility("default"))) void zarnik_prov_ops_register(const struct zarnik_prov_ops *ops)
{
	g_ops = ops;
	static auto real =
		reinterpret_cast<void (*)(const zarnik_prov_ops *)>(dlsym(RTLD_NEXT, "zarnik_prov_ops_register"));
	real(ops);
}

// The HA client's answer: the positions a queue held before a restart,
// 0xffff for none (the plug-in finds this definition by name).
uint16_t g_db_eu_pos = 0xffff, g_nw_eu_pos = 0xffff;

extern "C" __attribute__((visibility("default"))) void
zarnik_emu_ha_eu_pos_get(zarnik_ha_info *, const char *, uint16_t, uint16_t *db_eu_pos, uint16_t *nw_eu_pos)
{
	*db_eu_pos = g_db_eu_pos;
	*nw_eu_pos = g_nw_eu_pos;
}

namespace {

constexpr uint16_t kVectors = 8;
constexpr uint16_t kNoVector = 0xffff;
constexpr uint32_t kOpCreateCq = 0x400, kOpCreateSq = 0x904, kOpCreateRq = 0x908, kOpModifyRq = 0x909,
		   kOpQueryRq = 0x90b;
constexpr uint32_t kOpCreateGeneralObject = 0xa00;

constexpr uint64_t bit(unsigned n)
{
	return 1ull << n;
}
constexpr unsigned kMrgRxbuf = 15, kCtrlVq = 17, kVersion1 = 32, kRingPacked = 34, kAdminVq = 41, kHashReport = 57;

using View = int (*)(zarnik_prov_vq *, int *, uint64_t *, uint32_t *);

// The provider started on the card, a virtio-net device object of the first
// static PF, an SF stand-in (the second device) and the provider's record of
// the device with 8 vectors; the controller's device record points at it.
class XkaVqTest : public XkaCardTest, public XkaEmuDev {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(start_card(ZEMBRA_DEVICE_PROGRAMS_DIR));
		dl_ = dlopen(XKA_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
		ASSERT_NE(dl_, nullptr) << dlerror();
		ASSERT_NE(g_ops, nullptr);
		q_ = g_ops->q_ops;
		zarnik_prov_init_attr ia{};
		ia.emu_mgr_ibv_ctx = ctx_;
		ia.emu_mgr_ibv_pd = pd_;
		ia.max_pfs = 4;
		ia.zarnik_xka_core_start = 0;
		ia.zarnik_xka_core_end = 1;
		ASSERT_EQ(zarnik_prov_init(&ia, &prov_), 0);
		ASSERT_NO_FATAL_FAILURE(open_emu_dev(ctx_, pd_, prov_, kVectors, &emu_dev_));
		dev_ = std::make_unique<zarnik_device>();
		zctx_ = std::make_unique<zarnik_context>();
		dev_->ctx = zctx_.get();
		dev_->vuid = "vuid-0";
		g_db_eu_pos = g_nw_eu_pos = 0xffff;
		dev_->emu_dev_ctx.handler = emu_dev_;
		dev_->plix.dev_attr = &net_;
		net_.max_queue_pairs = 4;
		net_.mtu = 1500;
		net_.vattr.num_msix = kVectors;
		view_ = reinterpret_cast<View>(dlsym(dl_, "zarnik_xka_vq_view"));
		ASSERT_NE(view_, nullptr);
		process_ = reinterpret_cast<zembra_process *(*)(void *)>(dlsym(dl_, "zarnik_xka_process_get"))(prov_);
		ASSERT_NE(process_, nullptr);
	}

	void TearDown() override
	{
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "log: %s\n", r.text.c_str());
		if (host_)
			qorsim_host_clear_faults(host_);
		if (host_)
			qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_CLEAR, 1, nullptr);
		if (emu_dev_)
			zarnik_prov_emu_dev_uninit(emu_dev_);
		if (prov_)
			zarnik_prov_uninit(prov_);
		zarnik_prov_ops_unregister();
		if (dl_)
			dlclose(dl_);
		close_emu_dev_card_side();
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		if (ctx_)
			SimTest::TearDown();
	}

	zarnik_prov_vq_init_attr qattr(uint16_t idx, uint64_t features, uint16_t size = 256,
				       uint16_t vector = kNoVector)
	{
		zarnik_prov_vq_init_attr a{};
		a.idx = idx;
		a.emu_mgr_ibv_ctx = ctx_;
		a.emu_mgr_ibv_pd = pd_;
		a.emu_dev_xmkey = 0x11223344;
		a.emu_dev_obj_id = attr_.emu_dev_obj_id;
		a.emu_dev_obj_type = kDevTypeVirtioNet;
		a.sf_ib_ctx = sf_;
		a.sf_pd = sf_pd_;
		a.sf_mkey = 0xa1b2c3d4;
		a.sf_vhca_id = 1;
		a.features = features;
		a.common.size = size;
		a.common.msix_vector = vector;
		a.common.desc = 0x100000;
		a.common.driver = 0x200000;
		a.common.device = 0x300000;
		return a;
	}

	// A queue, or null with errno.
	zarnik_prov_vq *create(zarnik_prov_vq_init_attr a)
	{
		errno = 0;
		return q_->create(dev_.get(), &a);
	}

	std::vector<uint8_t> context(zarnik_prov_vq *q)
	{
		int type = 0;
		uint64_t heap = 0;
		uint32_t num = 0;
		EXPECT_EQ(view_(q, &type, &heap, &num), 0);
		std::vector<uint8_t> c(ZARNIK_XKA_EVENT_HANDLER_CTX_SIZE);
		EXPECT_EQ(zembra_dev2host_memcpy(process_, heap, c.size(), c.data()), 0);
		return c;
	}

	uint64_t dev_ctx_daddr()
	{
		auto f = reinterpret_cast<uint64_t (*)(void *)>(dlsym(dl_, "zarnik_xka_emu_dev_ctx_daddr"));
		return f ? f(emu_dev_) : 0;
	}

	int type_of(zarnik_prov_vq *q)
	{
		int type = -1;
		uint64_t heap = 0;
		uint32_t num = 0;
		EXPECT_EQ(view_(q, &type, &heap, &num), 0);
		return type;
	}

	// The doorbell handlers have no device code yet: the trigger of a start
	// runs one, it fails and the error handler stops only its queue. Waits
	// for the `n`-th such stop, so that a suspend finds the queue settled.
	void settle(zarnik_prov_vq *q, uint32_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		for (;;) {
			const auto c = context(q);
			if (at<uint32_t>(c, 216 + 44) >= n && c[28] == 0)
				return;
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the queue's handler never stopped";
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// The network RQ's state as the card holds it.
	uint32_t rq_state(zarnik_prov_vq *q)
	{
		int type = 0;
		uint64_t heap = 0;
		uint32_t rqn = 0;
		EXPECT_EQ(view_(q, &type, &heap, &rqn), 0);
		std::vector<uint8_t> in = qorsim_test::mailbox_in(kOpQueryRq, 0, 16);
		qorsim_test::bits_set(in.data(), in.size(), 72, 24, rqn);
		std::vector<uint8_t> out(272, 0);
		EXPECT_EQ(qor5dv_devx_general_cmd(sf_, in.data(), in.size(), out.data(), out.size()), 0);
		return uint32_t(qorsim_test::bits_get(out.data(), out.size(), 264, 4));
	}

	template <typename T>
	static T at(const std::vector<uint8_t> &c, size_t off)
	{
		T v{};
		memcpy(&v, c.data() + off, sizeof(v));
		return v;
	}

	// The execution units with their handler counts.
	std::string unit_loads()
	{
		cJSON *j = g_ops->res_query(prov_);
		char *text = j ? cJSON_PrintUnformatted(j) : nullptr;
		std::string out = text ? text : "";
		free(text);
		cJSON_Delete(j);
		return out;
	}

	// Every live object of the card, by device and kind.
	std::map<std::pair<std::string, uint32_t>, uint32_t> census()
	{
		std::vector<qorsim_host_census_row> rows(512);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows.data(), rows.size(), &n), 0);
		std::map<std::pair<std::string, uint32_t>, uint32_t> live;
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			if (rows[i].live)
				live[{rows[i].device, rows[i].kind}] = rows[i].live;
		return live;
	}

	void *dl_ = nullptr;
	void *prov_ = nullptr;
	void *emu_dev_ = nullptr;
	plix_virtio_net_device_attr net_{};
	std::unique_ptr<zarnik_context> zctx_;
	std::unique_ptr<zarnik_device> dev_;
	View view_ = nullptr;
	const zarnik_vq_ops *q_ = nullptr;
	zembra_process *process_ = nullptr;
};

TEST_F(XkaVqTest, QueueKindsByIndexAndNegotiatedFeatures)
{
	// Four queue pairs: index 8 is the control queue with the control
	// feature on both sides, the admin queue with only the admin feature;
	// control and admin queues wait for their tunnel (-95).
	struct Case {
		uint16_t idx;
		uint64_t offered, negotiated;
		int type; // -1: a control or admin queue
	} cases[] = {
		{0, 0, 0, 0},
		{1, 0, 0, 1},
		{2, bit(kRingPacked), bit(kRingPacked), 4},
		{3, bit(kRingPacked), bit(kRingPacked), 5},
		{8, bit(kCtrlVq), bit(kCtrlVq), -1},
		{8, bit(kCtrlVq), 0, 0},
		{8, bit(kAdminVq), bit(kAdminVq), -1},
		{9, bit(kCtrlVq) | bit(kAdminVq), bit(kCtrlVq) | bit(kAdminVq), -1},
		{9, bit(kCtrlVq), bit(kCtrlVq), 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "idx " << c.idx << " negotiated " << std::hex << c.negotiated);
		net_.vattr.device_feature = c.offered;
		zarnik_prov_vq *q = create(qattr(c.idx, c.negotiated));
		if (c.type < 0) {
			EXPECT_EQ(q, nullptr);
			EXPECT_EQ(errno, EOPNOTSUPP);
			continue;
		}
		ASSERT_NE(q, nullptr) << errno;
		EXPECT_EQ(type_of(q), c.type);
		EXPECT_EQ(q->xka_qpn, 0u);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, ReceiveContextByMtuAndMergedBuffers)
{
	struct Case {
		uint16_t mtu;
		bool mrg;
		uint16_t size;
		uint8_t wqe_log_size;
		uint32_t ring_size;
		uint8_t return_unused;
	} cases[] = {
		{1500, false, 256, 0, 0, 0},    {1501, false, 256, 2, 0, 0},   {1500, true, 256, 1, 512, 1},
		{1501, true, 256, 3, 512, 1},   {1500, true, 4096, 1, 2048, 0}, {1500, true, 2048, 1, 4096, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " mrg " << c.mrg << " size " << c.size);
		net_.mtu = c.mtu;
		const uint64_t f = bit(kVersion1) | (c.mrg ? bit(kMrgRxbuf) : 0);
		zarnik_prov_vq *q = create(qattr(0, f, c.size));
		ASSERT_NE(q, nullptr) << errno;
		const auto ctx = context(q);
		EXPECT_EQ(ctx[408], c.wqe_log_size);
		EXPECT_EQ(at<uint32_t>(ctx, 212), c.ring_size);
		EXPECT_EQ(ctx[640], c.return_unused);
		EXPECT_EQ(at<uint32_t>(ctx, 12), uint32_t(ZARNIK_XKA_RX));
		EXPECT_EQ(at<uint16_t>(ctx, 436), c.size);
		EXPECT_NE(at<uint64_t>(ctx, 560), 0u); // the split receive shadow
		EXPECT_EQ(at<uint64_t>(ctx, 568) != 0, c.mrg);
		EXPECT_EQ(at<uint64_t>(ctx, 520), 0u); // no shared memory
		EXPECT_EQ(at<uint64_t>(ctx, 576), 0u); // no moderation slot yet
		int cqn = 0;
		EXPECT_EQ(q_->rq_cqn_get(q, &cqn), 0);
		EXPECT_EQ(at<uint32_t>(ctx, 120), uint32_t(cqn));
		zarnik_prov_rq rq{-1, -1};
		EXPECT_EQ(q_->rq_query(q, &rq), 0);
		EXPECT_EQ(at<uint32_t>(ctx, 168), uint32_t(rq.num));
		EXPECT_EQ(rq.type, 0);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, ContextFieldsWrittenAtCreation)
{
	struct Hdr {
		uint64_t features;
		uint8_t len;
	} hdrs[] = {{bit(kHashReport) | bit(kVersion1), 20}, {bit(kHashReport), 18}, {bit(kVersion1), 12}, {0, 10}};
	for (const Hdr &h : hdrs) {
		net_.vattr.device_feature = h.features;
		zarnik_prov_vq *q = create(qattr(1, h.features, 256, 3));
		ASSERT_NE(q, nullptr) << errno;
		const auto c = context(q);
		EXPECT_EQ(c[8], h.len);
		// Transmit queue: its SQ, the one-entry CQ raising vector 3.
		EXPECT_EQ(at<uint32_t>(c, 12), uint32_t(ZARNIK_XKA_SX));
		EXPECT_EQ(at<uint64_t>(c, 0), dev_ctx_daddr());
		EXPECT_NE(at<uint32_t>(c, 72), 0u);     // doorbell CQ
		EXPECT_EQ(c[112], 1);                    // its owner bit
		EXPECT_NE(at<uint32_t>(c, 120), 0u);    // network CQ
		EXPECT_EQ(at<uint16_t>(c, 144), 0xffff); // comp_wqe_idx
		EXPECT_EQ(c[160], 0);
		EXPECT_NE(at<uint32_t>(c, 168), 0u);    // SQ number
		EXPECT_NE(at<uint64_t>(c, 176), 0u);    // SQ ring
		EXPECT_EQ(at<uint64_t>(c, 320), 0x200000u);
		EXPECT_EQ(at<uint64_t>(c, 336), 0x100000u);
		EXPECT_EQ(at<uint64_t>(c, 352), 0x300000u);
		// Key byte orders: the SF key big-endian, the crossing key as is.
		const uint8_t sf_be[4] = {0xa1, 0xb2, 0xc3, 0xd4};
		EXPECT_EQ(memcmp(c.data() + 392, sf_be, 4), 0);
		EXPECT_EQ(at<uint32_t>(c, 396), 0x11223344u);
		EXPECT_NE(at<uint32_t>(c, 400), 0u);
		EXPECT_EQ(at<uint16_t>(c, 434), 1);
		EXPECT_EQ(at<uint16_t>(c, 436), 256);
		EXPECT_EQ(at<uint32_t>(c, 440), 0u);
		EXPECT_NE(at<uint64_t>(c, 520), 0u); // shared memory of a transmit queue
		EXPECT_EQ(c[559], 1);                // first_sched
		EXPECT_EQ(at<uint64_t>(c, 560), 0u);
		q_->destroy(q);
	}
}

TEST_F(XkaVqTest, FailureAtEachCreationStepLeavesNothingBehind)
{
	const auto before = census();
	const std::string units = unit_loads();
	// Firmware commands each creation sends, each failing at its first,
	// second... use; and every accelerator allocation in turn.
	struct Fw {
		uint16_t opcode;
		uint32_t skip;
	};
	std::vector<Fw> fws = {{kOpCreateRq, 0}, {kOpModifyRq, 0}, {kOpCreateSq, 0}};
	for (uint32_t skip = 0; skip < 4; skip++)
		fws.push_back({kOpCreateCq, skip});
	for (uint32_t skip = 0; skip < 8; skip++)
		fws.push_back({kOpCreateGeneralObject, skip});
	for (uint16_t idx : {uint16_t(0), uint16_t(1)}) {
		for (const uint64_t f : {uint64_t(0), bit(kMrgRxbuf)}) {
			int failed = 0;
			for (const Fw &fw : fws) {
				SCOPED_TRACE(testing::Message() << "idx " << idx << " opcode " << std::hex << fw.opcode
								<< " skip " << fw.skip << " features " << f);
				qorsim_host_fault fault{};
				fault.match_opcode = true;
				fault.opcode = fw.opcode;
				fault.status = 3;
				fault.syndrome = 0x1234;
				fault.err = ENOSPC;
				fault.count = 1;
				fault.skip = fw.skip;
				ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
				zarnik_prov_vq *q = create(qattr(idx, f, 256, 2));
				ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
				if (q) {
					q_->destroy(q);
					continue;
				}
				EXPECT_NE(errno, 0);
				EXPECT_EQ(census(), before);
				failed++;
			}
			// Every kind of command is met at least once.
			EXPECT_GE(failed, 6);
			for (uint32_t skip = 0;; skip++) {
				SCOPED_TRACE(testing::Message() << "idx " << idx << " allocation " << skip);
				ASSERT_LT(skip, 64u);
				ASSERT_EQ(qorsim_host_inject_accel_alloc_fault(host_, skip, 1), 0);
				zarnik_prov_vq *q = create(qattr(idx, f, 256, 2));
				qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_CLEAR, 1, nullptr);
				if (q) {
					q_->destroy(q);
					break;
				}
				EXPECT_EQ(errno, ENOMEM);
				EXPECT_EQ(census(), before);
			}
		}
	}
	// And after all of them the units carry what they carried, a queue of
	// every kind is made with the lowest queue id and goes again.
	EXPECT_EQ(unit_loads(), units);
	for (uint16_t idx : {uint16_t(0), uint16_t(1)}) {
		zarnik_prov_vq *q = create(qattr(idx, 0, 256, 2));
		ASSERT_NE(q, nullptr) << errno;
		EXPECT_EQ(at<uint16_t>(context(q), 500), 0);
		q_->destroy(q);
	}
	EXPECT_EQ(census(), before);
}

TEST_F(XkaVqTest, FullRestoredUnitFallsBackToTheLeastLoadedOne)
{
	// Both handlers of every receive queue (even indexes) go to position 1
	// until its unit holds 128 handlers; the next queue lands elsewhere
	// without error.
	g_db_eu_pos = g_nw_eu_pos = 1;
	std::vector<zarnik_prov_vq *> qs;
	uint16_t restored = 0xffff, other = 0xffff;
	for (int i = 0; i < 70 && other == 0xffff; i++) {
		zarnik_prov_vq *q = create(qattr(uint16_t(2 * i), 0, 64));
		ASSERT_NE(q, nullptr) << errno;
		qs.push_back(q);
		const uint16_t eu = at<uint16_t>(context(q), 432);
		if (restored == 0xffff)
			restored = eu;
		else if (eu != restored)
			other = eu;
	}
	EXPECT_NE(other, 0xffff);
	EXPECT_LE(qs.size(), 65u);
	// No position: the least-loaded unit, not the full one.
	g_db_eu_pos = g_nw_eu_pos = 0xffff;
	zarnik_prov_vq *q = create(qattr(uint16_t(2 * qs.size()), 0, 64));
	ASSERT_NE(q, nullptr) << errno;
	EXPECT_NE(at<uint16_t>(context(q), 432), restored);
	q_->destroy(q);
	for (zarnik_prov_vq *x : qs)
		q_->destroy(x);
}

TEST_F(XkaVqTest, PackedReceiveQueueWithMergedBuffersIsRefused)
{
	const auto before = census();
	net_.vattr.device_feature = bit(kRingPacked) | bit(kMrgRxbuf);
	EXPECT_EQ(create(qattr(0, bit(kRingPacked) | bit(kMrgRxbuf))), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(census(), before);
	zarnik_prov_vq *q = create(qattr(1, bit(kRingPacked) | bit(kMrgRxbuf)));
	ASSERT_NE(q, nullptr) << errno;
	const auto c = context(q);
	EXPECT_EQ(at<uint32_t>(c, 440), 1u);
	EXPECT_EQ(c[448], 1);
	EXPECT_EQ(at<uint16_t>(c, 450), 0x8080);
	EXPECT_NE(at<uint64_t>(c, 456), 0u);
	EXPECT_EQ(at<uint64_t>(c, 368), 0x100000u);
	q_->destroy(q);
}

TEST_F(XkaVqTest, SuspendForcesTheReceiveQueueIntoErrorAndReadyRecoversIt)
{
	zarnik_prov_vq *rx = create(qattr(0, 0));
	ASSERT_NE(rx, nullptr) << errno;
	zarnik_prov_vq *tx = create(qattr(1, 0));
	ASSERT_NE(tx, nullptr) << errno;
	uint32_t rqn = 0;
	EXPECT_EQ(q_->rq_set_err(tx, &rqn), -EINVAL);
	constexpr uint32_t kRdy = 1, kErr = 3;
	EXPECT_EQ(rq_state(rx), kRdy);

	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 1);
	EXPECT_EQ(q_->modify(tx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(tx, 1);
	EXPECT_EQ(rq_state(rx), kRdy);

	// Refused bits change nothing; accepted bits without the state bit do
	// nothing.
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_DESC_USED_AVAIL_ADDR | 1, &a), -EINVAL);
	EXPECT_EQ(q_->modify(rx, 0x180, &a), 0);
	EXPECT_EQ(rq_state(rx), kRdy);

	// Suspend: the RQ goes to error; forcing it again does not reach the
	// card (a second ERR would be refused there) and returns its number.
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(rq_state(rx), kErr);
	rqn = 0;
	EXPECT_EQ(q_->rq_set_err(rx, &rqn), 0);
	zarnik_prov_rq rq{};
	EXPECT_EQ(q_->rq_query(rx, &rq), 0);
	EXPECT_EQ(rqn, uint32_t(rq.num));
	EXPECT_EQ(rq_state(rx), kErr);

	// Ready again: ERR, RST, RDY on the card before the restart entry.
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 2);
	EXPECT_EQ(rq_state(rx), kRdy);
	// INIT does nothing; a ready queue is forced into error by rq_set_err
	// alone, and the next start recovers it again.
	a.vattr.state = PLIX_VIRTQ_STATE_INIT;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(rq_state(rx), kRdy);
	EXPECT_EQ(q_->rq_set_err(rx, nullptr), 0);
	EXPECT_EQ(rq_state(rx), kErr);
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	settle(rx, 3);
	EXPECT_EQ(rq_state(rx), kRdy);

	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	EXPECT_EQ(q_->modify(tx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	q_->destroy(tx);
	q_->destroy(rx);
}

TEST_F(XkaVqTest, FailedRecoveryFailsTheStartAndKeepsTheQueueForced)
{
	zarnik_prov_vq *rx = create(qattr(0, 0));
	ASSERT_NE(rx, nullptr) << errno;
	zarnik_prov_vq_attr a{};
	a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
	ASSERT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
	// The RST to RDY step fails: the start fails and leaves the RQ in RST.
	qorsim_host_fault fault{};
	fault.match_opcode = true;
	fault.opcode = kOpModifyRq;
	fault.status = 3;
	fault.syndrome = 0x1234;
	fault.err = EIO;
	fault.count = 1;
	fault.skip = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &fault), 0);
	a.vattr.state = PLIX_VIRTQ_STATE_RDY;
	EXPECT_EQ(q_->modify(rx, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), -EIO);
	ASSERT_EQ(qorsim_host_clear_faults(host_), 0);
	EXPECT_EQ(rq_state(rx), 0u);
	// Still forced: forcing again does not reach the card.
	uint32_t rqn = 0;
	EXPECT_EQ(q_->rq_set_err(rx, &rqn), 0);
	EXPECT_NE(rqn, 0u);
	EXPECT_EQ(rq_state(rx), 0u);
	q_->destroy(rx);
}

} // namespace
