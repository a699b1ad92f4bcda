/* The accelerator runtime, host side: applications and their device entry
 * points, processes with their device memory, memory keys, UARs, command
 * queues, synchronous calls, CQs, QPs, event handlers, execution-unit
 * partitions, error status and dumps.
 *
 * Every call returns 0 or a negative errno value (-EINVAL for a null or
 * malformed argument, -ENOMEM when device memory or the runtime's tables are
 * full, -ENOENT for a name or object that does not exist, -ENOTCONN when the
 * card cannot be reached) unless its comment says otherwise; objects come
 * back through an out-parameter; device addresses are 64-bit.
 *
 * Objects are destroyed in any order. Once a process is destroyed, every
 * call on an object made on it (CQ, QP, event handler, memory key, command
 * queue, extended UAR) returns -ESRCH (null for the calls that return an
 * object), and so does every call on a process once its application is
 * destroyed; the object's own destroy still releases it, and returns -ESRCH.
 *
 * The device side of the same runtime is zembra/zembra_dev.h.
 */
#ifndef ZEMBRA_ZEMBRA_H
#define ZEMBRA_ZEMBRA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEMBRA_API __attribute__((visibility("default")))

struct ibv_context;
struct ibv_pd;

/* Runtime SDK version: major << 24 | minor << 16. */
#define ZEMBRA_VERSION_25_10 0x190A0000u
#define ZEMBRA_VERSION_CURRENT ZEMBRA_VERSION_25_10
/* Results of zembra_version_set. */
#define ZEMBRA_VERSION_OK 0
#define ZEMBRA_VERSION_INCOMPATIBLE 1

/* Hardware model of the card's accelerator. */
#define ZEMBRA_HW_MODEL_2 2u

/* Opaque handles. */
typedef struct zembra_app_s *zembra_app;
typedef struct zembra_process zembra_process;
typedef struct zembra_uar zembra_uar;
typedef struct zembra_mkey zembra_mkey;
typedef struct zembra_cmdq zembra_cmdq;
typedef struct zembra_cq zembra_cq;
typedef struct zembra_qp zembra_qp;
typedef struct zembra_sq zembra_sq;
typedef struct zembra_rq zembra_rq;
typedef struct zembra_event_handler zembra_event_handler;
typedef struct zembra_thread zembra_thread;
typedef struct zembra_resources zembra_resources;
struct qor5dv_devx_obj;

/* A device entry point is named on the host by the address of its host
 * identity function (an empty function of the entry point's name). */
typedef void (*zembra_func_t)(void);
/* Stores the one argument that follows into the argument buffer. */
typedef void (*zembra_func_pack_t)(void *arg_buf, ...);

/* Largest argument of one device call. */
#define ZEMBRA_MAX_ARG_SIZE 64u

/* Returns ZEMBRA_VERSION_OK when the runtime serves `version`,
 * ZEMBRA_VERSION_INCOMPATIBLE otherwise. */
ZEMBRA_API int zembra_version_set(uint32_t version);

/* --- Applications ----------------------------------------------------- */

struct zembra_ver_info {
	uint32_t version;
	uint32_t reserved;
};

#define ZEMBRA_APP_NAME_MAX 64

struct zembra_app_attr {
	const struct zembra_ver_info *ver_info;
	uint32_t num_ver_info;
	uint64_t os_version;
	const char *name;             /* at most ZEMBRA_APP_NAME_MAX - 1 characters */
	const void *image;            /* the device ELF (64-bit RISC-V), or null */
	uint64_t image_size;
	const void *sig;
	uint64_t sig_size;
	const void *proc_attr;
	uint64_t proc_attr_size;
};

/* The card loads the application `attr->name`; an image that is given must be
 * a 64-bit RISC-V ELF (-ENOEXEC otherwise); -ENOENT when the card has no
 * program of that name. */
ZEMBRA_API int zembra_app_create(const struct zembra_app_attr *attr, zembra_app *app);
ZEMBRA_API int zembra_app_hw_model_register(zembra_app app, uint32_t hw_model);
/* Registers a device entry point: `unpack_name` must name an unpack function
 * of the application's device program (-ENOENT otherwise: the caller may try
 * another form of the name); `arg_size` 1 to ZEMBRA_MAX_ARG_SIZE. A host
 * identity registered twice is -EEXIST. */
ZEMBRA_API int zembra_func_pup_register(zembra_app app, const char *name, const char *unpack_name,
					zembra_func_t host_func, size_t arg_size, zembra_func_pack_t pack);
ZEMBRA_API int zembra_app_destroy(zembra_app app);

/* --- Processes --------------------------------------------------------- */

#define ZEMBRA_PROCESS_NAME_MAX 64

struct zembra_process_attr {
	struct ibv_pd *pd;
	int en_pcc;       /* must be 0 */
	const char *name; /* at most ZEMBRA_PROCESS_NAME_MAX - 1 characters */
};

ZEMBRA_API int zembra_process_create(struct ibv_context *ibv_ctx, zembra_app app, const struct zembra_process_attr *attr,
				     zembra_process **process);
ZEMBRA_API int zembra_process_destroy(zembra_process *process);
/* The device entry point run, with the failed thread's thread-local record
 * as argument, when a thread of the process faults. */
ZEMBRA_API int zembra_process_error_handler_set(zembra_process *process, zembra_func_t host_func);
/* The process's device memory (its heap). */
ZEMBRA_API int zembra_process_mem_info_get(zembra_process *process, uint64_t *base, uint64_t *size);

/* --- UARs -------------------------------------------------------------- */

ZEMBRA_API int zembra_process_get_uar(zembra_process *process, zembra_uar **uar);
/* The function (VHCA) id the UAR's doorbells act as: the id a device call
 * hands to zembra_dev_outbox_config_uar_extension. */
ZEMBRA_API int zembra_uar_get_extended_id(zembra_uar *uar, uint32_t *id);
ZEMBRA_API int zembra_uar_get_id(zembra_uar *uar, uint32_t *id);
/* The UAR extended to another function's device (an SF's verbs context). */
ZEMBRA_API int zembra_uar_extend(zembra_uar *uar, struct ibv_context *ibv_ctx, zembra_uar **ext);
ZEMBRA_API int zembra_uar_destroy(zembra_uar *uar);

/* --- Command queues ---------------------------------------------------- */

enum zembra_cmdq_state {
	ZEMBRA_CMDQ_STATE_IDLE = 0,    /* tasks are queued, not run */
	ZEMBRA_CMDQ_STATE_RUNNING = 1,
};

#define ZEMBRA_CMDQ_MAX_WORKERS 64u
#define ZEMBRA_CMDQ_MAX_BATCH 256u

struct zembra_cmdq_attr {
	uint32_t workers;    /* 1 to ZEMBRA_CMDQ_MAX_WORKERS */
	uint32_t batch_size; /* 1 to ZEMBRA_CMDQ_MAX_BATCH */
	uint32_t state;      /* enum zembra_cmdq_state */
	uint32_t set_workers_tls;
	/* With set_workers_tls: `workers` device addresses, one thread-local
	 * record per worker. */
	const uint64_t *workers_tls_daddr;
};

ZEMBRA_API int zembra_cmdq_create(zembra_process *process, const struct zembra_cmdq_attr *attr, zembra_cmdq **q);
/* Queues one device call; -ENOENT for a function the application did not register. */
ZEMBRA_API int zembra_cmdq_task_add(zembra_cmdq *q, zembra_func_t host_func, uint64_t arg);
/* Non-zero once every queued call ended (0 also when the card cannot be asked). */
ZEMBRA_API int zembra_cmdq_is_empty(zembra_cmdq *q);
ZEMBRA_API int zembra_cmdq_destroy(zembra_cmdq *q);

/* --- Synchronous calls ------------------------------------------------- */

enum zembra_affinity_type {
	ZEMBRA_AFFINITY_NONE = 0,
	ZEMBRA_AFFINITY_STRICT = 1, /* on execution unit `id` */
	ZEMBRA_AFFINITY_GROUP = 2,  /* on a unit of group `id` */
};

struct zembra_affinity {
	uint32_t type; /* enum zembra_affinity_type */
	uint32_t id;
};

struct zembra_process_call_attr {
	zembra_func_t func;
	uint64_t rpc_tls_daddr; /* thread-local record of the call, 0 for none */
	struct zembra_affinity affinity;
};

/* Runs the function on the device and waits for it: 0 with its 64-bit result,
 * -EFAULT when the call faulted (the process is then in error). */
ZEMBRA_API int zembra_process_call_with_attr(zembra_process *process, const struct zembra_process_call_attr *attr,
					     uint64_t *result, uint64_t arg);

/* --- Device memory ----------------------------------------------------- */

ZEMBRA_API int zembra_buf_dev_alloc(zembra_process *process, size_t size, uint64_t *daddr);
/* -EINVAL for an address that is not an allocation's start (a second free). */
ZEMBRA_API int zembra_buf_dev_free(zembra_process *process, uint64_t daddr);
ZEMBRA_API int zembra_buf_dev_memset(zembra_process *process, uint64_t daddr, int value, size_t size);
ZEMBRA_API int zembra_host2dev_memcpy(zembra_process *process, const void *src, size_t size, uint64_t daddr);
/* Reads device memory back (inspection and dumps). */
ZEMBRA_API int zembra_dev2host_memcpy(zembra_process *process, uint64_t daddr, size_t size, void *dst);
/* Allocates `size` bytes of device memory and copies `src` there. */
ZEMBRA_API int zembra_copy_from_host(zembra_process *process, const void *src, size_t size, uint64_t *daddr);

/* --- Memory keys over device memory ------------------------------------ */

/* Access bits (as the verbs access flags). */
enum {
	ZEMBRA_ACCESS_LOCAL_WRITE = 1,
	ZEMBRA_ACCESS_REMOTE_WRITE = 2,
	ZEMBRA_ACCESS_REMOTE_READ = 4,
	ZEMBRA_ACCESS_REMOTE_ATOMIC = 8,
	ZEMBRA_ACCESS_RELAXED_ORDERING = 0x100000,
};

struct zembra_device_mkey_attr {
	struct ibv_pd *pd;
	uint64_t daddr;
	uint64_t len;
	uint32_t access;
};

ZEMBRA_API int zembra_device_mkey_create(zembra_process *process, const struct zembra_device_mkey_attr *attr,
					 zembra_mkey **mkey);
ZEMBRA_API int zembra_mkey_get_id(zembra_mkey *mkey, uint32_t *id);
ZEMBRA_API int zembra_device_mkey_destroy(zembra_mkey *mkey);

/* --- CQs ---------------------------------------------------------------- */

enum zembra_cq_element_type {
	ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD = 0, /* wakes an event handler's thread */
	ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ = 8, /* a plain CQ on an EQ, polled by the device */
	ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ = 9, /* raises an MSI-X through an emulated EQ */
};

struct zembra_cq_attr {
	uint32_t log_cq_depth;   /* 0 to 16 */
	uint32_t elem_type;      /* enum zembra_cq_element_type */
	uint32_t thread_or_eqn;  /* type 0: the handler's thread id; 8 and 9: the EQ number */
	uint32_t uar_id;
	uint32_t always_armed;
	uint32_t overrun_ignore;
	uint64_t cq_ring_daddr;  /* 64-byte entries in device memory */
	uint64_t dbr_daddr;      /* 8-byte doorbell record in device memory */
};

enum zembra_cq_moderation_mode {
	ZEMBRA_CQ_PERIOD_MODE_EVENT = 0,
	ZEMBRA_CQ_PERIOD_MODE_CQE = 1,
};

ZEMBRA_API int zembra_cq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_cq_attr *attr,
				zembra_cq **cq);
ZEMBRA_API int zembra_cq_get_cq_num(zembra_cq *cq, uint32_t *cq_num);
ZEMBRA_API struct qor5dv_devx_obj *zembra_cq_devx_obj_get(zembra_cq *cq);
ZEMBRA_API int zembra_cq_modify_moderation(zembra_cq *cq, uint32_t max_count, uint32_t period, uint32_t mode);
ZEMBRA_API int zembra_cq_query_moderation(zembra_cq *cq, uint32_t *max_count, uint32_t *period, uint32_t *mode);
ZEMBRA_API int zembra_cq_destroy(zembra_cq *cq);

/* --- QPs, SQs and RQs --------------------------------------------------- */

enum zembra_qp_state {
	ZEMBRA_QP_STATE_RST = 0,
	ZEMBRA_QP_STATE_INIT = 1,
	ZEMBRA_QP_STATE_RTR = 2,
	ZEMBRA_QP_STATE_RTS = 3,
	ZEMBRA_QP_STATE_ERR = 6,
};

enum zembra_qp_transport {
	ZEMBRA_QP_TRANSPORT_RC = 0,
};

enum {
	ZEMBRA_QP_OP_RDMA_WRITE = 0x04,
	ZEMBRA_QP_OP_RDMA_READ = 0x08,
	ZEMBRA_QP_OP_ATOMIC_CMP_SWAP = 0x10,
};

struct zembra_qp_attr {
	uint32_t transport;       /* enum zembra_qp_transport */
	uint32_t uar_id;
	uint32_t access_mask;     /* ZEMBRA_ACCESS_* */
	uint32_t ops_flags;       /* ZEMBRA_QP_OP_* */
	struct ibv_pd *pd;
	uint32_t log_sq_depth;
	uint32_t sq_cqn;
	uint32_t rq_cqn;
	uint32_t rq_type;         /* 0 regular, 3 none */
	uint32_t log_rq_depth;
	uint64_t qp_wq_buff_daddr;
	uint64_t qp_wq_dbr_daddr;
	uint32_t isolate_vl_tc;
	uint32_t reserved;
};

struct zembra_qp_modify_attr {
	uint32_t next_state;      /* enum zembra_qp_state */
	uint32_t remote_qpn;
	uint32_t access_mask;
	uint32_t ops_flags;
	uint32_t path_mtu;        /* 1 to 5 (256 to 4096 bytes) */
	uint32_t min_rnr_nak_timer;
	uint32_t retry_count;
	uint32_t port;
	uint32_t log_rra_max;
	uint32_t log_sra_max;
	uint8_t fl;               /* force loopback: the peer is a QP of this card */
	uint8_t grh;
	uint16_t reserved;
	uint32_t opt_param_mask;
};

ZEMBRA_API int zembra_qp_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_qp_attr *attr,
				zembra_qp **qp);
ZEMBRA_API int zembra_qp_modify(zembra_qp *qp, const struct zembra_qp_modify_attr *attr);
ZEMBRA_API int zembra_qp_get_state(zembra_qp *qp, uint32_t *state);
ZEMBRA_API int zembra_qp_get_qp_num(zembra_qp *qp, uint32_t *qp_num);
ZEMBRA_API struct qor5dv_devx_obj *zembra_qp_get_object(zembra_qp *qp);
ZEMBRA_API int zembra_qp_set_err_state(zembra_qp *qp);
ZEMBRA_API int zembra_qp_destroy(zembra_qp *qp);

struct zembra_sq_attr {
	uint32_t cqn;
	uint32_t tis_num;
	uint32_t log_wq_depth;
	uint32_t uar_id;
	struct ibv_pd *pd;
	uint64_t wq_buff_daddr;
	uint64_t dbr_daddr;
};

struct zembra_rq_attr {
	uint32_t cqn;
	uint32_t log_wq_depth;
	uint32_t log_wq_stride;
	uint32_t uar_id;
	struct ibv_pd *pd;
	uint64_t wq_buff_daddr;
	uint64_t dbr_daddr;
};

/* SQs and RQs live on an SF's device (`ibv_ctx`). */
ZEMBRA_API int zembra_sq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_sq_attr *attr,
				zembra_sq **sq);
ZEMBRA_API int zembra_sq_get_sq_num(zembra_sq *sq, uint32_t *sq_num);
ZEMBRA_API struct qor5dv_devx_obj *zembra_sq_get_object(zembra_sq *sq);
ZEMBRA_API int zembra_sq_destroy(zembra_sq *sq);
ZEMBRA_API int zembra_rq_create(zembra_process *process, struct ibv_context *ibv_ctx, const struct zembra_rq_attr *attr,
				zembra_rq **rq);
ZEMBRA_API int zembra_rq_get_rq_num(zembra_rq *rq, uint32_t *rq_num);
ZEMBRA_API struct qor5dv_devx_obj *zembra_rq_get_object(zembra_rq *rq);
ZEMBRA_API int zembra_rq_set_err_state(zembra_rq *rq);
ZEMBRA_API int zembra_rq_destroy(zembra_rq *rq);

/* --- Event handlers ----------------------------------------------------- */

#define ZEMBRA_HANDLER_NAME_MAX 16

struct zembra_event_handler_attr {
	zembra_func_t host_stub_func;
	uint32_t continuable;
	uint64_t arg;
	uint64_t thread_local_storage_daddr;
	struct zembra_affinity affinity;
	const char *name; /* at most ZEMBRA_HANDLER_NAME_MAX - 1 characters */
};

ZEMBRA_API int zembra_event_handler_create(zembra_process *process, const struct zembra_event_handler_attr *attr,
					   zembra_event_handler **h);
/* From now on the function runs with `arg` once per entry of the handler's CQ. */
ZEMBRA_API int zembra_event_handler_run(zembra_event_handler *h, uint64_t arg);
/* The handler's thread id (what a type-0 CQ names). */
ZEMBRA_API int zembra_event_handler_get_thread(zembra_event_handler *h, uint32_t *thread_id);
ZEMBRA_API struct qor5dv_devx_obj *zembra_event_handler_get_thread_obj(zembra_event_handler *h);
ZEMBRA_API int zembra_event_handler_destroy(zembra_event_handler *h);

/* --- Execution-unit partitions ----------------------------------------- */

/* A partition is a text: one line per entry, '#' starts a comment.
 *   app <name>            the application the partition is for (first entry)
 *   eu <id>               an execution unit (0 to 255)
 *   eug <id> <eu> ...     an execution-unit group
 * zembra_resources_create fails with -EINVAL for a malformed text and -ENOENT
 * when the partition is for another application. */
ZEMBRA_API int zembra_resources_create(const char *app_name, const void *bytes, size_t size, zembra_resources **res);
ZEMBRA_API int zembra_resources_get_eus_num(zembra_resources *res, uint32_t *num);
/* Copies up to `max` unit ids in the partition's order. */
ZEMBRA_API int zembra_resources_get_eus(zembra_resources *res, uint32_t *eus, uint32_t max);
ZEMBRA_API int zembra_resources_get_eugs_num(zembra_resources *res, uint32_t *num);
ZEMBRA_API int zembra_resources_destroy(zembra_resources *res);

/* --- Errors and dumps --------------------------------------------------- */

/* Non-zero while the process is in error (ZEMBRA_ERR_*), 0 otherwise. */
enum {
	ZEMBRA_ERR_NONE = 0,
	ZEMBRA_ERR_DEVICE_FAULT = 1, /* a thread faulted */
};
ZEMBRA_API int zembra_err_status_get(zembra_process *process);
/* Writes the process's core dump (format in zembra/zembra_dump.h) to `path`. */
ZEMBRA_API int zembra_coredump_create(zembra_process *process, const char *path);
/* Writes the crash record to `path` + ".crash": lines "name: value" for
 * process, application, error_status, function (the entry point that
 * faulted first), fault_address, fault_signal, thread_local_storage and
 * foreign_doorbells (doorbells of the process's threads that named a CQ or
 * send queue its device session does not own). */
ZEMBRA_API int zembra_crash_data(zembra_process *process, const char *path);

#ifdef __cplusplus
}
#endif

#endif /* ZEMBRA_ZEMBRA_H */
