/*
 * Direct-verbs access to the adapter firmware's command interface.
 * Mailboxes are big-endian byte arrays as the firmware lays them out: every
 * input starts with the opcode (bits 0-15); every output starts with the
 * status byte (byte 0) and the syndrome (bytes 4-7).
 *
 * Return conventions:
 * - Functions returning int give 0, or a negative errno value and set errno
 *   to the same value. A command the firmware failed gives -EIO (errno EIO)
 *   with its status and syndrome in the output; any other value means the
 *   command did not reach the firmware (-EOPNOTSUPP: the context was not
 *   opened with QOR5DV_CONTEXT_FLAGS_DEVX; -EINVAL: bad arguments;
 *   -ECONNRESET or -ENOTCONN: the device is gone). The output is zeroed
 *   before a command is sent.
 * - Functions returning a pointer give null with errno set on failure.
 */
#ifndef QOR5_QOR5DV_H
#define QOR5_QOR5DV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ibv_context;
struct ibv_device;

/* Context flag: open the device with firmware command access. */
enum {
	QOR5DV_CONTEXT_FLAGS_DEVX = 1,
};

struct qor5dv_context_attr {
	uint32_t flags;     /* QOR5DV_CONTEXT_FLAGS_* */
	uint64_t comp_mask;
};

/* Whether the device is one of the adapter's (and so takes direct-verbs calls). */
bool qor5dv_is_supported(struct ibv_device *device);

/* Opens the device; null with errno set on failure (EOPNOTSUPP for a device
 * that is not the adapter's, EINVAL for unknown flags). */
struct ibv_context *qor5dv_open_device(struct ibv_device *device, struct qor5dv_context_attr *attr);

/*
 * Runs one firmware general command: `in` of `inlen` bytes, answer into `out`
 * of `outlen` bytes (byte 0 status, bytes 4-7 syndrome). Returns 0, or a
 * negative errno with errno set (a firmware error status gives -EIO).
 */
int qor5dv_devx_general_cmd(struct ibv_context *context, const void *in, size_t inlen,
			    void *out, size_t outlen);

/*
 * Firmware objects. `in` is the object's creation command (for example
 * CREATE_GENERAL_OBJECT); the object belongs to the context and is destroyed
 * with it at the latest. Query and modify send a command naming the object.
 */
/*
 * Match parameters of a steering rule or matcher: `match_sz` bytes of match
 * buffer (the layer-2-to-4 outer headers first) follow the size.
 */
struct qor5dv_flow_match_parameters {
	size_t match_sz;
	uint64_t match_buf[];
};

struct qor5dv_devx_obj {
	struct ibv_context *context;
	uint32_t handle;    /* the kernel's handle of the object */
	uint32_t object_id; /* the firmware's id: the creation output's bits 64-95 */
};

/*
 * A process that knows an object only by its handle and id (made through a
 * context it imported) may build the handle itself, allocated with malloc(),
 * and give it to qor5dv_devx_obj_destroy().
 */
struct qor5dv_devx_obj *qor5dv_devx_obj_create(struct ibv_context *context, const void *in,
					       size_t inlen, void *out, size_t outlen);
int qor5dv_devx_obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out,
			  size_t outlen);
int qor5dv_devx_obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out,
			   size_t outlen);
/* Destroys the object and frees the handle (also when the firmware refuses:
 * then the object stays until its context goes, and the error is returned). */
int qor5dv_devx_obj_destroy(struct qor5dv_devx_obj *obj);

/*
 * Event channels: `fd` becomes readable when an event that the channel is
 * subscribed to arrives; it reads end of file once the device is gone.
 */
struct qor5dv_devx_event_channel {
	int fd;
};

/* One event as qor5dv_devx_get_event() returns it: the subscription's cookie,
 * then the event's data. */
struct qor5dv_devx_async_event_hdr {
	uint64_t cookie;
	uint8_t out_data[];
};

/* Channel flag: events carry only the subscription's cookie, no data. */
enum {
	QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA = 1,
};

/* `flags`: 0 or QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA (else EINVAL). */
struct qor5dv_devx_event_channel *qor5dv_devx_create_event_channel(struct ibv_context *context,
								   int flags);
void qor5dv_devx_destroy_event_channel(struct qor5dv_devx_event_channel *channel);
/* Subscribes to events `events_num` of `obj` (null: the device's own events). */
int qor5dv_devx_subscribe_devx_event(struct qor5dv_devx_event_channel *channel,
				     struct qor5dv_devx_obj *obj, uint16_t events_sz,
				     const uint16_t events_num[], uint64_t cookie);
/* Reads one event; returns its length (header included) or -1 with errno set
 * (EAGAIN when the descriptor is non-blocking and nothing is pending,
 * ENODEV when the device is gone). */
ssize_t qor5dv_devx_get_event(struct qor5dv_devx_event_channel *channel,
			      struct qor5dv_devx_async_event_hdr *event_data, size_t event_resp_len);

/*
 * Direct views of verbs objects made on the adapter's devices: where their
 * rings, doorbell records and doorbell registers are, so that a user can post
 * work requests and poll completions with plain loads and stores.
 */
struct ibv_qp;
struct ibv_cq;
struct ibv_pd;
struct ibv_cq_ex;
struct ibv_cq_init_attr_ex;

struct qor5dv_qp {
	volatile uint32_t *dbrec; /* [0] receive counter, [1] send counter, big-endian */
	struct {
		void *buf;
		uint32_t wqe_cnt;
		uint32_t stride; /* bytes per entry */
	} sq;
	struct {
		void *buf;
		uint32_t wqe_cnt;
		uint32_t stride;
	} rq;
	struct {
		void *reg;     /* send doorbell register */
		uint32_t size; /* write-combining size; 0 when the page is not write-combining */
	} bf;
	uint64_t comp_mask;
};

struct qor5dv_cq {
	void *buf;                /* CQE ring */
	volatile uint32_t *dbrec; /* [0] consumer index, [1] arm word */
	uint32_t cqe_cnt;
	uint32_t cqe_size;
	void *cq_uar; /* doorbell page; the arm doorbell is the register at 0x20 */
	uint32_t cqn;
	uint64_t comp_mask;
};

struct qor5dv_pd {
	uint32_t pdn;
	uint64_t comp_mask;
};

struct qor5dv_obj {
	struct {
		struct ibv_qp *in;
		struct qor5dv_qp *out;
	} qp;
	struct {
		struct ibv_cq *in;
		struct qor5dv_cq *out;
	} cq;
	struct {
		struct ibv_pd *in;
		struct qor5dv_pd *out;
	} pd;
};

enum qor5dv_obj_type {
	QOR5DV_OBJ_QP = 1 << 0,
	QOR5DV_OBJ_CQ = 1 << 1,
	QOR5DV_OBJ_PD = 1 << 2,
};

/* Fills the views named in `obj_type` (QOR5DV_OBJ_* bits): 0 or a negative errno. */
int qor5dv_init_obj(struct qor5dv_obj *obj, uint64_t obj_type);

/* Direct attributes of a CQ. */
enum {
	QOR5DV_CQ_INIT_ATTR_MASK_CQE_SIZE = 1 << 2,
};

struct qor5dv_cq_init_attr {
	uint64_t comp_mask; /* QOR5DV_CQ_INIT_ATTR_MASK_* */
	uint8_t cqe_comp_res_format;
	uint32_t flags;
	uint16_t cqe_size; /* 64 or 128 */
};

/* A CQ with direct attributes; null with errno set on failure. */
struct ibv_cq_ex *qor5dv_create_cq(struct ibv_context *context, struct ibv_cq_init_attr_ex *cq_attr,
				   struct qor5dv_cq_init_attr *qor5_cq_attr);

/* Runs one prepared QP command (a state change such as RST2INIT_QP) on a
 * verbs QP of the adapter; conventions as qor5dv_devx_general_cmd. */
int qor5dv_devx_qp_modify(struct ibv_qp *qp, const void *in, size_t inlen, void *out,
			  size_t outlen);

/* The EQ number of completion vector `vector`: 0 or a negative errno. */
int qor5dv_devx_query_eqn(struct ibv_context *context, uint32_t vector, uint32_t *eqn);

/* What stands behind a port number, as a port's asynchronous event names it:
 * for a vport of the eswitch the vport and its function's VHCA id, each valid
 * when its flag is set (no flag: the port is no vport the device knows). */
enum {
	QOR5DV_QUERY_PORT_VPORT = 1 << 0,
	QOR5DV_QUERY_PORT_VPORT_VHCA_ID = 1 << 1,
};

struct qor5dv_port {
	uint64_t flags; /* QOR5DV_QUERY_PORT_* */
	uint16_t vport;
	uint16_t vport_vhca_id;
};

/* Fills `info` for port `port_num` of the device: 0 or a negative errno
 * (-EINVAL: no `info`; -EOPNOTSUPP: not a device of the adapter). */
int qor5dv_query_port(struct ibv_context *context, uint32_t port_num, struct qor5dv_port *info);

/*
 * User memory: a block of this process's memory that firmware objects (CQ
 * and QP rings, virtqueue buffers) name by `umem_id`. The memory stays here;
 * the adapter reads and writes it in place until the block is deregistered.
 * `access`: verbs access flags (IBV_ACCESS_LOCAL_WRITE and the remote ones).
 * Registration gives null with errno set (EINVAL: a zero or oversized length
 * or unknown flags; EFAULT: memory that is not mapped here; ENOMEM: too many
 * blocks). Deregistration gives 0, or a negative errno and keeps the handle
 * (-EBUSY while a firmware object uses the block).
 */
struct qor5dv_devx_umem {
	uint32_t umem_id;
};

struct qor5dv_devx_umem *qor5dv_devx_umem_reg(struct ibv_context *context, void *addr, size_t size,
					      uint32_t access);
int qor5dv_devx_umem_dereg(struct qor5dv_devx_umem *umem);

/*
 * Doorbell pages (UARs): one 4096-byte page of the adapter mapped into the
 * process. CQ and QP contexts name it by `page_id`; the CQ arm doorbell is the
 * 64-bit register at offset 0x20 of `base_addr` and the send doorbell the
 * register at `reg_addr` (offset 0x800). A write-combining page may also take
 * a whole work request at `reg_addr`; a non-cached one takes only doorbells.
 * Allocation gives null with errno set (EINVAL for another type, ENOMEM when
 * the adapter has no page of the kind left).
 */
enum {
	QOR5DV_UAR_ALLOC_TYPE_WC = 0, /* write-combining */
	QOR5DV_UAR_ALLOC_TYPE_NC = 1, /* non-cached */
};

struct qor5dv_devx_uar {
	void *reg_addr;
	void *base_addr;
	uint32_t page_id;
	off_t mmap_off;
	uint64_t comp_mask;
};

struct qor5dv_devx_uar *qor5dv_devx_alloc_uar(struct ibv_context *context, uint32_t flags);
void qor5dv_devx_free_uar(struct qor5dv_devx_uar *uar);

/*
 * Direct-rule steering actions. A destination action forwards what a rule
 * matches to a TIR made through the firmware commands (`qor5dv_devx_obj`
 * of CREATE_TIR). Creation gives null with errno set (EINVAL for a null or
 * foreign object); destroying gives 0 or a negative errno (-EINVAL for null).
 * The TIR must outlive its action.
 */
struct qor5dv_dr_action;

struct qor5dv_dr_action *qor5dv_dr_action_create_dest_devx_tir(struct qor5dv_devx_obj *devx_obj);
int qor5dv_dr_action_destroy(struct qor5dv_dr_action *action);

/*
 * Direct-rule steering: a domain on a context's device, flow tables in it, a
 * matcher (priority, match-criteria bits, mask) in a table and rules (a value
 * and their actions) on a matcher. Frames the device receives enter the
 * level-0 table; among the matchers whose mask and value a frame matches the
 * lowest priority wins (among equals, the rule made first), and the rule's
 * action takes the frame. Match criteria: bit 0 (1) the outer headers, the
 * only ones matched; a matcher without it matches every frame. Masks and
 * values are `qor5dv_flow_match_parameters` of at most 512 bytes.
 *
 * Creation gives null with errno set: EINVAL for a bad argument or a parent
 * or action of another context's session or device, EOPNOTSUPP for another
 * domain type, table level or criterion, EIO (or the given errno) when the
 * card refuses. Destroying gives 0 or a negative errno with errno set; the
 * object then stays and can be destroyed again: -EBUSY while it still holds
 * tables, matchers or rules. Everything goes with its context at the latest.
 */
enum qor5dv_dr_domain_type {
	QOR5DV_DR_DOMAIN_TYPE_NIC_RX = 0,
};

struct qor5dv_dr_domain;
struct qor5dv_dr_table;
struct qor5dv_dr_matcher;
struct qor5dv_dr_rule;

struct qor5dv_dr_domain *qor5dv_dr_domain_create(struct ibv_context *ctx, enum qor5dv_dr_domain_type type);
int qor5dv_dr_domain_destroy(struct qor5dv_dr_domain *dmn);
struct qor5dv_dr_table *qor5dv_dr_table_create(struct qor5dv_dr_domain *dmn, uint32_t level);
int qor5dv_dr_table_destroy(struct qor5dv_dr_table *tbl);
struct qor5dv_dr_matcher *qor5dv_dr_matcher_create(struct qor5dv_dr_table *tbl, uint16_t priority,
						   uint8_t match_criteria_enable,
						   struct qor5dv_flow_match_parameters *mask);
int qor5dv_dr_matcher_destroy(struct qor5dv_dr_matcher *matcher);
/* One action, a TIR destination, per rule. */
struct qor5dv_dr_rule *qor5dv_dr_rule_create(struct qor5dv_dr_matcher *matcher,
					     struct qor5dv_flow_match_parameters *value, size_t num_actions,
					     struct qor5dv_dr_action *actions[]);
int qor5dv_dr_rule_destroy(struct qor5dv_dr_rule *rule);

#ifdef __cplusplus
}
#endif

#endif
