#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <string>

#include "nats_broker.h"
#include "vnet_event/vnet_event.h"
#include "vnet_event_internal.h"
#include "zarnik_test/log_lines.h"

using namespace vnet_event_test;
using namespace zarnik_test;

namespace {

vnet_event_cfg make_cfg(const std::string &url, const std::string &prefix = "events")
{
	vnet_event_cfg cfg = {};
	cfg.enabled = true;
	strncpy(cfg.broker_url, url.c_str(), sizeof(cfg.broker_url) - 1);
	strncpy(cfg.subject_prefix, prefix.c_str(), sizeof(cfg.subject_prefix) - 1);
	return cfg;
}

vnet_event make_event(uint32_t type, uint16_t pf, uint16_t vf, const char *vuid)
{
	vnet_event ev = {};
	zarnik_event_fill_common(&ev, nullptr);
	ev.type = type;
	ev.pf_index = pf;
	ev.vf_index = vf;
	strncpy(ev.vuid, vuid, sizeof(ev.vuid) - 1);
	return ev;
}

vnet_event_publisher_stats stats()
{
	vnet_event_publisher_stats s;
	EXPECT_EQ(vnet_event_publisher_stats_get(&s), 0);
	return s;
}

// A broker URL on which nothing listens.
std::string dead_url()
{
	return "nats://127.0.0.1:" + std::to_string(free_port());
}

class VnetEventPub : public ::testing::Test {
protected:
	void SetUp() override { zarnik_test::syslog_clear(); }
	void TearDown() override { vnet_event_destroy(); }
};

TEST_F(VnetEventPub, CreateRejectsBadSettingsThenAcceptsGoodOnes)
{
	struct Case {
		const char *what;
		uint32_t conn, backoff, depth;
		const char *url, *prefix;
		const char *line; // the line of its own, or null
	};
	const Case cases[] = {
		{"timeout low", 99, 0, 0, "nats://h:1", "events", "vnet_event: connect_timeout_ms=99 out of range [100..30000]"},
		{"timeout high", 30001, 0, 0, "nats://h:1", "events", "vnet_event: connect_timeout_ms=30001 out of range [100..30000]"},
		{"timeout first", 50, 50, 5, "nats://h:1", "events", "vnet_event: connect_timeout_ms=50 out of range [100..30000]"},
		{"backoff low", 0, 99, 0, "nats://h:1", "events", "vnet_event: reconnect_backoff_ms=99 out of range [100..60000]"},
		{"backoff high", 0, 60001, 0, "nats://h:1", "events", "vnet_event: reconnect_backoff_ms=60001 out of range [100..60000]"},
		{"depth low", 0, 0, 15, "nats://h:1", "events", "vnet_event: max_queue_depth=15 out of range [16..65536]"},
		{"depth high", 0, 0, 65537, "nats://h:1", "events", "vnet_event: max_queue_depth=65537 out of range [16..65536]"},
		{"no url", 0, 0, 0, "", "events", nullptr},
		{"no prefix", 0, 0, 0, "nats://h:1", "", nullptr},
		{"two dots", 0, 0, 0, "nats://h:1", "a..b", "vnet_event: create failed: invalid subject_prefix='a..b'"},
		{"leading blank", 0, 0, 0, "nats://h:1", " events", "vnet_event: create failed: invalid subject_prefix=' events'"},
		{"asterisk token", 0, 0, 0, "nats://h:1", "events.*", "vnet_event: create failed: invalid subject_prefix='events.*'"},
		{"trailing dot", 0, 0, 0, "nats://h:1", "events.", "vnet_event: create failed: invalid subject_prefix='events.'"},
		{"greater-than", 0, 0, 0, "nats://h:1", "ev>", "vnet_event: create failed: invalid subject_prefix='ev>'"},
	};
	for (const auto &c : cases) {
		zarnik_test::syslog_clear();
		vnet_event_cfg cfg = make_cfg(c.url, c.prefix);
		cfg.connect_timeout_ms = c.conn;
		cfg.reconnect_backoff_ms = c.backoff;
		cfg.max_queue_depth = c.depth;
		EXPECT_EQ(vnet_event_create(&cfg), -22) << c.what;
		if (c.line) {
			EXPECT_EQ(lines_equal(c.line), 1) << c.what;
			EXPECT_EQ(priority_of(c.line), LOG_ERR) << c.what;
		}
		const std::string failed = "vnet_event: create failed: ret=-22 enabled=1 url='" + std::string(c.url) +
					   "' subj='" + c.prefix + "' depth=" + std::to_string(c.depth ? c.depth : 4096) +
					   " conn_ms=" + std::to_string(c.conn ? c.conn : 2000) +
					   " backoff_ms=" + std::to_string(c.backoff ? c.backoff : 1000) + " log=0";
		EXPECT_EQ(lines_equal(failed), 1) << c.what;
		EXPECT_EQ(zarnik_test::syslog_records().size(), c.line ? 2u : 1u) << c.what;
		vnet_event_cfg got;
		EXPECT_EQ(vnet_event_publisher_config_get(&got), -2) << c.what;
	}

	vnet_event_cfg cfg = make_cfg("nats://h:1", "dpu.events");
	cfg.connect_timeout_ms = 100;
	cfg.reconnect_backoff_ms = 60000;
	cfg.max_queue_depth = 65536;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	EXPECT_EQ(lines_equal("vnet_event: created: url='nats://h:1' subj='dpu.events' depth=65536 conn_ms=100 backoff_ms=60000 log=0"), 1);
	EXPECT_TRUE(stats().enabled);
}

TEST_F(VnetEventPub, NullAndAbsentPublisher)
{
	EXPECT_EQ(vnet_event_create(nullptr), -22);
	EXPECT_EQ(vnet_event_publish(nullptr), -22);

	// Before any create: the static state takes the event and drops it.
	const vnet_event ev = make_event(1, 0, 1, "V");
	EXPECT_EQ(vnet_event_publish(&ev), 0);

	vnet_event_cfg cfg;
	memset(&cfg, 0xff, sizeof(cfg));
	EXPECT_EQ(vnet_event_publisher_config_get(&cfg), -2);
	EXPECT_EQ(cfg.max_queue_depth, 0u);
	EXPECT_EQ(cfg.broker_url[0], '\0');
	vnet_event_publisher_stats st;
	memset(&st, 0xff, sizeof(st));
	EXPECT_EQ(vnet_event_publisher_stats_get(&st), -2);
	EXPECT_EQ(st.enqueued, 0u);
	EXPECT_FALSE(st.enabled);
	EXPECT_EQ(vnet_event_publisher_config_get(nullptr), -22);
	EXPECT_EQ(vnet_event_publisher_stats_get(nullptr), -22);
	EXPECT_EQ(vnet_event_publisher_log_level_set(1), -2);
	vnet_event_destroy(); // nothing to do
	EXPECT_EQ(lines_containing("shutdown"), 0);
}

TEST_F(VnetEventPub, EffectiveSettingsWithDefaultsAndHiddenCredentials)
{
	vnet_event_cfg cfg = make_cfg("nats://bob:hunter2@127.0.0.1:1", "events");
	cfg.log_level = 1;
	ASSERT_EQ(vnet_event_create(&cfg), 0);

	vnet_event_cfg got;
	ASSERT_EQ(vnet_event_publisher_config_get(&got), 0);
	EXPECT_TRUE(got.enabled);
	EXPECT_STREQ(got.broker_url, "nats://***@127.0.0.1:1");
	EXPECT_STREQ(got.subject_prefix, "events");
	EXPECT_EQ(got.connect_timeout_ms, 2000u);
	EXPECT_EQ(got.reconnect_backoff_ms, 1000u);
	EXPECT_EQ(got.max_queue_depth, 4096u);
	EXPECT_EQ(got.log_level, 1u);

	ASSERT_EQ(vnet_event_publisher_log_level_set(0), 0);
	ASSERT_EQ(vnet_event_publisher_config_get(&got), 0);
	EXPECT_EQ(got.log_level, 0u);
	EXPECT_EQ(lines_containing("hunter2"), 0);
	EXPECT_EQ(lines_containing("bob"), 0);
}

TEST_F(VnetEventPub, SecondCreateKeepsTheFirstPublisher)
{
	vnet_event_cfg first = make_cfg(dead_url(), "first");
	first.log_level = 1;
	ASSERT_EQ(vnet_event_create(&first), 0);
	vnet_event_cfg second = make_cfg(dead_url(), "second");
	second.enabled = false;
	EXPECT_EQ(vnet_event_create(&second), 0);
	EXPECT_EQ(lines_equal("vnet_event: create called when already created"), 1);
	EXPECT_EQ(priority_of("vnet_event: create called when already created"), LOG_DEBUG);

	vnet_event_cfg got;
	ASSERT_EQ(vnet_event_publisher_config_get(&got), 0);
	EXPECT_STREQ(got.subject_prefix, "first");
	EXPECT_TRUE(got.enabled);

	// Without a log level the second call is silent (once the first
	// publisher's thread has said it started).
	ASSERT_EQ(vnet_event_publisher_log_level_set(0), 0);
	ASSERT_TRUE(wait_for([] { return lines_equal("vnet_event: publisher worker started") == 1; }));
	zarnik_test::syslog_clear();
	EXPECT_EQ(vnet_event_create(&second), 0);
	EXPECT_EQ(zarnik_test::syslog_records().size(), 0u);
}

TEST_F(VnetEventPub, DisabledPublisherCountsEveryEventAsDropped)
{
	vnet_event_cfg cfg = make_cfg("", "not a prefix"); // not checked when disabled
	cfg.enabled = false;
	cfg.log_level = 2;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	EXPECT_EQ(lines_equal("vnet_event: disabled (cfg.enabled=false) log_level=2"), 1);
	EXPECT_EQ(priority_of("vnet_event: disabled (cfg.enabled=false) log_level=2"), LOG_INFO);

	const vnet_event ev = make_event(2, 0, 4, "V");
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(vnet_event_publish(&ev), 0);
	const auto st = stats();
	EXPECT_FALSE(st.enabled);
	EXPECT_EQ(st.enqueued, 0u);
	EXPECT_EQ(st.dropped_queue_full, 0u);

	vnet_event_destroy();
	EXPECT_EQ(lines_equal("vnet_event: shutdown: had_thread=0 enqueued=0 dropped_queue_full=0 dropped_disabled=5 json_encode_fail=0 transport_publish_fail=0 reconnect_attempts=0 last_error=0"), 1);
	vnet_event_publisher_stats st2;
	EXPECT_EQ(vnet_event_publisher_stats_get(&st2), -2);
}

TEST_F(VnetEventPub, BackoffRefusesEventsBetweenConnectionAttempts)
{
	const std::string url = dead_url();
	vnet_event_cfg cfg = make_cfg(url);
	cfg.reconnect_backoff_ms = 60000;
	ASSERT_EQ(vnet_event_create(&cfg), 0);

	const vnet_event ev = make_event(5, 1, 3, "VUID-3");
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(vnet_event_publish(&ev), 0);
	ASSERT_TRUE(wait_for([] { return stats().transport_publish_fail == 5; }));

	const auto st = stats();
	EXPECT_EQ(st.enqueued, 5u);
	EXPECT_EQ(st.last_error, -11);
	EXPECT_EQ(st.json_encode_fail, 0u);
	// One connection attempt in the back-off period, the others refused.
	EXPECT_EQ(lines_containing("vnet_event: connect failed: url='" + url + "' status="), 1);
	EXPECT_EQ(lines_containing(":vnet_event_transport_publish: vnet_event: connect failed"), 1);
	EXPECT_EQ(lines_equal("vnet_event: transport publish failed: ret=-111 count=1 subject='events.1.3.driverstate.changed' type=VF_DRIVER_STATE_CHANGED pf=1 vf=3 vuid='VUID-3'"), 1);
	EXPECT_EQ(priority_of("vnet_event: transport publish failed: ret=-111 count=1 subject='events.1.3.driverstate.changed' type=VF_DRIVER_STATE_CHANGED pf=1 vf=3 vuid='VUID-3'"), LOG_WARNING);
	// The warning is rate-limited to one a second; the five failures came
	// within far less, unless the machine stalled.
	EXPECT_LE(lines_containing("vnet_event: transport publish failed:"), 2);
}

TEST_F(VnetEventPub, TypeWithoutSubjectKindIsATransportFailure)
{
	vnet_event_cfg cfg = make_cfg(dead_url());
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	const vnet_event ev = make_event(7, 0, 1, "X");
	ASSERT_EQ(vnet_event_publish(&ev), 0);
	ASSERT_TRUE(wait_for([] { return stats().transport_publish_fail == 1; }));
	EXPECT_EQ(stats().last_error, -22);
	EXPECT_EQ(lines_equal("vnet_event: subject build failed: ret=-22 type=UNKNOWN pf=0 vf=1 vuid='X'"), 1);
	EXPECT_EQ(priority_of("vnet_event: subject build failed: ret=-22 type=UNKNOWN pf=0 vf=1 vuid='X'"), LOG_WARNING);
	EXPECT_EQ(lines_containing("connect failed"), 0); // no broker contact for it
}

TEST_F(VnetEventPub, DestroyDrainsTheRingAndAllowsANewPublisher)
{
	vnet_event_cfg cfg = make_cfg(dead_url());
	cfg.reconnect_backoff_ms = 60000;
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	EXPECT_TRUE(wait_for([] { return lines_equal("vnet_event: publisher worker started") == 1; }));
	const vnet_event ev = make_event(1, 0, 2, "V");
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(vnet_event_publish(&ev), 0);
	vnet_event_destroy();
	// Every queued event went through the thread before it ended.
	EXPECT_EQ(lines_equal("vnet_event: shutdown: had_thread=1 enqueued=40 dropped_queue_full=0 dropped_disabled=0 json_encode_fail=0 transport_publish_fail=40 reconnect_attempts=0 last_error=-11"), 1);
	EXPECT_EQ(lines_equal("vnet_event: publisher worker stopped"), 1);
	EXPECT_EQ(vnet_event_impl::publisher_queue_count(), 0u);
	vnet_event_destroy(); // a second destroy does nothing
	EXPECT_EQ(lines_containing("shutdown"), 1);

	EXPECT_EQ(vnet_event_publish(&ev), 0);
	ASSERT_EQ(vnet_event_create(&cfg), 0);
	const auto st = stats();
	EXPECT_EQ(st.enqueued, 0u);
	EXPECT_EQ(st.transport_publish_fail, 0u);
	EXPECT_EQ(st.last_error, 0);
}

} // namespace
