// A stand-in kernel for the client's unit tests: the test executable defines
// libmnl's socket calls (they win over the shared libraries' for the client
// linked in), records every datagram sent and answers from a script. Message
// building and parsing stay the real libmnl's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "nl_msg.h"

namespace fake_nl {

constexpr uint16_t kFamilyId = 0x21;

struct Kernel {
	std::vector<std::vector<uint8_t>> sent;  // every datagram, in order
	std::deque<std::vector<uint8_t>> queue;  // datagrams waiting for a receive
	// Answers a request of the family (the controller lookup is answered
	// with kFamilyId unless `lookup` is set). Default: an ACK.
	std::function<void(const nl_msg::Req &)> on_request;
	std::function<void(const nl_msg::Req &)> lookup;
	int open_errno = 0;
	int bind_errno = 0;
	int send_errno = 0;      // every send fails with it while set
	int sends_until_fail = -1; // sends that succeed before send_errno applies (-1: none)
	uint32_t portid = 4242;
	std::vector<std::pair<int, int>> sockopts; // (option, value) set on sockets
	unsigned bind_pid = 1;   // the port id asked for at the last bind
	int opened = 0, closed = 0, recvs = 0;

	// Queues one datagram for the socket.
	void reply(std::vector<uint8_t> dgram) { queue.push_back(std::move(dgram)); }
	// Requests sent after the family lookup (the lookup is sent[0]).
	std::vector<nl_msg::Req> requests() const;
};

Kernel &kernel();
// A fresh kernel for the next test.
void reset();

} // namespace fake_nl
