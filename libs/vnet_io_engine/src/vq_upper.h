// The live-migration and HA services the queue lifecycle asks, in layers
// above it that are not part of the controller library yet: weak
// references (testing/layers/weak_names.txt), answered here as with no
// provider registered when absent. The layer that lands them registers a
// table of them with defaults instead, and these names go.
#pragma once

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

extern "C" {

// Whether the live-migration provider lets the device's queues run.
ZARNIK_EXPORT ZARNIK_WEAK bool zarnik_lm_prov_is_dev_active(struct zarnik_device *dev);
// The device's queue objects saved to and dropped from the HA state daemon.
ZARNIK_EXPORT ZARNIK_WEAK int zarnik_prov_emu_ha_vq_info_save(struct zarnik_device *dev);
ZARNIK_EXPORT ZARNIK_WEAK void zarnik_prov_emu_ha_vq_info_del(struct zarnik_device *dev);

}
