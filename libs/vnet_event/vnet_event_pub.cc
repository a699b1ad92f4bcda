/*
 * The process's event publisher: a bounded ring filled by producers on any
 * thread and one thread that encodes the events and sends them to the
 * broker. vnet_event_publish may run before vnet_event_create (or after
 * vnet_event_destroy), so the state is a statically initialised object.
 */
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include <nats/nats.h>
#include <zarnik/zarnik_log.h>

#include "vnet_event_internal.h"

namespace {

constexpr uint32_t default_connect_timeout_ms = 2000;
constexpr uint32_t default_reconnect_backoff_ms = 1000;
constexpr uint32_t default_queue_depth = 4096;
constexpr uint32_t min_connect_timeout_ms = 100, max_connect_timeout_ms = 30000;
constexpr uint32_t min_reconnect_backoff_ms = 100, max_reconnect_backoff_ms = 60000;
constexpr uint32_t min_queue_depth = 16, max_queue_depth = 65536;
constexpr uint64_t ns_per_ms = 1000000ull;
constexpr uint64_t warn_interval_ns = 1000000000ull;
constexpr size_t debug_json_chars = 128;
/* Events the thread takes from the ring under one lock. */
constexpr uint32_t dequeue_batch = 32;

struct vnet_event_pub_state {
	bool initialized;
	bool enabled;
	char broker_url[VNET_EVENT_BROKER_URL_LEN];
	char subject_prefix[VNET_EVENT_SUBJECT_PREFIX_LEN];
	uint32_t connect_timeout_ms;
	uint32_t reconnect_backoff_ms;
	uint32_t log_level;
	natsConnection *nc;
	uint64_t next_connect_ns;
	pthread_t thread;
	bool thread_started;
	bool stop;               /* also marks a destruction in progress */
	struct vnet_event *ring;
	uint32_t depth;
	uint32_t head;
	uint32_t tail;
	uint32_t count;
	uint64_t enqueued;
	uint64_t dropped_queue_full;
	uint64_t dropped_disabled;
	uint64_t json_encode_fail;
	uint64_t transport_publish_fail;
	uint64_t reconnect_attempts;
	int last_error;
	uint64_t last_drop_warn_ns;
	uint64_t last_transport_warn_ns;
	uint64_t last_encode_warn_ns;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
constinit vnet_event_pub_state g_pub = {};
/* Set by a destruction (0 otherwise): the monotonic time after which the
 * thread sends nothing more of the ring. Read by the thread for every event
 * it sends, so kept apart from the lock producers take. */
std::atomic<uint64_t> g_drain_deadline_ns{0};

class lock_guard {
public:
	lock_guard() { pthread_mutex_lock(&g_lock); }
	~lock_guard() { pthread_mutex_unlock(&g_lock); }
	lock_guard(const lock_guard &) = delete;
	lock_guard &operator=(const lock_guard &) = delete;
};

/* Called under the lock: whether a rate-limited warning may be logged now. */
bool warn_allowed(uint64_t *stamp)
{
	const uint64_t now = zarnik_event_timestamp_ns_get();

	if (!now) {
		*stamp = 0;
		return true;
	}
	if (*stamp && now - *stamp < warn_interval_ns)
		return false;
	*stamp = now;
	return true;
}

/* An event's VUID as a terminated text for log lines. */
struct vuid_text {
	char text[VNET_EVENT_VUID_LEN];
	explicit vuid_text(const struct vnet_event &ev) { vnet_event_impl::copy_str(text, sizeof(text), ev.vuid); }
};

void on_disconnected(natsConnection *nc, void *)
{
	/* The client reports its own close at shutdown the same way; that is no
	 * lost broker and no reconnection. */
	if (natsConnection_IsClosed(nc))
		return;
	{
		lock_guard guard;
		g_pub.reconnect_attempts++;
	}
	ZARNIK_LOG_WARN("vnet_event: disconnected from broker; NATS client reconnecting");
}

void on_reconnected(natsConnection *, void *)
{
	ZARNIK_LOG_INFO("vnet_event: reconnected to broker");
}

/* Sends one text; connects first when there is no connection, at most once
 * per back-off period. `conn` is the publisher thread's copy of g_pub.nc:
 * only that thread stores or clears g_pub.nc while it runs, and it keeps its
 * copy in step, so a connected publish takes no lock.
 * 0, -22, -11, -12, -111 or -5. */
int vnet_event_transport_publish(natsConnection **conn, const char *subject, const char *json, size_t json_len)
{
	natsConnection *nc = *conn;
	uint32_t backoff_ms = 0, timeout_ms = 0;
	char url[VNET_EVENT_BROKER_URL_LEN] = "";

	if (!json || !json_len || json_len > INT32_MAX)
		return -22;
	if (!nc) {
		lock_guard guard;
		nc = g_pub.nc;
		backoff_ms = g_pub.reconnect_backoff_ms;
		timeout_ms = g_pub.connect_timeout_ms;
		if (!nc) {
			const uint64_t now = zarnik_event_timestamp_ns_get();
			if (now && now < g_pub.next_connect_ns)
				return -11;
			g_pub.next_connect_ns = now ? now + backoff_ms * ns_per_ms : 0;
			memcpy(url, g_pub.broker_url, sizeof(url));
		}
	}

	if (!nc) {
		const vnet_event_impl::redacted_url shown(url);
		natsOptions *opts = nullptr;
		natsStatus s = natsOptions_Create(&opts);
		if (s != NATS_OK) {
			ZARNIK_LOG_WARN("vnet_event: options create failed: status=%d (%s)", s, natsStatus_GetText(s));
			return -12;
		}
		s = natsOptions_SetAllowReconnect(opts, true);
		if (s == NATS_OK)
			s = natsOptions_SetMaxReconnect(opts, -1);
		if (s == NATS_OK)
			s = natsOptions_SetReconnectWait(opts, backoff_ms);
		if (s == NATS_OK)
			s = natsOptions_SetTimeout(opts, timeout_ms);
		/* A broker that stops reading must not hold a publish (and with it
		 * the shutdown) in a socket write: a write gives up after the
		 * connect time-out. */
		if (s == NATS_OK)
			s = natsOptions_SetWriteDeadline(opts, timeout_ms);
		if (s == NATS_OK)
			s = natsOptions_SetURL(opts, url);
		if (s == NATS_OK)
			s = natsOptions_SetDisconnectedCB(opts, on_disconnected, nullptr);
		if (s == NATS_OK)
			s = natsOptions_SetReconnectedCB(opts, on_reconnected, nullptr);
		if (s != NATS_OK) {
			ZARNIK_LOG_WARN("vnet_event: options set failed: url='%s' status=%d (%s)", shown.c_str(), s,
					natsStatus_GetText(s));
			natsOptions_Destroy(opts);
			return -22;
		}
		natsConnection *fresh = nullptr;
		s = natsConnection_Connect(&fresh, opts);
		natsOptions_Destroy(opts);
		if (s != NATS_OK) {
			ZARNIK_LOG_WARN("vnet_event: connect failed: url='%s' status=%d (%s)", shown.c_str(), s,
					natsStatus_GetText(s));
			return -111;
		}
		ZARNIK_LOG_INFO("vnet_event: connected: url='%s'", shown.c_str());
		natsConnection *other = nullptr;
		{
			lock_guard guard;
			if (g_pub.nc)
				other = g_pub.nc;
			else
				g_pub.nc = fresh;
		}
		if (other) {
			natsConnection_Destroy(fresh);
			fresh = other;
		}
		nc = fresh;
	}
	*conn = nc;

	const natsStatus s = natsConnection_Publish(nc, subject, json, static_cast<int>(json_len));
	if (s != NATS_OK) {
		ZARNIK_LOG_WARN("vnet_event: publish failed: status=%d (%s) subject='%s'", s, natsStatus_GetText(s),
				subject);
		if (natsConnection_Status(nc) == NATS_CONN_STATUS_CLOSED) {
			bool ours = false;
			{
				lock_guard guard;
				if (g_pub.nc == nc) {
					g_pub.nc = nullptr;
					ours = true;
				}
			}
			if (ours)
				natsConnection_Destroy(nc);
			*conn = nullptr;
		}
		return -5;
	}
	return 0;
}

/* Counts one failed publish in `counter` and records `ret`; true when the
 * warning for it may be logged now (at most one a second). */
bool count_failure(uint64_t *counter, uint64_t *last_warn_ns, int ret, uint64_t *count)
{
	lock_guard guard;
	(*counter)++;
	g_pub.last_error = ret;
	*count = *counter;
	return warn_allowed(last_warn_ns);
}

/* The publisher thread's buffers: the subject, which starts with the
 * prefix and its length, and the body. */
struct publish_buffers {
	char subject[VNET_EVENT_SUBJECT_MAX + 1];
	size_t prefix_len;
	char body[vnet_event_impl::json_body_size];
};

/* Builds the subject and the body of `ev` in `buf` and sends them. */
void publish_one(const struct vnet_event &ev, publish_buffers &buf, uint32_t log_level, natsConnection **nc)
{
	using namespace vnet_event_impl;
	char *subject = buf.subject;
	char *body = buf.body;

	int ret = subject_build_after_prefix(buf.prefix_len, &ev, subject, sizeof(buf.subject));
	if (ret) {
		{
			lock_guard guard;
			g_pub.transport_publish_fail++;
			g_pub.last_error = -22;
		}
		const vuid_text vuid(ev);
		ZARNIK_LOG_WARN("vnet_event: subject build failed: ret=%d type=%s pf=%u vf=%u vuid='%s'", -22,
				type_name(ev.type), ev.pf_index, ev.vf_index, vuid.text);
		return;
	}

	const size_t json_len = json_body_write(ev, body, sizeof(buf.body));
	if (!json_len) {
		ret = -22;
		uint64_t count;
		bool warn = count_failure(&g_pub.json_encode_fail, &g_pub.last_encode_warn_ns, ret, &count);
		if (warn) {
			const vuid_text vuid(ev);
			ZARNIK_LOG_WARN("vnet_event: json encode failed: ret=%d count=%lu subject='%s' type=%s pf=%u vf=%u vuid='%s'",
					ret, static_cast<unsigned long>(count), subject, type_name(ev.type),
					ev.pf_index, ev.vf_index, vuid.text);
		}
		return;
	}

	ret = vnet_event_transport_publish(nc, subject, body, json_len);
	if (ret) {
		uint64_t count;
		bool warn = count_failure(&g_pub.transport_publish_fail, &g_pub.last_transport_warn_ns, ret, &count);
		if (warn) {
			const vuid_text vuid(ev);
			ZARNIK_LOG_WARN("vnet_event: transport publish failed: ret=%d count=%lu subject='%s' type=%s pf=%u vf=%u vuid='%s'",
					ret, static_cast<unsigned long>(count), subject, type_name(ev.type),
					ev.pf_index, ev.vf_index, vuid.text);
		}
	} else if (log_level) {
		const vuid_text vuid(ev);
		ZARNIK_LOG_DBG("vnet_event: published subject='%s' type=%s pf=%u vf=%u vuid='%s' lm=%s drv=%s json_len=%zu json='%.128s%s'",
			       subject, type_name(ev.type), ev.pf_index, ev.vf_index, vuid.text,
			       lm_state_name(ev.lm_state), driver_state_name(ev.driver_state), json_len, body,
			       json_len > debug_json_chars ? "..." : "");
	}
}

/* Whether a destruction has run out of time for sending what the ring
 * still holds. */
bool drain_expired()
{
	const uint64_t deadline = g_drain_deadline_ns.load(std::memory_order_acquire);
	if (!deadline)
		return false;
	const uint64_t now = zarnik_event_timestamp_ns_get();
	return now && now >= deadline;
}

/* Called under the lock: `n` events a destruction gave up on count as
 * failed sends. */
void count_given_up(uint32_t n)
{
	g_pub.transport_publish_fail += n;
	g_pub.last_error = -110;
}

void *publisher_thread(void *)
{
	publish_buffers buf;
	struct vnet_event batch[dequeue_batch];
	natsConnection *nc = nullptr;
	uint64_t given_up = 0;
	uint32_t drain_ms;

	ZARNIK_LOG_INFO("vnet_event: publisher worker started");
	{
		lock_guard guard;
		/* Set at creation and never changed while the thread runs. */
		buf.prefix_len = strnlen(g_pub.subject_prefix, sizeof(g_pub.subject_prefix) - 1);
		memcpy(buf.subject, g_pub.subject_prefix, buf.prefix_len);
		drain_ms = g_pub.connect_timeout_ms;
	}
	for (;;) {
		uint32_t n, slot, depth, log_level;
		const struct vnet_event *ring;
		{
			lock_guard guard;
			while (!g_pub.count && !g_pub.stop)
				pthread_cond_wait(&g_cond, &g_lock);
			if (!g_pub.count)
				break;
			if (drain_expired()) {
				given_up += g_pub.count;
				count_given_up(g_pub.count);
				g_pub.tail = g_pub.head;
				g_pub.count = 0;
				break;
			}
			n = g_pub.count < dequeue_batch ? g_pub.count : dequeue_batch;
			slot = g_pub.tail;
			depth = g_pub.depth;
			ring = g_pub.ring;
			log_level = g_pub.log_level;
			nc = g_pub.nc;
		}
		/* Producers write only free slots, and these n stay taken until the
		 * tail moves past them below: copy them without holding the lock,
		 * which producers take for every event. */
		for (uint32_t i = 0; i < n; i++) {
			batch[i] = ring[slot];
			slot = slot + 1 == depth ? 0 : slot + 1;
		}
		{
			lock_guard guard;
			g_pub.tail = slot;
			g_pub.count -= n;
		}
		for (uint32_t i = 0; i < n; i++) {
			if (drain_expired()) {
				lock_guard guard;
				given_up += n - i;
				count_given_up(n - i);
				break;
			}
			publish_one(batch[i], buf, log_level, &nc);
		}
	}
	if (given_up)
		ZARNIK_LOG_WARN("vnet_event: shutdown: %lu events not sent within connect_timeout_ms=%u",
				static_cast<unsigned long>(given_up), drain_ms);
	ZARNIK_LOG_INFO("vnet_event: publisher worker stopped");
	return nullptr;
}

/* Checks of the settings; called under the lock with the defaults applied. */
int settings_check()
{
	if (g_pub.connect_timeout_ms < min_connect_timeout_ms || g_pub.connect_timeout_ms > max_connect_timeout_ms) {
		ZARNIK_LOG_ERR("vnet_event: connect_timeout_ms=%u out of range [%u..%u]", g_pub.connect_timeout_ms,
			       min_connect_timeout_ms, max_connect_timeout_ms);
		return -22;
	}
	if (g_pub.reconnect_backoff_ms < min_reconnect_backoff_ms ||
	    g_pub.reconnect_backoff_ms > max_reconnect_backoff_ms) {
		ZARNIK_LOG_ERR("vnet_event: reconnect_backoff_ms=%u out of range [%u..%u]", g_pub.reconnect_backoff_ms,
			       min_reconnect_backoff_ms, max_reconnect_backoff_ms);
		return -22;
	}
	if (g_pub.depth < min_queue_depth || g_pub.depth > max_queue_depth) {
		ZARNIK_LOG_ERR("vnet_event: max_queue_depth=%u out of range [%u..%u]", g_pub.depth, min_queue_depth,
			       max_queue_depth);
		return -22;
	}
	if (!g_pub.broker_url[0] || !g_pub.subject_prefix[0])
		return -22;
	if (!vnet_event_impl::subject_prefix_valid(g_pub.subject_prefix)) {
		ZARNIK_LOG_ERR("vnet_event: create failed: invalid subject_prefix='%s'", g_pub.subject_prefix);
		return -22;
	}
	return 0;
}

} // namespace

namespace vnet_event_impl {

bool publisher_debug_enabled()
{
	lock_guard guard;
	return g_pub.initialized && g_pub.log_level;
}

uint32_t publisher_queue_count()
{
	lock_guard guard;
	return g_pub.count;
}

} // namespace vnet_event_impl

extern "C" int vnet_event_create(const struct vnet_event_cfg *cfg)
{
	using namespace vnet_event_impl;

	if (!cfg)
		return -22;

	lock_guard guard;
	if (g_pub.initialized) {
		if (g_pub.log_level)
			ZARNIK_LOG_DBG("vnet_event: create called when already created");
		return 0;
	}
	g_pub = {};
	g_pub.initialized = true;
	g_pub.enabled = cfg->enabled;
	g_pub.log_level = cfg->log_level;
	copy_str(g_pub.broker_url, sizeof(g_pub.broker_url), cfg->broker_url);
	copy_str(g_pub.subject_prefix, sizeof(g_pub.subject_prefix), cfg->subject_prefix);
	g_pub.connect_timeout_ms = cfg->connect_timeout_ms ? cfg->connect_timeout_ms : default_connect_timeout_ms;
	g_pub.reconnect_backoff_ms = cfg->reconnect_backoff_ms ? cfg->reconnect_backoff_ms : default_reconnect_backoff_ms;
	g_pub.depth = cfg->max_queue_depth ? cfg->max_queue_depth : default_queue_depth;

	if (!g_pub.enabled) {
		ZARNIK_LOG_INFO("vnet_event: disabled (cfg.enabled=false) log_level=%u", g_pub.log_level);
		return 0;
	}

	int ret = settings_check();
	if (!ret) {
		g_pub.ring = static_cast<struct vnet_event *>(calloc(g_pub.depth, sizeof(struct vnet_event)));
		if (!g_pub.ring)
			ret = -12;
	}
	if (!ret) {
		const int err = pthread_create(&g_pub.thread, nullptr, publisher_thread, nullptr);
		if (err) {
			free(g_pub.ring);
			g_pub.ring = nullptr;
			ret = -err;
		} else {
			g_pub.thread_started = true;
		}
	}

	const redacted_url shown(g_pub.broker_url);
	if (ret) {
		g_pub.initialized = false;
		g_pub.enabled = false;
		ZARNIK_LOG_ERR("vnet_event: create failed: ret=%d enabled=%d url='%s' subj='%s' depth=%u conn_ms=%u backoff_ms=%u log=%u",
			       ret, static_cast<int>(cfg->enabled), shown.c_str(), g_pub.subject_prefix, g_pub.depth,
			       g_pub.connect_timeout_ms, g_pub.reconnect_backoff_ms, g_pub.log_level);
		return ret;
	}
	ZARNIK_LOG_INFO("vnet_event: created: url='%s' subj='%s' depth=%u conn_ms=%u backoff_ms=%u log=%u",
			shown.c_str(), g_pub.subject_prefix, g_pub.depth, g_pub.connect_timeout_ms,
			g_pub.reconnect_backoff_ms, g_pub.log_level);
	return 0;
}

extern "C" void vnet_event_destroy(void)
{
	pthread_t thread;
	bool had_thread;

	uint64_t deadline;
	{
		lock_guard guard;
		if (!g_pub.initialized || g_pub.stop)
			return;
		g_pub.enabled = false;
		g_pub.stop = true;
		/* What is still to send gets the connect time-out, no more: a
		 * broker that stopped reading cannot hold the shutdown. */
		const uint64_t now = zarnik_event_timestamp_ns_get();
		deadline = now ? now + g_pub.connect_timeout_ms * ns_per_ms : 0;
		g_drain_deadline_ns.store(deadline, std::memory_order_release);
		pthread_cond_broadcast(&g_cond);
		had_thread = g_pub.thread_started;
		thread = g_pub.thread;
	}
	/* The thread sends whatever the ring still holds, until the deadline,
	 * before it ends. */
	if (had_thread)
		pthread_join(thread, nullptr);

	natsConnection *nc;
	uint32_t timeout_ms;
	{
		lock_guard guard;
		nc = g_pub.nc;
		g_pub.nc = nullptr;
		timeout_ms = g_pub.connect_timeout_ms;
	}
	if (nc) {
		/* Let the last events leave the client's buffer before closing,
		 * in what is left of the time (all of it without a clock). */
		const uint64_t now = zarnik_event_timestamp_ns_get();
		int64_t left_ms = timeout_ms;
		if (deadline && now)
			left_ms = now < deadline ? static_cast<int64_t>((deadline - now + ns_per_ms - 1) / ns_per_ms) : 0;
		if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED && left_ms > 0)
			natsConnection_FlushTimeout(nc, left_ms);
		natsConnection_Destroy(nc);
	}
	g_drain_deadline_ns.store(0, std::memory_order_release);

	struct vnet_event *ring;
	vnet_event_pub_state snap;
	{
		lock_guard guard;
		ring = g_pub.ring;
		g_pub.ring = nullptr;
		g_pub.depth = g_pub.head = g_pub.tail = g_pub.count = 0;
		g_pub.thread_started = false;
		g_pub.initialized = false;
		g_pub.stop = false;
		snap = g_pub;
	}
	free(ring);
	ZARNIK_LOG_INFO("vnet_event: shutdown: had_thread=%d enqueued=%lu dropped_queue_full=%lu dropped_disabled=%lu json_encode_fail=%lu transport_publish_fail=%lu reconnect_attempts=%lu last_error=%d",
			static_cast<int>(had_thread), static_cast<unsigned long>(snap.enqueued),
			static_cast<unsigned long>(snap.dropped_queue_full),
			static_cast<unsigned long>(snap.dropped_disabled),
			static_cast<unsigned long>(snap.json_encode_fail),
			static_cast<unsigned long>(snap.transport_publish_fail),
			static_cast<unsigned long>(snap.reconnect_attempts), snap.last_error);
}

extern "C" int vnet_event_publish(const struct vnet_event *ev)
{
	if (!ev)
		return -22;

	bool warn;
	uint64_t dropped;
	uint32_t depth;
	{
		lock_guard guard;
		if (!g_pub.enabled || !g_pub.ring) {
			g_pub.dropped_disabled++;
			return 0;
		}
		if (g_pub.count >= g_pub.depth) {
			g_pub.dropped_queue_full++;
			dropped = g_pub.dropped_queue_full;
			depth = g_pub.depth;
			warn = warn_allowed(&g_pub.last_drop_warn_ns);
		} else {
			g_pub.ring[g_pub.head] = *ev;
			g_pub.head = g_pub.head + 1 == g_pub.depth ? 0 : g_pub.head + 1;
			g_pub.enqueued++;
			/* The thread sleeps only on an empty ring: only the event that
			 * ends an empty ring has to wake it. */
			if (g_pub.count++ == 0)
				pthread_cond_signal(&g_cond);
			return 0;
		}
	}
	if (warn)
		ZARNIK_LOG_WARN("vnet_event: queue full: dropping newest (count=%lu, depth=%u)",
				static_cast<unsigned long>(dropped), depth);
	return 0;
}

extern "C" int vnet_event_publisher_config_get(struct vnet_event_cfg *out_cfg)
{
	if (!out_cfg)
		return -22;
	memset(out_cfg, 0, sizeof(*out_cfg));

	lock_guard guard;
	if (!g_pub.initialized)
		return -2;
	out_cfg->enabled = g_pub.enabled;
	vnet_event_url_redact(g_pub.broker_url, out_cfg->broker_url, sizeof(out_cfg->broker_url));
	memcpy(out_cfg->subject_prefix, g_pub.subject_prefix, sizeof(out_cfg->subject_prefix));
	out_cfg->connect_timeout_ms = g_pub.connect_timeout_ms;
	out_cfg->reconnect_backoff_ms = g_pub.reconnect_backoff_ms;
	out_cfg->max_queue_depth = g_pub.depth;
	out_cfg->log_level = g_pub.log_level;
	return 0;
}

extern "C" int vnet_event_publisher_stats_get(struct vnet_event_publisher_stats *out_stats)
{
	if (!out_stats)
		return -22;
	memset(out_stats, 0, sizeof(*out_stats));

	lock_guard guard;
	if (!g_pub.initialized)
		return -2;
	out_stats->enabled = g_pub.enabled;
	out_stats->enqueued = g_pub.enqueued;
	out_stats->dropped_queue_full = g_pub.dropped_queue_full;
	out_stats->json_encode_fail = g_pub.json_encode_fail;
	out_stats->transport_publish_fail = g_pub.transport_publish_fail;
	out_stats->reconnect_attempts = g_pub.reconnect_attempts;
	out_stats->last_error = g_pub.last_error;
	return 0;
}

extern "C" int vnet_event_publisher_log_level_set(uint32_t log_level)
{
	lock_guard guard;
	if (!g_pub.initialized)
		return -2;
	g_pub.log_level = log_level;
	return 0;
}
