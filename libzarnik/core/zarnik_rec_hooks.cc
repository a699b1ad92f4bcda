// The recovery records' table (zarnik_core/zarnik_rec_hooks.h).
#include <zarnik_core/zarnik_rec_hooks.h>

namespace {

// Used while nothing is registered, so callers need no null check: the int hooks report success
// and the bool one answers false.
const zarnik_rec_hooks none = {
	[](zarnik_device *, uint32_t *sf_num) {
		*sf_num = 0;
		return 0;
	},
	[](zarnik_device *) {},
	[](zarnik_device *) {},
	[](zarnik_device *) {},
	[](zarnik_device *) {},
	[](zarnik_device *) {},
	[](zarnik_device *, bool) { return 0; },
	[](zarnik_device *) {},
	[](zarnik_context *) { return 0; },
	[](const zarnik_device *) { return false; },
	[](zarnik_device *) {},
	[](zarnik_device *) {},
};

const zarnik_rec_hooks *registered = nullptr; /* atomic */

} // namespace

// Only the pointer is kept, so the table must outlive its use; null brings back the defaults.
extern "C" void zarnik_rec_hooks_register(const struct zarnik_rec_hooks *hooks)
{
	__atomic_store_n(&registered, hooks, __ATOMIC_RELEASE);
}

extern "C" const struct zarnik_rec_hooks *zarnik_rec_hooks_get(void)
{
	// Pairs with the release store, making the table's earlier writes visible.
	const zarnik_rec_hooks *h = __atomic_load_n(&registered, __ATOMIC_ACQUIRE);
	return h ? h : &none;
}
