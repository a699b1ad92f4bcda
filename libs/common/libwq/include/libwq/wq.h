/*
 * Work queues: a fixed set of worker threads, each running its own FIFO list of
 * work items. Owners queue round-robin or on a chosen worker; all items of one
 * worker run one after another in queueing order.
 */
#ifndef LIBWQ_WQ_H
#define LIBWQ_WQ_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct wq_work;
typedef void (*wq_work_func_t)(struct wq_work *work);

/* One work item, embedded in its owner's record. */
struct wq_work {
	struct {
		struct wq_work *next;
		struct wq_work **prev;
	} worker_entry;
	wq_work_func_t func;
};

struct wq_workqueue;

struct wq_worker {
	struct {
		struct wq_work *first;
		struct wq_work **last;
	} head;
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	pthread_t tid;
	struct wq_workqueue *wq;
	bool stop; /* set once the queue has drained, to end the thread */
};

struct wq_workqueue {
	pthread_mutex_t mutex;
	pthread_cond_t cond; /* signalled when the last outstanding item has run */
	bool flushing;
	uint32_t num_work;
	uint32_t num_workers;
	uint32_t current_worker_idx;
	struct wq_worker *workers;
};

/* Null when num_workers is 0 or a thread or allocation fails. */
ZARNIK_EXPORT struct wq_workqueue *wq_workqueue_alloc(uint32_t num_workers);
ZARNIK_EXPORT void wq_work_init(struct wq_work *work, wq_work_func_t func);
/* 0 when queued; -22 for a null queue or item, a worker index out of range; a
 * queue that is being destroyed drops the item and returns -108. */
ZARNIK_EXPORT int wq_queue_work(struct wq_workqueue *wq, struct wq_work *work);
ZARNIK_EXPORT int wq_queue_work_on(struct wq_workqueue *wq, struct wq_work *work, uint16_t queue_id);
/* Runs every accepted item, then stops and joins the workers. Never call it from
 * a worker of the same queue. */
ZARNIK_EXPORT void wq_workqueue_destroy(struct wq_workqueue *wq);

ZARNIK_END_DECLS

#endif
