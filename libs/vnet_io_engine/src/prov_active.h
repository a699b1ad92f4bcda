// The active provider table and the lookups every dispatcher starts from.
#pragma once

#include "vnet_io_engine/zarnik_prov.h"

namespace zarnik::prov {

// The registered provider table, or null.
const zarnik_prov_ops *prov_table();

// Its per-queue table, or null when there is no active table.
inline const zarnik_vq_ops *vq_table()
{
	const zarnik_prov_ops *ops = prov_table();
	return ops ? ops->q_ops : nullptr;
}

// Its admin-queue table, or null when there is no active table.
inline const zarnik_admin_vq_ops *admin_table()
{
	const zarnik_vq_ops *q = vq_table();
	return q ? q->admin_q_ops : nullptr;
}

template <typename F>
struct slot_traits;

template <typename R, typename... A>
struct slot_traits<R (*)(A...)> {
	using result = R;
};

// Calls `slot` of `table` with `args`, or returns `def` when there is no table
// or the slot is empty.
template <typename T, typename F, typename D, typename... A>
typename slot_traits<F>::result call_or(const T *table, F T::*slot, D def, A... args)
{
	if (!table || !(table->*slot))
		return static_cast<typename slot_traits<F>::result>(def);
	return (table->*slot)(args...);
}

// The same for slots without a result.
template <typename T, typename F, typename... A>
void call(const T *table, F T::*slot, A... args)
{
	if (table && table->*slot)
		(table->*slot)(args...);
}

} // namespace zarnik::prov
