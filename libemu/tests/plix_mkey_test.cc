// Memory keys, registrations, user memory and doorbell pages against a
// qorsimd of each test's own. The firmware recorder keeps the mailboxes, so
// they are checked byte by byte; the test's own definitions of the doorbell
// page, user memory and registration calls count them on their way to the
// stand-in library. What a key reaches is checked through the card's own DMA.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_context.h"
#include "plix/plix_device.h"
#include "plix/plix_mkey.h"
#include "plix/plix_uar.h"
#include "plix/plix_umem.h"
#include "qorsim/bits.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/syslog_capture.h"

namespace {

// Exercises the library's memory objects on a simulated card, from the mailbox that creates a key
// to the host bytes the key reaches. Five exported functions defined here note each call in
// g_calls under its mutex and forward it to the real symbol. PlixMemTest opens the manager,
// allocates a protection domain and then clears the counts, so a test sees its own calls;
// last_create() and field() read the recorded command back, and dma() uses the key. TearDown()
// closes device, domain and manager in that order and expects the doorbell list to be empty, so a
// test must put back every page it takes.
struct Calls {
	std::mutex mu;
	std::vector<uint32_t> uar_allocs; // types asked for
	int uar_frees = 0;
	int umem_regs = 0, umem_deregs = 0;
	// Access flags of each registration, in call order.
	std::vector<unsigned> mr_access;

	void clear()
	{
		std::lock_guard<std::mutex> lk(mu);
		// The firmware records are dropped together with the counts, so both describe the same
		// stretch of a test.
		zarnik_test::fw_clear();
		uar_allocs.clear();
		uar_frees = 0;
		umem_regs = umem_deregs = 0;
		mr_access.clear();
	}
};

Calls g_calls;

template <typename Fn>
Fn next(const char *name, const char *version)
{
	// RTLD_NEXT searches the objects after this one, so it skips the definitions below and finds
	// the library's. An ordinary lookup could return the function defined here, which would then
	// call itself.
	void *p = dlvsym(RTLD_NEXT, name, version);
	if (!p)
		abort();
	return reinterpret_cast<Fn>(p);
}

} // namespace

extern "C" {

// The name, C linkage and signature must match the library's declaration, or the library's calls
// would not arrive here.
struct qor5dv_devx_uar *qor5dv_devx_alloc_uar(struct ibv_context *context, uint32_t flags)
{
	using fn_t = qor5dv_devx_uar *(*)(ibv_context *, uint32_t);
	// Looked up once, on the first call. Initialisation of a function's static is thread-safe,
	// which the test with concurrent users depends on.
	static const fn_t real = next<fn_t>("qor5dv_devx_alloc_uar", "QOR5_1.0");
	{
		std::lock_guard<std::mutex> lk(g_calls.mu);
		// Noted before the real call, so a refused attempt is listed too; the fallback test needs
		// to see both types.
		g_calls.uar_allocs.push_back(flags);
	}
	return real(context, flags);
}

void qor5dv_devx_free_uar(struct qor5dv_devx_uar *uar)
{
	using fn_t = void (*)(qor5dv_devx_uar *);
	static const fn_t real = next<fn_t>("qor5dv_devx_free_uar", "QOR5_1.0");
	{
		std::lock_guard<std::mutex> lk(g_calls.mu);
		// The lock covers just the count and is released before the real call, so the library is
		// not entered with it held.
		g_calls.uar_frees++;
	}
	real(uar);
}

struct qor5dv_devx_umem *qor5dv_devx_umem_reg(struct ibv_context *context, void *addr, size_t size, uint32_t access)
{
	using fn_t = qor5dv_devx_umem *(*)(ibv_context *, void *, size_t, uint32_t);
	static const fn_t real = next<fn_t>("qor5dv_devx_umem_reg", "QOR5_1.0");
	{
		std::lock_guard<std::mutex> lk(g_calls.mu);
		g_calls.umem_regs++;
	}
	return real(context, addr, size, access);
}

int qor5dv_devx_umem_dereg(struct qor5dv_devx_umem *umem)
{
	using fn_t = int (*)(qor5dv_devx_umem *);
	static const fn_t real = next<fn_t>("qor5dv_devx_umem_dereg", "QOR5_1.0");
	{
		std::lock_guard<std::mutex> lk(g_calls.mu);
		g_calls.umem_deregs++;
	}
	return real(umem);
}

struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	using fn_t = ibv_mr *(*)(ibv_pd *, void *, size_t, uint64_t, unsigned int);
	static const fn_t real = next<fn_t>("ibv_reg_mr_iova2", "IBVERBS_1.8");
	{
		std::lock_guard<std::mutex> lk(g_calls.mu);
		// Keeps the flags exactly as the library passed them, which is what the relaxed-ordering
		// cases compare.
		g_calls.mr_access.push_back(access);
	}
	return real(pd, addr, length, iova, access);
}

} // extern "C"

namespace {

constexpr uint16_t kManagerVhca = 0; // qor5_0 of the sample card
constexpr int kPf0VhcaId = 16;

// A mailbox field, read with the simulator's accessor (0 outside the mailbox).
uint64_t field(const std::vector<uint8_t> &in, size_t off, unsigned width)
{
	return qorsim::bits_get(in.data(), in.size(), uint32_t(off), width);
}

struct Field {
	const char *name;
	// Offset in bits from the top bit of byte 0, as in the mailbox accessors.
	size_t off;
	unsigned width;
	uint64_t value;
};

// Every listed field has its value and every other bit of the first
// `limit` bits is zero.
void expect_fields(const std::vector<uint8_t> &in, const std::vector<Field> &fields, size_t limit)
{
	// Marks the bits that belong to a listed field; the second loop requires the rest to be zero.
	std::vector<bool> covered(limit, false);
	for (const auto &f : fields) {
		EXPECT_EQ(field(in, f.off, f.width), f.value) << f.name;
		// A field may reach past the limit, so the bound also keeps the index inside the vector.
		for (size_t b = f.off; b < f.off + f.width && b < limit; b++)
			covered[b] = true;
	}
	for (size_t b = 0; b < limit; b++)
		if (!covered[b]) {
			EXPECT_EQ(field(in, b, 1), 0u) << "stray bit " << b;
		}
}

class PlixMemTest : public zarnik_test::EmuCardTest {
protected:
	// The configuration goes to the base constructor, so a derived fixture can choose the card's
	// capabilities before SetUp() runs.
	explicit PlixMemTest(std::string config = zarnik_test::qorsim_config()) : EmuCardTest(std::move(config)) {}

	void SetUp() override
	{
		EmuCardTest::SetUp();
		pd_ = ibv_alloc_pd(sctx_->context);
		ASSERT_NE(pd_, nullptr);
		// Done last, so the commands sent while opening the manager and allocating the domain are
		// not counted.
		g_calls.clear();
	}
	void TearDown() override
	{
		if (sdev_)
			plix_close_device(sdev_);
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		card_.close_manager();
		EXPECT_TRUE(LIST_EMPTY(&plix_uar_list));
	}

	// The device is kept in sdev_ for TearDown() to close. A second call in one test would
	// overwrite that pointer and leave the first device open.
	plix_device *open_pf0()
	{
		plix_device_attr attr = {};
		attr.type = PLIX_VIRTIO_NET_PF;
		attr.pf_id = 0;
		sdev_ = plix_open_device(sctx_, &attr);
		EXPECT_NE(sdev_, nullptr) << strerror(errno);
		return sdev_;
	}

	int dma(uint32_t mkey, uint64_t addr, void *buf, size_t len, uint8_t op = QORSIM_HOST_DMA_REMOTE_READ)
	{
		// The access is made as the manager's function and accepts any protection domain. It moves
		// data to or from buf by op and returns 0 or a negative errno.
		qorsim_host_dma_req d = {kManagerVhca, op, mkey, addr, QORSIM_HOST_ANY_PD};
		return qorsim_host_dma(host_, &d, buf, len);
	}

	// Returns the input of the latest object creation with opcode 0x200, or an empty vector when
	// none was sent, which the tunnel test relies on.
	std::vector<uint8_t> last_create()
	{
		std::vector<uint8_t> last;
		for (const auto &r : zarnik_test::fw_find(0x200))
			if (r.call == zarnik_test::FwCall::ObjCreate)
				last = r.in;
		return last;
	}

	// Makes the next count commands with this opcode fail with status 3. Since count defaults to
	// 1, a retry or a fallback gets through.
	void inject(uint16_t opcode, uint32_t count = 1, uint32_t syndrome = 0xabc)
	{
		qorsim_host_fault f = {};
		f.match_opcode = true;
		f.opcode = opcode;
		f.status = 0x03;
		f.syndrome = syndrome;
		f.count = count;
		ASSERT_EQ(qorsim_host_inject_fault(host_, &f), 0);
	}

	uint32_t pdn()
	{
		uint32_t n = 0;
		EXPECT_EQ(plix_get_pd_id(pd_, &n), 0);
		return n;
	}

	ibv_pd *pd_ = nullptr;
	plix_device *sdev_ = nullptr;
};

TEST_F(PlixMemTest, PdNumber)
{
	uint32_t n = 0xffffffff;
	ASSERT_EQ(plix_get_pd_id(pd_, &n), 0);
	EXPECT_EQ(n, pd_->handle);
	// -22 is -EINVAL: a null domain is refused.
	EXPECT_EQ(plix_get_pd_id(nullptr, &n), -22);
}

TEST_F(PlixMemTest, CrossingKeyOnADirectDeviceReachesTheFunctionsHostMemory)
{
	plix_device *sdev = open_pf0();
	ASSERT_NE(sdev, nullptr);
	// Without a tunnel the library has to create the key on the card, so a mailbox is expected
	// below.
	ASSERT_EQ(sdev->mdev.vtunnel, nullptr);
	ASSERT_NE(sdev->crossed_vhca_mkey, 0u);

	plix_cross_mkey *key = plix_create_cross_mkey(pd_, sdev);
	ASSERT_NE(key, nullptr) << strerror(errno);
	EXPECT_NE(key->devx_obj, nullptr);
	EXPECT_EQ(key->pd, pd_);
	// The low byte is the tag sent in mkey_7_0; the rest of the key comes from the card.
	EXPECT_EQ(key->mkey & 0xff, 0x42u);

	const std::vector<uint8_t> in = last_create();
	ASSERT_EQ(in.size(), 272u);
	// The access mode is split over two fields: 1 in bits 4-2 and 2 in bits 1-0 make 6. Start
	// address and length stay zero with length64 set, and the accesses below use host addresses
	// unchanged.
	expect_fields(in,
		      {
			      {"opcode", 0, 16, 0x200},
			      {"access_mode_4_2", 131, 3, 1},
			      {"a", 145, 1, 1},
			      {"rw", 146, 1, 1},
			      {"rr", 147, 1, 1},
			      {"lw", 148, 1, 1},
			      {"lr", 149, 1, 1},
			      {"access_mode_1_0", 150, 2, 2},
			      {"qpn", 160, 24, 0xffffff},
			      {"mkey_7_0", 184, 8, 0x42},
			      {"length64", 224, 1, 1},
			      {"pd", 232, 24, pdn()},
			      {"crossing_target_vhca_id", 512, 16, uint64_t(kPf0VhcaId)},
			      {"crossing_target_mkey", 544, 32, sdev->crossed_vhca_mkey},
		      },
		      272 * 8);

	/* The function's host memory, as its driver wrote it. */
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0VhcaId, 3 * 4096, &gpa), 0);
	std::vector<uint8_t> pattern(5000);
	std::iota(pattern.begin(), pattern.end(), 1);
	// The 5000 bytes start at offset 1000 and end at 6000, so the transfer crosses the page
	// boundary at 4096.
	ASSERT_EQ(qorsim_host_mem_write(host_, kPf0VhcaId, gpa + 1000, pattern.data(), pattern.size()), 0);
	std::vector<uint8_t> got(pattern.size());
	ASSERT_EQ(dma(key->mkey, gpa + 1000, got.data(), got.size()), 0);
	EXPECT_EQ(got, pattern);
	const char msg[] = "from the card";
	// The opposite direction: the card writes through the key and the host reads the text back.
	ASSERT_EQ(dma(key->mkey, gpa + 20, (void *)msg, sizeof(msg), QORSIM_HOST_DMA_REMOTE_WRITE), 0);
	char back[sizeof(msg)] = {};
	ASSERT_EQ(qorsim_host_mem_read(host_, kPf0VhcaId, gpa + 20, back, sizeof(back)), 0);
	EXPECT_STREQ(back, msg);

	// The number is copied first because the key structure must not be read after its destruction.
	const uint32_t mkey = key->mkey;
	EXPECT_EQ(plix_destroy_cross_mkey(key), 0);
	EXPECT_EQ(dma(mkey, gpa, got.data(), 1), -EINVAL);
}

TEST_F(PlixMemTest, CrossingKeyBehindATunnelIsTheDevicesDmaKey)
{
	qor5_plix_devx_obj tunnel = {};
	// The second value is the DMA key the tunnel already provides. It must come back unchanged as
	// the mkey, with no command sent.
	plix_cross_mkey_attr attr = {&tunnel, 0x123442, kPf0VhcaId, 0x5a5a5a};
	plix_cross_mkey *key = plix_create_cross_mkey_by_attr(pd_, &attr);
	ASSERT_NE(key, nullptr);
	EXPECT_EQ(key->mkey, 0x123442u);
	// A null object records that nothing was created on the card, and the loop below checks that
	// destroying the key sends no destroy command.
	EXPECT_EQ(key->devx_obj, nullptr);
	EXPECT_TRUE(last_create().empty());
	EXPECT_EQ(plix_destroy_cross_mkey(key), 0);
	for (const auto &r : zarnik_test::fw_records())
		EXPECT_NE(r.call, zarnik_test::FwCall::ObjDestroy);

	/* Key 0 is nobody's key: refused rather than handed out. */
	attr.dma_rkey = 0;
	errno = 0;
	EXPECT_EQ(plix_create_cross_mkey_by_attr(pd_, &attr), nullptr);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("has no dma key"));
}

TEST_F(PlixMemTest, IndirectKeyWithFiveEntriesSendsEight)
{
	plix_device *sdev = open_pf0();
	ASSERT_NE(sdev, nullptr);
	plix_cross_mkey *cross = plix_create_cross_mkey(pd_, sdev);
	ASSERT_NE(cross, nullptr);
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0VhcaId, 4096, &gpa), 0);
	std::vector<uint8_t> host(4096);
	// Each run of 100 bytes has its own value, so a piece taken from a wrong place shows up:
	// offset 900 holds 9, offset 3000 holds 30.
	for (size_t i = 0; i < host.size(); i++)
		host[i] = uint8_t(i / 100);
	ASSERT_EQ(qorsim_host_mem_write(host_, kPf0VhcaId, gpa, host.data(), host.size()), 0);

	/* Five pieces of host memory, out of order, of different sizes. */
	const uint32_t sizes[5] = {100, 300, 50, 200, 150};
	const uint64_t at[5] = {900, 0, 3000, 1500, 2000};
	qor5_klm klms[5];
	uint64_t total = 0;
	for (int i = 0; i < 5; i++) {
		klms[i] = {sizes[i], cross->mkey, gpa + at[i]};
		// The five sizes add up to 800 bytes, the length of the key.
		total += sizes[i];
	}
	qor5_devx_mkey_attr attr = {};
	attr.addr = 0x7000;
	attr.size = total;
	attr.klm_array = klms;
	attr.klm_num = 5;
	g_calls.clear();
	plix_indirect_mkey *key = plix_create_indirect_mkey(pd_, &attr);
	ASSERT_NE(key, nullptr) << strerror(errno);
	EXPECT_EQ(key->mkey & 0xff, 0x42u);

	const std::vector<uint8_t> in = last_create();
	// Entries are 16 bytes and are sent in multiples of four, so five become eight: 272 + 8 * 16 =
	// 400.
	ASSERT_EQ(in.size(), 400u);
	// translations_octword_size asks for 128, while the actual size counts the five real entries
	// and not the three added as padding.
	std::vector<Field> fields = {
		{"opcode", 0, 16, 0x200},
		{"access_mode_1_0", 150, 2, 2},
		{"umr_en", 144, 1, 1},
		{"rw", 146, 1, 1},
		{"rr", 147, 1, 1},
		{"lw", 148, 1, 1},
		{"lr", 149, 1, 1},
		{"qpn", 160, 24, 0xffffff},
		{"mkey_7_0", 184, 8, 0x42},
		{"pd", 232, 24, pdn()},
		{"start_addr", 256, 64, 0x7000},
		{"len", 320, 64, total},
		{"translations_octword_size", 544, 32, 128},
		{"translations_octword_actual_size", 768, 32, 5},
	};
	for (size_t i = 0; i < 5; i++) {
		// The entry list follows the first 272 bytes, at 128 bits an entry, so entry 1 starts at
		// bit 2176 + 128 = 2304.
		const size_t e = 272 * 8 + i * 128;
		fields.push_back({"byte_count", e, 32, sizes[i]});
		fields.push_back({"mkey", e + 32, 32, cross->mkey});
		fields.push_back({"address", e + 64, 64, gpa + at[i]});
	}
	/* The three padding entries (bytes 352-399) are zero like every unnamed bit. */
	expect_fields(in, fields, 400 * 8);

	std::vector<uint8_t> got(total);
	ASSERT_EQ(dma(key->mkey, 0x7000, got.data(), got.size()), 0);
	std::vector<uint8_t> want;
	// The key joins the pieces in array order, not in order of host address, so the first 100
	// bytes come from offset 900.
	for (int i = 0; i < 5; i++)
		want.insert(want.end(), host.begin() + long(at[i]), host.begin() + long(at[i] + sizes[i]));
	EXPECT_EQ(got, want);
	/* A bad length is refused: one byte past the key. */
	EXPECT_EQ(dma(key->mkey, 0x7000 + total - 1, got.data(), 2), -ERANGE);

	// The indirect key goes first because its entries name the crossing key.
	EXPECT_EQ(plix_destroy_indirect_mkey(key), 0);
	EXPECT_EQ(plix_destroy_cross_mkey(cross), 0);
}

TEST_F(PlixMemTest, IndirectKeyWithoutEntriesIsMadeFree)
{
	qor5_devx_mkey_attr attr = {};
	attr.addr = 0x1000;
	attr.size = 0x4000;
	plix_indirect_mkey *key = plix_create_indirect_mkey(pd_, &attr);
	ASSERT_NE(key, nullptr) << strerror(errno);
	const std::vector<uint8_t> in = last_create();
	ASSERT_EQ(in.size(), 272u);
	// Without entries the key is created with its free bit set and an actual size of 0, so it
	// exists but maps nothing.
	EXPECT_EQ(field(in, 129, 1), 1u);
	EXPECT_EQ(field(in, 768, 32), 0u);
	uint8_t b;
	EXPECT_EQ(dma(key->mkey, 0x1000, &b, 1), -EINVAL); /* nothing to translate yet */
	EXPECT_EQ(plix_destroy_indirect_mkey(key), 0);
}

TEST_F(PlixMemTest, IndirectKeyOfFixedSizeEntries)
{
	plix_device *sdev = open_pf0();
	ASSERT_NE(sdev, nullptr);
	plix_cross_mkey *cross = plix_create_cross_mkey(pd_, sdev);
	ASSERT_NE(cross, nullptr);
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0VhcaId, 2 * 4096, &gpa), 0);
	const uint8_t ones[1] = {1};
	ASSERT_EQ(qorsim_host_mem_write(host_, kPf0VhcaId, gpa, ones, 1), 0);
	/* Two 4 KiB entries, swapped; no byte counts. */
	qor5_klm klms[2] = {{0, cross->mkey, gpa + 4096}, {0, cross->mkey, gpa}};
	qor5_devx_mkey_attr attr = {};
	attr.size = 8192;
	attr.log_entity_size = 12;
	attr.klm_array = klms;
	attr.klm_num = 2;
	plix_indirect_mkey *key = plix_create_indirect_mkey(pd_, &attr);
	ASSERT_NE(key, nullptr) << strerror(errno);
	const std::vector<uint8_t> in = last_create();
	// Two entries are padded to four: 272 + 4 * 16 = 336 bytes.
	ASSERT_EQ(in.size(), 272u + 4 * 16);
	// Entries of one fixed size use access mode 3 instead of 2, and the size is sent as its
	// logarithm: 12 for 4096 bytes.
	EXPECT_EQ(field(in, 150, 2), 3u);
	EXPECT_EQ(field(in, 603, 5), 12u);
	uint8_t got[2] = {9, 9};
	// The read spans both entries: key address 4095 is the last byte of the second host page, and
	// 4096 is the first byte of the first page, where the 1 was written.
	ASSERT_EQ(dma(key->mkey, 4095, got, 2), 0);
	EXPECT_EQ(got[0], 0);
	EXPECT_EQ(got[1], 1);
	EXPECT_EQ(plix_destroy_indirect_mkey(key), 0);
	EXPECT_EQ(plix_destroy_cross_mkey(cross), 0);

	// The field is 5 bits wide and holds at most 31, so 32 must be refused before it is cut down
	// to 0.
	attr.log_entity_size = 32;
	errno = 0;
	EXPECT_EQ(plix_create_indirect_mkey(pd_, &attr), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(PlixMemTest, FailedCreationsAreLoggedAndLeaveNothing)
{
	// The crossing key uses up the first fault and the indirect key the second, so the third
	// creation is judged by the card itself.
	inject(0x200, 2);
	plix_cross_mkey_attr attr = {nullptr, 0, kPf0VhcaId, 0x1234};
	errno = 0;
	EXPECT_EQ(plix_create_cross_mkey_by_attr(pd_, &attr), nullptr);
	EXPECT_EQ(errno, EIO);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj create failed, opcode(0x200) obj_type(0x0) obj_id(0x0) "
						 "ret(0) errno(Input/output error) status(0x3) syndrome(0xabc)"));

	qor5_devx_mkey_attr ind = {};
	ind.size = 1;
	EXPECT_EQ(plix_create_indirect_mkey(pd_, &ind), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("Failed to create mkey, errno:5\n\n"));

	/* The card itself refuses a wrong crossed key. */
	zarnik_test::syslog_clear();
	EXPECT_EQ(plix_create_cross_mkey_by_attr(pd_, &attr), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("status(0x3) syndrome(0x20000d)"));
}

TEST_F(PlixMemTest, FailedDestroyIsReportedAndTheKeyFreed)
{
	plix_device *sdev = open_pf0();
	ASSERT_NE(sdev, nullptr);
	plix_cross_mkey *key = plix_create_cross_mkey(pd_, sdev);
	ASSERT_NE(key, nullptr);
	inject(0x202);
	// The card's refusal is returned as -EIO. The destroy calls below accept null and return 0.
	EXPECT_EQ(plix_destroy_cross_mkey(key), -EIO);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj destroy failed, ret(-5) errno(Input/output error)"));
	EXPECT_EQ(plix_destroy_cross_mkey(nullptr), 0);
	EXPECT_EQ(plix_destroy_indirect_mkey(nullptr), 0);
}

TEST_F(PlixMemTest, UserMemory)
{
	plix_umem none = {};
	// Size 0 is a success that allocates and registers nothing, and a reset of it has nothing to
	// undo.
	EXPECT_EQ(plix_umem_init(sctx_->context, &none), 0);
	plix_umem_reset(&none);
	EXPECT_EQ(g_calls.umem_regs, 0);
	EXPECT_EQ(g_calls.umem_deregs, 0);

	plix_umem u = {};
	// 12352 bytes is no multiple of the page size, yet the buffer must still start on a page
	// boundary and be zeroed up to its last byte.
	u.size = 3 * 4096 + 64;
	ASSERT_EQ(plix_umem_init(sctx_->context, &u), 0);
	ASSERT_NE(u.buf, nullptr);
	EXPECT_EQ(uintptr_t(u.buf) % 4096, 0u);
	ASSERT_NE(u.devx_umem, nullptr);
	EXPECT_NE(u.devx_umem->umem_id, 0u);
	const std::vector<uint8_t> zero(size_t(u.size), 0);
	EXPECT_EQ(memcmp(u.buf, zero.data(), zero.size()), 0);
	plix_umem_reset(&u);
	EXPECT_EQ(u.buf, nullptr);
	// Reset clears the size as well, so it must be set again before the structure is used for
	// another init.
	EXPECT_EQ(u.size, 0);
	EXPECT_EQ(u.devx_umem, nullptr);
	EXPECT_EQ(g_calls.umem_regs, 1);
	EXPECT_EQ(g_calls.umem_deregs, 1);

	/* A registration the card refuses leaves nothing behind. */
	plix_umem bad = {};
	bad.size = 4096;
	// The null context makes the registration fail after a valid size was given; buf must then be
	// null, so that no buffer is left for the caller to free.
	EXPECT_EQ(plix_umem_init(nullptr, &bad), -EINVAL);
	EXPECT_EQ(bad.buf, nullptr);
	EXPECT_EQ(bad.devx_umem, nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx umem reg failed, errno(Invalid argument)"));
	bad.size = -1;
	EXPECT_EQ(plix_umem_init(sctx_->context, &bad), -EINVAL);
}

TEST_F(PlixMemTest, DoorbellPageIsSharedPerContextAndFreedAfterTheLastPut)
{
	plix_uar *a = plix_uar_get(sctx_->context);
	ASSERT_NE(a, nullptr);
	plix_uar *b = plix_uar_get(sctx_->context);
	EXPECT_EQ(a, b);
	// A second get on the same context returns the same page and adds a reference, which is why a
	// single allocation is listed below.
	EXPECT_EQ(a->refcnt, 2);
	EXPECT_TRUE(a->nc);
	EXPECT_EQ(a->context, sctx_->context);
	EXPECT_EQ(LIST_FIRST(&plix_uar_list), a);
	EXPECT_EQ(g_calls.uar_allocs, std::vector<uint32_t>{QOR5DV_UAR_ALLOC_TYPE_NC});

	/* Another context has its own page, at the head of the list. */
	ibv_context *other = card_.open_devx("qor5_1");
	ASSERT_NE(other, nullptr);
	plix_uar *c = plix_uar_get(other);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, a);
	EXPECT_NE(c->uar->page_id, a->uar->page_id);
	EXPECT_EQ(LIST_FIRST(&plix_uar_list), c);
	// The last reference frees the page at once, and this happens before its context is closed.
	plix_uar_put(c);
	EXPECT_EQ(g_calls.uar_frees, 1);
	ibv_close_device(other);

	plix_uar_put(b);
	// The count is still the 1 from the other context's page: the first put on a shared page just
	// lowers refcnt from 2 to 1.
	EXPECT_EQ(g_calls.uar_frees, 1);
	EXPECT_EQ(LIST_FIRST(&plix_uar_list), a);
	EXPECT_EQ(a->refcnt, 1);
	plix_uar_put(a);
	EXPECT_EQ(g_calls.uar_frees, 2);
	EXPECT_TRUE(LIST_EMPTY(&plix_uar_list));
}

TEST_F(PlixMemTest, DoorbellPageFallsBackToWriteCombining)
{
	// One fault hits the first request, for a non-cached page, so the second, for write combining,
	// succeeds. In the log, type(1) is the former and type(0) the latter.
	inject(0x802);
	plix_uar *u = plix_uar_get(sctx_->context);
	ASSERT_NE(u, nullptr);
	EXPECT_FALSE(u->nc);
	EXPECT_EQ(g_calls.uar_allocs,
		  (std::vector<uint32_t>{QOR5DV_UAR_ALLOC_TYPE_NC, QOR5DV_UAR_ALLOC_TYPE_WC}));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx alloc_uar failed, type(1) errno("));
	EXPECT_FALSE(zarnik_test::syslog_contains("type(0)"));
	plix_uar_put(u);

	/* Neither kind: nothing. */
	inject(0x802, 2);
	zarnik_test::syslog_clear();
	EXPECT_EQ(plix_uar_get(sctx_->context), nullptr);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx alloc_uar failed, type(1) errno("));
	EXPECT_TRUE(zarnik_test::syslog_contains("devx alloc_uar failed, type(0) errno("));
	EXPECT_TRUE(LIST_EMPTY(&plix_uar_list));
}

// Eight threads get and put the same context's page, so the count may fall to zero and the page be
// allocated again many times. How often depends on timing, so the test compares allocations with
// frees instead of expecting a number.
TEST_F(PlixMemTest, DoorbellPageUnderConcurrentUsers)
{
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int t = 0; t < 8; t++)
		threads.emplace_back([&] {
			for (int i = 0; i < 100; i++) {
				plix_uar *u = plix_uar_get(sctx_->context);
				if (!u) {
					// Counted here and checked after the join, so that the assertion runs on the
					// main thread.
					failures++;
					continue;
				}
				plix_uar_put(u);
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(failures, 0);
	EXPECT_TRUE(LIST_EMPTY(&plix_uar_list));
	std::lock_guard<std::mutex> lk(g_calls.mu);
	EXPECT_EQ(int(g_calls.uar_allocs.size()), g_calls.uar_frees);
}

// Registration asks for relaxed ordering only when the card does it both ways.
struct RoCase {
	const char *name;
	// Written into the card's configuration as its two relaxed-ordering capabilities.
	int write, read;
	bool query_fails;
	// Flags expected at the registration: 7 is local write, remote write and remote read, and
	// 0x100007 adds relaxed ordering, bit 20.
	unsigned access;
};

// Lets the test framework print a case by its name instead of dumping its bytes.
void PrintTo(const RoCase &c, std::ostream *os)
{
	*os << c.name;
}

class PlixRegMrTest : public PlixMemTest, public testing::WithParamInterface<RoCase> {
protected:
	// GetParam() is usable here because the framework sets the parameter before it constructs the
	// fixture; the card needs it before it starts.
	PlixRegMrTest()
		: PlixMemTest(zarnik_test::qorsim_config(
			  std::string(R"({"capabilities": {"general": {"relaxed_ordering_write": )") +
			  std::to_string(GetParam().write) + R"(, "relaxed_ordering_read": )" +
			  std::to_string(GetParam().read) + "}}}"))
	{
	}
};

TEST_P(PlixRegMrTest, AccessFlags)
{
	// SetUp() has already sent its queries, so the fault is left for the capability query made by
	// the registration. That failure is logged and costs the relaxed ordering, not the
	// registration.
	if (GetParam().query_fails)
		inject(0x100);
	std::vector<uint8_t> buf(4096, 0x77);
	ibv_mr *mr = plix_reg_mr(pd_, buf.data(), buf.size());
	ASSERT_NE(mr, nullptr) << strerror(errno);
	ASSERT_EQ(g_calls.mr_access.size(), 1u);
	EXPECT_EQ(g_calls.mr_access[0], GetParam().access);
	EXPECT_EQ(zarnik_test::syslog_contains("Failed to query relaxed ordering caps\n\n"), GetParam().query_fails);
	/* The I/O address is the address: the card reads the buffer there. */
	uint8_t got = 0;
	// Reads the last byte of the buffer, which also shows that the whole length was registered.
	ASSERT_EQ(dma(mr->rkey, uintptr_t(buf.data()) + 4095, &got, 1), 0);
	EXPECT_EQ(got, 0x77);
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
}

INSTANTIATE_TEST_SUITE_P(Caps, PlixRegMrTest,
			 testing::Values(RoCase{"Both", 1, 1, false, 0x100007}, RoCase{"WriteOnly", 1, 0, false, 7},
					 RoCase{"ReadOnly", 0, 1, false, 7}, RoCase{"Neither", 0, 0, false, 7},
					 RoCase{"QueryFails", 1, 1, true, 7}),
			 [](const testing::TestParamInfo<RoCase> &i) { return std::string(i.param.name); });

// Relaxed-ordering bits of an indirect key reach the card that does them.
class PlixRelaxedKeyTest : public PlixMemTest {
protected:
	PlixRelaxedKeyTest()
		: PlixMemTest(zarnik_test::qorsim_config(
			  R"({"capabilities": {"general": {"relaxed_ordering_write": 1, "relaxed_ordering_read": 1}}})"))
	{
	}
};

TEST_F(PlixRelaxedKeyTest, IndirectKeyCarriesTheRelaxedOrderingBits)
{
	qor5_devx_mkey_attr attr = {};
	attr.size = 4096;
	attr.relaxed_ordering_write = 1;
	attr.relaxed_ordering_read = 1;
	plix_indirect_mkey *key = plix_create_indirect_mkey(pd_, &attr);
	ASSERT_NE(key, nullptr);
	const std::vector<uint8_t> in = last_create();
	// The two bits lie far apart in the mailbox, and each must be set because both attributes were
	// asked for.
	EXPECT_EQ(field(in, 141, 1), 1u);
	EXPECT_EQ(field(in, 601, 1), 1u);
	EXPECT_EQ(plix_destroy_indirect_mkey(key), 0);
}

} // namespace
