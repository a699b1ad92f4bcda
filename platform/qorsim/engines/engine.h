// The engines: the card's hardware that executes work. One thread runs every
// CQ and QP of the card: it takes the work requests that processes posted
// (their doorbell records tell how far), carries out the RC transport
// between QPs of the card, writes completions and raises completion events.
// It wakes when a process kicks it after ringing a doorbell, and otherwise
// polls the doorbell records (often while there is work, rarely when idle),
// as a user of the direct views rings doorbells by plain stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "model/queues.h"
#include "qorsim/wqe.h"

namespace qorsim {

class Card;

class Engine {
public:
	explicit Engine(Card &card);
	~Engine();
	Engine(const Engine &) = delete;
	Engine &operator=(const Engine &) = delete;

	void kick();
	int kick_fd() const { return kick_fd_; }

private:
	void run();

	Card &card_;
	int kick_fd_ = -1;
	int stop_fd_ = -1;
	std::thread thread_;
};

// What one pass over the queues found.
struct PassResult {
	bool work = false; // something happened: poll again soon
	std::optional<std::chrono::steady_clock::time_point> deadline; // a wait ends then
};

// One pass over every CQ and QP of the card (under Card::mu).
PassResult engine_pass(Card &card);

// A completion as the engine reports it.
struct CqeInfo {
	uint8_t opcode = wqe::kCqeReq;  // wqe::CqeOpcode
	uint8_t wqe_opcode = 0;         // requester CQEs: the WQE's opcode
	uint8_t syndrome = 0, vendor_syndrome = 0;
	uint8_t flags = 0;              // wqe::CqeFlag
	uint32_t qpn = 0;
	uint16_t wqe_counter = 0;
	uint32_t byte_count = 0;
	uint32_t imm = 0;               // as it travelled (big-endian bytes in host order)
	const uint8_t *inline_data = nullptr; // up to 32 bytes of read data
	uint32_t inline_len = 0;
};

// Writes one CQE into the CQ's next slot and raises the completion event
// when the CQ is armed for it. False when the CQE was lost (the CQ overran).
bool cq_push(Card &card, Cq &cq, const CqeInfo &info);
// An arm request (the arm word of the CQ's arm doorbell).
void cq_arm(Card &card, Cq &cq, uint32_t arm_word);
// Takes an arm request written to an arm doorbell register, if any, for the
// CQ it names.
void take_arm(Card &card, volatile uint8_t *reg);

// The RC transport of one QP: runs its send queue (RTS) or flushes both
// queues (ERR). Sets `result.work` when it did something.
void qp_progress(Card &card, Qp &qp, PassResult &result);

} // namespace qorsim
