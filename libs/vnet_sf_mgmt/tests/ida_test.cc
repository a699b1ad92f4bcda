#include "vnet_sf_mgmt/vnet_ida.h"

#include <algorithm>
#include <barrier>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;
using zarnik_test::syslog_records;

/* An allocator that is destroyed with the test. */
class ida_holder {
public:
	ida_holder(uint16_t min_id, uint16_t max_id) { ok_ = vnet_ida_init(&ida_, min_id, max_id) == 0; }
	~ida_holder()
	{
		if (ok_)
			vnet_ida_destroy(&ida_);
	}
	vnet_ida *get() { return &ida_; }
	bool ok() const { return ok_; }

private:
	vnet_ida ida_{};
	bool ok_;
};

TEST(IdaTest, HandsOutTheLowestFreeIdFirst)
{
	ida_holder ida(1000, 1999);
	ASSERT_TRUE(ida.ok());

	for (int id = 1000; id < 1010; id++)
		EXPECT_EQ(vnet_ida_get_id(ida.get()), id);
	EXPECT_EQ(vnet_ida_put_id(ida.get(), 1000), 0);
	EXPECT_EQ(vnet_ida_put_id(ida.get(), 1005), 0);
	EXPECT_FALSE(vnet_ida_is_id_used(ida.get(), 1000));
	EXPECT_TRUE(vnet_ida_is_id_used(ida.get(), 1001));
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1000);
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1005);
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1010);
}

/* Every range hands out each of its ids once, in order, and then -28. */
TEST(IdaTest, ExhaustsEveryRangeSizeExactly)
{
	struct range {
		uint16_t min_id;
		uint16_t max_id;
	};
	const range ranges[] = {
		{7, 7},       {0, 62},    {0, 63},      {100, 163}, {100, 164},
		{1000, 1999}, {3000, 5999}, {0, 10239}, {0, 65535}, {65535, 65535},
	};

	for (const range &r : ranges) {
		SCOPED_TRACE(testing::Message() << "[" << r.min_id << ", " << r.max_id << "]");
		ida_holder ida(r.min_id, r.max_id);
		ASSERT_TRUE(ida.ok());

		for (int expect = r.min_id; expect <= r.max_id; expect++)
			ASSERT_EQ(vnet_ida_get_id(ida.get()), expect);
		EXPECT_EQ(vnet_ida_get_id(ida.get()), -28);
		EXPECT_EQ(vnet_ida_get_id(ida.get()), -28);
		/* A full allocator is left as it was: freeing one id makes exactly that one free. */
		uint16_t mid = static_cast<uint16_t>(r.min_id + (r.max_id - r.min_id) / 2);
		EXPECT_EQ(vnet_ida_put_id(ida.get(), mid), 0);
		EXPECT_EQ(vnet_ida_get_id(ida.get()), mid);
		EXPECT_EQ(vnet_ida_get_id(ida.get()), -28);
	}
}

TEST(IdaTest, InitRefusesAnInvertedRange)
{
	vnet_ida ida{};

	syslog_clear();
	EXPECT_EQ(vnet_ida_init(&ida, 10, 5), -22);
	EXPECT_TRUE(syslog_contains("Min ID 10 must be less than max ID 5"));
}

TEST(IdaTest, RequestsAGivenId)
{
	ida_holder ida(1000, 1999);
	ASSERT_TRUE(ida.ok());

	EXPECT_EQ(vnet_ida_req_id(ida.get(), 1500), 1500);
	EXPECT_TRUE(vnet_ida_is_id_used(ida.get(), 1500));

	syslog_clear();
	EXPECT_EQ(vnet_ida_req_id(ida.get(), 2000), -28);
	EXPECT_EQ(vnet_ida_req_id(ida.get(), 999), -28);
	EXPECT_TRUE(syslog_records().empty());

	EXPECT_EQ(vnet_ida_req_id(ida.get(), 1500), -11);
	EXPECT_TRUE(syslog_contains("ID 1500 is already used"));

	/* The lowest-free search steps over a requested id. */
	EXPECT_EQ(vnet_ida_req_id(ida.get(), 1000), 1000);
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1001);
}

TEST(IdaTest, MarksAGivenIdUsed)
{
	ida_holder ida(1000, 1999);
	ASSERT_TRUE(ida.ok());

	EXPECT_EQ(vnet_ida_mark_id_used(ida.get(), 1000), 0);
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1001);

	syslog_clear();
	EXPECT_EQ(vnet_ida_mark_id_used(ida.get(), 1001), -11);
	EXPECT_TRUE(syslog_contains("ID 1001 (normalized: 1) is already used"));
	EXPECT_EQ(vnet_ida_mark_id_used(ida.get(), 2000), -22);
	EXPECT_TRUE(syslog_contains("ID 2000 is out of range, min 1000, max 1999"));
	EXPECT_EQ(vnet_ida_mark_id_used(ida.get(), 3), -22);
}

TEST(IdaTest, PutChecksTheRangeAndReportsAnUnusedId)
{
	ida_holder ida(1000, 1999);
	ASSERT_TRUE(ida.ok());

	syslog_clear();
	EXPECT_EQ(vnet_ida_put_id(ida.get(), 1007), 0);
	EXPECT_TRUE(syslog_contains("ID 7 is not used"));

	EXPECT_EQ(vnet_ida_put_id(ida.get(), 2000), -22);
	EXPECT_TRUE(syslog_contains("ID 2000 is out of range, min 1000, max 1999"));
	EXPECT_EQ(vnet_ida_get_id(ida.get()), 1000);
}

TEST(IdaTest, RangeChecks)
{
	ida_holder ida(3000, 5999);
	ASSERT_TRUE(ida.ok());

	EXPECT_FALSE(vnet_ida_is_id_in_range(ida.get(), 2999));
	EXPECT_TRUE(vnet_ida_is_id_in_range(ida.get(), 3000));
	EXPECT_TRUE(vnet_ida_is_id_in_range(ida.get(), 5999));
	EXPECT_FALSE(vnet_ida_is_id_in_range(ida.get(), 6000));
	/* Outside the range nothing is in use, and nothing is read past the bitmap. */
	EXPECT_FALSE(vnet_ida_is_id_used(ida.get(), 65535));
	EXPECT_FALSE(vnet_ida_is_id_used(ida.get(), 0));
}

/* Threads taking, giving back and taking again never get one id twice. */
TEST(IdaTest, ConcurrentAllocationHandsOutEachIdOnce)
{
	constexpr int n_threads = 8;
	constexpr int n_ids = 10240;
	ida_holder ida(0, n_ids - 1);
	ASSERT_TRUE(ida.ok());
	std::vector<std::vector<int>> got(n_threads);
	std::vector<std::thread> threads;
	std::barrier full(n_threads);

	for (int t = 0; t < n_threads; t++) {
		threads.emplace_back([&, t] {
			std::vector<int> &mine = got[t];

			/* Take until the range is full. */
			for (int id; (id = vnet_ida_get_id(ida.get())) >= 0;)
				mine.push_back(id);
			full.arrive_and_wait();
			/* Then swap every third id for whatever is lowest while the
			 * others do the same: each get follows a put, so it cannot
			 * find the range full. */
			for (int &id : mine) {
				if (id % 3 != 0)
					continue;
				vnet_ida_put_id(ida.get(), static_cast<uint16_t>(id));
				id = vnet_ida_get_id(ida.get());
			}
		});
	}
	for (std::thread &t : threads)
		t.join();

	std::vector<int> all;
	for (const auto &mine : got)
		all.insert(all.end(), mine.begin(), mine.end());
	std::sort(all.begin(), all.end());
	ASSERT_EQ(all.size(), static_cast<size_t>(n_ids));
	for (int id = 0; id < n_ids; id++)
		ASSERT_EQ(all[id], id) << "ids handed out twice or lost";
	EXPECT_EQ(vnet_ida_get_id(ida.get()), -28);
}

} // namespace
