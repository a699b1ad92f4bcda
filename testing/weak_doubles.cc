// Doubles of the services reached through weak references today
// (zarnik_test/weak_doubles.h).

#include "zarnik_test/weak_doubles.h"

#include <zarnik_lm/zarnik_lm_ctrl.h>

namespace zarnik_test {

// Holds the arguments of the latest call only; a later call overwrites them.
WeakDoublesLast weak_doubles_last;

// Clears both the stub and the saved arguments, so one test's call is not seen by the next.
void weak_doubles_reset()
{
	zarnik_stub_zarnik_ctrl_vq_mark_dirty.reset();
	weak_doubles_last = {};
}

} // namespace zarnik_test

using zarnik_test::weak_doubles_last;

// The comma expression stores both arguments, then yields 0 as the int result.
ZARNIK_DEFINE_STUB_OR(zarnik_ctrl_vq_mark_dirty, int,
		      (struct zarnik_device *, void *, uint32_t, uint64_t dirty_addr, uint32_t dirty_len,
		       struct plix_zarnik_migration_log *),
		      (weak_doubles_last.dirty_addr = dirty_addr, weak_doubles_last.dirty_len = dirty_len, 0))
