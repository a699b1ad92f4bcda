// The device runtime's hardware layer in the simulated card: the running
// thread's record, memory windows translated through the card's keys, the
// doorbell outbox, the time counter, and faults: a load or store that no
// memory backs, a division by zero, an illegal instruction or an abort in
// device code ends the run as the card's fault handling would. Device code
// runs on a stack of its own between guard pages (accel/dev_space.h); its
// faults are handled on the thread's signal stack, so a stack overflow is
// caught too.
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

#include "accel/accel.h"

namespace qorsim {

namespace {

thread_local zembra_dev_thread *tls_thread = nullptr;

// The signals a fault of device code raises, and what handled them before.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction old_actions[std::size(kFaultSignals)];

// Marks a call of the hardware layer: a fault inside it is the daemon's own,
// not the device thread's.
class InHal {
public:
	explicit InHal(AccelThread &t) : t_(t) { t_.in_hal++; }
	~InHal() { t_.in_hal--; }
	InHal(const InHal &) = delete;
	InHal &operator=(const InHal &) = delete;

private:
	AccelThread &t_;
};

void on_fault(int sig, siginfo_t *si, void *uc)
{
	zembra_dev_thread *t = tls_thread;
	auto *at = t ? static_cast<AccelThread *>(t->hal) : nullptr;
	if (t && t->wrapped && at && !at->in_hal) {
		/* An abort has no faulting address. */
		at->fault_addr = sig == SIGABRT ? 0 : reinterpret_cast<uintptr_t>(si->si_addr);
		at->fault_signal = sig;
		t->end = ZEMBRA_DEV_END_FAULT;
		/* The jump keeps the mask the handler runs with, which may block
		 * every signal (a sanitizer's wrapper does): the thread's own mask
		 * goes back first, or its next fault could not be handled. */
		pthread_sigmask(SIG_SETMASK, &at->mask, nullptr);
		ZEMBRA_HAL_LONGJMP(t->jb);
	}
	/* Not device code: the daemon's own fault, handled as before. */
	for (size_t i = 0; i < std::size(kFaultSignals); i++) {
		if (kFaultSignals[i] != sig)
			continue;
		const struct sigaction &old = old_actions[i];
		if (old.sa_flags & SA_SIGINFO) {
			if (old.sa_sigaction) {
				old.sa_sigaction(sig, si, uc);
				return;
			}
		} else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
			old.sa_handler(sig);
			return;
		}
	}
	signal(sig, SIG_DFL);
}

void install_fault_handler()
{
	static std::once_flag once;
	std::call_once(once, [] {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_sigaction = on_fault;
		/* The jump out of the handler does not restore the signal mask
		 * (the handler does); the handler runs on the thread's signal
		 * stack. */
		sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
		sigemptyset(&sa.sa_mask);
		for (size_t i = 0; i < std::size(kFaultSignals); i++)
			sigaction(kFaultSignals[i], &sa, &old_actions[i]);
	});
}

struct Run {
	AccelThread *t;
	zembra_dev_unpack_t fn;
	const void *arg;
	uint64_t *result;
	int end;
};

void run_entry(void *a)
{
	auto *r = static_cast<Run *>(a);
	r->end = zembra_dev_run(&r->t->rt, r->fn, r->arg, r->result);
}

// One run of `fn` in the wrapper on the thread's device stack, with no window
// pointed anywhere; the windows end with the run.
int run_on_device(AccelProcess &p, AccelThread &t, zembra_dev_unpack_t fn, const void *arg, uint64_t &result)
{
	for (uint32_t &k : t.rt.window_mkey)
		k = 0;
	Run r{&t, fn, arg, &result, ZEMBRA_DEV_END_FAULT};
	if (!t.stack.run(run_entry, &r)) {
		/* No stack for the thread (no address space left): the run fails. */
		t.fault_addr = 0;
		t.fault_signal = 0;
		r.end = ZEMBRA_DEV_END_FAULT;
	}
	t.windows.end(p.card->memory, p.vhca_id);
	return r.end;
}

} // namespace

AccelThread::AccelThread()
{
	pthread_sigmask(SIG_BLOCK, nullptr, &mask);
}

bool cq_of_function(AccelProcess &p, uint32_t cqn, uint32_t fn)
{
	std::shared_ptr<Cq> cq = p.card->queues.cq_ref(cqn);
	return cq && cq->vhca_id == fn;
}

bool qp_of_function(AccelProcess &p, uint32_t qpn, uint32_t fn)
{
	std::shared_ptr<Qp> qp = p.card->queues.qp_ref(qpn);
	return qp && qp->vhca_id == fn;
}

bool map_of_function(AccelProcess &p, uint32_t id, uint32_t fn)
{
	uint16_t owner = 0;
	/* An id no map has names no function: the capture table keeps it. */
	return !p.card->guest_dbs.owner(id, owner) || owner == fn;
}

int accel_run(AccelProcess &p, AccelThread &t, const AccelFunc &f, const uint8_t *arg, uint64_t &result)
{
	install_fault_handler();
	t.proc = &p;
	t.rt.hal = &t;
	t.rt.outbox_fn = p.vhca_id;
	int end = run_on_device(p, t, f.fn, arg, result);
	{
		std::lock_guard<std::mutex> lk(p.mu);
		p.runs[f.name]++;
	}
	if (end != ZEMBRA_DEV_END_FAULT)
		return end;

	/* The process is in error from now on; its error handler runs on the
	 * failed thread with the thread's record. */
	uint32_t handler = 0;
	{
		std::lock_guard<std::mutex> lk(p.mu);
		if (!p.err.load()) {
			p.fault_addr = t.fault_addr;
			p.fault_signal = t.fault_signal;
			p.fault_tls = t.rt.tls;
			p.fault_func = f.name;
		}
		p.err = 1; /* ZEMBRA_ERR_DEVICE_FAULT */
		handler = p.err_handler;
	}
	AccelFunc h;
	if (handler && p.app->func(handler, h)) {
		uint8_t harg[kAccelMaxArg] = {};
		memcpy(harg, &t.rt.tls, sizeof(t.rt.tls));
		uint64_t ignored = 0;
		run_on_device(p, t, h.fn, harg, ignored);
	}
	return ZEMBRA_DEV_END_FAULT;
}

} // namespace qorsim

using qorsim::AccelThread;
using qorsim::InHal;

extern "C" {

zembra_dev_thread *zembra_rt_hal_thread(void)
{
	return qorsim::tls_thread;
}

void zembra_rt_hal_set_thread(zembra_dev_thread *t)
{
	qorsim::tls_thread = t;
}

void zembra_rt_hal_window_config(zembra_dev_thread *t, uint32_t window, uint32_t mkey)
{
	(void)mkey;
	auto *at = static_cast<AccelThread *>(t->hal);
	if (!at || !at->proc || !at->proc->card)
		return;
	InHal in(*at);
	at->windows.repoint(at->proc->card->memory, at->proc->vhca_id, window);
}

int zembra_rt_hal_window(zembra_dev_thread *t, uint32_t window, uint32_t mkey, uint64_t addr, void **ptr)
{
	auto *at = static_cast<AccelThread *>(t->hal);
	if (!at || !at->proc || !at->proc->card)
		return -ZEMBRA_DEV_EFAULT;
	InHal in(*at);
	return at->windows.acquire(at->proc->card->memory, at->proc->vhca_id, window, mkey, addr, ptr);
}

uint32_t zembra_rt_hal_outbox(zembra_dev_thread *t, enum zembra_dev_outbox_op op, uint32_t a, uint32_t b)
{
	auto *at = static_cast<AccelThread *>(t->hal);
	if (!at || !at->proc || !at->proc->card)
		return 0;
	InHal in(*at);
	qorsim::AccelProcess &p = *at->proc;
	/* What the thread stored through its windows reaches memory before the
	 * doorbell does. */
	if (op != ZEMBRA_OUTBOX_READ_DB)
		at->windows.flush(p.card->memory, p.vhca_id);
	/* A doorbell acts as the function the outbox names: one on another
	 * function's object changes nothing and is counted as foreign. */
	const uint32_t fn = t->outbox_fn;
	bool mine = true;
	switch (op) {
	case ZEMBRA_OUTBOX_RXT_DB:
	case ZEMBRA_OUTBOX_EMU_CAP_TRIGGER:
		/* One event on the CQ (for a trigger: as if the guest had rung). */
		mine = qorsim::cq_of_function(p, a, fn) && qorsim::accel_raise_cq(p, a) != -ENOENT;
		break;
	case ZEMBRA_OUTBOX_EMU_CAP:
		mine = qorsim::map_of_function(p, b, fn);
		if (mine)
			qorsim::accel_capture(p, b, a);
		break;
	case ZEMBRA_OUTBOX_READ_DB:
		if (!qorsim::map_of_function(p, a, fn)) {
			p.foreign_doorbells.fetch_add(1, std::memory_order_relaxed);
			return 0;
		}
		return p.card->guest_dbs.value(a);
	case ZEMBRA_OUTBOX_CQ_DB:
		mine = qorsim::cq_of_function(p, a, fn) && qorsim::accel_cq_doorbell(p, a, b);
		break;
	case ZEMBRA_OUTBOX_SXD_DB:
		if (std::shared_ptr<qorsim::NetSq> sq = p.card->net_sqs.find(a)) {
			/* An SF's network SQ: its WQEs run now. */
			mine = sq->vhca_id == fn && qorsim::net_sq_doorbell(*p.card, *sq, b) == 0;
			break;
		}
		mine = qorsim::qp_of_function(p, a, fn) && qorsim::accel_sq_doorbell(p, a, b);
		break;
	}
	if (!mine)
		p.foreign_doorbells.fetch_add(1, std::memory_order_relaxed);
	return 0;
}

uint64_t zembra_rt_hal_ticks(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void zembra_rt_hal_relax(void)
{
	sched_yield();
}

void zembra_rt_hal_before_jump(void)
{
}

} // extern "C"
