// Mailbox fields of the CQ and QP commands (bit offsets from the most
// significant bit of byte 0, widths in bits).
#pragma once

#include <cstddef>
#include <cstdint>

#include "qorsim/bits.h"

namespace qorsim::qp_fields {

// CQs and QPs are plain objects numbered by these creation commands (also
// those the kernel makes for verbs).
constexpr uint16_t kOpCreateCq = 0x400;
constexpr uint16_t kOpDestroyCq = 0x401;
constexpr uint16_t kOpCreateQp = 0x500;
constexpr uint16_t kOpDestroyQp = 0x501;

// The number a destroy or state-change command names.
constexpr BitField kQpn{0x48, 24};
constexpr BitField kCqn{0x48, 24};

// State changes: the QP context from bit 0xc0; INIT2INIT also carries the
// context extension.
constexpr size_t kModifyInLen = 272;
constexpr size_t kModifyExtInLen = 464;
constexpr BitField kQpcExt{0x40, 1};
constexpr BitField kOptParamMask{0x80, 32};
constexpr uint32_t kQpc = 0xc0;
constexpr BitField kPmState{kQpc + 0x13, 2};
constexpr BitField kMtu{kQpc + 0x40, 3};
constexpr BitField kLogMsgMax{kQpc + 0x43, 5};
constexpr BitField kRemoteQpn{kQpc + 0xa8, 24};
constexpr uint32_t kPriPath = kQpc + 0xc0; // primary address path
constexpr BitField kPathFl{kPriPath + 0x00, 1};
constexpr BitField kPathPkeyIndex{kPriPath + 0x10, 16};
constexpr BitField kPathAckTimeout{kPriPath + 0x40, 5};
constexpr BitField kPathVhcaPortNum{kPriPath + 0x128, 8};
constexpr BitField kLogSraMax{kQpc + 0x388, 3};
constexpr BitField kRetryCount{kQpc + 0x38d, 3};
constexpr BitField kRnrRetry{kQpc + 0x390, 3};
constexpr BitField kNextSendPsn{kQpc + 0x3c8, 24};
constexpr BitField kLogRraMax{kQpc + 0x488, 3};
constexpr BitField kRre{kQpc + 0x490, 1};
constexpr BitField kRwe{kQpc + 0x491, 1};
constexpr BitField kRae{kQpc + 0x492, 1};
constexpr BitField kMinRnrNak{kQpc + 0x4a3, 5};
constexpr BitField kNextRcvPsn{kQpc + 0x4a8, 24};
constexpr BitField kOptParamMask95_32{0x840, 64};
constexpr BitField kQpcExtMmo{0x882, 1};

// Optional-parameter bits of RTS2RTS (opt_param_mask) and INIT2INIT (the high mask).
constexpr uint64_t kOptRre = 1u << 1;
constexpr uint64_t kOptRwe = 1u << 3;
constexpr uint64_t kOptRnrTimer = 1u << 7;
constexpr uint64_t kOptMmo = 1u << 3; // opt_param_mask_95_32

} // namespace qorsim::qp_fields
