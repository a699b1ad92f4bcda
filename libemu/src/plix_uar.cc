// The process-wide list of doorbell pages, one per verbs context.
#include <cerrno>
#include <cstring>

#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix/plix_uar.h"
#include "plix_internal.h"

extern "C" {

struct plix_uar_head plix_uar_list = LIST_HEAD_INITIALIZER(plix_uar_list);
// Guards both the list and each entry's refcnt.
pthread_mutex_t plix_uar_list_lock = PTHREAD_MUTEX_INITIALIZER;

} // extern "C"

namespace {

struct qor5dv_devx_uar *alloc_uar(struct ibv_context *ctx, uint32_t type)
{
	struct qor5dv_devx_uar *uar = qor5dv_devx_alloc_uar(ctx, type);
	if (!uar)
		PLIX_LOG_WARN("devx alloc_uar failed, type(%d) errno(%s)", static_cast<int>(type), strerror(errno));
	return uar;
}

} // namespace

extern "C" {

// Search and creation share one hold of the lock, so two threads asking for the same context
// cannot each allocate a page. Each successful call takes one reference that plix_uar_put must
// give back; on failure nothing is left in the list.
struct plix_uar *plix_uar_get(struct ibv_context *ctx)
{
	plix::mutex_guard lock(&plix_uar_list_lock);
	struct plix_uar *u;
	LIST_FOREACH(u, &plix_uar_list, entry) {
		if (u->context == ctx) {
			u->refcnt++;
			return u;
		}
	}
	u = static_cast<struct plix_uar *>(plix_calloc(1, sizeof(*u)));
	if (!u)
		return nullptr;
	/* Non-cached when the adapter gives it, write-combining otherwise. */
	bool nc = true;
	u->uar = alloc_uar(ctx, QOR5DV_UAR_ALLOC_TYPE_NC);
	if (!u->uar) {
		nc = false;
		u->uar = alloc_uar(ctx, QOR5DV_UAR_ALLOC_TYPE_WC);
	}
	if (!u->uar) {
		free(u);
		return nullptr;
	}
	u->context = ctx;
	u->refcnt = 1;
	u->nc = nc;
	LIST_INSERT_HEAD(&plix_uar_list, u, entry);
	return u;
}

void plix_uar_put(struct plix_uar *uar)
{
	if (!uar)
		return;
	{
		plix::mutex_guard lock(&plix_uar_list_lock);
		// The count drops and the entry leaves the list under the same lock, so plix_uar_get
		// cannot revive a dying entry. The page itself is freed after the lock is released.
		if (--uar->refcnt > 0)
			return;
		LIST_REMOVE(uar, entry);
	}
	qor5dv_devx_free_uar(uar->uar);
	free(uar);
}

} // extern "C"
