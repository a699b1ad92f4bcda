// Inside the kernel live-migration provider: the hooks of its table and the
// admin layer's registration they reach.
#pragma once

#include <zarnik/zarnik_types.h>
#include <zarnik_lm/zarnik_lm_kernel.h>

namespace zarnik::lm {

// The opcode tables and admin set-up the admin layer registered, or null.
const zarnik_lm_admin_tables *admin_tables();

// Mode ACTIVE (saved) unless recovering, the object list set up, and a
// recovering VF's object rebuilt from its record: 0 or -12.
int kernel_emu_dev_init(zarnik_device *dev, bool recovering);
// Frees the device's objects, clearing each VF's obj that points at one.
void kernel_emu_dev_uninit(zarnik_device *dev);
// The recorded mode: 0 or -1063.
int kernel_state_recover(zarnik_device *dev);
bool kernel_is_dev_active(zarnik_device *dev);

} // namespace zarnik::lm
