// The simulated card the provider's tests stand on: the card with its device
// programs, its host side and a protection domain on the emulation manager.
// A fixture starts it in its own set-up and releases it in its own tear-down
// order.
#pragma once

#include <gtest/gtest.h>
#include <infiniband/verbs.h>

#include <cstdlib>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

class XkaCardTest : public qorsim_test::SimTest {
protected:
	// `programs`: where the card finds device programs.
	void start_card(const char *programs)
	{
		setenv("QORSIM_DEVICE_PROGRAMS", programs, 1);
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr);
	}

	qorsim_host *host_ = nullptr;
	ibv_pd *pd_ = nullptr;
};
