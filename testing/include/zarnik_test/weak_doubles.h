// Doubles of the services that the control queue reaches through weak
// references today (testing/layers/weak_names.txt): the dirty marking of
// live migration, which no linked library defines yet. Each is a stub of
// zarnik_test/stub.h: unarmed it does what the service's contract says,
// armed it returns the armed value. A test links them only to see those
// calls; without them the code under test takes the branch of an absent
// layer, as the controller library does today.
//
//   zarnik_stub_zarnik_ctrl_vq_mark_dirty.arm(-22);
//
// The last arguments are kept in zarnik_test::weak_doubles_last. When a
// layer lands, its doubles go with its names.
#pragma once

#include <cstdint>

#include <zarnik/zarnik_types.h>

#include "zarnik_test/stub.h"

ZARNIK_DECLARE_STUB(zarnik_ctrl_vq_mark_dirty, int);

namespace zarnik_test {

struct WeakDoublesLast {
	uint64_t dirty_addr = 0;       // zarnik_ctrl_vq_mark_dirty
	uint32_t dirty_len = 0;
};

extern WeakDoublesLast weak_doubles_last;

// Disarms and zeroes every double.
void weak_doubles_reset();

} // namespace zarnik_test
