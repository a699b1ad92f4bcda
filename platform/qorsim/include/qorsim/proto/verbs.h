// A device session's verbs CQs and QPs as the card's kernel driver makes
// them, and the port and EQ queries. Each CQ and QP reply passes the ring
// memfd, its engine's eventfd and its engine's doorbell area (in that order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

// Verbs CQs and QPs. The card makes each one's rings in a memfd that both
// map (layout in wqe.h; offsets in the reply).
enum : uint32_t { kCqIgnoreOverrun = 1 };

struct CreateCqReq {
	uint32_t cqe;         // entries wanted
	uint32_t comp_vector;
	uint64_t channel;     // event channel of completion events; 0: none
	uint32_t cqe_size;    // 64 or 128
	uint32_t flags;       // kCq*
};

struct CqReply {
	uint64_t handle;
	uint32_t cqn;
	uint32_t cqe_cnt;     // entries made (a power of two)
	uint32_t cqe_size;
	uint32_t doorbell_slot; // the CQ's bit in its engine's doorbell area (qorsim/doorbell.h)
	uint64_t ring_bytes;  // of the memfd
	uint64_t dbr_off;     // doorbell record
	uint64_t uar_off;     // the CQ's doorbell page (arm doorbell at 0x20)
};

struct CreateQpReq {
	uint32_t pdn;
	uint32_t send_cqn;
	uint32_t recv_cqn;
	uint32_t qp_type;     // verbs numbering; RC only
	uint32_t max_send_wr;
	uint32_t max_recv_wr;
	uint32_t max_send_sge;
	uint32_t max_recv_sge;
	uint32_t max_inline_data;
	uint32_t sq_sig_all;
};

struct QpReply {
	uint64_t handle;
	uint32_t qpn;
	uint32_t sq_wqe_cnt;  // send building blocks of 64 bytes
	uint32_t rq_wqe_cnt;
	uint32_t rq_stride;
	uint32_t max_send_wr; // the capabilities made
	uint32_t max_recv_wr;
	uint32_t max_send_sge;
	uint32_t max_recv_sge;
	uint32_t max_inline_data;
	uint32_t doorbell_slot; // the QP's bit in its engine's doorbell area (qorsim/doorbell.h)
	uint64_t ring_bytes;
	uint64_t rq_off;
	uint64_t sq_off;
	uint64_t dbr_off;
	uint64_t uar_off;     // the QP's doorbell page (send doorbell register at 0x800)
};

struct ObjHandleReq {
	uint64_t handle;
};

// ibv_modify_qp's attributes (verbs numbering and mask bits).
struct ModifyQpReq {
	uint64_t handle;
	uint32_t attr_mask;
	uint32_t qp_state;
	uint32_t cur_qp_state;
	uint32_t path_mtu;
	uint32_t qp_access_flags;
	uint32_t dest_qp_num;
	uint32_t rq_psn;
	uint32_t sq_psn;
	uint16_t pkey_index;
	uint8_t port_num;
	uint8_t max_rd_atomic;
	uint8_t max_dest_rd_atomic;
	uint8_t min_rnr_timer;
	uint8_t timeout;
	uint8_t retry_cnt;
	uint8_t rnr_retry;
	uint8_t reserved[7];
};

struct QpAttrReply {
	uint32_t state;
	uint32_t path_mtu;
	uint32_t qp_access_flags;
	uint32_t dest_qp_num;
	uint32_t rq_psn;
	uint32_t sq_psn;
	uint8_t port_num;
	uint8_t max_rd_atomic;
	uint8_t max_dest_rd_atomic;
	uint8_t min_rnr_timer;
	uint8_t timeout;
	uint8_t retry_cnt;
	uint8_t rnr_retry;
	uint8_t reserved;
};

struct PortReq {
	uint32_t port;
	uint32_t reserved;
};

struct PortReply {
	uint32_t state;       // verbs numbering
	uint32_t max_mtu;
	uint32_t active_mtu;
	uint32_t max_msg_sz;
	uint32_t gid_tbl_len;
	uint16_t pkey_tbl_len;
	uint8_t link_layer;   // verbs numbering
	uint8_t flags;        // verbs port flags (GRH required)
};

// The vport behind a port number that a port event named (QueryVport):
// flags 0 for a number no port event gave.
constexpr uint32_t kVportValid = 1;         // `vport` holds the vport
constexpr uint32_t kVportVhcaIdValid = 2;   // `vport_vhca_id` holds its function
struct VportReply {
	uint32_t flags;
	uint16_t vport;
	uint16_t vport_vhca_id;
};
static_assert(sizeof(VportReply) == 8);

// One record on a device session's asynchronous event descriptor: the event
// (verbs numbering) and the port it names.
constexpr uint32_t kAsyncPortActive = 9; // IBV_EVENT_PORT_ACTIVE
constexpr uint32_t kAsyncPortErr = 10;   // IBV_EVENT_PORT_ERR
struct AsyncEventRecord {
	uint32_t event_type;
	uint32_t port_num;
};
static_assert(sizeof(AsyncEventRecord) == 8);

struct EqnReq {
	uint32_t vector;
	uint32_t reserved;
};

struct EqnReply {
	uint32_t eqn;
	uint32_t reserved;
};

} // namespace qorsim
