// Netlink messages in the client's tests: requests decoded into their
// attributes, and replies built as the kernel sends them.
#pragma once

#include <libmnl/libmnl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nl_msg {

struct Attr {
	uint16_t type = 0; // with its flag bits
	std::vector<uint8_t> data;

	uint16_t id() const { return type & NLA_TYPE_MASK; }
	uint8_t u8() const;
	uint16_t u16() const;
	uint32_t u32() const;
	std::string str() const; // up to the first NUL
	std::vector<Attr> nested() const;
};

// One request as sent: header, generic-netlink header, attributes.
struct Req {
	struct nlmsghdr hdr{};
	uint8_t cmd = 0;
	uint8_t version = 0;
	uint16_t reserved = 0;
	std::vector<Attr> attrs;
	std::vector<uint8_t> bytes;

	const Attr *find(uint16_t id) const;
};

std::vector<Attr> parse_attrs(const uint8_t *p, size_t len);
Req decode(const std::vector<uint8_t> &dgram);

// A message built with libmnl, as the kernel would send it.
class Builder {
public:
	Builder(uint16_t type, uint16_t flags, uint32_t seq, uint32_t portid);
	Builder &genl(uint8_t cmd, uint8_t version = 1);
	Builder &u8(uint16_t type, uint8_t v);
	Builder &u16(uint16_t type, uint16_t v);
	Builder &u32(uint16_t type, uint32_t v);
	Builder &strz(uint16_t type, const char *s);
	Builder &data(uint16_t type, const void *p, size_t len);
	Builder &flag(uint16_t type);
	Builder &nest(uint16_t type);
	Builder &end();
	std::vector<uint8_t> bytes() const;

private:
	std::vector<uint8_t> buf_;
	struct nlmsghdr *nlh_;
	std::vector<struct nlattr *> nests_;
};

// Extended-ACK contents of an error or done message.
struct ExtAck {
	const char *msg = nullptr;
	std::optional<uint32_t> offs;
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> raw; // further attributes, as given
};

// The NLMSG_ERROR answer to `req`: capped (header only) or with the request
// echoed, the extended-ACK attributes after it.
std::vector<uint8_t> ack(const Req &req, int err, uint32_t portid, const ExtAck &ext = {}, bool capped = true);
// The NLMSG_DONE that ends a dump.
std::vector<uint8_t> done(uint32_t seq, uint32_t portid, int status = 0, const ExtAck &ext = {});
// Several messages in one datagram.
std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>> &msgs);

} // namespace nl_msg
