// Doubles of the controller core's and the recovery layer's device services
// that the queue lifecycle and the control queue call, for their tests until
// those layers exist. Each is a stub of zarnik_test/stub.h: unarmed it does
// what the service's contract says for a device whose records all work
// (zarnik_dma_q_flush really flushes; the reference calls count in the
// device's vq_ref), armed it returns the armed value.
//
//   zarnik_stub_zarnik_device_mac_save.arm(-1017);
//   EXPECT_EQ(zarnik_stub_zarnik_device_mq_save.calls(), 1u);
//
// zarnik_prov_emu_ha_vq_info_del returns nothing: its calls are counted in
// zarnik_test::ha_vq_info_del_calls. The last arguments of some services are
// kept in zarnik_test::core_doubles_last.
#pragma once

#include <cstdint>
#include <functional>

#include <zarnik/zarnik_types.h>

#include "zarnik_test/stub.h"

ZARNIK_DECLARE_STUB(zarnik_device_notify_flow_ctrl_queue_change, int);
ZARNIK_DECLARE_STUB(zarnik_device_modify, int);
ZARNIK_DECLARE_STUB(zarnik_dma_q_flush, int);
ZARNIK_DECLARE_STUB(zarnik_lm_prov_is_dev_active, bool);
ZARNIK_DECLARE_STUB(zarnik_prov_emu_ha_vq_info_save, int);
ZARNIK_DECLARE_STUB(zarnik_ctrl_vq_mark_dirty, int);
ZARNIK_DECLARE_STUB(zarnik_device_rxmode_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_mac_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_mac_table_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_vlan_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_vlan_del, int);
ZARNIK_DECLARE_STUB(zarnik_device_mq_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_hash_cfg_save, int);
ZARNIK_DECLARE_STUB(zarnik_device_offloads_save, int);

namespace zarnik_test {

struct CoreDoublesLast {
	uint16_t notify_n_mq = 0;      // zarnik_device_notify_flow_ctrl_queue_change
	uint64_t modify_mask = 0;      // zarnik_device_modify
	uint8_t rx_mode = 0;           // zarnik_device_rxmode_save
	uint8_t mac[6] = {};           // zarnik_device_mac_save
	uint16_t vid = 0;              // zarnik_device_vlan_save and _del
	uint8_t mq = 0;                // zarnik_device_mq_save
	uint64_t offloads = 0;         // zarnik_device_offloads_save
	uint64_t dirty_addr = 0;       // zarnik_ctrl_vq_mark_dirty
	uint32_t dirty_len = 0;
};

extern CoreDoublesLast core_doubles_last;
// Run once (then cleared) at the start of the next zarnik_dma_q_flush: what
// happens on the queue while a caller waits for its flush.
extern std::function<void()> dma_flush_hook;
// When set, zarnik_device_notify_flow_ctrl_queue_change (unarmed) does this
// after storing the pair count, and returns its result: a test that has real
// steering hands it the receive queues as the core would.
extern std::function<int(zarnik_device *, uint16_t)> notify_hook;
extern uint64_t ha_vq_info_del_calls;

// Disarms and zeroes every double.
void core_doubles_reset();

} // namespace zarnik_test
