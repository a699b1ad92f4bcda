// CQs and QPs made by firmware command over user memory and a doorbell page
// (CREATE_CQ, CREATE_QP): the checks of their fields, their teardown, and
// work written into their rings carried by the engine.
#include <stdlib.h>

#include "qorsim/wqe.h"
#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

using namespace qorsim::wqe;

// Page-aligned, zeroed memory registered with the device. A failed allocation and a failed
// registration both leave umem null.
struct Block {
	void *buf = nullptr;
	size_t size = 0;
	struct qor5dv_devx_umem *umem = nullptr;
	Block(struct ibv_context *ctx, size_t len) : size(len)
	{
		if (posix_memalign(&buf, 4096, len) == 0) {
			memset(buf, 0, len);
			umem = qor5dv_devx_umem_reg(ctx, buf, len, IBV_ACCESS_LOCAL_WRITE);
		}
	}
	~Block()
	{
		// Deregistered before the memory is freed, so the registration never refers to freed
		// memory. A test that deregisters by itself has to set umem to null first.
		if (umem) {
			qor5dv_devx_umem_dereg(umem);
		}
		free(buf);
	}
	uint8_t *at(size_t off) { return static_cast<uint8_t *>(buf) + off; }
};

struct Cmd {
	std::vector<uint8_t> in;
	// Offsets are in bits: 0xa0 is bit 160, which is byte 20 of the input.
	void set(uint32_t off, uint32_t w, uint64_t v) { bits_set(in.data(), in.size(), off, w, v); }
};

class DevxObjTest : public VerbsTest {
protected:
	void SetUp() override
	{
		VerbsTest::SetUp();
		if (HasFatalFailure())
			return;
		uar_ = qor5dv_devx_alloc_uar(ctx_, QOR5DV_UAR_ALLOC_TYPE_NC);
		ASSERT_NE(uar_, nullptr) << strerror(errno);
		ASSERT_EQ(qor5dv_devx_query_eqn(ctx_, 0, &eqn_), 0);
		// Commands name a protection domain by its number, so the number is taken out of the verbs
		// object here.
		struct qor5dv_pd pv = {};
		struct qor5dv_obj o = {};
		o.pd.in = pd_;
		o.pd.out = &pv;
		ASSERT_EQ(qor5dv_init_obj(&o, QOR5DV_OBJ_PD), 0);
		pdn_ = pv.pdn;
	}

	void TearDown() override
	{
		// Newest first, so that QPs go before the CQs they complete into. The blocks follow, as
		// memory still in use by an object can't be deregistered, and then the doorbell page.
		for (auto it = objs_.rbegin(); it != objs_.rend(); ++it) {
			EXPECT_EQ(qor5dv_devx_obj_destroy(*it), 0);
		}
		blocks_.clear();
		if (uar_) {
			qor5dv_devx_free_uar(uar_);
		}
		VerbsTest::TearDown();
	}

	// The vector holds pointers, so a returned reference stays valid when later calls make the
	// vector grow.
	Block &block(size_t len)
	{
		blocks_.push_back(std::make_unique<Block>(ctx_, len));
		EXPECT_NE(blocks_.back()->umem, nullptr) << strerror(errno);
		return *blocks_.back();
	}

	// CREATE_CQ as the emulation library builds it: the ring at the block's
	// start, the doorbell record right behind it.
	Cmd cq_cmd(Block &b, uint32_t log_size, uint32_t cqe_size)
	{
		Cmd c;
		c.in = mailbox_in(0x400, 0, 272);
		// Number of entries, not bytes. With log_size 4 the doorbell record lands at 16 * 64 =
		// 1024, or at 2048 for 128-byte entries.
		const uint64_t ring = uint64_t(1) << log_size;
		c.set(0x86, 1, 1);
		c.set(0x88, 3, cqe_size == 128 ? 1 : 0);
		c.set(0x8e, 1, 1);
		c.set(0xa0, 32, b.umem->umem_id);
		c.set(0xe3, 5, log_size);
		c.set(0xe8, 24, uar_->page_id);
		c.set(0x120, 32, eqn_);
		c.set(0x240, 64, ring * cqe_size);
		c.set(0x280, 64, 0);
		c.set(0x2c0, 32, b.umem->umem_id);
		c.set(0x2e0, 1, 1);
		return c;
	}

	// CREATE_QP: receive ring, send ring, then the doorbell record.
	Cmd qp_cmd(Block &b, uint32_t log_rq, uint32_t log_sq, uint32_t rcqn, uint32_t scqn)
	{
		Cmd c;
		c.in = mailbox_in(0x500, 0, 464);
		// Receive entries take 16 bytes and send entries 64, and the sum is rounded up to a
		// multiple of 64. With log_rq 2 and log_sq 3 that is 64 + 512 = 576, where the doorbell
		// record goes.
		const uint64_t len = ((uint64_t(1) << log_rq) * 16 + (uint64_t(1) << log_sq) * 64 + 63) / 64 * 64;
		c.set(0x40, 1, 1);
		c.set(0xc8, 8, 0);
		c.set(0xd2, 1, 1);
		c.set(0xd3, 2, 3);
		c.set(0xe8, 24, pdn_);
		c.set(0x109, 4, log_rq);
		c.set(0x111, 4, log_sq);
		c.set(0x128, 24, uar_->page_id);
		c.set(0x148, 24, 5);
		c.set(0x4a8, 24, scqn);
		c.set(0x5a8, 24, rcqn);
		c.set(0x5c0, 64, len);
		c.set(0x6f0, 8, 0x11);
		c.set(0x6f8, 8, 0x02);
		c.set(0x743, 1, 1);
		// The doorbell record and the rings each name their memory, here the same block, so a
		// refusal case can spoil one without the other.
		c.set(0x7e0, 32, b.umem->umem_id);
		c.set(0x840, 32, b.umem->umem_id);
		c.set(0x860, 1, 1);
		c.set(0x882, 1, 1);
		return c;
	}

	// Creates the object; its number, or 0 with the mailbox left in `m`.
	uint32_t create(const Cmd &c, Mailbox *m = nullptr)
	{
		Mailbox local;
		Mailbox &mb = m ? *m : local;
		mb.in = c.in;
		mb.out.assign(16, 0xee);
		errno = 0;
		struct qor5dv_devx_obj *o = qor5dv_devx_obj_create(ctx_, mb.in.data(), mb.in.size(), mb.out.data(), 16);
		mb.err = errno;
		if (!o)
			return 0;
		// Kept for TearDown, and in order of creation: tests pick handles out of objs_ by
		// position.
		objs_.push_back(o);
		// The number is the low 24 bits of the word at bit 64.
		return uint32_t(mb.get(64, 32)) & 0xffffff;
	}

	struct qor5dv_devx_uar *uar_ = nullptr;
	uint32_t eqn_ = 0, pdn_ = 0;
	std::vector<struct qor5dv_devx_obj *> objs_;
	std::vector<std::unique_ptr<Block>> blocks_;
};

TEST_F(DevxObjTest, TwoQpsInUserMemoryCarryAWriteAndCompleteInTheirCq)
{
	Block &cqb = block(4096);
	Block &rcqb = block(8192);
	/* No entry valid before the card writes it: opcode invalid, owner 1. */
	for (size_t i = 0; i < 16; i++)
		*cqb.at(i * 64 + 63) = 0xf1;
	const uint32_t scqn = create(cq_cmd(cqb, 4, 64));
	const uint32_t rcqn = create(cq_cmd(rcqb, 4, 128));
	ASSERT_NE(scqn, 0u);
	ASSERT_NE(rcqn, 0u);
	Block &qa = block(4096), &qb = block(4096);
	const uint32_t a = create(qp_cmd(qa, 2, 3, rcqn, scqn));
	const uint32_t b = create(qp_cmd(qb, 2, 3, rcqn, scqn));
	ASSERT_NE(a, 0u);
	ASSERT_NE(b, 0u);

	/* Connect them with the state changes, through each object's handle. */
	struct qor5dv_devx_obj *oa = objs_[2], *ob = objs_[3];
	// The two CQs took objs_[0] and objs_[1], so the QPs are at 2 and 3. The remote number goes in
	// with 0x503 only.
	auto modify = [&](struct qor5dv_devx_obj *o, uint16_t op, uint32_t qpn, uint32_t remote) {
		Cmd c;
		c.in = mailbox_in(op, 0, op == 0x50e ? 464 : 272);
		c.set(0x48, 24, qpn);
		if (op == 0x502) {
			c.set(0xd3, 2, 3);
			c.set(0x2a8, 8, 1);
			c.set(0x550, 1, 1);
			c.set(0x551, 1, 1);
		} else if (op == 0x503) {
			c.set(0x100, 3, 3);
			c.set(0x103, 5, 30);
			c.set(0x168, 24, remote);
			c.set(0x180, 1, 1);
		}
		uint8_t out[16];
		return qor5dv_devx_obj_modify(o, c.in.data(), c.in.size(), out, sizeof(out));
	};
	// Both QPs take each step before either takes the next, and the steps must come in this order.
	for (uint16_t op : {0x502, 0x503, 0x504}) {
		ASSERT_EQ(modify(oa, op, a, b), 0) << std::hex << op;
		ASSERT_EQ(modify(ob, op, b, a), 0) << std::hex << op;
	}

	Buf &src = buf(64, kAccessAll, 0x7e);
	Buf &dst = buf(64);
	/* A signalled RDMA write at a's send ring (after its 4 receive entries). */
	uint8_t *w = qa.at(4 * 16);
	put_be32(w, kOpRdmaWrite);
	// The QP number sits above the low byte, which gives the entry's size in units of 16 bytes:
	// control, remote address and data segment make 48 bytes, so 3.
	put_be32(w + 4, a << 8 | 3);
	w[11] = kCtrlCqUpdate;
	put_be64(w + 16, dst.addr());
	put_be32(w + 24, dst.mr->rkey);
	put_be32(w + 32, 64);
	put_be32(w + 36, src.mr->lkey);
	put_be64(w + 40, src.addr());
	// Must agree with the offset qp_cmd put into the command; for these ring sizes both give 576.
	const size_t dbr = (4 * 16 + 8 * 64 + 63) / 64 * 64;
	uint8_t one[4];
	put_be32(one, 1);
	uint32_t v;
	memcpy(&v, one, 4);
	// The send counter is the second word of the record, stored big-endian. The release order
	// makes the work entry visible before the counter that announces it; otherwise the engine
	// could read an unfinished entry.
	__atomic_store_n(reinterpret_cast<uint32_t *>(qa.at(dbr + 4)), v, __ATOMIC_RELEASE);

	// Volatile, because the daemon changes this byte behind the compiler's back. The wait ends
	// when the preset 0xf1 is gone, or after about 5 seconds.
	const volatile uint8_t *op_own = cqb.at(kCqeOpOwn);
	for (int i = 0; i < 5000 && *op_own == 0xf1; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	EXPECT_EQ(*op_own, kCqeReq << 4); /* owner 0 on the first pass */
	// Both QPs complete into this CQ, so the entry has to name a as the one that sent.
	EXPECT_EQ(be32(cqb.at(kCqeOpQpn)) & 0xffffff, a);
	EXPECT_EQ(dst.mem, src.mem);
}

TEST_F(DevxObjTest, UserMemoryAndDoorbellPageStayWhileUsedAndObjectsGoInOrder)
{
	Block &cqb = block(4096);
	const uint32_t cqn = create(cq_cmd(cqb, 4, 128));
	ASSERT_NE(cqn, 0u);
	Block &qb = block(4096);
	ASSERT_NE(create(qp_cmd(qb, 2, 3, cqn, cqn)), 0u);
	// The CQ still uses the block, so it can't be deregistered yet.
	EXPECT_EQ(qor5dv_devx_umem_dereg(cqb.umem), -EBUSY);
	/* DESTROY_CQ while a QP completes into it. */
	Cmd d;
	d.in = mailbox_in(0x401, 0, 16);
	d.set(0x48, 24, cqn);
	uint8_t out[16];
	EXPECT_NE(qor5dv_devx_obj_destroy(objs_[0]), 0);
	// Taken off the list so that TearDown doesn't destroy the same handle again.
	objs_.erase(objs_.begin());
	/* The handle is freed even when the card refuses; the object stays until
	 * its QP is gone, then the general command can take it. */
	EXPECT_EQ(qor5dv_devx_general_cmd(ctx_, d.in.data(), d.in.size(), out, sizeof(out)), -EIO);
	EXPECT_EQ(bits_get(out, 16, 32, 32), 0x401003u);
	// With the first CQ's handle erased, the last one left is the QP. Once it is gone, the same
	// destroy command goes through.
	ASSERT_EQ(qor5dv_devx_obj_destroy(objs_.back()), 0);
	objs_.pop_back();
	EXPECT_EQ(qor5dv_devx_general_cmd(ctx_, d.in.data(), d.in.size(), out, sizeof(out)), 0);
	EXPECT_EQ(qor5dv_devx_umem_dereg(cqb.umem), 0);
	// Keeps the block's destructor from deregistering a second time.
	cqb.umem = nullptr;
}

TEST_F(DevxObjTest, VerbsObjectsAreNotDestroyedByCommand)
{
	struct ibv_cq *c = cq(8);
	Cmd d;
	d.in = mailbox_in(0x401, 0, 16);
	struct qor5dv_cq cv = {};
	struct qor5dv_obj o = {};
	o.cq.in = c;
	o.cq.out = &cv;
	ASSERT_EQ(qor5dv_init_obj(&o, QOR5DV_OBJ_CQ), 0);
	// The CQ was made through verbs and has no command handle, so its number comes from
	// qor5dv_init_obj.
	d.set(0x48, 24, cv.cqn);
	uint8_t out[16];
	EXPECT_EQ(qor5dv_devx_general_cmd(ctx_, d.in.data(), d.in.size(), out, sizeof(out)), -EIO);
	// Not the 0x401003 of a CQ in use: no QP completes into this one, and it is refused for how it
	// was made.
	EXPECT_EQ(bits_get(out, 16, 32, 32), 0x401004u);
}

// One refusal case: spoil changes a command that would otherwise be accepted, so the expected
// status and syndrome belong to that one change.
struct BadCreate {
	const char *name;
	bool qp;
	void (*spoil)(Cmd &c);
	uint8_t status;
	uint32_t syndrome;
};

void PrintTo(const BadCreate &c, std::ostream *os)
{
	*os << c.name;
}

class DevxCreateRefusalTest : public DevxObjTest, public testing::WithParamInterface<BadCreate> {};

TEST_P(DevxCreateRefusalTest, IsRefusedWithItsSyndrome)
{
	const BadCreate &c = GetParam();
	Block &cqb = block(4096);
	uint32_t cqn = 0;
	// A QP command needs a real CQ number, or it would be refused for its CQ before or instead of
	// the spoiled field.
	if (c.qp) {
		cqn = create(cq_cmd(cqb, 4, 128));
		ASSERT_NE(cqn, 0u);
	}
	Block &b = block(4096);
	Cmd cmd = c.qp ? qp_cmd(b, 2, 3, cqn, cqn) : cq_cmd(b, 4, 64);
	c.spoil(cmd);
	Mailbox m;
	EXPECT_EQ(create(cmd, &m), 0u);
	// errno is EIO in every case; the reason is only in the status and syndrome of the output.
	EXPECT_EQ(m.err, EIO);
	EXPECT_EQ(m.status(), c.status);
	EXPECT_EQ(m.syndrome(), c.syndrome) << std::hex << m.syndrome();
}

// The names become test names, so they must be unique and without spaces. CqRingPastTheBlock
// starts a 1024-byte ring at 3584, which ends at 4608 in a 4096-byte block. QpRingsPastTheBlock
// asks for 128 send entries, 64 + 8192 = 8256 bytes, while its doorbell offset stays at 576, so
// only the rings overrun. QpShortInput cuts the input from 464 to 272 bytes and gets a different
// status from the field checks.
INSTANTIATE_TEST_SUITE_P(
	Fields, DevxCreateRefusalTest,
	testing::Values(
		BadCreate{"CqOpMod", false, [](Cmd &c) { c.set(48, 16, 1); }, 0x03, 0x400001},
		BadCreate{"CqCqeSize", false, [](Cmd &c) { c.set(0x88, 3, 2); }, 0x03, 0x400002},
		BadCreate{"CqTooLarge", false, [](Cmd &c) { c.set(0xe3, 5, 17); }, 0x03, 0x400003},
		BadCreate{"CqUarPage", false, [](Cmd &c) { c.set(0xe8, 24, 0xabcd); }, 0x03, 0x400004},
		BadCreate{"CqEqn", false, [](Cmd &c) { c.set(0x120, 32, 0x99); }, 0x03, 0x400005},
		BadCreate{"CqNotInUserMemory", false, [](Cmd &c) { c.set(0x2e0, 1, 0); }, 0x03, 0x400006},
		BadCreate{"CqUmem", false, [](Cmd &c) { c.set(0x2c0, 32, 0x7777); }, 0x03, 0x400007},
		BadCreate{"CqRingPastTheBlock", false, [](Cmd &c) { c.set(0x280, 64, 4096 - 512); }, 0x03, 0x400008},
		BadCreate{"CqDoorbellPastTheBlock", false, [](Cmd &c) { c.set(0x240, 64, 4096); }, 0x03, 0x400009},
		BadCreate{"CqDoorbellElsewhere", false, [](Cmd &c) { c.set(0xa0, 32, 0x7777); }, 0x03, 0x40000a},
		BadCreate{"QpOpMod", true, [](Cmd &c) { c.set(48, 16, 2); }, 0x03, 0x500001},
		BadCreate{"QpNotRc", true, [](Cmd &c) { c.set(0xc8, 8, 1); }, 0x03, 0x500002},
		BadCreate{"QpPmState", true, [](Cmd &c) { c.set(0xd3, 2, 2); }, 0x03, 0x500003},
		BadCreate{"QpPd", true, [](Cmd &c) { c.set(0xe8, 24, 0xfffff); }, 0x03, 0x500004},
		BadCreate{"QpRqType", true, [](Cmd &c) { c.set(0x625, 3, 1); }, 0x03, 0x500005},
		BadCreate{"QpReceiveCq", true, [](Cmd &c) { c.set(0x5a8, 24, 0xfffff); }, 0x03, 0x500006},
		BadCreate{"QpSendCq", true, [](Cmd &c) { c.set(0x4a8, 24, 0xfffff); }, 0x03, 0x500007},
		BadCreate{"QpUarPage", true, [](Cmd &c) { c.set(0x128, 24, 0xabcd); }, 0x03, 0x500008},
		BadCreate{"QpDoorbellElsewhere", true, [](Cmd &c) { c.set(0x7e0, 32, 0x7777); }, 0x03, 0x50000a},
		BadCreate{"QpDoorbellUnaligned", true, [](Cmd &c) { c.set(0x5c0, 64, 3); }, 0x03, 0x50000b},
		BadCreate{"QpUmem", true, [](Cmd &c) { c.set(0x840, 32, 0x7777); }, 0x03, 0x50000c},
		BadCreate{"QpRingsPastTheBlock", true, [](Cmd &c) { c.set(0x111, 4, 7); }, 0x03, 0x50000d},
		BadCreate{"QpCsReq", true, [](Cmd &c) { c.set(0x6f0, 8, 0x22); }, 0x03, 0x50000e},
		BadCreate{"QpCsRes", true, [](Cmd &c) { c.set(0x6f8, 8, 0x01); }, 0x03, 0x50000f},
		BadCreate{"QpShortInput", true, [](Cmd &c) { c.in.resize(272); }, 0x50, 0x0b0002}),
	[](const testing::TestParamInfo<BadCreate> &i) { return i.param.name; });

} // namespace
} // namespace qorsim_test
