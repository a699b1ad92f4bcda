/*
 * Tests the table that finds devices by their vuid, using a context and devices built by hand. The
 * cases cover lookup and deletion, a second device with a vuid already present, and many threads
 * at work on one table. Each test deletes its devices and checks that the table pointer is null
 * again, so an entry left behind shows up.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarnik/zarnik_device.h"

namespace {

class DevHashTest : public testing::Test {
protected:
	// The context is only zeroed, so its table lock has to be made before a test touches the
	// table.
	void SetUp() override { pthread_mutex_init(&ctx_.ht_lock, nullptr); }
	void TearDown() override { pthread_mutex_destroy(&ctx_.ht_lock); }

	zarnik_device make(const char *vuid)
	{
		zarnik_device d{};
		d.ctx = &ctx_;
		d.vuid = vuid;
		return d;
	}

	zarnik_context ctx_{};
};

TEST_F(DevHashTest, FindByVuidThenDelete)
{
	zarnik_device a = make("MT2000X00001VNETS1D0F0");
	zarnik_device b = make("MT2000X00001VNETS1D0F1");
	zarnik_dev_hash_add(&a);
	zarnik_dev_hash_add(&b);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F0"), &a);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F1"), &b);
	// A key that is only the beginning of stored ones must not match, and neither must the empty
	// key.
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F"), nullptr);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, ""), nullptr);

	zarnik_dev_hash_delete(&a);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F0"), nullptr);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F1"), &b);
	zarnik_dev_hash_delete(&b);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "MT2000X00001VNETS1D0F1"), nullptr);
	EXPECT_EQ(ctx_.dev_hash_tb, nullptr); /* storage freed with the last device */
}

TEST_F(DevHashTest, DuplicateVuidKeepsTheFirst)
{
	/* Equal keys in different storage. */
	std::string v1 = "vuid-1", v2 = "vuid-1";
	zarnik_device first = make(v1.c_str());
	zarnik_device second = make(v2.c_str());
	zarnik_dev_hash_add(&first);
	zarnik_dev_hash_add(&second);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "vuid-1"), &first);
	EXPECT_EQ(HASH_COUNT(ctx_.dev_hash_tb), 1u);

	/* Adding the same device again changes nothing either. */
	zarnik_dev_hash_add(&first);
	EXPECT_EQ(HASH_COUNT(ctx_.dev_hash_tb), 1u);

	/* Deleting the refused duplicate leaves the first in place. */
	zarnik_dev_hash_delete(&second);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "vuid-1"), &first);
	EXPECT_EQ(HASH_COUNT(ctx_.dev_hash_tb), 1u);

	zarnik_dev_hash_delete(&first);
	EXPECT_EQ(zarnik_dev_hash_find(&ctx_, "vuid-1"), nullptr);
	/* A second delete is harmless. */
	zarnik_dev_hash_delete(&first);
	EXPECT_EQ(ctx_.dev_hash_tb, nullptr);
}

TEST_F(DevHashTest, ConcurrentAddFindDelete)
{
	constexpr int kThreads = 8, kPerThread = 200;
	std::vector<std::string> names(kThreads * kPerThread);
	// Both vectors get their full size before the first add. The table hands back the devices' own
	// addresses, so a vector that grew later would move them.
	std::vector<zarnik_device> devs(kThreads * kPerThread);
	for (size_t i = 0; i < devs.size(); i++) {
		names[i] = "vuid-" + std::to_string(i);
		devs[i] = make(names[i].c_str());
	}
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		// t is captured by value because the loop changes it while the threads run. Each thread
		// works on its own 200 devices, so its find cannot be upset by another thread's delete.
		threads.emplace_back([&, t] {
			for (int i = t * kPerThread; i < (t + 1) * kPerThread; i++) {
				zarnik_dev_hash_add(&devs[i]);
				EXPECT_EQ(zarnik_dev_hash_find(&ctx_, names[i].c_str()), &devs[i]);
			}
			// Each slice starts at an even index, so the even devices go: 100 per thread, 800 of
			// 1600 in all. The check after the join relies on this.
			for (int i = t * kPerThread; i < (t + 1) * kPerThread; i += 2)
				zarnik_dev_hash_delete(&devs[i]);
		});
	}
	for (auto &th : threads)
		th.join();
	for (size_t i = 0; i < devs.size(); i++)
		EXPECT_EQ(zarnik_dev_hash_find(&ctx_, names[i].c_str()), i % 2 ? &devs[i] : nullptr) << i;
	// The odd devices are still in the table and must go before it can be empty.
	for (size_t i = 1; i < devs.size(); i += 2)
		zarnik_dev_hash_delete(&devs[i]);
	EXPECT_EQ(ctx_.dev_hash_tb, nullptr);
}

} // namespace
