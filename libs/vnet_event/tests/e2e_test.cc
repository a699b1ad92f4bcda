// Publisher and subscriber through a real nats-server on 127.0.0.1.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "event_compare.h"
#include "nats_broker.h"
#include "received.h"
#include "vnet_event/vnet_event.h"
#include "vnet_event/vnet_event_sub.h"
#include "vnet_event_internal.h"
#include "zarnik_test/log_lines.h"

using namespace vnet_event_test;
using namespace zarnik_test;

namespace {

// The subscriber's receive call as the client library gives it, which a test
// can make a slow consumer of: armed, the next call waits until the library
// has dropped messages for lack of room and no more arrive (or 20 s) before
// it receives.
std::atomic<bool> g_stall_next_msg{false};
// Tells the test that the receiving thread is inside the stalled call, so that a flood sent from
// then on meets nobody receiving.
std::atomic<bool> g_next_msg_stalled{false};

} // namespace

// Defined in the executable, this takes the place of the library's function, and RTLD_NEXT finds
// the real one behind it. RawSub's receives pass through here too, so arm the stall only while the
// subscriber under test is the one receiving.
extern "C" natsStatus natsSubscription_NextMsg(natsMsg **msg, natsSubscription *sub, int64_t timeout)
{
	using next_msg_fn = natsStatus (*)(natsMsg **, natsSubscription *, int64_t);
	static const auto real = reinterpret_cast<next_msg_fn>(dlsym(RTLD_NEXT, "natsSubscription_NextMsg"));
	// Tests and disarms in one atomic step, so a single call stalls for each arming.
	if (g_stall_next_msg.exchange(false)) {
		g_next_msg_stalled = true;
		int64_t dropped = 0, before = -1;
		wait_for(
			[&] {
				// Waits for two equal, non-zero readings 200 ms apart: readings of 0, 3000, 4464
				// and 4464 end the wait at the fourth. The initial 0 does not count as settled.
				before = dropped;
				std::this_thread::sleep_for(std::chrono::milliseconds(200));
				return natsSubscription_GetDropped(sub, &dropped) == NATS_OK && dropped > 0 &&
				       dropped == before;
			},
			20000);
	}
	return real(msg, sub, timeout);
}

namespace {

constexpr const char *probe_vuid = "probe";

// Without a device the common fill leaves VUID and indexes zero, so they are set here. A VUID is
// cut to 63 characters, and the zeroed last byte ends it.
vnet_event make_event(uint32_t type, uint16_t pf, uint16_t vf, const std::string &vuid)
{
	vnet_event ev = {};
	zarnik_event_fill_common(&ev, nullptr);
	ev.type = type;
	ev.pf_index = pf;
	ev.vf_index = vf;
	strncpy(ev.vuid, vuid.c_str(), sizeof(ev.vuid) - 1);
	return ev;
}

vnet_event_cfg pub_cfg(const std::string &url)
{
	vnet_event_cfg cfg = {};
	cfg.enabled = true;
	strncpy(cfg.broker_url, url.c_str(), sizeof(cfg.broker_url) - 1);
	strcpy(cfg.subject_prefix, "events");
	// A tenth of the default second, so that tests which lose the broker reconnect quickly.
	cfg.reconnect_backoff_ms = 100;
	return cfg;
}

// The default filter takes every subject under the "events" prefix that pub_cfg() sets; change the
// two together.
vnet_event_sub_cfg sub_cfg(const std::string &url, const std::string &filter = "events.>", bool parsed = false)
{
	vnet_event_sub_cfg cfg = {};
	strncpy(cfg.broker_url, url.c_str(), sizeof(cfg.broker_url) - 1);
	strncpy(cfg.subject_filter, filter.c_str(), sizeof(cfg.subject_filter) - 1);
	cfg.reconnect_backoff_ms = 100;
	cfg.deliver_parsed = parsed;
	return cfg;
}

vnet_event_publisher_stats pub_stats()
{
	vnet_event_publisher_stats s;
	EXPECT_EQ(vnet_event_publisher_stats_get(&s), 0);
	return s;
}

vnet_event_sub_stats sub_stats(vnet_event_sub_t sub)
{
	vnet_event_sub_stats st;
	EXPECT_EQ(vnet_event_sub_stats_get(sub, &st), 0);
	return st;
}

bool has_vuid(const std::string &text, const std::string &vuid)
{
	// The closing quote is part of the match, so "R1" does not match an event of "R16".
	return text.find("\"vuid\":\"" + vuid + "\"") != std::string::npos;
}

// A plain client subscription, to see subjects as the broker routes them.
class RawSub {
public:
	bool open(const std::string &url, const std::string &subject)
	{
		// The flush waits for the broker's reply, so the subscription is in place there before the
		// caller publishes anything.
		return natsConnection_ConnectTo(&nc_, url.c_str()) == NATS_OK &&
		       natsConnection_SubscribeSync(&sub_, nc_, subject.c_str()) == NATS_OK &&
		       natsConnection_Flush(nc_) == NATS_OK;
	}
	// The next message, or false after `ms`.
	bool next(std::string *subject, std::string *data, int ms = 10000)
	{
		natsMsg *msg = nullptr;
		if (natsSubscription_NextMsg(&msg, sub_, ms) != NATS_OK)
			return false;
		*subject = natsMsg_GetSubject(msg);
		// Copied by length and before the message is destroyed, because the payload belongs to the
		// message.
		data->assign(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
		natsMsg_Destroy(msg);
		return true;
	}
	// The next message that is not a probe.
	bool next_event(std::string *subject, std::string *data)
	{
		// Each message gets its own 10 s, so probes still on their way can stretch the total wait
		// beyond that.
		while (next(subject, data))
			if (!has_vuid(*data, probe_vuid))
				return true;
		return false;
	}
	~RawSub()
	{
		// The reader thread must stop before the subscription it feeds is freed.
		if (nc_)
			natsConnection_Close(nc_);
		natsSubscription_Destroy(sub_);
		natsConnection_Destroy(nc_);
	}

private:
	natsConnection *nc_ = nullptr;
	natsSubscription *sub_ = nullptr;
};

// Runs one subscriber and the process's publisher against a broker of the test's own. TearDown
// ends both clients while rx_ and broker_ still exist, as the delivery thread writes into rx_
// until the subscriber is destroyed. The publisher's destroy also runs after tests that already
// destroyed it themselves.
class VnetEventE2E : public ::testing::Test {
protected:
	// Log lines are counted exactly below, so those of earlier tests must be gone.
	void SetUp() override { zarnik_test::syslog_clear(); }
	void TearDown() override
	{
		vnet_event_sub_destroy(sub_);
		vnet_event_destroy();
	}

	void start_sub(const vnet_event_sub_cfg &cfg)
	{
		ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
		ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx_), 0);
	}

	// Publishes probe events until the subscriber receives one, so that both
	// ends are known to be connected and the subscription is in place.
	bool flowing(uint32_t type = VNET_EVENT_VF_CREATED, uint16_t pf = 0, uint16_t vf = 1, int timeout_ms = 20000)
	{
		const vnet_event probe = make_event(type, pf, vf, probe_vuid);
		// Only texts that arrive from here on count. After a broker restart, a probe from before
		// the outage therefore cannot pass for a working connection.
		const size_t seen = rx_.snapshot().size();
		return wait_for(
			[&] {
				// Published again in each round, because the broker does not keep a message for a
				// subscriber that connects later.
				vnet_event_publish(&probe);
				std::this_thread::sleep_for(std::chrono::milliseconds(40));
				const auto texts = rx_.snapshot();
				for (size_t i = seen; i < texts.size(); i++)
					if (has_vuid(texts[i], probe_vuid))
						return true;
				return false;
			},
			timeout_ms);
	}

	// The texts received so far that are not probes.
	std::vector<std::string> events_received()
	{
		std::vector<std::string> out;
		for (const auto &t : rx_.snapshot())
			if (!has_vuid(t, probe_vuid))
				out.push_back(t);
		return out;
	}

	size_t count_received(const std::string &vuid_prefix)
	{
		// Matches the start of the VUID, without the closing quote: "R" counts R0 to R16. Tests
		// therefore give each batch its own leading letter.
		size_t n = 0;
		for (const auto &t : rx_.snapshot())
			if (t.find("\"vuid\":\"" + vuid_prefix) != std::string::npos)
				n++;
		return n;
	}

	// Declared first and so destroyed last, after the members that its clients use.
	NatsBroker broker_;
	Received rx_;
	vnet_event_sub_t sub_ = nullptr;
};

// Checks subject, body and log line of one event. The raw client listens to everything, while the
// subscriber's filter names a single subject, so the probes must carry the same type and indexes
// to get through it.
TEST_F(VnetEventE2E, DriverStateOfVf3OfPf1ArrivesOnItsSubjectWithTheExactBody)
{
	ASSERT_TRUE(broker_.start());
	RawSub raw;
	ASSERT_TRUE(raw.open(broker_.url(), "events.>"));
	start_sub(sub_cfg(broker_.url(), "events.1.3.driverstate.changed"));
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	cfg.log_level = 1;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	ASSERT_TRUE(flowing(VNET_EVENT_VF_DRIVER_STATE_CHANGED, 1, 3));

	vnet_event ev = make_event(VNET_EVENT_VF_DRIVER_STATE_CHANGED, 1, 3, "MT2243X00001VNETS1D3F0");
	// 2^53 + 1 has no exact double: a detour through floating point would print ...992. The body
	// carries the number as a string for the same reason.
	ev.timestamp_ns = 9007199254740993ull; // above 2^53
	ev.driver_state = VNET_DRIVER_STATE_DRIVER_OK;
	ASSERT_EQ(vnet_event_publish(&ev), 0);

	// The event's LM state is NONE and has no member in the body, though the log line below does
	// show lm=NONE.
	const std::string body =
		R"({"schema_version":1,"type":"VF_DRIVER_STATE_CHANGED","timestamp_ns":"9007199254740993","vuid":"MT2243X00001VNETS1D3F0","pf_index":1,"vf_index":3,"driver_state":"DRIVER_OK"})";
	std::string subject, data;
	ASSERT_TRUE(raw.next_event(&subject, &data));
	EXPECT_EQ(subject, "events.1.3.driverstate.changed");
	EXPECT_EQ(data, body);

	ASSERT_TRUE(wait_for([this] { return !events_received().empty(); }));
	EXPECT_EQ(events_received().front(), body);

	// The log line cuts the JSON at 128 characters and adds dots, so the expected line only holds
	// for a longer body.
	ASSERT_GT(body.size(), 128u);
	const std::string line = "vnet_event: published subject='events.1.3.driverstate.changed' type=VF_DRIVER_STATE_CHANGED pf=1 vf=3 vuid='MT2243X00001VNETS1D3F0' lm=NONE drv=DRIVER_OK json_len=" +
				 std::to_string(body.size()) + " json='" + body.substr(0, 128) + "...'";
	// The publisher thread logs on its own schedule, and the event can reach the subscriber before
	// the line is there.
	ASSERT_TRUE(wait_for([&] { return lines_equal(line) == 1; }));
	EXPECT_EQ(priority_of(line), LOG_DEBUG);
	EXPECT_EQ(lines_equal("vnet_event: connected: url='" + broker_.url() + "'"), 1);
	EXPECT_EQ(lines_equal("vnet_event: subscriber connected+subscribed: url='" + broker_.url() +
			      "' subject_filter='events.1.3.driverstate.changed'"), 1);
}

// Sends one event of each type and compares subjects by the raw client and decoded fields by the
// subscriber.
TEST_F(VnetEventE2E, SubscriberDecodesWhatThePublisherSentForEveryType)
{
	ASSERT_TRUE(broker_.start());
	RawSub raw;
	ASSERT_TRUE(raw.open(broker_.url(), "events.>"));
	start_sub(sub_cfg(broker_.url(), "events.>", true));
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	ASSERT_TRUE(flowing());

	const char *kinds[] = {"lifecycle.created", "lifecycle.destroyed", "lm.suspended", "lm.resumed",
			       "driverstate.changed", "lm.statechanged"};
	std::vector<vnet_event> sent;
	// Each type gets its own values: type 3 has pf 2, vf 103 and VUID "T3". A swapped field or
	// event cannot go unnoticed.
	for (uint32_t type = 1; type <= 6; type++) {
		vnet_event ev = make_event(type, static_cast<uint16_t>(type - 1), static_cast<uint16_t>(100 + type),
					   "T" + std::to_string(type));
		// Gives 1, 2, 0, 1, 2, 0 over the six types, so every LM state occurs. The driver states
		// run from 2 to 7.
		ev.lm_state = type % 3;
		ev.driver_state = type + 1;
		sent.push_back(ev);
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	}

	for (uint32_t type = 1; type <= 6; type++) {
		std::string subject, data;
		ASSERT_TRUE(raw.next_event(&subject, &data));
		EXPECT_EQ(subject, "events." + std::to_string(type - 1) + "." + std::to_string(100 + type) + "." +
					   kinds[type - 1]);
	}
	ASSERT_TRUE(wait_for([this] { return count_received("T") == 6; }));
	std::vector<vnet_event> got;
	{
		// The delivery thread appends to these vectors, so they are read under their lock.
		// got.size() + 1 names the next event expected, which skips probes and leaves got short if
		// events arrive out of order.
		std::lock_guard<std::mutex> guard(rx_.lock);
		for (size_t i = 0; i < rx_.texts.size(); i++)
			if (has_vuid(rx_.texts[i], "T" + std::to_string(got.size() + 1))) {
				EXPECT_TRUE(rx_.had_event[i]);
				got.push_back(rx_.events[i]);
			}
	}
	ASSERT_EQ(got.size(), 6u);
	for (size_t i = 0; i < 6; i++)
		EXPECT_TRUE(same_event(got[i], sent[i])) << "type " << i + 1;
	EXPECT_EQ(sub_stats(sub_).decode_fail, 0u);
	const auto st = pub_stats();
	EXPECT_EQ(st.transport_publish_fail, 0u);
	EXPECT_EQ(st.json_encode_fail, 0u);
}

// Fills a 16-deep ring behind a publisher thread that is stuck connecting, then checks that
// further events are dropped, counted and reported, and that the kept ones still arrive.
TEST_F(VnetEventE2E, FullRingDropsTheNewestWhileTheBrokerHangs)
{
	ASSERT_TRUE(broker_.start());
	start_sub(sub_cfg(broker_.url()));
	// Make sure the subscription is in place with a plain client first.
	{
		natsConnection *nc = nullptr;
		ASSERT_EQ(natsConnection_ConnectTo(&nc, broker_.url().c_str()), NATS_OK);
		// Repeated until it shows up, since the subscriber connects in its own time. It has to be
		// connected before the freeze. The text is no JSON, which does not matter with
		// deliver_parsed off.
		const bool up = wait_for([&] {
			natsConnection_PublishString(nc, "events.x", "warm-up");
			natsConnection_Flush(nc);
			return rx_.any_contains("warm-up");
		});
		// Freed before the assertion, which would leave the function.
		natsConnection_Destroy(nc);
		ASSERT_TRUE(up);
	}

	vnet_event_cfg cfg = pub_cfg(broker_.url());
	cfg.max_queue_depth = 16;
	// Longer than the broker stays frozen, so the connect with event 0 outlasts the pause instead
	// of failing and losing that event.
	cfg.connect_timeout_ms = 30000;
	ASSERT_EQ(vnet_event_create(&cfg), 0);

	// A frozen broker accepts the TCP connection but never answers, so the
	// publisher thread sits in its first connect with event 0.
	broker_.pause();
	vnet_event ev = make_event(VNET_EVENT_VF_CREATED, 0, 0, "R0");
	ASSERT_EQ(vnet_event_publish(&ev), 0);
	// An empty ring means that the thread has taken R0 out. Exactly 16 more events then fit, R1 to
	// R16, which makes the 17 enqueued below.
	ASSERT_TRUE(wait_for([] { return vnet_event_impl::publisher_queue_count() == 0; }));
	for (uint16_t vf = 1; vf <= 16; vf++) {
		ev = make_event(VNET_EVENT_VF_CREATED, 0, vf, "R" + std::to_string(vf));
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	}
	EXPECT_EQ(vnet_event_impl::publisher_queue_count(), 16u);
	EXPECT_EQ(pub_stats().dropped_queue_full, 0u);

	// Timed because the warnings are limited to one a second: on a slow machine the burst could
	// earn a second one, and the exact count is then not checked.
	const auto t0 = std::chrono::steady_clock::now();
	ev = make_event(VNET_EVENT_VF_CREATED, 0, 17, "DROPPED");
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	const auto burst = std::chrono::steady_clock::now() - t0;
	auto st = pub_stats();
	EXPECT_EQ(st.enqueued, 17u);
	EXPECT_EQ(st.dropped_queue_full, 50u);
	EXPECT_EQ(lines_equal("vnet_event: queue full: dropping newest (count=1, depth=16)"), 1);
	EXPECT_EQ(priority_of("vnet_event: queue full: dropping newest (count=1, depth=16)"), LOG_WARNING);
	if (burst < std::chrono::milliseconds(900)) { // one warning a second
		EXPECT_EQ(lines_containing("vnet_event: queue full:"), 1);
	}

	// Passes the one-second limit, so the next drop is reported again, with the running total of
	// 50 + 1.
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	ASSERT_EQ(vnet_event_publish(&ev), 0);
	EXPECT_EQ(lines_equal("vnet_event: queue full: dropping newest (count=51, depth=16)"), 1);

	broker_.resume();
	ASSERT_TRUE(wait_for([this] { return count_received("R") == 17; }));
	const auto texts = events_received();
	// Advances only on the event expected next, so a lost or swapped one leaves it below 17.
	// Warm-up texts are passed over.
	size_t next = 0;
	for (const auto &t : texts) {
		if (!has_vuid(t, "R" + std::to_string(next)))
			continue;
		next++;
	}
	EXPECT_EQ(next, 17u) << "the oldest 17 events arrive in order";
	EXPECT_EQ(count_received("DROPPED"), 0u);
	st = pub_stats();
	EXPECT_EQ(st.transport_publish_fail, 0u);
	EXPECT_EQ(st.dropped_queue_full, 51u);
}

// Compares what the ring accepted with what the raw client receives, event by event.
TEST_F(VnetEventE2E, ProducersOnSeveralThreadsWrapASmallRingAndEveryKeptEventArrivesIntactOnce)
{
	// Four threads publish into a 16-deep ring, backing off while it is
	// nearly full, as the publisher thread copies batches out of it: the ring
	// wraps hundreds of times, an event that still finds it full is dropped,
	// and every one that was kept arrives once, byte for byte as encoded, in
	// its producer's order.
	constexpr int producers = 4, per_producer = 2000;
	ASSERT_TRUE(broker_.start());
	RawSub raw;
	ASSERT_TRUE(raw.open(broker_.url(), "events.>"));
	start_sub(sub_cfg(broker_.url()));
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	cfg.max_queue_depth = 16;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	ASSERT_TRUE(flowing());
	// The probes were counted too. Taking differences from here leaves only the producers' events.
	const vnet_event_publisher_stats before = pub_stats();

	std::vector<std::vector<vnet_event>> events(producers);
	std::map<std::string, std::pair<int, int>> by_vuid; // producer, index
	for (int t = 0; t < producers; t++)
		for (int i = 0; i < per_producer; i++) {
			const std::string vuid = "W" + std::to_string(t) + "-" + std::to_string(i);
			vnet_event ev = make_event(VNET_EVENT_VF_CREATED, static_cast<uint16_t>(t), static_cast<uint16_t>(i), vuid);
			// The producer sits above bit 40 and the index below, so no two events share a
			// timestamp: t=2, i=5 gives 2 * 2^40 + 5. Bytes mixed from two events would show.
			ev.timestamp_ns = (static_cast<uint64_t>(t) << 40) + static_cast<uint64_t>(i);
			events[t].push_back(ev);
			by_vuid[vuid] = {t, i};
		}
	std::vector<std::thread> threads;
	for (int t = 0; t < producers; t++)
		threads.emplace_back([&events, t] {
			for (const vnet_event &ev : events[t]) {
				// A soft limit: the check and the publish are separate steps, so with 13 queued
				// all four threads can pass it and the last finds the ring full. Such drops are
				// allowed and counted.
				while (vnet_event_impl::publisher_queue_count() >= 14)
					std::this_thread::sleep_for(std::chrono::microseconds(20));
				vnet_event_publish(&ev);
			}
		});
	for (auto &th : threads)
		th.join();
	// Read after the joins, when each publish has been counted as enqueued or dropped. Together
	// they must give 4 * 2000 = 8000.
	const vnet_event_publisher_stats after = pub_stats();
	const uint64_t kept = after.enqueued - before.enqueued;
	EXPECT_EQ(kept + after.dropped_queue_full - before.dropped_queue_full,
		  static_cast<uint64_t>(producers * per_producer));
	// Proves that the 16 slots were reused more than 100 times; a run that dropped nearly
	// everything would test little.
	ASSERT_GT(kept, 100u * 16);

	// Starts at -1 so that index 0 passes the comparison below.
	std::vector<int> last(producers, -1);
	std::set<std::string> seen;
	for (uint64_t k = 0; k < kept; k++) {
		std::string subject, data;
		ASSERT_TRUE(raw.next_event(&subject, &data)) << "event " << k << " of " << kept;
		const size_t at = data.find("\"vuid\":\"W");
		ASSERT_NE(at, std::string::npos) << data;
		// The 8 characters skipped are the quoted member name, the colon and the opening quote, so
		// the text starts at the W and ends before the closing quote.
		const std::string vuid = data.substr(at + 8, data.find('"', at + 8) - (at + 8));
		ASSERT_EQ(by_vuid.count(vuid), 1u) << data;
		ASSERT_TRUE(seen.insert(vuid).second) << "twice: " << vuid;
		const auto [t, i] = by_vuid[vuid];
		// Greater, not next: a dropped event leaves a gap, so 7 followed by 9 is in order.
		EXPECT_GT(i, last[t]) << vuid << " out of its producer's order";
		last[t] = i;
		char body[vnet_event_impl::json_body_size];
		// Encodes the producer's original again and compares whole bodies, which reveals a slot
		// overwritten while it was being copied out.
		const size_t len = vnet_event_impl::json_body_write(events[t][i], body, sizeof(body));
		EXPECT_EQ(data, std::string(body, len));
		EXPECT_EQ(subject, "events." + std::to_string(t) + "." + std::to_string(i) + ".lifecycle.created");
	}
	EXPECT_EQ(pub_stats().transport_publish_fail, before.transport_publish_fail);
}

// Stops and restarts the broker under both ends. Batch A precedes the outage, B falls into it and
// C follows the reconnection.
TEST_F(VnetEventE2E, BrokerRestartNeverBlocksAndPublishingResumes)
{
	ASSERT_TRUE(broker_.start());
	start_sub(sub_cfg(broker_.url()));
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	ASSERT_TRUE(flowing());
	int published = 0;
	// Publishes ten events named tag0 to tag9 and expects 0 for each, with or without a broker.
	auto publish_batch = [&published](const std::string &tag) {
		for (uint16_t i = 0; i < 10; i++) {
			const vnet_event ev = make_event(VNET_EVENT_VF_SUSPENDED, 0, i, tag + std::to_string(i));
			EXPECT_EQ(vnet_event_publish(&ev), 0);
			published++;
		}
	};

	publish_batch("A");
	// Received in full before the stop, so that the outage cannot take any of them.
	ASSERT_TRUE(wait_for([this] { return count_received("A") == 10; }));

	broker_.stop();
	// Both ends notice: the publisher's client starts reconnecting, the
	// subscriber's receive fails and its reconnection attempts are refused.
	ASSERT_TRUE(wait_for([] { return pub_stats().reconnect_attempts >= 1; }));
	// Two failures show that the subscriber keeps trying after its first refused attempt.
	ASSERT_TRUE(wait_for([this] { return sub_stats(sub_).connect_fail >= 2; }));
	EXPECT_GE(sub_stats(sub_).next_msg_fail, 1u);
	EXPECT_GE(sub_stats(sub_).reconnect_attempts, 1u);
	EXPECT_GE(lines_equal("vnet_event: disconnected from broker; NATS client reconnecting"), 1);

	// While the broker is away, publishing still returns at once.
	publish_batch("B");

	ASSERT_TRUE(broker_.start());
	EXPECT_TRUE(wait_for([] { return lines_equal("vnet_event: reconnected to broker") >= 1; }));
	// The log line above covers the publisher only. The subscriber returns on its own schedule,
	// and events sent before it has subscribed again would not reach it.
	ASSERT_TRUE(flowing());
	publish_batch("C");
	ASSERT_TRUE(wait_for([this] { return count_received("C") == 10; }));

	// Counts the C events in their order; one missing or out of place stops the count below 10.
	size_t next = 0;
	for (const auto &t : events_received())
		if (has_vuid(t, "C" + std::to_string(next)))
			next++;
	EXPECT_EQ(next, 10u) << "the events after the restart arrive in order";
	// Events of the outage are either sent from the client's buffer after
	// the reconnection or lost; none is duplicated.
	EXPECT_LE(count_received("B"), 10u);
	const auto st = pub_stats();
	// A lower bound, because the probes are enqueued as well.
	EXPECT_GE(st.enqueued, static_cast<uint64_t>(published));
	EXPECT_EQ(st.dropped_queue_full, 0u);
	EXPECT_GE(lines_containing("vnet_event: subscriber connected+subscribed:"), 2);
}

// Publishes three events with no broker listening, then starts it and expects later events to
// flow.
TEST_F(VnetEventE2E, FirstConnectionWaitsForTheBackoffAndSucceedsOnceTheBrokerIsUp)
{
	// Learn a port, then leave it without broker.
	ASSERT_TRUE(broker_.start());
	broker_.stop();
	start_sub(sub_cfg(broker_.url()));
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	// Long enough for the three publishes to fall within one backoff on an ordinary machine.
	cfg.reconnect_backoff_ms = 2000;
	const auto created = std::chrono::steady_clock::now();
	ASSERT_EQ(vnet_event_create(&cfg), 0);

	const vnet_event ev = make_event(VNET_EVENT_VF_RESUMED, 2, 5, "EARLY");
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	// All three count as failed: the first through a refused connect, the others without an
	// attempt while the backoff runs.
	ASSERT_TRUE(wait_for([] { return pub_stats().transport_publish_fail == 3; }));
	EXPECT_EQ(pub_stats().last_error, -11);
	// Counted before the clock is read below. If the backoff has not passed by then, it had not
	// passed at the count either, and exactly one attempt is certain.
	const int failed = lines_containing("vnet_event: connect failed: url='" + broker_.url() + "'");
	/* Publishes within the backoff never try again; a machine slow enough
	 * to pass the backoff meanwhile may have made one attempt more. */
	if (std::chrono::steady_clock::now() - created < std::chrono::milliseconds(cfg.reconnect_backoff_ms))
		EXPECT_EQ(failed, 1);
	else
		EXPECT_GE(failed, 1);
	ASSERT_TRUE(wait_for([this] { return sub_stats(sub_).connect_fail >= 1; }));

	ASSERT_TRUE(broker_.start());
	ASSERT_TRUE(flowing(VNET_EVENT_VF_RESUMED, 2, 5));
	// Exact, as the refused attempts log a different line.
	EXPECT_EQ(lines_equal("vnet_event: connected: url='" + broker_.url() + "'"), 1);
	EXPECT_EQ(count_received("EARLY"), 0u); // refused events are not kept for later
}

// A broker that stops reading while the publisher has much to send cannot
// hold the publisher's shutdown: a socket write gives up after the connect
// time-out, and the shutdown drains the ring for no longer than that.
TEST_F(VnetEventE2E, StalledBrokerCannotHoldTheShutdown)
{
	constexpr uint32_t kConnectMs = 500, kMarginMs = 2500, kDepth = 65536;
	ASSERT_TRUE(broker_.start());
	vnet_event_cfg cfg = pub_cfg(broker_.url());
	cfg.connect_timeout_ms = kConnectMs;
	cfg.max_queue_depth = kDepth;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	vnet_event ev = make_event(VNET_EVENT_VF_CREATED, 0, 0, "FIRST");
	ASSERT_EQ(vnet_event_publish(&ev), 0);
	// The connection must stand and the ring be empty before the freeze, so that the stall hits
	// socket writes and not the connect.
	ASSERT_TRUE(wait_for([] { return lines_containing("vnet_event: connected: url=") == 1; }));
	ASSERT_TRUE(wait_for([] { return vnet_event_impl::publisher_queue_count() == 0; }));
	EXPECT_EQ(pub_stats().transport_publish_fail, 0u);

	broker_.pause();
	/* Far more than the sockets between the two hold. */
	for (uint32_t i = 0; i < kDepth; i++) {
		// Makes each body long: the largest 16-bit indexes, a VUID of 63 characters, the most that
		// fits beside the NUL, and both states set.
		ev = make_event(VNET_EVENT_VF_LM_STATE_CHANGED, 65535, 65535, std::string(63, 'L'));
		ev.lm_state = VNET_LM_STATE_SUSPENDED;
		ev.driver_state = VNET_DRIVER_STATE_DEVICE_NEEDS_RESET;
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	}
	std::atomic<bool> done{false};
	// Runs on its own thread so that the test can time it, with a limit of 500 + 2500 = 3000 ms.
	std::thread destroyer([&done] {
		vnet_event_destroy();
		done = true;
	});
	const bool in_time = wait_for([&done] { return done.load(); }, kConnectMs + kMarginMs);
	// Resumed before the join: a shutdown that did hang on the broker can then finish, and the
	// test fails instead of hanging.
	broker_.resume();
	destroyer.join();
	EXPECT_TRUE(in_time) << "vnet_event_destroy waited on the stalled broker";

	// The publisher and its statistics are gone by now, so the failure count comes from the
	// shutdown line in the log. A count above zero proves that the broker really stalled the
	// sending.
	unsigned long failed = 0;
	for (const auto &r : zarnik_test::syslog_records()) {
		const size_t at = r.text.find("vnet_event: shutdown: had_thread=1 ");
		const size_t fail = r.text.find("transport_publish_fail=");
		if (at != std::string::npos && fail != std::string::npos)
			failed = std::stoul(r.text.substr(fail + strlen("transport_publish_fail=")));
	}
	EXPECT_GT(failed, 0u);
}

// The client library reports that it dropped messages the subscriber took
// too long to receive: receiving carries on, on the same connection.
TEST_F(VnetEventE2E, SlowConsumerKeepsTheConnection)
{
	ASSERT_TRUE(broker_.start());
	start_sub(sub_cfg(broker_.url()));
	natsConnection *nc = nullptr;
	ASSERT_EQ(natsConnection_ConnectTo(&nc, broker_.url().c_str()), NATS_OK);
	ASSERT_TRUE(wait_for([&] {
		natsConnection_PublishString(nc, "events.x", "warm-up");
		natsConnection_Flush(nc);
		return rx_.any_contains("warm-up");
	}));

	// Cleared before arming. In the other order, the receiving thread could set the flag in
	// between and have it wiped, and the wait below would time out.
	g_next_msg_stalled = false;
	g_stall_next_msg = true;
	ASSERT_TRUE(wait_for([] { return g_next_msg_stalled.load(); }));
	/* More than the library keeps for one subscription (65536 messages). */
	for (int i = 0; i < 70000; i++)
		ASSERT_EQ(natsConnection_PublishString(nc, "events.x", "flood"), NATS_OK);
	// Waits until the broker has taken the whole flood. Of 70000 messages about 70000 - 65536 =
	// 4464 find no room, and those drops are what releases the stalled receive.
	ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
	ASSERT_TRUE(wait_for([this] { return sub_stats(sub_).next_msg_fail == 1; }));
	// Sent repeatedly, since single texts can still be dropped while the backlog of the flood
	// drains.
	ASSERT_TRUE(wait_for([&] {
		natsConnection_PublishString(nc, "events.x", "after");
		natsConnection_Flush(nc);
		return rx_.any_contains("after");
	}));
	natsConnection_Destroy(nc);

	const auto st = sub_stats(sub_);
	// Still one failure after traffic has resumed: the drop is reported once and costs no
	// reconnection.
	EXPECT_EQ(st.next_msg_fail, 1u);
	EXPECT_EQ(st.last_error, -static_cast<int>(NATS_SLOW_CONSUMER));
	EXPECT_EQ(st.reconnect_attempts, 0u);
	EXPECT_EQ(lines_containing("vnet_event: subscriber connected+subscribed:"), 1);
}

// Runs both ends with accepted and with refused credentials, then searches the whole log for every
// secret of the case.
TEST_F(VnetEventE2E, CredentialsNeverReachTheLog)
{
	struct Case {
		const char *what;
		std::vector<std::string> args;
		std::string good, bad;
		std::vector<std::string> secrets;
	};
	// good and bad go into the URL in front of the host, each with its "@". secrets lists the
	// parts of both that no log line may contain.
	const Case cases[] = {
		{"user and password", {"--user", "alice", "--pass", "Sup3rS3cretPw"}, "alice:Sup3rS3cretPw@",
		 "alice:Wr0ngPassw0rd@", {"alice", "Sup3rS3cretPw", "Wr0ngPassw0rd"}},
		{"token", {"--auth", "T0kenValue42x"}, "T0kenValue42x@", "Bad0Token99x@", {"T0kenValue42x", "Bad0Token99x"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// SetUp clears the log once per test, not per case, and the exact counts below need an
		// empty one.
		zarnik_test::syslog_clear();
		// A broker for this case alone, as the credentials are its start arguments. Both clients
		// are destroyed before it goes out of scope.
		NatsBroker broker(c.args);
		ASSERT_TRUE(broker.start());
		const std::string shown = "nats://***@127.0.0.1:" + std::to_string(broker.port());

		// Good credentials: events flow, every line shows the URL hidden.
		start_sub(sub_cfg(broker.url(c.good)));
		vnet_event_cfg cfg = pub_cfg(broker.url(c.good));
		cfg.log_level = 1;
		ASSERT_EQ(vnet_event_create(&cfg), 0);
		ASSERT_TRUE(flowing());
		vnet_event_cfg got;
		ASSERT_EQ(vnet_event_publisher_config_get(&got), 0);
		EXPECT_EQ(std::string(got.broker_url), shown);
		EXPECT_EQ(lines_containing("vnet_event: created: url='" + shown + "' subj='events' "), 1);
		EXPECT_EQ(lines_equal("vnet_event: connected: url='" + shown + "'"), 1);
		EXPECT_EQ(lines_equal("vnet_event: subscriber connected+subscribed: url='" + shown +
				      "' subject_filter='events.>'"), 1);
		vnet_event_sub_destroy(sub_);
		// start_sub() and TearDown use this member again, so it must not keep pointing to a
		// destroyed subscriber, even if an assertion ends the test early.
		sub_ = nullptr;
		vnet_event_destroy();

		// Wrong credentials: the failures show the URL hidden as well.
		start_sub(sub_cfg(broker.url(c.bad)));
		cfg = pub_cfg(broker.url(c.bad));
		ASSERT_EQ(vnet_event_create(&cfg), 0);
		const vnet_event ev = make_event(VNET_EVENT_VF_CREATED, 0, 1, "V");
		// One event is needed to make the publisher try the wrong credentials.
		ASSERT_EQ(vnet_event_publish(&ev), 0);
		ASSERT_TRUE(wait_for([] { return pub_stats().transport_publish_fail >= 1; }));
		EXPECT_EQ(pub_stats().last_error, -111);
		EXPECT_EQ(lines_containing("vnet_event: connect failed: url='" + shown + "' status="), 1);
		ASSERT_TRUE(wait_for([this] { return sub_stats(sub_).connect_fail >= 1; }));
		EXPECT_GE(lines_containing("vnet_event: subscriber connect failed: url='" + shown + "' status="), 1);
		vnet_event_sub_destroy(sub_);
		sub_ = nullptr;
		vnet_event_destroy();

		// Searched after both ends are destroyed, so that their shutdown lines are covered too.
		for (const auto &r : zarnik_test::syslog_records())
			for (const auto &secret : c.secrets)
				EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
	}
}

} // namespace
