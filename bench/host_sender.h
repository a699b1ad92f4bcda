// The host side of the traffic benchmarks: a sender thread's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "qorsim_host/qorsim_host_net.h"

namespace bench {

// Sends `frame` on pair `pair` of the host's network until `stop`: up to 64
// frames a round, then a kick of the pair's transmit queue; a yield when the
// queue took none.
inline void host_send_until(qorsim_host_net *net, uint16_t pair, const std::vector<uint8_t> &frame,
			    const std::atomic<bool> &stop)
{
	const uint16_t q = qorsim_host_net_queue(net, pair, true);
	while (!stop.load(std::memory_order_relaxed)) {
		int n = 0;
		for (; n < 64; n++)
			if (qorsim_host_net_send(net, pair, nullptr, frame.data(), frame.size(), false))
				break;
		if (n)
			qorsim_host_net_kick(net, q);
		else
			std::this_thread::yield();
	}
}

} // namespace bench
