// Pieces shared by the HA client's sources; not part of the interface.
#pragma once

#include <pthread.h>

struct zarnik_ha_dev_info;

namespace zarnik::ha {

/* Holds a pthread mutex for a scope. */
class locked {
public:
	explicit locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
	~locked() { pthread_mutex_unlock(m_); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;

private:
	pthread_mutex_t *m_;
};

/* Closes a descriptor that is not -1. */
void fd_close(int fd);
/* Waits until no teardown item can still use the imported context. */
void takeover_quiesce();
/* Closes a retrieved record's SF descriptor and frees the record. */
void dev_info_free(struct zarnik_ha_dev_info *info);

} // namespace zarnik::ha
