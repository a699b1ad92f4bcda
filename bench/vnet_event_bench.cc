// Throughput of the event publisher through a real nats-server, against a
// plain client loop that publishes the same bodies on the same broker.
//
//   vnet_event_bench [events]      (default 200000)
//
// Prints the rate at which vnet_event_publish accepts events, the rate at
// which they reach a subscriber, the plain loop's rate and the ratio.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "nats_broker.h"
#include "vnet_event/vnet_event.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::atomic<uint64_t> g_received{0};
std::atomic<int64_t> g_last_ns{0};

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

void on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *)
{
	g_received++;
	g_last_ns = now_ns();
	natsMsg_Destroy(msg);
}

vnet_event make_event(uint64_t i)
{
	vnet_event ev = {};
	zarnik_event_fill_common(&ev, nullptr);
	ev.type = VNET_EVENT_VF_DRIVER_STATE_CHANGED;
	ev.pf_index = static_cast<uint16_t>(i % 4);
	ev.vf_index = static_cast<uint16_t>(i % 1000);
	ev.driver_state = VNET_DRIVER_STATE_DRIVER_OK;
	snprintf(ev.vuid, sizeof(ev.vuid), "MT2243X00001VNETS1D%04u", static_cast<unsigned>(i % 10000));
	return ev;
}

// Waits until `expected` messages arrived or nothing arrived for a second.
uint64_t wait_received(uint64_t expected)
{
	uint64_t last = g_received;
	auto idle_since = clock_type::now();
	while (g_received < expected) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
		const uint64_t now = g_received;
		if (now != last) {
			last = now;
			idle_since = clock_type::now();
		} else if (clock_type::now() - idle_since > std::chrono::seconds(1)) {
			break;
		}
	}
	return g_received;
}

} // namespace

int main(int argc, char **argv)
{
	const uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200000;
	vnet_event_test::NatsBroker broker;
	if (!broker.start()) {
		fprintf(stderr, "nats-server did not start\n");
		return 1;
	}
	const std::string url = broker.url();

	natsConnection *rx = nullptr;
	natsSubscription *sub = nullptr;
	if (natsConnection_ConnectTo(&rx, url.c_str()) != NATS_OK ||
	    natsConnection_Subscribe(&sub, rx, "bench.>", on_msg, nullptr) != NATS_OK ||
	    natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK || natsConnection_Flush(rx) != NATS_OK) {
		fprintf(stderr, "subscriber failed\n");
		return 1;
	}

	// 1. Through the publisher.
	vnet_event_cfg cfg = {};
	cfg.enabled = true;
	snprintf(cfg.broker_url, sizeof(cfg.broker_url), "%s", url.c_str());
	snprintf(cfg.subject_prefix, sizeof(cfg.subject_prefix), "bench");
	cfg.max_queue_depth = 65536;
	if (vnet_event_create(&cfg)) {
		fprintf(stderr, "vnet_event_create failed\n");
		return 1;
	}
	// Connect before timing.
	const vnet_event warm = make_event(0);
	vnet_event_publish(&warm);
	wait_received(1);
	g_received = 0;

	const int64_t t0 = now_ns();
	for (uint64_t i = 0; i < n; i++) {
		const vnet_event ev = make_event(i);
		vnet_event_publish(&ev);
	}
	const int64_t t_accept = now_ns() - t0;
	vnet_event_publisher_stats st = {};
	vnet_event_publisher_stats_get(&st);
	const uint64_t accepted = st.enqueued - 1;
	const uint64_t got = wait_received(accepted);
	const int64_t t_deliver = g_last_ns - t0;
	vnet_event_destroy();

	// 2. A plain client loop with the same subjects and bodies.
	std::vector<std::string> subjects, bodies;
	subjects.reserve(n);
	bodies.reserve(n);
	for (uint64_t i = 0; i < n; i++) {
		const vnet_event ev = make_event(i);
		char *json = nullptr;
		size_t len = 0;
		vnet_event_json_encode(&ev, &json, &len);
		bodies.emplace_back(json, len);
		free(json);
		subjects.push_back("bench." + std::to_string(ev.pf_index) + "." + std::to_string(ev.vf_index) +
				   ".driverstate.changed");
	}
	natsConnection *tx = nullptr;
	if (natsConnection_ConnectTo(&tx, url.c_str()) != NATS_OK) {
		fprintf(stderr, "plain publisher failed\n");
		return 1;
	}
	g_received = 0;
	const int64_t p0 = now_ns();
	for (uint64_t i = 0; i < n; i++)
		natsConnection_Publish(tx, subjects[i].c_str(), bodies[i].data(), static_cast<int>(bodies[i].size()));
	natsConnection_Flush(tx);
	const uint64_t plain_got = wait_received(n);
	const int64_t p_deliver = g_last_ns - p0;

	auto rate = [](uint64_t count, int64_t ns) { return ns > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(ns) : 0.0; };
	const double accept_rate = rate(accepted, t_accept);
	const double vnet_rate = rate(got, t_deliver);
	const double plain_rate = rate(plain_got, p_deliver);
	printf("events offered:                 %lu\n", static_cast<unsigned long>(n));
	printf("vnet_event_publish accepted:    %lu (dropped queue full %lu) at %.0f events/s\n",
	       static_cast<unsigned long>(accepted), static_cast<unsigned long>(st.dropped_queue_full), accept_rate);
	printf("reached the subscriber:         %lu at %.0f events/s\n", static_cast<unsigned long>(got), vnet_rate);
	printf("plain nats.c loop delivered:    %lu at %.0f events/s\n", static_cast<unsigned long>(plain_got), plain_rate);
	printf("ratio publisher/plain delivery: %.3f\n", plain_rate > 0 ? vnet_rate / plain_rate : 0.0);

	natsConnection_Destroy(tx);
	natsSubscription_Destroy(sub);
	natsConnection_Destroy(rx);
	broker.stop();
	return 0;
}
