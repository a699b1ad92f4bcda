// Reference counts that know their holders: dropping one.
#include "zarnik/zarnik_types.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"

namespace {

zarnik_ref_owner *owner_find(zarnik_ref *ref, const char *name)
{
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref->owners, name, o);
	return o;
}

} // namespace

extern "C" void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = owner_find(ref, name);
		if (o && o->count > 0 && --o->count == 0) {
			HASH_DEL(ref->owners, o);
			free(o);
		}
	}
	__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}
