/*
 * The host side of the simulated adapter: what the server the card sits in
 * does to the emulated PCI functions, as its PCI core and virtio drivers
 * would (power a hot-plug slot on or off, enumerate late, write NumVFs), and
 * the firmware faults a test wants the card to produce.
 *
 * Every int function returns 0 or a negative errno value.
 */
#ifndef QORSIM_HOST_H
#define QORSIM_HOST_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct qorsim_host;

enum qorsim_host_fn_kind {
	QORSIM_HOST_STATIC_PF = 1,
	QORSIM_HOST_HOTPLUG_PF = 2,
	QORSIM_HOST_VF = 3,
};

/* PCI hot-plug state of a function as the host sees its slot. */
enum qorsim_host_power {
	QORSIM_HOST_HOTPLUG = 1,          /* announced, not yet powered on */
	QORSIM_HOST_HOTUNPLUG_PREPARE = 2,
	QORSIM_HOST_POWER_OFF = 3,
	QORSIM_HOST_POWER_ON = 4,
};

struct qorsim_host_function {
	uint16_t vhca_id;
	uint16_t parent_vhca_id; /* 0xffff for a PF */
	uint16_t bdf;            /* 0 until enumerated: bus << 8 | device << 3 | function */
	uint16_t index;          /* PF: position in the list; VF: index within its PF */
	uint8_t kind;            /* enum qorsim_host_fn_kind */
	uint8_t power;           /* enum qorsim_host_power */
	uint16_t num_vfs;
	uint16_t max_vfs;
	char vuid[128];          /* empty when the card has none */
};

/* After `skip` matching commands pass, the next `count` firmware commands
 * that match fail with `status` and `syndrome`; the caller of the command
 * sees -err (0: EIO). A rule that names an opcode also reaches what the
 * card's driver and engines do in its name (platform/README.md, "Faults"). */
struct qorsim_host_fault {
	bool match_opcode;
	uint16_t opcode;
	bool match_obj_type;
	uint16_t obj_type;  /* with match_opcode of a plain command: its op_mod */
	uint8_t status;   /* non-zero */
	uint32_t syndrome;
	int err;
	uint32_t count;   /* at least 1 */
	uint32_t skip;    /* at most 255 */
};

/* One line of the card's census (qorsim/proto/host.h, CensusRow): of one
 * kind, what the sessions open on `device` hold and what the card reaped
 * when sessions of that device closed while holding it. */
struct qorsim_host_census_row {
	char device[64];
	uint32_t kind;   /* a QORSIM_CENSUS_* value, a general-object type, or
			  * QORSIM_CENSUS_PLAIN_OBJECT | a creation opcode */
	uint32_t live;
	uint32_t reaped;
};

enum {
	QORSIM_CENSUS_SESSIONS = 0x10000,
	QORSIM_CENSUS_PDS = 0x10001,
	QORSIM_CENSUS_KEYS = 0x10002,
	QORSIM_CENSUS_UMEMS = 0x10003,
	QORSIM_CENSUS_SF_PORTS = 0x10004,
	/* The accelerator's objects of the device's sessions: processes, their
	 * device-memory allocations, keys over their memory, event handlers,
	 * and CQs and QPs built in their memory. */
	QORSIM_CENSUS_ACCEL_PROCESSES = 0x10005,
	QORSIM_CENSUS_ACCEL_ALLOCS = 0x10006,
	QORSIM_CENSUS_ACCEL_KEYS = 0x10007,
	QORSIM_CENSUS_ACCEL_HANDLERS = 0x10008,
	QORSIM_CENSUS_ACCEL_CQS = 0x10009,
	QORSIM_CENSUS_ACCEL_QPS = 0x1000a,
	QORSIM_CENSUS_PLAIN_OBJECT = 0x20000,
};

/* Connects to the daemon at `socket_path` (null: $QORSIM_SOCKET, else "@qorsim";
 * '@' names an abstract socket). Null with errno set on failure. The handle
 * is one connection: the calls of the process that opened it travel on it
 * one after the other (a child it forks gets its replies on channels of its
 * own); it may be used from several threads. */
struct qorsim_host *qorsim_host_open(const char *socket_path);
void qorsim_host_close(struct qorsim_host *host);

/* Every function, each PF followed by its VFs. Writes at most `max` entries
 * and stores the total number in `*count`. */
int qorsim_host_list_functions(struct qorsim_host *host, struct qorsim_host_function *out, size_t max,
			       size_t *count);
/* The census, every non-zero line. Writes at most `max` rows and stores the
 * total number in `*count`. */
int qorsim_host_census(struct qorsim_host *host, struct qorsim_host_census_row *out, size_t max, size_t *count);
/* Powers a hot-plugged PF's slot on (it is enumerated and gets its slot's bus
 * address unless it has one) or off (its VFs go). -EINVAL for a static PF. */
int qorsim_host_pf_power(struct qorsim_host *host, uint16_t vhca_id, bool on);
/* Writes the PF's NumVFs: -ERANGE above its TotalVFs, -EBUSY from one
 * non-zero count to another, -ENODEV when it is not a powered-on PF. */
int qorsim_host_set_num_vfs(struct qorsim_host *host, uint16_t pf_vhca_id, uint16_t num_vfs);
/* Gives a PF its bus address (late enumeration). */
int qorsim_host_set_bdf(struct qorsim_host *host, uint16_t vhca_id, uint16_t bdf);
int qorsim_host_inject_fault(struct qorsim_host *host, const struct qorsim_host_fault *fault);

/* A function's virtio registers as its driver reads them. */
struct qorsim_host_regs {
	uint64_t device_feature;
	uint64_t driver_feature;
	uint64_t mac;
	uint16_t msix_config;
	uint16_t num_queues;
	uint16_t max_queue_size;
	uint16_t pci_bdf;
	uint16_t num_msix;
	uint16_t num_of_vfs;
	uint16_t net_status;
	uint16_t max_virtqueue_pairs;
	uint16_t mtu;
	uint8_t device_status;
	uint8_t config_generation;
	bool enabled; /* false while a function-level reset is in progress */
	bool reset;   /* a device reset the card has not completed yet */
	uint8_t power; /* enum qorsim_host_power */
};

struct qorsim_host_queue {
	uint16_t size;
	uint16_t msix_vector;
	uint16_t enable;
	uint16_t notify_off;
	uint16_t reset;
	uint64_t desc;
	uint64_t driver;
	uint64_t device;
};

/* Registers the host's driver writes. Queue registers name their queue. */
enum qorsim_host_reg {
	QORSIM_HOST_REG_DEVICE_STATUS = 1,  /* 8 bits; 0 asks for a device reset */
	QORSIM_HOST_REG_DRIVER_FEATURE = 2, /* 64 bits */
	QORSIM_HOST_REG_MSIX_CONFIG = 3,
	QORSIM_HOST_REG_QUEUE_SIZE = 16,    /* 1 to the device's maximum */
	QORSIM_HOST_REG_QUEUE_MSIX_VECTOR = 17,
	QORSIM_HOST_REG_QUEUE_ENABLE = 18,  /* 0 or 1 */
	QORSIM_HOST_REG_QUEUE_DESC = 19,
	QORSIM_HOST_REG_QUEUE_DRIVER = 20,
	QORSIM_HOST_REG_QUEUE_DEVICE = 21,
	QORSIM_HOST_REG_QUEUE_RESET = 22,   /* 1: reset the queue */
};

/* Reads a function's registers and at most `max` of its queues; `*count`
 * gets the number of queues. -ENODEV for an unknown function. */
int qorsim_host_read_regs(struct qorsim_host *host, uint16_t vhca_id, struct qorsim_host_regs *regs,
			  struct qorsim_host_queue *queues, size_t max, size_t *count);
/* Writes one register; the card sees the change at once and reports it to the
 * owners of the function's device emulation objects (event 0x27). -ENODEV: no
 * such function or its slot is not powered on; -EBUSY: during a
 * function-level reset; -EINVAL: a queue the device lacks or a bad value. */
int qorsim_host_write_reg(struct qorsim_host *host, uint16_t vhca_id, enum qorsim_host_reg reg, uint16_t queue,
			  uint64_t value);
/* Asks for a device reset (writes 0 to the device status). */
int qorsim_host_reset_device(struct qorsim_host *host, uint16_t vhca_id);
/* Starts a function-level reset (the function reads as disabled and its
 * registers are reset; -EBUSY when one is in progress) and finishes it
 * (-EINVAL when none is). The card also finishes it by itself once the last
 * device emulation object of the function is destroyed, as an owner does
 * when it closes the device to reopen it. */
int qorsim_host_flr_start(struct qorsim_host *host, uint16_t vhca_id);
int qorsim_host_flr_finish(struct qorsim_host *host, uint16_t vhca_id);
int qorsim_host_clear_faults(struct qorsim_host *host);

/* The driver notifies queue `queue` of the function (a write to its notify
 * register): every hardware queue of the card that serves it reads its
 * available ring, on the card's own time. A queue the card serves is
 * notified as a PCI host does it, by a store into a doorbell shared with the
 * card (and an eventfd write only while the card's engine sleeps), with no
 * call to the card; -ENOENT when the card has no queue object for it. */
int qorsim_host_kick(struct qorsim_host *host, uint16_t vhca_id, uint16_t queue);
/* The same with the value the driver writes: with notification data the
 * queue's available index in bits 16-31. A queue a doorbell-to-CQ map routes
 * to the accelerator keeps the value for the device's doorbell read and
 * raises one event on the map's CQ when the device armed its capture. */
int qorsim_host_notify(struct qorsim_host *host, uint16_t vhca_id, uint16_t queue, uint32_t value);
/* MSI-X messages the function received on `vector` since the card started. */
int qorsim_host_msix_count(struct qorsim_host *host, uint16_t vhca_id, uint16_t vector, uint64_t *count);
/* An eventfd that the card writes once per MSI-X message of the function on
 * `vector` from now on (the messages are counted as above too): a driver
 * sleeps in poll() or read() until its interrupt comes. The caller owns the
 * descriptor (non-blocking); each call gives a descriptor of the same
 * counter. */
int qorsim_host_msix_eventfd(struct qorsim_host *host, uint16_t vhca_id, uint16_t vector, int *fd);

/* A port event of the vport whose function has `vport_vhca_id`, on uplink
 * RDMA device `device`: the port became active (`up`) or went into error.
 * Every open context of the device reads it with ibv_get_async_event, naming
 * the vport's port number (written to `port_num` when not null), which
 * qor5dv_query_port answers with that VHCA id. -ENODEV for an unknown device,
 * -EINVAL for a bad name. */
int qorsim_host_port_event(struct qorsim_host *host, const char *device, uint16_t vport_vhca_id, bool up,
			   uint32_t *port_num);

/* Puts an Ethernet frame (no preamble, no FCS; 14 to 9216 bytes) on the wire
 * of RDMA device `device`'s port: the device's receive steering classifies
 * it, and the RQ it lands on is written to `rqn` and counts one arrival.
 * -ENOENT when no rule takes it, -ENODEV for an unknown device, -EINVAL for a
 * bad length. */
int qorsim_host_wire_inject(struct qorsim_host *host, const char *device, const void *frame, size_t len,
			    uint32_t *rqn);
/* Frames that landed on RQ `rqn` since the card started. */
int qorsim_host_rq_arrivals(struct qorsim_host *host, uint32_t rqn, uint64_t *count);

/* `count` frames (at most 4096, each 14 to 9216 bytes) on the wire of
 * `device` in one request, each classified as qorsim_host_wire_inject's is:
 * frame i is `frames[i]` of `lens[i]` bytes. `matched` (may be null) gets
 * the frames a rule took, `queued` those handed to a hardware virtio queue,
 * whose engine places them on the host's receive ring. -EINVAL for a bad
 * count or length (then no frame lands), -ENODEV for an unknown device. */
int qorsim_host_wire_burst(struct qorsim_host *host, const char *device, const void *const *frames,
			   const size_t *lens, size_t count, uint32_t *matched, uint32_t *queued);

/* What left the wire of `device` (frames the hardware virtio queues sent
 * through a TIS of the device): `sent` since the card started, of which
 * `lost` were not kept (the wire keeps 65536 frames at most unless told
 * otherwise). */
struct qorsim_host_wire_stats {
	uint64_t sent;
	uint64_t lost;
};
/* Takes frames the wire kept, oldest first, into `buf` as records {le32
 * length, frame bytes} while they fit in `cap` bytes (at most 1 MiB a call);
 * `*frames` gets the number taken, `*used` the bytes written (either may be
 * null), `stats` the counts (may be null). */
int qorsim_host_wire_read(struct qorsim_host *host, const char *device, void *buf, size_t cap, uint32_t *frames,
			  size_t *used, struct qorsim_host_wire_stats *stats);
/* The wire of `device` keeps at most `frames` frames from now on (0: only
 * counts them); frames kept beyond it are dropped as lost. */
int qorsim_host_wire_keep(struct qorsim_host *host, const char *device, uint32_t frames);

/* What a hardware virtio queue of the Ethernet-frame type moved, by its
 * object id: frames placed on its receive ring and frames steered to it but
 * dropped (no buffer, not ready); frames sent on the wire (each segment) and
 * transmit chains whose frame could not leave; its state (0 INIT, 1 RDY,
 * 2 SUSPEND, 3 ERR) and error type (1 bad descriptor, 2 ring unreachable,
 * 3 available index beyond the ring, 4 buffer unreachable). -ENOENT for no
 * such object. */
struct qorsim_host_virtq_stats {
	uint64_t rx_frames;
	uint64_t rx_dropped;
	uint64_t tx_frames;
	uint64_t tx_dropped;
	uint8_t state;
	uint8_t error_type;
};
int qorsim_host_virtq_stats_get(struct qorsim_host *host, uint32_t obj_id, struct qorsim_host_virtq_stats *out);

/* The receive-steering objects RDMA device `device` holds, whichever session
 * made them: direct-rule domains, tables, matchers and rules, and the TIRs
 * and RQ tables of the device. -ENODEV for an unknown device. */
struct qorsim_host_steer_objects {
	uint32_t domains;
	uint32_t tables;
	uint32_t matchers;
	uint32_t rules;
	uint32_t tirs;
	uint32_t rqts;
};
int qorsim_host_steer_objects_get(struct qorsim_host *host, const char *device, struct qorsim_host_steer_objects *out);

/* The next `count` requests of the "qordevm" netlink family whose command is
 * `cmd` (any command unless match_cmd) fail with -err and the extended-ACK
 * text `msg`; with err 0 they succeed and their ACK carries `msg` as a
 * warning. clear_faults clears these too. */
struct qorsim_host_nl_fault {
	bool match_cmd;
	uint8_t cmd;
	int err;          /* errno value, 0 to 4095 */
	const char *msg;  /* at most 127 characters; null or empty: none (needs err) */
	uint32_t count;   /* at least 1 */
};
int qorsim_host_inject_nl_fault(struct qorsim_host *host, const struct qorsim_host_nl_fault *fault);

/* The kernel's work on each SF (with a daemon that keeps the sysfs tree):
 * how long it takes, and what it has done. With `timing`, from now on an
 * activated SF's auxiliary device comes `activate_us` later and a core-driver
 * bind's RDMA device `bind_us` later (0: at once), the work of many SFs
 * overlapping; with `reset` the accounting starts again. `stats` (may be
 * null) gets the sum of the work finished, the time during which some work
 * was under way, and how many pieces finished. */
struct qorsim_host_sf_timing {
	uint32_t activate_us;
	uint32_t bind_us;
};
struct qorsim_host_sf_stats {
	uint64_t work_ns;
	uint64_t busy_ns;
	uint32_t activations;
	uint32_t binds;
	uint32_t activate_us;
	uint32_t bind_us;
};
int qorsim_host_sf_kernel(struct qorsim_host *host, const struct qorsim_host_sf_timing *timing, bool reset,
			  struct qorsim_host_sf_stats *stats);

/* The firmware's own time: per opcode, how many commands the card served and
 * the time it spent serving them (decoding, checks, the command's work).
 * With `reset` the accounting starts again. Writes at most `max` rows, in
 * opcode order, and stores the number of opcodes served in `*count`. */
struct qorsim_host_fw_service_row {
	uint16_t opcode;
	uint32_t count;
	uint64_t service_ns;
};
int qorsim_host_fw_service(struct qorsim_host *host, bool reset, struct qorsim_host_fw_service_row *out, size_t max,
			   size_t *count);

/* The accelerator's faults: the next `count` device-memory allocations of
 * any process fail with -ENOMEM (ALLOC), or the next `count` registrations
 * of the unpack name `name` are refused with -ENOENT (UNPACK); the tasks of
 * every command queue stay queued from HOLD_CMDQ until RELEASE_CMDQ (or
 * CLEAR); the next `count` command-queue tasks are refused with -EBUSY
 * (TASK_ADD); the next `count` runtime version checks answer incompatible
 * (VERSION); CLEAR drops every rule. */
enum qorsim_host_accel_fault_kind {
	QORSIM_HOST_ACCEL_FAULT_ALLOC = 1,
	QORSIM_HOST_ACCEL_FAULT_UNPACK = 2,
	QORSIM_HOST_ACCEL_FAULT_CLEAR = 3,
	QORSIM_HOST_ACCEL_FAULT_HOLD_CMDQ = 4,
	QORSIM_HOST_ACCEL_FAULT_RELEASE_CMDQ = 5,
	QORSIM_HOST_ACCEL_FAULT_TASK_ADD = 6,
	QORSIM_HOST_ACCEL_FAULT_VERSION = 7,
	QORSIM_HOST_ACCEL_FAULT_PROCESS = 8, /* the next `count` process creations fail with -ENOMEM */
};
int qorsim_host_inject_accel_fault(struct qorsim_host *host, enum qorsim_host_accel_fault_kind kind, uint32_t count,
				   const char *name);
/* ALLOC after `skip` more allocations have succeeded. */
int qorsim_host_inject_accel_alloc_fault(struct qorsim_host *host, uint32_t skip, uint32_t count);
/* QP `qpn` of an accelerator process goes to ERR at once, as after an error
 * the card found on it (its outstanding work flushed); -ENOENT when no
 * process has such a QP. */
int qorsim_host_accel_qp_error(struct qorsim_host *host, uint32_t qpn);

/* What the accelerator's processes hold: one row per event handler and per
 * QP made on a process's memory. */
enum qorsim_host_accel_row_kind {
	QORSIM_HOST_ACCEL_HANDLER = 0,
	QORSIM_HOST_ACCEL_QP = 1,
};
struct qorsim_host_accel_row {
	enum qorsim_host_accel_row_kind kind;
	uint32_t process; /* the process's id */
	uint32_t id;      /* handler: its thread's id; QP: its number */
	uint32_t value;   /* handler: its execution unit; QP: its state (0 RESET ... 3 RTS ... 6 ERR) */
	uint32_t remote;  /* QP: the remote QP number */
	bool flag;        /* handler: started (run once); QP: force-loopback set */
	char name[32];    /* handler: its name */
};
/* At most `max` rows into `out`; `*count` gets the number of rows. */
int qorsim_host_accel_table(struct qorsim_host *host, struct qorsim_host_accel_row *out, size_t max, size_t *count);

/* How often the device function `name` (an entry point of the application)
 * ran in the accelerator's processes open now, whatever started it: a
 * command-queue task, a call or an event. -EINVAL for a name of 128 bytes
 * or more. */
int qorsim_host_accel_runs(struct qorsim_host *host, const char *name, uint64_t *runs);

/*
 * Host memory of an emulated function, as its driver allocates it: regions
 * at page-aligned host addresses, zeroed, with an unallocated page between
 * two regions (256 MiB per function at most). The card reaches it through
 * crossing keys. It is one memory the card shares with the host: this
 * library maps it on first use, and reads and writes it (and hands out
 * pointers into it) with no call to the card; allocating and freeing are
 * calls. A read or write must stay inside one region and move at most 8 MiB.
 * -ENODEV for an unknown function, -EFAULT outside the regions, -ENOMEM when
 * the function's memory is full, -EINVAL for a free of an address that is no
 * region's start. A function's memory goes with it.
 */
int qorsim_host_mem_alloc(struct qorsim_host *host, uint16_t vhca_id, size_t len, uint64_t *addr);
int qorsim_host_mem_free(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr);
int qorsim_host_mem_read(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, void *buf, size_t len);
int qorsim_host_mem_write(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, const void *buf,
			  size_t len);
/* Where [addr, addr + len) of the function's memory is in this process, when
 * one region holds it: the driver reads and writes its rings and buffers
 * there with plain loads and stores. Good until the region is freed, the
 * function goes or the handle is closed. */
int qorsim_host_mem_ptr(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, size_t len, void **ptr);
/* Round trips to the card this handle has made (each call above that is not
 * served from shared memory counts one). */
uint64_t qorsim_host_calls(struct qorsim_host *host);

/*
 * A DMA of the card through one of its memory keys, as the queues of the RDMA
 * device `vhca_id` would do it (for tests: what does a key reach?). Reads
 * fill `buf`, writes take it; at most 8 MiB. -EINVAL: no such key (or a key
 * of another device, or one without a translation); -EPERM: a key of another
 * protection domain than `pdn`; -ERANGE: outside the key's range; -EACCES:
 * the key does not allow the access; -ELOOP: indirect keys nested too deep;
 * -ENODEV: the key crosses into a function that is gone; -EFAULT: the memory
 * behind the key is not there.
 */
enum qorsim_host_dma_op {
	QORSIM_HOST_DMA_LOCAL_READ = 0,
	QORSIM_HOST_DMA_LOCAL_WRITE = 1,
	QORSIM_HOST_DMA_REMOTE_READ = 2,
	QORSIM_HOST_DMA_REMOTE_WRITE = 3,
};

#define QORSIM_HOST_ANY_PD 0xffffffffu

struct qorsim_host_dma_req {
	uint16_t vhca_id; /* the RDMA device doing the DMA */
	uint8_t op;       /* enum qorsim_host_dma_op */
	uint32_t mkey;
	uint64_t addr;
	uint32_t pdn;     /* QORSIM_HOST_ANY_PD: not checked */
};

int qorsim_host_dma(struct qorsim_host *host, const struct qorsim_host_dma_req *dma, void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
