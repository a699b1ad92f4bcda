// A device session's memory the card reaches: verbs registrations, user
// memory, doorbell pages. The caller is the process that created the
// request's reply channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/proto/wire.h"

namespace qorsim {

struct RegMrReq {
	uint64_t addr;
	uint64_t length;
	uint64_t iova;
	uint32_t pdn;
	uint32_t access; // verbs access flags
};

struct MrReply {
	uint32_t lkey;
	uint32_t rkey;
};

struct UmemRegReq {
	uint64_t addr;
	uint64_t size;
	uint32_t access; // verbs access flags (1: local write)
	uint32_t reserved;
};

// With a registration (RegMr, UmemReg), after the request: the memory is
// backed by the memfd passed as the request's second descriptor, `offset`
// bytes into it (the memfd must be sealed against shrinking).
struct MemfdRef {
	uint64_t offset;
};

struct UmemReply {
	uint32_t umem_id;
	uint32_t reserved;
};

// Doorbell-page kinds.
enum : uint32_t { kUarWriteCombining = 0, kUarNonCached = 1 };

struct UarAllocReq {
	uint32_t type; // kUar*
	uint32_t reserved;
};

struct UarReply {
	uint32_t page_id;
	uint32_t nc; // the page is the non-cached kind
};

} // namespace qorsim
