/*
 * Signals of the HA state daemon, taken on an alternate stack. The handler
 * does only what is safe in a signal handler: it records the signal and sets
 * `quit`; the main loop logs what was recorded. Crash signals write a
 * backtrace and abort the process.
 */
#include "tessard_ha.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

volatile sig_atomic_t quit;

namespace {

constexpr int kSignalCount = 66;
constexpr size_t kAltStackSize = 16384;
constexpr int kBacktraceDepth = 500;
/* A crash report that has not ended the process by then never will (the
 * crash may have come inside the allocator, which the report uses): the
 * alarm's default action ends it. */
constexpr unsigned kCrashReportSec = 5;

struct signal_table {
	const char *name[kSignalCount] = {};
	constexpr signal_table()
	{
		name[SIGINT] = "SIGINT";
		name[SIGILL] = "SIGILL";
		name[SIGBUS] = "SIGBUS";
		name[SIGFPE] = "SIGFPE";
		name[SIGSEGV] = "SIGSEGV";
		name[SIGPIPE] = "SIGPIPE";
		name[SIGTERM] = "SIGTERM";
		name[SIGCHLD] = "SIGCHLD";
		name[65] = "MAXSIGNUM";
	}
};

/* Names of the signals the daemon handles, by number; the others are empty. */
constexpr signal_table signals;

void *alt_stack;

/* What the handler recorded for the main loop: per signal a count of
 * arrivals, and the last child status. */
volatile sig_atomic_t received[kSignalCount];
volatile sig_atomic_t reported[kSignalCount];
volatile sig_atomic_t child_status;

const char *signal_name(int signum)
{
	if (signum < 0 || signum >= kSignalCount || !signals.name[signum])
		return "";
	return signals.name[signum];
}

bool handled(int signum)
{
	return signum > 0 && signum < NSIG && signum < kSignalCount && signals.name[signum];
}

void restore_default(int upto)
{
	for (int s = 1; s < upto && s < kSignalCount; s++)
		if (handled(s))
			signal(s, SIG_DFL);
}

} // namespace

extern "C" {

void zarnik_backtrace(void)
{
	void *frames[kBacktraceDepth];
	int n = backtrace(frames, kBacktraceDepth);
	char **names = backtrace_symbols(frames, n);
	if (!names)
		return;
	ZARNIK_LOG_ERR("Call Trace:");
	for (int i = 1; i < n; i++)
		ZARNIK_LOG_ERR("#%-2u %s", static_cast<unsigned>(i), names[i]);
	free(names);
}

void zarnik_ha_signal_handler(int signum, siginfo_t *info, void *ucontext)
{
	(void)ucontext;
	switch (signum) {
	case SIGINT:
	case SIGCHLD:
		child_status = info ? info->si_status : 0;
		received[signum] = received[signum] + 1;
		quit = 1;
		return;
	case SIGTERM:
		received[signum] = received[signum] + 1;
		quit = 1;
		return;
	case SIGPIPE:
		received[signum] = received[signum] + 1;
		return;
	case SIGILL:
	case SIGBUS:
	case SIGFPE:
	case SIGSEGV:
		/* The process ends here: the backtrace is the last thing it does. */
		alarm(kCrashReportSec);
		ZARNIK_LOG_DBG("Signal %s received", signal_name(signum));
		zarnik_backtrace();
		abort();
	default:
		abort();
	}
}

void zarnik_ha_signal_poll(void)
{
	for (int s = 1; s < kSignalCount; s++) {
		sig_atomic_t now = received[s];
		while (reported[s] != now) {
			reported[s] = reported[s] + 1;
			ZARNIK_LOG_DBG("Signal %s received", signal_name(s));
			if (s == SIGINT || s == SIGCHLD)
				ZARNIK_LOG_DBG("Stop %s child, status %d", TESSARD_NAME, static_cast<int>(child_status));
			else if (s == SIGTERM)
				ZARNIK_LOG_DBG("pid(%d): Kill %s", static_cast<int>(getpid()), TESSARD_NAME);
		}
	}
}

void zarnik_signal_handler_install(void (*handler)(int, siginfo_t *, void *))
{
	/* The first backtrace loads the unwinder, which allocates: do it now,
	 * not in a crash. */
	void *frame;
	backtrace(&frame, 1);
	alt_stack = malloc(kAltStackSize);
	if (!alt_stack) {
		ZARNIK_LOG_ERR("Failed to allocate signal handler stack, err(%s)", strerror(errno));
		exit(1);
	}
	stack_t ss = {};
	ss.ss_sp = alt_stack;
	ss.ss_size = kAltStackSize;
	if (sigaltstack(&ss, nullptr)) {
		ZARNIK_LOG_ERR("Failed to set signal stack, err(%s)", strerror(errno));
		free(alt_stack);
		alt_stack = nullptr;
		exit(1);
	}
	for (int s = 0; s <= 64; s++) {
		if (!handled(s))
			continue;
		struct sigaction sa = {};
		sa.sa_sigaction = handler;
		sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		if (sigaction(s, &sa, nullptr)) {
			ZARNIK_LOG_ERR("Failed to install sighandler for %s, err(%s)", signal_name(s), strerror(errno));
			restore_default(s);
			stack_t off = {};
			off.ss_flags = SS_DISABLE;
			sigaltstack(&off, nullptr);
			free(alt_stack);
			alt_stack = nullptr;
			exit(1);
		}
	}
}

void zarnik_signal_handler_uninstall(void)
{
	restore_default(kSignalCount);
	stack_t off = {};
	off.ss_flags = SS_DISABLE;
	sigaltstack(&off, nullptr);
	free(alt_stack);
	alt_stack = nullptr;
}

} // extern "C"
