// The virtio-net header's offloads on the bytes of a frame (engines/virtio_net.h).
#include "engines/virtio_net.h"

#include <algorithm>

namespace qorsim {

namespace vnet {

namespace {

constexpr uint16_t kEthIpv4 = 0x0800, kEthIpv6 = 0x86dd, kEthVlan = 0x8100, kEthQinq = 0x88a8;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpCwr = 0x80;

uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

void put_be16(uint8_t *p, uint16_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}

uint32_t be32(const uint8_t *p)
{
	return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
	put_be16(p, uint16_t(v >> 16));
	put_be16(p + 2, uint16_t(v));
}

// Where a frame's layers begin, as far as they were found.
struct Layers {
	size_t l3 = 0;        // the IP header
	uint16_t ethertype = 0;
	size_t l4 = 0;        // the TCP or UDP header
	uint8_t proto = 0;
	size_t l3_end = 0;    // the end of the IP packet as its header says (within the frame)
};

// The Ethernet header with up to two VLAN tags; false for a short frame.
bool parse_l2(const uint8_t *f, size_t len, Layers &l)
{
	// The type field follows the two 6-byte MAC addresses, and each tag pushes it 4 bytes on: the
	// IP header starts at 14 untagged, 18 with one tag, 22 with two. A third tag's type is
	// returned as the ethertype, which parse_l3 refuses.
	size_t at = 12;
	for (int tags = 0;; tags++) {
		if (len < at + 2)
			return false;
		const uint16_t t = be16(f + at);
		if ((t == kEthVlan || t == kEthQinq) && tags < 2) {
			at += 4;
			continue;
		}
		l.ethertype = t;
		l.l3 = at + 2;
		return true;
	}
}

// The IP header (IPv4 without fragments, IPv6 without extension headers).
bool parse_l3(const uint8_t *f, size_t len, Layers &l)
{
	const uint8_t *ip = f + l.l3;
	if (l.ethertype == kEthIpv4) {
		if (len < l.l3 + 20 || (ip[0] >> 4) != 4)
			return false;
		// The header length counts 4-byte words: 5 means 20 bytes, 15 means 60 with options.
		const size_t ihl = size_t(ip[0] & 0xf) * 4;
		const size_t tot = be16(ip + 2);
		// A total below the header length would put l3_end before l4, and the callers' l3_end - l4
		// would wrap to a huge length.
		if (ihl < 20 || tot < ihl || len < l.l3 + tot)
			return false;
		// The mask leaves out the don't-fragment bit (0x4000), so a packet carrying just that one
		// passes.
		if ((be16(ip + 6) & 0x3fff) != 0) /* more fragments, or an offset */
			return false;
		l.proto = ip[9];
		l.l4 = l.l3 + ihl;
		// Taken from the header and not from `len`, so Ethernet padding after a short packet stays
		// out of the L4 checksum.
		l.l3_end = l.l3 + tot;
		return true;
	}
	if (l.ethertype == kEthIpv6) {
		if (len < l.l3 + 40 || (ip[0] >> 4) != 6)
			return false;
		const size_t plen = be16(ip + 4);
		if (len < l.l3 + 40 + plen)
			return false;
		// With an extension header this is that header's number, which the callers' TCP and UDP
		// tests turn away.
		l.proto = ip[6];
		l.l4 = l.l3 + 40;
		l.l3_end = l.l4 + plen;
		return true;
	}
	return false;
}

// The pseudo-header sum of an L4 segment of `l4_len` bytes.
uint32_t pseudo_sum(const uint8_t *f, const Layers &l, size_t l4_len)
{
	uint32_t sum = 0;
	// Source and destination addresses lie side by side: 8 bytes from offset 12 in IPv4, 32 bytes
	// from offset 8 in IPv6.
	if (l.ethertype == kEthIpv4)
		sum = csum_add(sum, f + l.l3 + 12, 8);
	else
		sum = csum_add(sum, f + l.l3 + 8, 32);
	sum += l.proto;
	sum += uint32_t(l4_len >> 16) + uint32_t(l4_len & 0xffff);
	return sum;
}

TxVerdict fill_csum(const NetHdr &h, uint8_t *pkt, size_t len)
{
	// Added as size_t, so two large 16-bit fields cannot wrap round to a small offset that passes
	// the check.
	const size_t start = h.csum_start, at = size_t(h.csum_start) + h.csum_offset;
	if (start >= len || at + 2 > len)
		return TxVerdict::BadCsum;
	/* The driver left the pseudo-header's sum in the field. */
	const uint16_t c = csum_fold(csum_add(0, pkt + start, len - start));
	put_be16(pkt + at, c);
	return TxVerdict::Sent;
}

TxVerdict segment(const NetHdr &h, const uint8_t *pkt, size_t len, FrameSink &sink, std::vector<uint8_t> &scratch)
{
	const uint8_t gso = h.gso_type & uint8_t(~kGsoEcn);
	Layers l;
	if (!parse_l2(pkt, len, l))
		return TxVerdict::Short;
	// The first test ties the GSO type to the ethertype for IPv4. For the IPv6 type, parse_l3
	// refuses whatever is not IPv6.
	if ((gso == kGsoTcpV4) != (l.ethertype == kEthIpv4) || !parse_l3(pkt, len, l) || l.proto != kProtoTcp)
		return TxVerdict::BadGso;
	// Bytes past the IP packet's end would otherwise be cut into segments as TCP payload.
	if (l.l3_end != len || len < l.l4 + 20)
		return TxVerdict::BadGso;
	const size_t doff = size_t(pkt[l.l4 + 12] >> 4) * 4;
	const size_t hdrs = l.l4 + doff;
	// A gso_size of 0 would give empty chunks and a loop that never ends. The last test bounds
	// each segment, since none holds more than the headers and gso_size bytes.
	if (doff < 20 || hdrs > len || h.gso_size == 0 || hdrs + h.gso_size > kFrameMax)
		return TxVerdict::BadGso;
	const size_t payload = len - hdrs;
	const uint32_t seq0 = be32(pkt + l.l4 + 4);
	const uint16_t id0 = l.ethertype == kEthIpv4 ? be16(pkt + l.l3 + 4) : 0;
	const uint8_t tcp_flags = pkt[l.l4 + 13];
	size_t off = 0;
	uint32_t i = 0;
	// The body runs at least once, so a packet without payload still gives one frame. With 3000
	// payload bytes and a gso_size of 1448 the chunks are 1448, 1448 and 104, at offsets 0, 1448
	// and 2896.
	do {
		const size_t chunk = std::min<size_t>(h.gso_size, payload - off);
		const bool first = off == 0, last = off + chunk == payload;
		// Headers are copied from the untouched packet each round, so one segment's edits do not
		// reach the next.
		scratch.assign(pkt, pkt + hdrs);
		scratch.insert(scratch.end(), pkt + hdrs + off, pkt + hdrs + off + chunk);
		// Taken after the insert, which may move the buffer.
		uint8_t *f = scratch.data();
		uint8_t *ip = f + l.l3, *tcp = f + l.l4;
		const size_t l4_len = doff + chunk;
		if (l.ethertype == kEthIpv4) {
			put_be16(ip + 2, uint16_t(l.l4 - l.l3 + l4_len));
			// Each segment gets the next IPv4 identification, wrapping at 65536.
			put_be16(ip + 4, uint16_t(id0 + i));
			// The sum runs over the checksum field too, so it must be 0 first.
			put_be16(ip + 10, 0);
			put_be16(ip + 10, csum_fold(csum_add(0, ip, l.l4 - l.l3)));
		} else {
			put_be16(ip + 4, uint16_t(l4_len));
		}
		put_be32(tcp + 4, uint32_t(seq0 + off));
		uint8_t fl = tcp_flags;
		// FIN and PSH stay on the last segment alone and CWR on the first. A lone segment is both
		// and keeps all three.
		if (!last)
			fl &= uint8_t(~(kTcpFin | kTcpPsh));
		if (!first)
			fl &= uint8_t(~kTcpCwr);
		tcp[13] = fl;
		put_be16(tcp + 16, 0);
		put_be16(tcp + 16, csum_fold(csum_add(pseudo_sum(f, l, l4_len), tcp, l4_len)));
		sink.emit(f, scratch.size());
		off += chunk;
		i++;
	} while (off < payload);
	return TxVerdict::Sent;
}

} // namespace

uint32_t csum_add(uint32_t sum, const uint8_t *p, size_t len)
{
	uint64_t s = sum;
	size_t i = 0;
	for (; i + 1 < len; i += 2)
		s += uint32_t(p[i] << 8 | p[i + 1]);
	// An odd last byte counts as the high half of a word padded with zero. When sums are chained,
	// each piece but the last must therefore have an even length.
	if (i < len)
		s += uint32_t(p[i] << 8);
	// Carries out of the low 32 bits are added back in, which keeps the one's-complement value.
	while (s >> 32)
		s = (s & 0xffffffff) + (s >> 32);
	return uint32_t(s);
}

uint16_t csum_fold(uint32_t sum)
{
	// For example 0x12345 folds to 0x2345 + 1 = 0x2346, and the result is 0xdcb9.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return uint16_t(~sum);
}

TxVerdict tx_frames(const NetHdr &h, uint8_t *pkt, size_t len, const TxOffloads &off, FrameSink &sink,
		    std::vector<uint8_t> &scratch)
{
	if (len < 14)
		return TxVerdict::Short;
	const uint8_t gso = h.gso_type & uint8_t(~kGsoEcn);
	if (gso != kGsoNone) {
		if (!((gso == kGsoTcpV4 && off.tso4) || (gso == kGsoTcpV6 && off.tso6)))
			return TxVerdict::BadGso;
		return segment(h, pkt, len, sink, scratch);
	}
	// Applies to unsegmented packets only; segment() bounds the frames it cuts by itself.
	if (len > kFrameMax)
		return TxVerdict::Long;
	if (h.flags & kHdrNeedsCsum) {
		if (!off.csum)
			return TxVerdict::BadCsum;
		if (TxVerdict v = fill_csum(h, pkt, len); v != TxVerdict::Sent)
			return v;
	}
	sink.emit(pkt, len);
	return TxVerdict::Sent;
}

bool hw_csum_fill(uint8_t *frame, size_t len, int &ip_version)
{
	ip_version = 0;
	Layers l;
	if (!parse_l2(frame, len, l) || !parse_l3(frame, len, l))
		return false;
	ip_version = l.ethertype == kEthIpv4 ? 4 : 6;
	if (l.ethertype == kEthIpv4) {
		put_be16(frame + l.l3 + 10, 0);
		put_be16(frame + l.l3 + 10, csum_fold(csum_add(0, frame + l.l3, l.l4 - l.l3)));
	}
	const size_t l4_len = l.l3_end - l.l4;
	// The checksum's offset within the L4 header, with 0 standing for neither protocol.
	const size_t field = l.proto == kProtoTcp ? 16 : l.proto == kProtoUdp ? 6 : 0;
	if (!field || l4_len < field + 2)
		return false;
	put_be16(frame + l.l4 + field, 0);
	uint16_t c = csum_fold(csum_add(pseudo_sum(frame, l, l4_len), frame + l.l4, l4_len));
	// In UDP a 0 means no checksum was computed, so a computed 0 goes out as 0xffff, its equal in
	// one's complement.
	if (l.proto == kProtoUdp && c == 0)
		c = 0xffff;
	put_be16(frame + l.l4 + field, c);
	return true;
}

bool rx_csum_valid(const uint8_t *frame, size_t len)
{
	Layers l;
	if (!parse_l2(frame, len, l) || !parse_l3(frame, len, l))
		return false;
	if (l.proto != kProtoTcp && l.proto != kProtoUdp)
		return false;
	// Summed with its own checksum in place, an intact header folds to 0xffff, whose complement is
	// 0. The L4 test at the end works the same way.
	if (l.ethertype == kEthIpv4 && csum_fold(csum_add(0, frame + l.l3, l.l4 - l.l3)) != 0)
		return false;
	const size_t l4_len = l.l3_end - l.l4;
	if (l4_len < (l.proto == kProtoTcp ? 20u : 8u))
		return false;
	if (l.proto == kProtoUdp && l.ethertype == kEthIpv4 && be16(frame + l.l4 + 6) == 0)
		return false;
	return csum_fold(csum_add(pseudo_sum(frame, l, l4_len), frame + l.l4, l4_len)) == 0;
}

} // namespace vnet

} // namespace qorsim
