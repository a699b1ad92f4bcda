// The engines' threads, doorbells and locks, against the daemon: a doorbell
// rung while an engine goes to sleep is never lost, queues sharded over
// several engine threads all progress, and a copy in progress does not hold
// the card lock.
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "verbs_fixture.h"

namespace qorsim_test {
namespace {

using namespace std::chrono_literals;

// One 8-byte RDMA write from a to b, waited for.
class EngineWakeTest : public VerbsTest {};

TEST_F(EngineWakeTest, NoDoorbellIsLostWhileTheEngineGoesToSleep)
{
	/* The engine spins a little after its last work, then says it sleeps and
	 * sleeps. Posts land before, during and after that, many times over: a
	 * lost doorbell leaves its write without a completion (nothing else
	 * looks at a verbs queue that no doorbell announced). */
	Pair p = pair();
	Buf &src = buf(4096, kAccessAll, 0x11);
	Buf &dst = buf(4096);
	std::mt19937 rng(7);
	std::uniform_int_distribution<int> gap_us(0, 120);
	for (int i = 0; i < 3000; i++) {
		memcpy(src.mem.data(), &i, sizeof(i));
		ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {src.sge(0, 8)}, dst.addr(0), dst.mr->rkey, uint64_t(i)), 0);
		auto wc = poll_n(p.a_scq, 1, 5000);
		ASSERT_EQ(wc.size(), 1u) << "write " << i << " never completed";
		ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
		int got;
		memcpy(&got, dst.mem.data(), sizeof(got));
		ASSERT_EQ(got, i);
		if (int us = gap_us(rng); us > 20)
			std::this_thread::sleep_for(std::chrono::microseconds(us));
	}
}

// Several queue pairs on a card with four RC engine threads.
class EngineShardTest : public VerbsTest {
protected:
	EngineShardTest() : VerbsTest(zarnik_test::qorsim_config(R"({"engines": {"rc_threads": 4}})")) {}
};

TEST_F(EngineShardTest, QueuesOnSeveralEngineThreadsAllProgress)
{
	constexpr int kPairs = 8, kWrites = 400;
	constexpr uint32_t kLen = 256;
	std::vector<Pair> pairs;
	std::vector<Buf *> srcs, dsts;
	for (int i = 0; i < kPairs; i++) {
		pairs.push_back(pair());
		srcs.push_back(&buf(kLen * kWrites, kAccessAll, uint8_t(0x20 + i)));
		dsts.push_back(&buf(kLen * kWrites));
	}
	std::atomic<int> failures{0};
	std::vector<std::thread> threads;
	for (int i = 0; i < kPairs; i++)
		threads.emplace_back([&, i] {
			/* Writes one after another, as far as the send queue holds them. */
			int posted = 0, done = 0;
			while (done < kWrites) {
				while (posted < kWrites && posted - done < 32) {
					const size_t off = size_t(posted) * kLen;
					if (post(pairs[i].a, IBV_WR_RDMA_WRITE, {srcs[i]->sge(off, kLen)}, dsts[i]->addr(off),
						 dsts[i]->mr->rkey, uint64_t(posted)) != 0) {
						failures++;
						return;
					}
					posted++;
				}
				auto wc = poll_n(pairs[i].a_scq, 1, 5000);
				if (wc.empty() || wc[0].status != IBV_WC_SUCCESS) {
					failures++;
					return;
				}
				done += int(wc.size());
			}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	for (int i = 0; i < kPairs; i++)
		EXPECT_EQ(dsts[i]->mem, srcs[i]->mem) << "pair " << i;
}

// Memory of this process whose pages fault to a userfaultfd: the daemon's
// copy from it waits until the test fills the page.
class StalledCopyTest : public VerbsTest {};

TEST_F(StalledCopyTest, CopyInProgressDoesNotBlockAnotherSessionsCommand)
{
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	int uffd = int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK));
	if (uffd < 0)
		GTEST_SKIP() << "no userfaultfd here: " << strerror(errno);
	struct uffdio_api api = {};
	api.api = UFFD_API;
	ASSERT_EQ(ioctl(uffd, UFFDIO_API, &api), 0) << strerror(errno);

	void *mem = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(mem, MAP_FAILED);
	memset(mem, 1, page); /* mapped for the registration's checks */
	struct ibv_mr *mr = ibv_reg_mr(pd_, mem, page, kAccessAll);
	ASSERT_NE(mr, nullptr) << strerror(errno);
	/* Now the page is missing again and its fault goes to the userfaultfd. */
	ASSERT_EQ(madvise(mem, page, MADV_DONTNEED), 0);
	struct uffdio_register reg = {};
	reg.range.start = uint64_t(uintptr_t(mem));
	reg.range.len = page;
	reg.mode = UFFDIO_REGISTER_MODE_MISSING;
	ASSERT_EQ(ioctl(uffd, UFFDIO_REGISTER, &reg), 0) << strerror(errno);

	Pair p = pair();
	Buf &dst = buf(page);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {{uint64_t(uintptr_t(mem)), uint32_t(page), mr->lkey}}, dst.addr(0),
		       dst.mr->rkey, 1),
		  0);
	/* The engine's copy reaches the page and waits there. */
	struct pollfd pfd = {uffd, POLLIN, 0};
	const int ready = poll(&pfd, 1, 10000);
	struct uffd_msg msg = {};
	const bool faulted = ready == 1 && read(uffd, &msg, sizeof(msg)) == ssize_t(sizeof(msg)) &&
			     msg.event == UFFD_EVENT_PAGEFAULT;
	if (!faulted) {
		/* This kernel does not hand a remote access's fault over. */
		close(uffd);
		poll_n(p.a_scq, 1, 5000);
		ibv_dereg_mr(mr);
		munmap(mem, page);
		GTEST_SKIP() << "the copy did not fault to the userfaultfd";
	}

	/* Meanwhile another session opens the device and runs commands. */
	auto other = std::async(std::launch::async, [] {
		struct ibv_context *ctx = open_devx("qor5_0");
		if (!ctx)
			return false;
		struct ibv_pd *pd = ibv_alloc_pd(ctx);
		std::vector<uint8_t> in(16, 0);
		in[0] = uint8_t(kOpQueryHcaCap >> 8); /* the general page's current values */
		in[7] = 1;
		Mailbox caps = run_cmd(ctx, in, 16 + 4096);
		const bool ok = pd && caps.ret == 0;
		if (pd)
			ibv_dealloc_pd(pd);
		ibv_close_device(ctx);
		return ok;
	});
	const bool answered = other.wait_for(10s) == std::future_status::ready;

	/* Fill the page: the copy goes on and the write completes with its bytes. */
	std::vector<uint8_t> fill(page, 0xab);
	struct uffdio_copy copy = {};
	copy.dst = msg.arg.pagefault.address & ~uint64_t(page - 1);
	copy.src = uint64_t(uintptr_t(fill.data()));
	copy.len = page;
	ASSERT_EQ(ioctl(uffd, UFFDIO_COPY, &copy), 0) << strerror(errno);
	EXPECT_TRUE(answered) << "another session's commands waited for a copy";
	EXPECT_TRUE(other.get());
	auto wc = poll_n(p.a_scq, 1, 5000);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(dst.mem, fill);
	close(uffd);
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
	munmap(mem, page);
}

// Registered memory backed by a memfd of this process.
struct MemfdCase {
	const char *name;
	bool sealable;     // made with MFD_ALLOW_SEALING: the stand-in hands it over
	bool reached_after_unmap; // the card still reaches the pages once this process unmapped them
	bool shrink = false;      // the file is truncated to nothing under the card's mapping first
};

class MemfdRegistrationTest : public VerbsTest, public testing::WithParamInterface<MemfdCase> {};

TEST_P(MemfdRegistrationTest, CopiesReachTheMemfdsPages)
{
	const MemfdCase &c = GetParam();
	constexpr size_t kLen = 640 * 1024; /* more than one bounce buffer's worth */
	int fd = memfd_create("engine-test", MFD_CLOEXEC | (c.sealable ? MFD_ALLOW_SEALING : 0));
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, kLen), 0);
	auto *mem = static_cast<uint8_t *>(mmap(nullptr, kLen, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(mem, MAP_FAILED);
	for (size_t i = 0; i < kLen; i++)
		mem[i] = uint8_t(i * 7 + 3);
	struct ibv_mr *mr = ibv_reg_mr(pd_, mem, kLen, kAccessAll);
	ASSERT_NE(mr, nullptr) << strerror(errno);
	Pair p = pair();
	Buf &heap = buf(kLen);

	/* Out of the memfd at an odd offset, and back in at another. */
	const uint32_t n = uint32_t(kLen - 4096);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {{uint64_t(uintptr_t(mem + 13)), n, mr->lkey}}, heap.addr(0),
		       heap.mr->rkey, 1),
		  0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(memcmp(heap.mem.data(), mem + 13, n), 0);
	for (size_t i = 0; i < n; i++)
		heap.mem[i] = uint8_t(~heap.mem[i]);
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_READ, {{uint64_t(uintptr_t(mem + 777)), n, mr->lkey}}, heap.addr(0),
		       heap.mr->rkey, 2),
		  0);
	wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(memcmp(mem + 777, heap.mem.data(), n), 0);

	/* Unmapped here, the pages stay in the memfd: the card reaches them only
	 * when it maps them itself. */
	ASSERT_EQ(munmap(mem, kLen), 0);
	/* A file that may shrink and does: the copy faults in the card, which
	 * fails the request and goes on serving. */
	if (c.shrink) {
		ASSERT_EQ(ftruncate(fd, 0), 0);
	}
	ASSERT_EQ(post(p.a, IBV_WR_RDMA_WRITE, {{uint64_t(uintptr_t(mr->addr)), 4096, mr->lkey}},
		       heap.addr(0), heap.mr->rkey, 3),
		  0);
	wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_EQ(wc[0].status == IBV_WC_SUCCESS, c.reached_after_unmap) << ibv_wc_status_str(wc[0].status);
	EXPECT_EQ(ibv_dereg_mr(mr), 0);
	close(fd);
}

INSTANTIATE_TEST_SUITE_P(Memfd, MemfdRegistrationTest,
			 testing::Values(MemfdCase{"Sealable", true, true}, MemfdCase{"NotSealable", false, true},
					 MemfdCase{"NotSealableShrunk", false, false, true}),
			 [](const testing::TestParamInfo<MemfdCase> &i) { return std::string(i.param.name); });

// Memory the card maps (a sealed memfd, registered): a queue's translation
// cache keeps its window from one request to the next.
struct MappedBuf {
	int fd = -1;
	uint8_t *mem = nullptr;
	size_t len = 0;
	struct ibv_mr *mr = nullptr;
	MappedBuf(struct ibv_pd *pd, size_t n, uint8_t fill) : len(n)
	{
		fd = memfd_create("cache-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
		if (fd < 0 || ftruncate(fd, off_t(n)) != 0)
			return;
		void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (p == MAP_FAILED)
			return;
		mem = static_cast<uint8_t *>(p);
		memset(mem, fill, n);
		mr = ibv_reg_mr(pd, mem, n, kAccessAll);
	}
	// The memory goes: deregistered, unmapped, its file closed.
	void free_all()
	{
		if (mr)
			ibv_dereg_mr(mr);
		mr = nullptr;
		if (mem)
			munmap(mem, len);
		mem = nullptr;
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	~MappedBuf() { free_all(); }
};

struct CacheCase {
	const char *name;
	bool local;      // the source's key changes (else the target's)
	bool reregister; // the key is registered again at the same address (else the memory is freed)
};

class TranslationCacheTest : public VerbsTest, public testing::WithParamInterface<CacheCase> {};

// Two requests through the same keys with a change of key between them: a
// freed key fails the second request cleanly (an error completion, the QP in
// error), never reaching the old pages; a key registered again at the same
// address serves the second request.
TEST_P(TranslationCacheTest, AKeyChangedBetweenTwoRequestsIsSeen)
{
	const CacheCase &c = GetParam();
	constexpr size_t kLen = 8192;
	MappedBuf src(pd_, kLen, 0x5a), dst(pd_, kLen, 0);
	ASSERT_NE(src.mr, nullptr);
	ASSERT_NE(dst.mr, nullptr);
	Pair p = pair();
	auto write = [&](uint32_t lkey, uint32_t rkey, uint64_t id) {
		return post(p.a, IBV_WR_RDMA_WRITE, {{uint64_t(uintptr_t(src.mem)), 4096, lkey}},
			    uint64_t(uintptr_t(dst.mem)), rkey, id);
	};
	ASSERT_EQ(write(src.mr->lkey, dst.mr->rkey, 1), 0);
	auto wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	ASSERT_EQ(wc[0].status, IBV_WC_SUCCESS);
	ASSERT_EQ(dst.mem[4095], 0x5a);

	MappedBuf &changed = c.local ? src : dst;
	const uint32_t lkey = src.mr->lkey, rkey = dst.mr->rkey;
	if (c.reregister) {
		ASSERT_EQ(ibv_dereg_mr(changed.mr), 0);
		changed.mr = ibv_reg_mr(pd_, changed.mem, kLen, kAccessAll);
		ASSERT_NE(changed.mr, nullptr);
		memset(src.mem, 0xc3, kLen);
		ASSERT_EQ(write(src.mr->lkey, dst.mr->rkey, 2), 0);
		wc = poll_n(p.a_scq, 1);
		ASSERT_EQ(wc.size(), 1u);
		EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS) << ibv_wc_status_str(wc[0].status);
		EXPECT_EQ(dst.mem[0], 0xc3);
		EXPECT_EQ(dst.mem[4095], 0xc3);
		return;
	}
	changed.free_all();
	ASSERT_EQ(write(lkey, rkey, 2), 0);
	wc = poll_n(p.a_scq, 1);
	ASSERT_EQ(wc.size(), 1u);
	EXPECT_NE(wc[0].status, IBV_WC_SUCCESS);
	EXPECT_EQ(qp_state(p.a), IBV_QPS_ERR);
	if (!c.local) {
		EXPECT_EQ(src.mem[0], 0x5a);
	}
}

INSTANTIATE_TEST_SUITE_P(Keys, TranslationCacheTest,
			 testing::Values(CacheCase{"SourceFreed", true, false}, CacheCase{"TargetFreed", false, false},
					 CacheCase{"SourceRegisteredAgain", true, true},
					 CacheCase{"TargetRegisteredAgain", false, true}),
			 [](const testing::TestParamInfo<CacheCase> &i) { return std::string(i.param.name); });

} // namespace
} // namespace qorsim_test
