// What the sandboxed tests of the controller core start from: a qorsimd of
// the test's own that keeps the SFs' sysfs tree, and the start attributes
// of a controller on its first port with the SF registry `sf_shm`.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vnet_sf_mgmt/vnet_sf_prov.h>
#include <zarnik/zarnik_config.h>

#include "qorsim_host/qorsim_host.h"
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

// The card's functions as the host lists them (empty when unreadable).
inline std::vector<qorsim_host_function> host_functions(qorsim_host *host)
{
	std::vector<qorsim_host_function> f(1024);
	size_t n = 0;
	if (qorsim_host_list_functions(host, f.data(), f.size(), &n))
		return {};
	f.resize(std::min(n, f.size()));
	return f;
}

// The VHCA ids of the VFs of the PF `pf`, in the host's order.
inline std::vector<uint16_t> vf_vhcas(qorsim_host *host, uint16_t pf)
{
	std::vector<uint16_t> out;
	for (const qorsim_host_function &f : host_functions(host))
		if (f.kind == QORSIM_HOST_VF && f.parent_vhca_id == pf)
			out.push_back(f.vhca_id);
	return out;
}

// Waits (bounded) until `cond` holds.
template <typename F> bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
	const auto end = std::chrono::steady_clock::now() + limit;
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

// Live SF ports and every other live thing the card holds, once no session
// of a closed device is still being reaped; {~0u, ~0u} when unreadable.
inline std::pair<uint32_t, uint32_t> census(qorsim_host *host)
{
	uint32_t sf_ports = 0, other = 0;
	for (int tries = 0; tries < 1000; tries++) {
		qorsim_host_census_row rows[128];
		size_t n = 0;
		if (qorsim_host_census(host, rows, 128, &n))
			return {~0u, ~0u};
		sf_ports = other = 0;
		bool sessions = false;
		for (size_t i = 0; i < n && i < 128; i++) {
			if (rows[i].kind == QORSIM_CENSUS_SF_PORTS)
				sf_ports += rows[i].live;
			else
				other += rows[i].live;
			sessions = sessions || (rows[i].kind == QORSIM_CENSUS_SESSIONS && rows[i].live);
		}
		if (!sessions)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return {sf_ports, other};
}

} // namespace core_test
