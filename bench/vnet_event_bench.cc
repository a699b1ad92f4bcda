// Throughput of the event publisher through a real nats-server, against a
// plain nats.c loop that publishes the same subjects and bodies on the same
// broker, and the cost of the publisher's JSON encoder.
//
//   vnet_event_bench [--events N] [--pairs K] [--encode M]
//   vnet_event_bench --encode-only [--encode M]
//   vnet_event_bench --publisher-only [--events N]
//
// Delivery phases (N events each, default 60000; K pairs, default 15): two
// rounds of a plain and a publisher phase are thrown away as warm-up, then
// plain, publisher, plain, ..., publisher, plain. Every phase delivers all
// N events to one subscriber: the publisher's ring is 65536 deep, so the
// default phase fits in it whole; with a larger N the producer sleeps while
// 60000 events are on their way, until 4096 of them arrived. The main
// thread sleeps until the last message of a phase arrives (the subscriber
// wakes it), so waiting costs neither side CPU time. Nothing is dropped (a phase that loses
// events is reported as such and left out). A phase's rate is N over the
// time from the start of its loop to the arrival of the N-th message. Each
// publisher rate is divided by the mean of the two plain phases beside it;
// min, median and max of these ratios are printed. Each phase's line also
// shows when its first message arrived, when its loop was done, the sending
// thread's time on a CPU and waiting for one (the publisher thread, or the
// main thread of the plain side), and the CPU time per event of this
// process (sender, producer, client threads, subscriber) and of the broker:
// on a busy machine the side that costs more CPU time delivers less. The
// warm-up phases also check that both sides deliver the same subjects and
// bodies in the same order.
//
// Both sides are set up once, before the warm-up, and prepare their work
// before the clock starts: the plain side its connection, subjects and
// bodies; the publisher side the publisher (connected by a first event) and
// its event records.
//
// Instructions: with a hardware counter (perf_event_open), the publisher
// thread's user-space instructions per event in each publisher phase, and
// the encoder's alone (the cJSON-built body beside it for comparison).
// Without one (virtual machines often have none), take them with callgrind:
//
//   valgrind --tool=callgrind --toggle-collect='*encode_direct*' --callgrind-out-file=enc.out
//       vnet_event_bench --encode-only --encode 100000          (one command line)
//   callgrind_annotate enc.out | grep "PROGRAM TOTALS"
//       (total Ir / the --encode count = instructions per event of the encode step)
//   valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file=pub.out
//       vnet_event_bench --publisher-only          (one command line)
//   callgrind_annotate --inclusive=yes pub.out-<publisher thread> | grep -E "publisher_thread|json_body_write"
//       (the publisher thread's file is the one whose total holds publisher_thread;
//        its total Ir / events = instructions per event of the whole thread)
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "json_reference.h"
#include "nats_broker.h"
#include "vnet_event/vnet_event.h"
#include "vnet_event_internal.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t ring_depth = 65536;
constexpr uint64_t max_in_flight = 60000;
constexpr uint64_t pace_step = 4096;
constexpr int warmup_rounds = 2;

std::atomic<uint64_t> g_received{0};
// The count the main thread waits for: the subscriber wakes it when the
// count reaches it, so that waiting costs no CPU time the two sides would
// pay differently (the main thread waits longer in a publisher phase).
std::atomic<uint64_t> g_wait_target{0};
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;
std::atomic<int64_t> g_last_ns{0};
std::atomic<int64_t> g_first_ns{0}; // arrival of a phase's first message
// While set (the warm-up phases only, as it costs the subscriber time), the
// subscriber folds every message's subject and body into g_digest in order
// and counts their bytes, so that both sides can be shown to send the same.
std::atomic<bool> g_digest_on{false};
uint64_t g_digest, g_digest_bytes; // the subscriber's callback thread only

uint64_t fnv1a(uint64_t h, const char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
	return h;
}

int64_t now_ns()
{
	return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

void on_msg(natsConnection *, natsSubscription *, natsMsg *msg, void *)
{
	const int64_t now = now_ns();
	g_last_ns.store(now, std::memory_order_relaxed);
	// Acquire: the main thread's reset of the count comes after its reset of
	// the digest, which this thread then reads.
	if (g_received.load(std::memory_order_acquire) == 0)
		g_first_ns.store(now, std::memory_order_relaxed);
	if (g_digest_on.load(std::memory_order_relaxed)) {
		const char *subject = natsMsg_GetSubject(msg);
		const size_t subject_len = strlen(subject);
		const int data_len = natsMsg_GetDataLength(msg);
		uint64_t h = fnv1a(0xcbf29ce484222325ull, subject, subject_len + 1);
		h = fnv1a(h, natsMsg_GetData(msg), static_cast<size_t>(data_len));
		g_digest = (g_digest ^ h) * 0x100000001b3ull;
		g_digest_bytes += subject_len + static_cast<size_t>(data_len);
	}
	const uint64_t received = g_received.fetch_add(1, std::memory_order_release) + 1;
	if (received == g_wait_target.load(std::memory_order_relaxed)) {
		std::lock_guard<std::mutex> guard(g_wait_mu);
		g_wait_cv.notify_one();
	}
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

// Waits until `expected` messages arrived or nothing arrived for two seconds.
uint64_t wait_received(uint64_t expected)
{
	g_wait_target = expected;
	std::unique_lock<std::mutex> lock(g_wait_mu);
	uint64_t last = g_received;
	while (g_received < expected) {
		if (g_wait_cv.wait_for(lock, std::chrono::seconds(2), [&] { return g_received >= expected; }))
			break;
		if (g_received == last)
			break;
		last = g_received;
	}
	return g_received;
}

// A thread-scoped user-space instruction counter; invalid when the machine
// has none.
class InstructionCounter {
public:
	explicit InstructionCounter(pid_t tid)
	{
		perf_event_attr attr = {};
		attr.size = sizeof(attr);
		attr.type = PERF_TYPE_HARDWARE;
		attr.config = PERF_COUNT_HW_INSTRUCTIONS;
		attr.disabled = 1;
		attr.exclude_kernel = 1;
		attr.exclude_hv = 1;
		fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
		if (fd_ < 0)
			errno_ = errno;
	}
	~InstructionCounter()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	InstructionCounter(const InstructionCounter &) = delete;
	InstructionCounter &operator=(const InstructionCounter &) = delete;

	bool valid() const { return fd_ >= 0; }
	int error() const { return errno_; }
	void start()
	{
		if (fd_ >= 0) {
			ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
			ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
		}
	}
	uint64_t stop()
	{
		uint64_t v = 0;
		if (fd_ < 0)
			return 0;
		ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
		if (read(fd_, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v)))
			return 0;
		return v;
	}

private:
	int fd_ = -1;
	int errno_ = 0;
};

// Nanoseconds a thread of this process has run on a CPU (`field` 0) or
// waited for one while runnable (`field` 1); 0 unknown.
uint64_t thread_sched_ns(pid_t tid, int field)
{
	const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return 0;
	unsigned long long ns[2] = {};
	if (fscanf(f, "%llu %llu", &ns[0], &ns[1]) != 2)
		ns[0] = ns[1] = 0;
	fclose(f);
	return ns[field];
}

// Nanoseconds all threads of process `pid` have run on a CPU (0 unknown).
uint64_t process_cpu_ns(pid_t pid)
{
	const std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	uint64_t sum = 0;
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		FILE *f = fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
		if (!f)
			continue;
		unsigned long long ns = 0;
		if (fscanf(f, "%llu", &ns) == 1)
			sum += ns;
		fclose(f);
	}
	closedir(d);
	return sum;
}

std::set<pid_t> thread_ids()
{
	std::set<pid_t> ids;
	DIR *d = opendir("/proc/self/task");
	if (!d)
		return ids;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			ids.insert(static_cast<pid_t>(atoi(e->d_name)));
	closedir(d);
	return ids;
}

struct Workload {
	std::vector<vnet_event> events;
	std::vector<std::string> subjects, bodies;
};

Workload make_workload(uint64_t n)
{
	Workload w;
	w.events.reserve(n);
	w.subjects.reserve(n);
	w.bodies.reserve(n);
	for (uint64_t i = 0; i < n; i++) {
		w.events.push_back(make_event(i));
		char *json = nullptr;
		size_t len = 0;
		if (vnet_event_json_encode(&w.events.back(), &json, &len) == 0) {
			w.bodies.emplace_back(json, len);
			free(json);
		}
		char subject[VNET_EVENT_SUBJECT_MAX + 1];
		vnet_event_impl::subject_build("bench", &w.events.back(), subject, sizeof(subject));
		w.subjects.emplace_back(subject);
	}
	return w;
}

struct Phase {
	double rate = 0;           // delivered events per second
	uint64_t delivered = 0;
	uint64_t dropped = 0;
	uint64_t pub_instructions = 0; // publisher thread, user space; 0 unknown
	uint64_t pub_cpu_ns = 0;       // the sending thread's time on a CPU (the publisher
	uint64_t pub_wait_ns = 0;      // thread, or the plain loop's), and waiting for one
	uint64_t self_cpu_ns = 0;      // all threads of this process
	uint64_t broker_cpu_ns = 0;    // all threads of the broker
	uint64_t digest = 0, digest_bytes = 0; // when g_digest_on
	int64_t wall_ns = 0;
	int64_t first_ns = 0;          // from the start to the first arrival
	int64_t producer_ns = 0;       // the producer's loop
};

// CPU use of the sending thread, this process and the broker over a phase.
struct CpuSample {
	uint64_t thread_cpu, thread_wait, self_cpu, broker_cpu;
	static CpuSample take(pid_t thread, pid_t broker)
	{
		return {thread_sched_ns(thread, 0), thread_sched_ns(thread, 1), process_cpu_ns(getpid()),
			broker > 0 ? process_cpu_ns(broker) : 0};
	}
	void end(Phase *p, pid_t thread, pid_t broker) const
	{
		const CpuSample e = take(thread, broker);
		p->pub_cpu_ns = e.thread_cpu - thread_cpu;
		p->pub_wait_ns = e.thread_wait - thread_wait;
		p->self_cpu_ns = e.self_cpu - self_cpu;
		p->broker_cpu_ns = e.broker_cpu - broker_cpu;
	}
};

pid_t g_broker_pid = -1;

void digest_begin()
{
	g_digest = 0xcbf29ce484222325ull;
	g_digest_bytes = 0;
}

void digest_end(Phase *p)
{
	if (g_digest_on) {
		p->digest = g_digest;
		p->digest_bytes = g_digest_bytes;
	}
}

double rate_of(uint64_t count, int64_t ns)
{
	return ns > 0 ? static_cast<double>(count) * 1e9 / static_cast<double>(ns) : 0.0;
}

// The plain side: one connection for the whole run.
Phase run_plain(natsConnection *tx, const Workload &w)
{
	Phase p;
	const uint64_t n = w.bodies.size();
	const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
	digest_begin();
	g_received = 0;
	const CpuSample cpu = CpuSample::take(self, g_broker_pid);
	const int64_t t0 = now_ns();
	for (uint64_t i = 0; i < n; i++)
		natsConnection_Publish(tx, w.subjects[i].c_str(), w.bodies[i].data(), static_cast<int>(w.bodies[i].size()));
	p.producer_ns = now_ns() - t0;
	natsConnection_Flush(tx);
	p.delivered = wait_received(n);
	cpu.end(&p, self, g_broker_pid);
	digest_end(&p);
	p.wall_ns = g_last_ns - t0;
	p.first_ns = g_first_ns - t0;
	p.rate = p.delivered == n ? rate_of(n, p.wall_ns) : 0.0;
	return p;
}

// The publisher side: one publisher for the whole run, as a process has.
// Returns its worker thread's id, or -1 when it did not start.
pid_t start_publisher(const std::string &url, const Workload &w)
{
	vnet_event_cfg cfg = {};
	cfg.enabled = true;
	snprintf(cfg.broker_url, sizeof(cfg.broker_url), "%s", url.c_str());
	snprintf(cfg.subject_prefix, sizeof(cfg.subject_prefix), "bench");
	cfg.max_queue_depth = ring_depth;
	const std::set<pid_t> before = thread_ids();
	if (vnet_event_create(&cfg)) {
		fprintf(stderr, "vnet_event_create failed\n");
		return -1;
	}
	// The thread that appeared with the publisher is its worker (the
	// client's threads come with its connection, at the first event).
	pid_t worker = -1;
	for (pid_t id : thread_ids())
		if (!before.count(id))
			worker = id;
	// Connect before any clock starts.
	g_received = 0;
	vnet_event_publish(&w.events[0]);
	if (wait_received(1) != 1) {
		fprintf(stderr, "the publisher delivered nothing\n");
		return -1;
	}
	return worker;
}

Phase run_publisher(pid_t worker, const Workload &w, bool *counter_reported)
{
	Phase p;
	InstructionCounter counter(worker);
	if (!counter.valid() && !*counter_reported) {
		printf("no instruction counter for the publisher thread (perf_event_open: %s); see the callgrind recipe in the source\n",
		       strerror(counter.error()));
		*counter_reported = true;
	}
	vnet_event_publisher_stats st0 = {};
	vnet_event_publisher_stats_get(&st0);
	const uint64_t n = w.events.size();
	digest_begin();
	g_received = 0;
	const CpuSample cpu = CpuSample::take(worker, g_broker_pid);
	counter.start();
	const int64_t t0 = now_ns();
	for (uint64_t i = 0; i < n; i++) {
		// With max_in_flight events on their way, sleep until pace_step
		// of them arrived: neither spinning nor polling, which would take
		// CPU time from the publisher thread and the broker on a busy
		// machine that the plain side does not pay.
		if (i - g_received.load(std::memory_order_acquire) >= max_in_flight &&
		    wait_received(i - max_in_flight + pace_step) < i - max_in_flight + pace_step)
			break;
		vnet_event_publish(&w.events[i]);
	}
	p.producer_ns = now_ns() - t0;
	p.delivered = wait_received(n);
	const int64_t t_end = g_last_ns;
	p.pub_instructions = counter.stop();
	cpu.end(&p, worker, g_broker_pid);
	digest_end(&p);
	p.wall_ns = t_end - t0;
	p.first_ns = g_first_ns - t0;
	vnet_event_publisher_stats st = {};
	vnet_event_publisher_stats_get(&st);
	p.dropped = st.dropped_queue_full - st0.dropped_queue_full;
	p.rate = p.delivered == n && !p.dropped ? rate_of(n, p.wall_ns) : 0.0;
	return p;
}

// The encode step alone, as the publisher thread runs it (a function of its
// own for callgrind's --toggle-collect).
__attribute__((noinline)) size_t encode_direct(const Workload &w, uint64_t iterations)
{
	const uint64_t n = w.events.size();
	char body[vnet_event_impl::json_body_size];
	size_t sum = 0;
	for (uint64_t i = 0; i < iterations; i++)
		sum += vnet_event_impl::json_body_write(w.events[i % n], body, sizeof(body));
	return sum;
}

void encode_step(const Workload &w, uint64_t iterations)
{
	const uint64_t n = w.events.size();
	InstructionCounter counter(0);

	counter.start();
	const int64_t t0 = now_ns();
	size_t sum = encode_direct(w, iterations);
	const int64_t t1 = now_ns();
	const uint64_t ins = counter.stop();
	printf("encode step (direct):  %.1f ns/event", static_cast<double>(t1 - t0) / static_cast<double>(iterations));
	if (counter.valid())
		printf(", %.0f instructions/event", static_cast<double>(ins) / static_cast<double>(iterations));
	printf("  (%zu bytes total)\n", sum);

	// The cJSON-built body for comparison, on fewer events.
	const uint64_t ref_iterations = std::max<uint64_t>(iterations / 20, 1);
	counter.start();
	const int64_t r0 = now_ns();
	for (uint64_t i = 0; i < ref_iterations; i++)
		sum += vnet_event_test::cjson_reference_encode(w.events[i % n]).size();
	const int64_t r1 = now_ns();
	const uint64_t ref_ins = counter.stop();
	printf("encode step (cJSON):   %.1f ns/event", static_cast<double>(r1 - r0) / static_cast<double>(ref_iterations));
	if (counter.valid())
		printf(", %.0f instructions/event", static_cast<double>(ref_ins) / static_cast<double>(ref_iterations));
	printf("\n");
	if (!counter.valid())
		printf("no instruction counter (perf_event_open: %s); see the callgrind recipe in the source\n",
		       strerror(counter.error()));
}

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t m = v.size() / 2;
	return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int usage()
{
	fprintf(stderr, "usage: vnet_event_bench [--events N] [--pairs K] [--encode M] [--encode-only | --publisher-only]\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	uint64_t n = 60000, pairs = 15, encode_iterations = 1000000;
	bool encode_only = false, publisher_only = false;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		auto value = [&](uint64_t *out) {
			if (i + 1 >= argc)
				return false;
			*out = strtoull(argv[++i], nullptr, 10);
			return *out > 0;
		};
		if (a == "--events") {
			if (!value(&n))
				return usage();
		} else if (a == "--pairs") {
			if (!value(&pairs))
				return usage();
		} else if (a == "--encode") {
			if (!value(&encode_iterations))
				return usage();
		} else if (a == "--encode-only") {
			encode_only = true;
		} else if (a == "--publisher-only") {
			publisher_only = true;
		} else {
			return usage();
		}
	}

	const Workload w = make_workload(n);
	encode_step(w, encode_iterations);
	if (encode_only)
		return 0;

	vnet_event_test::NatsBroker broker;
	if (!broker.start()) {
		fprintf(stderr, "nats-server did not start\n");
		return 1;
	}
	const std::string url = broker.url();
	g_broker_pid = broker.pid();
	natsConnection *rx = nullptr;
	natsSubscription *sub = nullptr;
	if (natsConnection_ConnectTo(&rx, url.c_str()) != NATS_OK ||
	    natsConnection_Subscribe(&sub, rx, "bench.>", on_msg, nullptr) != NATS_OK ||
	    natsSubscription_SetPendingLimits(sub, -1, -1) != NATS_OK || natsConnection_Flush(rx) != NATS_OK) {
		fprintf(stderr, "subscriber failed\n");
		return 1;
	}

	bool counter_reported = false;
	// One line per phase: the rate, what was delivered, when the producing
	// loop was done, the sending thread's CPU time and run-queue wait, and
	// the CPU time of this process and of the broker per event.
	auto show = [&](const char *what, const char *side, const Phase &p) {
		printf("%-10s %-10s %8.0f events/s delivered %lu", what, side, p.rate,
		       static_cast<unsigned long>(p.delivered));
		if (p.dropped)
			printf(" dropped %lu", static_cast<unsigned long>(p.dropped));
		if (p.wall_ns <= 0) {
			printf("\n");
			return;
		}
		const double wall = static_cast<double>(p.wall_ns), events = static_cast<double>(n);
		printf(", first after %.0f us, loop done at %.0f%%", static_cast<double>(p.first_ns) / 1e3,
		       100.0 * static_cast<double>(p.producer_ns) / wall);
		if (p.pub_cpu_ns)
			printf(", sender on a CPU %.0f%% (%.0f ns/event) waiting %.0f%%",
			       100.0 * static_cast<double>(p.pub_cpu_ns) / wall, static_cast<double>(p.pub_cpu_ns) / events,
			       100.0 * static_cast<double>(p.pub_wait_ns) / wall);
		printf(", cpu ns/event: process %.0f broker %.0f", static_cast<double>(p.self_cpu_ns) / events,
		       static_cast<double>(p.broker_cpu_ns) / events);
		if (p.pub_instructions)
			printf(", publisher thread %.0f instructions/event", static_cast<double>(p.pub_instructions) / events);
		printf("\n");
	};
	auto show_pub = [&](const char *what, const Phase &p) { show(what, "publisher:", p); };
	auto show_plain = [&](const char *what, const Phase &p) { show(what, "plain:", p); };

	int ret = 0;
	natsConnection *tx = nullptr;
	const pid_t worker = start_publisher(url, w);
	if (worker < 0 || natsConnection_ConnectTo(&tx, url.c_str()) != NATS_OK) {
		fprintf(stderr, "a publishing side did not start\n");
		ret = 1;
	} else if (publisher_only) {
		show_pub("single", run_publisher(worker, w, &counter_reported));
	} else {
		printf("events per phase: %lu, pairs: %lu\n", static_cast<unsigned long>(n),
		       static_cast<unsigned long>(pairs));
		// The warm-up also shows that both sides deliver the same bytes: the
		// same subjects and bodies in the same order.
		g_digest_on = true;
		for (int k = 0; k < warmup_rounds; k++) {
			const Phase a = run_plain(tx, w);
			const Phase b = run_publisher(worker, w, &counter_reported);
			show_plain("warm-up", a);
			show_pub("warm-up", b);
			if (a.digest != b.digest || a.digest_bytes != b.digest_bytes) {
				printf("the two sides delivered different bytes: plain %lu bytes digest %016lx, publisher %lu bytes digest %016lx\n",
				       static_cast<unsigned long>(a.digest_bytes), static_cast<unsigned long>(a.digest),
				       static_cast<unsigned long>(b.digest_bytes), static_cast<unsigned long>(b.digest));
				ret = 1;
			} else {
				printf("warm-up    both sides delivered the same %lu bytes (subjects and bodies, in order)\n",
				       static_cast<unsigned long>(a.digest_bytes));
			}
		}
		g_digest_on = false;

		std::vector<Phase> plain{run_plain(tx, w)};
		std::vector<Phase> pub;
		show_plain("phase 0", plain.back());
		for (uint64_t k = 1; k <= pairs; k++) {
			pub.push_back(run_publisher(worker, w, &counter_reported));
			plain.push_back(run_plain(tx, w));
			const std::string name = "phase " + std::to_string(k);
			show_pub(name.c_str(), pub.back());
			show_plain(name.c_str(), plain.back());
		}
		std::vector<double> ratios;
		for (size_t k = 0; k < pub.size(); k++) {
			const double base = (plain[k].rate + plain[k + 1].rate) / 2;
			if (pub[k].rate <= 0 || plain[k].rate <= 0 || plain[k + 1].rate <= 0) {
				printf("pair %zu: a phase lost events; left out\n", k + 1);
				ret = 1;
				continue;
			}
			ratios.push_back(pub[k].rate / base);
			printf("pair %zu: ratio %.3f\n", k + 1, ratios.back());
		}
		if (!ratios.empty())
			printf("ratio publisher/plain: min %.3f median %.3f max %.3f over %zu pairs\n",
			       *std::min_element(ratios.begin(), ratios.end()), median(ratios),
			       *std::max_element(ratios.begin(), ratios.end()), ratios.size());
	}

	vnet_event_destroy();
	if (tx)
		natsConnection_Destroy(tx);
	/* Stop the reader thread before freeing the subscription it feeds. */
	natsConnection_Close(rx);
	natsSubscription_Destroy(sub);
	natsConnection_Destroy(rx);
	broker.stop();
	return ret;
}
