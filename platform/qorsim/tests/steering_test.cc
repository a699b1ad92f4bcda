// The card's receive steering model: the Toeplitz hash against the published
// verification vectors (with a hash computed here from the definition), frame
// parsing, and the lowest-priority-first rule lookup onto RQs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "model/steering.h"

namespace {

using namespace qorsim;

// The verification key published with the Toeplitz hash definition.
constexpr uint8_t kKey[40] = {
	0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
	0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
	0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa,
};

// The definition: for every set input bit i (most significant first), XOR the
// 32 key bits starting at key bit i.
uint32_t reference_toeplitz(const uint8_t *key, size_t key_len, const std::vector<uint8_t> &in)
{
	// Bit 0 is the top bit of byte 0, and bits past the key's end read as zero. A 12-byte input
	// reaches key bit 95 + 31 = 126 at most, well within the 320 bits of kKey.
	auto key_bit = [&](size_t i) -> uint32_t {
		return i / 8 < key_len ? (key[i / 8] >> (7 - i % 8)) & 1u : 0u;
	};
	uint32_t h = 0;
	for (size_t i = 0; i < in.size() * 8; i++) {
		if (!((in[i / 8] >> (7 - i % 8)) & 1u))
			continue;
		// Collects key bits i to i + 31, most significant first. For i = 8 that is key bytes 1 to
		// 4.
		uint32_t w = 0;
		for (size_t j = 0; j < 32; j++)
			w = w << 1 | key_bit(i + j);
		h ^= w;
	}
	return h;
}

// Addresses are bytes in wire order and ports are plain numbers. ip_hash covers the two addresses,
// tcp_hash the addresses and ports.
struct Vector {
	uint8_t src[4];
	uint16_t sport;
	uint8_t dst[4];
	uint16_t dport;
	uint32_t ip_hash, tcp_hash;
};

// These double as sample flows for the later tests. The parse test and the port rule rely on the
// first entry's ports, 2794 and 1766, so changing it breaks them too.
constexpr Vector kVectors[] = {
	{{66, 9, 149, 187}, 2794, {161, 142, 100, 80}, 1766, 0x323e8fc2, 0x51ccc178},
	{{199, 92, 111, 2}, 14230, {65, 69, 140, 83}, 4739, 0xd718262a, 0xc626b0ea},
	{{24, 19, 198, 95}, 12898, {12, 22, 207, 184}, 38024, 0xd2d0a5de, 0x5c2b394a},
	{{38, 27, 205, 30}, 48228, {209, 142, 163, 6}, 2217, 0x82989176, 0xafc7327f},
	{{153, 39, 163, 191}, 44251, {202, 188, 127, 2}, 1303, 0x5d1809c5, 0x10e828a2},
};

class Toeplitz : public testing::TestWithParam<Vector> {};

// Hash input in the order source address, destination address, source port, destination port: 8
// bytes without ports, 12 with them. Ports go high byte first, so 2794 becomes 0x0a 0xea.
std::vector<uint8_t> tuple(const Vector &v, bool ports)
{
	std::vector<uint8_t> in(v.src, v.src + 4);
	in.insert(in.end(), v.dst, v.dst + 4);
	if (ports) {
		in.push_back(uint8_t(v.sport >> 8));
		in.push_back(uint8_t(v.sport));
		in.push_back(uint8_t(v.dport >> 8));
		in.push_back(uint8_t(v.dport));
	}
	return in;
}

TEST_P(Toeplitz, PublishedVectors)
{
	const Vector &v = GetParam();
	for (bool ports : {false, true}) {
		const std::vector<uint8_t> in = tuple(v, ports);
		const uint32_t want = ports ? v.tcp_hash : v.ip_hash;
		// The reference is checked against the published value as well, because the RSS test below
		// takes its expected queue from it.
		EXPECT_EQ(reference_toeplitz(kKey, sizeof(kKey), in), want);
		EXPECT_EQ(toeplitz_hash(kKey, sizeof(kKey), in.data(), in.size()), want);
	}
}

INSTANTIATE_TEST_SUITE_P(Ipv4, Toeplitz, testing::ValuesIn(kVectors));

// An Ethernet frame: destination MAC, optional VLAN, IPv4 with TCP or UDP ports.
std::vector<uint8_t> frame(const uint8_t dmac[6], int vid, uint8_t proto, const Vector &v)
{
	std::vector<uint8_t> f(dmac, dmac + 6);
	const uint8_t smac[6] = {2, 0, 0, 0, 0, 9};
	f.insert(f.end(), smac, smac + 6);
	if (vid >= 0) {
		f.insert(f.end(), {0x81, 0x00, uint8_t(vid >> 8), uint8_t(vid)});
	}
	f.insert(f.end(), {0x08, 0x00});
	const uint8_t ip[20] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, proto, 0, 0};
	// An index rather than a pointer, since the insert that follows may move the vector's storage.
	const size_t ip_at = f.size();
	f.insert(f.end(), ip, ip + 20);
	memcpy(&f[ip_at + 12], v.src, 4);
	memcpy(&f[ip_at + 16], v.dst, 4);
	f.insert(f.end(), {uint8_t(v.sport >> 8), uint8_t(v.sport), uint8_t(v.dport >> 8), uint8_t(v.dport)});
	// With the 4 port bytes this makes 20 bytes after the IP header, so the total length of 40 in
	// that header holds. The bytes are zero, as is the IP checksum.
	f.resize(f.size() + 16);
	return f;
}

constexpr uint8_t kDev[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t kOther[6] = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};

// Serves for masks and values alike. A field that isn't listed stays zero, which in a mask means
// it is not compared.
std::vector<uint8_t> buf_with(std::initializer_list<std::pair<BitField, uint64_t>> fields)
{
	std::vector<uint8_t> b(match::kLen);
	for (auto [f, v] : fields)
		bits_set(b.data(), b.size(), f, v);
	return b;
}

TEST(SteerParse, FieldsOfTaggedTcpFrame)
{
	const std::vector<uint8_t> f = frame(kDev, 42, 6, kVectors[0]);
	auto h = parse_frame(f.data(), f.size());
	ASSERT_TRUE(h);
	EXPECT_EQ(memcmp(h->dmac, kDev, 6), 0);
	EXPECT_TRUE(h->vlan);
	EXPECT_EQ(h->first_vid, 42);
	EXPECT_EQ(h->ip_version, 4);
	EXPECT_EQ(h->ip_protocol, 6);
	EXPECT_TRUE(h->l4);
	EXPECT_EQ(h->sport, 2794);
	EXPECT_EQ(h->dport, 1766);
	/* Every cut of the frame parses without reading beyond it. */
	for (size_t n = 0; n < f.size(); n++) {
		// Each cut gets a buffer of exactly n bytes, so that a memory checker can see a read past
		// its end.
		std::vector<uint8_t> cut(f.begin(), f.begin() + long(n));
		auto c = parse_frame(cut.data(), cut.size());
		// Fewer than 14 bytes can't hold the Ethernet header, so there is no result at all. Longer
		// cuts give a result, but ports may only be reported from 14 + 4 + 20 + 4 = 42 bytes on.
		EXPECT_EQ(c.has_value(), n >= 14) << n;
		if (c) {
			EXPECT_FALSE(c->l4 && n < 14 + 4 + 20 + 4) << n;
		}
	}
}

TEST(SteerTable, LowestPriorityWinsAndRssSpreadsByHash)
{
	SteerTable t;
	SteerTir rss;
	rss.indirect = true;
	rss.rqt = {101, 102, 103, 104};
	memcpy(rss.key, kKey, sizeof(kKey));
	rss.sel = {0, 0, 15};
	t.set_tir(1, rss);
	// A plain TIR to RQ 900 despite its name: nothing is discarded, and the number shows which
	// rule won.
	SteerTir drop;
	drop.rqn = 900;
	t.set_tir(2, drop);
	SteerTir port;
	port.rqn = 555;
	t.set_tir(3, port);

	// The MAC is split over two fields, its first four bytes and its last two, so matching all of
	// it takes both masks.
	const auto mac_mask = buf_with({{match::kDmac47_16, 0xffffffff}, {match::kDmac15_0, 0xffff}});
	const auto dev_value = buf_with({{match::kDmac47_16, 0x02112233}, {match::kDmac15_0, 0x4455}});
	const uint32_t m_mac = t.add_matcher(5, match::kCriteriaOuter, mac_mask.data(), mac_mask.size());
	ASSERT_NE(t.add_rule(m_mac, dev_value.data(), dev_value.size(), 1), 0u);

	for (const Vector &v : kVectors) {
		const std::vector<uint8_t> f = frame(kDev, -1, 6, v);
		auto rq = t.classify(f.data(), f.size());
		ASSERT_TRUE(rq);
		const uint32_t h = reference_toeplitz(kKey, sizeof(kKey), tuple(v, true));
		// The hash modulo the table size picks the queue. The first vector's 0x51ccc178 gives 0,
		// RQ 101; the second's 0xc626b0ea gives 2, RQ 103.
		EXPECT_EQ(*rq, rss.rqt[h % 4]);
	}
	const std::vector<uint8_t> other = frame(kOther, -1, 6, kVectors[0]);
	EXPECT_FALSE(t.classify(other.data(), other.size()));

	/* A drop rule on the group bit at priority 4 beats the MAC set (5) for
	 * multicast only; a port rule at 0 beats both. */
	const auto grp = buf_with({{match::kDmac47_16, 0x01000000}});
	const uint32_t m_drop = t.add_matcher(4, match::kCriteriaOuter, grp.data(), grp.size());
	ASSERT_NE(t.add_rule(m_drop, grp.data(), grp.size(), 2), 0u);
	const uint8_t mcast[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
	const std::vector<uint8_t> mf = frame(mcast, -1, 17, kVectors[1]);
	EXPECT_EQ(t.classify(mf.data(), mf.size()), 900u);
	const auto pmask = buf_with({{match::kIpVersion, 0xf}, {match::kIpProtocol, 0xff}, {match::kTcpDport, 0xffff}});
	const auto pval = buf_with({{match::kIpVersion, 4}, {match::kIpProtocol, 6}, {match::kTcpDport, 1766}});
	const uint32_t m_port = t.add_matcher(0, match::kCriteriaOuter, pmask.data(), pmask.size());
	const uint32_t r_port = t.add_rule(m_port, pval.data(), pval.size(), 3);
	// This frame satisfies both the MAC rule at 5 and the port rule at 0, so the answer depends on
	// priority alone.
	const std::vector<uint8_t> pf = frame(kDev, -1, 6, kVectors[0]);
	EXPECT_EQ(t.classify(pf.data(), pf.size()), 555u);
	// A matcher that still has a rule can't be removed. Once the rule and then the matcher are
	// gone, the frame falls back to the MAC rule and its RSS queues.
	EXPECT_FALSE(t.remove_matcher(m_port));
	EXPECT_TRUE(t.remove_rule(r_port));
	EXPECT_TRUE(t.remove_matcher(m_port));
	EXPECT_NE(t.classify(pf.data(), pf.size()), 555u);
}

TEST(SteerTable, CriteriaZeroMatchesEveryFrameAndVlanIsMatched)
{
	SteerTable t;
	SteerTir a, b;
	a.rqn = 7;
	b.rqn = 8;
	t.set_tir(1, a);
	t.set_tir(2, b);
	// The mask asks for MAC bytes, but with criteria 0 it is not applied: the rule has no value
	// and still takes the frame below.
	const auto any = buf_with({{match::kDmac47_16, 0xffffffff}});
	const uint32_t m_any = t.add_matcher(3, 0, any.data(), any.size());
	t.add_rule(m_any, nullptr, 0, 1);
	const auto vmask = buf_with({{match::kFirstVid, 0xfff}});
	// 4095 sets all twelve VID bits, so a field cut short would fail to match. The frame with VID
	// 5 misses this rule and goes on to the one at priority 3.
	const auto vval = buf_with({{match::kFirstVid, 4095}});
	const uint32_t m_vlan = t.add_matcher(2, match::kCriteriaOuter, vmask.data(), vmask.size());
	t.add_rule(m_vlan, vval.data(), vval.size(), 2);
	const std::vector<uint8_t> tagged = frame(kOther, 4095, 17, kVectors[2]);
	const std::vector<uint8_t> other_vlan = frame(kOther, 5, 17, kVectors[2]);
	EXPECT_EQ(t.classify(tagged.data(), tagged.size()), 8u);
	EXPECT_EQ(t.classify(other_vlan.data(), other_vlan.size()), 7u);
	// Too short for an Ethernet header, so not even the rule that takes every frame gets it.
	const uint8_t runt[10] = {};
	EXPECT_FALSE(t.classify(runt, sizeof(runt)));
}

// A symmetric TIR hashes both directions of a flow alike: the lower endpoint first.
TEST(SteerTir, SymmetricHashInputPutsTheLowerEndpointFirst)
{
	SteerTir tir;
	tir.sel = {0, 0, 15};
	tir.symmetric = true;
	for (const Vector &v : kVectors) {
		// The same flow seen from the other end: each address keeps its port, and the two pairs
		// swap places.
		Vector back = v;
		memcpy(back.src, v.dst, 4);
		memcpy(back.dst, v.src, 4);
		back.sport = v.dport;
		back.dport = v.sport;
		const std::vector<uint8_t> f = frame(kDev, -1, 6, v), b = frame(kDev, -1, 6, back);
		auto hf = parse_frame(f.data(), f.size()), hb = parse_frame(b.data(), b.size());
		ASSERT_TRUE(hf && hb);
		// Endpoints are ordered by their address bytes. In the first vector 66 is below 161, so v
		// is already in order; in the second 199 is above 65, so the reversed flow gives the
		// expected input.
		const bool lower_first = memcmp(v.src, v.dst, 4) < 0;
		EXPECT_EQ(tir_hash_input(*hf, tir), tuple(lower_first ? v : back, true));
		EXPECT_EQ(tir_hash_input(*hb, tir), tir_hash_input(*hf, tir));
		// Without the flag the input must keep the frame's own order. The flag is set again
		// because the next vector needs it.
		tir.symmetric = false;
		EXPECT_EQ(tir_hash_input(*hf, tir), tuple(v, true));
		tir.symmetric = true;
	}
}

// The card's direct-rule objects: each session's own, parents kept while
// they have children, a session's objects dropped newest first at its end.
TEST(Steering, ObjectsBelongToTheirSessionAndKeepTheirParents)
{
	Steering st;
	uint64_t dom = 0, tbl = 0, m = 0, r = 0, other = 0;
	ASSERT_EQ(st.domain_create(1, "qor5_0", dom), 0);
	EXPECT_EQ(st.table_create(1, dom, 1, tbl), -EOPNOTSUPP);
	// Session 2 can't build on session 1's domain; an object of another session is answered with
	// -EINVAL.
	EXPECT_EQ(st.table_create(2, dom, 0, tbl), -EINVAL);
	ASSERT_EQ(st.table_create(1, dom, 0, tbl), 0);
	const auto mac_mask = buf_with({{match::kDmac47_16, 0xffffffff}, {match::kDmac15_0, 0xffff}});
	const auto dev = buf_with({{match::kDmac47_16, 0x02112233}, {match::kDmac15_0, 0x4455}});
	EXPECT_EQ(st.matcher_create(1, tbl, 5, 2, mac_mask.data(), mac_mask.size(), m), -EOPNOTSUPP);
	ASSERT_EQ(st.matcher_create(1, tbl, 5, match::kCriteriaOuter, mac_mask.data(), mac_mask.size(), m), 0);
	EXPECT_EQ(st.rule_create(2, m, dev.data(), dev.size(), 77, r), -EINVAL);
	// The TIR is only a number here. It is looked up when a frame arrives, through the callback
	// given to receive.
	ASSERT_EQ(st.rule_create(1, m, dev.data(), dev.size(), 77, r), 0);
	ASSERT_NE(st.matcher_device(1, m), nullptr);
	EXPECT_EQ(*st.matcher_device(1, m), "qor5_0");
	EXPECT_EQ(st.matcher_device(2, m), nullptr);

	EXPECT_EQ(st.domain_destroy(1, dom), -EBUSY);
	EXPECT_EQ(st.table_destroy(1, tbl), -EBUSY);
	EXPECT_EQ(st.matcher_destroy(1, m), -EBUSY);
	EXPECT_EQ(st.rule_destroy(2, r), -EINVAL);

	SteerTir direct;
	direct.rqn = 0x321;
	auto resolve = [&](uint32_t tirn) -> std::optional<SteerTir> {
		if (tirn == 77)
			return direct;
		return std::nullopt;
	};
	const std::vector<uint8_t> f = frame(kDev, -1, 6, kVectors[0]);
	EXPECT_EQ(st.receive("qor5_0", f.data(), f.size(), resolve), 0x321u);
	EXPECT_EQ(st.receive("qor5_1", f.data(), f.size(), resolve), std::nullopt);
	// Only the frame that landed counts; the one on qor5_1 matched nothing.
	EXPECT_EQ(st.arrivals(0x321), 1u);
	/* A TIR that is gone takes nothing. */
	direct.rqn = 0;
	EXPECT_EQ(st.receive("qor5_0", f.data(), f.size(), [](uint32_t) { return std::optional<SteerTir>(); }),
		  std::nullopt);
	EXPECT_EQ(st.arrivals(0x321), 1u);

	/* Another session's domain survives the first session's end. */
	ASSERT_EQ(st.domain_create(2, "qor5_0", other), 0);
	// Domain, table, matcher and rule make 4. The refused creations above left nothing behind, and
	// session 2's domain counts for session 2 alone.
	EXPECT_EQ(st.objects(1), 4u);
	// Ending a session removes parents and children together, where the single destroys above
	// answered -EBUSY.
	st.release_session(1);
	EXPECT_EQ(st.objects(1), 0u);
	EXPECT_EQ(st.objects(2), 1u);
	EXPECT_EQ(st.receive("qor5_0", f.data(), f.size(), resolve), std::nullopt);
	EXPECT_EQ(st.domain_destroy(2, other), 0);
	EXPECT_EQ(st.objects(2), 0u);
}

} // namespace
