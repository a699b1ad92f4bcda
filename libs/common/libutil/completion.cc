/*
 * Implements a flag guarded by a mutex, with a condition variable to sleep on. Setters and waiters
 * meet only at the flag, so a completion that comes before the wait is not lost, while two that
 * come before one wait count as one. Both waits consume the flag before they let go of the mutex.
 */
#include "libutil/completion.h"

#include <zarnik/zarnik_mutex_guard.h>
#include <cerrno>
#include <ctime>

namespace {

using zarnik::mutex_guard;

constexpr long nsec_per_sec = 1000000000L;

timespec deadline_after_ms(uint32_t timeout_ms)
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	ts.tv_sec += static_cast<time_t>(timeout_ms / 1000);
	ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
	// Both parts are below one second, so a single carry is enough: 1500 ms added to 0.7 s gives 1
	// s and 1200000000 ns, which becomes 2 s and 200000000 ns.
	if (ts.tv_nsec >= nsec_per_sec) {
		ts.tv_sec += 1;
		ts.tv_nsec -= nsec_per_sec;
	}
	return ts;
}

} // namespace

extern "C" void init_completion(struct completion *comp, bool init)
{
	pthread_condattr_t attr;

	pthread_mutex_init(&comp->mutex, nullptr);
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	pthread_cond_init(&comp->cond, &attr);
	pthread_condattr_destroy(&attr);
	comp->completed = init;
}

extern "C" void destroy_completion(struct completion *comp)
{
	pthread_cond_destroy(&comp->cond);
	pthread_mutex_destroy(&comp->mutex);
}

extern "C" void complete(struct completion *comp)
{
	mutex_guard lock(&comp->mutex);
	comp->completed = true;
	pthread_cond_signal(&comp->cond);
}

extern "C" void set_completion(struct completion *comp)
{
	mutex_guard lock(&comp->mutex);
	comp->completed = true;
}

extern "C" void reset_completion(struct completion *comp)
{
	mutex_guard lock(&comp->mutex);
	comp->completed = false;
}

extern "C" bool is_completed(struct completion *comp)
{
	mutex_guard lock(&comp->mutex);
	return comp->completed;
}

extern "C" void wait_for_completion(struct completion *comp)
{
	mutex_guard lock(&comp->mutex);
	// The loop is needed because a condition wait may wake without a signal.
	while (!comp->completed)
		pthread_cond_wait(&comp->cond, &comp->mutex);
	comp->completed = false;
}

extern "C" int wait_for_completion_timeout(struct completion *comp, uint32_t timeout_ms)
{
	// Fixed before the lock is taken, so time spent blocked on the mutex counts, and repeated
	// wake-ups do not extend the wait.
	const timespec deadline = deadline_after_ms(timeout_ms);
	mutex_guard lock(&comp->mutex);

	while (!comp->completed) {
		if (pthread_cond_timedwait(&comp->cond, &comp->mutex, &deadline) != 0)
			break;
	}
	/*
	 * The flag decides, not the wait's result: a completion that was set
	 * while the timed-out waiter was taking the mutex back still counts.
	 */
	const int ret = comp->completed ? 0 : ETIMEDOUT;
	comp->completed = false;
	return ret;
}
