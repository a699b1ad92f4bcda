#include "engines/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <set>

#include "model/card.h"

namespace qorsim {

namespace {

using Clock = std::chrono::steady_clock;

// How long the engine sleeps between looks at the doorbell records: briefly
// while work keeps coming, longer once the card has been idle a while.
constexpr auto kBusyPoll = std::chrono::microseconds(20);
constexpr auto kIdlePoll = std::chrono::milliseconds(1);
constexpr auto kBusyWindow = std::chrono::milliseconds(20);

void drain(int fd)
{
	uint64_t v;
	while (read(fd, &v, sizeof(v)) == sizeof(v)) {
	}
}

} // namespace

Engine::Engine(Card &card) : card_(card)
{
	kick_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	thread_ = std::thread([this] { run(); });
}

Engine::~Engine()
{
	const uint64_t one = 1;
	(void)!write(stop_fd_, &one, sizeof(one));
	if (thread_.joinable())
		thread_.join();
	close(kick_fd_);
	close(stop_fd_);
}

void Engine::kick()
{
	const uint64_t one = 1;
	(void)!write(kick_fd_, &one, sizeof(one));
}

void Engine::run()
{
	Clock::time_point last_work = Clock::now() - kBusyWindow;
	Clock::duration wait = kIdlePoll;
	for (;;) {
		const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
		struct timespec ts = {time_t(ns / 1000000000), long(ns % 1000000000)};
		struct pollfd pfd[2] = {{kick_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
		int n = ppoll(pfd, 2, &ts, nullptr);
		if (n < 0 && errno != EINTR)
			break;
		if (n > 0 && pfd[1].revents)
			break;
		if (n > 0 && pfd[0].revents)
			drain(kick_fd_);

		PassResult r;
		{
			std::lock_guard<std::mutex> lk(card_.mu);
			r = engine_pass(card_);
		}
		const auto now = Clock::now();
		if (r.work || n > 0)
			last_work = now;
		wait = now - last_work < kBusyWindow ? Clock::duration(kBusyPoll) : Clock::duration(kIdlePoll);
		if (r.deadline) {
			const auto until = *r.deadline > now ? *r.deadline - now : Clock::duration::zero();
			if (until < wait)
				wait = until;
		}
	}
}

PassResult engine_pass(Card &card)
{
	PassResult r;
	std::set<volatile uint8_t *> regs;
	for (auto &[cqn, cq] : card.queues.cqs())
		if (cq->arm_reg)
			regs.insert(cq->arm_reg);
	for (volatile uint8_t *reg : regs)
		take_arm(card, reg);
	for (auto &[qpn, qp] : card.queues.qps())
		qp_progress(card, *qp, r);
	return r;
}

} // namespace qorsim
