// The device runtime's hardware layer in the simulated card: the running
// thread's record, memory windows translated through the card's keys, the
// doorbell outbox, the time counter, and faults (a load or store that no
// memory backs ends the run as the card's fault handling would).
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cstring>
#include <mutex>

#include "accel/accel.h"

namespace qorsim {

namespace {

thread_local zembra_dev_thread *tls_thread = nullptr;

struct sigaction old_segv, old_bus;

void on_fault(int sig, siginfo_t *si, void *uc)
{
	zembra_dev_thread *t = tls_thread;
	if (t && t->wrapped && t->hal) {
		static_cast<AccelThread *>(t->hal)->fault_addr = reinterpret_cast<uintptr_t>(si->si_addr);
		t->end = ZEMBRA_DEV_END_FAULT;
		ZEMBRA_HAL_LONGJMP(t->jb);
	}
	/* Not a device thread: the daemon's own fault, handled as before. */
	const struct sigaction &old = sig == SIGSEGV ? old_segv : old_bus;
	if (old.sa_flags & SA_SIGINFO) {
		if (old.sa_sigaction) {
			old.sa_sigaction(sig, si, uc);
			return;
		}
	} else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
		old.sa_handler(sig);
		return;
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
		/* The jump out of the handler does not restore the signal mask. */
		sa.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGSEGV, &sa, &old_segv);
		sigaction(SIGBUS, &sa, &old_bus);
	});
}

} // namespace

int accel_run(AccelProcess &p, AccelThread &t, const AccelFunc &f, const uint8_t *arg, uint64_t &result)
{
	install_fault_handler();
	t.proc = &p;
	t.rt.hal = &t;
	t.rt.outbox_fn = p.vhca_id;
	for (uint32_t &k : t.rt.window_mkey)
		k = 0;
	int end = zembra_dev_run(&t.rt, f.fn, arg, &result);
	t.keep.clear();
	if (end != ZEMBRA_DEV_END_FAULT)
		return end;

	/* The process is in error from now on; its error handler runs on the
	 * failed thread with the thread's record. */
	uint32_t handler = 0;
	{
		std::lock_guard<std::mutex> lk(p.mu);
		if (!p.err.load()) {
			p.fault_addr = t.fault_addr;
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
		for (uint32_t &k : t.rt.window_mkey)
			k = 0;
		zembra_dev_run(&t.rt, h.fn, harg, &ignored);
		t.keep.clear();
	}
	return ZEMBRA_DEV_END_FAULT;
}

} // namespace qorsim

using qorsim::AccelThread;

extern "C" {

zembra_dev_thread *zembra_rt_hal_thread(void)
{
	return qorsim::tls_thread;
}

void zembra_rt_hal_set_thread(zembra_dev_thread *t)
{
	qorsim::tls_thread = t;
}

int zembra_rt_hal_window(zembra_dev_thread *t, uint32_t window, uint32_t mkey, uint64_t addr, void **ptr)
{
	(void)window;
	auto *at = static_cast<AccelThread *>(t->hal);
	if (!at || !at->proc || !at->proc->card)
		return -ZEMBRA_DEV_EFAULT;
	qorsim::AccelProcess &p = *at->proc;
	std::vector<qorsim::MemSegment> segs;
	if (p.card->memory.resolve(p.vhca_id, mkey, addr, 1, qorsim::DmaOp::LocalRead, segs) != 0 || segs.empty() ||
	    !segs[0].ptr)
		return -ZEMBRA_DEV_EFAULT;
	*ptr = segs[0].ptr;
	if (at->keep.size() < 1024)
		at->keep.push_back(segs[0].keep);
	return 0;
}

uint32_t zembra_rt_hal_outbox(zembra_dev_thread *t, enum zembra_dev_outbox_op op, uint32_t a, uint32_t b)
{
	auto *at = static_cast<AccelThread *>(t->hal);
	if (!at || !at->proc)
		return 0;
	qorsim::AccelProcess &p = *at->proc;
	switch (op) {
	case ZEMBRA_OUTBOX_RXT_DB:
		qorsim::accel_raise_cq(p, a);
		break;
	case ZEMBRA_OUTBOX_EMU_CAP:
		qorsim::accel_capture(p, b, a);
		break;
	case ZEMBRA_OUTBOX_EMU_CAP_TRIGGER:
		/* One doorbell event on the CQ, as if the guest had rung. */
		qorsim::accel_raise_cq(p, a);
		break;
	case ZEMBRA_OUTBOX_READ_DB:
		/* Guest doorbell values are not captured by this card yet. */
		return 0;
	case ZEMBRA_OUTBOX_CQ_DB:
		qorsim::accel_cq_doorbell(p, a, b);
		break;
	case ZEMBRA_OUTBOX_SXD_DB:
		qorsim::accel_sq_doorbell(p, a, b);
		break;
	}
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
