// Internals of the DMA queues: the engine tables and what creation shares
// with them.
#pragma once

#include "plix/plix_dma_q.h"

extern "C" {
// The engines' static tables.
extern const struct plix_dma_q_ops verb_ops;
extern const struct plix_dma_q_ops dv_ops;
extern const struct plix_dma_q_ops tmv_ops;

// The error-CQE report of the direct-access engines: logs a failed CQE
// (`cqe` is the 64-byte CQE proper) unless its syndrome is "work request
// flushed". The two look-ups give its texts.
void plix_dv_cqe_err(const void *cqe);
const char *plix_dv_syndrome_text(uint8_t syndrome);
const char *plix_dv_op_name(uint8_t cqe_opcode, uint8_t wqe_opcode);

// Completion of a short read's slot (verbs engine): copies the data out,
// returns the slot to the pool and tells the caller's completion.
void plix_dma_ir_done(struct plix_dma_completion *comp, int status);
}

namespace plix {

// The table of engine `mode` (1 verbs, 2 dv, 3 tmv), or null when this build
// of the library carries no such engine.
const plix_dma_q_ops *dma_q_engine(int mode);

// Most completions one progress call takes from a CQ.
constexpr int DMA_Q_POLL_BATCH = 128;

// Bytes of one short-read slot.
constexpr size_t DMA_Q_IR_SLOT = 32;

// Bytes of the copy engine's result buffer (tmv): one result, 64 bytes.
constexpr size_t DMA_Q_OPAQUE_LEN = 64;

// States of a queue's receive pass (plix_dma_q::rx_pass).
enum RxPass : uint32_t {
	RX_IDLE = 0,
	RX_DELIVERING = 1,
	RX_ASKED_AGAIN = 2, // delivering, and a receive pass was asked for meanwhile
};

// One receive pass of `q`: `batch(q, &stopped)` takes up to one batch of
// received messages, delivers them in arrival order and hands their buffers
// back, and sets `stopped` when an error completion ended it.
//
// Receive callbacks may progress their own queue (a flush inside a control
// command does). A pass asked for while one delivers takes nothing: taking
// later messages would deliver them before the rest of the outer batch, and
// would hand the outer batch's buffers back to the adapter before their
// callbacks ran. The outer pass then takes one more batch, for what arrived
// while it delivered. The send side is not concerned: its progress runs as
// usual inside a receive callback.
template <auto Batch> int rx_pass(plix_dma_q *q)
{
	if (q->rx_pass != RX_IDLE) {
		q->rx_pass = RX_ASKED_AGAIN;
		return 0;
	}
	q->rx_pass = RX_DELIVERING;
	int n = 0;
	/* One call of `Batch`, known at compile time, so that it is inlined at
	 * every optimisation level. */
	for (int round = 0; round < 2; round++) {
		bool stopped = false;
		n += Batch(q, &stopped);
		if (stopped || q->rx_pass != RX_ASKED_AGAIN)
			break;
		q->rx_pass = RX_DELIVERING;
	}
	q->rx_pass = RX_IDLE;
	return n;
}

} // namespace plix
