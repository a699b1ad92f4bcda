// A simulated card with the emulation manager opened: a SimCard (sim_card.h)
// whose manager device is opened as the emulation library's context. The one
// fixture of the tests above the firmware wrappers that need a card.
//
//   class MyTest : public zarnik_test::EmuCardTest {};   // the sample card
//   TEST_F(MyTest, X) { plix_device *d = ...(sctx_); card_.inject_fault(...); }
//
// Another configuration: pass it to the EmuCardTest constructor from the
// derived fixture's. Opening can be left to the test (open_manager = false),
// for tests of plix_open itself. The benchmark in bench/ uses EmuCard alone.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "plix/plix_context.h"
#include "zarnik_test/sim_card.h"
#include "zarnik_test/syslog_capture.h"

namespace zarnik_test {

// While one lives, the emulation library's pauses are short
// (plix_timing_in_force): the card answers at once.
class EmuCard : public SimCard {
public:
	explicit EmuCard(std::string config = qorsim_config(), bool open_manager = true);
	~EmuCard() override;

	// SimCard::start, then plix_open of the manager device (unless asked not
	// to); false with error() set.
	bool start() override;
	// plix_open of the manager device; null with errno set.
	plix_context *open_manager();
	void close_manager();
	plix_context *sctx() const { return sctx_; }

private:
	bool open_manager_;
	plix_context *sctx_ = nullptr;
	plix_timing saved_timing_;
};

class EmuCardTest : public testing::Test {
protected:
	explicit EmuCardTest(std::string config = qorsim_config(), bool open_manager = true)
		: card_(std::move(config), open_manager)
	{
	}

	void SetUp() override
	{
		ASSERT_TRUE(card_.start()) << card_.error();
		sctx_ = card_.sctx();
		host_ = card_.host();
		syslog_clear();
	}

	// Opens the manager's context (the fixture did not): fails the test when
	// it does not open.
	plix_context *open()
	{
		sctx_ = card_.open_manager();
		EXPECT_NE(sctx_, nullptr) << "errno " << errno;
		return sctx_;
	}

	EmuCard card_;
	plix_context *sctx_ = nullptr;
	qorsim_host *host_ = nullptr;
};

} // namespace zarnik_test
