// The execution-unit manager: loading from a core range or a partition file,
// the six groups by position, least-loaded and named acquisition with the
// 128-handler limit, and the JSON report.
#include <cJSON.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "xka_res.h"

namespace {

using Ids = std::vector<uint32_t>;

// Both ends are included, so range(0, 4) holds five ids. `from` must not exceed `to`, or the
// unsigned size wraps.
Ids range(uint32_t from, uint32_t to) // [from, to]
{
	Ids v(to - from + 1);
	std::iota(v.begin(), v.end(), from);
	return v;
}

class XkaRes : public testing::Test {
protected:
	// A fatal failure here skips the test body, while TearDown still runs.
	void SetUp() override { ASSERT_EQ(zarnik_xka_res_init(&res_, ""), 0); }
	void TearDown() override { zarnik_xka_res_uninit(res_); }

	std::string write_partition(const std::string &text)
	{
		// The running test's name keeps the files of different tests apart; a second call within
		// one test overwrites the first file.
		const std::string path = testing::TempDir() + "xka_partition_" +
					 testing::UnitTest::GetInstance()->current_test_info()->name();
		// The temporary stream closes at the end of this statement, so the text is on disk before
		// the path is returned.
		std::ofstream(path, std::ios::trunc) << text;
		return path;
	}

	// Ids come back in the order the group holds them, and the comparisons in the tests depend on
	// that order.
	Ids group(uint16_t g)
	{
		Ids ids;
		for (const zarnik_xka_res_eu *eu : res_->groups.at(g).eus)
			ids.push_back(eu->eu_id);
		return ids;
	}

	zarnik_xka_res *res_ = nullptr;
};

TEST_F(XkaRes, CoreRangeZeroToOneWithoutScheduler)
{
	// A core has 16 units and unit = slot + 16 * core, so cores 0 and 1 give units 0 to 31.
	ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 1), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, false), 0);
	// Slots 0 to 4 go to NETDIM on the first core and to AUX on the other. Slots 5 to 15 of both
	// form PRI, which starts 5, 21, 6, 22: 5 + 5 + 22 = 32 units.
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_NETDIM), range(0, 4));
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_AUX), range(16, 20));
	// Slot by slot, core by core.
	Ids pri;
	for (uint32_t slot = 5; slot < 16; slot++)
		for (uint32_t core = 0; core < 2; core++)
			pri.push_back(slot + 16 * core);
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_PRI), pri);
	for (uint16_t g : {ZARNIK_XKA_RES_FEATURE_TX_SCHED, ZARNIK_XKA_RES_FEATURE_TX_POLL,
			   ZARNIK_XKA_RES_FEATURE_TX_EVENT})
		EXPECT_TRUE(group(g).empty()) << g;
}

TEST_F(XkaRes, CoreRangeZeroToOneWithScheduler)
{
	ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 1), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, true), 0);
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_NETDIM), range(0, 4));
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_AUX), range(16, 20));
	// Slot 5 is split between the two cores: unit 5 schedules and unit 21 polls. Slots 6 to 10
	// then go to TX_EVENT and only 11 to 15 stay in PRI.
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_TX_SCHED), Ids{5});
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_TX_POLL), Ids{21});
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_TX_EVENT), (Ids{6, 22, 7, 23, 8, 24, 9, 25, 10, 26}));
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_PRI), (Ids{11, 27, 12, 28, 13, 29, 14, 30, 15, 31}));
}

TEST_F(XkaRes, GroupSizesOfElevenCores)
{
	struct Row {
		bool tx_sched;
		uint32_t sizes[ZARNIK_XKA_RES_FEATURE_MAX]; // NETDIM AUX PRI TX_SCHED TX_POLL TX_EVENT
	};
	// Each row adds up to the 176 units of 11 cores. Without the scheduler PRI has 11 slots * 11
	// cores = 121. With it TX_EVENT has 5 * 11 = 55, and PRI has its own 55 plus 5 more, as
	// TX_SCHED and TX_POLL take only 6 of the 11 units in slot 5.
	for (const Row &r : {Row{false, {5, 50, 121, 0, 0, 0}}, Row{true, {5, 50, 60, 1, 5, 55}}}) {
		// The manager is shared by both rows, so the groups of the first are dropped before units
		// are loaded and placed again.
		zarnik_xka_res_free_groups(res_);
		ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 10), 0);
		ASSERT_EQ(zarnik_xka_res_place_groups(res_, r.tx_sched), 0);
		for (uint16_t g = 0; g < ZARNIK_XKA_RES_FEATURE_MAX; g++)
			EXPECT_EQ(zarnik_xka_res_get_group_num_eus(res_, g), r.sizes[g]) << r.tx_sched << " group " << g;
	}
}

TEST_F(XkaRes, CoreRangeBounds)
{
	// The range includes both ends, so 3 to 3 is one core: 3 * 16 = 48 up to 63.
	EXPECT_EQ(zarnik_xka_res_load_from_core_range(res_, 3, 3), 0);
	EXPECT_EQ(zarnik_xka_res_get_num_eus(res_), 16u);
	EXPECT_EQ(res_->eus.front().eu_id, 48u);
	EXPECT_EQ(res_->eus.back().eu_id, 63u);
	// Core 10 is the last one accepted, as the eleven-core test loads 0 to 10.
	EXPECT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 11), -EINVAL);
	EXPECT_EQ(zarnik_xka_res_load_from_core_range(res_, 4, 3), -EINVAL);
}

// 40 units in the file's order: two whole cores, the last 8 join PRI after
// the slot-ordered ones.
TEST_F(XkaRes, FortyUnitPartition)
{
	std::string text = "app virtio-net\n";
	Ids ids;
	// Ids fall from 200 to 161, so ids[k] is 200 - k. A placement that sorted by id or computed
	// the slot from it would fail here; only the position in the file counts.
	for (uint32_t i = 0; i < 40; i++) {
		ids.push_back(200 - i);
		text += "eu " + std::to_string(200 - i) + "\n";
	}
	ASSERT_EQ(zarnik_xka_res_load_from_partition_config_file(res_, write_partition(text).c_str()), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, false), 0);
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_NETDIM), Ids(ids.begin(), ids.begin() + 5));
	// Position 16 starts the second core, so AUX is 184 down to 180.
	EXPECT_EQ(group(ZARNIK_XKA_RES_FEATURE_AUX), Ids(ids.begin() + 16, ids.begin() + 21));
	const Ids pri = group(ZARNIK_XKA_RES_FEATURE_PRI);
	// Two whole cores give 2 * 11 = 22 units and the incomplete third adds its 8.
	ASSERT_EQ(pri.size(), 30u);
	EXPECT_EQ(Ids(pri.end() - 8, pri.end()), Ids(ids.begin() + 32, ids.end()));
	// Slot 5 of the first core is position 5 (id 195), and of the second core position 16 + 5 = 21
	// (id 179).
	EXPECT_EQ(pri.front(), ids[5]);
	EXPECT_EQ(pri[1], ids[21]);
}

TEST_F(XkaRes, PartitionErrors)
{
	// The modulo keeps every id within 0 to 255, so no line is refused for its number; the 257th
	// repeats id 0.
	std::string many = "app virtio-net\n";
	for (uint32_t i = 0; i < 257; i++)
		many += "eu " + std::to_string(i % 256) + "\n";
	struct Row {
		const char *what;
		std::string text;
		int err;
	};
	const Row rows[] = {
		{"empty file", "", -EINVAL},
		{"over 256 units", many, -EINVAL},
		{"id 256 (the runtime refuses the text)", "app virtio-net\neu 256\n", -ENOENT},
		{"duplicate", "app virtio-net\neu 7\neu 8\neu 7\n", -EINVAL},
		{"another application's", "app other-app\neu 1\n", -ENOENT},
	};
	for (const Row &r : rows) {
		EXPECT_EQ(zarnik_xka_res_load_from_partition_config_file(res_, write_partition(r.text).c_str()), r.err)
			<< r.what;
		// Errors found late, such as the duplicate on the third unit line, must not leave the
		// earlier units loaded.
		EXPECT_EQ(zarnik_xka_res_get_num_eus(res_), 0u) << r.what << ": nothing loaded";
	}
	EXPECT_EQ(zarnik_xka_res_load_from_partition_config_file(res_, "/nonexistent/partition"), -ENOENT);
}

TEST_F(XkaRes, LeastLoadedTakesTheEarliestOfEqualCountsAndSkipsFullUnits)
{
	ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 1), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, false), 0);
	uint32_t id = 0;
	// NETDIM = 0..4: one round hands out each in order.
	for (uint32_t want = 0; want < 5; want++) {
		// All counts start at 0 and a tie goes to the earliest unit, whose count of 1 then puts it
		// behind the others.
		ASSERT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, &id), 0);
		EXPECT_EQ(id, want);
	}
	// Fill unit 0 to 128 (127 more) by name: least-loaded then skips it.
	for (int i = 0; i < 127; i++)
		ASSERT_EQ(zarnik_xka_res_acquire_eu_at(res_, 0), 0);
	EXPECT_EQ(zarnik_xka_res_acquire_eu_at(res_, 0), -ENOSPC);
	// Unit 0 is at 128 and units 1 to 4 hold one handler each, so the earliest of these is taken.
	ASSERT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, &id), 0);
	EXPECT_EQ(id, 1u);
	// The 0 is a position within the group, which here is also unit 0. Asking for a full unit
	// fails instead of moving on to another.
	EXPECT_EQ(zarnik_xka_res_acquire_eu_from_group_at(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, 0, &id), -ENOSPC);
	// Every unit full: -28, no count changes.
	for (uint32_t u = 1; u < 5; u++)
		while (zarnik_xka_res_acquire_eu_at(res_, u) == 0) {
		}
	EXPECT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, &id), -ENOSPC);
	for (uint32_t u = 0; u < 5; u++)
		EXPECT_EQ(res_->eu_map[u]->event_handlers_count, 128u) << u;
	// Unit 3 drops to 127 and becomes the only one with room, so the next acquisition must return
	// it.
	zarnik_xka_res_release_eu(res_, 3);
	ASSERT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, &id), 0);
	EXPECT_EQ(id, 3u);
	for (uint32_t u = 0; u < 5; u++)
		while (res_->eu_map[u]->event_handlers_count)
			zarnik_xka_res_release_eu(res_, u);
}

TEST_F(XkaRes, AcquisitionErrors)
{
	ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 1), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, false), 0);
	uint32_t id = 0;
	EXPECT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_MAX, &id), -EINVAL);
	// The group number is valid, but placement without the scheduler left this group with no units
	// to choose from.
	EXPECT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_TX_SCHED, &id), -EINVAL)
		<< "empty group";
	// NETDIM has five units, so positions end at 4.
	EXPECT_EQ(zarnik_xka_res_acquire_eu_from_group_at(res_, ZARNIK_XKA_RES_FEATURE_NETDIM, 5, &id), -EINVAL);
	// 256 is outside the id range and gives -EINVAL; 100 is a possible id that is not among the
	// loaded 0 to 31 and gives -ENOENT.
	EXPECT_EQ(zarnik_xka_res_acquire_eu_at(res_, 256), -EINVAL);
	EXPECT_EQ(zarnik_xka_res_acquire_eu_at(res_, 100), -ENOENT);
	zarnik_xka_res_release_eu(res_, 100); // not loaded: ignored
	zarnik_xka_res_release_eu(res_, 2);   // zero count: stays 0
	EXPECT_EQ(res_->eu_map[2]->event_handlers_count, 0u);
	const uint32_t again[] = {1};
	EXPECT_EQ(zarnik_xka_res_add_group(res_, again, 1, ZARNIK_XKA_RES_FEATURE_NETDIM), -EEXIST);
	const uint32_t unknown[] = {200};
	EXPECT_EQ(zarnik_xka_res_add_group(res_, unknown, 1, 7), -EINVAL);
	// The refused call must not leave a group 7 behind with part of its units.
	EXPECT_EQ(zarnik_xka_res_get_group_num_eus(res_, 7), 0u);
}

TEST_F(XkaRes, Report)
{
	ASSERT_EQ(zarnik_xka_res_load_from_core_range(res_, 0, 1), 0);
	ASSERT_EQ(zarnik_xka_res_place_groups(res_, false), 0);
	uint32_t id = 0;
	// All AUX counts are 0, so this takes the first unit, 16, which the report must show with one
	// handler.
	ASSERT_EQ(zarnik_xka_res_acquire_eu_from_group(res_, ZARNIK_XKA_RES_FEATURE_AUX, &id), 0);
	cJSON *r = zarnik_xka_res_query(res_, zarnik_xka_res_feature_name, ZARNIK_XKA_RES_FEATURE_MAX);
	ASSERT_NE(r, nullptr);
	char *text = cJSON_PrintUnformatted(r);
	// The text is copied before cJSON_free, so the checks below do not depend on cJSON's buffer.
	const std::string s = text;
	cJSON_free(text);
	// With position 0, rfind can match only at the start, so this tests a prefix. The maximum is
	// 32 units * 128 = 4096, and for a group of five 5 * 128 = 640.
	EXPECT_EQ(s.rfind("{\"total_eus\":32,\"total_event_handlers\":1,\"max_event_handlers\":4096,\"eus\":[", 0), 0u)
		<< s;
	EXPECT_NE(s.find("{\"eu_id\":16,\"event_handlers_count\":1}"), std::string::npos) << s;
	EXPECT_NE(s.find("\"num_groups\":6,\"groups\":[{\"group_id\":0,\"name\":\"NETDIM\",\"num_eus\":5,"
			 "\"eus_ids\":[0,1,2,3,4],\"total_event_handlers\":0,\"max_event_handlers\":640}"),
		  std::string::npos)
		<< s;
	EXPECT_NE(s.find("{\"group_id\":1,\"name\":\"AUX\",\"num_eus\":5,\"eus_ids\":[16,17,18,19,20],"
			 "\"total_event_handlers\":1,"),
		  std::string::npos)
		<< s;
	// The caller owns the returned tree and must delete it.
	cJSON_Delete(r);
	zarnik_xka_res_release_eu(res_, id);
}

} // namespace
