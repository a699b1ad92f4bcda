// Reference counts that know their holders: dropping one.
#include "zarnik/zarnik_types.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"
#include "zarnik_ref_owner.h"

extern "C" void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = zarnik::ref_owner_find(ref, name);
		if (o && o->count > 0 && --o->count == 0) {
			// Unlinked before the free, since the hash links live inside the record.
			HASH_DEL(ref->owners, o);
			free(o);
		}
	}
	// Lowered without a record too, matching a take that counted although its record could not be
	// allocated.
	__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}
