// The stand-in's verbs CQs, QPs and completion channels on the simulated
// adapter's devices. The card makes each CQ's and QP's rings in a memfd that
// this process maps: posting writes work-queue entries there and rings the
// doorbell (the doorbell record, then the queue's bit in its engine's
// doorbell area, and a kick of the engine only when it is asleep:
// qorsim/doorbell.h); polling reads the completion entries the card wrote
// (formats: qorsim/wqe.h).
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qor5_internal.h"
#include "qorsim/doorbell.h"

struct qor5dv_cq;
struct qor5dv_qp;

namespace qor5 {

struct CompChannel {
	struct ibv_comp_channel pub; // first
	Context *ctx;
	uint64_t id;
};

// A shared mapping of the card's rings.
struct RingMap {
	uint8_t *base = nullptr;
	size_t bytes = 0;
	~RingMap();
	int map(int memfd, size_t len); // 0 or -errno
};

// A queue's doorbell on its engine: the engine's eventfd and doorbell area.
struct Doorbell {
	int kick_fd = -1;
	qorsim::DoorbellArea *area = nullptr; // null: kick on every ring
	uint32_t slot = 0;
	Doorbell() = default;
	~Doorbell();
	Doorbell(const Doorbell &) = delete;
	Doorbell &operator=(const Doorbell &) = delete;
	// Takes the engine's descriptors from a CreateCq or CreateQp reply
	// (descriptors 1 and 2). 0 or -errno.
	int take(qorsim::Message &reply, uint32_t slot);
	void ring();
};

struct Cq {
	struct ibv_cq_ex ex; // first: its start is the verbs CQ
	Context *ctx = nullptr;
	CompChannel *channel = nullptr;
	uint64_t handle = 0;
	uint32_t cqn = 0, cqe_cnt = 0, cqe_size = 0;
	RingMap ring;
	uint8_t *dbr = nullptr, *uar = nullptr;
	Doorbell db;
	std::mutex mu;        // polling and arming
	uint32_t ci = 0;      // consumer index
	uint32_t arm_sn = 0;
	uint32_t events_delivered = 0; // under ex.mutex
};

struct Qp {
	struct ibv_qp qp; // first
	Context *ctx = nullptr;
	uint64_t handle = 0;
	RingMap ring;
	uint8_t *sq = nullptr, *rq = nullptr, *dbr = nullptr, *uar = nullptr;
	Doorbell db;
	uint32_t sq_wqe_cnt = 0, rq_wqe_cnt = 0, rq_stride = 0;
	struct ibv_qp_cap cap = {};
	bool sig_all = false;
	std::mutex mu; // posting
	// Send queue in building blocks: produced, and retired by polled completions.
	uint32_t sq_pi = 0;
	std::atomic<uint32_t> sq_tail{0};
	std::vector<uint64_t> sq_wrid;  // by the WQE's first building block
	std::vector<uint32_t> sq_next;  // the producer index after that WQE
	uint32_t rq_pi = 0;
	std::atomic<uint32_t> rq_tail{0};
	std::vector<uint64_t> rq_wrid;
};

// Fills the operation slots of a context of the simulated devices (poll and
// arm a CQ, post send and receive requests).
void init_queue_ops(struct ibv_context *ctx);
void init_qp_ops(struct ibv_context *ctx); // the posting slots (qor5_qp.cc)

// The direct views: 0 or a negative errno.
int cq_view(struct ibv_cq *cq, struct qor5dv_cq *out);
int qp_view(struct ibv_qp *qp, struct qor5dv_qp *out);

// Marks a queue's doorbell record as used through a direct view: from then
// on its doorbells may come by plain stores, and the engine polls it.
void mark_direct(uint8_t *dbr, Doorbell &db);
// Whether the queue was marked so: its posts then ring no engine doorbell
// (the card's work-queue engine watches the record; a ring would only wake
// a second engine thread to serve the same queue).
bool marked_direct(const uint8_t *dbr);

// Registry of CQs and QPs by number, for the completion paths. Readers hold
// the shared lock while they use what they found.
Cq *cq_by_num_locked(uint32_t cqn);
Qp *qp_by_num_locked(uint32_t qpn);
void registry_lock_shared();
void registry_unlock_shared();

// Internal registration (qor5_cq.cc, qor5_qp.cc).
void register_cq(Cq *cq);
void unregister_cq(Cq *cq);
void register_qp(Qp *qp);
void unregister_qp(Qp *qp);
void register_channel(CompChannel *ch);
void unregister_channel(CompChannel *ch);

// Sends one mailbox through an object handle (ObjModify); the output is
// copied back when the command reached the firmware. 0 or -errno.
int object_mailbox(Context *c, qorsim::Msg type, uint64_t handle, const void *in, size_t inlen, void *out,
		   size_t outlen);

// Resets the posting state of a QP that went back to RESET.
void qp_reset_indexes(Qp *qp);

} // namespace qor5
