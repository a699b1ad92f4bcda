// What the card's Ethernet-frame virtio queues make of the bytes a host's
// virtio-net driver gives them, apart from any ring: walking one split-ring
// descriptor chain, the 12-byte virtio-net header, the transmit offloads
// (checksum from csum_start, TCP segmentation of IPv4 and IPv6 frames) and
// the receive checksum check. Everything here reads host-given bytes and
// lengths: every index, length and offset is checked before it is used.
// The engine (engines/virtq_eth.cc) and the fuzz target use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qorsim {

namespace vnet {

// Descriptor flags (split ring).
constexpr uint16_t kDescNext = 1, kDescWrite = 2, kDescIndirect = 4;

struct Desc {
	uint64_t addr;
	uint32_t len;
	uint16_t flags;
	uint16_t next;
};
static_assert(sizeof(Desc) == 16);

// The virtio-net header as a modern (VERSION_1) or merged-buffer driver lays
// it out: 12 bytes, little-endian.
struct NetHdr {
	uint8_t flags;
	uint8_t gso_type;
	uint16_t hdr_len;
	uint16_t gso_size;
	uint16_t csum_start;
	uint16_t csum_offset;
	uint16_t num_buffers;
};
static_assert(sizeof(NetHdr) == 12);
static_assert(offsetof(NetHdr, csum_start) == 6 && offsetof(NetHdr, num_buffers) == 10);

constexpr uint8_t kHdrNeedsCsum = 1, kHdrDataValid = 2;
constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4, kGsoEcn = 0x80;

// The longest frame the wire carries (no preamble, no FCS).
constexpr size_t kFrameMax = 9216;
// The most a transmit chain may hold: the header and a 64 KiB segmentation
// frame with its headers.
constexpr uint64_t kTxChainMax = sizeof(NetHdr) + 65536 + 256;

enum class ChainError : uint8_t {
	None,
	BadIndex,  // a head or next index outside the ring
	TooLong,   // more descriptors than the ring holds (a loop)
	Indirect,  // an indirect descriptor (the feature is not offered)
	Direction, // a device-writable descriptor in a transmit chain, or a readable one in a receive chain
	TooLarge,  // more bytes than `max_bytes`
	Read,      // the descriptor table cannot be read
};

// Walks the split-ring chain from `head` in a ring of `size` descriptors,
// `read(index, desc)` giving each descriptor (false: unreadable). The
// descriptors go to `out` (cleared first), their byte count to `total`.
// Bounded by the ring size whatever the descriptors say.
template <class ReadDesc>
ChainError walk_split_chain(uint16_t head, uint16_t size, bool device_writes, uint64_t max_bytes, ReadDesc &&read,
			    std::vector<Desc> &out, uint64_t &total)
{
	out.clear();
	total = 0;
	if (head >= size)
		return ChainError::BadIndex;
	uint16_t idx = head;
	for (uint32_t n = 0;; n++) {
		if (n >= size)
			return ChainError::TooLong;
		Desc d{};
		if (!read(idx, d))
			return ChainError::Read;
		if (d.flags & kDescIndirect)
			return ChainError::Indirect;
		if (bool(d.flags & kDescWrite) != device_writes)
			return ChainError::Direction;
		total += d.len;
		if (total > max_bytes)
			return ChainError::TooLarge;
		out.push_back(d);
		if (!(d.flags & kDescNext))
			return ChainError::None;
		if (d.next >= size)
			return ChainError::BadIndex;
		idx = d.next;
	}
}

// What a queue's object allows on transmit.
struct TxOffloads {
	bool csum = false, tso4 = false, tso6 = false;
};

enum class TxVerdict : uint8_t {
	Sent,       // every frame went to `emit`
	Short,      // shorter than an Ethernet header
	Long,       // longer than the wire carries, not segmented
	BadCsum,    // a checksum the object does not offer, or one outside the frame
	BadGso,     // a segmentation the object does not offer, or a frame it cannot segment
};

// One's-complement sum of `len` bytes (big-endian 16-bit words) added to `sum`.
uint32_t csum_add(uint32_t sum, const uint8_t *p, size_t len);
// The folded, complemented checksum of a sum.
uint16_t csum_fold(uint32_t sum);

// Makes the frames a transmit chain's bytes (header, then the packet) stand
// for, as the object's offloads say: the packet as it is, or with its
// checksum filled in (NEEDS_CSUM), or cut into TCP segments of `gso_size`
// payload bytes with their IP and TCP headers and checksums made anew.
// `pkt` may be changed (the checksum is written in place). Each frame goes to
// `emit(const uint8_t *, size_t)`; `scratch` holds segments.
class FrameSink {
public:
	virtual ~FrameSink() = default;
	virtual void emit(const uint8_t *frame, size_t len) = 0;
};
TxVerdict tx_frames(const NetHdr &h, uint8_t *pkt, size_t len, const TxOffloads &off, FrameSink &sink,
		    std::vector<uint8_t> &scratch);

// A send queue's checksum offload: the IPv4 header checksum and the TCP or
// UDP checksum (pseudo-header included) computed anew in place. False when
// the frame holds no TCP or UDP over IPv4 or IPv6 (then only an IPv4
// header's checksum was filled). `ip_version`: 4, 6 or 0 (no IP found).
bool hw_csum_fill(uint8_t *frame, size_t len, int &ip_version);

// True when the frame is TCP or UDP over IPv4 or IPv6 (no IPv6 extension
// headers, not a fragment) and its IP header and L4 checksums hold (a UDP
// checksum of 0 over IPv4 is not a checksum that holds).
bool rx_csum_valid(const uint8_t *frame, size_t len);

} // namespace vnet

} // namespace qorsim
