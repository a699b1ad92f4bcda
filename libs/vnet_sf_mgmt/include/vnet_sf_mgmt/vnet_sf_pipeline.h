/*
 * SF creation runs asynchronously, in a pipeline of threads per uplink port
 * fed by one uevent monitor per process:
 *
 * - the monitor reads the kernel's object events and keeps the "bind" events
 *   of new SF auxiliary devices of this system's number ranges; each goes to
 *   the event ring of the port (or ports) whose PCI function is its parent;
 * - per port, a port-add thread creates the SF's port and puts the request on
 *   a wait list;
 * - per port, a matching thread pairs the port's events with waiting requests
 *   by SF number, applies the SF's driver parameters and hands the request to
 *   a bind thread; it also gives up PF requests whose event has not come in
 *   90 s;
 * - per port, 8 bind and 8 unbind threads (an SF's work always goes to the
 *   thread of index SF number modulo 8).
 *
 * Requests leave through their completion callback, called exactly once.
 *
 * Teardown contract (what the controller core, or any owner of the layer,
 * keeps). The layer is taken down in this order, as the SF pipeline's
 * benchmark does:
 *
 *   1. vnet_sf_unload: the pools destroyed (their removals run on the unbind
 *      threads, so the pipelines still run) or forgotten;
 *   2. vnet_sf_pl_allocator_destroy: each port's threads stop and are joined,
 *      then every request still queued ends ON THE CALLING THREAD, inside
 *      this call: create requests get their callback with
 *      SF_CTX_STATE_CREATE_FAILED, queued removals are carried out and get
 *      their destroy callback. Therefore, until this call returns,
 *      - everything behind a request handle stays alive: the request itself,
 *        its req_handle and whatever its callback reaches (the requester's
 *        records, the port contexts);
 *      - the caller holds no lock that those callbacks take (a callback that
 *        takes a lock the caller holds deadlocks the teardown);
 *   3. vnet_sf_uevent_monitor_thread_destroy: until it returns the monitor
 *      reads the port contexts (addresses, auxiliary-device sets), so the
 *      port contexts outlive it;
 *   4. vnet_sf_ib_port_destroy of every port, then the registry handle.
 */
#ifndef VNET_SF_MGMT_VNET_SF_PIPELINE_H
#define VNET_SF_MGMT_VNET_SF_PIPELINE_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/queue.h>
#include <time.h>

#include <zarnik/zarnik_export.h>

#include "vnet_sf_context.h"

ZARNIK_BEGIN_DECLS

#define VNET_SF_PL_WORKERS 8           /* bind threads, and unbind threads, per port */
#define VNET_SF_UEVENT_FIFO_SIZE 8192  /* slots of an event ring: it holds 8191 events */
#define VNET_SF_UEVENT_MSG_MAX 8192    /* longest kernel object event read */
#define VNET_SF_UEVENT_TIMEOUT_S 90    /* PF and synchronous requests wait so long for their event */
#define VNET_SF_UEVENT_PCI_LEN 64

/* One queued request. It begins with the request, so a request pointer and
 * an entry pointer are the same object. */
struct zarnik_sf_wq_entry {
	struct sf_req req;
	struct vnet_sf_context *sf_ctx;
	TAILQ_ENTRY(zarnik_sf_wq_entry) entry;
	enum sf_creation_state state;
	time_t start_time; /* monotonic seconds when the port-add thread took it */
};

TAILQ_HEAD(zarnik_sf_wq_head, zarnik_sf_wq_entry);
TAILQ_HEAD(vnet_sf_ctx_head, vnet_sf_context);

/* Every queue of the pipeline: high-priority entries go to the head, others
 * to the tail, and every insertion signals the condition (monotonic clock).
 * The pool's destruction queue uses the same record with `ctx_head`: SF
 * contexts linked through their `entry` member. */
struct zarnik_sf_wq_fifo {
	struct zarnik_sf_wq_head fifo_head;
	struct vnet_sf_ctx_head ctx_head;
	pthread_mutex_t fifo_mutex;
	pthread_cond_t cond;
};

struct vnet_sf_uevent {
	char pci[VNET_SF_UEVENT_PCI_LEN];          /* PCI address of the SF's parent function */
	char sf_sys_name[VNET_SF_SYS_NAME_LEN];
	char sf_sys_path[VNET_SF_SYS_PATH_LEN];
	uint32_t sf_auxdev_id;
};

struct vnet_sf_uevent_entry {
	uint32_t sf_num;
	struct vnet_sf_uevent uevent;
};

/* A port's event ring: the monitor puts, the port's matching thread takes.
 * `mutex` guards `ci`, `pi`, the copies and `kicks`; `cond` (monotonic
 * clock) wakes the matching thread, for a new event and for every change of
 * its wait list (`kicks` counts those wake-ups). */
struct vnet_sf_uevent_fifo {
	struct vnet_sf_uevent_entry *data; /* VNET_SF_UEVENT_FIFO_SIZE slots */
	pthread_mutex_t mutex;
	pthread_cond_t cond;
	uint32_t ci; /* next entry to take */
	uint32_t pi; /* next free slot */
	uint64_t kicks;
};

/* One per uplink port, in the port context's `sfp_ctx`. */
struct sf_pipeline_ctx {
	struct zarnik_sf_wq_fifo port_add_params;
	struct zarnik_sf_wq_fifo uevent_params;  /* the wait list */
	struct zarnik_sf_wq_fifo bind_params[VNET_SF_PL_WORKERS];
	struct zarnik_sf_wq_fifo unbind_params[VNET_SF_PL_WORKERS];
	pthread_t port_add_tid;
	pthread_t uevent_tid;
	pthread_t bind_tids[VNET_SF_PL_WORKERS];
	pthread_t unbind_tids[VNET_SF_PL_WORKERS];
	struct vnet_port_ctx *port_ctx;
	struct vnet_sf_uevent_fifo events; /* the port's event ring */
	int stop;                          /* set once when the threads are to end */
};

/* One per process: the monitor thread and its kernel-object event socket.
 * `port_ctx` (entries may be null) and `num_ports` are set by the caller; the
 * rest belongs to the monitor. A zeroed context is a monitor never started. */
struct vnet_uevent_ctx {
	pthread_t tid;
	int nl_socket;
	struct vnet_port_ctx **port_ctx;
	int num_ports;
	int stop_fd;  /* written once to end the monitor thread */
	bool started; /* the thread runs: set by a successful init, cleared by the destroy */
};

/* Monitor: allocates, opens the socket (bound to group 1 with the calling
 * thread's id as port id) and starts the thread. 0 or the failing step's code.
 * Only events the kernel sent (sender port id 0) are read. */
ZARNIK_EXPORT int vnet_sf_uevent_monitor_thread_init(struct vnet_uevent_ctx *uevent_ctx);
/* Stops and joins the thread and closes the socket; nothing for a monitor
 * that was never started, failed to start or was destroyed already. */
ZARNIK_EXPORT void vnet_sf_uevent_monitor_thread_destroy(struct vnet_uevent_ctx *uevent_ctx);

/* Pipelines of every non-null port; the first failure is returned. */
ZARNIK_EXPORT int vnet_sf_pl_allocator_init(struct vnet_port_ctx **port_ctxs, int num_ports);
ZARNIK_EXPORT void vnet_sf_pl_allocator_destroy(struct vnet_port_ctx **port_ctxs, int num_ports);
/* One port's pipeline: queues and threads. 0, -12, or a thread's start code. */
ZARNIK_EXPORT int vnet_sf_pl_threads_init(struct vnet_port_ctx *port_ctx);
/* Stops the port's threads (each finishes the SF in its hands), joins them
 * and ends every request still queued: create requests get their callback
 * with SF_CTX_STATE_CREATE_FAILED, queued removals are carried out. */
ZARNIK_EXPORT void vnet_sf_pl_threads_destroy(struct vnet_port_ctx *port_ctx);

/* Create requests: a zeroed entry holding a copy of `sf_attr` (null on
 * allocation failure); freeing; queueing on the port-add queue of
 * `req->port_ctx` with a new zeroed SF context. 0, -12, -22 (no port) or
 * -19 (the port has no pipeline); non-zero: no callback will run. */
ZARNIK_EXPORT struct sf_req *vnet_sf_pl_create_req_alloc(const struct vnet_sf_attr *sf_attr);
ZARNIK_EXPORT void vnet_sf_pl_create_req_free(struct sf_req *req);
ZARNIK_EXPORT int vnet_sf_pl_create_req(struct sf_req *req);
/* Destroy requests: an entry bound to `sf_ctx`; freeing; queueing on unbind
 * thread (SF number mod 8) of `req->port_ctx`: 0, -22, or -19 (no pipeline:
 * the destroy callback will not run). */
ZARNIK_EXPORT struct sf_req *vnet_sf_pl_destroy_req_alloc(struct vnet_sf_context *sf_ctx);
ZARNIK_EXPORT void vnet_sf_pl_destroy_req_free(struct sf_req *req);
ZARNIK_EXPORT int vnet_sf_pl_destroy_req(struct sf_req *req);

/* The port's auxiliary-device set: its lock made and destroyed for a port
 * context that vnet_sf_ib_port_create did not make (which makes it itself);
 * the uninit also empties the set. */
ZARNIK_EXPORT int vnet_sf_auxdev_hash_init(struct vnet_port_ctx *port_ctx);
ZARNIK_EXPORT void vnet_sf_auxdev_hash_uninit(struct vnet_port_ctx *port_ctx);

ZARNIK_END_DECLS

#endif
