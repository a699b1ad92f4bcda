// A fake verbs device for the unit tests of the CQ and QP objects, the DMA
// queues and the verbs engine: the executable's definitions of the verbs
// creation calls and of the direct-verbs calls reach it, and its context's
// operation slots (post, poll, notify) record what the library asks for and
// hand back the completions a test scripts.
#pragma once

#include <infiniband/verbs.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace plix_test {

struct SendWr {
	ibv_qp *qp;
	uint64_t wr_id;
	ibv_wr_opcode opcode;
	unsigned flags;
	std::vector<ibv_sge> sge;
	std::vector<uint8_t> inline_data; // copied at posting for IBV_SEND_INLINE
	uint64_t raddr;
	uint32_t rkey;
};

struct RecvWr {
	ibv_qp *qp;
	uint64_t wr_id;
	std::vector<ibv_sge> sge;
};

struct Modify {
	ibv_qp *qp;
	std::vector<uint8_t> in;
};

class FakeVerbs {
public:
	FakeVerbs();
	~FakeVerbs();

	ibv_context *ctx() { return &ctx_; }
	ibv_pd *pd() { return &pd_; }

	// Completes the oldest `n` send requests not completed yet (all for -1)
	// on their QP's send CQ, with `status`.
	void complete_sends(int n = -1, ibv_wc_status status = IBV_WC_SUCCESS);
	// Delivers one message into the oldest posted receive buffer of `qp`
	// (copying `data` there) and queues its completion on the receive CQ, which
	// reports `byte_len` (default: `len`).
	void deliver(ibv_qp *qp, const void *data, uint32_t len, uint32_t imm = 0,
		     ibv_wc_status status = IBV_WC_SUCCESS, int64_t byte_len = -1);
	// Queues a receive completion with an error status on `qp`'s receive CQ.
	void deliver_error(ibv_qp *qp, ibv_wc_status status);

	// Capability bits (general page op_mod 0, RoCE page op_mod 8), set by bit offset.
	void set_cap(uint16_t op_mod, uint32_t bit, bool on);

	// Created objects.
	std::vector<ibv_qp_init_attr> qp_inits;
	std::vector<ibv_qp *> qps; // live ones, in creation order
	std::vector<std::pair<int, int>> cq_creates; // {cqe, kind: 0 verbs, 1 dv}
	std::vector<uint16_t> dv_cqe_sizes;
	int live_cqs = 0;
	int live_qps = 0;
	int live_mrs = 0;
	std::vector<std::pair<size_t, int>> mr_regs; // {length, access}

	// Recorded requests.
	std::vector<SendWr> sends;
	size_t completed_sends = 0; // sends[0 .. completed_sends) have completions
	std::vector<std::vector<RecvWr>> recv_posts; // one entry per ibv_post_recv chain
	std::map<ibv_qp *, std::deque<RecvWr>> posted_recvs; // buffers held by the fake
	std::vector<std::pair<ibv_cq *, int>> notifies;
	std::vector<Modify> modifies;
	std::vector<std::vector<uint8_t>> general_cmds;

	// Scripted completions, by CQ.
	std::map<ibv_cq *, std::deque<ibv_wc>> cqes;

	// Faults and answers.
	int post_send_error = 0;      // returned by the next posts (0: accept)
	int post_send_error_count = 0; // how many posts fail (with post_send_error)
	int post_recv_error = 0;
	int poll_error = 0;           // negative: every poll fails
	int notify_error[2] = {0, 0}; // by call order: first, second
	int modify_fail_at = -1;      // index of the modify that fails (-EIO)
	bool create_cq_fails = false;
	int create_cq_fail_at = -1; // index (count of creations) that fails
	bool create_qp_fails = false;
	int reg_mr_fail_at = -1; // index (count of registrations) that fails
	int mr_count = 0;
	int cq_count = 0;
	bool init_obj_fails = false;
	uint32_t sq_stride = 64, rq_stride = 16;
	uint32_t bf_size = 0;
	uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
	uint32_t port_flags = 0;
	int query_port_error = 0;
	bool cap_query_fails = false;
	bool vport_query_fails = false;
	std::map<uint16_t, std::vector<uint8_t>> caps;

	// Firmware objects (devx kind).
	std::vector<std::vector<uint8_t>> obj_creates; // creation mailboxes
	std::vector<std::vector<uint8_t>> obj_modifies;
	int live_objs = 0;
	int live_umems = 0;
	int live_uars = 0;
	std::vector<std::pair<uintptr_t, size_t>> umem_regs; // {addr, size}
	bool obj_create_fails = false;
	bool obj_destroy_fails = false;
	bool obj_modify_fails = false;
	bool eqn_query_fails = false;
	bool nc_uar_refused = false;
	uint32_t next_obj_id = 0x80;
	uint32_t pdn = 0x33;

	// Internals used by the doubles.
	ibv_context ctx_{};
	ibv_pd pd_{};
	uint32_t next_qpn = 0x100;
	std::vector<std::unique_ptr<std::vector<uint8_t>>> rings; // ring memory of the views
};

extern FakeVerbs *g_verbs;

} // namespace plix_test
