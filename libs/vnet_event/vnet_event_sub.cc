/*
 * Event subscriber: a transport thread talks to the broker and queues each
 * received text; a delivery thread hands the texts to the callback, so a
 * slow callback never stalls the broker connection.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include <nats/nats.h>
#include <zarnik/zarnik_log.h>

#include "vnet_event/vnet_event_sub.h"
#include "vnet_event_internal.h"

namespace {

// A zero in the caller's configuration selects the default. The range limits are then applied to
// the result, so 0 passes as 2000 ms, while an explicit 50 ms connect timeout is rejected.
constexpr uint32_t default_connect_timeout_ms = 2000;
constexpr uint32_t default_reconnect_backoff_ms = 1000;
constexpr uint32_t default_queue_depth = 4096;
constexpr uint32_t min_connect_timeout_ms = 100, max_connect_timeout_ms = 30000;
constexpr uint32_t min_reconnect_backoff_ms = 100, max_reconnect_backoff_ms = 60000;
constexpr uint32_t min_queue_depth = 16, max_queue_depth = 65536;
// Bounds how long one receive call blocks, and so how late an idle transport thread notices a
// stop: about a quarter of a second.
constexpr int64_t next_msg_wait_ms = 250;
constexpr size_t filter_shown_chars = 512;

} // namespace

/* One ring slot: an owned, NUL-terminated copy of a received text. */
struct vnet_event_sub_msg {
	char *json;
	size_t json_len;
};

// Shared by the caller, the transport thread and the delivery thread. The cfg and depth members
// are fixed at creation and read without the lock; the queue, the flags and the counters change
// only under it once the threads run.
struct vnet_event_sub {
	struct vnet_event_sub_cfg cfg;
	pthread_mutex_t lock;
	// Two kinds of waiter sleep here: the delivery thread waiting for a text and the transport
	// thread in its back-off. Wake-ups must therefore be broadcasts, since a single signal could
	// reach the wrong one.
	pthread_cond_t cond;
	vnet_event_cb cb;
	void *cb_arg;
	pthread_t thread;
	bool thread_started;
	bool stop;
	pthread_t transport_thread;
	bool transport_thread_started;
	natsConnection *nc;
	natsSubscription *nsub;
	struct vnet_event_sub_msg *ring;
	uint32_t depth;
	// The next slot to write is head and the next to read is tail. They are equal both when the
	// ring is empty and when it is full, so count is what tells the two apart.
	uint32_t head;
	uint32_t tail;
	uint32_t count;
	uint64_t enqueued;
	uint64_t dropped_queue_full;
	uint64_t decode_fail;
	uint64_t connect_fail;
	uint64_t subscribe_fail;
	uint64_t next_msg_fail;
	// Counts sessions that were established and then ended without a stop; failed connects go to
	// connect_fail instead.
	uint64_t reconnect_attempts;
	// Negated natsStatus of the latest counted failure. A later success does not clear it.
	int last_error;
};

namespace {

// Holds the subscriber's lock for one scope. The mutex is not recursive, so code inside such a
// scope must not call helpers that lock again, such as stopping() or count_failure().
class sub_lock {
public:
	explicit sub_lock(vnet_event_sub *sub) : m_(&sub->lock) { pthread_mutex_lock(m_); }
	~sub_lock() { pthread_mutex_unlock(m_); }
	sub_lock(const sub_lock &) = delete;
	sub_lock &operator=(const sub_lock &) = delete;

private:
	pthread_mutex_t *m_;
};

bool stopping(vnet_event_sub *sub)
{
	sub_lock guard(sub);
	return sub->stop;
}

// The counter is passed as a pointer to member, so one function can update any of the failure
// counters together with last_error under a single lock.
void count_failure(vnet_event_sub *sub, uint64_t vnet_event_sub::*counter, natsStatus s)
{
	sub_lock guard(sub);
	sub->*counter += 1;
	sub->last_error = -static_cast<int>(s);
}

/* Sleeps the back-off; a stop ends the sleep early. */
void backoff_sleep(vnet_event_sub *sub)
{
	// The deadline is absolute and computed once, so wake-ups caused by newly queued texts do not
	// lengthen the sleep.
	struct timespec until = {};
	clock_gettime(CLOCK_MONOTONIC, &until);
	const uint64_t ms = sub->cfg.reconnect_backoff_ms;
	until.tv_sec += static_cast<time_t>(ms / 1000);
	until.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
	// Carries into seconds, because a timespec with tv_nsec of 1000000000 or more is invalid. For
	// example, 10 s + 700000000 ns plus 1500 ms gives 11 s + 1200000000 ns, normalised to 12 s +
	// 200000000 ns.
	if (until.tv_nsec >= 1000000000L) {
		until.tv_sec++;
		until.tv_nsec -= 1000000000L;
	}
	sub_lock guard(sub);
	// Testing stop before the first wait matters: a broadcast sent before this thread took the
	// lock would otherwise be missed and the full back-off slept.
	while (!sub->stop) {
		if (pthread_cond_timedwait(&sub->cond, &sub->lock, &until) == ETIMEDOUT)
			break;
	}
}

/* Receives until stopped or the connection fails. */
void receive_loop(vnet_event_sub *sub, natsSubscription *nsub)
{
	while (!stopping(sub)) {
		natsMsg *msg = nullptr;
		const natsStatus s = natsSubscription_NextMsg(&msg, nsub, next_msg_wait_ms);
		if (s == NATS_TIMEOUT)
			continue;
		if (s == NATS_OK && msg) {
			const char *data = natsMsg_GetData(msg);
			const int len = natsMsg_GetDataLength(msg);
			// Messages without a payload are skipped. The text is copied into the queue during
			// this call, which is why the message can be destroyed right after it.
			if (data && len > 0)
				vnet_event_sub_deliver_json(sub, data, static_cast<size_t>(len));
			natsMsg_Destroy(msg);
			continue;
		}
		if (msg)
			natsMsg_Destroy(msg);
		ZARNIK_LOG_WARN("vnet_event: subscriber next msg failed: status=%d (%s)", s, natsStatus_GetText(s));
		count_failure(sub, &vnet_event_sub::next_msg_fail, s);
		/* The client library dropped messages that waited too long for
		 * this thread: the connection and subscription are whole, so
		 * receiving goes on. */
		if (s == NATS_SLOW_CONSUMER)
			continue;
		return;
	}
}

/* One connect, subscribe and receive cycle. Returns false when the failure
 * is permanent and the thread must end. */
bool transport_cycle(vnet_event_sub *sub)
{
	// Log lines print this form rather than the raw broker_url.
	const vnet_event_impl::redacted_url shown(sub->cfg.broker_url);
	natsOptions *opts = nullptr;

	natsStatus s = natsOptions_Create(&opts);
	if (s != NATS_OK) {
		ZARNIK_LOG_WARN("vnet_event: subscriber options create failed: status=%d (%s)", s, natsStatus_GetText(s));
		return true;
	}
	/* Reconnection is this thread's job, with its own back-off. */
	s = natsOptions_SetAllowReconnect(opts, false);
	if (s == NATS_OK)
		s = natsOptions_SetReconnectWait(opts, sub->cfg.reconnect_backoff_ms);
	if (s == NATS_OK)
		s = natsOptions_SetTimeout(opts, sub->cfg.connect_timeout_ms);
	if (s == NATS_OK)
		s = natsOptions_SetURL(opts, sub->cfg.broker_url);
	if (s != NATS_OK) {
		ZARNIK_LOG_WARN("vnet_event: subscriber options set failed: url='%s' status=%d (%s)", shown.c_str(), s,
				natsStatus_GetText(s));
		natsOptions_Destroy(opts);
		return true;
	}

	natsConnection *nc = nullptr;
	s = natsConnection_Connect(&nc, opts);
	natsOptions_Destroy(opts);
	// An invalid argument would fail the same way on each retry, so false ends the transport
	// thread. The delivery thread keeps running, and the subscriber still counts as started until
	// it is destroyed.
	if (s == NATS_INVALID_ARG) {
		ZARNIK_LOG_ERR("vnet_event: subscriber connect failed (permanent): url='%s' status=%d (%s); not retrying",
			       shown.c_str(), s, natsStatus_GetText(s));
		count_failure(sub, &vnet_event_sub::connect_fail, s);
		return false;
	}
	if (s != NATS_OK) {
		ZARNIK_LOG_WARN("vnet_event: subscriber connect failed: url='%s' status=%d (%s)", shown.c_str(), s,
				natsStatus_GetText(s));
		count_failure(sub, &vnet_event_sub::connect_fail, s);
		return true;
	}

	natsSubscription *nsub = nullptr;
	s = natsConnection_SubscribeSync(&nsub, nc, sub->cfg.subject_filter);
	if (s != NATS_OK) {
		ZARNIK_LOG_WARN("vnet_event: subscriber subscribe failed: subject_filter='%s' status=%d (%s)",
				sub->cfg.subject_filter, s, natsStatus_GetText(s));
		natsConnection_Destroy(nc);
		count_failure(sub, &vnet_event_sub::subscribe_fail, s);
		return true;
	}

	{
		sub_lock guard(sub);
		sub->nc = nc;
		sub->nsub = nsub;
	}
	ZARNIK_LOG_INFO("vnet_event: subscriber connected+subscribed: url='%s' subject_filter='%s'", shown.c_str(),
			sub->cfg.subject_filter);

	// Blocks for the whole life of the session and returns on a stop or on a receive error other
	// than a timeout or a slow consumer.
	receive_loop(sub, nsub);

	{
		sub_lock guard(sub);
		sub->nc = nullptr;
		sub->nsub = nullptr;
	}
	/* The client's reader thread may be handing a message to the
	 * subscription right now: it must be stopped (by closing the connection)
	 * before the subscription is freed. Closing also ends the interest. */
	natsConnection_Close(nc);
	natsSubscription_Destroy(nsub);
	natsConnection_Destroy(nc);
	{
		sub_lock guard(sub);
		// A session ended by a stop is not followed by a reconnect, so it is not counted.
		if (!sub->stop)
			sub->reconnect_attempts++;
	}
	return true;
}

// Repeats connect cycles with a back-off between them until a stop or a permanent failure. The
// back-off follows failed connects and lost sessions alike.
void *transport_thread(void *arg)
{
	auto *sub = static_cast<vnet_event_sub *>(arg);

	ZARNIK_LOG_INFO("vnet_event: subscriber transport worker started");
	while (!stopping(sub)) {
		if (!transport_cycle(sub))
			break;
		if (stopping(sub))
			break;
		backoff_sleep(sub);
	}
	ZARNIK_LOG_INFO("vnet_event: subscriber transport worker stopped");
	return nullptr;
}

// Takes texts off the ring in arrival order and runs the callback without holding the lock, so the
// callback may read the statistics or queue another text. It must not destroy the subscriber,
// because destruction joins this very thread.
void *delivery_thread(void *arg)
{
	auto *sub = static_cast<vnet_event_sub *>(arg);

	ZARNIK_LOG_INFO("vnet_event: subscriber worker started");
	for (;;) {
		vnet_event_sub_msg msg;
		vnet_event_cb cb;
		void *cb_arg;
		{
			sub_lock guard(sub);
			while (!sub->count && !sub->stop)
				pthread_cond_wait(&sub->cond, &sub->lock);
			// The wait ends on a text or on a stop, so an empty queue here means stop. Testing
			// count rather than stop is what lets the remaining texts be delivered first.
			if (!sub->count)
				break;
			msg = sub->ring[sub->tail];
			// Ownership of the text moves to this thread. Clearing the slot keeps
			// vnet_event_sub_destroy() from freeing the same pointer again.
			sub->ring[sub->tail] = {};
			// Wraps at the end of the ring: with a depth of 16, slot 15 is followed by slot 0.
			sub->tail = (sub->tail + 1) % sub->depth;
			sub->count--;
			cb = sub->cb;
			cb_arg = sub->cb_arg;
		}
		if (sub->cfg.deliver_parsed) {
			struct vnet_event ev;
			// A text that does not decode is counted and still delivered, with a null event and
			// the raw text, so callbacks must accept a null event even in parsed mode.
			if (vnet_event_json_decode(msg.json, &ev) == 0) {
				cb(&ev, msg.json, msg.json_len, cb_arg);
			} else {
				{
					sub_lock guard(sub);
					sub->decode_fail++;
				}
				cb(nullptr, msg.json, msg.json_len, cb_arg);
			}
		} else {
			cb(nullptr, msg.json, msg.json_len, cb_arg);
		}
		// The text, and any pointer into it, is valid only until the callback returns; a callback
		// that needs it longer must copy it.
		free(msg.json);
	}
	ZARNIK_LOG_INFO("vnet_event: subscriber worker stopped");
	return nullptr;
}

/* Called under the lock: whether a text may be queued now. */
bool accepting(const vnet_event_sub *sub)
{
	// Only the delivery thread matters here: without it nothing would drain the queue. The state
	// of the broker connection plays no part.
	return sub->thread_started && !sub->stop;
}

} // namespace

// Builds an idle subscriber; no thread runs and no connection is made until
// vnet_event_sub_start(). The handle is stored in *out only on success, and errors are negative
// errno-style values.
extern "C" int vnet_event_sub_create(const struct vnet_event_sub_cfg *cfg, vnet_event_sub_t *out)
{
	using namespace vnet_event_impl;

	if (!cfg || !out)
		return -22;

	// Zeroed memory is the valid initial state: null pointers, clear flags, empty ring. The object
	// is released with free(), so its members must not need constructors or destructors.
	auto *sub = static_cast<vnet_event_sub *>(calloc(1, sizeof(vnet_event_sub)));
	if (!sub) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: allocation failure");
		return -12;
	}
	copy_str(sub->cfg.broker_url, sizeof(sub->cfg.broker_url), cfg->broker_url);
	copy_str(sub->cfg.subject_filter, sizeof(sub->cfg.subject_filter), cfg->subject_filter);
	sub->cfg.connect_timeout_ms = cfg->connect_timeout_ms ? cfg->connect_timeout_ms : default_connect_timeout_ms;
	sub->cfg.reconnect_backoff_ms = cfg->reconnect_backoff_ms ? cfg->reconnect_backoff_ms : default_reconnect_backoff_ms;
	sub->cfg.max_queue_depth = cfg->max_queue_depth ? cfg->max_queue_depth : default_queue_depth;
	sub->cfg.deliver_parsed = cfg->deliver_parsed;

	int ret = 0;
	if (sub->cfg.connect_timeout_ms < min_connect_timeout_ms || sub->cfg.connect_timeout_ms > max_connect_timeout_ms) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: connect_timeout_ms=%u out of range [%u..%u]",
			       sub->cfg.connect_timeout_ms, min_connect_timeout_ms, max_connect_timeout_ms);
		ret = -22;
	} else if (sub->cfg.reconnect_backoff_ms < min_reconnect_backoff_ms ||
		   sub->cfg.reconnect_backoff_ms > max_reconnect_backoff_ms) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: reconnect_backoff_ms=%u out of range [%u..%u]",
			       sub->cfg.reconnect_backoff_ms, min_reconnect_backoff_ms, max_reconnect_backoff_ms);
		ret = -22;
	} else if (sub->cfg.max_queue_depth < min_queue_depth || sub->cfg.max_queue_depth > max_queue_depth) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: max_queue_depth=%u out of range [%u..%u]",
			       sub->cfg.max_queue_depth, min_queue_depth, max_queue_depth);
		ret = -22;
	}
	if (ret) {
		free(sub);
		return ret;
	}

	sub->depth = sub->cfg.max_queue_depth;
	sub->ring = static_cast<vnet_event_sub_msg *>(calloc(sub->depth, sizeof(vnet_event_sub_msg)));
	if (!sub->ring) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: ring allocation failure (depth=%u)", sub->depth);
		free(sub);
		return -12;
	}
	// From here on, each failure path releases what was built before it, in reverse order.
	ret = pthread_mutex_init(&sub->lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: mutex init ret=%d", ret);
		free(sub->ring);
		free(sub);
		return -ret;
	}
	/* The back-off sleep waits on the monotonic clock. */
	pthread_condattr_t attr;
	ret = pthread_condattr_init(&attr);
	if (!ret) {
		ret = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
		if (!ret)
			ret = pthread_cond_init(&sub->cond, &attr);
		// The condition variable does not depend on the attribute object after initialisation, so
		// it is released on success and failure alike.
		pthread_condattr_destroy(&attr);
	}
	if (ret) {
		ZARNIK_LOG_ERR("vnet_event: sub create failed: cond init ret=%d", ret);
		pthread_mutex_destroy(&sub->lock);
		free(sub->ring);
		free(sub);
		return -ret;
	}

	if (publisher_debug_enabled()) {
		const redacted_url shown(sub->cfg.broker_url);
		ZARNIK_LOG_DBG("vnet_event: sub created: url='%s' filter='%s' depth=%u parsed=%d", shown.c_str(),
			       sub->cfg.subject_filter, sub->depth, static_cast<int>(sub->cfg.deliver_parsed));
	}
	*out = sub;
	return 0;
}

// Starts both threads. A subscriber already started gives -114, and since no stop function clears
// the flags, a successful start can happen once per subscriber.
extern "C" int vnet_event_sub_start(vnet_event_sub_t sub, vnet_event_cb cb, void *cb_arg)
{
	if (!sub || !cb || !sub->cfg.broker_url[0] || !sub->cfg.subject_filter[0])
		return -22;
	if (!vnet_event_impl::subject_filter_valid(sub->cfg.subject_filter)) {
		char shown[filter_shown_chars + 1];
		vnet_event_impl::filter_escape(sub->cfg.subject_filter, shown, sizeof(shown));
		ZARNIK_LOG_ERR("vnet_event: sub start failed: invalid subject_filter (len=%zu) value='%s'",
			       strlen(sub->cfg.subject_filter), shown);
		return -22;
	}

	{
		sub_lock guard(sub);
		if (sub->thread_started || sub->transport_thread_started)
			return -114;
		sub->cb = cb;
		sub->cb_arg = cb_arg;
		sub->stop = false;
		// Both threads are created with the lock held. Each takes the lock before doing any work
		// on the shared state, so neither gets ahead of the flags set here.
		int err = pthread_create(&sub->thread, nullptr, delivery_thread, sub);
		if (err)
			return -err;
		sub->thread_started = true;
		err = pthread_create(&sub->transport_thread, nullptr, transport_thread, sub);
		if (err) {
			sub->stop = true;
			pthread_cond_broadcast(&sub->cond);
			// The delivery thread needs the lock to see the stop, so joining it while holding the
			// lock would deadlock. It is taken again afterwards because the guard's destructor
			// unlocks it.
			pthread_mutex_unlock(&sub->lock);
			pthread_join(sub->thread, nullptr);
			pthread_mutex_lock(&sub->lock);
			// Clearing the flag allows another start attempt, which also resets stop.
			sub->thread_started = false;
			return -err;
		}
		sub->transport_thread_started = true;
	}
	ZARNIK_LOG_INFO("vnet_event: subscriber started: subject_filter='%s' deliver_parsed=%d", sub->cfg.subject_filter,
			static_cast<int>(sub->cfg.deliver_parsed));
	return 0;
}

// Stops both threads, waits for them and frees everything. It can block while a connect attempt or
// the callbacks for queued texts finish. A subscriber that was never started is accepted, but no
// other call may be using the handle.
extern "C" void vnet_event_sub_destroy(vnet_event_sub_t sub)
{
	if (!sub)
		return;

	bool transport_started, delivery_started;
	{
		sub_lock guard(sub);
		sub->stop = true;
		pthread_cond_broadcast(&sub->cond);
		transport_started = sub->transport_thread_started;
		delivery_started = sub->thread_started;
	}
	if (transport_started)
		pthread_join(sub->transport_thread, nullptr);
	/* The delivery thread hands over every text still queued before it ends. */
	if (delivery_started)
		pthread_join(sub->thread, nullptr);

	// Slots already delivered hold null, which free() ignores.
	for (uint32_t i = 0; i < sub->depth; i++)
		free(sub->ring[i].json);
	ZARNIK_LOG_INFO("vnet_event: subscriber destroy: enq=%lu drop=%lu dec_fail=%lu conn_fail=%lu sub_fail=%lu nextmsg_fail=%lu reconnect=%lu last_err=%d",
			static_cast<unsigned long>(sub->enqueued), static_cast<unsigned long>(sub->dropped_queue_full),
			static_cast<unsigned long>(sub->decode_fail), static_cast<unsigned long>(sub->connect_fail),
			static_cast<unsigned long>(sub->subscribe_fail), static_cast<unsigned long>(sub->next_msg_fail),
			static_cast<unsigned long>(sub->reconnect_attempts), sub->last_error);
	pthread_cond_destroy(&sub->cond);
	pthread_mutex_destroy(&sub->lock);
	free(sub->ring);
	free(sub);
}

extern "C" int vnet_event_sub_stats_get(vnet_event_sub_t sub, struct vnet_event_sub_stats *out)
{
	if (!sub || !out)
		return -22;
	memset(out, 0, sizeof(*out));

	// One lock covers all the reads, so the values form a consistent snapshot. Reading does not
	// reset them, and a text currently in the callback is no longer part of current_queue_count.
	sub_lock guard(sub);
	out->enqueued = sub->enqueued;
	out->dropped_queue_full = sub->dropped_queue_full;
	out->decode_fail = sub->decode_fail;
	out->connect_fail = sub->connect_fail;
	out->subscribe_fail = sub->subscribe_fail;
	out->next_msg_fail = sub->next_msg_fail;
	out->reconnect_attempts = sub->reconnect_attempts;
	out->last_error = sub->last_error;
	out->max_queue_depth = sub->depth;
	out->current_queue_count = sub->count;
	return 0;
}

// Queues a copy of one text; the caller keeps its own buffer, which needs no terminating NUL. A
// full queue drops the new text and keeps the older ones, and still returns 0, so only
// dropped_queue_full reveals the loss. A subscriber that is not running gives -22.
extern "C" int vnet_event_sub_deliver_json(vnet_event_sub_t sub, const char *json, size_t json_len)
{
	if (!json || !json_len || !sub)
		return -22;
	{
		// This early check saves the allocation and copy when the text would be refused or dropped
		// anyway.
		sub_lock guard(sub);
		if (!accepting(sub))
			return -22;
		if (sub->count >= sub->depth) {
			sub->dropped_queue_full++;
			return 0;
		}
	}

	/* Copy outside the lock; the state is checked again before storing. */
	if (json_len >= SIZE_MAX)
		return -12;
	char *copy = static_cast<char *>(malloc(json_len + 1));
	if (!copy)
		return -12;
	memcpy(copy, json, json_len);
	copy[json_len] = '\0';

	sub_lock guard(sub);
	// While the lock was released, a stop may have arrived or another caller may have taken the
	// last slot, so both conditions can differ from the first check.
	if (!accepting(sub)) {
		free(copy);
		return -22;
	}
	if (sub->count >= sub->depth) {
		sub->dropped_queue_full++;
		free(copy);
		return 0;
	}
	// The ring owns the copy from here on.
	sub->ring[sub->head] = {copy, json_len};
	sub->head = (sub->head + 1) % sub->depth;
	sub->count++;
	sub->enqueued++;
	/* Broadcast: the transport thread's back-off sleep waits on the same condition. */
	pthread_cond_broadcast(&sub->cond);
	return 0;
}
