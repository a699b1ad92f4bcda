// Field-by-field comparison of events (the record has tail padding).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vnet_event/vnet_event.h"

// Compares two events through their named fields and, on a mismatch, prints both in full, so a
// failed EXPECT_TRUE shows which field differs. The reserved members take no part, and strncmp
// stops at the first NUL, so bytes behind the VUID's end may differ.
inline ::testing::AssertionResult same_event(const vnet_event &a, const vnet_event &b)
{
	const bool same = a.schema_version == b.schema_version && a.type == b.type &&
			  a.timestamp_ns == b.timestamp_ns && strncmp(a.vuid, b.vuid, sizeof(a.vuid)) == 0 &&
			  a.pf_index == b.pf_index && a.vf_index == b.vf_index && a.lm_state == b.lm_state &&
			  a.driver_state == b.driver_state;
	if (same)
		return ::testing::AssertionSuccess();
	auto show = [](const vnet_event &e) {
		// strnlen keeps an unterminated VUID from being read past its array.
		return "{schema " + std::to_string(e.schema_version) + ", type " + std::to_string(e.type) + ", ts " +
		       std::to_string(e.timestamp_ns) + ", vuid '" + std::string(e.vuid, strnlen(e.vuid, sizeof(e.vuid))) +
		       "', pf " + std::to_string(e.pf_index) + ", vf " + std::to_string(e.vf_index) + ", lm " +
		       std::to_string(e.lm_state) + ", drv " + std::to_string(e.driver_state) + "}";
	};
	return ::testing::AssertionFailure() << show(a) << " != " << show(b);
}
