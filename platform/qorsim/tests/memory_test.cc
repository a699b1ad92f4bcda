// The card's memory model on its own: keys resolved to this process's memory
// (the card reaches registered memory with process_vm_readv/writev, here of
// ourselves) and to a function's host memory, indirect keys, user memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <vector>

#include "model/card.h"
#include "model/memory.h"

namespace {

using qorsim::DmaOp;
using qorsim::KlmEntry;
using qorsim::MemSegment;
using qorsim::MKey;
using qorsim::Session;

constexpr uint16_t kDev = 0;    // the RDMA device doing the DMA
constexpr uint16_t kFn = 0x10;  // an emulated function
constexpr uint32_t kPd = 7;

class MemoryModel : public testing::Test {
protected:
	// A verbs registration of `buf` at I/O address `iova`.
	uint32_t mr(void *buf, size_t len, uint64_t iova, uint8_t access = 0xff, uint16_t vhca = kDev)
	{
		MKey k;
		k.kind = MKey::Kind::Mr;
		k.key = 0x11;
		k.vhca_id = vhca;
		k.pdn = kPd;
		k.owner = &session_;
		k.access = access;
		k.start = iova;
		k.len = len;
		k.pid = getpid();
		k.va = uintptr_t(buf);
		MKey *made = mem_.add_key(k);
		EXPECT_NE(made, nullptr);
		return made ? made->key : 0;
	}

	uint32_t crossing(uint16_t target)
	{
		MKey k;
		k.kind = MKey::Kind::Crossing;
		k.key = 0x42;
		k.vhca_id = kDev;
		k.pdn = kPd;
		k.owner = &session_;
		k.access = 0xff;
		k.whole_space = true;
		k.target_vhca_id = target;
		return mem_.add_key(k)->key;
	}

	uint32_t klm(uint64_t start, uint64_t len, std::vector<KlmEntry> entries, uint8_t log_entity = 0)
	{
		MKey k;
		k.kind = log_entity ? MKey::Kind::Ksm : MKey::Kind::Klm;
		k.key = 0x42;
		k.vhca_id = kDev;
		k.pdn = kPd;
		k.owner = &session_;
		k.access = 0xff;
		k.start = start;
		k.len = len;
		k.log_entity_size = log_entity;
		uint64_t at = 0;
		for (const auto &e : entries) {
			k.offsets.push_back(at);
			at += e.byte_count;
		}
		k.entries = std::move(entries);
		return mem_.add_key(k)->key;
	}

	qorsim::Memory mem_;
	Session session_;
};

TEST_F(MemoryModel, VerbsRegistrationReachesTheProcessMemoryAtItsIoAddress)
{
	std::vector<uint8_t> buf(8192);
	std::iota(buf.begin(), buf.end(), 0);
	const uint32_t key = mr(buf.data(), buf.size(), 0x5000);
	EXPECT_EQ(key & 0xff, 0x11u);

	uint8_t got[16];
	ASSERT_EQ(mem_.dma_read(kDev, key, 0x5000 + 100, got, sizeof(got)), 0);
	EXPECT_EQ(memcmp(got, buf.data() + 100, sizeof(got)), 0);

	const uint8_t data[4] = {0xde, 0xad, 0xbe, 0xef};
	ASSERT_EQ(mem_.dma_write(kDev, key, 0x5000 + 8188, data, 4), 0);
	EXPECT_EQ(memcmp(buf.data() + 8188, data, 4), 0);
}

TEST_F(MemoryModel, RefusesBadKeysRangesAndAccess)
{
	std::vector<uint8_t> buf(4096);
	const uint32_t key = mr(buf.data(), buf.size(), 0x1000,
				qorsim::kAccLocalRead | qorsim::kAccLocalWrite | qorsim::kAccRemoteRead);
	uint8_t b[8];
	struct {
		const char *what;
		uint16_t vhca;
		uint32_t key;
		uint64_t addr;
		size_t len;
		DmaOp op;
		uint32_t pdn;
		int err;
	} cases[] = {
		{"unknown key", kDev, 0x7777711, 0x1000, 8, DmaOp::LocalRead, qorsim::kAnyPdn, -EINVAL},
		{"other variant", kDev, key ^ 1, 0x1000, 8, DmaOp::LocalRead, qorsim::kAnyPdn, -EINVAL},
		{"other device", 1, key, 0x1000, 8, DmaOp::LocalRead, qorsim::kAnyPdn, -EINVAL},
		{"other PD", kDev, key, 0x1000, 8, DmaOp::LocalRead, kPd + 1, -EPERM},
		{"below the range", kDev, key, 0xfff, 8, DmaOp::LocalRead, qorsim::kAnyPdn, -ERANGE},
		{"past the end", kDev, key, 0x1ffc, 8, DmaOp::LocalRead, qorsim::kAnyPdn, -ERANGE},
		{"wrapping length", kDev, key, 0x1000, size_t(-1), DmaOp::LocalRead, qorsim::kAnyPdn, -E2BIG},
		{"zero length", kDev, key, 0x1000, 0, DmaOp::LocalRead, qorsim::kAnyPdn, -EINVAL},
		{"no remote write", kDev, key, 0x1000, 8, DmaOp::RemoteWrite, qorsim::kAnyPdn, -EACCES},
	};
	for (const auto &c : cases) {
		std::vector<MemSegment> segs;
		EXPECT_EQ(mem_.resolve(c.vhca, c.key, c.addr, c.len, c.op, segs, c.pdn), c.err) << c.what;
		EXPECT_TRUE(segs.empty()) << c.what;
	}
	EXPECT_EQ(mem_.dma_read(kDev, key, 0x1ff8, b, 8, DmaOp::RemoteRead, kPd), 0);
}

TEST_F(MemoryModel, RemovedKeyNoLongerTranslates)
{
	std::vector<uint8_t> buf(64);
	const uint32_t key = mr(buf.data(), buf.size(), 0);
	mem_.remove_key(key ^ 0xff); /* another variant of the index: not this key */
	uint8_t b;
	EXPECT_EQ(mem_.dma_read(kDev, key, 0, &b, 1), 0);
	mem_.remove_key(key);
	EXPECT_EQ(mem_.dma_read(kDev, key, 0, &b, 1), -EINVAL);
}

TEST_F(MemoryModel, UnmappedProcessMemoryFaults)
{
	const long page = sysconf(_SC_PAGESIZE);
	void *p = mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(p, MAP_FAILED);
	EXPECT_TRUE(qorsim::process_range_mapped(getpid(), uintptr_t(p), uint64_t(2 * page)));
	const uint32_t key = mr(p, size_t(2 * page), 0);
	ASSERT_EQ(munmap(static_cast<char *>(p) + page, size_t(page)), 0);
	EXPECT_FALSE(qorsim::process_range_mapped(getpid(), uintptr_t(p), uint64_t(2 * page)));
	EXPECT_TRUE(qorsim::process_range_mapped(getpid(), uintptr_t(p) + 1, uint64_t(page - 1)));
	uint8_t b[16];
	EXPECT_EQ(mem_.dma_read(kDev, key, uint64_t(page) - 8, b, sizeof(b)), -EFAULT);
	munmap(p, size_t(page));
}

// A batched copy stops at the first piece that cannot be copied whole and
// names it; the pieces before it were copied, the ones after it not.
TEST(ProcessCopyPieces, NamesThePieceThatFailed)
{
	const long page = sysconf(_SC_PAGESIZE);
	auto *p = static_cast<uint8_t *>(
		mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(p, MAP_FAILED);
	ASSERT_EQ(munmap(p + page, size_t(page)), 0);
	constexpr size_t kPieces = 6, kLen = 100;
	/* Index of the piece in the unmapped page (kPieces: none); whether it
	 * straddles the end of the mapped page (a transfer that stops inside it). */
	const struct {
		size_t bad;
		bool straddles;
	} cases[] = {{kPieces, false}, {0, false}, {3, false}, {5, false}, {3, true}, {0, true}};
	for (bool write : {false, true}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(testing::Message() << (write ? "write" : "read") << " bad " << c.bad
							<< (c.straddles ? " straddling" : ""));
			memset(p, 0, size_t(page));
			std::vector<uint8_t> local(kPieces * kLen);
			for (size_t i = 0; i < local.size(); i++)
				local[i] = uint8_t(i * 13 + 1);
			if (!write)
				memcpy(p, local.data(), local.size());
			std::vector<uint8_t> here(kPieces * kLen, 0);
			std::vector<qorsim::ProcessPiece> pieces;
			for (size_t i = 0; i < kPieces; i++) {
				uint64_t at = uintptr_t(p) + i * kLen;
				if (i == c.bad)
					at = c.straddles ? uintptr_t(p) + uint64_t(page) - kLen / 2 : uintptr_t(p) + uint64_t(page);
				pieces.push_back({getpid(), at, write ? local.data() + i * kLen : here.data() + i * kLen, kLen});
			}
			/* An empty piece in the middle changes nothing. */
			pieces.insert(pieces.begin() + 2, {getpid(), 0, nullptr, 0});
			const size_t bad_at = c.bad < 2 ? c.bad : c.bad + 1;
			int err = 1;
			const size_t done = qorsim::process_copy_pieces(pieces.data(), pieces.size(), write, err);
			if (c.bad == kPieces) {
				EXPECT_EQ(done, pieces.size());
				EXPECT_EQ(err, 0);
			} else {
				EXPECT_EQ(done, bad_at);
				EXPECT_EQ(err, -EFAULT);
			}
			for (size_t i = 0; i < kPieces && i < c.bad; i++) {
				const uint8_t *got = write ? p + i * kLen : here.data() + i * kLen;
				EXPECT_EQ(memcmp(got, local.data() + i * kLen, kLen), 0) << "piece " << i;
			}
			for (size_t i = c.bad + 1; i < kPieces; i++) {
				const uint8_t *got = write ? p + i * kLen : here.data() + i * kLen;
				EXPECT_EQ(std::count(got, got + kLen, 0), long(kLen)) << "piece " << i;
			}
		}
	}
	int err = 0;
	const qorsim::ProcessPiece gone = {0, uintptr_t(p), nullptr, 8};
	EXPECT_EQ(qorsim::process_copy_pieces(&gone, 1, false, err), 0u);
	EXPECT_EQ(err, -ESRCH);
	munmap(p, size_t(page));
}

// Two pages of a file mapped shared, all 7s, then the file cut to one page.
class FaultSafeCopy : public ::testing::Test {
protected:
	void SetUp() override
	{
		fd = memfd_create("fault-safe", MFD_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, off_t(2 * page)), 0);
		void *m = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		ASSERT_NE(m, MAP_FAILED);
		p = static_cast<uint8_t *>(m);
		memset(p, 7, 2 * page);
		ASSERT_EQ(ftruncate(fd, off_t(page)), 0);
	}
	void TearDown() override
	{
		if (p)
			munmap(p, 2 * page);
		if (fd >= 0)
			close(fd);
	}
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	int fd = -1;
	uint8_t *p = nullptr;
};

// A peer's file that shrinks under the card's mapping: the copies touching
// the pages that went fail, in both directions, and this process goes on;
// the pages that remain copy as before.
TEST_F(FaultSafeCopy, ATruncatedFileFailsTheCopyNotTheProcess)
{
	uint8_t buf[64] = {};
	for (int round = 0; round < 3; round++) {
		EXPECT_EQ(qorsim::fault_safe_copy(buf, p + page, sizeof(buf)), -EFAULT);
		EXPECT_EQ(qorsim::fault_safe_copy(p + 2 * page - 8, buf, 8), -EFAULT);
		/* A copy across the end fails too. */
		EXPECT_EQ(qorsim::fault_safe_copy(buf, p + page - 32, sizeof(buf)), -EFAULT);
		ASSERT_EQ(qorsim::fault_safe_copy(buf, p + 100, sizeof(buf)), 0);
		EXPECT_EQ(std::count(buf, buf + sizeof(buf), 7), long(sizeof(buf)));
	}
}

// A handler in front of the card's fault handler that runs with every signal
// blocked and hands the fault on (as a sanitizer's runtime does).
struct sigaction g_card_bus_handler;
void blocking_front_handler(int sig, siginfo_t *si, void *uc)
{
	g_card_bus_handler.sa_sigaction(sig, si, uc);
}

bool blocked(int sig)
{
	sigset_t now;
	pthread_sigmask(SIG_SETMASK, nullptr, &now);
	return sigismember(&now, sig) == 1;
}

// The copy leaves its thread with the signal mask it had, whoever ran the
// handler: else the next fault, blocked, ends the process.
TEST_F(FaultSafeCopy, TheSignalMaskIsTheCopysOwnAfterAFault)
{
	uint8_t buf[64] = {};
	ASSERT_EQ(qorsim::fault_safe_copy(buf, p, sizeof(buf)), 0); /* the card's handler is in place */
	struct sigaction front;
	memset(&front, 0, sizeof(front));
	front.sa_sigaction = blocking_front_handler;
	front.sa_flags = SA_SIGINFO;
	sigfillset(&front.sa_mask);
	ASSERT_EQ(sigaction(SIGBUS, &front, &g_card_bus_handler), 0);
	ASSERT_TRUE(g_card_bus_handler.sa_flags & SA_SIGINFO);
	ASSERT_FALSE(blocked(SIGBUS));
	ASSERT_FALSE(blocked(SIGUSR1));
	for (int round = 0; round < 3; round++) {
		EXPECT_EQ(qorsim::fault_safe_copy(buf, p + page, sizeof(buf)), -EFAULT);
		ASSERT_FALSE(blocked(SIGBUS)) << "round " << round;
		EXPECT_FALSE(blocked(SIGUSR1)) << "round " << round;
	}
	sigaction(SIGBUS, &g_card_bus_handler, nullptr);
}

TEST_F(MemoryModel, CrossingKeyReachesTheFunctionsHostMemoryUntilItGoes)
{
	uint64_t addr = 0;
	ASSERT_EQ(mem_.host_alloc(kFn, 4096, addr, [] { return true; }), 0);
	ASSERT_EQ(addr, 0x10000000u);
	const uint8_t data[3] = {1, 2, 3};
	ASSERT_EQ(mem_.host_write(kFn, 0x10000000 + 10, data, 3), 0);
	const uint32_t key = crossing(kFn);

	uint8_t got[3];
	ASSERT_EQ(mem_.dma_read(kDev, key, 0x10000000 + 10, got, 3), 0);
	EXPECT_EQ(memcmp(got, data, 3), 0);
	/* Outside the function's regions: nothing there. */
	EXPECT_EQ(mem_.dma_read(kDev, key, 0x10000000 + 4095, got, 2), -EFAULT);
	EXPECT_EQ(mem_.dma_read(kDev, key, 0x20000000, got, 1), -EFAULT);

	mem_.drop_function(kFn);
	EXPECT_EQ(mem_.dma_read(kDev, key, 0x10000000 + 10, got, 3), -ENODEV);
	EXPECT_FALSE(mem_.has_host_memory(kFn));
}

// A queue's translation cache between two requests: a key deregistered, a
// key registered again at the same address (the same key value may come
// back, over other memory) and a host region freed are all seen; what was
// cached before is never used again.
TEST_F(MemoryModel, TranslationCacheSeesEveryChangeOfKeyOrMemory)
{
	qorsim::TranslationCache tc;
	std::vector<MemSegment> out;
	std::vector<uint8_t> buf(4096, 0x33), other(4096, 0x44);
	const uint32_t k = mr(buf.data(), buf.size(), 0x5000);
	ASSERT_EQ(tc.resolve(mem_, kDev, k, 0x5000, 64, DmaOp::LocalRead, out, kPd), 0);
	ASSERT_EQ(tc.resolve(mem_, kDev, k, 0x5100, 64, DmaOp::LocalRead, out, kPd), 0);
	EXPECT_EQ(tc.misses(), 1u);
	EXPECT_EQ(tc.hits(), 1u);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].addr, uint64_t(uintptr_t(buf.data())) + 0x100);

	mem_.remove_key(k);
	EXPECT_EQ(tc.resolve(mem_, kDev, k, 0x5000, 64, DmaOp::LocalRead, out, kPd), -EINVAL);

	const uint32_t again = mr(other.data(), other.size(), 0x5000);
	ASSERT_EQ(tc.resolve(mem_, kDev, again, 0x5000, 64, DmaOp::LocalRead, out, kPd), 0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].addr, uint64_t(uintptr_t(other.data())));

	uint64_t addr = 0;
	ASSERT_EQ(mem_.host_alloc(kFn, 8192, addr, [] { return true; }), 0);
	const uint32_t x = crossing(kFn);
	ASSERT_NE(tc.direct(mem_, kDev, x, addr, 64, DmaOp::LocalWrite, kPd), nullptr);
	ASSERT_EQ(mem_.host_free(kFn, addr), 0);
	EXPECT_EQ(tc.direct(mem_, kDev, x, addr, 64, DmaOp::LocalWrite, kPd), nullptr);
	ASSERT_EQ(tc.resolve(mem_, kDev, x, addr, 64, DmaOp::LocalWrite, out, kPd), 0);
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ptr, nullptr); /* nothing there: the copy fails */
	tc.clear();
}

TEST_F(MemoryModel, KlmKeyGathersItsEntriesInOrder)
{
	std::vector<uint8_t> a(100, 'a'), b(50, 'b'), c(4096, 'c');
	const uint32_t ka = mr(a.data(), a.size(), 0);
	const uint32_t kb = mr(b.data(), b.size(), 0);
	const uint32_t kc = mr(c.data(), c.size(), 0);
	/* 100 bytes of a, 50 of b, then 10 of c from its offset 20. */
	const uint32_t key = klm(0x9000, 160, {{100, ka, 0}, {50, kb, 0}, {10, kc, 20}});

	std::vector<uint8_t> got(160);
	ASSERT_EQ(mem_.dma_read(kDev, key, 0x9000, got.data(), got.size()), 0);
	EXPECT_EQ(std::string(got.begin(), got.end()), std::string(100, 'a') + std::string(50, 'b') + std::string(10, 'c'));

	std::vector<MemSegment> segs;
	ASSERT_EQ(mem_.resolve(kDev, key, 0x9000 + 90, 65, DmaOp::LocalWrite, segs), 0);
	ASSERT_EQ(segs.size(), 3u);
	EXPECT_EQ(segs[0].addr, uintptr_t(a.data()) + 90);
	EXPECT_EQ(segs[0].len, 10u);
	EXPECT_EQ(segs[1].len, 50u);
	EXPECT_EQ(segs[2].addr, uintptr_t(c.data()) + 20);
	EXPECT_EQ(segs[2].len, 5u);

	EXPECT_EQ(mem_.resolve(kDev, key, 0x9000 + 150, 11, DmaOp::LocalRead, segs), -ERANGE);
	/* An entry whose key went away. */
	mem_.remove_key(kb);
	EXPECT_EQ(mem_.resolve(kDev, key, 0x9000, 160, DmaOp::LocalRead, segs), -EINVAL);
	EXPECT_EQ(mem_.resolve(kDev, key, 0x9000, 100, DmaOp::LocalRead, segs), 0);
}

TEST_F(MemoryModel, KsmKeyHasFixedSizeEntries)
{
	std::vector<uint8_t> p0(4096, 0), p1(4096, 1);
	const uint32_t k0 = mr(p0.data(), p0.size(), 0);
	const uint32_t k1 = mr(p1.data(), p1.size(), 0);
	const uint32_t key = klm(0, 8192, {{0, k1, 0}, {0, k0, 0}}, 12);
	uint8_t got[2];
	ASSERT_EQ(mem_.dma_read(kDev, key, 4095, got, 2), 0);
	EXPECT_EQ(got[0], 1);
	EXPECT_EQ(got[1], 0);
}

TEST_F(MemoryModel, NestingIsBounded)
{
	std::vector<uint8_t> buf(64, 'x');
	uint32_t key = mr(buf.data(), buf.size(), 0);
	for (int depth = 1; depth <= qorsim::kMaxKeyDepth + 1; depth++) {
		key = klm(0, 64, {{64, key, 0}});
		uint8_t b;
		const int want = depth <= qorsim::kMaxKeyDepth ? 0 : -ELOOP;
		EXPECT_EQ(mem_.dma_read(kDev, key, 0, &b, 1), want) << "depth " << depth;
	}
}

TEST_F(MemoryModel, UserMemoryBoundsAndAccess)
{
	std::vector<uint8_t> buf(4096, 0);
	qorsim::Umem u;
	u.owner = &session_;
	u.pid = getpid();
	u.addr = uintptr_t(buf.data());
	u.size = buf.size();
	u.access = 1;
	const uint32_t id = mem_.add_umem(u)->id;
	const uint8_t v[2] = {7, 9};
	ASSERT_EQ(mem_.umem_write(id, 4094, v, 2), 0);
	EXPECT_EQ(buf[4094], 7);
	uint8_t got[2];
	ASSERT_EQ(mem_.umem_read(id, 4094, got, 2), 0);
	EXPECT_EQ(got[1], 9);
	EXPECT_EQ(mem_.umem_read(id, 4095, got, 2), -ERANGE);
	EXPECT_EQ(mem_.umem_read(id, uint64_t(-1), got, 2), -ERANGE);
	EXPECT_EQ(mem_.umem_read(id + 1, 0, got, 1), -EINVAL);

	u.access = 0; /* read-only for the card */
	const uint32_t ro = mem_.add_umem(u)->id;
	EXPECT_EQ(mem_.umem_write(ro, 0, v, 1), -EACCES);
	EXPECT_EQ(mem_.umem_count(session_), 2u);
	mem_.release_session(session_);
	EXPECT_EQ(mem_.find_umem(id), nullptr);
}

TEST_F(MemoryModel, DoorbellPagesAreSharedMemoryOfTheirSession)
{
	qorsim::Uar *u = nullptr;
	ASSERT_EQ(mem_.add_uar(session_, true, &u), 0);
	ASSERT_NE(u, nullptr);
	EXPECT_TRUE(u->nc);
	/* What a process writes into its mapping of the page, the card sees. */
	void *view = mmap(nullptr, qorsim::kUarPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, u->memfd, 0);
	ASSERT_NE(view, MAP_FAILED);
	static_cast<volatile uint8_t *>(view)[qorsim::kUarCqArmOffset] = 0x5a;
	EXPECT_EQ(u->page[qorsim::kUarCqArmOffset], 0x5a);
	munmap(view, qorsim::kUarPageBytes);
	const uint32_t id = u->page_id;
	EXPECT_EQ(mem_.uar_count(session_), 1u);
	mem_.release_session(session_);
	EXPECT_EQ(mem_.find_uar(id), nullptr);
}

} // namespace
