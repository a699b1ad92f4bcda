// Doubles of the services that the control queue reaches through weak
// references today (testing/layers/weak_names.txt): the recovery-record
// saves and the dirty marking of live migration, none of which a linked library defines yet. Each is a
// stub of zarnik_test/stub.h: unarmed it does what the service's contract says for a
// device whose records all work, armed it returns the armed value. A test
// links them only to see those calls; without them the code under test takes
// the branch of an absent layer, as the controller library does today.
//
//   zarnik_stub_zarnik_device_mac_save.arm(-1017);
//   EXPECT_EQ(zarnik_stub_zarnik_device_mq_save.calls(), 1u);
//
// The last arguments of some services are kept in
// zarnik_test::weak_doubles_last. When a layer lands, its doubles go
// with its names.
#pragma once

#include <cstdint>

#include <zarnik/zarnik_types.h>

#include "zarnik_test/stub.h"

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

struct WeakDoublesLast {
	uint8_t rx_mode = 0;           // zarnik_device_rxmode_save
	uint8_t mac[6] = {};           // zarnik_device_mac_save
	uint16_t vid = 0;              // zarnik_device_vlan_save and _del
	uint8_t mq = 0;                // zarnik_device_mq_save
	uint64_t offloads = 0;         // zarnik_device_offloads_save
	uint64_t dirty_addr = 0;       // zarnik_ctrl_vq_mark_dirty
	uint32_t dirty_len = 0;
};

extern WeakDoublesLast weak_doubles_last;

// Disarms and zeroes every double.
void weak_doubles_reset();

} // namespace zarnik_test
