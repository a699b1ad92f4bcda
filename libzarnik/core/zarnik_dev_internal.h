// What the device units of the controller core (modify, start and stop,
// function-level reset) share beyond their interface
// (zarnik_core/zarnik_core.h).
#pragma once

#include <zarnik/zarnik_types.h>

namespace zarnik::core {

// The status bits read under the device lock.
uint32_t status_get(zarnik_device *dev);

// Waits, a pause of the reference timing apart and at most as many reads as
// a reference wait makes (zarnik_ref_timing_in_force), until none of `bits`
// is set in the status: true once clear.
bool status_wait_clear(zarnik_device *dev, uint32_t bits);

} // namespace zarnik::core
