/*
 * Joins the names of the set status bits, lowest first, in a buffer that the next call on the same
 * thread overwrites.
 */
#include "zarnik/zarnik_utils.h"

#include <cstring>

namespace {

constexpr size_t kStatusStrLen = 128;

/* One buffer per thread: device workers format statuses in parallel. */
thread_local char status_str[kStatusStrLen];

} // namespace

extern "C" const char *zarnik_dev_status_str_get(uint16_t status)
{
	char *buf = status_str;
	size_t used = 0;

	buf[0] = '\0';
	for (unsigned bit = 0; bit < 8; bit++) {
		if (!(status & (1u << bit)))
			continue;
		const int n = snprintf(buf + used, kStatusStrLen - used, "%s|", status_names[bit]);
		// The item was cut, so no later one can fit.
		if (n < 0 || static_cast<size_t>(n) >= kStatusStrLen - used)
			break;
		used += static_cast<size_t>(n);
	}
	// None of the low eight bits was set.
	if (!used)
		snprintf(buf, kStatusStrLen, "PRE_RST");
	return buf;
}
