// The execution-unit registry across processes: creation, attachment that
// keeps the counts while another process holds the registry and resets them
// when none does, the format checks, a holder dying inside the lock, the
// count bounds and owner-only files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "xka_res.h"
#include "xka_res_shm.h"

namespace {

// The leading slash is part of the shared memory name and is dropped in the lock file's, which
// wraps the rest as "." + "xka_test_res" + ".lock".
constexpr const char *kName = "/xka_test_res";
const std::string kSegment = std::string("/dev/shm") + kName;
const std::string kLockFile = "/dev/shm/.xka_test_res.lock";

// Runs `fn` in a child process: its result as the exit status.
int in_child(const std::function<int()> &fn)
{
	// The child leaves through _exit, so the test framework's exit handlers and the copied output
	// buffers do not run a second time. Only the low 8 bits of the result reach the parent, so
	// callbacks return small non-negative numbers.
	const pid_t pid = fork();
	if (pid == 0)
		_exit(fn() & 0xff);
	int status = 0;
	waitpid(pid, &status, 0);
	// A child killed by a signal gives -1, which no exit status (0 to 255) can equal.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tests that release ctx_ themselves set it back to nullptr, so that TearDown does not release the
// same attachment twice.
class XkaResShm : public testing::Test {
protected:
	void TearDown() override
	{
		zarnik_xka_res_shm_uninit(ctx_);
		// Both names outlive the process, so they are removed here for the next test to start
		// without a registry. The result is ignored because a test may have left either one
		// absent.
		shm_unlink(kName);
		unlink(kLockFile.c_str());
	}

	// A segment of the test's own making.
	void plant(size_t size, uint64_t magic, uint32_t version)
	{
		// An existing segment would be reused with its old bytes, so a caller that plants
		// repeatedly must unlink the name in between.
		const int fd = shm_open(kName, O_CREAT | O_RDWR, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
		// The magic lies at byte 0 and the version at byte 8; ftruncate leaves the rest of a new
		// segment zero.
		if (size >= 16) {
			ASSERT_EQ(pwrite(fd, &magic, 8, 0), 8);
			ASSERT_EQ(pwrite(fd, &version, 4, 8), 4);
		}
		close(fd);
	}

	zarnik_xka_res_shm_ctx *ctx_ = nullptr;
};

TEST_F(XkaResShm, CountsSurviveWhileHeldAndResetWhenNobodyHolds)
{
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	ASSERT_EQ(zarnik_xka_res_shm_lock(ctx_), 0);
	ASSERT_EQ(zarnik_xka_res_shm_set_event_handlers_count(ctx_, 5, 7), 0);
	zarnik_xka_res_shm_unlock(ctx_);

	// Another process attaches while this one holds the registry.
	EXPECT_EQ(in_child([] {
			  // The child attaches by name with a context of its own instead of using the ctx_ it
			  // inherited from fork, so the count really travels through the registry.
			  zarnik_xka_res_shm_ctx *c = nullptr;
			  if (zarnik_xka_res_shm_init(&c, kName, false))
				  return 100;
			  // Starting from 0 keeps a failed read from passing as the expected 7.
			  uint16_t n = 0;
			  zarnik_xka_res_shm_get_event_handlers_count(c, 5, &n);
			  zarnik_xka_res_shm_uninit(c);
			  return int(n);
		  }),
		  7);

	// Nobody holds it any more: the next attachment resets the counts.
	zarnik_xka_res_shm_uninit(ctx_);
	ctx_ = nullptr;
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	// Starting from 1 proves that the 0 checked below was written by the call.
	uint16_t n = 1;
	ASSERT_EQ(zarnik_xka_res_shm_get_event_handlers_count(ctx_, 5, &n), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(zarnik_xka_res_shm_get_data(ctx_)->state, uint32_t(ZARNIK_XKA_RES_SHM_STATE_READY));
}

TEST_F(XkaResShm, NamesRefused)
{
	// The lock file ".<name>.lock" must fit a file name too (255 bytes).
	const std::string longest = "/" + std::string(249, 'x');
	// 254 characters would fit a file name by themselves, but the dot and ".lock" add 6 and make
	// 260. The longest accepted name gives 1 + 249 + 5 = 255.
	const std::string too_long = "/" + std::string(254, 'x');
	for (const std::string &bad : {std::string("xka"), std::string("/a/b"), std::string("/"), too_long})
		EXPECT_EQ(zarnik_xka_res_shm_init(&ctx_, bad.c_str(), false), -EINVAL) << bad;
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, longest.c_str(), false), 0);
	zarnik_xka_res_shm_uninit(ctx_);
	ctx_ = nullptr;
	// This name is not kName, so TearDown would leave its two files behind.
	shm_unlink(longest.c_str());
	unlink(("/dev/shm/." + longest.substr(1) + ".lock").c_str());
}

TEST_F(XkaResShm, SegmentFormatChecks)
{
	struct Row {
		const char *what;
		size_t size;
		uint64_t magic;
		uint32_t version;
		int err;
	};
	// The major version is in the upper 16 bits and the minor in the lower: 0x00010005 is 1.5 and
	// is accepted, 0x00020000 is 2.0 and is not. The 100-byte row carries a valid magic and
	// version, so only its size can cause the refusal.
	const Row rows[] = {
		{"too small", 100, kXkaResShmMagic, 0x00010000, -EINVAL},
		{"another magic", 576, 0x1122334455ull, 0x00010000, -EPROTO},
		{"major 2", 576, kXkaResShmMagic, 0x00020000, -EPROTO},
		{"version 1.5", 576, kXkaResShmMagic, 0x00010005, 0},
	};
	for (const Row &r : rows) {
		plant(r.size, r.magic, r.version);
		EXPECT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), r.err) << r.what;
		zarnik_xka_res_shm_uninit(ctx_);
		ctx_ = nullptr;
		// Without this the next plant would open the segment of this row instead of a new one.
		shm_unlink(kName);
	}
}

TEST_F(XkaResShm, CountBounds)
{
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	ASSERT_EQ(zarnik_xka_res_shm_lock(ctx_), 0);
	uint16_t n = 0;
	EXPECT_EQ(zarnik_xka_res_shm_set_event_handlers_count(ctx_, 1, 129), -ERANGE);
	// The refused 129 left the count at 0, so this decrement would go below zero; it must fail and
	// not wrap the 16-bit count to 65535.
	EXPECT_EQ(zarnik_xka_res_shm_dec_event_handlers_count(ctx_, 1), -ERANGE);
	EXPECT_EQ(zarnik_xka_res_shm_set_event_handlers_count(ctx_, 1, 128), 0);
	EXPECT_EQ(zarnik_xka_res_shm_inc_event_handlers_count(ctx_, 1), -ERANGE);
	EXPECT_EQ(zarnik_xka_res_shm_get_event_handlers_count(ctx_, 1, &n), 0);
	EXPECT_EQ(n, 128u);
	// Unit ids run from 0 to 255. A bad id gives -EINVAL, a bad count -ERANGE.
	EXPECT_EQ(zarnik_xka_res_shm_get_event_handlers_count(ctx_, 256, &n), -EINVAL);
	EXPECT_EQ(zarnik_xka_res_shm_set_event_handlers_count(ctx_, 256, 1), -EINVAL);
	EXPECT_EQ(zarnik_xka_res_shm_inc_event_handlers_count(ctx_, 256), -EINVAL);
	EXPECT_EQ(zarnik_xka_res_shm_dec_event_handlers_count(ctx_, 256), -EINVAL);
	zarnik_xka_res_shm_unlock(ctx_);
}

// A holder dies inside the lock: the next lock marks the registry DEFECTIVE
// (-5), attachments beside a holder are refused, and a process that attaches
// alone resets it.
TEST_F(XkaResShm, HolderDyingInTheLockMakesTheRegistryDefective)
{
	// This attachment must exist before the child starts, or the next attachment would find no
	// holder and reset the state under test.
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	ASSERT_EQ(in_child([] {
			  zarnik_xka_res_shm_ctx *c = nullptr;
			  if (zarnik_xka_res_shm_init(&c, kName, false) || zarnik_xka_res_shm_lock(c))
				  return 1;
			  return 0; // exits holding the lock
		  }),
		  0);
	EXPECT_EQ(zarnik_xka_res_shm_lock(ctx_), -EIO);
	EXPECT_NE(zarnik_xka_res_shm_get_data(ctx_)->state & ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE, 0u);
	EXPECT_EQ(zarnik_xka_res_shm_lock(ctx_), -EIO) << "stays defective";
	EXPECT_EQ(in_child([] {
			  zarnik_xka_res_shm_ctx *c = nullptr;
			  // The sign is turned because a negative errno would not survive the 8-bit exit
			  // status.
			  return -zarnik_xka_res_shm_init(&c, kName, false);
		  }),
		  EINVAL);

	zarnik_xka_res_shm_uninit(ctx_);
	ctx_ = nullptr;
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	EXPECT_EQ(zarnik_xka_res_shm_get_data(ctx_)->state, uint32_t(ZARNIK_XKA_RES_SHM_STATE_READY));
	ASSERT_EQ(zarnik_xka_res_shm_lock(ctx_), 0);
	zarnik_xka_res_shm_unlock(ctx_);
}

TEST_F(XkaResShm, SegmentAndLockFileAreOwnerOnly)
{
	// With the mask cleared, the modes seen below are those the code asked for; a mask such as 077
	// would hide files created too open.
	const mode_t old = umask(0);
	ASSERT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), 0);
	umask(old);
	struct stat st {};
	ASSERT_EQ(stat(kSegment.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	ASSERT_EQ(stat(kLockFile.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(XkaResShm, PlantedLockFileLinkIsNotFollowed)
{
	const std::string target = "/dev/shm/xka_test_target";
	// The link dangles on purpose: an open that followed it and created the file would make the
	// target appear.
	ASSERT_EQ(symlink(target.c_str(), kLockFile.c_str()), 0);
	EXPECT_EQ(zarnik_xka_res_shm_init(&ctx_, kName, false), -ELOOP);
	struct stat st {};
	EXPECT_NE(lstat(target.c_str(), &st), 0) << "nothing created through the link";
}

// Two managers on one registry place by the common load.
TEST_F(XkaResShm, ManagersShareTheLoad)
{
	zarnik_xka_res *a = nullptr, *b = nullptr;
	ASSERT_EQ(zarnik_xka_res_init(&a, kName), 0);
	ASSERT_EQ(zarnik_xka_res_init(&b, kName), 0);
	// Both managers load units 0 to 31, so NETDIM is units 0 to 4 in each.
	for (zarnik_xka_res *r : {a, b}) {
		ASSERT_EQ(zarnik_xka_res_load_from_core_range(r, 0, 1), 0);
		ASSERT_EQ(zarnik_xka_res_place_groups(r, false), 0);
	}
	// All 128 handlers go through a, so b can know that unit 0 is full only from the shared
	// counts.
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(zarnik_xka_res_acquire_eu_at(a, 0), 0);
	uint32_t id = 0;
	ASSERT_EQ(zarnik_xka_res_acquire_eu_from_group(b, ZARNIK_XKA_RES_FEATURE_NETDIM, &id), 0);
	EXPECT_EQ(id, 1u) << "unit 0 is full for the other manager too";
	EXPECT_EQ(zarnik_xka_res_acquire_eu_at(b, 0), -ENOSPC);
	zarnik_xka_res_release_eu(b, 1);
	for (int i = 0; i < 128; i++)
		zarnik_xka_res_release_eu(a, 0);
	// Every acquisition above has been released, so the shared count of unit 0 must be back at 0
	// whichever manager reads it.
	zarnik_xka_res_shm_ctx *shm = a->res_shm_ctx;
	ASSERT_EQ(zarnik_xka_res_shm_lock(shm), 0);
	uint16_t n = 1;
	EXPECT_EQ(zarnik_xka_res_shm_get_event_handlers_count(shm, 0, &n), 0);
	EXPECT_EQ(n, 0u);
	zarnik_xka_res_shm_unlock(shm);
	EXPECT_GE(zarnik_xka_res_get_shm_fd(a), 0);
	zarnik_xka_res_uninit(b);
	zarnik_xka_res_uninit(a);
}

} // namespace
