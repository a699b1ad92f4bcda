// A publisher and a subscriber of the process's events on one broker, for
// the tests that watch what a component publishes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "vnet_event/vnet_event.h"
#include "vnet_event/vnet_event_sub.h"

namespace vnet_event_test {

// Creates the publisher on `url` under the subject prefix "events" and a
// started subscriber of "events.>" that hands `cb` parsed events; both
// reconnect 100 ms apart and queue `depth` events (0: the default). False
// when either does not come up; the caller destroys what it got.
inline bool event_pair_open(const std::string &url, vnet_event_cb cb, void *arg, vnet_event_sub_t *sub,
			    uint32_t depth = 0)
{
	vnet_event_cfg pub = {};
	pub.enabled = true;
	snprintf(pub.broker_url, sizeof(pub.broker_url), "%s", url.c_str());
	snprintf(pub.subject_prefix, sizeof(pub.subject_prefix), "events");
	pub.reconnect_backoff_ms = 100;
	pub.max_queue_depth = depth;
	if (vnet_event_create(&pub))
		return false;
	vnet_event_sub_cfg sc = {};
	snprintf(sc.broker_url, sizeof(sc.broker_url), "%s", url.c_str());
	snprintf(sc.subject_filter, sizeof(sc.subject_filter), "events.>");
	sc.reconnect_backoff_ms = 100;
	sc.max_queue_depth = depth;
	sc.deliver_parsed = true;
	return vnet_event_sub_create(&sc, sub) == 0 && vnet_event_sub_start(*sub, cb, arg) == 0;
}

} // namespace vnet_event_test
