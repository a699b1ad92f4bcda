#include <gtest/gtest.h>

#include <syslog.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <nats/nats.h>
#include <string>
#include <vector>

#include "event_compare.h"
#include "nats_broker.h"
#include "received.h"
#include "vnet_event/vnet_event.h"
#include "vnet_event/vnet_event_sub.h"
#include "zarnik_test/log_lines.h"

using namespace vnet_event_test;
using namespace zarnik_test;

namespace {

vnet_event_sub_cfg make_cfg(const std::string &url, const std::string &filter = "events.>")
{
	vnet_event_sub_cfg cfg = {};
	strncpy(cfg.broker_url, url.c_str(), sizeof(cfg.broker_url) - 1);
	strncpy(cfg.subject_filter, filter.c_str(), sizeof(cfg.subject_filter) - 1);
	return cfg;
}

std::string dead_url()
{
	return "nats://127.0.0.1:" + std::to_string(free_port());
}

vnet_event_sub_stats sub_stats(vnet_event_sub_t sub)
{
	vnet_event_sub_stats st;
	EXPECT_EQ(vnet_event_sub_stats_get(sub, &st), 0);
	return st;
}

class VnetEventSub : public ::testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
	void TearDown() override
	{
		vnet_event_sub_destroy(sub_);
		vnet_event_destroy();
	}
	vnet_event_sub_t sub_ = nullptr;
};

TEST_F(VnetEventSub, CreateChecksItsSettings)
{
	struct Case {
		uint32_t conn, backoff, depth;
		const char *line;
	};
	const Case cases[] = {
		{99, 0, 0, "vnet_event: sub create failed: connect_timeout_ms=99 out of range [100..30000]"},
		{30001, 0, 0, "vnet_event: sub create failed: connect_timeout_ms=30001 out of range [100..30000]"},
		{0, 99, 0, "vnet_event: sub create failed: reconnect_backoff_ms=99 out of range [100..60000]"},
		{0, 60001, 0, "vnet_event: sub create failed: reconnect_backoff_ms=60001 out of range [100..60000]"},
		{0, 0, 15, "vnet_event: sub create failed: max_queue_depth=15 out of range [16..65536]"},
		{0, 0, 65537, "vnet_event: sub create failed: max_queue_depth=65537 out of range [16..65536]"},
	};
	for (const auto &c : cases) {
		zarnik_test::syslog_clear();
		vnet_event_sub_cfg cfg = make_cfg("nats://h:1");
		cfg.connect_timeout_ms = c.conn;
		cfg.reconnect_backoff_ms = c.backoff;
		cfg.max_queue_depth = c.depth;
		vnet_event_sub_t sub = nullptr;
		EXPECT_EQ(vnet_event_sub_create(&cfg, &sub), -22) << c.line;
		EXPECT_EQ(sub, nullptr);
		EXPECT_EQ(lines_equal(c.line), 1);
		EXPECT_EQ(priority_of(c.line), LOG_ERR);
	}
	vnet_event_sub_cfg cfg = make_cfg("nats://h:1");
	EXPECT_EQ(vnet_event_sub_create(nullptr, &sub_), -22);
	EXPECT_EQ(vnet_event_sub_create(&cfg, nullptr), -22);

	// Nothing is checked of the URL and the filter yet; defaults apply.
	cfg = make_cfg("", "");
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	const auto st = sub_stats(sub_);
	EXPECT_EQ(st.max_queue_depth, 4096u);
	EXPECT_EQ(st.current_queue_count, 0u);
	EXPECT_EQ(st.enqueued, 0u);
	vnet_event_sub_stats out;
	EXPECT_EQ(vnet_event_sub_stats_get(nullptr, &out), -22);
	EXPECT_EQ(vnet_event_sub_stats_get(sub_, nullptr), -22);
	EXPECT_EQ(lines_containing("sub created"), 0); // no publisher with a log level
}

TEST_F(VnetEventSub, CreatedLineFollowsThePublisherLogLevel)
{
	vnet_event_cfg pub = {};
	pub.log_level = 1;
	ASSERT_EQ(vnet_event_create(&pub), 0); // disabled, but it exists
	vnet_event_sub_cfg cfg = make_cfg("nats://carol:pw@h:1");
	cfg.deliver_parsed = true;
	cfg.max_queue_depth = 32;
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	const std::string line = "vnet_event: sub created: url='nats://***@h:1' filter='events.>' depth=32 parsed=1";
	EXPECT_EQ(lines_equal(line), 1);
	EXPECT_EQ(priority_of(line), LOG_DEBUG);
	EXPECT_EQ(lines_containing("carol"), 0);
}

TEST_F(VnetEventSub, StartChecksArgumentsAndFilter)
{
	Received rx;
	vnet_event_sub_cfg cfg = make_cfg(dead_url(), "");
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	EXPECT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), -22); // empty filter
	EXPECT_EQ(lines_containing("sub start failed"), 0);
	vnet_event_sub_destroy(sub_);
	sub_ = nullptr;

	cfg = make_cfg("", "events.>");
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	EXPECT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), -22); // empty URL
	vnet_event_sub_destroy(sub_);
	sub_ = nullptr;

	const struct {
		const char *filter;
		const char *line;
	} bad[] = {
		{"events.>.x", "vnet_event: sub start failed: invalid subject_filter (len=10) value='events.>.x'"},
		{"events.a*", "vnet_event: sub start failed: invalid subject_filter (len=9) value='events.a*'"},
		{"events..x", "vnet_event: sub start failed: invalid subject_filter (len=9) value='events..x'"},
		{"ev\tents.>", "vnet_event: sub start failed: invalid subject_filter (len=9) value='ev\\tents.>'"},
		{"a\\b.\x01\n", "vnet_event: sub start failed: invalid subject_filter (len=6) value='a\\\\b.\\x01\\n'"},
	};
	for (const auto &b : bad) {
		cfg = make_cfg(dead_url(), b.filter);
		ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
		EXPECT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), -22) << b.filter;
		EXPECT_EQ(lines_equal(b.line), 1) << b.line;
		EXPECT_EQ(vnet_event_sub_deliver_json(sub_, "{}", 2), -22); // never started
		vnet_event_sub_destroy(sub_);
		sub_ = nullptr;
	}

	cfg = make_cfg(dead_url(), "events.>");
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	EXPECT_EQ(vnet_event_sub_start(nullptr, Received::cb, &rx), -22);
	EXPECT_EQ(vnet_event_sub_start(sub_, nullptr, &rx), -22);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	EXPECT_EQ(lines_equal("vnet_event: subscriber started: subject_filter='events.>' deliver_parsed=0"), 1);
	EXPECT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), -114);
}

TEST_F(VnetEventSub, DeliverJsonArguments)
{
	Received rx;
	vnet_event_sub_cfg cfg = make_cfg(dead_url());
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	EXPECT_EQ(vnet_event_sub_deliver_json(sub_, "{}", 2), -22); // not started
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	EXPECT_EQ(vnet_event_sub_deliver_json(nullptr, "{}", 2), -22);
	EXPECT_EQ(vnet_event_sub_deliver_json(sub_, nullptr, 2), -22);
	EXPECT_EQ(vnet_event_sub_deliver_json(sub_, "{}", 0), -22);
	// The length counts, not a NUL: the copy is the given bytes plus a NUL.
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "{}xyz", 2), 0);
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, std::string("a\0b", 3).data(), 3), 0);
	ASSERT_TRUE(rx.wait_count(2));
	EXPECT_EQ(rx.texts[0], "{}");
	EXPECT_EQ(rx.texts[1], std::string("a\0b", 3));
	EXPECT_EQ(sub_stats(sub_).enqueued, 2u);
}

TEST_F(VnetEventSub, SlowCallbackLosesTheNewestTextWhenTheRingIsFull)
{
	Received rx;
	rx.hold = true;
	vnet_event_sub_cfg cfg = make_cfg(dead_url());
	cfg.max_queue_depth = 16;
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);

	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "0", 1), 0);
	ASSERT_TRUE(rx.wait_held()); // the callback now blocks with text 0
	for (int i = 1; i <= 16; i++) {
		const std::string t = std::to_string(i);
		ASSERT_EQ(vnet_event_sub_deliver_json(sub_, t.c_str(), t.size()), 0);
	}
	EXPECT_EQ(sub_stats(sub_).current_queue_count, 16u);
	zarnik_test::syslog_clear();
	for (int i = 17; i <= 20; i++) {
		const std::string t = std::to_string(i);
		EXPECT_EQ(vnet_event_sub_deliver_json(sub_, t.c_str(), t.size()), 0);
	}
	auto st = sub_stats(sub_);
	EXPECT_EQ(st.dropped_queue_full, 4u);
	EXPECT_EQ(st.enqueued, 17u);
	EXPECT_EQ(lines_containing("vnet_event: sub"), 0); // a lost text makes no line

	rx.release();
	ASSERT_TRUE(rx.wait_count(17));
	for (int i = 0; i <= 16; i++)
		EXPECT_EQ(rx.texts[static_cast<size_t>(i)], std::to_string(i));
	vnet_event_sub_destroy(sub_);
	sub_ = nullptr;
	EXPECT_EQ(rx.texts.size(), 17u);
}

TEST_F(VnetEventSub, ParsedDeliveryDecodesOrHandsOverTheTextAlone)
{
	Received rx;
	vnet_event_sub_cfg cfg = make_cfg(dead_url());
	cfg.deliver_parsed = true;
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);

	const std::string old_form = R"({"type":"VF_OP_STATE_CHANGED","timestamp_ns":"18446744073709551615","vuid":"OLD","pf_index":"12","vf_index":3,"lm_state":"RESUMED","op_state":"DRIVER_OK"})";
	const std::string not_json = "not json";
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, old_form.c_str(), old_form.size()), 0);
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, not_json.c_str(), not_json.size()), 0);
	ASSERT_TRUE(rx.wait_count(2));

	vnet_event want = {};
	want.schema_version = 1;
	want.type = VNET_EVENT_VF_DRIVER_STATE_CHANGED;
	want.timestamp_ns = 18446744073709551615ull;
	strcpy(want.vuid, "OLD");
	want.pf_index = 12;
	want.vf_index = 3;
	want.lm_state = VNET_LM_STATE_RUNNING;
	want.driver_state = VNET_DRIVER_STATE_DRIVER_OK;
	EXPECT_TRUE(rx.had_event[0]);
	EXPECT_TRUE(same_event(rx.events[0], want));
	EXPECT_EQ(rx.texts[0], old_form);
	EXPECT_FALSE(rx.had_event[1]);
	EXPECT_EQ(rx.texts[1], not_json);
	EXPECT_EQ(sub_stats(sub_).decode_fail, 1u);
}

TEST_F(VnetEventSub, RawDeliveryNeverDecodes)
{
	Received rx;
	vnet_event_sub_cfg cfg = make_cfg(dead_url());
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "{\"type\":1}", 10), 0);
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "junk", 4), 0);
	ASSERT_TRUE(rx.wait_count(2));
	EXPECT_FALSE(rx.had_event[0]);
	EXPECT_FALSE(rx.had_event[1]);
	EXPECT_EQ(sub_stats(sub_).decode_fail, 0u);
}

TEST_F(VnetEventSub, DestroyDeliversWhatIsQueued)
{
	Received rx;
	rx.hold = true;
	vnet_event_sub_cfg cfg = make_cfg(dead_url());
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "x", 1), 0);
	ASSERT_TRUE(rx.wait_held());
	std::thread releaser([&rx] {
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		rx.release();
	});
	vnet_event_sub_destroy(sub_);
	sub_ = nullptr;
	releaser.join();
	EXPECT_EQ(rx.texts.size(), 10u);
	EXPECT_EQ(lines_equal("vnet_event: subscriber worker stopped"), 1);
	EXPECT_EQ(lines_equal("vnet_event: subscriber transport worker stopped"), 1);
	EXPECT_EQ(lines_containing("vnet_event: subscriber destroy: enq=10 drop=0 dec_fail=0 conn_fail="), 1);
	vnet_event_sub_destroy(nullptr);
}

// The client library's reader thread hands each message to the subscription
// while the subscriber shuts down: messages that keep streaming in right up
// to the destruction must never reach a subscription already freed.
TEST_F(VnetEventSub, DestroyWhileMessagesStreamInIsSafe)
{
	NatsBroker broker;
	ASSERT_TRUE(broker.start());
	natsConnection *tx = nullptr;
	ASSERT_EQ(natsConnection_ConnectTo(&tx, broker.url().c_str()), NATS_OK);
	std::jthread streamer([tx](std::stop_token stop) {
		while (!stop.stop_requested()) {
			for (int i = 0; i < 200; i++)
				natsConnection_PublishString(tx, "events.x", "stream");
			natsConnection_FlushTimeout(tx, 1000);
		}
	});
	const vnet_event_cb count_cb = [](const vnet_event *, const char *, size_t, void *arg) {
		static_cast<std::atomic<uint64_t> *>(arg)->fetch_add(1);
	};
	// Many short lives, each ended while messages still arrive.
	for (int cycle = 0; cycle < 100; cycle++) {
		std::atomic<uint64_t> received{0};
		vnet_event_sub_cfg cfg = make_cfg(broker.url());
		ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
		ASSERT_EQ(vnet_event_sub_start(sub_, count_cb, &received), 0);
		const bool streaming = wait_for([&] { return received.load() > 0; });
		vnet_event_sub_destroy(sub_);
		sub_ = nullptr;
		ASSERT_TRUE(streaming) << "cycle " << cycle;
	}
	streamer.request_stop();
	streamer.join();
	natsConnection_Destroy(tx);
}

TEST_F(VnetEventSub, UnreachableBrokerIsRetriedAfterTheBackoff)
{
	Received rx;
	const std::string url = dead_url();
	vnet_event_sub_cfg cfg = make_cfg(url);
	cfg.reconnect_backoff_ms = 100;
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	ASSERT_TRUE(wait_for([this] { return sub_stats(sub_).connect_fail >= 2; }));
	const auto st = sub_stats(sub_);
	EXPECT_EQ(st.last_error, -static_cast<int>(NATS_NO_SERVER));
	const std::string line = "vnet_event: subscriber connect failed: url='" + url + "' status=" +
				 std::to_string(NATS_NO_SERVER) + " (" + natsStatus_GetText(NATS_NO_SERVER) + ")";
	EXPECT_GE(lines_equal(line), 2);
	EXPECT_EQ(priority_of(line), LOG_WARNING);
}

TEST_F(VnetEventSub, InvalidUrlEndsTheTransportForGood)
{
	Received rx;
	vnet_event_sub_cfg cfg = make_cfg("nats://127.0.0.1:notaport");
	cfg.reconnect_backoff_ms = 100;
	ASSERT_EQ(vnet_event_sub_create(&cfg, &sub_), 0);
	ASSERT_EQ(vnet_event_sub_start(sub_, Received::cb, &rx), 0);
	ASSERT_TRUE(wait_for([] { return lines_equal("vnet_event: subscriber transport worker stopped") == 1; }));
	const std::string line = "vnet_event: subscriber connect failed (permanent): url='nats://127.0.0.1:notaport' status=" +
				 std::to_string(NATS_INVALID_ARG) + " (" + natsStatus_GetText(NATS_INVALID_ARG) + "); not retrying";
	EXPECT_EQ(lines_equal(line), 1);
	EXPECT_EQ(priority_of(line), LOG_ERR);
	const auto st = sub_stats(sub_);
	EXPECT_EQ(st.connect_fail, 1u);
	EXPECT_EQ(st.last_error, -static_cast<int>(NATS_INVALID_ARG));
	// Still started: texts handed in by hand are delivered.
	ASSERT_EQ(vnet_event_sub_deliver_json(sub_, "{}", 2), 0);
	ASSERT_TRUE(rx.wait_count(1));
}

} // namespace
