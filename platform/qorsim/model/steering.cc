// Receive steering of the simulated card: frame parsing, the Toeplitz hash and
// the lowest-priority-first rule lookup.
#include "model/steering.h"

#include <algorithm>
#include <cstring>

namespace qorsim {

namespace {

constexpr uint16_t kEthVlan = 0x8100, kEthQinQ = 0x88a8, kEthIpv4 = 0x0800, kEthIpv6 = 0x86dd;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kEthHdr = 14;
constexpr size_t kMaxTags = 2;

uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

void read_ports(const uint8_t *frame, size_t len, size_t off, FrameHeaders &h)
{
	if (h.ip_protocol != kProtoTcp && h.ip_protocol != kProtoUdp)
		return;
	if (off > len || len - off < 4)
		return;
	h.sport = be16(frame + off);
	h.dport = be16(frame + off + 2);
	h.l4 = true;
}

} // namespace

std::optional<FrameHeaders> parse_frame(const uint8_t *frame, size_t len)
{
	if (!frame || len < kEthHdr)
		return std::nullopt;
	FrameHeaders h;
	memcpy(h.dmac, frame, 6);
	size_t off = 12;
	uint16_t type = be16(frame + off);
	off += 2;
	for (size_t tags = 0; (type == kEthVlan || type == kEthQinQ) && tags < kMaxTags; tags++) {
		if (len - off < 4)
			return h;
		if (!h.vlan) {
			h.vlan = true;
			h.first_vid = be16(frame + off) & 0xfff;
		}
		type = be16(frame + off + 2);
		off += 4;
	}
	if (type == kEthIpv4) {
		if (len - off < 20 || (frame[off] >> 4) != 4)
			return h;
		const size_t ihl = size_t(frame[off] & 0xf) * 4;
		if (ihl < 20 || len - off < ihl)
			return h;
		h.ip_version = 4;
		h.ip_protocol = frame[off + 9];
		memcpy(h.src_ip, frame + off + 12, 4);
		memcpy(h.dst_ip, frame + off + 16, 4);
		const bool first_fragment = (be16(frame + off + 6) & 0x1fff) == 0;
		if (first_fragment)
			read_ports(frame, len, off + ihl, h);
	} else if (type == kEthIpv6) {
		if (len - off < 40 || (frame[off] >> 4) != 6)
			return h;
		h.ip_version = 6;
		h.ip_protocol = frame[off + 6];
		memcpy(h.src_ip, frame + off + 8, 16);
		memcpy(h.dst_ip, frame + off + 24, 16);
		read_ports(frame, len, off + 40, h);
	}
	return h;
}

std::vector<uint8_t> match_buffer(const FrameHeaders &h)
{
	std::vector<uint8_t> b(match::kLen);
	const size_t n = b.size();
	bits_set(b.data(), n, match::kDmac47_16,
		 uint64_t(h.dmac[0]) << 24 | uint64_t(h.dmac[1]) << 16 | uint64_t(h.dmac[2]) << 8 | h.dmac[3]);
	bits_set(b.data(), n, match::kDmac15_0, uint64_t(h.dmac[4]) << 8 | h.dmac[5]);
	if (h.vlan)
		bits_set(b.data(), n, match::kFirstVid, h.first_vid);
	bits_set(b.data(), n, match::kIpVersion, h.ip_version);
	bits_set(b.data(), n, match::kIpProtocol, h.ip_protocol);
	if (h.l4 && h.ip_protocol == kProtoTcp) {
		bits_set(b.data(), n, match::kTcpSport, h.sport);
		bits_set(b.data(), n, match::kTcpDport, h.dport);
	} else if (h.l4) {
		bits_set(b.data(), n, match::kUdpSport, h.sport);
		bits_set(b.data(), n, match::kUdpDport, h.dport);
	}
	return b;
}

uint32_t toeplitz_hash(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len)
{
	auto key_byte = [&](size_t i) -> uint8_t { return i < key_len ? key[i] : 0; };
	uint32_t hash = 0;
	/* The 32-bit window over the key starts at its first bit and moves one
	 * bit per input bit. */
	uint32_t window = uint32_t(key_byte(0)) << 24 | uint32_t(key_byte(1)) << 16 | uint32_t(key_byte(2)) << 8 |
			  key_byte(3);
	for (size_t i = 0; i < len; i++) {
		const uint8_t next = key_byte(i + 4);
		for (int b = 7; b >= 0; b--) {
			if (data[i] & (1u << b))
				hash ^= window;
			window = window << 1 | ((next >> b) & 1u);
		}
	}
	return hash;
}

std::vector<uint8_t> hash_input(const FrameHeaders &h, const HashSelector &sel)
{
	std::vector<uint8_t> in;
	const uint8_t want_ip = sel.l3 ? 6 : 4;
	if (h.ip_version != want_ip)
		return in;
	const size_t alen = want_ip == 4 ? 4 : 16;
	if (sel.fields & 1)
		in.insert(in.end(), h.src_ip, h.src_ip + alen);
	if (sel.fields & 2)
		in.insert(in.end(), h.dst_ip, h.dst_ip + alen);
	const uint8_t want_l4 = sel.l4 ? kProtoUdp : kProtoTcp;
	if (h.l4 && h.ip_protocol == want_l4) {
		if (sel.fields & 4) {
			in.push_back(uint8_t(h.sport >> 8));
			in.push_back(uint8_t(h.sport));
		}
		if (sel.fields & 8) {
			in.push_back(uint8_t(h.dport >> 8));
			in.push_back(uint8_t(h.dport));
		}
	}
	return in;
}

uint32_t SteerTable::add_matcher(uint16_t priority, uint8_t criteria, const uint8_t *mask, size_t len)
{
	SteerMatcher m;
	m.priority = priority;
	m.criteria = criteria;
	m.mask.assign(match::kLen, 0);
	if (mask && (criteria & match::kCriteriaOuter))
		memcpy(m.mask.data(), mask, std::min(len, match::kLen));
	const uint32_t id = next_id_++;
	matchers_[id] = std::move(m);
	return id;
}

bool SteerTable::remove_matcher(uint32_t id)
{
	for (const auto &[rid, r] : rules_)
		if (r.matcher == id)
			return false;
	return matchers_.erase(id) == 1;
}

uint32_t SteerTable::add_rule(uint32_t matcher, const uint8_t *value, size_t len, uint32_t tir)
{
	if (!matchers_.count(matcher))
		return 0;
	SteerRule r;
	r.matcher = matcher;
	r.value.assign(match::kLen, 0);
	if (value)
		memcpy(r.value.data(), value, std::min(len, match::kLen));
	r.tir = tir;
	const uint32_t id = next_id_++;
	rules_[id] = std::move(r);
	return id;
}

bool SteerTable::remove_rule(uint32_t id)
{
	return rules_.erase(id) == 1;
}

std::optional<uint32_t> SteerTable::classify(const uint8_t *frame, size_t len) const
{
	const std::optional<FrameHeaders> h = parse_frame(frame, len);
	if (!h)
		return std::nullopt;
	const std::vector<uint8_t> fb = match_buffer(*h);
	const SteerRule *best = nullptr;
	uint16_t best_prio = 0;
	/* Lowest priority first; among equals, the rule made first. */
	for (const auto &[id, r] : rules_) {
		const SteerMatcher &m = matchers_.at(r.matcher);
		if (best && m.priority >= best_prio)
			continue;
		bool hit = true;
		for (size_t i = 0; i < match::kLen && hit; i++)
			hit = (fb[i] & m.mask[i]) == (r.value[i] & m.mask[i]);
		if (hit) {
			best = &r;
			best_prio = m.priority;
		}
	}
	if (!best)
		return std::nullopt;
	auto t = tirs_.find(best->tir);
	if (t == tirs_.end())
		return std::nullopt;
	const SteerTir &tir = t->second;
	if (!tir.indirect)
		return tir.rqn;
	if (tir.rqt.empty())
		return std::nullopt;
	const std::vector<uint8_t> in = hash_input(*h, tir.sel);
	const uint32_t hash = toeplitz_hash(tir.key, sizeof(tir.key), in.data(), in.size());
	return tir.rqt[hash % tir.rqt.size()];
}

} // namespace qorsim
