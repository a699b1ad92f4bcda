// The legacy register block over a VF's register copy: every offset read and
// written, with MSI-X on and off, as one table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "admin_legacy_view.h"

namespace {

using namespace zarnik::admin;

// The fields a write plan may name. QUEUES contains DEV, so a queue register's plan covers the
// device fields as well as the queue configuration.
constexpr uint64_t DEV = PLIX_VIRTIO_MOD_ALL_DEV_FIELD;
constexpr uint64_t QUEUES = PLIX_VIRTIO_MOD_ALL_DEV_FIELD | PLIX_VIRTIO_MOD_ALL_QUEUE_CFG;
// A queue selection far beyond the four queues of Copy.
constexpr uint16_t NO_SEL = 0xFFFF;

// A VF's register copy with four queues; queue 1 is selected.
struct Copy {
	plix_virtio_net_queue_attr q[4] = {};
	plix_virtio_net_device_attr a = {};

	// a.q_attrs points into this object's own q, so a Copy is built in place and not copied: a
	// copy's pointer would still lead to the first object's queues.
	Copy(bool msix, uint16_t select, uint16_t q1_size)
	{
		a.q_attrs = q;
		a.queues = 4;
		// The bytes differ from each other, so a wrong half or a wrong byte order shows: the
		// 32-bit read at offset 0 must give 88 77 66 55.
		a.vattr.device_feature = 0x1122334455667788ULL;
		a.vattr.driver_feature = 0xAABBCCDD00112233ULL;
		// 0xFFFF in the config vector is how the copy says that MSI-X is off; the tests set no
		// separate flag for it.
		a.vattr.msix_config = msix ? 3 : 0xFFFF;
		a.vattr.queue_select = select;
		// The status read expects 0x07 from this 0x0F: bit 3, FEATURES_OK, is hidden from a legacy
		// driver.
		a.vattr.status = 0x0F;
		q[1].vattr.size = q1_size;
		q[1].vattr.desc = 0x1234000;
		q[1].vattr.msix_vector = 5;
		// The MAC is held with its first byte uppermost: configuration byte 0 reads 0x00 and byte
		// 4 reads 0x44.
		a.mac = 0x001122334455ULL;
		a.status = 1;
		a.max_queue_pairs = 4;
		a.mtu = 1500;
	}
};

// One register access and what it must give. Rows are filled by position and the members from
// value on have defaults, so a new member belongs at the end or the existing rows shift.
struct Case {
	std::string name;
	bool msix;
	unsigned off;
	bool write;
	uint32_t value = 0;              // written, little-endian
	std::vector<uint8_t> read = {};  // bytes a read gives
	uint64_t mask = 0;               // fields a write writes
	lr_reset_step reset = lr_reset_step::none;
	std::function<void(const plix_virtio_net_device_attr &)> check = nullptr;
	uint16_t select = 1;
	uint16_t q1_size = 256;
};

std::ostream &operator<<(std::ostream &os, const Case &c)
{
	return os << c.name;
}

const plix_virtio_queue_attr &q1(const plix_virtio_net_device_attr &a)
{
	return a.q_attrs[1].vattr;
}

// The copy's fields a write must leave alone when the register has no effect.
void unchanged(const plix_virtio_net_device_attr &a)
{
	// The reference is rebuilt from the arguments that the tested copy was made with, so the row's
	// own MSI-X state, selection and queue size are taken into account.
	Copy ref(a.vattr.msix_config != 0xFFFF, a.vattr.queue_select, q1(a).size);
	EXPECT_EQ(a.vattr.driver_feature, ref.a.vattr.driver_feature);
	EXPECT_EQ(a.vattr.status, ref.a.vattr.status);
	EXPECT_EQ(a.vattr.msix_config, ref.a.vattr.msix_config);
	EXPECT_EQ(q1(a).desc, 0x1234000u);
	EXPECT_EQ(q1(a).msix_vector, 5);
	EXPECT_EQ(q1(a).enable, 0);
}

// The device configuration is 24 bytes and starts at offset 24 with MSI-X on, at 20 with it off.
// The last bytes are thus 47 and 43, and 48 and 44 read nothing. The MTU at configuration offset
// 10 is read at 34 and 35 with MSI-X on: 1500 is 0x05DC, so DC and then 05.
const Case cases[] = {
	// Reads.
	{"ReadDeviceFeatures", true, 0, false, 0, {0x88, 0x77, 0x66, 0x55}},
	{"ReadDriverFeatures", false, 4, false, 0, {0x33, 0x22, 0x11, 0x00}},
	{"ReadQueueAddressPage", true, 8, false, 0, {0x34, 0x12, 0, 0}},
	{"ReadQueueSize", true, 12, false, 0, {0x00, 0x01}},
	{"ReadQueueSelect", true, 14, false, 0, {0x01, 0x00}},
	{"ReadNotifyNothing", true, 16, false, 0, {}},
	{"ReadInsideFeaturesNothing", true, 1, false, 0, {}},
	{"ReadInsideQueueSizeNothing", false, 13, false, 0, {}},
	{"ReadStatusWithoutFeaturesOk", true, 18, false, 0, {0x07}},
	{"ReadIsrNothing", true, 19, false, 0, {}},
	{"ReadConfigVectorMsixOn", true, 20, false, 0, {0x03, 0x00}},
	{"ReadConfigByte0MsixOff", false, 20, false, 0, {0x00}},
	{"ReadInsideConfigVectorMsixOn", true, 21, false, 0, {}},
	{"ReadConfigByte1MsixOff", false, 21, false, 0, {0x11}},
	{"ReadQueueVectorMsixOn", true, 22, false, 0, {0x05, 0x00}},
	{"ReadConfigByte2MsixOff", false, 22, false, 0, {0x22}},
	{"ReadConfigByte3MsixOff", false, 23, false, 0, {0x33}},
	{"ReadMacByte0MsixOn", true, 24, false, 0, {0x00}},
	{"ReadMacByte4MsixOff", false, 24, false, 0, {0x44}},
	{"ReadNetStatusMsixOn", true, 30, false, 0, {0x01}},
	{"ReadQueuePairsMsixOff", false, 28, false, 0, {0x04}},
	{"ReadMtuLowMsixOn", true, 34, false, 0, {0xDC}},
	{"ReadMtuHighMsixOn", true, 35, false, 0, {0x05}},
	{"ReadLastConfigByteMsixOn", true, 47, false, 0, {0x00}},
	{"ReadPastConfigMsixOn", true, 48, false, 0, {}},
	{"ReadLastConfigByteMsixOff", false, 43, false, 0, {0x00}},
	{"ReadPastConfigMsixOff", false, 44, false, 0, {}},
	{"ReadFarOffset", true, 255 + 24, false, 0, {}},
	// Reads of a selected queue the copy does not hold.
	{"ReadQueueAddressUnheldQueue", true, 8, false, 0, {0, 0, 0, 0}, 0, lr_reset_step::none, nullptr, NO_SEL},
	{"ReadQueueSizeUnheldQueue", true, 12, false, 0, {0, 0}, 0, lr_reset_step::none, nullptr, 4},
	{"ReadQueueVectorUnheldQueue", true, 22, false, 0, {0xFF, 0xFF}, 0, lr_reset_step::none, nullptr, NO_SEL},
	// Writes.
	{"WriteDeviceFeaturesNoEffect", true, 0, true, 0xFFFFFFFF, {}, 0, lr_reset_step::none, unchanged},
	{"WriteDriverFeatures", true, 4, true, 0xDEADBEEF, {}, DEV, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.driver_feature, 0xDEADBEEFULL); }},
	{"WriteQueueAddress", false, 8, true, 0x1234, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) {
		 // The value written is a page number: 0x1234 << 12 = 0x1234000. With 256 entries the
		 // descriptors take 16 * 256 = 0x1000 bytes, which puts the driver ring at 0x1235000. That
		 // ring is 6 + 2 * 256 = 518 bytes long, and rounding its end up to a page gives
		 // 0x1236000.
		 EXPECT_EQ(q1(a).enable, 1);
		 EXPECT_EQ(q1(a).desc, 0x1234000ULL);
		 EXPECT_EQ(q1(a).driver, 0x1235000ULL);
		 EXPECT_EQ(q1(a).device, 0x1236000ULL);
	 }},
	// 1365 entries: the used ring's end falls on a page boundary.
	{"WriteQueueAddressUsedRingOnPage", true, 8, true, 0x10, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) {
		 // 16 * 1365 = 21840 bytes of descriptors and 6 + 2 * 1365 = 2736 bytes of driver ring
		 // make 24576, exactly six pages. Rounding must add nothing here; always moving on to the
		 // next page would be one page too far.
		 EXPECT_EQ(q1(a).driver, 0x10000ULL + 16 * 1365);
		 EXPECT_EQ(q1(a).device, 0x10000ULL + 18 * 1365 + 6);
	 },
	 1, 1365},
	{"WriteQueueAddressUnheldQueueIgnored", true, 8, true, 0x1234, {}, 0, lr_reset_step::none, unchanged, NO_SEL},
	{"WriteQueueSizeNoEffect", true, 12, true, 64, {}, 0, lr_reset_step::none, unchanged},
	{"WriteQueueSelect", true, 14, true, 2, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.queue_select, 2); }},
	{"WriteQueueSelectBeyondQueues", true, 14, true, 0xFFFF, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) {
		 // The selection is stored as written even though no such queue is held; the lookup then
		 // gives null, which users of the selected queue must expect.
		 EXPECT_EQ(a.vattr.queue_select, 0xFFFF);
		 EXPECT_EQ(lr_selected_queue(a), nullptr);
	 }},
	{"WriteNotifyNoEffect", true, 16, true, 1, {}, 0, lr_reset_step::none, unchanged},
	{"WriteStatus", true, 18, true, 0x0B, {}, DEV, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.status, 0x0B); }},
	{"WriteStatusZeroResetsFirst", false, 18, true, 0, {}, DEV, lr_reset_step::set,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.status, 0); }},
	{"WriteConfigVectorMsixOn", true, 20, true, 7, {}, DEV, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.msix_config, 7); }},
	{"WriteConfigVectorMsixOff", false, 20, true, 7, {}, DEV, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.msix_config, 7); }},
	{"WriteConfigVectorNoneClearsResetFirst", true, 20, true, 0xFFFF, {}, DEV, lr_reset_step::clear,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(a.vattr.msix_config, 0xFFFF); }},
	{"WriteInsideConfigVectorNoEffect", true, 21, true, 7, {}, 0, lr_reset_step::none, unchanged},
	{"WriteQueueVectorMsixOn", true, 22, true, 9, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(q1(a).msix_vector, 9); }},
	{"WriteQueueVectorMsixOff", false, 22, true, 9, {}, QUEUES, lr_reset_step::none,
	 [](const plix_virtio_net_device_attr &a) { EXPECT_EQ(q1(a).msix_vector, 9); }},
	{"WriteQueueVectorUnheldQueueIgnored", true, 22, true, 9, {}, 0, lr_reset_step::none, unchanged, 4},
	{"WriteInsideQueueVectorNoEffect", true, 23, true, 7, {}, 0, lr_reset_step::none, unchanged},
	{"WriteConfigNoEffect", true, 24, true, 0xAA, {}, 0, lr_reset_step::none, unchanged},
};

class LegacyView : public testing::TestWithParam<Case> {};

TEST_P(LegacyView, Register)
{
	const Case &c = GetParam();
	Copy copy(c.msix, c.select, c.q1_size);
	// The value is split by hand, lowest byte first, so the register bytes do not depend on the
	// byte order of the host.
	uint8_t data[4] = {uint8_t(c.value), uint8_t(c.value >> 8), uint8_t(c.value >> 16), uint8_t(c.value >> 24)};

	if (!c.write) {
		// One byte more than the longest read, so that out[n] exists for the check below even when
		// n is LR_READ_MAX.
		uint8_t out[LR_READ_MAX + 1];
		memset(out, 0xEE, sizeof(out));
		const size_t n = lr_read(copy.a, c.off, out);
		EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.read);
		EXPECT_EQ(out[n], 0xEE) << "bytes beyond the register";
		return;
	}
	// The plan is taken from the untouched copy, before lr_write_apply changes it, so mask and
	// reset step are those for the state the write finds.
	const lr_write_plan p = lr_write_plan_get(copy.a, c.off, data);
	EXPECT_EQ(p.mask, c.mask);
	// A scoped enum has no stream output, so both sides are cast to show numbers on a failure.
	EXPECT_EQ(int(p.reset), int(c.reset));
	lr_write_apply(copy.a, c.off, data);
	if (c.check)
		c.check(copy.a);
}

INSTANTIATE_TEST_SUITE_P(Offsets, LegacyView, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
