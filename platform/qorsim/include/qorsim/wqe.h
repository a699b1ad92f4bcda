// The card's work-queue formats: send and receive work-queue entries (WQEs),
// completion entries (CQEs), doorbell records and doorbell pages. Whoever
// posts work (the stand-in's verbs provider, or a user of the direct views)
// writes these bytes; the card's engine reads them. All multi-byte fields are
// big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qorsim::wqe {

// Send queue: building blocks of 64 bytes. A WQE is one control segment and
// the segments of its request, ds x 16 bytes in all, taking ceil(ds / 4)
// building blocks from the ring entry at the producer index; segments that
// run past the ring's end continue at its start.
constexpr size_t kSendBb = 64;
constexpr size_t kSegBytes = 16;
constexpr uint32_t kMaxDs = 255;

// Control segment (bytes 0-15).
//   0-3  opmod (8) | WQE index (16) | opcode (8)
//   4-7  QP number (24) | ds (8)
//   8    signature, 9-10 reserved
//   11   flags
//   12-15 immediate data (as it travels)
enum SendOpcode : uint8_t {
	kOpNop = 0x00,
	kOpRdmaWrite = 0x08,
	kOpRdmaWriteImm = 0x09,
	kOpSend = 0x0a,
	kOpSendImm = 0x0b,
	kOpRdmaRead = 0x10,
	kOpMmo = 0x2f, // memory-to-memory copy, opmod 1
};

enum CtrlFlags : uint8_t {
	kCtrlSolicited = 0x02,
	kCtrlCqUpdate = 0x08, // the WQE asks for a CQE
};

// Remote address segment: address (64) at 0, rkey (32) at 8, reserved.
// Data segment: byte count (32) at 0, key (32) at 4, address (64) at 8.
// Inline segment: a 32-bit header (byte count | kInlineFlag), then the data;
// the segment takes round_up(4 + count, 16) bytes.
constexpr uint32_t kInlineFlag = 0x80000000u;
// A data segment with this key ends a receive entry's scatter list early.
constexpr uint32_t kInvalidLkey = 0x100;

// Receive queue: entries of 16 x 2^n bytes, each a list of data segments.
constexpr size_t kRecvSegBytes = 16;

// QP doorbell record (8 bytes): word 0 receive counter, word 1 send
// counter (both the low 16 bits of a counter, big-endian 32-bit words).
constexpr size_t kDbrRecv = 0;
constexpr size_t kDbrSend = 4;
// Word 2 of the stand-in's QP record: the QP state as the card last set it
// (host order; ibv_qp_state numbering), for the verbs provider's checks.
constexpr size_t kDbrQpState = 8;
// Word 3 of the stand-in's QP and CQ records: non-zero once the process took
// a direct view, after which it may ring doorbells by plain stores alone.
constexpr size_t kDbrDirect = 12;

// CQ doorbell record: word 0 consumer index (24 bits), word 1 arm word.
constexpr size_t kDbrCqCi = 0;
constexpr size_t kDbrCqArm = 4;
// Word 2: the card sets kCqStatusOverrun when a CQ that does not ignore
// overruns lost a CQE (the CQ is in error from then on).
constexpr size_t kDbrCqStatus = 8;
constexpr uint32_t kCqStatusOverrun = 1;

// Arm word: sequence (2 bits) << 28 | command (4 bits) << 24 | consumer index.
constexpr uint32_t kArmSolicited = 1u << 24; // command 1: solicited completions only

// Doorbell page (4096 bytes): the CQ arm doorbell is the 64-bit register at
// 0x20 (arm word << 32 | CQ number, big-endian); the send doorbell register
// at 0x800 takes the first 8 bytes of the last WQE posted.
constexpr size_t kUarBytes = 4096;
constexpr size_t kUarCqArm = 0x20;
constexpr size_t kUarSendDb = 0x800;

// CQE (64 bytes; in a 128-byte slot the CQE is the second half).
constexpr size_t kCqeBytes = 64;
constexpr size_t kCqeInlineData = 0;   // up to 32 bytes of read data (op_own bit 2)
constexpr size_t kCqeRxHash = 12;     // network RQs: the steering hash (32 bits)
constexpr size_t kCqeRxHashType = 16; //   its type
constexpr size_t kCqeCsumOk = 28;     //   bit 2: the L4 checksum holds
constexpr size_t kCqeL4HdrType = 29;  //   bits 4-6: an L4 header is present
constexpr size_t kCqeImm = 36;         // immediate data, as it travelled
constexpr size_t kCqeFlags = 40;       // kCqeFlag*
constexpr size_t kCqeByteCount = 44;
constexpr size_t kCqeVendorSyndrome = 54;
constexpr size_t kCqeSyndrome = 55;
constexpr size_t kCqeOpQpn = 56;       // WQE opcode (8, requester CQEs) | QP number (24)
constexpr size_t kCqeWqeCounter = 60;  // 16 bits
constexpr size_t kCqeOpOwn = 63;       // opcode << 4 | inline bits | owner

enum CqeFlag : uint8_t {
	kCqeFlagSolicited = 0x01, // receive completions of solicited messages
};

enum OpOwn : uint8_t {
	kOwnerBit = 0x01,
	kInline32 = 0x04, // up to 32 bytes of data at the start of the CQE
	kInline64 = 0x08, // up to 64 bytes in the first half of a 128-byte slot
};

enum CqeOpcode : uint8_t {
	kCqeReq = 0,
	kCqeRespWrImm = 1,
	kCqeRespSend = 2,
	kCqeRespSendImm = 3,
	kCqeReqErr = 13,
	kCqeRespErr = 14,
	kCqeInvalid = 15,
};

// Error syndromes (byte 55 of error CQEs).
enum Syndrome : uint8_t {
	kSynLocalLength = 0x01,
	kSynLocalQpOp = 0x02,
	kSynLocalProtection = 0x04,
	kSynWrFlushed = 0x05,
	kSynMwBind = 0x06,
	kSynBadResponse = 0x10,
	kSynLocalAccess = 0x11,
	kSynRemoteInvalidRequest = 0x12,
	kSynRemoteAccess = 0x13,
	kSynRemoteOp = 0x14,
	kSynRetryExceeded = 0x15,
	kSynRnrRetryExceeded = 0x16,
	kSynRemoteAborted = 0x22,
};

inline uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

inline uint64_t be64(const uint8_t *p)
{
	return uint64_t(be32(p)) << 32 | be32(p + 4);
}

inline void put_be32(uint8_t *p, uint32_t v)
{
	p[0] = uint8_t(v >> 24);
	p[1] = uint8_t(v >> 16);
	p[2] = uint8_t(v >> 8);
	p[3] = uint8_t(v);
}

inline void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

inline void put_be64(uint8_t *p, uint64_t v)
{
	put_be32(p, uint32_t(v >> 32));
	put_be32(p + 4, uint32_t(v));
}

} // namespace qorsim::wqe
