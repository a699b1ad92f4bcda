// CPUs of the process and the worker counts that follow from them.
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <zarnik/zarnik_log.h>

#include "zarnik_core/zarnik_ctx.h"

namespace {

// Brings a count into 0..65535. The -1 that sysconf returns on failure becomes 0, and 70000
// becomes 65535.
uint16_t clamp_u16(long n)
{
	return uint16_t(std::clamp<long>(n, 0, UINT16_MAX));
}

} // namespace

void zarnik_cpus_count(uint16_t *available_cpus, uint16_t *total_system_cpus)
{
	const uint16_t total = clamp_u16(sysconf(_SC_NPROCESSORS_ONLN));
	*total_system_cpus = total;
	cpu_set_t set; /* 128 bytes: 1024 CPUs */
	CPU_ZERO(&set);
	// Pid 0 asks for the calling thread's mask. The call fails when the kernel's mask is larger
	// than the set.
	if (sched_getaffinity(0, sizeof(set), &set) != 0) {
		ZARNIK_LOG_WARN("Failed to get CPU affinity, using system total: %d cores", int(total));
		*available_cpus = total;
		return;
	}
	*available_cpus = clamp_u16(CPU_COUNT(&set));
	ZARNIK_LOG_DBG("Process CPU affinity: %d cores available (total system: %d)", int(*available_cpus),
		       int(total));
}

// A non-zero configured value wins unchecked. Otherwise 1 CPU gives 4, raised to 8; 5 give 20; 7
// or more give 24.
uint16_t zarnik_eth_vq_workers_default(uint16_t configured, uint16_t available_cpus)
{
	if (configured)
		return configured;
	const int n = available_cpus <= 6 ? 4 * available_cpus : 24;
	return uint16_t(std::max(n, 8));
}

// Same scheme: 1 CPU gives 4, 3 give 6, 9 give 16.
uint16_t zarnik_admin_cmd_workers_default(uint16_t configured, uint16_t available_cpus)
{
	if (configured)
		return configured;
	const int n = available_cpus <= 8 ? 2 * available_cpus : 16;
	return uint16_t(std::max(n, 4));
}
