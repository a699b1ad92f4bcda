// Fixture of the emulation-context tests: a simulated card of each test's own
// (zarnik_test::EmuCard), configured by the test before the emulation manager
// is opened on it, and the firmware recorder's view of what was sent.
//
// The card starts as a virtio-net emulation manager with four PF slots, four
// hot-plug slots and no PF; add_pf() and patch() change that until open().
// Allocations of the library can be made to fail (plix_calloc is wrapped by
// the test executable, plix_stubs.cc): what a card cannot show.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plix/plix_context.h"
#include "qorsim/bits.h"
#include "zarnik_test/emu_card.h"
#include "zarnik_test/fw_recorder.h"
#include "zarnik_test/stub.h"
#include "zarnik_test/syslog_capture.h"

ZARNIK_DECLARE_STUB(plix_calloc, void *);

namespace plix_test {

using namespace zarnik_test;

constexpr uint16_t OP_QUERY_HCA_CAP = 0x100;
constexpr uint16_t OP_QUERY_EMULATED_FUNCTIONS_INFO = 0xb03;
constexpr uint16_t OP_HOTPLUG_DEVICE = 0xb20;
constexpr uint16_t OP_HOTUNPLUG_DEVICE = 0xb21;
constexpr uint16_t OP_QUERY_VUID = 0xb22;

// Capability pages, as the op_mod that reads their maximum values.
constexpr uint16_t CAP_GENERAL = 0x0;
constexpr uint16_t CAP_VIRTIO_NET = 0x2c;
constexpr uint16_t CAP_HOTPLUG = 0x30;
constexpr uint16_t CAP_GENERAL_2 = 0x40;

// The sizes every plix_calloc call asked for while not armed (n * size).
std::vector<size_t> &alloc_sizes();

class PlixTest : public testing::Test {
public:
	void SetUp() override
	{
		zarnik_stub_plix_calloc.reset();
		alloc_sizes().clear();
		zarnik_test::syslog_clear();
		fw_clear();
	}
	void TearDown() override
	{
		sctx_ = nullptr;
		card_.reset();
		zarnik_stub_plix_calloc.reset();
		pfs_.clear();
		patches_.clear();
	}
	// A fresh card for the next case of a table.
	void restart()
	{
		TearDown();
		SetUp();
	}

	// A static PF present at open; max_vfs < 0: the card reports none.
	void add_pf(uint16_t bdf, uint16_t vhca_id, const std::string &vuid = "", int max_vfs = -1)
	{
		char text[256];
		snprintf(text, sizeof(text), R"({"vhca_id": %u, "bdf": "%02x:%02x.%u", "vuid": %s%s%s%s})", vhca_id,
			 bdf >> 8, (bdf >> 3) & 0x1f, bdf & 7u, vuid.empty() ? "null" : "\"",
			 vuid.c_str(), vuid.empty() ? "" : "\"",
			 (", \"max_vfs\": " + (max_vfs < 0 ? std::string("null") : std::to_string(max_vfs))).c_str());
		pfs_.push_back(text);
	}
	// A JSON merge patch over the card's configuration (see platform/README.md).
	void patch(const std::string &json) { patches_.push_back(json); }
	// A capability field by page and name.
	void set_cap(const char *page, const char *field, const std::string &value)
	{
		patch(std::string(R"({"capabilities": {")") + page + R"(": {")" + field + "\": " + value + "}}}");
	}

	// Starts the card with what the test configured (once).
	bool start_card()
	{
		if (card_)
			return true;
		std::string pfs = R"({"pfs": [)";
		for (size_t i = 0; i < pfs_.size(); i++)
			pfs += (i ? ", " : "") + pfs_[i];
		pfs += "]}";
		std::vector<std::string> all = {base_config(), pfs};
		all.insert(all.end(), patches_.begin(), patches_.end());
		card_ = std::make_unique<EmuCard>(qorsim_config(all), false);
		const bool ok = card_->start();
		EXPECT_TRUE(ok) << card_->error();
		fw_clear();
		return ok;
	}
	// Starts the card and opens the manager's context; fails the test when it
	// does not open.
	plix_context *open()
	{
		if (!start_card())
			return nullptr;
		sctx_ = card_->open_manager();
		EXPECT_NE(sctx_, nullptr) << "errno " << errno;
		return sctx_;
	}
	// plix_open on the started card, returning what it returns; the context
	// is closed at once.
	plix_context *try_open()
	{
		if (!start_card())
			return nullptr;
		plix_context *c = card_->open_manager();
		const int err = errno;
		card_->close_manager();
		errno = err;
		return c;
	}
	ibv_device *manager() const { return card_->device(kManagerDevice); }

	// Arms the allocation stub to fail the first allocation of `bytes`
	// bytes that `run` makes, as a dry run of it (on this card) shows.
	bool fail_alloc(size_t bytes, const std::function<void()> &dry_run)
	{
		alloc_sizes().clear();
		dry_run();
		const auto &s = alloc_sizes();
		for (size_t i = 0; i < s.size(); i++)
			if (s[i] == bytes) {
				zarnik_stub_plix_calloc.arm(nullptr, i);
				return true;
			}
		ADD_FAILURE() << "no allocation of " << bytes << " bytes";
		return false;
	}

	static std::string base_config()
	{
		return R"({"capabilities": {"virtio_net": {"max_emulated_devices": 4},
			   "hotplug": {"max_hotplug_devices": 4}},
			   "hotplug": {"slots": ["82:01.0", "82:02.0", "82:03.0", "82:04.0"],
				       "auto_power_on": true}})";
	}

	std::unique_ptr<EmuCard> card_;
	plix_context *sctx_ = nullptr;
	std::vector<std::string> pfs_;
	std::vector<std::string> patches_;
};

} // namespace plix_test
