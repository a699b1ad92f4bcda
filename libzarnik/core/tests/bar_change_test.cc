// The core's test for register changes the device controller still has to
// handle.
#include <gtest/gtest.h>

#include <plix/plix_device.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>

#include "zarnik_core/zarnik_core.h"

namespace {

// One row of the register table: the previous and current view of the device plus the verdict
// wanted. In virtio terms status 7 is ACKNOWLEDGE, DRIVER and DRIVER_OK together (1 + 2 + 4), and
// 3 lacks DRIVER_OK.
struct BarCase {
	const char *name;
	uint8_t prev_status, cur_status;
	// The reset has no previous value because it counts as a request while it is set, not as an
	// edge. A disabled function with it set is still a critical change.
	bool prev_enabled, cur_enabled, cur_reset, transitional;
	uint16_t bdf;
	bool want;
};

// Lets gtest print a failing row by its name; without it the parameter would be dumped as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const BarCase &c)
{
	return os << c.name;
}

class CriticalChange : public testing::TestWithParam<BarCase> {};

// Builds just the fields the rows vary, with the rest zeroed. The current and previous attributes
// hang off the controller, and the same PCI record is reachable from both the emulation device and
// the zarnik device, so one bdf serves both paths.
TEST_P(CriticalChange, Detected)
{
	const BarCase &c = GetParam();
	plix_pci pci = {};
	pci.pci_bdf = c.bdf;
	plix_device sdev = {};
	sdev.pci = &pci;
	sdev.transitional_device = c.transitional;
	plix_virtio_device_attr cur = {}, prev = {};
	prev.status = c.prev_status;
	prev.enabled = c.prev_enabled;
	cur.status = c.cur_status;
	cur.enabled = c.cur_enabled;
	cur.reset = c.cur_reset;
	plix_virtio_net_ctrl ctrl = {};
	ctrl.common.sdev = &sdev;
	ctrl.common.bar_curr = &cur;
	ctrl.common.bar_prev = &prev;
	zarnik_device dev = {};
	dev.plix.ctrl = &ctrl;
	dev.plix.pci = &pci;
	EXPECT_EQ(zarnik_device_critical_bar_change_detected(&dev), c.want);
}

INSTANTIATE_TEST_SUITE_P(
	Registers, CriticalChange,
	testing::Values(BarCase{"Settled", 7, 7, true, true, false, false, 0x100, false},
			BarCase{"StatusChanged", 3, 0, true, true, false, false, 0x100, true},
			BarCase{"Disabled", 7, 7, true, false, false, false, 0x100, true},
			BarCase{"Enabled", 7, 7, false, true, false, false, 0x100, true},
			/* A function that stays disabled is progressed once per event,
			 * not again and again. */
			BarCase{"StaysDisabled", 7, 7, false, false, false, false, 0x100, false},
			BarCase{"StaysDisabledResetRequested", 7, 7, false, false, true, false, 0x100, true},
			BarCase{"ResetRequested", 7, 7, true, true, true, false, 0x100, true},
			BarCase{"ResetWithoutBusAddress", 7, 7, true, true, true, false, 0, false},
			BarCase{"TransitionalResetBeforeDriverOk", 3, 3, true, true, true, true, 0x100, false},
			BarCase{"TransitionalResetAtDriverOk", 7, 7, true, true, true, true, 0x100, true}),
	[](const testing::TestParamInfo<BarCase> &i) { return std::string(i.param.name); });

// A zeroed device has a null controller pointer, which has to read as no change instead of being
// followed.
TEST(CriticalChange, NoControllerNoChange)
{
	zarnik_device dev = {};
	EXPECT_FALSE(zarnik_device_critical_bar_change_detected(&dev));
}

} // namespace
