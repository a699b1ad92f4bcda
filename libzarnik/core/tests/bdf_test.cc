/*
 * Checks how zarnik_get_bdf turns the 16-bit PCI word into text, into ample and short buffers and
 * without a PCI function.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "plix/plix_pci.h"
#include "zarnik/zarnik_types.h"

namespace {

TEST(Bdf, FieldsOfThePciWord)
{
	// Bus takes the high 8 bits, device the next 5, function the low 3: 0x0312 gives bus 03, and
	// 0x12 splits into 2 and 2.
	const struct {
		uint16_t bdf;
		const char *text;
	} cases[] = {
		{0x0000, "00:00.0"},
		{0x0312, "03:02.2"},
		{0xffff, "ff:1f.7"},
		{0x8a09, "8a:01.1"},
	};
	plix_pci pci{};
	zarnik_device dev{};
	dev.plix.pci = &pci;
	for (const auto &c : cases) {
		pci.pci_bdf = c.bdf;
		char buf[16];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(zarnik_get_bdf(&dev, buf, sizeof(buf)), buf);
		EXPECT_STREQ(buf, c.text) << std::hex << c.bdf;
	}

	char small[8];
	memset(small, 'x', sizeof(small));
	pci.pci_bdf = 0x0312;
	// A size of 4 leaves three characters and the terminator; the byte after must stay untouched.
	zarnik_get_bdf(&dev, small, 4);
	EXPECT_STREQ(small, "03:");
	EXPECT_EQ(small[4], 'x');
}

TEST(Bdf, DeviceWithoutFunctionGivesEmptyText)
{
	zarnik_device dev{};
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(zarnik_get_bdf(&dev, buf, sizeof(buf)), buf);
	EXPECT_STREQ(buf, "");
}

} // namespace
