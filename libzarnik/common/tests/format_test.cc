/*
 * Checks the text formatters for device status and MAC addresses. The expected texts are literals,
 * except in the threaded test, which first collects them on one thread and then compares what
 * parallel callers read. The MAC tests fill their buffers with 'x' beforehand, so that cleared,
 * written and untouched bytes can be told apart.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zarnik/zarnik_utils.h"

namespace {

TEST(StatusNames, BitOrder)
{
	// The index is the bit number: entry 2 names the bit with value 0x04.
	const char *expected[8] = {"ACK",           "DRIVER",        "DRIVER_OK",     "FEATURES_OK",
				   "UNKNOWN_BIT_4", "UNKNOWN_BIT_5", "DEV_NEEDS_RST", "FAILED"};
	for (int i = 0; i < 8; i++)
		EXPECT_STREQ(status_names[i], expected[i]) << i;
}

TEST(DevStatusStr, Table)
{
	const struct {
		// Sixteen bits wide, but only the low eight have names: 0x104 gives just DRIVER_OK, and
		// 0x100 reads like no status at all.
		uint16_t status;
		const char *text;
	} cases[] = {
		{0x00, "PRE_RST"},
		{0x01, "ACK|"},
		{0x0F, "ACK|DRIVER|DRIVER_OK|FEATURES_OK|"},
		{0x40, "DEV_NEEDS_RST|"},
		{0x80, "FAILED|"},
		{0x30, "UNKNOWN_BIT_4|UNKNOWN_BIT_5|"},
		{0xFF, "ACK|DRIVER|DRIVER_OK|FEATURES_OK|UNKNOWN_BIT_4|UNKNOWN_BIT_5|DEV_NEEDS_RST|FAILED|"},
		{0x100, "PRE_RST"},
		{0xFF00, "PRE_RST"},
		{0x104, "DRIVER_OK|"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(zarnik_dev_status_str_get(c.status), c.text) << std::hex << c.status;
}

TEST(DevStatusStr, ConcurrentCallersReadTheirOwnText)
{
	/* Statuses whose texts differ in length, so a shared buffer shows torn text. */
	const uint16_t statuses[] = {0x00, 0x01, 0x0F, 0x40, 0xFF, 0x83, 0x30, 0x04};
	std::string expected[std::size(statuses)];
	// The texts are copied before any thread starts, because the next call on the same thread may
	// rewrite the returned buffer.
	for (size_t i = 0; i < std::size(statuses); i++)
		expected[i] = zarnik_dev_status_str_get(statuses[i]);

	// Holds the threads back until all have been created, so that their calls overlap.
	std::atomic<bool> go{false};
	std::atomic<int> bad{0};
	std::vector<std::thread> threads;
	for (size_t t = 0; t < std::size(statuses); t++) {
		// The index is captured by value because the loop goes on changing it; everything else is
		// shared by reference and outlives the threads, which are joined below.
		threads.emplace_back([&, t] {
			while (!go.load())
				std::this_thread::yield();
			for (int i = 0; i < 20000; i++) {
				const char *s = zarnik_dev_status_str_get(statuses[t]);
				// Compares the characters, not the pointers.
				if (expected[t] != s)
					bad.fetch_add(1);
			}
		});
	}
	go = true;
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad.load(), 0);
}

TEST(IntMac, Table)
{
	const struct {
		uint64_t mac;
		const char *text;
	} cases[] = {
		{0x0000AABBCCDDEEFFull, "AA:BB:CC:DD:EE:FF"},
		{0x1234AABBCCDDEEFFull, "AA:BB:CC:DD:EE:FF"}, /* upper 16 bits ignored */
		{0, "00:00:00:00:00:00"},
		{0x0000010203040506ull, "01:02:03:04:05:06"},
		{UINT64_MAX, "FF:FF:FF:FF:FF:FF"},
	};
	for (const auto &c : cases) {
		char buf[32];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(zranik_int_mac_get(c.mac, buf, sizeof(buf)), buf);
		EXPECT_STREQ(buf, c.text);
		/* The whole buffer is cleared first. */
		for (size_t i = strlen(c.text); i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], '\0') << i;
	}
}

TEST(IntMac, ShortBufferIsCutAndNothingBeyondItIsWritten)
{
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	// Ten bytes hold nine characters and the terminator, so the text ends after the third colon
	// and bytes 10 to 15 must keep their 'x'.
	zranik_int_mac_get(0xAABBCCDDEEFFull, buf, 10);
	EXPECT_STREQ(buf, "AA:BB:CC:");
	for (size_t i = 10; i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], 'x') << i;

	memset(buf, 'x', sizeof(buf));
	zranik_int_mac_get(0xAABBCCDDEEFFull, buf, 1);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(buf[1], 'x');
	// With no room nothing may be written, not even a terminator.
	zranik_int_mac_get(0xAABBCCDDEEFFull, buf, 0);
	EXPECT_EQ(buf[1], 'x');
}

TEST(ArrayMac, ByteZeroFirstAndCut)
{
	const uint8_t mac[6] = {0x02, 0xab, 0x00, 0x10, 0xfe, 0x7f};
	char buf[18];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(zarnik_array_mac_str_get(mac, buf, sizeof(buf)), buf);
	EXPECT_STREQ(buf, "02:AB:00:10:FE:7F");

	char small[12];
	memset(small, 'x', sizeof(small));
	// Six bytes hold "02:AB" and the terminator; small[6] is the first byte past the given length.
	zarnik_array_mac_str_get(mac, small, 6);
	EXPECT_STREQ(small, "02:AB");
	EXPECT_EQ(small[6], 'x');
}

} // namespace
