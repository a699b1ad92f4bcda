// Doubles of the services reached through weak references today
// (zarnik_test/weak_doubles.h).

#include "zarnik_test/weak_doubles.h"

#include <cstring>

#include <zarnik_lm/zarnik_lm_ctrl.h>

namespace zarnik_test {

WeakDoublesLast weak_doubles_last;

void weak_doubles_reset()
{
	zarnik_stub_zarnik_ctrl_vq_mark_dirty.reset();
	zarnik_stub_zarnik_device_rxmode_save.reset();
	zarnik_stub_zarnik_device_mac_save.reset();
	zarnik_stub_zarnik_device_mac_table_save.reset();
	zarnik_stub_zarnik_device_vlan_save.reset();
	zarnik_stub_zarnik_device_vlan_del.reset();
	zarnik_stub_zarnik_device_mq_save.reset();
	zarnik_stub_zarnik_device_hash_cfg_save.reset();
	zarnik_stub_zarnik_device_offloads_save.reset();
	weak_doubles_last = {};
}

} // namespace zarnik_test

using zarnik_test::weak_doubles_last;

ZARNIK_DEFINE_STUB_OR(zarnik_ctrl_vq_mark_dirty, int,
		      (struct zarnik_device *, void *, uint32_t, uint64_t dirty_addr, uint32_t dirty_len,
		       struct plix_zarnik_migration_log *),
		      (weak_doubles_last.dirty_addr = dirty_addr, weak_doubles_last.dirty_len = dirty_len, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_rxmode_save, int, (struct zarnik_device *, uint8_t rx_mode),
		      (weak_doubles_last.rx_mode = rx_mode, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_mac_save, int, (struct zarnik_device *, const uint8_t *mac),
		      (memcpy(weak_doubles_last.mac, mac, 6), 0))
ZARNIK_DEFINE_STUB(zarnik_device_mac_table_save, int, (struct zarnik_device *), 0)
ZARNIK_DEFINE_STUB_OR(zarnik_device_vlan_save, int, (struct zarnik_device *, uint16_t vid),
		      (weak_doubles_last.vid = vid, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_vlan_del, int, (struct zarnik_device *, uint16_t vid),
		      (weak_doubles_last.vid = vid, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_mq_save, int, (struct zarnik_device *, uint8_t mq),
		      (weak_doubles_last.mq = mq, 0))
ZARNIK_DEFINE_STUB(zarnik_device_hash_cfg_save, int, (struct zarnik_device *, struct zarnik_hash_config), 0)
ZARNIK_DEFINE_STUB_OR(zarnik_device_offloads_save, int, (struct zarnik_device *, uint64_t offloads),
		      (weak_doubles_last.offloads = offloads, 0))
