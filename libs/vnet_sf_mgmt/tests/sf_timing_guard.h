// The SF layer's waits for one test: a test that would sit a wait out in
// full shortens it after making a guard, and the values in force come back
// when the guard goes (make it before anything that runs SF work).
#pragma once

#include "../vnet_sf_timing.h"

class SfTimingGuard {
public:
	SfTimingGuard() : saved_(vnet_sf::timing_in_force) {}
	~SfTimingGuard() { vnet_sf::timing_in_force = saved_; }
	SfTimingGuard(const SfTimingGuard &) = delete;
	SfTimingGuard &operator=(const SfTimingGuard &) = delete;

private:
	const vnet_sf::timing saved_;
};
