// What a device's steering holds on the simulated card, to hold against what
// the library believes it holds: domains, tables, matchers, rules, TIRs and
// RQ tables, in that order.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include <qorsim_host/qorsim_host.h>

#include "zarnik_test/sim_card.h"

namespace steer_test {

using SteerObjects = std::array<uint32_t, 6>;
constexpr size_t kTirs = 4;
constexpr SteerObjects kNoSteering = {};

inline SteerObjects card_steering(qorsim_host *host, const char *device = zarnik_test::kManagerDevice)
{
	qorsim_host_steer_objects o{};
	EXPECT_EQ(qorsim_host_steer_objects_get(host, device, &o), 0);
	return {o.domains, o.tables, o.matchers, o.rules, o.tirs, o.rqts};
}

} // namespace steer_test
