// Raw generic-netlink traffic for the simulated family's tests: a libmnl
// socket (the stand-in interposer answers it), requests built attribute by
// attribute and replies split into their messages.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qordevm_sim_test {

// A request of `type` (the family's id unless given) with a generic header.
class Req {
public:
	Req(uint8_t cmd, uint16_t flags = NLM_F_REQUEST | NLM_F_ACK, uint16_t type = 0);
	Req &u8(uint16_t t, uint8_t v);
	Req &u16(uint16_t t, uint16_t v);
	Req &u32(uint16_t t, uint32_t v);
	Req &strz(uint16_t t, const char *s);
	Req &data(uint16_t t, const void *p, size_t len);
	Req &nest(uint16_t t);
	Req &end();
	// The device attributes: bus "pci" and `dev`.
	Req &dev(const char *name = "0000:03:00.0");
	// Offset of the last attribute added, from the message start.
	uint32_t last_off() const { return last_; }
	std::vector<uint8_t> bytes() const;
	uint32_t seq() const { return nlh_->nlmsg_seq; }

private:
	std::vector<uint8_t> buf_;
	struct nlmsghdr *nlh_;
	std::vector<struct nlattr *> nests_;
	uint32_t last_ = 0;
	void mark();
};

// One received message.
struct Msg {
	struct nlmsghdr hdr{};
	std::vector<uint8_t> bytes;
	// NLMSG_ERROR / NLMSG_DONE
	int error = 0;
	bool echoed = false;    // the request follows the error code in full
	std::string text;       // extended-ACK message
	std::optional<uint32_t> offs;
	// Data messages: attributes by type (the last of each), with their payloads.
	uint8_t cmd = 0;
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs;
	const std::vector<uint8_t> *attr(uint16_t type) const;
	uint32_t u32(uint16_t type) const;
	uint16_t u16(uint16_t type) const;
	std::string str(uint16_t type) const;
};

std::vector<Msg> split(const std::vector<uint8_t> &dgram);
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> attrs_of(const uint8_t *p, size_t len);

class Sock {
public:
	explicit Sock(bool cap_ack = true, bool ext_ack = true, int protocol = NETLINK_GENERIC);
	~Sock();
	Sock(const Sock &) = delete;
	Sock &operator=(const Sock &) = delete;
	bool ok() const { return nl_ != nullptr; }
	uint32_t portid() const;
	ssize_t send(const std::vector<uint8_t> &m);
	// One datagram; empty with errno set on failure.
	std::vector<uint8_t> recv(size_t bufsiz = 8192);
	// Sends `req` and returns the messages of the first datagram of the answer.
	std::vector<Msg> call(const Req &req);
	// Sends `req` and returns its NLMSG_ERROR (reading data messages before it).
	Msg ack(const Req &req, std::vector<Msg> *data = nullptr);

private:
	struct mnl_socket *nl_ = nullptr;
};

// The family id through the controller (0 when the lookup fails, errno set).
uint16_t lookup(Sock &s, const char *name);

} // namespace qordevm_sim_test
