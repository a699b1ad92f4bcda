/* Scoped holding of a pthread mutex embedded in a C record (C++ only). */
#ifndef ZARNIK_MUTEX_GUARD_H
#define ZARNIK_MUTEX_GUARD_H

#include <pthread.h>

namespace zarnik {

class mutex_guard {
public:
	explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~mutex_guard() { pthread_mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	pthread_mutex_t *m_;
};

} // namespace zarnik

#endif
