// Fixture of the emulation-context tests: a fresh fake firmware per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fake_fw.h"
#include "plix/plix_context.h"
#include "zarnik_test/syslog_capture.h"

namespace plix_test {

class PlixTest : public testing::Test {
protected:
	void SetUp() override
	{
		fw_ = std::make_unique<FakeFw>();
		g_fw = fw_.get();
		clear_alloc_failures();
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		if (sctx_)
			plix_close(sctx_);
		sctx_ = nullptr;
		clear_alloc_failures();
		g_fw = nullptr;
	}

	// A stand-in device handle; the doubles never look at it.
	ibv_device *device() { return reinterpret_cast<ibv_device *>(&device_storage_); }

	// Opens the context on the fake; fails the test when it does not open.
	plix_context *open()
	{
		sctx_ = plix_open(device());
		EXPECT_NE(sctx_, nullptr) << "errno " << errno;
		return sctx_;
	}

	// Adds a PF present at open.
	void add_pf(uint16_t bdf, uint16_t vhca_id, const std::string &vuid = "")
	{
		fw_->pfs.push_back(fw_function(bdf, vhca_id, vuid));
	}

	std::unique_ptr<FakeFw> fw_;
	plix_context *sctx_ = nullptr;
	long device_storage_ = 0;
};

} // namespace plix_test
