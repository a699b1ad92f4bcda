/*
 * The records that the accelerator provider (the plug-in, on the Arm cores)
 * and its device application (on the accelerator's RISC-V cores) share in
 * accelerator memory or in host buffers the device writes into. Every field
 * sits at a fixed byte offset, little-endian; device addresses are 64-bit;
 * memory-key ids inside the records are big-endian where a record says so.
 *
 * One header for both builds: plain C, freestanding (no C library), included
 * by the plug-in, by the device program's RISC-V build and by its host build
 * that the simulated card runs. Records owned by queue code that has not
 * landed yet (counters, the queue handler context) appear here with their
 * sizes only, as opaque bytes.
 */
#ifndef ZARNIK_XKA_LAYOUT_H
#define ZARNIK_XKA_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZARNIK_XKA_ASSERT(cond, what) static_assert(cond, what)
extern "C" {
#else
#define ZARNIK_XKA_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#define ZARNIK_XKA_PACKED __attribute__((packed))

/* The runtime SDK version host and device are built against (25.10). */
#define ZARNIK_XKA_ZEMBRA_VERSION 0x190A0000u
/* The runtime OS version of the device image. */
#define ZARNIK_XKA_OS_VERSION 0x0301FFFFull

/* --- Error attribute: the thread-local record of every accelerator thread the
 * provider starts. The device's error handler reads it to learn which
 * context failed. */
enum handler_types {
	ZARNIK_INVALID_HANDLER = 0,
	ZARNIK_SQ_DB_HANDLER = 1,
	ZARNIK_SQ_AUX_HANDLER = 2,
	ZARNIK_RQ_DB_HANDLER = 3,
	ZARNIK_RQ_AUX_HANDLER = 4,
	ZARNIK_NW_RQ_HANDLER = 5,
	ZARNIK_CTRL_VQ_HANDLER = 6,
	ZARNIK_ADMIN_VQ_HANDLER = 7,
	ZARNIK_TX_SCHED_POLL_HANDLER = 8,
	ZARNIK_TX_SCHED_EVENT_HANDLER = 9,
	ZARNIK_RPC_EVENT_HANDLER = 10,
	ZARNIK_TX_DMA_Q_HEALTH_HANDLER = 11,
	ZARNIK_RX_DMA_Q_HEALTH_HANDLER = 12,
	ZARNIK_CMD_Q_HANDLER = 13,
};

struct zarnik_xka_error_handler_attr {
	uint64_t event_handler_ctx;  /* device address of the served context, 0: none */
	uint32_t event_handler_type; /* enum handler_types */
	uint32_t reserved;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_error_handler_attr) == 16, "error attribute is 16 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_error_handler_attr, event_handler_type) == 8, "handler type at 8");

/* --- Per-queue records the queue queries copy into the host's vq_data. */
#define ZARNIK_XKA_DUMP_MEM_DWORDS 1024

/* Net DIM state of one queue. */
struct zarnik_xka_vq_net_dim_counters {
	uint8_t bytes[48];
};
/* Device counters of one queue, kept by its handlers. */
struct zarnik_xka_vq_counters {
	uint64_t received_desc;
	uint64_t completed_desc;
	uint64_t total_bytes;
	uint32_t batch_num;
	uint32_t dma_q_used;
	uint32_t handler_schd_num;
	uint32_t max_post_desc_num;
	uint32_t aux_handler_schd_num;
	uint32_t err_handler_schd_num;
	uint32_t hdr_len_errors;
	uint32_t lso_split_errors;
	uint32_t lso_gso_errors;
	uint32_t host_addr_errors;
	uint32_t skipped_desc;
	uint32_t sq_overflow_errors;
	uint32_t sq_overflow_retries;
	uint32_t sq_overflow_prevention;
	uint32_t mpwqe_csum_mismatch_splits;
	uint32_t nw_handler_schd_num;
	uint32_t spurious_handler_invoke;
	uint32_t dma_q_read_errors;
};
/* Receive packet-size histogram of one queue. */
#define ZARNIK_XKA_PKT_CNT_BINS 10
struct zarnik_xka_vq_pkt_cnt {
	uint64_t bins[ZARNIK_XKA_PKT_CNT_BINS];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_net_dim_counters) == 48, "net DIM counters are 48 bytes");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_counters) == 96, "queue counters are 96 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_counters, batch_num) == 24, "batch_num at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_counters, err_handler_schd_num) == 44, "err_handler_schd_num at 44");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_counters, dma_q_read_errors) == 92, "dma_q_read_errors at 92");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_pkt_cnt) == 80, "packet counters are 80 bytes");

/* One slot of the host buffer of queue indexes (256 slots, 2048 bytes). */
struct zarnik_xka_vq_hw_idx_data {
	uint16_t hw_available_index;
	uint8_t reserved[6];
};
#define ZARNIK_XKA_HW_IDX_SLOTS 256
#define ZARNIK_XKA_HW_IDX_SIZE (ZARNIK_XKA_HW_IDX_SLOTS * 8)
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_hw_idx_data) == 8, "hw_idx slot is 8 bytes");

/* --- The device-wide common heap (88 bytes in accelerator memory). */
#define ZARNIK_XKA_LAST_CALLER_LEN 32

/* A device-side reference count with a valid flag. */
struct zarnik_xka_refcount {
	uint32_t lock; /* spinlock, 0 free */
	uint32_t cnt;  /* atomic */
	uint8_t valid;
	char last_caller[ZARNIK_XKA_LAST_CALLER_LEN];
	uint8_t err;
	uint8_t reserved[2];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_refcount) == 44, "refcount is 44 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_refcount, cnt) == 4, "cnt at 4");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_refcount, valid) == 8, "valid at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_refcount, last_caller) == 9, "last_caller at 9");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_refcount, err) == 41, "err at 41");

struct ZARNIK_XKA_PACKED zarnik_xka_common_heap {
	uint64_t pkt_cnt_addr;     /* the packet-counter area */
	uint64_t aarfs_ctx_addr;
	uint64_t dim_list_addr;
	uint64_t bucket_list_addr;
	uint8_t last_used_bucket[5];
	uint8_t reserved0[3];
	struct zarnik_xka_refcount dim_refcount;
	uint8_t reserved1[4];
};
#define ZARNIK_XKA_COMMON_HEAP_SIZE 88
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_common_heap) == ZARNIK_XKA_COMMON_HEAP_SIZE, "common heap is 88 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_common_heap, aarfs_ctx_addr) == 8, "aarfs_ctx_addr at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_common_heap, dim_list_addr) == 16, "dim_list_addr at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_common_heap, bucket_list_addr) == 24, "bucket_list_addr at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_common_heap, last_used_bucket) == 32, "last_used_bucket at 32");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_common_heap, dim_refcount) == 40, "dim_refcount at 40");

/* The packet-counter area: one histogram per provider queue id. */
#define ZARNIK_XKA_MAX_QUEUES 10240
#define ZARNIK_XKA_PKT_CNT_AREA_SIZE (ZARNIK_XKA_MAX_QUEUES * sizeof(struct zarnik_xka_vq_pkt_cnt))
ZARNIK_XKA_ASSERT(ZARNIK_XKA_PKT_CNT_AREA_SIZE == 819200, "packet-counter area is 819200 bytes");

/* The event-context pool: one 768-byte slot per handler context. */
#define ZARNIK_XKA_EVENT_CTX_SLOT_SIZE 768

/* --- The device context (40 bytes in accelerator memory), one per emulated
 * device; every handler context of the device holds its address. */
struct zarnik_xka_vq_features {
	uint8_t rx_csum;
	uint8_t tx_csum;
	uint8_t tso_ipv4;
	uint8_t tso_ipv6;
	uint8_t hdr_len;
	uint8_t notify_data;
	uint8_t hash_report;
	uint8_t mrg_rxbuf;
	uint8_t ring_packed;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_features) == 9, "features are 9 bytes");

/* dev_info: is_pf bit 0, bits 1 to 3 reserved, dev_id bits 4 to 15. */
#define ZARNIK_XKA_DEV_INFO(is_pf, dev_id) ((uint16_t)(((is_pf) ? 1u : 0u) | (((uint32_t)(dev_id) & 0xfffu) << 4)))

struct zarnik_xka_device_ctx {
	uint64_t heap;           /* the common heap */
	uint64_t used_idx_cache; /* the used-index cache */
	struct zarnik_xka_vq_features features;
	uint8_t reserved0;
	uint16_t dev_info;
	uint16_t mtu;
	uint8_t pkt_cnt_enable;
	uint8_t aarfs_enable;
	uint8_t net_dim_enable;
	uint8_t reserved1[7];
};
#define ZARNIK_XKA_DEVICE_CTX_SIZE 40
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_device_ctx) == ZARNIK_XKA_DEVICE_CTX_SIZE, "device context is 40 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, used_idx_cache) == 8, "used_idx_cache at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, features) == 16, "features at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, dev_info) == 26, "dev_info at 26");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, mtu) == 28, "mtu at 28");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, pkt_cnt_enable) == 30, "pkt_cnt_enable at 30");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, aarfs_enable) == 31, "aarfs_enable at 31");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_device_ctx, net_dim_enable) == 32, "net_dim_enable at 32");

/* The used-index cache: one 16-bit used index per queue index a function can
 * have (the handlers index it by queue). */
#define ZARNIK_XKA_USED_IDX_CACHE_ENTRIES 257
#define ZARNIK_XKA_USED_IDX_CACHE_SIZE (ZARNIK_XKA_USED_IDX_CACHE_ENTRIES * 2)

/* --- One MSI-X to raise (12 bytes in accelerator memory). */
struct zarnik_xka_msix_send {
	uint32_t sf_gvmi;      /* the function that owns the interrupt */
	uint32_t cqn;          /* the vector's alias CQ */
	uint32_t emu_mng_gvmi; /* the emulation manager */
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_msix_send) == 12, "MSI-X send record is 12 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_msix_send, cqn) == 4, "cqn at 4");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_msix_send, emu_mng_gvmi) == 8, "emu_mng_gvmi at 8");

/* --- A copy from accelerator (or guest) memory into a registered host buffer
 * (32 bytes in accelerator memory). */
struct ZARNIK_XKA_PACKED zarnik_xka_mem_dump_attr {
	uint32_t mkey;              /* the host buffer's key */
	uint64_t haddr;             /* the host buffer */
	uint32_t emu_crossing_mkey; /* guest memory's key, 0 for accelerator memory */
	uint64_t addr;              /* the source */
	int32_t num_dword;
	uint32_t reserved;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_mem_dump_attr) == 32, "memory dump record is 32 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_mem_dump_attr, haddr) == 4, "haddr at 4");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_mem_dump_attr, emu_crossing_mkey) == 12, "emu_crossing_mkey at 12");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_mem_dump_attr, addr) == 16, "addr at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_mem_dump_attr, num_dword) == 24, "num_dword at 24");

/* --- Auxiliary handler context: one per handler of the receive and
 * transmit auxiliary pools. The host writes `cqn` and `eu_num` at creation
 * and zeroes the rest; the device owns it from then on. */
struct zarnik_xka_aux_handler_ctx {
	uint64_t pri_ctx; /* the primary queue context being helped */
	uint64_t dma_q;
	uint32_t cqn;     /* the handler's doorbell CQ */
	uint32_t eu_num;  /* its execution unit */
	uint32_t avail_ring_start_idx;
	uint32_t desc_count;
	uint8_t in_use;
	uint8_t reserved[7];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_aux_handler_ctx) == 40, "auxiliary context is 40 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, dma_q) == 8, "dma_q at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, cqn) == 16, "cqn at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, eu_num) == 20, "eu_num at 20");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, avail_ring_start_idx) == 24, "start index at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, desc_count) == 28, "desc_count at 28");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_ctx, in_use) == 32, "in_use at 32");

/* --- DMA queues: loopback RC queue pairs on which the device posts RDMA
 * reads and writes, handed to the device as two pools of 64. */
#define ZARNIK_XKA_DMA_Q_POOL_SIZE 64
#define ZARNIK_XKA_DMA_Q_FAST 32 /* entries below are fixed, the others stacked */
#define ZARNIK_XKA_DMA_Q_LOG_CQ_DEPTH 3
#define ZARNIK_XKA_DMA_Q_LOG_SQ_DEPTH 7
#define ZARNIK_XKA_DMA_Q_STACK_SIZE 256
/* err_status bits */
#define ZARNIK_XKA_DMA_Q_ERR_WAIT 1
#define ZARNIK_XKA_DMA_Q_ERR_FIXED 2
#define ZARNIK_XKA_DMA_Q_ERR_SHARED 4

struct zarnik_xka_cq_ctx {
	uint32_t cqn;
	uint32_t ci;
	uint64_t ring;
	uint64_t cqe;
	uint16_t comp_wqe_idx;
	uint8_t reserved0[6];
	uint64_t dbr; /* the CQ's doorbell record + 4 */
	uint8_t hw_owner_bit;
	uint8_t reserved1[7];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_cq_ctx) == 48, "CQ context is 48 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_cq_ctx, comp_wqe_idx) == 24, "comp_wqe_idx at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_cq_ctx, dbr) == 32, "dbr at 32");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_cq_ctx, hw_owner_bit) == 40, "hw_owner_bit at 40");

struct zarnik_dma_q_tx {
	uint32_t vnet_hdr_rctx_mkey; /* big-endian */
	uint32_t reserved0;
	uint64_t vnet_hdr_rctx;
	uint64_t avail_ring;
	uint8_t flags; /* bit 0: net_hdr_fetch_only */
	uint8_t reserved1[7];
};

struct zarnik_dma_q_rx {
	uint64_t avail_ring;
	uint8_t reserved[24];
};

struct zarnik_dma_q {
	uint64_t qp; /* the runtime's QP handle, meaningful on the host only */
	struct zarnik_xka_cq_ctx fetch_cq_ctx;
	uint64_t desc_table;
	uint64_t packed_desc_ring;
	uint64_t qp_dbr_daddr;
	uint64_t qp_sq_daddr;
	uint32_t hw_qp_sq_pi;
	uint32_t qp_num;
	uint16_t hw_qp_depth;
	uint8_t err_status;
	uint8_t reserved0;
	uint32_t fast_pool_used;
	uint32_t zarnik_shadow_vq_mkey; /* big-endian */
	uint32_t packed_vq_shadow_mkey; /* big-endian */
	union {
		struct zarnik_dma_q_tx tx_q;
		struct zarnik_dma_q_rx rx_q;
	};
	uint64_t health_addr;
	uint32_t health_lkey;
	uint32_t inj_cq_err_arm;
	uint32_t inj_cq_err_fired;
	uint32_t inj_cq_err_pending;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_dma_q_tx) == 32, "transmit part is 32 bytes");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_dma_q_rx) == 32, "receive part is 32 bytes");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_dma_q) == 168, "DMA queue is 168 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, fetch_cq_ctx) == 8, "fetch_cq_ctx at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, desc_table) == 56, "desc_table at 56");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, qp_sq_daddr) == 80, "qp_sq_daddr at 80");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, hw_qp_sq_pi) == 88, "hw_qp_sq_pi at 88");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, qp_num) == 92, "qp_num at 92");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, hw_qp_depth) == 96, "hw_qp_depth at 96");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, err_status) == 98, "err_status at 98");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, fast_pool_used) == 100, "fast_pool_used at 100");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, zarnik_shadow_vq_mkey) == 104, "shadow key at 104");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, packed_vq_shadow_mkey) == 108, "packed key at 108");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, tx_q) == 112, "tx_q at 112");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, health_addr) == 144, "health_addr at 144");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, health_lkey) == 152, "health_lkey at 152");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_dma_q, inj_cq_err_pending) == 164, "inj_cq_err_pending at 164");

/* A pool as the device gets it (receive and transmit alike). */
struct zarnik_xka_dma_q_dev_access {
	struct zarnik_dma_q qps[ZARNIK_XKA_DMA_Q_POOL_SIZE];
	uint64_t stack_daddr;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_dma_q_dev_access) == 10760, "pool image is 10760 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_dev_access, stack_daddr) == 10752, "stack_daddr at 10752");

/* One DMA queue's health record in host memory: records 0-63 the receive
 * pool, 64-127 the transmit pool; the device writes it by RDMA. */
struct zarnik_xka_dma_q_state {
	uint32_t qp_num;
	uint8_t qp_in_error;
	uint8_t dbg_reason;
	uint16_t dbg_ci_idx;
	uint32_t dbg_ci;
	uint32_t dbg_cqn;
	uint16_t dbg_wqe_counter;
	uint8_t dbg_hw_owner_bit;
	uint8_t dbg_op_own;
	uint8_t dbg_opcode;
	uint8_t dbg_rsvd0[3];
	uint32_t dbg_loop_iter;
	uint32_t dbg_timeout_cnt;
	uint32_t dbg_err_cqe_cnt;
};
#define ZARNIK_XKA_DMA_Q_STATES (2 * ZARNIK_XKA_DMA_Q_POOL_SIZE)
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_dma_q_state) == 36, "DMA queue state is 36 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_state, dbg_ci) == 8, "dbg_ci at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_state, dbg_wqe_counter) == 16, "dbg_wqe_counter at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_state, dbg_opcode) == 20, "dbg_opcode at 20");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_state, dbg_loop_iter) == 24, "dbg_loop_iter at 24");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_dma_q_state, dbg_err_cqe_cnt) == 32, "dbg_err_cqe_cnt at 32");

/* --- The queue handler context (664 bytes in a 768-byte slot of the
 * event-context pool): written by the host at creation, owned by the device's
 * handlers from then on. A tunnel context begins with it. */
#define ZARNIK_XKA_EVENT_HANDLER_CTX_SIZE 664

/* virtq_types */
enum {
	ZARNIK_XKA_INVALID = 0,
	ZARNIK_XKA_SX = 1,
	ZARNIK_XKA_RX = 2,
	ZARNIK_XKA_CTRL_Q = 3,
	ZARNIK_XKA_ADMIN_Q = 4,
};

/* The data segment of a fetch: big-endian length and key. */
struct zarnik_len_key {
	uint32_t len_be;
	uint32_t key_be;
};

/* The network SQ or RQ a queue posts to. */
struct zarnik_xka_ring_ctx {
	uint32_t num;
	uint32_t num_shift;
	uint64_t ring;
	uint32_t wqe_seg_idx;
	uint32_t reserved0;
	uint64_t dbr;
	uint32_t pi;
	uint32_t pi_at_prev_db;
	uint32_t ci;
	uint32_t ring_size;
};

struct zarnik_xka_split_avail_ring {
	uint64_t base_addr;
	uint16_t next_index;
	uint16_t done;
	uint16_t tun_posted_index;
	uint16_t reserved;
};
struct zarnik_xka_split_desc_table {
	uint64_t base_addr;
	uint64_t window_base_addr;
};
struct zarnik_xka_split_used_ring {
	uint64_t base_addr;
	uint16_t next_index;
	uint8_t reserved[6];
};
struct zarnik_xka_splitq {
	struct zarnik_xka_split_avail_ring avail_ring;
	struct zarnik_xka_split_desc_table desc_table;
	struct zarnik_xka_split_used_ring used_ring;
};
struct zarnik_xka_packed_desc_ring {
	uint64_t base_addr;
	uint64_t window_base_addr;
	uint16_t num_desc;
	uint16_t done;
	uint32_t reserved;
};
struct zarnik_xka_packedq {
	struct zarnik_xka_packed_desc_ring desc_ring;
};
struct zarnik_xka_vq_ctx {
	struct zarnik_xka_splitq splitq;
	struct zarnik_xka_packedq packedq;
	uint32_t sf_crossing_mkey;  /* big-endian */
	uint32_t emu_crossing_mkey; /* host byte order */
	uint32_t dumem_mkey;        /* big-endian */
	uint8_t need_wait_sq_cq;
	uint8_t reserved[3];
};
struct zarnik_xka_sqrq {
	struct zarnik_xka_vq_ctx vq_ctx;
	uint8_t wqe_log_size;
	uint8_t reserved[7];
};
struct zarnik_xka_packed_ctx {
	uint8_t wrap_counter;
	uint8_t reserved0;
	uint16_t used_flags;
	uint16_t ctrl_desc_num;
	uint8_t reserved1[2];
	uint64_t shadow_ring;
	uint32_t msix_vector;
	uint32_t reserved2;
};
/* Flags shared by a primary handler and its auxiliary handler. */
struct zarnik_xka_aux_flags {
	uint8_t aux_handler_running;
	uint8_t pri_handler_running;
	uint8_t aux_handler_bailout;
	uint8_t avail_req_poll_done;
	uint8_t desc_req_poll_done;
	uint8_t reserved[3];
};
/* What the error handler returns to the pools. */
struct zarnik_xka_error_handling {
	uint64_t aux_ctx;
	uint64_t dma_q;
};
/* Dirty-page logging: bits 0-4 the log page (2^(12 + value) bytes), bits 5-6
 * the mode (0 bitmap, other byte map). */
struct zarnik_xka_dirtymap_para {
	uint32_t page_mode;
	uint32_t mkey;
	uint64_t addr;
};
#define ZARNIK_XKA_DIRTYMAP_LOG_PAGE(p) ((p)&0x1fu)
#define ZARNIK_XKA_DIRTYMAP_MODE(p) (((p) >> 5) & 0x3u)
struct zarnik_xka_cq_dim {
	uint64_t cq_dim_stats_addr;
	uint32_t cq_dim_mr_lkey;
	uint32_t reserved;
};
struct zarnik_xka_net_dim {
	uint32_t msix_accumulated_pkt_cnt;
	uint32_t num_msix_sent_by_count;
	uint32_t num_msix_sent_by_timeout;
	uint32_t num_pkts;
	uint32_t num_bytes;
	uint16_t num_events;
	uint16_t reserved;
};
struct zarnik_xka_dim {
	struct zarnik_xka_cq_dim cq_dim;
	struct zarnik_xka_net_dim net_dim;
};
struct zarnik_xka_mrg_rxbuf_ctx {
	uint16_t num_unposted;
	uint16_t avail_start;
	uint32_t reserved;
	uint64_t dma_q;
	uint64_t cont;
};
struct zarnik_hint_tx_dma_q {
	uint8_t enable;
	uint8_t reserved[3];
	int32_t pending_desc;
	int32_t lso_desc;
	int32_t non_lso_desc;
	int32_t multi_packet_wqe_desc;
};

struct zarnik_xka_event_handler_ctx {
	uint64_t dev_ctx;
	uint8_t net_hdr_len;
	uint8_t reserved0[3];
	uint32_t type; /* virtq_types */
	uint16_t batch;
	uint8_t is_chain;
	uint8_t reserved1;
	struct zarnik_xka_refcount refcount;
	struct zarnik_len_key len_key;
	struct zarnik_xka_cq_ctx guest_db_cq_ctx;
	struct zarnik_xka_cq_ctx nw_cq_ctx;
	struct zarnik_xka_ring_ctx ring_ctx;
	struct zarnik_xka_vq_counters eh_vq_counters;
	uint64_t host_vq_counters;
	struct zarnik_xka_sqrq sqrq;
	uint32_t emu_mng_gvmi;
	uint32_t sf_gvmi;
	uint32_t emu_db_to_cq_id;
	uint32_t msix_cqn;
	uint16_t db_eu_running;
	uint16_t vq_index;
	uint16_t vq_depth;
	uint16_t reserved2;
	uint32_t mode; /* 0 split, 1 packed */
	uint32_t reserved3;
	struct zarnik_xka_packed_ctx packed_ctx;
	struct zarnik_xka_aux_flags aux_handler;
	struct zarnik_xka_error_handling error_handling;
	uint8_t use_qp_based_net_hdr;
	uint8_t cur_outbox_type;
	uint8_t stats_clear;
	uint8_t reserved4;
	uint16_t vq_id;
	uint16_t reserved5;
	struct zarnik_xka_dirtymap_para dirty_map_para;
	uint64_t shared_mem_ctx;
	uint8_t health_monitor_enabled;
	uint8_t reserved6[7];
	uint64_t health_monitor_addr;
	uint32_t health_mr_lkey;
	uint8_t dirty_log_enable;
	uint8_t reserved7[3];
	uint32_t cqe_err;
	uint8_t last_syndrome;
	uint8_t last_vendor_err_synd;
	uint8_t emu_ctx_pi_valid;
	uint8_t first_sched;
	uint64_t rq_shadow;
	uint64_t rq_wqe_shadow;
	struct zarnik_xka_dim dim;
	struct zarnik_xka_mrg_rxbuf_ctx mrg_ctx;
	uint8_t return_unused_desc;
	uint8_t reserved8[3];
	struct zarnik_hint_tx_dma_q hint_dma_q;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_event_handler_ctx) == ZARNIK_XKA_EVENT_HANDLER_CTX_SIZE,
		  "queue handler context is 664 bytes");
ZARNIK_XKA_ASSERT(ZARNIK_XKA_EVENT_HANDLER_CTX_SIZE <= ZARNIK_XKA_EVENT_CTX_SLOT_SIZE, "a context fits its slot");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_ring_ctx) == 48, "ring context is 48 bytes");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_ctx) == 88, "vq_ctx is 88 bytes");
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_sqrq) == 96, "sqrq is 96 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, net_hdr_len) == 8, "net_hdr_len at 8");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, type) == 12, "type at 12");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, batch) == 16, "batch at 16");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, is_chain) == 18, "is_chain at 18");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, refcount) == 20, "refcount at 20");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, len_key) == 64, "len_key at 64");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, guest_db_cq_ctx) == 72, "guest_db_cq_ctx at 72");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, nw_cq_ctx) == 120, "nw_cq_ctx at 120");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, ring_ctx) == 168, "ring_ctx at 168");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, ring_ctx.dbr) == 192, "ring dbr at 192");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, ring_ctx.ring_size) == 212, "ring_size at 212");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, eh_vq_counters) == 216, "counters at 216");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, host_vq_counters) == 312, "host counters at 312");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.avail_ring.next_index) == 328,
		  "next_index at 328");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.avail_ring.done) == 330,
		  "done at 330");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.avail_ring.tun_posted_index) == 332,
		  "tun_posted_index at 332");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.desc_table) == 336,
		  "desc_table at 336");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.desc_table.window_base_addr) ==
			  344,
		  "desc window at 344");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.used_ring) == 352,
		  "used_ring at 352");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.splitq.used_ring.next_index) == 360,
		  "used next_index at 360");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.packedq.desc_ring) == 368,
		  "desc_ring at 368");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.packedq.desc_ring.window_base_addr) ==
			  376,
		  "packed window at 376");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.packedq.desc_ring.num_desc) == 384,
		  "num_desc at 384");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.packedq.desc_ring.done) == 386,
		  "packed done at 386");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.sf_crossing_mkey) == 392,
		  "sf_crossing_mkey at 392");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.emu_crossing_mkey) == 396,
		  "emu_crossing_mkey at 396");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.dumem_mkey) == 400, "dumem_mkey at 400");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.vq_ctx.need_wait_sq_cq) == 404,
		  "need_wait_sq_cq at 404");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sqrq.wqe_log_size) == 408, "wqe_log_size at 408");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, emu_mng_gvmi) == 416, "emu_mng_gvmi at 416");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, sf_gvmi) == 420, "sf_gvmi at 420");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, emu_db_to_cq_id) == 424, "emu_db_to_cq_id at 424");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, msix_cqn) == 428, "msix_cqn at 428");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, db_eu_running) == 432, "db_eu_running at 432");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, vq_index) == 434, "vq_index at 434");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, vq_depth) == 436, "vq_depth at 436");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, mode) == 440, "mode at 440");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, packed_ctx) == 448, "packed_ctx at 448");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, packed_ctx.used_flags) == 450, "used_flags at 450");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, packed_ctx.ctrl_desc_num) == 452,
		  "ctrl_desc_num at 452");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, packed_ctx.shadow_ring) == 456, "shadow_ring at 456");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, packed_ctx.msix_vector) == 464, "msix_vector at 464");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, aux_handler) == 472, "aux_handler at 472");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, error_handling) == 480, "error_handling at 480");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, use_qp_based_net_hdr) == 496,
		  "use_qp_based_net_hdr at 496");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, cur_outbox_type) == 497, "cur_outbox_type at 497");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, stats_clear) == 498, "stats_clear at 498");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, vq_id) == 500, "vq_id at 500");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dirty_map_para) == 504, "dirty_map_para at 504");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dirty_map_para.addr) == 512, "dirty addr at 512");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, shared_mem_ctx) == 520, "shared_mem_ctx at 520");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, health_monitor_enabled) == 528,
		  "health_monitor_enabled at 528");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, health_monitor_addr) == 536,
		  "health_monitor_addr at 536");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, health_mr_lkey) == 544, "health_mr_lkey at 544");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dirty_log_enable) == 548, "dirty_log_enable at 548");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, cqe_err) == 552, "cqe_err at 552");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, last_syndrome) == 556, "last_syndrome at 556");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, emu_ctx_pi_valid) == 558, "emu_ctx_pi_valid at 558");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, first_sched) == 559, "first_sched at 559");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, rq_shadow) == 560, "rq_shadow at 560");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, rq_wqe_shadow) == 568, "rq_wqe_shadow at 568");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dim.cq_dim.cq_dim_mr_lkey) == 584,
		  "cq_dim_mr_lkey at 584");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dim.net_dim) == 592, "net_dim at 592");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, dim.net_dim.num_events) == 612, "num_events at 612");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, mrg_ctx) == 616, "mrg_ctx at 616");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, mrg_ctx.dma_q) == 624, "mrg dma_q at 624");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, mrg_ctx.cont) == 632, "mrg cont at 632");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, return_unused_desc) == 640,
		  "return_unused_desc at 640");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, hint_dma_q) == 644, "hint_dma_q at 644");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, hint_dma_q.pending_desc) == 648,
		  "pending_desc at 648");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_event_handler_ctx, hint_dma_q.multi_packet_wqe_desc) == 660,
		  "multi_packet_wqe_desc at 660");

/* The transmit queue's area shared with its auxiliary handler (1032 bytes). */
#define ZARNIK_XKA_TX_BATCHES 8
struct zarnik_xka_shared_mem_ctx {
	uint16_t depth[256];
	uint16_t avail[256];
	uint8_t batch_flag[ZARNIK_XKA_TX_BATCHES];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_shared_mem_ctx) == 1032, "shared memory context is 1032 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_shared_mem_ctx, batch_flag) == 1024, "batch_flag at 1024");

/* xka_sync_state_t */
enum {
	ZARNIK_XKA_SYNC_HOST_RDY = 1,
	ZARNIK_XKA_SYNC_DEV_RDY = 2,
};

/* --- The context of a control or admin queue's tunnel (752 bytes in the
 * queue's 768-byte slot): the queue handler context, then what the doorbell
 * and response handlers share about the QP that carries requests to the
 * host and brings its responses back. */
#define ZARNIK_XKA_TUNNEL_CTX_SIZE 752

/* The device's copy of a CQ record (32 bytes). */
struct zarnik_xka_dev_cq {
	uint32_t cq_num;
	uint32_t log_cq_depth;
	uint64_t cq_ring_daddr;
	uint64_t cq_dbr_daddr;
	uint64_t cq; /* the host's runtime handle, as a value */
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_dev_cq) == 32, "a device CQ record is 32 bytes");

/* Requests of the admin queue in flight: at most `max`, `pi` and `ci`
 * counting sent requests and their responses modulo 256. */
struct zarnik_xak_tunnel_token {
	uint8_t max;
	uint8_t pi;
	uint8_t ci;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xak_tunnel_token) == 3, "the token is 3 bytes");

struct zarnik_xka_tunnel_event_handler_ctx {
	struct zarnik_xka_event_handler_ctx ctx;
	struct zarnik_xka_dev_cq qp_rqcq;
	uint32_t hw_qp_sq_pi;
	uint32_t hw_qp_cq_ci;
	uint32_t hw_qp_depth;
	uint16_t max_tunnel_desc;
	uint16_t reserved0;
	uint32_t qp_num;
	uint32_t reserved1;
	uint64_t qp_sq_buff;
	uint64_t qp_rq_buff;
	uint64_t dbr_daddr;
	struct zarnik_xak_tunnel_token token;
	uint8_t reserved2[5];
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_tunnel_event_handler_ctx) == ZARNIK_XKA_TUNNEL_CTX_SIZE,
		  "tunnel context is 752 bytes");
ZARNIK_XKA_ASSERT(ZARNIK_XKA_TUNNEL_CTX_SIZE <= ZARNIK_XKA_EVENT_CTX_SLOT_SIZE, "a tunnel context fits its slot");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_rqcq) == 664, "qp_rqcq at 664");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_rqcq.cq_ring_daddr) == 672,
		  "qp_rqcq ring at 672");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_rqcq.cq) == 688, "qp_rqcq handle at 688");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, hw_qp_sq_pi) == 696, "hw_qp_sq_pi at 696");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, hw_qp_cq_ci) == 700, "hw_qp_cq_ci at 700");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, hw_qp_depth) == 704, "hw_qp_depth at 704");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, max_tunnel_desc) == 708,
		  "max_tunnel_desc at 708");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_num) == 712, "qp_num at 712");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_sq_buff) == 720, "qp_sq_buff at 720");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, qp_rq_buff) == 728, "qp_rq_buff at 728");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, dbr_daddr) == 736, "dbr_daddr at 736");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_tunnel_event_handler_ctx, token) == 744, "token at 744");

/* One slot of the transmit scheduler's doorbell hash in accelerator memory
 * (8 bytes; the table of ZARNIK_XKA_SCHED_HASH_SLOTS opens the scheduler's
 * handler context): the queue's doorbell-to-CQ id, 1 while the slot is
 * taken, and the queue's slot in the handler-context pool. */
#define ZARNIK_XKA_SCHED_HASH_SLOTS 10243
struct zarnik_xka_sched_dev_hash_entry {
	uint32_t emu_db_to_cq_id;
	uint16_t seed_flag;
	uint16_t event_ctx_id;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_sched_dev_hash_entry) == 8, "a device hash slot is 8 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_sched_dev_hash_entry, seed_flag) == 4, "seed_flag at 4");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_sched_dev_hash_entry, event_ctx_id) == 6, "event_ctx_id at 6");

/* The host buffer the device copies query results into (5056 bytes, 64-byte
 * aligned, registered for local write). */
struct ZARNIK_XKA_PACKED zarnik_xka_vq_data {
	uint32_t dump_mem[ZARNIK_XKA_DUMP_MEM_DWORDS];
	struct zarnik_xka_vq_net_dim_counters dim_counters;
	struct zarnik_xka_vq_counters vq_counters;
	struct zarnik_xka_vq_pkt_cnt pkt_cnt;
	struct zarnik_xka_event_handler_ctx event_ctx;
	uint32_t state;           /* xka_sync_state_t */
	uint64_t db_cq_ring_addr; /* the shared doorbell CQ ring, written by the host at start */
	uint8_t err;
	uint8_t reserved[59];
};
#define ZARNIK_XKA_VQ_DATA_SIZE 5056
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_vq_data) == ZARNIK_XKA_VQ_DATA_SIZE, "vq_data is 5056 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, dim_counters) == 4096, "dim_counters at 4096");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, vq_counters) == 4144, "vq_counters at 4144");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, pkt_cnt) == 4240, "pkt_cnt at 4240");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, event_ctx) == 4320, "event_ctx at 4320");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, state) == 4984, "state at 4984");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, db_cq_ring_addr) == 4988, "db_cq_ring_addr at 4988");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_vq_data, err) == 4996, "err at 4996");

/* The auxiliary pool call's argument. */
#define ZARNIK_XKA_AUX_POOL_SIZE 32
struct zarnik_xka_aux_handler_attr {
	uint64_t pool_daddr;  /* the pool's contexts */
	uint64_t stack_daddr;
	uint32_t pool_size;
	uint32_t reserved;
};
ZARNIK_XKA_ASSERT(sizeof(struct zarnik_xka_aux_handler_attr) == 24, "auxiliary pool record is 24 bytes");
ZARNIK_XKA_ASSERT(offsetof(struct zarnik_xka_aux_handler_attr, pool_size) == 16, "pool_size at 16");

/* The most a single copy to the host moves. */
#define ZARNIK_XKA_TO_HOST_COPY_MAX_DWORDS (1u << 20)

/* --- Thread-local records of the command queue's workers. */
#define ZARNIK_XKA_CMDQ_WORKERS 16
#define ZARNIK_XKA_CMDQ_BATCH 16

/* --- Results a device entry point returns to a synchronous call or leaves
 * as its run's value. */
#define ZARNIK_XKA_DEV_OK 0
#define ZARNIK_XKA_DEV_EFAULT ((uint64_t)-14)
#define ZARNIK_XKA_DEV_EINVAL ((uint64_t)-22)

#ifdef __cplusplus
}
#endif

#endif
