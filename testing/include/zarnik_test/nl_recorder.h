// Records every netlink datagram a test executable sends through libmnl, on
// its way to the stand-in interposer (and from there to qorsimd): the
// executable's definitions of libmnl's socket calls (link the
// zarnik_test_nl_recorder object library) win over the interposer's, record,
// and forward to it. The card's whole answer to a datagram is read at once
// and waits here for the client's receives; a test may edit it first, for the
// answers a kernel can give that the simulator does not produce (malformed or
// hostile messages, replies to another sequence or port). Socket errors the
// test asks for are given without reaching the socket.
//
// Message building and parsing stay libmnl's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace zarnik_test {

using NlDatagram = std::vector<uint8_t>;
// Changes the card's answer to `request` (one datagram each) before the client
// reads it.
using NlAnswerEdit = std::function<void(const NlDatagram &request, std::vector<NlDatagram> &answer)>;

struct NlRecorder {
	std::vector<NlDatagram> sent;  // every datagram sent, in order
	std::deque<NlDatagram> queue;  // answers waiting for a receive
	NlAnswerEdit edit;             // null: answers as the card gave them
	int open_errno = 0;            // opens fail with it while set
	int bind_errno = 0;            // binds fail with it while set
	int send_errno = 0;            // sends fail with it while set ...
	int sends_until_fail = -1;     // ... after this many more succeed (-1: at once)
	int recv_errno = 0;            // one receive fails with it, the answers left queued ...
	int recvs_until_fail = 0;      // ... after this many more succeed
	std::vector<std::pair<int, int>> sockopts; // (option, value) set on sockets
	unsigned bind_pid = ~0u;       // the port id asked for at the last bind
	uint32_t portid = 0;           // the port id the last bind got
	int opened = 0, closed = 0, recvs = 0;
};

NlRecorder &nl_recorder();
// A fresh recorder for the next test (sockets still open keep their answers).
void nl_reset();

} // namespace zarnik_test
