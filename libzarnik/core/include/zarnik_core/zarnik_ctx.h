/*
 * The controller context: its start (zarnik_init), the load of every plugged
 * PF (zarnik_load), the shutdown flag, the unload of every PF, its ordered
 * destroy, and three provider-wide switches; the device-loading profile and
 * the uplink RDMA device names.
 *
 * The calling order is zarnik_init, zarnik_load, run time, zarnik_unload
 * (which asks for shutdown and unloads the devices) and zarnik_destroy;
 * zarnik_prepare_shutdown may come earlier from another thread to abort a
 * load in progress. The caller keeps the start attributes alive until
 * zarnik_destroy: the context points into them.
 */
#ifndef ZARNIK_CORE_ZARNIK_CTX_H
#define ZARNIK_CORE_ZARNIK_CTX_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include <jsonrpc/jrpc_server.h>
#include <jsonrpc/jsonrpc_client.h>
#include <libwq/wq.h>
#include <zarnik/zarnik_config.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

/* The mode argument of zarnik_init. */
enum zarnik_mode {
	ZARNIK_MODE_NORM = 0,
	ZARNIK_MODE_UPD = 1, /* the new side of a live update */
};

/* Uplink RDMA device names: port 0, port 1, bonded. Filled at start. */
ZARNIK_EXPORT extern char ib_dev_names[ZARNIK_MAX_PORTS][ZARNIK_IB_DEV_NAME_MAX];
/* Their defaults: "qor5_0", "qor5_1", "qor5_bond_0". */
ZARNIK_EXPORT extern const char default_ib_dev_names[ZARNIK_MAX_PORTS][ZARNIK_IB_DEV_NAME_MAX];

/* The device-loading profile of the controller: PF load and unload, the VF
 * load and unload of a PF; its other slots are empty. */
ZARNIK_EXPORT extern const struct zarnik_profile main_profile;

/* Starts the controller: the context, or null with the error in *err_out
 * (0 on success). Every failure undoes what was done, in reverse. */
ZARNIK_EXPORT struct zarnik_context *zarnik_init(struct zarnik_init_attr *attr, zarnik_device_handler_cb_t handler,
						 int mode, int *err_out);
/* Schedules the SF pools and loads every plugged PF in PF order: 0, or the
 * error (errno set to it too) after unloading the PFs loaded so far and
 * deleting the pooled SFs. */
ZARNIK_EXPORT int zarnik_load(struct zarnik_context *ctx);
/* Sets the shutdown flag once: device and VF loading stop, SF creation in
 * flight is abandoned. Any thread, any time; later calls do nothing. */
ZARNIK_EXPORT void zarnik_prepare_shutdown(struct zarnik_context *ctx);
/* Unloads every PF, last first: its VFs, then the PF. */
ZARNIK_EXPORT void zarnik_device_unload(struct zarnik_context *ctx);
/* Shutdown, device unload, then the pooled SFs deleted or only forgotten
 * ("sf_pool_force_destroy"). */
ZARNIK_EXPORT void zarnik_unload(struct zarnik_context *ctx);
/* Undoes a successful start and frees the context; every device is unloaded. */
ZARNIK_EXPORT void zarnik_destroy(struct zarnik_context *ctx);

/* The provider's result of changing its receive DMA-queue count, of
 * switching receive CQ interrupt moderation, of switching DMA-queue error
 * recovery. */
ZARNIK_EXPORT int zarnik_rx_dma_q_count_update(struct zarnik_context *ctx, int rx_dma_q_num);
ZARNIK_EXPORT int zarnik_rx_cq_dim_config(struct zarnik_context *ctx, bool cq_dim_enable);
ZARNIK_EXPORT int zarnik_dma_q_rec_config(struct zarnik_context *ctx, bool enable);

/* Worker counts of the two kinds of work queue: the configured value, or
 * when that is 0 the default for the CPUs the process may run on. */
uint16_t zarnik_eth_vq_workers_default(uint16_t configured, uint16_t available_cpus);
uint16_t zarnik_admin_cmd_workers_default(uint16_t configured, uint16_t available_cpus);

/* CPUs online in the system, and CPUs of the process's affinity set (the
 * total, with a warning, when the set cannot be read). */
void zarnik_cpus_count(uint16_t *available_cpus, uint16_t *total_system_cpus);

/* The controller's threads and work queues: the SF creation pipeline of
 * every port, the device-event, control-queue and admin-queue threads with
 * their epoll sets, the VF thread, the ETH-VQ and device-event work queues,
 * the accelerated-RFS poller and the drop-counter poller. 0 or the first
 * failure, with everything undone; destroy stops them in reverse order. */
int zarnik_device_threads_init(struct zarnik_context *ctx);
void zarnik_device_threads_destroy(struct zarnik_context *ctx);
/* One event thread with its epoll set: it waits for one event at a time and
 * runs its callback. 0 or the error. */
int zarnik_device_events_init(struct zarnik_events_ctx *ev_ctx);
void zarnik_device_events_destroy(struct zarnik_events_ctx *ev_ctx);
/* After a descriptor left the thread's epoll set: returns once a callback
 * the thread may have begun for it has returned, so that its record can be
 * freed. Not from the thread itself (it returns at once there). */
void zarnik_device_events_quiesce(struct zarnik_events_ctx *ev_ctx);
/* The VF thread: posting vf_wq_ctx.sem makes it follow every PF's VF count. */
int zarnik_device_vf_wq_init(struct zarnik_context *ctx);
void zarnik_device_vf_wq_destroy(struct zarnik_context *ctx);
/* The callback of an uplink port's asynchronous event descriptor; its
 * context is the port's registration record. */
void zarnik_dev_interrupt_handler(void *reg_ctx);
/* Raises or lowers the link of the device whose SF has the VHCA id. */
void zarnik_devices_update_link(struct zarnik_context *ctx, uint16_t vhca_id, bool up);

/* The epoll callback of an opened device's event descriptor (its context is
 * the device): the device's events become one work item on its worker of
 * the device-event work queue, which runs the controller progress. */
void zarnik_device_event_cb(void *dev);
struct zarnik_dev_event_cb_work {
	struct wq_work work;
	struct zarnik_device *dev;
};
void zarnik_device_event_cb_handler(struct wq_work *work);

/* How long the controller's threads wait and pause. Tests shorten them. */
struct zarnik_threads_timing {
	uint32_t event_wait_ms;     /* an event thread's wait for one event: 1 ms */
	uint32_t event_pause_us;    /* its pause after each wait: 100 us */
	uint32_t aarfs_period_ms;   /* between two accelerated-RFS passes: 10 ms */
	uint32_t drop_cnt_idle_sec; /* the drop-counter poller's wait while off: 2 s */
};
extern struct zarnik_threads_timing zarnik_threads_timing_in_force;

/* The profile's operations: PF load (0, -108 hot-unplugged during load,
 * -110 unplug timed out, or an error), PF unload, the load of the VFs the
 * host enables on a PF (0, -125 for a shutdown, or the first failing step's
 * error, after closing what opened) and their unload (borrowed VFs waited
 * for, at most the reference wait; the unload is abandoned with the VFs
 * open when they are not given back). */
int zarnik_device_pf_load(struct zarnik_device *dev);
void zarnik_device_pf_unload(struct zarnik_device *dev);
int zarnik_device_vfs_load(struct zarnik_device *pf_dev);
void zarnik_device_vfs_unload(struct zarnik_device *pf_dev);
/* A PF's `n` VF records with the SR-IOV reference (INIT): 0, -16 while an
 * unload that did not finish keeps them, or the allocation's error. The
 * uninit frees them and ends the reference. */
int zarnik_device_sriov_init(struct zarnik_device *pf, uint16_t n);
void zarnik_device_sriov_uninit(struct zarnik_device *pf);

/* The health monitor: 0 or the error; *health_ctx is null while there is
 * none. */
int zarnik_health_init(struct zarnik_health_ctx **health_ctx);
void zarnik_health_uninit(struct zarnik_health_ctx *health_ctx);

/* Live update. */
enum zarnik_upd_status {
	ZARNIK_UPD_STATUS_INACTIVE = 0,
	ZARNIK_UPD_STATUS_STARTED = 1,
	ZARNIK_UPD_STATUS_FINISHED = 2,
	ZARNIK_UPD_STATUS_FAILED = 3,
};

/* The update server: "status" and "update_request" on 127.0.0.1:12192. */
struct upd_rpc_context {
	struct jrpc_server rpc_server;
	pthread_mutex_t rpc_lock;
	struct zarnik_upd_ctx *upd_ctx;
};

#define ZARNIK_UPD_RPC_SERVERS 2

/* The live-update state of the context, from zarnik_init to zarnik_destroy. */
struct zarnik_upd_ctx {
	enum zarnik_upd_status status;
	struct jsonrpc_client controller_client; /* "127.0.0.1", 12191 */
	struct upd_rpc_context rpc_ctx;
	pthread_mutex_t upd_lock; /* guards status, time_used, rpc_servers, watchdog_armed */
	struct jrpc_server *rpc_servers[ZARNIK_UPD_RPC_SERVERS];
	bool watchdog_armed;
	pthread_t watchdog_tid;
	pthread_cond_t watchdog_cond;
	struct timeval start_time;
	double time_used;
};

/* Starts the live-update context in `mode`; 0 or the error. */
int zarnik_upd_init(struct zarnik_upd_ctx *upd_ctx, int mode, struct timeval start_time);
void zarnik_upd_uninit(struct zarnik_upd_ctx *upd_ctx);

ZARNIK_END_DECLS

#endif
