// Memory keys, verbs registrations, user memory and doorbell pages against
// the daemon: what the card accepts, what it refuses (status and syndrome of
// each check) and what a key reaches, seen through the host's test DMA.
#include <infiniband/verbs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <numeric>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

// Drives a simulated card through key creation, verbs registration, user memory, doorbell pages
// and host memory, and judges each by the returned status and by what a test DMA can then reach.
// For keys, crossing_in() and klm_in() build mailboxes the card accepts, create() sends them and
// leaves the status and syndrome in out_, and dma() uses the resulting key. A crossing key must
// exist before a KLM key can list it. Objects made on the way gather in objs_, which TearDown
// destroys before it releases the protection domain.
constexpr uint16_t kOpCreateMkey = 0x200;
constexpr uint16_t kOpDestroyMkey = 0x202;
constexpr uint16_t kObjVirtioNetDev = 0x15;
constexpr uint16_t kManagerVhca = 0; // qor5_0
constexpr uint16_t kPf0 = 16;
constexpr uint8_t kBadParam = 0x03;
constexpr uint8_t kBadInputLen = 0x50;

class MkeyTest : public SimTest {
protected:
	explicit MkeyTest(std::string config = zarnik_test::qorsim_config()) : SimTest(std::move(config)) {}

	void SetUp() override
	{
		// The base set-up comes first because the protection domain is allocated on ctx_. A failed
		// ASSERT leaves this method early, yet googletest still runs TearDown, so host_ and pd_
		// may be null there.
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr);
	}
	void TearDown() override
	{
		// Objects go before the protection domain, since the keys among them were created with its
		// handle. A test that destroys one itself must also take it out of objs_.
		for (auto *o : objs_)
			qor5dv_devx_obj_destroy(o);
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		SimTest::TearDown();
	}

	// The crossed key the function's device emulation object reports.
	uint32_t crossed_key(uint16_t vhca)
	{
		// Creates an emulation object for `vhca`, then queries it, because the key is read from
		// the query's output and not from the create's. Both mailboxes are 144 bytes: 16 of
		// header, then the object from bit 128. The object stays in objs_ until TearDown, so its
		// key can be used by a later create().
		std::vector<uint8_t> in = mailbox_in(kOpCreateGeneralObject, kObjVirtioNetDev, 144);
		bits_set(in.data(), in.size(), 128 + 80, 16, vhca);
		bits_set(in.data(), in.size(), 128 + 96, 1, 1); /* enabled */
		bits_set(in.data(), in.size(), 128 + 97, 1, 1); /* resources on the manager */
		std::vector<uint8_t> out(16);
		qor5dv_devx_obj *dev = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
		EXPECT_NE(dev, nullptr) << std::hex << bits_get(out.data(), 16, 32, 32);
		if (!dev)
			return 0;
		objs_.push_back(dev);
		std::vector<uint8_t> q = mailbox_in(kOpQueryGeneralObject, kObjVirtioNetDev, 144);
		bits_set(q.data(), q.size(), 64, 32, bits_get(out.data(), 16, 64, 32));
		bits_set(q.data(), q.size(), 128 + 80, 16, vhca);
		std::vector<uint8_t> qout(144);
		EXPECT_EQ(qor5dv_devx_obj_query(dev, q.data(), q.size(), qout.data(), qout.size()), 0);
		return uint32_t(bits_get(qout.data(), qout.size(), 128 + 192, 32));
	}

	// A valid crossing-key mailbox for PF0.
	std::vector<uint8_t> crossing_in()
	{
		// Callers send this as it is or overwrite fields for a variant. Each call also makes
		// another emulation object, which enters objs_ ahead of the caller's key. The access mode
		// is split over two fields: 1 at bit 131 with 2 at bit 150 means crossing, where a KLM key
		// has 0 and 2. Bit 224 makes the key cover the whole address space, so no start or length
		// is filled in.
		std::vector<uint8_t> in(272, 0);
		auto set = [&](uint32_t off, uint32_t w, uint64_t v) { bits_set(in.data(), in.size(), off, w, v); };
		set(0, 16, kOpCreateMkey);
		set(131, 3, 1);
		set(150, 2, 2);
		for (uint32_t b = 145; b <= 149; b++)
			set(b, 1, 1);
		set(160, 24, 0xffffff);
		set(184, 8, 0x42);
		set(224, 1, 1);
		set(232, 24, pd_->handle);
		set(512, 16, kPf0);
		set(544, 32, crossed_key(kPf0));
		return in;
	}

	// A valid KLM-key mailbox over `keys` (64 bytes each, from address 0).
	std::vector<uint8_t> klm_in(const std::vector<uint32_t> &keys, size_t padded)
	{
		// `padded` is the number of 16-byte entries the mailbox has room for and must be no less
		// than keys.size(). Three keys with room for four take 272 + 64 = 336 bytes, while bit 768
		// still says three. The key starts at 0x4000, so three entries cover 0x4000 to 0x40bf.
		std::vector<uint8_t> in(272 + 16 * padded, 0);
		auto set = [&](uint32_t off, uint32_t w, uint64_t v) { bits_set(in.data(), in.size(), off, w, v); };
		set(0, 16, kOpCreateMkey);
		set(150, 2, 2);
		for (uint32_t b = 144; b <= 149; b++)
			set(b, 1, b != 145);
		set(160, 24, 0xffffff);
		set(184, 8, 0x42);
		set(232, 24, pd_->handle);
		set(256, 64, 0x4000);
		set(320, 64, 64 * keys.size());
		set(544, 32, 128);
		set(768, 32, keys.size());
		for (size_t i = 0; i < keys.size(); i++) {
			const uint32_t at = uint32_t(272 * 8 + i * 128);
			set(at, 32, 64);
			set(at + 32, 32, keys[i]);
			set(at + 64, 64, 0x10000000 + 64 * i);
		}
		return in;
	}

	// Creates a key object; 0 on failure (status and syndrome in out_).
	uint32_t create(const std::vector<uint8_t> &in)
	{
		// The 0xee fill keeps a status or syndrome that the call did not write from reading as 0,
		// which would look like success.
		out_.assign(16, 0xee);
		qor5dv_devx_obj *o = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out_.data(), out_.size());
		if (!o)
			return 0;
		objs_.push_back(o);
		// The card returns a 24-bit index; the low byte is the 0x42 both mailbox helpers put at
		// bit 184. Index 0x001234 gives key 0x00123442. That byte is not zero, so a created key
		// cannot be mistaken for the 0 that means failure.
		return uint32_t(bits_get(out_.data(), 16, 72, 24)) << 8 | 0x42;
	}
	uint32_t syndrome() const { return uint32_t(bits_get(out_.data(), out_.size(), 32, 32)); }

	int dma(uint16_t vhca, uint32_t mkey, uint64_t addr, void *buf, size_t len,
		uint8_t op = QORSIM_HOST_DMA_LOCAL_READ)
	{
		// QORSIM_HOST_ANY_PD asks for no particular protection domain, so the verbs test builds
		// its own request to try a wrong one.
		qorsim_host_dma_req d = {vhca, op, mkey, addr, QORSIM_HOST_ANY_PD};
		return qorsim_host_dma(host_, &d, buf, len);
	}

	qorsim_host *host_ = nullptr;
	ibv_pd *pd_ = nullptr;
	std::vector<qor5dv_devx_obj *> objs_;
	std::vector<uint8_t> out_;
};

TEST_F(MkeyTest, CrossingKeyReachesTheFunctionsHostMemory)
{
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 8192, &gpa), 0);
	// Written at offset 4000, the 300 bytes put 96 in the first page and 204 in the second, so the
	// read must carry on over a page boundary.
	std::vector<uint8_t> pattern(300);
	std::iota(pattern.begin(), pattern.end(), 7);
	ASSERT_EQ(qorsim_host_mem_write(host_, kPf0, gpa + 4000, pattern.data(), pattern.size()), 0);

	const uint32_t key = create(crossing_in());
	ASSERT_NE(key, 0u) << std::hex << syndrome();
	std::vector<uint8_t> got(pattern.size());
	ASSERT_EQ(dma(kManagerVhca, key, gpa + 4000, got.data(), got.size()), 0);
	EXPECT_EQ(got, pattern);

	const uint8_t w[2] = {0xab, 0xcd};
	ASSERT_EQ(dma(kManagerVhca, key, gpa + 8190, (void *)w, 2, QORSIM_HOST_DMA_REMOTE_WRITE), 0);
	uint8_t back[2] = {};
	ASSERT_EQ(qorsim_host_mem_read(host_, kPf0, gpa + 8190, back, 2), 0);
	EXPECT_EQ(back[0], 0xab);
	EXPECT_EQ(back[1], 0xcd);

	/* Another device has no such key; the page after the region is not there. */
	EXPECT_EQ(dma(1, key, gpa, got.data(), 1), -EINVAL);
	EXPECT_EQ(dma(kManagerVhca, key, gpa + 8190, got.data(), 3), -EFAULT);
	/* Destroyed, the key translates nothing. */
	ASSERT_EQ(qor5dv_devx_obj_destroy(objs_.back()), 0);
	// Taken out so TearDown does not destroy it again. It is the last element because
	// crossing_in() adds its emulation object before create() adds the key.
	objs_.pop_back();
	EXPECT_EQ(dma(kManagerVhca, key, gpa, got.data(), 1), -EINVAL);
}

TEST_F(MkeyTest, CrossingKeyIntoARemovedFunctionTranslatesNothing)
{
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 1), 0);
	qorsim_host_function fns[16];
	size_t n = 0;
	ASSERT_EQ(qorsim_host_list_functions(host_, fns, 16, &n), 0);
	uint16_t vf = 0;
	for (size_t i = 0; i < n && i < 16; i++)
		if (fns[i].parent_vhca_id == kPf0)
			vf = fns[i].vhca_id;
	ASSERT_NE(vf, 0);
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, vf, 4096, &gpa), 0);
	// The mailbox comes filled for PF0, so the target and its crossed key are both replaced. They
	// must change together: a wrong crossed key is refused with 0x20000d.
	std::vector<uint8_t> in = crossing_in();
	bits_set(in.data(), in.size(), 512, 16, vf);
	bits_set(in.data(), in.size(), 544, 32, crossed_key(vf));
	const uint32_t key = create(in);
	ASSERT_NE(key, 0u) << std::hex << syndrome();
	uint8_t b;
	EXPECT_EQ(dma(kManagerVhca, key, gpa, &b, 1), 0);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 0), 0);
	// The key itself still exists, so the error is -ENODEV for its missing target and not the
	// -EINVAL a destroyed key gives.
	EXPECT_EQ(dma(kManagerVhca, key, gpa, &b, 1), -ENODEV);
	EXPECT_EQ(qorsim_host_mem_read(host_, vf, gpa, &b, 1), -ENODEV);
}

TEST_F(MkeyTest, KlmKeyGathersThroughTheCrossingKey)
{
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 4096, &gpa), 0);
	ASSERT_EQ(gpa, 0x10000000u); /* klm_in() points there */
	std::vector<uint8_t> host(4096);
	std::iota(host.begin(), host.end(), 0);
	ASSERT_EQ(qorsim_host_mem_write(host_, kPf0, gpa, host.data(), host.size()), 0);
	const uint32_t cross = create(crossing_in());
	ASSERT_NE(cross, 0u);
	/* Three entries of 64 bytes in reverse host order. */
	std::vector<uint8_t> in = klm_in({cross, cross, cross}, 4);
	// Replaces the addresses klm_in() filled in: entry 0 points at gpa + 128, entry 1 at gpa + 64
	// and entry 2 at gpa.
	for (int i = 0; i < 3; i++)
		bits_set(in.data(), in.size(), 272 * 8 + i * 128 + 64, 64, gpa + 64 * (2 - i));
	const uint32_t key = create(in);
	ASSERT_NE(key, 0u) << std::hex << syndrome();
	std::vector<uint8_t> got(192);
	ASSERT_EQ(dma(kManagerVhca, key, 0x4000, got.data(), got.size()), 0);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(got[size_t(64 * i)], uint8_t(64 * (2 - i))) << i;
	// Offset 191 is the key's last byte, so the second byte read falls outside its range. That is
	// -ERANGE, while the crossing key's missing page gave -EFAULT.
	EXPECT_EQ(dma(kManagerVhca, key, 0x4000 + 191, got.data(), 2), -ERANGE);
}

// One refused mailbox: an accepted base, a mutation of it, and the answer the card must give to
// that mutation.
struct Refusal {
	const char *name;
	bool klm; // mutate the KLM mailbox, else the crossing one
	std::function<void(std::vector<uint8_t> &)> mutate;
	uint8_t status;
	uint32_t syndrome;
};

TEST_F(MkeyTest, CreateMkeyChecksEveryField)
{
	auto at = [](uint32_t off, uint32_t w, uint64_t v) {
		return [=](std::vector<uint8_t> &in) { bits_set(in.data(), in.size(), off, w, v); };
	};
	// Some rows also fix the order of the checks. A count of 129 exceeds both the capacity of 128
	// and the four entries sent, and must give the capacity's 0x200010; a count of 5 breaks only
	// the second rule and gives 0x200011. A range of 193 is one byte more than three entries of 64
	// cover.
	const std::vector<Refusal> cases = {
		{"op_mod", false, at(48, 16, 1), kBadParam, 0x200001},
		{"reserved header bit", false, at(100, 1, 1), kBadParam, 0x200002},
		{"reserved context bit", false, at(130, 1, 1), kBadParam, 0x200002},
		{"reserved after the context", false, at(700, 1, 1), kBadParam, 0x200002},
		{"another PD", false, at(232, 24, 0xabcde), kBadParam, 0x200003},
		{"bound to a QP", false, at(160, 24, 5), kBadParam, 0x200004},
		{"MTT access mode", false,
		 [](std::vector<uint8_t> &in) {
			 bits_set(in.data(), in.size(), 131, 3, 0);
			 bits_set(in.data(), in.size(), 150, 2, 1);
		 },
		 kBadParam, 0x200005},
		{"PA without a tunnel", false,
		 [](std::vector<uint8_t> &in) {
			 bits_set(in.data(), in.size(), 131, 3, 0);
			 bits_set(in.data(), in.size(), 150, 2, 0);
		 },
		 kBadParam, 0x20001b},
		{"relaxed write", false, at(141, 1, 1), kBadParam, 0x200006},
		{"relaxed read", false, at(601, 1, 1), kBadParam, 0x200007},
		{"crypto", false, at(611, 2, 1), kBadParam, 0x200008},
		{"signature", false, at(225, 1, 1), kBadParam, 0x200009},
		{"free crossing key", false, at(129, 1, 1), kBadParam, 0x20000a},
		{"unknown function", false, at(512, 16, 0x777), kBadParam, 0x20000c},
		{"wrong crossed key", false, at(544, 32, 0x1234), kBadParam, 0x20000d},
		{"empty range", false, at(224, 1, 0), kBadParam, 0x20000e},
		{"crossing with entries", false, at(768, 32, 1), kBadParam, 0x20000f},
		{"list larger than the key", true, at(768, 32, 129), kBadParam, 0x200010},
		{"no list capacity", true, at(544, 32, 0), kBadParam, 0x200010},
		{"input shorter than the list", true, at(768, 32, 5), kBadInputLen, 0x200011},
		{"free key with entries", true, at(129, 1, 1), kBadParam, 0x200012},
		{"whole-space indirect key", true, at(224, 1, 1), kBadParam, 0x200013},
		{"entity below a page", true,
		 [](std::vector<uint8_t> &in) {
			 // The low mode goes from 2 to 3 because an entity size on a KLM key is refused on its
			 // own account, with 0x200015.
			 bits_set(in.data(), in.size(), 150, 2, 3);
			 bits_set(in.data(), in.size(), 603, 5, 11);
		 },
		 kBadParam, 0x200014},
		{"entity size on a KLM key", true, at(603, 5, 12), kBadParam, 0x200015},
		{"zero byte count", true, at(272 * 8, 32, 0), kBadParam, 0x200016},
		{"entry key unknown", true, at(272 * 8 + 32, 32, 0x999942), kBadParam, 0x200017},
		{"entries shorter than the range", true, at(320, 64, 64 * 3 + 1), kBadParam, 0x200018},
		{"crossing target on a KLM key", true, at(512, 16, kPf0), kBadParam, 0x200019},
	};
	// A live crossing key comes first, because the KLM mailbox lists it; an unknown key there
	// would give 0x200017 and hide the check under test.
	const uint32_t cross = create(crossing_in());
	ASSERT_NE(cross, 0u) << std::hex << syndrome();
	const std::vector<uint8_t> base_cross = crossing_in();
	const std::vector<uint8_t> base_klm = klm_in({cross, cross, cross}, 4);
	// The unchanged mailbox must be accepted, or the refusals below would prove nothing. This test
	// allocates no host memory, so creation must not depend on memory behind the entries'
	// addresses.
	ASSERT_NE(create(base_klm), 0u) << std::hex << syndrome();
	for (const auto &c : cases) {
		std::vector<uint8_t> in = c.klm ? base_klm : base_cross;
		c.mutate(in);
		EXPECT_EQ(create(in), 0u) << c.name;
		EXPECT_EQ(out_[0], c.status) << c.name;
		EXPECT_EQ(syndrome(), c.syndrome) << c.name << std::hex << " got 0x" << syndrome();
	}
}

// A card whose functions cannot cross into other functions' memory refuses
// crossing keys (the manager still makes the emulation object).
class MkeyNoCrossingTest : public MkeyTest {
protected:
	MkeyNoCrossingTest()
		: MkeyTest(zarnik_test::qorsim_config(R"({"capabilities": {"general": {"crossing_vhca_mkey": 0}}})"))
	{
	}
};

TEST_F(MkeyNoCrossingTest, CrossingKeyNeedsTheCapability)
{
	EXPECT_EQ(create(crossing_in()), 0u);
	EXPECT_EQ(out_[0], kBadParam);
	EXPECT_EQ(syndrome(), 0x20000bu) << std::hex << syndrome();
}

// A card that does relaxed ordering both ways takes keys that ask for it (the
// sample card above refuses them).
class MkeyRelaxedTest : public MkeyTest {
protected:
	MkeyRelaxedTest()
		: MkeyTest(zarnik_test::qorsim_config(
			  R"({"capabilities": {"general": {"relaxed_ordering_write": 1, "relaxed_ordering_read": 1}}})"))
	{
	}
};

TEST_F(MkeyRelaxedTest, RelaxedOrderingFollowsTheCapabilities)
{
	std::vector<uint8_t> in = crossing_in();
	bits_set(in.data(), in.size(), 141, 1, 1);
	bits_set(in.data(), in.size(), 601, 1, 1);
	EXPECT_NE(create(in), 0u) << std::hex << syndrome();
}

TEST_F(MkeyTest, DestroyMkeyNamesAKeyOfTheCaller)
{
	std::vector<uint8_t> in = mailbox_in(kOpDestroyMkey, 0, 16);
	bits_set(in.data(), in.size(), 72, 24, 0x7777);
	Mailbox m = cmd(in, 16);
	EXPECT_EQ(m.status(), kBadParam);
	EXPECT_EQ(m.syndrome(), 0x202002u);
	in = mailbox_in(kOpDestroyMkey, 1, 16);
	m = cmd(in, 16);
	EXPECT_EQ(m.syndrome(), 0x202001u);
}

TEST_F(MkeyTest, VerbsRegistrationIsReadInThisProcess)
{
	std::vector<uint8_t> buf(10000);
	std::iota(buf.begin(), buf.end(), 3);
	// The card address 0x100000 is unrelated to the buffer's own, so DMA must translate: 0x100000
	// + 9992 is buf[9992], and eight bytes from there end exactly at 10000.
	ibv_mr *mr = ibv_reg_mr_iova2(pd_, buf.data(), buf.size(), 0x100000,
				      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_REMOTE_WRITE);
	ASSERT_NE(mr, nullptr) << strerror(errno);
	EXPECT_EQ(mr->lkey, mr->rkey);
	uint8_t got[8];
	ASSERT_EQ(dma(kManagerVhca, mr->lkey, 0x100000 + 9992, got, 8, QORSIM_HOST_DMA_REMOTE_READ), 0);
	EXPECT_EQ(memcmp(got, buf.data() + 9992, 8), 0);
	const uint8_t w[3] = {1, 2, 3};
	ASSERT_EQ(dma(kManagerVhca, mr->lkey, 0x100000, (void *)w, 3, QORSIM_HOST_DMA_REMOTE_WRITE), 0);
	// buf[2] held 3 + 2 = 5 before, so a 3 here shows that the card wrote into this process's
	// buffer.
	EXPECT_EQ(buf[2], 3);
	qorsim_host_dma_req pd_check = {kManagerVhca, QORSIM_HOST_DMA_LOCAL_READ, mr->lkey, 0x100000, pd_->handle + 1};
	EXPECT_EQ(qorsim_host_dma(host_, &pd_check, got, 1), -EPERM);
	EXPECT_EQ(dma(kManagerVhca, mr->lkey, 0x100000 + 9999, got, 2), -ERANGE);
	const uint32_t key = mr->lkey;
	ASSERT_EQ(ibv_dereg_mr(mr), 0);
	EXPECT_EQ(dma(kManagerVhca, key, 0x100000, got, 1), -EINVAL);

	/* Read-only for the card. */
	mr = ibv_reg_mr(pd_, buf.data(), 64, 0);
	ASSERT_NE(mr, nullptr);
	EXPECT_EQ(dma(kManagerVhca, mr->lkey, uintptr_t(buf.data()), (void *)w, 1, QORSIM_HOST_DMA_LOCAL_WRITE),
		  -EACCES);
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
}

TEST_F(MkeyTest, VerbsRegistrationRefusals)
{
	std::vector<uint8_t> buf(64);
	void *unmapped = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(unmapped, MAP_FAILED);
	munmap(unmapped, 4096);
	struct {
		const char *what;
		void *addr;
		size_t len;
		int access;
		int err;
	} cases[] = {
		{"zero length", buf.data(), 0, 0, EINVAL},
		{"remote write without local write", buf.data(), 64, IBV_ACCESS_REMOTE_WRITE, EINVAL},
		{"unknown access flag", buf.data(), 64, 0x200, EINVAL},
		{"unmapped memory", unmapped, 4096, IBV_ACCESS_LOCAL_WRITE, EFAULT},
	};
	for (const auto &c : cases) {
		// Cleared so that a value left by an earlier row cannot pass for this one's.
		errno = 0;
		EXPECT_EQ(ibv_reg_mr_iova2(pd_, c.addr, c.len, uintptr_t(c.addr), unsigned(c.access)), nullptr) << c.what;
		EXPECT_EQ(errno, c.err) << c.what;
	}
}

TEST_F(MkeyTest, UserMemoryRegistration)
{
	void *page = nullptr;
	ASSERT_EQ(posix_memalign(&page, 4096, 8192), 0);
	qor5dv_devx_umem *u = qor5dv_devx_umem_reg(ctx_, page, 8192, 1);
	ASSERT_NE(u, nullptr) << strerror(errno);
	EXPECT_NE(u->umem_id, 0u);
	qor5dv_devx_umem *u2 = qor5dv_devx_umem_reg(ctx_, page, 4096, 1);
	ASSERT_NE(u2, nullptr);
	EXPECT_NE(u2->umem_id, u->umem_id);
	EXPECT_EQ(qor5dv_devx_umem_dereg(u), 0);
	EXPECT_EQ(qor5dv_devx_umem_dereg(u2), 0);

	void *gone = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(gone, 4096);
	errno = 0;
	EXPECT_EQ(qor5dv_devx_umem_reg(ctx_, gone, 4096, 1), nullptr);
	EXPECT_EQ(errno, EFAULT);
	EXPECT_EQ(qor5dv_devx_umem_reg(ctx_, page, 0, 1), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(qor5dv_devx_umem_reg(ctx_, page, 4096, 0x100), nullptr);
	EXPECT_EQ(errno, EINVAL);
	free(page);
}

TEST_F(MkeyTest, DoorbellPages)
{
	qor5dv_devx_uar *nc = qor5dv_devx_alloc_uar(ctx_, QOR5DV_UAR_ALLOC_TYPE_NC);
	ASSERT_NE(nc, nullptr) << strerror(errno);
	qor5dv_devx_uar *wc = qor5dv_devx_alloc_uar(ctx_, QOR5DV_UAR_ALLOC_TYPE_WC);
	ASSERT_NE(wc, nullptr);
	EXPECT_NE(nc->page_id, wc->page_id);
	EXPECT_EQ(static_cast<uint8_t *>(nc->reg_addr) - static_cast<uint8_t *>(nc->base_addr), 0x800);
	// Index 4 of 64-bit words is byte 32. The compiler may not drop a volatile store, so a page
	// that is not writable would crash the test here.
	static_cast<volatile uint64_t *>(nc->base_addr)[4] = 1; /* the CQ arm doorbell: mapped and writable */
	qor5dv_devx_free_uar(nc);
	qor5dv_devx_free_uar(wc);

	errno = 0;
	EXPECT_EQ(qor5dv_devx_alloc_uar(ctx_, 2), nullptr);
	EXPECT_EQ(errno, EINVAL);
	qorsim_host_fault f = {};
	// The fault hits one command of this opcode and is then used up: the next allocation fails and
	// the one after it succeeds. ENOMEM also differs from the EINVAL the call above left in errno.
	f.match_opcode = true;
	f.opcode = 0x802;
	f.status = kBadParam;
	f.err = ENOMEM;
	f.count = 1;
	ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	EXPECT_EQ(qor5dv_devx_alloc_uar(ctx_, QOR5DV_UAR_ALLOC_TYPE_NC), nullptr);
	EXPECT_EQ(errno, ENOMEM);
	wc = qor5dv_devx_alloc_uar(ctx_, QOR5DV_UAR_ALLOC_TYPE_NC);
	ASSERT_NE(wc, nullptr);
	qor5dv_devx_free_uar(wc);
}

TEST_F(MkeyTest, HostMemoryChecks)
{
	uint64_t a = 0, b = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 100, &a), 0);
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 4096, &b), 0);
	EXPECT_EQ(a % 4096, 0u);
	EXPECT_GE(b, a + 8192); /* one page for 100 bytes, then an unmapped page */
	uint8_t x[8] = {};
	// Four of the bytes lie in the page at `a` and four in the gap after it, so the read must fail
	// as a whole.
	EXPECT_EQ(qorsim_host_mem_read(host_, kPf0, a + 4092, x, 8), -EFAULT);
	EXPECT_EQ(qorsim_host_mem_write(host_, kPf0, b, x, 8), 0);
	EXPECT_EQ(qorsim_host_mem_alloc(host_, 0x777, 4096, &a), -ENODEV);
	EXPECT_EQ(qorsim_host_mem_alloc(host_, kPf0, 0, &a), -EINVAL);
	EXPECT_EQ(qorsim_host_mem_alloc(host_, kPf0, 512ull << 20, &a), -EINVAL);
	EXPECT_EQ(qorsim_host_mem_free(host_, kPf0, b + 4096), -EINVAL);
	EXPECT_EQ(qorsim_host_mem_free(host_, kPf0, b), 0);
	EXPECT_EQ(qorsim_host_mem_read(host_, kPf0, b, x, 8), -EFAULT);
}

} // namespace
} // namespace qorsim_test
