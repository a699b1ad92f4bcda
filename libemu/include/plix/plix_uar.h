/*
 * Doorbell pages (UARs): one per verbs context for the whole process, shared
 * by every CQ and QP made on that context and counted; the non-cached kind
 * when the adapter gives it, the write-combining kind otherwise.
 */
#ifndef PLIX_UAR_H
#define PLIX_UAR_H

#include <pthread.h>
#include <stdbool.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct qor5dv_devx_uar;

struct plix_uar {
	struct qor5dv_devx_uar *uar;
	struct ibv_context *context;
	int refcnt;
	bool nc; /* the page is the non-cached kind */
	LIST_ENTRY(plix_uar) entry;
};

LIST_HEAD(plix_uar_head, plix_uar);

/* The process-wide list, newest first, and its lock (which also guards the counts). */
extern struct plix_uar_head plix_uar_list;
extern pthread_mutex_t plix_uar_list_lock;

/* The shared page of `ctx`, with one more reference; null on failure. */
struct plix_uar *plix_uar_get(struct ibv_context *ctx);
/* Drops a reference; the last one frees the page. */
void plix_uar_put(struct plix_uar *uar);

ZARNIK_END_DECLS

#endif
