// The register callbacks the device open hands the virtio controller (the
// VF count's is in zarnik_sriov.cc); no migration state provider fills the
// live-migration slots.
#include <plix/plix_context.h>

#include "zarnik_core_internal.h"

const struct plix_virtio_ctrl_bar_cbs zarnik_bar_cbs = {
	zarnik_register_verify, zarnik_device_start, zarnik_device_stop,
	zarnik_num_vfs_changed, zarnik_pre_flr, zarnik_post_flr,
};

/* No migration state provider: every slot empty. */
const struct plix_virtio_net_ctrl_lm_cbs zarnik_lm_cbs = {};
