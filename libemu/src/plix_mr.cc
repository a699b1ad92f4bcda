// Protection-domain numbers, and memory registration with relaxed ordering
// where the adapter allows it.
#include <cerrno>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include <vnet_devx_cmds/vnet_devx_cmds.h>

#include "plix/plix_log.h"
#include "plix/plix_mkey.h"

namespace {

// Reads a protection domain's number through the direct-verbs view and registers memory for local
// write, remote read and remote write. Registration adds relaxed ordering only when the adapter
// reports it for both reads and writes; a failed capability query costs a warning, not the
// registration.
constexpr unsigned MR_ACCESS = IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ;
static_assert(MR_ACCESS == 7 && IBV_ACCESS_RELAXED_ORDERING == 0x100000);

} // namespace

extern "C" {

// On failure *pd_id is left untouched, so callers set their own default first.
int plix_get_pd_id(struct ibv_pd *pd, uint32_t *pd_id)
{
	if (!pd || !pd_id)
		return -EINVAL;
	qor5dv_pd dpd = {};
	qor5dv_obj obj = {};
	obj.pd.in = pd;
	obj.pd.out = &dpd;
	int ret = qor5dv_init_obj(&obj, QOR5DV_OBJ_PD);
	if (ret)
		return ret;
	*pd_id = dpd.pdn;
	return 0;
}

struct ibv_mr *plix_reg_mr(struct ibv_pd *pd, void *addr, size_t length)
{
	if (!pd) {
		errno = EINVAL;
		return nullptr;
	}
	unsigned access = MR_ACCESS;
	qor_devx_relaxed_ordering_caps caps = {};
	if (qor_devx_query_relaxed_ordering_caps(pd->context, &caps))
		PLIX_LOG_WARN("Failed to query relaxed ordering caps\n\n");
	else if (caps.relaxed_ordering_write && caps.relaxed_ordering_read)
		access |= IBV_ACCESS_RELAXED_ORDERING;
	// The I/O address equals the virtual address, so peers can use the buffer's pointers directly.
	return ibv_reg_mr_iova2(pd, addr, length, reinterpret_cast<uintptr_t>(addr), access);
}

} // extern "C"
