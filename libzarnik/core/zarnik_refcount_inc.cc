// Reference counts that know their holders: taking one. Each service of a
// reference is an object of its own, so that a test double of one of them
// leaves the others to the library.
#include "zarnik/zarnik_types.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"
#include "zarnik_ref_owner.h"

extern "C" void zarnik_refcount_inc(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = zarnik::ref_owner_find(ref, name);
		if (!o) {
			o = static_cast<zarnik_ref_owner *>(calloc(1, sizeof(*o)));
			if (o) {
				/* Names are function names: one cut to fit still tells
				 * the holder apart. */
				strncpy(o->name, name, sizeof(o->name) - 1);
				HASH_ADD_STR(ref->owners, name, o);
			} else {
				ZARNIK_LOG_WARN("Failed to record reference owner %s", name);
			}
		}
		if (o)
			o->count++;
	}
	__atomic_add_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}
