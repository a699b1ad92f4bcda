// The card's receive steering: flow tables of matchers (a mask over the outer
// headers and a priority) holding rules that forward to a TIR; a TIR sends to
// one RQ (direct) or through an RQ table, indexed by a Toeplitz hash of the
// fields its selector names. A frame is parsed once into the match layout and
// tried against the matchers lowest priority first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qorsim/bits.h"

namespace qorsim {

// Match parameters: the outer layer-2-to-4 header fields, big-endian.
namespace match {
constexpr size_t kLen = 512;
constexpr BitField kDmac47_16{64, 32};
constexpr BitField kDmac15_0{96, 16};
constexpr BitField kFirstVid{116, 12};
constexpr BitField kIpProtocol{128, 8};
constexpr BitField kIpVersion{147, 4};
constexpr BitField kTcpSport{160, 16};
constexpr BitField kTcpDport{176, 16};
constexpr BitField kUdpSport{224, 16};
constexpr BitField kUdpDport{240, 16};
constexpr uint8_t kCriteriaOuter = 1;
} // namespace match

// The outer headers of a frame as the classifier reads them.
struct FrameHeaders {
	uint8_t dmac[6] = {};
	bool vlan = false;
	uint16_t first_vid = 0;
	uint8_t ip_version = 0; // 0: not IP
	uint8_t ip_protocol = 0;
	uint8_t src_ip[16] = {}, dst_ip[16] = {}; // IPv4 in the first four bytes
	bool l4 = false;                          // ports read (TCP or UDP, first fragment)
	uint16_t sport = 0, dport = 0;
};

// Parses a frame (no preamble, no FCS); a frame shorter than an Ethernet
// header gives nothing. Never reads outside [frame, frame + len).
std::optional<FrameHeaders> parse_frame(const uint8_t *frame, size_t len);

// The match layout of parsed headers (kLen bytes).
std::vector<uint8_t> match_buffer(const FrameHeaders &h);

// Toeplitz hash of `data` under `key` (at least len + 4 key bytes are used;
// missing key bytes count as zero).
uint32_t toeplitz_hash(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len);

// Hash selector of a TIR.
struct HashSelector {
	uint8_t l3 = 0;     // 0 IPv4, 1 IPv6
	uint8_t l4 = 0;     // 0 TCP, 1 UDP
	uint32_t fields = 0; // 1 source IP, 2 destination IP, 4 L4 source port, 8 L4 destination port
};

// The hash input of a frame for a selector: source and destination address
// and ports, in that order, as far as selected and present in the frame.
std::vector<uint8_t> hash_input(const FrameHeaders &h, const HashSelector &sel);

struct SteerTir {
	bool indirect = false;
	uint32_t rqn = 0; // direct
	std::vector<uint32_t> rqt; // indirect: the table's entries
	uint8_t key[40] = {};
	HashSelector sel;
	bool toeplitz = true;   // else no hash: every frame takes entry 0
	bool symmetric = false; // both directions of a flow hash alike (below)
};

// The hash input of a frame for a TIR. A symmetric TIR puts the lower
// endpoint first: source and destination (address, then port) are swapped
// when the source's address is higher, or equal with a higher port.
std::vector<uint8_t> tir_hash_input(const FrameHeaders &h, const SteerTir &tir);

// The hash a frame was steered by, as a receive completion reports it:
// the Toeplitz value and its type (0x05 IPv4, 0x0A IPv6, with 0x50 for TCP
// or 0xA0 for UDP ports hashed too; 0 when no hash was taken).
struct SteerHash {
	uint32_t value = 0;
	uint8_t type = 0;
};

// Finds a TIR by the number a rule names; nothing when it is gone.
using TirResolver = std::function<std::optional<SteerTir>(uint32_t)>;

struct SteerMatcher {
	uint16_t priority = 0;
	uint8_t criteria = 0;
	std::vector<uint8_t> mask; // kLen bytes
};

struct SteerRule {
	uint32_t matcher = 0;
	std::vector<uint8_t> value; // kLen bytes
	uint32_t tir = 0;           // a key of the classifier's TIRs
};

// One flow table with its matchers, rules and the TIRs they name.
class SteerTable {
public:
	uint32_t add_matcher(uint16_t priority, uint8_t criteria, const uint8_t *mask, size_t len);
	// False when the matcher is unknown or still has rules.
	bool remove_matcher(uint32_t id);
	// 0 when the matcher is unknown.
	uint32_t add_rule(uint32_t matcher, const uint8_t *value, size_t len, uint32_t tir);
	bool remove_rule(uint32_t id);
	void set_tir(uint32_t id, SteerTir tir) { tirs_[id] = std::move(tir); }
	size_t rules() const { return rules_.size(); }
	size_t matchers() const { return matchers_.size(); }

	// The RQ a frame lands on; nothing when no rule matches, the frame does
	// not parse or its TIR is unknown or has an empty table.
	std::optional<uint32_t> classify(const uint8_t *frame, size_t len) const;
	// The same with the TIRs looked up as the frame arrives.
	std::optional<uint32_t> classify(const uint8_t *frame, size_t len, const TirResolver &resolve,
					 SteerHash *hash = nullptr) const;

private:
	uint32_t next_id_ = 1;
	std::map<uint32_t, SteerMatcher> matchers_;
	std::map<uint32_t, SteerRule> rules_;
	std::map<uint32_t, SteerTir> tirs_;
};

// The card's direct-rule steering objects: domains on a device, tables in a
// domain, matchers in a table, rules on a matcher; each belongs to the session
// that made it and is named by a card-wide handle. Guarded by Card::mu.
class Steering {
public:
	// Each gives 0 (the handle in `out`) or -errno: -EINVAL for a parent
	// that is not the session's, -EBUSY for a destroy while children remain.
	int domain_create(uint32_t session, const std::string &device, uint64_t &out);
	int domain_destroy(uint32_t session, uint64_t h);
	int table_create(uint32_t session, uint64_t domain, uint32_t level, uint64_t &out);
	int table_destroy(uint32_t session, uint64_t h);
	int matcher_create(uint32_t session, uint64_t table, uint16_t priority, uint8_t criteria, const uint8_t *mask,
			   size_t len, uint64_t &out);
	int matcher_destroy(uint32_t session, uint64_t h);
	int rule_create(uint32_t session, uint64_t matcher, const uint8_t *value, size_t len, uint32_t tirn,
			uint64_t &out);
	int rule_destroy(uint32_t session, uint64_t h);
	// The device of a matcher's domain, or null for no matcher of the session.
	const std::string *matcher_device(uint32_t session, uint64_t matcher) const;
	// Drops what the session made, newest first.
	void release_session(uint32_t session);
	// Objects the session holds (all four kinds).
	size_t objects(uint32_t session) const;
	// The objects of each kind on a device, whichever session made them.
	struct Census {
		uint32_t domains = 0, tables = 0, matchers = 0, rules = 0;
	};
	Census census(const std::string &device) const;

	// A frame on the device's wire: the RQ the first of its tables (in
	// creation order) sends it to, or nothing. A frame that lands is counted.
	std::optional<uint32_t> receive(const std::string &device, const uint8_t *frame, size_t len,
					const TirResolver &resolve, SteerHash *hash = nullptr);
	uint64_t arrivals(uint32_t rqn) const;

private:
	struct Domain {
		uint32_t session;
		std::string device;
	};
	struct Table {
		uint32_t session;
		uint64_t domain;
		SteerTable t;
	};
	struct Matcher {
		uint32_t session;
		uint64_t table;
		uint32_t id; // in the table
	};
	struct Rule {
		uint32_t session;
		uint64_t matcher;
		uint32_t id;
	};
	std::map<uint64_t, Domain> domains_;
	std::map<uint64_t, Table> tables_;
	std::map<uint64_t, Matcher> matchers_;
	std::map<uint64_t, Rule> rules_;
	std::vector<uint64_t> order_; // creation order
	std::map<uint32_t, uint64_t> arrivals_;
	uint64_t next_ = 1;
	void forget(uint64_t h);
};

} // namespace qorsim
