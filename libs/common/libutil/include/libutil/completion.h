/* A one-shot wait object on the monotonic clock that resets when waited for. */
#ifndef LIBUTIL_COMPLETION_H
#define LIBUTIL_COMPLETION_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct completion {
	pthread_mutex_t mutex;
	pthread_cond_t cond; /* timed waits use CLOCK_MONOTONIC */
	bool completed;
};

ZARNIK_EXPORT void init_completion(struct completion *comp, bool init);
ZARNIK_EXPORT void destroy_completion(struct completion *comp);
/* Sets the flag and wakes the (one) waiter. */
ZARNIK_EXPORT void complete(struct completion *comp);
/* Sets the flag without waking anyone. */
ZARNIK_EXPORT void set_completion(struct completion *comp);
ZARNIK_EXPORT void reset_completion(struct completion *comp);
ZARNIK_EXPORT bool is_completed(struct completion *comp);
/* Waits until the flag is set, then clears it. */
ZARNIK_EXPORT void wait_for_completion(struct completion *comp);
/* As wait_for_completion, giving up `timeout_ms` after the call: 0 when
 * completed, ETIMEDOUT (positive) otherwise; the flag is clear afterwards. */
ZARNIK_EXPORT int wait_for_completion_timeout(struct completion *comp, uint32_t timeout_ms);

ZARNIK_END_DECLS

#endif
