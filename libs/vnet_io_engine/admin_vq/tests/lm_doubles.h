// Doubles of the live-migration layer's admin-command handlers, for the
// tests of the admin handlers: each call is recorded and answered with the
// value the test set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct zarnik_device;
struct plix_vq_cmd;

namespace lm_double {

struct Call {
	int count = 0;
	zarnik_device *dev = nullptr;
	plix_vq_cmd *cmd = nullptr;
	uint16_t vf_idx = 0;
	const void *in = nullptr;
	void *out = nullptr;
	size_t len_a = 0, len_b = 0;
	bool flag = false;
};

// Calls by function name.
std::map<std::string, Call> &calls();
// What the handlers return (a status qualifier).
int &result();
void reset();

} // namespace lm_double
