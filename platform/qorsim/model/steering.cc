// Receive steering of the simulated card: frame parsing, the Toeplitz hash and
// the lowest-priority-first rule lookup.
#include "model/steering.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qorsim {

namespace {

constexpr uint16_t kEthVlan = 0x8100, kEthQinQ = 0x88a8, kEthIpv4 = 0x0800, kEthIpv6 = 0x86dd;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr size_t kEthHdr = 14;
// After two tags the type may still be a tag; it then matches neither IP branch and the frame
// keeps only its MAC and outer VLAN.
constexpr size_t kMaxTags = 2;

uint16_t be16(const uint8_t *p)
{
	return uint16_t(p[0] << 8 | p[1]);
}

// Sets the ports and l4 together or not at all, so l4 implies TCP or UDP with both ports inside
// the frame.
void read_ports(const uint8_t *frame, size_t len, size_t off, FrameHeaders &h)
{
	if (h.ip_protocol != kProtoTcp && h.ip_protocol != kProtoUdp)
		return;
	// The offset is tested first because len - off is unsigned and would wrap.
	if (off > len || len - off < 4)
		return;
	h.sport = be16(frame + off);
	h.dport = be16(frame + off + 2);
	h.l4 = true;
}

} // namespace

// Fails only for a null frame or one shorter than an Ethernet header. Anything cut short later
// returns the fields read so far, so such a frame can still match on its MAC or VLAN.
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
		// The offset never passes len: it starts at 14, already checked, and moves by 4 only after
		// this test. The subtraction therefore cannot wrap here or in the IP branches.
		if (len - off < 4)
			return h;
		// Only the outermost tag gives the VLAN number. The mask drops the four upper bits: 0x6005
		// is VLAN 5.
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
		// The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24. Fewer than 20 is
		// malformed, and the IP fields are then left unset.
		const size_t ihl = size_t(frame[off] & 0xf) * 4;
		if (ihl < 20 || len - off < ihl)
			return h;
		h.ip_version = 4;
		h.ip_protocol = frame[off + 9];
		memcpy(h.src_ip, frame + off + 12, 4);
		memcpy(h.dst_ip, frame + off + 16, 4);
		// The low 13 bits are the fragment offset. 0x2000 has offset 0 and is a first fragment; in
		// later ones payload sits where the ports would be.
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
		// Extension headers are not walked: a frame that has one keeps that header's number as its
		// protocol and gets no ports.
		read_ports(frame, len, off + 40, h);
	}
	return h;
}

// Writes the headers in the layout that masks and rule values use, so classify can compare byte by
// byte. Absent fields stay zero, and a rule asking for a nonzero port misses a frame without
// ports.
std::vector<uint8_t> match_buffer(const FrameHeaders &h)
{
	std::vector<uint8_t> b(match::kLen);
	const size_t n = b.size();
	// The MAC is split into its first four and last two bytes: 01:02:03:04:05:06 becomes
	// 0x01020304 and 0x0506.
	bits_set(b.data(), n, match::kDmac47_16,
		 uint64_t(h.dmac[0]) << 24 | uint64_t(h.dmac[1]) << 16 | uint64_t(h.dmac[2]) << 8 | h.dmac[3]);
	bits_set(b.data(), n, match::kDmac15_0, uint64_t(h.dmac[4]) << 8 | h.dmac[5]);
	if (h.vlan)
		bits_set(b.data(), n, match::kFirstVid, h.first_vid);
	bits_set(b.data(), n, match::kIpVersion, h.ip_version);
	bits_set(b.data(), n, match::kIpProtocol, h.ip_protocol);
	// TCP and UDP ports have fields of their own, so a rule on a TCP port cannot hit a UDP frame
	// with the same number.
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
	// A key too short for the data is continued with zero bits instead of being read past its end.
	auto key_byte = [&](size_t i) -> uint8_t { return i < key_len ? key[i] : 0; };
	uint32_t hash = 0;
	/* The 32-bit window over the key starts at its first bit and moves one
	 * bit per input bit. */
	uint32_t window = uint32_t(key_byte(0)) << 24 | uint32_t(key_byte(1)) << 16 | uint32_t(key_byte(2)) << 8 |
			  key_byte(3);
	for (size_t i = 0; i < len; i++) {
		// At the start of byte i the window holds key bytes i to i+3, and this byte supplies the
		// next eight bits. With key 80 00 00 01 80, data 0x80 hashes to 0x80000001, and data 0x40
		// to the window one bit on, 0x00000003.
		const uint8_t next = key_byte(i + 4);
		for (int b = 7; b >= 0; b--) {
			if (data[i] & (1u << b))
				hash ^= window;
			window = window << 1 | ((next >> b) & 1u);
		}
	}
	return hash;
}

// Joins the selected fields in fixed order: source address, destination address, source port,
// destination port, each in network byte order. All four bits set give 12 bytes for IPv4 and 36
// for IPv6. A frame of the other IP version gives an empty input.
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
	// A frame of the other protocol, or without ports, is still hashed by its addresses: 8 bytes
	// for IPv4 when both are selected.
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
	// Zero mask bits match anything, so a short mask is padded with them, and a matcher without
	// the outer criterion accepts every parsed frame.
	m.mask.assign(match::kLen, 0);
	if (mask && (criteria & match::kCriteriaOuter))
		memcpy(m.mask.data(), mask, std::min(len, match::kLen));
	const uint32_t id = next_id_++;
	matchers_[id] = std::move(m);
	return id;
}

bool SteerTable::remove_matcher(uint32_t id)
{
	// A matcher with rules must stay, because classify looks it up with at, which would throw for
	// an orphaned rule.
	for (const auto &[rid, r] : rules_)
		if (r.matcher == id)
			return false;
	return matchers_.erase(id) == 1;
}

uint32_t SteerTable::add_rule(uint32_t matcher, const uint8_t *value, size_t len, uint32_t tir)
{
	// 0 is the failure value, which rule_create turns into -EINVAL.
	if (!matchers_.count(matcher))
		return 0;
	SteerRule r;
	r.matcher = matcher;
	r.value.assign(match::kLen, 0);
	if (value)
		memcpy(r.value.data(), value, std::min(len, match::kLen));
	r.tir = tir;
	// Ids grow with each call; classify needs to meet older rules first to settle equal
	// priorities.
	const uint32_t id = next_id_++;
	rules_[id] = std::move(r);
	return id;
}

bool SteerTable::remove_rule(uint32_t id)
{
	return rules_.erase(id) == 1;
}

// For a symmetric TIR the endpoints are put in order, so both directions of a connection give the
// same input and reach the same queue. The lower address goes first, and the ports decide between
// equal addresses.
std::vector<uint8_t> tir_hash_input(const FrameHeaders &h, const SteerTir &tir)
{
	if (!tir.symmetric)
		return hash_input(h, tir.sel);
	const size_t alen = h.ip_version == 6 ? 16 : 4;
	const int c = memcmp(h.src_ip, h.dst_ip, alen);
	if (c < 0 || (c == 0 && h.sport <= h.dport))
		return hash_input(h, tir.sel);
	FrameHeaders sw = h;
	// Ports move together with their addresses. If A is below B, a frame from B port 80 to A port
	// 5000 is hashed as A port 5000 to B port 80.
	memcpy(sw.src_ip, h.dst_ip, sizeof(sw.src_ip));
	memcpy(sw.dst_ip, h.src_ip, sizeof(sw.dst_ip));
	sw.sport = h.dport;
	sw.dport = h.sport;
	return hash_input(sw, tir.sel);
}

std::optional<uint32_t> SteerTable::classify(const uint8_t *frame, size_t len) const
{
	// This form resolves TIRs from the table's own set; an unknown number steers the frame
	// nowhere.
	return classify(frame, len, [this](uint32_t id) -> std::optional<SteerTir> {
		auto t = tirs_.find(id);
		if (t == tirs_.end())
			return std::nullopt;
		return t->second;
	});
}

std::optional<uint32_t> SteerTable::classify(const uint8_t *frame, size_t len, const TirResolver &resolve,
					     SteerHash *hash_out) const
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
		// An equal priority does not replace the earlier find: of rules with priorities 5, 3 and
		// 3, the second wins.
		if (best && m.priority >= best_prio)
			continue;
		bool hit = true;
		// Both sides are masked, so value bits outside the mask cannot cause a miss. With mask
		// 0xf0, value 0x45 and frame byte 0x4a both become 0x40 and agree.
		for (size_t i = 0; i < match::kLen && hit; i++)
			hit = (fb[i] & m.mask[i]) == (r.value[i] & m.mask[i]);
		if (hit) {
			best = &r;
			best_prio = m.priority;
		}
	}
	if (!best)
		return std::nullopt;
	// Only the winning rule's TIR is tried; if it does not resolve, no lower-ranked rule of this
	// table is consulted.
	const std::optional<SteerTir> t = resolve(best->tir);
	if (!t)
		return std::nullopt;
	const SteerTir &tir = *t;
	// This and the other returns before the hash leave hash_out untouched, so the caller must set
	// its default beforehand.
	if (!tir.indirect)
		return tir.rqn;
	// An empty table would make the modulo at the end divide by zero.
	if (tir.rqt.empty())
		return std::nullopt;
	if (!tir.toeplitz)
		return tir.rqt[0];
	const std::vector<uint8_t> in = tir_hash_input(*h, tir);
	const uint32_t hash = toeplitz_hash(tir.key, sizeof(tir.key), in.data(), in.size());
	if (hash_out) {
		hash_out->value = hash;
		/* Ports count when the frame carries the protocol the TIR hashes. */
		const uint8_t want = tir.sel.l4 == 0 ? kProtoTcp : kProtoUdp;
		// 12 covers the two port bits, 4 and 8, of the selector.
		const bool ports = h->l4 && (tir.sel.fields & 12u) && h->ip_protocol == want;
		const bool ip = !in.empty();
		// The low nibble tells the IP version and the high one the protocol, if ports count: IPv4
		// with TCP ports gives 0x55, IPv6 with UDP ports 0xaa, IPv4 by addresses alone 0x05. An
		// empty input gives 0.
		hash_out->type = !ip ? 0
				     : uint8_t((h->ip_version == 4 ? 0x05 : 0x0a) |
					       (!ports ? 0 : want == kProtoTcp ? 0x50 : 0xa0));
	}
	// Hash 10 over 4 entries picks entry 2; an empty input hashes to 0 and picks entry 0.
	return tir.rqt[hash % tir.rqt.size()];
}

// --- The card's direct-rule objects ----------------------------------------

int Steering::domain_create(uint32_t session, const std::string &device, uint64_t &out)
{
	// All four kinds of object draw handles from one counter, so a handle is in one map only;
	// release_session relies on this to tell the kinds apart.
	out = next_++;
	domains_[out] = Domain{session, device};
	order_.push_back(out);
	return 0;
}

void Steering::forget(uint64_t h)
{
	// Must accompany every erase from the maps: a handle left in the order would make the lookups
	// in release_session throw.
	order_.erase(std::remove(order_.begin(), order_.end(), h), order_.end());
}

int Steering::domain_destroy(uint32_t session, uint64_t h)
{
	auto d = domains_.find(h);
	// Another session's handle gets the same answer as an unknown one.
	if (d == domains_.end() || d->second.session != session)
		return -EINVAL;
	for (const auto &[th, t] : tables_)
		if (t.domain == h)
			return -EBUSY;
	domains_.erase(d);
	forget(h);
	return 0;
}

int Steering::table_create(uint32_t session, uint64_t domain, uint32_t level, uint64_t &out)
{
	auto d = domains_.find(domain);
	if (d == domains_.end() || d->second.session != session)
		return -EINVAL;
	/* One level: the root table that frames enter. */
	if (level != 0)
		return -EOPNOTSUPP;
	out = next_++;
	tables_[out] = Table{session, domain, SteerTable{}};
	order_.push_back(out);
	return 0;
}

int Steering::table_destroy(uint32_t session, uint64_t h)
{
	auto t = tables_.find(h);
	if (t == tables_.end() || t->second.session != session)
		return -EINVAL;
	// Counting matchers is enough, as a matcher cannot go while it has rules.
	if (t->second.t.matchers() != 0)
		return -EBUSY;
	tables_.erase(t);
	forget(h);
	return 0;
}

int Steering::matcher_create(uint32_t session, uint64_t table, uint16_t priority, uint8_t criteria,
			     const uint8_t *mask, size_t len, uint64_t &out)
{
	auto t = tables_.find(table);
	if (t == tables_.end() || t->second.session != session)
		return -EINVAL;
	/* Only the outer headers are matched. */
	if (criteria & ~match::kCriteriaOuter)
		return -EOPNOTSUPP;
	// The matcher has two numbers: this id inside its table and the handle the session gets. Rules
	// are made the same way.
	const uint32_t id = t->second.t.add_matcher(priority, criteria, mask, len);
	out = next_++;
	matchers_[out] = Matcher{session, table, id};
	order_.push_back(out);
	return 0;
}

int Steering::matcher_destroy(uint32_t session, uint64_t h)
{
	auto m = matchers_.find(h);
	if (m == matchers_.end() || m->second.session != session)
		return -EINVAL;
	// The lookup finds its table because a table with matchers refuses to be destroyed. A refusal
	// here means rules remain.
	if (!tables_.at(m->second.table).t.remove_matcher(m->second.id))
		return -EBUSY;
	matchers_.erase(m);
	forget(h);
	return 0;
}

int Steering::rule_create(uint32_t session, uint64_t matcher, const uint8_t *value, size_t len, uint32_t tirn,
			  uint64_t &out)
{
	auto m = matchers_.find(matcher);
	if (m == matchers_.end() || m->second.session != session)
		return -EINVAL;
	// The TIR number is stored without a check and resolved only when a frame hits the rule.
	const uint32_t id = tables_.at(m->second.table).t.add_rule(m->second.id, value, len, tirn);
	if (id == 0)
		return -EINVAL;
	out = next_++;
	rules_[out] = Rule{session, matcher, id};
	order_.push_back(out);
	return 0;
}

int Steering::rule_destroy(uint32_t session, uint64_t h)
{
	auto r = rules_.find(h);
	if (r == rules_.end() || r->second.session != session)
		return -EINVAL;
	const Matcher &m = matchers_.at(r->second.matcher);
	tables_.at(m.table).t.remove_rule(r->second.id);
	rules_.erase(r);
	forget(h);
	return 0;
}

const std::string *Steering::matcher_device(uint32_t session, uint64_t matcher) const
{
	auto m = matchers_.find(matcher);
	if (m == matchers_.end() || m->second.session != session)
		return nullptr;
	// Points into the domain's entry, so it is valid only until that domain is destroyed.
	return &domains_.at(tables_.at(m->second.table).domain).device;
}

void Steering::release_session(uint32_t session)
{
	// The handles are collected first because the destroy calls below remove elements from order_,
	// which would break a walk over it.
	std::vector<uint64_t> mine;
	for (uint64_t h : order_) {
		const uint32_t owner = rules_.count(h)      ? rules_.at(h).session
				       : matchers_.count(h) ? matchers_.at(h).session
				       : tables_.count(h)   ? tables_.at(h).session
							    : domains_.at(h).session;
		if (owner == session)
			mine.push_back(h);
	}
	/* Children were made after their parents: newest first empties each
	 * parent before it goes. */
	for (auto it = mine.rbegin(); it != mine.rend(); ++it) {
		if (rules_.count(*it))
			rule_destroy(session, *it);
		else if (matchers_.count(*it))
			matcher_destroy(session, *it);
		else if (tables_.count(*it))
			table_destroy(session, *it);
		else
			domain_destroy(session, *it);
	}
}

size_t Steering::objects(uint32_t session) const
{
	size_t n = 0;
	for (const auto &[h, d] : domains_)
		n += d.session == session;
	for (const auto &[h, t] : tables_)
		n += t.session == session;
	for (const auto &[h, m] : matchers_)
		n += m.session == session;
	for (const auto &[h, r] : rules_)
		n += r.session == session;
	return n;
}

// Counts by device across sessions, following each object up through its parents to the domain
// that names the device.
Steering::Census Steering::census(const std::string &device) const
{
	auto domain_on = [&](uint64_t d) {
		auto it = domains_.find(d);
		return it != domains_.end() && it->second.device == device;
	};
	auto table_on = [&](uint64_t t) {
		auto it = tables_.find(t);
		return it != tables_.end() && domain_on(it->second.domain);
	};
	auto matcher_on = [&](uint64_t m) {
		auto it = matchers_.find(m);
		return it != matchers_.end() && table_on(it->second.table);
	};
	Census c;
	for (const auto &[h, d] : domains_)
		c.domains += domain_on(h);
	for (const auto &[h, t] : tables_)
		c.tables += table_on(h);
	for (const auto &[h, m] : matchers_)
		c.matchers += matcher_on(h);
	for (const auto &[h, r] : rules_)
		c.rules += matcher_on(r.matcher);
	return c;
}

std::optional<uint32_t> Steering::receive(const std::string &device, const uint8_t *frame, size_t len,
					  const TirResolver &resolve, SteerHash *hash)
{
	// Tables are tried in the order they were made. One that matches but yields no queue, for
	// instance through an unresolved TIR, does not stop the search.
	for (const uint64_t h : order_) {
		auto t = tables_.find(h);
		if (t == tables_.end() || domains_.at(t->second.domain).device != device)
			continue;
		if (std::optional<uint32_t> rqn = t->second.t.classify(frame, len, resolve, hash)) {
			// Only frames given a queue are counted, and a queue's count starts from zero at its
			// first frame.
			arrivals_[*rqn]++;
			return rqn;
		}
	}
	return std::nullopt;
}

uint64_t Steering::arrivals(uint32_t rqn) const
{
	auto it = arrivals_.find(rqn);
	return it == arrivals_.end() ? 0 : it->second;
}

} // namespace qorsim
