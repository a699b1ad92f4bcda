/*
 * The virtio controller of one emulated virtio-net function: it keeps the
 * current and previous copies of the function's registers, works out at each
 * progress call what the host driver did (a reset, DRIVER_OK, a function-level
 * reset, a new VF count) and tells its owner through the register callbacks.
 * At DRIVER_OK it keeps one record per enabled queue, placed on a poll group.
 *
 * The controller owns no thread: its owner calls progress when the device
 * opens, for every device event and after a legacy register write.
 */
#ifndef PLIX_VIRTIO_CTRL_H
#define PLIX_VIRTIO_CTRL_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

#include "plix_context.h"
#include "plix_device.h"
#include "plix_mkey.h"
#include "plix_virtio_dev.h"

ZARNIK_BEGIN_DECLS

struct ibv_context;
struct ibv_pd;

enum plix_virtio_ctrl_type {
	PLIX_VIRTIO_NET_CTRL = 1,
};

enum plix_virtio_ctrl_state {
	PLIX_VIRTIO_CTRL_STOPPED = 0,
	PLIX_VIRTIO_CTRL_STARTED = 1,
};

enum plix_virtio_flr_status {
	PLIX_VIRTIO_FLR_SUCCESS = 0,
	PLIX_VIRTIO_FLR_TIMEOUT = 1,
};

/* Reopening after a function-level reset: one attempt every 35 ms, at most
 * 16800 of them (about ten minutes); a warning every 285 failed attempts. */
#define PLIX_VIRTIO_FLR_RETRY_US 35000u
#define PLIX_VIRTIO_FLR_MAX_ATTEMPTS 16800
#define PLIX_VIRTIO_FLR_WARN_EVERY 285

/* The owner's register callbacks; every slot may be null (success). */
struct plix_virtio_ctrl_bar_cbs {
	int (*validate)(void *cb_ctx);
	int (*start)(void *cb_ctx);
	int (*stop)(void *cb_ctx);
	int (*num_vfs_changed)(void *cb_ctx, uint16_t num_of_vfs);
	int (*pre_flr)(void *cb_ctx);
	int (*post_flr)(void *cb_ctx, enum plix_virtio_flr_status status);
};

/* The owner's live-migration callbacks, kept with the controller. */
struct plix_virtio_net_ctrl_lm_cbs {
	int (*get_internal_state_size)(void *cb_ctx);
	int (*get_internal_state)(void *cb_ctx, void *buf, int len);
	void (*dump_internal_state)(void *cb_ctx);
	int (*set_internal_state)(void *cb_ctx, void *buf, int len);
};

struct plix_virtio_ctrl;
struct plix_virtio_ctrl_queue;

/* Poll groups. */
struct plix_pg_q_entry {
	TAILQ_ENTRY(plix_virtio_ctrl_queue) link;
};
TAILQ_HEAD(plix_pg_q_list, plix_virtio_ctrl_queue);

struct plix_pg {
	int id;
	struct plix_pg_q_list q_list;
	pthread_spinlock_t lock;
};

struct plix_pg_ctx {
	struct plix_pg *pgs;
	int npgs;
};

/* The process-wide usage counters have this many slots: a poll-group set
 * larger than that is refused. */
#define PLIX_PG_MAX 256

/* 0, or -1 (no memory, or more than PLIX_PG_MAX groups). */
int plix_pgs_alloc(struct plix_pg_ctx *ctx, int npgs);
void plix_pgs_free(struct plix_pg_ctx *ctx);
struct plix_pg *plix_pg_get_next(struct plix_pg_ctx *ctx);
void plix_pg_usage_decrease(int pg_index);
/* Queues counted on a poll-group index in all controllers (0 out of range). */
size_t plix_pg_usage(int pg_index);
/* Poll-group sets that use the counters. */
int plix_pg_ref_count(void);

struct plix_virtio_ctrl_queue {
	struct plix_virtio_ctrl *ctrl;
	int index;
	struct plix_pg *pg;
	struct plix_pg_q_entry pg_q;
};

struct plix_virtio_net_ctrl_queue {
	struct plix_virtio_ctrl_queue common;
	struct plix_virtio_net_queue_attr *attr;
};

struct plix_virtio_ctrl_bar_ops {
	struct plix_virtio_device_attr *(*create)(struct plix_virtio_ctrl *ctrl);
	void (*destroy)(struct plix_virtio_device_attr *vbar);
	void (*copy)(struct plix_virtio_device_attr *orig, struct plix_virtio_device_attr *copy);
	int (*update)(struct plix_virtio_ctrl *ctrl, struct plix_virtio_device_attr *vbar);
	int (*modify)(struct plix_virtio_ctrl *ctrl, uint64_t mask, struct plix_virtio_device_attr *vbar);
	struct plix_virtio_queue_attr *(*get_queue_attr)(struct plix_virtio_device_attr *vbar, int index);
};

struct plix_virtio_queue_ops {
	struct plix_virtio_ctrl_queue *(*create)(struct plix_virtio_ctrl *ctrl, int index);
	void (*destroy)(struct plix_virtio_ctrl_queue *q);
	void (*start)(struct plix_virtio_ctrl_queue *q);
};

struct plix_virtio_ctrl {
	enum plix_virtio_ctrl_type type;
	enum plix_virtio_ctrl_state state;
	pthread_mutex_t progress_lock;
	/* Guards the current register image (bar_curr) against readers and
	 * writers outside the progress: the progress writes it under this lock,
	 * whoever reads or writes it from another thread takes it too, and the
	 * progress's own callbacks read under it what such a writer changes.
	 * Held only over the image's own reads and writes (and the query that
	 * refreshes it), never while taking another lock. */
	pthread_mutex_t image_lock;
	struct plix_device *sdev;
	size_t max_queues_cap;
	size_t enabled_queues;
	struct plix_virtio_ctrl_queue **queues;
	const struct plix_virtio_queue_ops *q_ops;
	void *cb_ctx;
	struct plix_virtio_ctrl_bar_cbs bar_cbs;
	const struct plix_virtio_ctrl_bar_ops *bar_ops;
	struct plix_virtio_device_attr *bar_curr;
	struct plix_virtio_device_attr *bar_prev;
	struct plix_pg_ctx pg_ctx;
	bool ignore_reset;
	bool pending_flr;
	struct plix_device_attr sdev_attr;
	struct plix_cross_mkey *xmkey;
	/* While the device is closed for a function-level reset: its function's
	 * type (the function's record may be freed meanwhile, with its PF's VF
	 * table) and device data, handed to the reopened device or torn down at
	 * close. */
	enum plix_pci_type flr_pci_type;
	void *flr_dd_data;
};

struct plix_virtio_ctrl_attr {
	struct ibv_context *context;
	enum plix_virtio_ctrl_type type;
	enum plix_pci_type pci_type;
	int pf_id;
	int vf_id;
	bool event;
	void *cb_ctx;
	const struct plix_virtio_ctrl_bar_cbs *bar_cbs;
	struct ibv_pd *pd;
	uint32_t npgs;
	bool force_in_order;
	bool suspended;
	bool recover;
	bool vf_dynamic_msix_supported;
	bool vf_dynamic_db_supported;
	bool force_recover;
	bool db_cq_map_supported;
	bool eq_in_sw_supported;
};

struct plix_virtio_net_ctrl {
	struct plix_virtio_ctrl common;
	struct plix_virtio_net_ctrl_lm_cbs lm_cbs;
};

struct plix_virtio_net_ctrl_attr {
	struct plix_virtio_ctrl_attr common;
	const struct plix_virtio_net_ctrl_lm_cbs *lm_cbs;
};

/* Null with errno ENOMEM, ENODEV, or as plix_virtio_net_init_device left it. */
struct plix_virtio_net_ctrl *plix_virtio_net_ctrl_open(struct plix_context *sctx,
						       const struct plix_virtio_net_ctrl_attr *attr);
void plix_virtio_net_ctrl_close(struct plix_virtio_net_ctrl *ctrl);
int plix_virtio_net_ctrl_progress(struct plix_virtio_net_ctrl *ctrl);

int plix_virtio_ctrl_open(struct plix_virtio_ctrl *ctrl, const struct plix_virtio_ctrl_bar_ops *bar_ops,
			  const struct plix_virtio_queue_ops *q_ops, struct plix_context *sctx,
			  const struct plix_virtio_ctrl_attr *attr);
void plix_virtio_ctrl_close(struct plix_virtio_ctrl *ctrl);
int plix_virtio_ctrl_progress(struct plix_virtio_ctrl *ctrl);
int plix_virtio_ctrl_start(struct plix_virtio_ctrl *ctrl);
int plix_virtio_ctrl_stop(struct plix_virtio_ctrl *ctrl);

ZARNIK_END_DECLS

#endif
