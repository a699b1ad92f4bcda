/*
 * Checks how the card's JSON configuration is parsed: what is refused and how the error names the
 * place, and which values are worked out when the text leaves them open. The refusals form a table
 * run by one parameterized test. The other tests parse a valid text and read the resulting
 * capability pages back by field name with cap_get.
 */
#include <gtest/gtest.h>

#include "firmware/cap_fields.h"
#include "model/card.h"

namespace {

using qorsim::Config;
using qorsim::parse_config;

// The smallest valid device list, without braces, so that a case can add one more key after it and
// fail for that key alone.
constexpr const char *kDev = R"("devices": [{"name": "qor5_0"}])";

// `error` is a part of the expected message, usually the path of the offending value, so the rest
// of the wording can change.
struct BadCase {
	const char *name;
	std::string json;
	const char *error;
};

class QorsimConfigErrors : public testing::TestWithParam<BadCase> {};

TEST_P(QorsimConfigErrors, AreRefusedWithTheirPlace)
{
	Config cfg;
	std::string err;
	EXPECT_FALSE(parse_config(GetParam().json, cfg, err));
	EXPECT_NE(err.find(GetParam().error), std::string::npos) << err;
}

// Several rows sit just past a limit: 256 in an 8-bit capability, bit 64 of a 64-bit mask, 65
// engine threads. VhcaTwice works because the one device already holds id 0 without asking for it.
INSTANTIATE_TEST_SUITE_P(
	Table, QorsimConfigErrors,
	testing::Values(
		BadCase{"NotJson", "{", "not a JSON object"},
		BadCase{"NoDevices", "{}", "devices: expected a non-empty array"},
		BadCase{"UnknownKey", std::string("{") + kDev + R"(, "colour": 1})", "unknown key \"colour\""},
		BadCase{"DuplicateDevice", R"({"devices": [{"name": "a"}, {"name": "a"}]})", "given twice"},
		BadCase{"LongDeviceName", R"({"devices": [{"name": ")" + std::string(64, 'x') + R"("}]})",
			"devices[0].name"},
		BadCase{"BadPort", R"({"devices": [{"name": "a", "port": 2}]})", "devices[0].port"},
		BadCase{"UnknownPage", std::string("{") + kDev + R"(, "capabilities": {"nope": {}}})",
			"unknown capability page"},
		BadCase{"UnknownCapability", std::string("{") + kDev + R"(, "capabilities": {"general": {"x": 1}}})",
			"capabilities.general.x: unknown capability"},
		BadCase{"CapabilityTooWide",
			std::string("{") + kDev + R"(, "capabilities": {"virtio_net": {"max_emulated_devices": 256}}})",
			"not an integer from 0 to 255"},
		BadCase{"MaskBitOutOfRange",
			std::string("{") + kDev + R"(, "capabilities": {"general": {"general_obj_types": [64]}}})",
			"general_obj_types"},
		BadCase{"NegativeNumber", std::string("{") + kDev + R"(, "pfs": [{"max_vfs": -1}]})", "pfs[0].max_vfs"},
		BadCase{"BadBdf", std::string("{") + kDev + R"(, "pfs": [{"bdf": "81:20.0"}]})", "pfs[0].bdf"},
		BadCase{"VhcaTwice", std::string("{") + kDev + R"(, "pfs": [{"vhca_id": 0}]})", "used twice"},
		BadCase{"LongVuid", std::string("{") + kDev + R"(, "pfs": [{"vuid": ")" + std::string(128, 'v') + R"("}]})",
			"pfs[0].vuid"},
		BadCase{"BadSlot", std::string("{") + kDev + R"(, "hotplug": {"slots": ["zz"]}})", "hotplug.slots[0]"},
		BadCase{"UnknownLink", R"({"devices": [{"name": "a", "link": "off"}]})", "devices[0].link: expected"},
		BadCase{"LinkDiffersOnOneFunction",
			R"({"devices": [{"name": "a", "link": "down"}, {"name": "b", "bond": true}]})",
			"devices[1].link: differs from a's on 0000:03:00.0"},
		BadCase{"NoEngineThreads", std::string("{") + kDev + R"(, "engines": {"rc_threads": 0}})",
			"engines.rc_threads: at least 1"},
		BadCase{"TooManyEngineThreads", std::string("{") + kDev + R"(, "engines": {"rc_threads": 65}})",
			"engines.rc_threads"},
		BadCase{"UnknownEngine", std::string("{") + kDev + R"(, "engines": {"dma_threads": 1}})",
			"unknown key \"dma_threads\""}),
	[](const testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

// Left out, the emulated device limit is the number of functions plus hotplug slots; a value in
// the text wins over that sum.
TEST(QorsimConfig, SizesFollowFromTheFunctionsUnlessGiven)
{
	Config cfg;
	std::string err;
	ASSERT_TRUE(parse_config(std::string("{") + kDev +
					 R"(, "pfs": [{}, {"vuid": null}], "hotplug": {"slots": ["83:00.0"]}})",
				 cfg, err))
		<< err;
	const auto &caps = cfg.devices[0].caps;
	// Two functions and one slot make 3.
	EXPECT_EQ(qorsim::cap_get(caps.at(qorsim::kCapVirtioNet), qorsim::kCapVirtioNet, "max_emulated_devices"), 3u);
	EXPECT_EQ(qorsim::cap_get(caps.at(qorsim::kCapHotplug), qorsim::kCapHotplug, "max_hotplug_devices"), 1u);
	// A function without a vuid gets a generated one, while an explicit null leaves it without
	// any.
	EXPECT_EQ(cfg.pfs[0].vuid, "QS0000PF0");
	EXPECT_FALSE(cfg.pfs[1].has_vuid);
	// Bus 0x83 fills the high byte; device 0 and function 0 leave the low byte zero.
	EXPECT_EQ(cfg.hotplug_slots[0], 0x8300);

	ASSERT_TRUE(parse_config(std::string("{") + kDev +
					 R"(, "pfs": [{}, {}], "capabilities": {"virtio_net": {"max_emulated_devices": 1}}})",
				 cfg, err))
		<< err;
	// Two functions would give 2, but the configured 1 stands.
	EXPECT_EQ(qorsim::cap_get(cfg.devices[0].caps.at(qorsim::kCapVirtioNet), qorsim::kCapVirtioNet,
				  "max_emulated_devices"),
		  1u);
}

// Capabilities at the top level apply to both devices, and a device's own block then overrides
// them field by field.
TEST(QorsimConfig, DeviceOverridesAndOwnVhcaId)
{
	Config cfg;
	std::string err;
	ASSERT_TRUE(parse_config(
		R"({"capabilities": {"general": {"hotplug_manager": 0}},
		    "devices": [{"name": "a", "vhca_id": 5},
				{"name": "b", "capabilities": {"general": {"hotplug_manager": 1, "general_obj_types": "0x3"}}}]})",
		cfg, err))
		<< err;
	const auto &a = cfg.devices[0].caps.at(qorsim::kCapGeneral);
	const auto &b = cfg.devices[1].caps.at(qorsim::kCapGeneral);
	EXPECT_EQ(qorsim::cap_get(a, qorsim::kCapGeneral, "hotplug_manager"), 0u);
	EXPECT_EQ(qorsim::cap_get(b, qorsim::kCapGeneral, "hotplug_manager"), 1u);
	EXPECT_EQ(qorsim::cap_get(a, qorsim::kCapGeneral, "vhca_id"), 5u);
	// The second device names no id and gets 1, while the first keeps the 5 it asked for.
	EXPECT_EQ(qorsim::cap_get(b, qorsim::kCapGeneral, "vhca_id"), 1u);
	// A mask may be given as a hex string as well as a list of bits. It replaces the default mask
	// and is not merged with it, so bits 0 and 1 give 3.
	EXPECT_EQ(qorsim::cap_get(b, qorsim::kCapGeneral, "general_obj_types"), 3u);
	EXPECT_EQ(qorsim::cap_get(a, qorsim::kCapGeneral, "general_obj_types"),
		  (1ull << 13) | (1ull << 20) | (1ull << 21) | (1ull << 28) | (1ull << 43) | (1ull << 50));
}

} // namespace
