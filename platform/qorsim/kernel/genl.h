// Generic-netlink messages as the kernel builds and reads them: message and
// attribute writers, a bounded attribute reader, and the ACK / error message
// with its extended-ACK attributes. Host byte order, 4-byte alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorsim::genl {

constexpr size_t kNlHdr = 16;   // struct nlmsghdr
constexpr size_t kGenlHdr = 4;  // struct genlmsghdr
constexpr uint16_t kNlmsgNoop = 1, kNlmsgError = 2, kNlmsgDone = 3, kNlmsgMinType = 0x10;
constexpr uint16_t kGenlIdCtrl = 0x10;
constexpr uint16_t kFRequest = 0x1, kFMulti = 0x2, kFAck = 0x4, kFRoot = 0x100, kFMatch = 0x200,
		   kFDump = kFRoot | kFMatch, kFCapped = 0x100, kFAckTlvs = 0x200;

inline size_t align4(size_t n)
{
	return (n + 3) & ~size_t(3);
}

struct NlHdr {
	uint32_t len;
	uint16_t type;
	uint16_t flags;
	uint32_t seq;
	uint32_t pid;
};
static_assert(sizeof(NlHdr) == kNlHdr);

// One netlink message being written.
class Writer {
public:
	Writer(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid);
	void genl(uint8_t cmd, uint8_t version);
	void put(uint16_t type, const void *data, size_t len);
	void put_u8(uint16_t type, uint8_t v) { put(type, &v, 1); }
	void put_u16(uint16_t type, uint16_t v) { put(type, &v, 2); }
	void put_u32(uint16_t type, uint32_t v) { put(type, &v, 4); }
	void put_flag(uint16_t type) { put(type, nullptr, 0); }
	void put_strz(uint16_t type, const std::string &s) { put(type, s.c_str(), s.size() + 1); }
	size_t nest_start(uint16_t type);
	void nest_end(size_t at);
	// The finished message (its length written).
	std::vector<uint8_t> finish();

private:
	std::vector<uint8_t> buf_;
};

// One attribute of a received message; `off` counts from the message start.
struct Attr {
	uint16_t type = 0;
	const uint8_t *data = nullptr;
	size_t len = 0;
	size_t off = 0;

	uint8_t u8() const { return data[0]; }
	uint16_t u16() const;
	uint32_t u32() const;
	// A NUL-terminated text whose only NUL is the last byte.
	bool is_strz() const;
	std::string str() const;
};

// Reads the attributes of msg[begin, end). False at the first malformed one
// (too short, or longer than what is left), with its offset in `bad`.
bool parse_attrs(const uint8_t *msg, size_t begin, size_t end, std::vector<Attr> &out, size_t &bad);

// The kernel's extended ACK: a text and the offset of the offending attribute.
struct ExtAck {
	std::string msg;
	std::optional<uint32_t> offs;
};

// The NLMSG_ERROR message answering `req`: capped (no echo) on success or
// when the socket asked for it, else the whole request echoed; extended-ACK
// attributes when the socket turned them on.
std::vector<uint8_t> ack(const uint8_t *req, size_t reqlen, int err, const ExtAck &ext, uint32_t portid,
			 bool cap_ack, bool ext_ack);
// The NLMSG_DONE message that ends a dump.
std::vector<uint8_t> done(uint32_t seq, uint32_t portid);

} // namespace qorsim::genl
