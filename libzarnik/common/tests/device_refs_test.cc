// References that know their holders, the gates tied to the device status,
// the waits for a reference to drain and the type's display name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "zarnik/zarnik_device.h"
#include "zarnik_test/log_lines.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::messages_at;

// Returns the formatted holders. The buffer starts full of 'Z', so the end of the text has to come
// from the formatter and not from zeroed memory.
std::string holders(zarnik_ref *ref, size_t len = ZARNIK_REF_OWNERS_FMT_LEN)
{
	std::vector<char> buf(len, 'Z');
	zarnik_ref_owners_fmt(ref, buf.data(), buf.size());
	return buf.data();
}

// A reference with its own lock, ended after the test.
class RefTest : public testing::Test {
protected:
	void SetUp() override
	{
		pthread_mutex_init(&ref_.lock, nullptr);
		// Tests compare the whole list of warnings, so messages of an earlier test must be gone.
		zarnik_test::syslog_clear();
	}
	void TearDown() override { zarnik_ref_uninit(&ref_); }
	zarnik_ref ref_ = {};
};

// Holders' text after a sequence of takes (+) and drops (-).
struct OwnersCase {
	// This becomes the last part of the test's name, so it may hold only letters, digits and
	// underscores.
	const char *name;
	std::vector<std::pair<char, std::string>> steps;
	std::string text;
	// The expected total, kept apart from the text because it can differ from the sum of the
	// holders' tallies.
	int32_t count;
};

class OwnersText : public RefTest, public testing::WithParamInterface<OwnersCase> {};

TEST_P(OwnersText, ListsHoldersInFirstTakeOrder)
{
	for (const auto &[op, who] : GetParam().steps) {
		if (op == '+')
			zarnik_refcount_inc(&ref_, who.c_str());
		else
			zarnik_refcount_dec(&ref_, who.c_str());
	}
	EXPECT_EQ(holders(&ref_), GetParam().text);
	EXPECT_EQ(ref_.refcount, GetParam().count);
	/* Drop what is left, so that the reference ends at 0. */
	for (zarnik_ref_owner *o = ref_.owners; o; o = static_cast<zarnik_ref_owner *>(o->hh.next))
		while (o->count > 0)
			zarnik_refcount_dec(&ref_, o->name);
	// The total can be off after the tallies are drained. In DropOfAStranger it is 1 with "a x2",
	// so two more drops take it to -1, and the end of the reference would not find the 0 it
	// expects.
	ref_.refcount = 0;
}

// A name of 70 characters and the 63 that are kept of it. The same cut must apply to takes and
// drops, or a drop would miss its entry.
const std::string kLong70(70, 'L');
const std::string kCut63(63, 'L');

// TwoHolders shows the order: b is taken first and stays in front, so its second take gives "b x2,
// a x1" with a total of 3.
INSTANTIATE_TEST_SUITE_P(
	Refs, OwnersText,
	testing::Values(
		OwnersCase{"None", {}, "<none>", 0},
		OwnersCase{"AllDropped", {{'+', "a"}, {'-', "a"}}, "<none>", 0},
		OwnersCase{"TwoHolders", {{'+', "b"}, {'+', "a"}, {'+', "b"}}, "b x2, a x1", 3},
		/* A holder back at 0 keeps its place: taking again does not move it. */
		OwnersCase{"HolderBackAtZeroKeepsItsPlace",
			   {{'+', "a"}, {'+', "b"}, {'-', "a"}, {'+', "c"}, {'+', "a"}},
			   "a x1, b x1, c x1",
			   3},
		/* A drop in a name that never took one lowers the count alone. */
		OwnersCase{"DropOfAStranger", {{'+', "a"}, {'+', "a"}, {'-', "z"}}, "a x2", 1},
		/* A name above 63 characters: every take and drop finds the cut entry. */
		OwnersCase{"LongNameTakenAndDroppedTwice",
			   {{'+', kLong70}, {'+', kLong70}, {'-', kLong70}, {'-', kLong70}},
			   "<none>",
			   0},
		OwnersCase{"LongNameHeld", {{'+', kLong70}, {'+', kLong70}}, kCut63 + " x2", 2}),
	[](const testing::TestParamInfo<OwnersCase> &i) { return std::string(i.param.name); });

TEST_F(RefTest, LongNameHasOneEntry)
{
	zarnik_refcount_inc(&ref_, kLong70.c_str());
	zarnik_refcount_inc(&ref_, kLong70.c_str());
	zarnik_refcount_dec(&ref_, kLong70.c_str());
	zarnik_refcount_dec(&ref_, kLong70.c_str());
	// An entry whose tally is back at 0 stays in the table, so the count is 1 here and not 0.
	EXPECT_EQ(HASH_COUNT(ref_.owners), 1u);
	EXPECT_EQ(ref_.owners->count, 0);
	EXPECT_EQ(std::string(ref_.owners->name), kCut63);
}

TEST_F(RefTest, HoldersTextIsCutTo511Characters)
{
	std::vector<std::string> names;
	// Each entry takes at least 27 characters, as in "holder_function_number_0 x1", so 40 of them
	// with separators come to 1188, well above the limit.
	for (int i = 0; i < 40; i++)
		names.push_back("holder_function_number_" + std::to_string(i));
	for (const auto &n : names)
		zarnik_refcount_inc(&ref_, n.c_str());
	const std::string text = holders(&ref_);
	EXPECT_EQ(text.size(), 511u);
	EXPECT_EQ(text.rfind("holder_function_number_0 x1, holder_function_number_1 x1", 0), 0u);
	for (const auto &n : names)
		zarnik_refcount_dec(&ref_, n.c_str());
	/* A small buffer is cut as well, with its terminator. */
	zarnik_refcount_inc(&ref_, "abcdef");
	// The full text would be "abcdef x1". Five bytes hold four characters and the terminator.
	EXPECT_EQ(holders(&ref_, 5), "abcd");
	zarnik_refcount_dec(&ref_, "abcdef");
}

TEST_F(RefTest, UninitWarnsAboutReferencesLeft)
{
	zarnik_refcount_inc(&ref_, "a");
	zarnik_ref_uninit(&ref_);
	EXPECT_EQ(messages_at(LOG_WARNING), std::vector<std::string>{"refcount is 1, expected 0"});
	/* The table is gone; the fixture ends it once more, now quietly. */
	EXPECT_EQ(ref_.owners, nullptr);
	// TearDown ends the reference again, so the count is set to 0 to raise no second warning and
	// the lock is made anew.
	ref_.refcount = 0;
	pthread_mutex_init(&ref_.lock, nullptr);
}

// The waits, shortened.
class RefWait : public RefTest {
protected:
	void SetUp() override
	{
		RefTest::SetUp();
		// The timing is shared by all references, so the old values are kept here and put back for
		// later tests.
		saved_ = zarnik_ref_timing_get();
		zarnik_ref_timing_set({100, 5, 50});
	}
	void TearDown() override
	{
		zarnik_ref_timing_set(saved_);
		RefTest::TearDown();
	}
	zarnik_ref_timing saved_{};
};

TEST_F(RefWait, ACountOfZeroReturnsAtOnce)
{
	zarnik_ref_timing_set({1000000, 5, 50}); /* a pause would show */
	const auto t0 = std::chrono::steady_clock::now();
	// The limit of 60000 ms is far above the 500 ms allowed below, so a wait that slept before its
	// first look at the count would fail.
	EXPECT_EQ(zarnik_wait_for_completion(&ref_, 60000), 0);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(RefWait, AHeldReferenceTimesOutNamingItsHolder)
{
	zarnik_refcount_inc(&ref_, "zarnik_holder_fn");
	// 110 is ETIMEDOUT on Linux.
	EXPECT_EQ(zarnik_wait_for_completion(&ref_, zarnik_ref_timing_get().wait_ms), -110);
	EXPECT_EQ(messages_at(LOG_WARNING),
		  std::vector<std::string>{"Failed to complete, refcount(1), holders(zarnik_holder_fn x1)"});
	zarnik_refcount_dec(&ref_, "zarnik_holder_fn");
}

TEST_F(RefWait, AReferenceDroppedMeanwhileEndsTheWait)
{
	// The limit is long here, so that the drop after 20 ms ends the wait and not the timeout. A
	// drop that came before the wait began would give 0 as well.
	zarnik_ref_timing_set({100, 100000, 50});
	zarnik_refcount_inc(&ref_, "a");
	std::thread t([this] {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		zarnik_refcount_dec(&ref_, "a");
	});
	EXPECT_EQ(zarnik_wait_for_completion(&ref_, zarnik_ref_timing_get().wait_ms), 0);
	t.join();
}

// A device of its own context, its references live.
class DeviceRefs : public RefWait {
protected:
	// The base goes first for the short timing and the cleared log. The device is only zeroed, so
	// its own lock and the lock of each of its three references are made here. TearDown goes the
	// opposite way.
	void SetUp() override
	{
		RefWait::SetUp();
		dev_.ctx = &ctx_;
		// Type and id appear in the log as "static PF[1]", which the shutdown test looks for.
		dev_.type = VNET_DEV_TYPE_STATIC_PF;
		dev_.id = 1;
		pthread_mutex_init(&dev_.lock, nullptr);
		for (zarnik_ref *r : {&dev_.dev_ref, &dev_.vq_ref, &dev_.shut_ref})
			pthread_mutex_init(&r->lock, nullptr);
	}
	void TearDown() override
	{
		for (zarnik_ref *r : {&dev_.dev_ref, &dev_.vq_ref, &dev_.shut_ref})
			zarnik_ref_uninit(r);
		pthread_mutex_destroy(&dev_.lock);
		RefWait::TearDown();
	}
	zarnik_context ctx_ = {};
	zarnik_device dev_ = {};
};

TEST_F(DeviceRefs, ShutdownWaitLogsNineTeardownAndTenFailedWaits)
{
	// With this flag set the device wait is tried again after a timeout. The reference is never
	// dropped, so all ten tries fail, and the teardown message comes one time fewer.
	ctx_.shutting_down = 1;
	zarnik_refcount_inc(&dev_.dev_ref, "zarnik_device_holder");
	EXPECT_EQ(zarnik_dev_wait_for_completion(&dev_), -110);
	int teardown = 0, failed = 0;
	for (const auto &m : messages_at(LOG_WARNING)) {
		// Only the start of this message is compared, while the failed wait must match in full.
		teardown += m.rfind("static PF[1], Teardown waits for device refs (0/0 sec)", 0) == 0;
		failed += m == "Failed to complete, refcount(1), holders(zarnik_device_holder x1)";
	}
	EXPECT_EQ(teardown, 9);
	EXPECT_EQ(failed, 10);
	zarnik_refcount_dec(&dev_.dev_ref, "zarnik_device_holder");
}

TEST_F(DeviceRefs, OutsideShutdownTheDeviceWaitIsOneWait)
{
	// shutting_down is still 0 from the zeroed context, so a single timeout ends the wait with one
	// warning.
	zarnik_refcount_inc(&dev_.dev_ref, "h");
	EXPECT_EQ(zarnik_dev_wait_for_completion(&dev_), -110);
	EXPECT_EQ(messages_at(LOG_WARNING).size(), 1u);
	zarnik_refcount_dec(&dev_.dev_ref, "h");
	EXPECT_EQ(zarnik_dev_wait_for_completion(&dev_), 0);
	EXPECT_EQ(zarnik_vq_wait_for_completion(&dev_), 0);
	EXPECT_EQ(zarnik_shut_wait_for_completion(&dev_), 0);
}

// Which status lets which gate take its reference.
struct GateCase {
	const char *name;
	uint32_t status;
	// The expected answers of the three gates, in the order in which the test calls them.
	bool open, start, shut;
};

class Gates : public DeviceRefs, public testing::WithParamInterface<GateCase> {};

TEST_P(Gates, TakeTheirReferenceOnlyInTheirStatus)
{
	const GateCase &c = GetParam();
	dev_.status = c.status;
	EXPECT_EQ(zarnik_is_dev_open_and_dev_get(&dev_, "g"), c.open);
	EXPECT_EQ(zarnik_is_dev_start_and_vq_get(&dev_, "g"), c.start);
	EXPECT_EQ(zarnik_is_dev_shut_and_shut_get(&dev_, "g"), c.shut);
	// A gate that refuses must leave its count at 0, and one that agrees must have taken exactly
	// one reference.
	EXPECT_EQ(dev_.dev_ref.refcount, c.open ? 1 : 0);
	EXPECT_EQ(dev_.vq_ref.refcount, c.start ? 1 : 0);
	EXPECT_EQ(dev_.shut_ref.refcount, c.shut ? 1 : 0);
	// References that were taken are dropped, so that TearDown finds each count at 0.
	if (c.open)
		zarnik_refcount_dec(&dev_.dev_ref, "g");
	if (c.start)
		zarnik_refcount_dec(&dev_.vq_ref, "g");
	if (c.shut)
		zarnik_refcount_dec(&dev_.shut_ref, "g");
}

// The open gate follows the opened bit and the start gate the started bit. The shut gate agrees
// when none of started, starting and stopping is set, so a device that is opened but idle passes
// both open and shut.
INSTANTIATE_TEST_SUITE_P(
	Refs, Gates,
	testing::Values(GateCase{"Closed", 0, false, false, true}, GateCase{"Opened", ZARNIK_DEV_OPENED, true, false, true},
			GateCase{"Started", ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED, true, true, false},
			GateCase{"Starting", ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTING, true, false, false},
			GateCase{"Stopping", ZARNIK_DEV_OPENED | ZARNIK_DEV_STOPPING, true, false, false},
			GateCase{"Closing", ZARNIK_DEV_CLOSING, false, false, true},
			GateCase{"LoggingStarted", ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED | ZARNIK_DEV_LOGGING_STARTED,
				 true, true, false}),
	[](const testing::TestParamInfo<GateCase> &i) { return std::string(i.param.name); });

// Many threads take and drop references in their names while a reader
// formats the holders: the count and the tallies end at 0.
TEST_F(RefTest, ManyThreadsTakeAndDrop)
{
	constexpr int kThreads = 8, kRounds = 2000;
	std::atomic<bool> stop{false};
	std::thread reader([&] {
		while (!stop)
			(void)holders(&ref_);
	});
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([&, t] {
			// Eight threads share three names: thread_0 and thread_1 have three threads each and
			// thread_2 has two. This makes threads compete for the same entry as well as for the
			// total.
			const std::string name = "thread_" + std::to_string(t % 3);
			for (int i = 0; i < kRounds; i++) {
				zarnik_refcount_inc(&ref_, name.c_str());
				zarnik_refcount_dec(&ref_, name.c_str());
			}
		});
	for (auto &t : threads)
		t.join();
	// The reader is stopped after the others have been joined, so the holders are formatted during
	// the whole run of takes and drops.
	stop = true;
	reader.join();
	// 8 threads make 16000 takes and as many drops, and a single lost update would leave the total
	// off 0.
	EXPECT_EQ(ref_.refcount, 0);
	EXPECT_EQ(HASH_COUNT(ref_.owners), 3u);
	EXPECT_EQ(holders(&ref_), "<none>");
}

TEST(DeviceType, DisplayNames)
{
	zarnik_device d = {};
	// A zeroed type has no name and gives an empty string, as does a null device at the end.
	// Neither returns null.
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "");
	d.type = VNET_DEV_TYPE_STATIC_PF;
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "static PF");
	d.type = VNET_DEV_TYPE_HOTPLUG_PF;
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "hotplug PF");
	d.type = VNET_DEV_TYPE_VF;
	EXPECT_STREQ(zarnik_device_type_str_get(&d), "VF");
	EXPECT_STREQ(zarnik_device_type_str_get(nullptr), "");
}

} // namespace
