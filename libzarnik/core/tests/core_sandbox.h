// What the sandboxed tests of the controller core start from: a qorsimd of
// the test's own that keeps the SFs' sysfs tree, and the start attributes
// of a controller on its first port with the SF registry `sf_shm`.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vnet_sf_mgmt/vnet_sf_prov.h>
#include <zarnik/zarnik_config.h>

#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/sandbox.h"

namespace core_test {

// The card, started; null after a failed assertion.
inline std::unique_ptr<zarnik_test::QorsimDaemon> card_start(const std::string &config)
{
	EXPECT_EQ(zarnik_test::mount_sys_tmpfs(), 0);
	auto sim = std::make_unique<zarnik_test::QorsimDaemon>(config);
	sim->set_sysfs("/sys");
	EXPECT_TRUE(sim->start()) << sim->error();
	return sim;
}

inline void attr_defaults(zarnik_init_attr *attr, const char *sf_shm)
{
	attr->sf_provider = VNET_SF_PROV_QORDEVM;
	attr->lm_provider = ZARNIK_LM_PROV_KERNEL;
	snprintf(attr->ib_dev_name, sizeof(attr->ib_dev_name), "qor5_0");
	snprintf(attr->sf_recovery_shm_name, sizeof(attr->sf_recovery_shm_name), "%s", sf_shm);
}

} // namespace core_test
