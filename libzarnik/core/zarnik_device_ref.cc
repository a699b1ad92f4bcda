// Reference counts that know their holders, and the device's queue reference.
#include "zarnik/zarnik_types.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"

namespace {

// Call with ref->lock held, because takes and drops change the same table.
zarnik_ref_owner *owner_find(zarnik_ref *ref, const char *name)
{
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref->owners, name, o);
	return o;
}

} // namespace

extern "C" const char *zarnik_device_type_str_get(const struct zarnik_device *dev)
{
	return dev ? vnet_dev_type_name(dev->type) : "";
}

extern "C" void zarnik_refcount_inc(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = owner_find(ref, name);
		if (!o) {
			// Zeroed memory starts the count at 0 and keeps the name terminated after the bounded
			// copy below.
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
	// The total rises even when no record could be allocated, so the records may add up to less
	// than it.
	__atomic_add_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}

extern "C" void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = owner_find(ref, name);
		// Two takes under one name leave a count of 2: the first drop makes it 1, the second
		// removes the record.
		if (o && o->count > 0 && --o->count == 0) {
			HASH_DEL(ref->owners, o);
			free(o);
		}
	}
	__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}

extern "C" bool zarnik_is_dev_start_and_vq_get(struct zarnik_device *dev, const char *name)
{
	zarnik::mutex_guard g(&dev->lock);
	if (!(dev->status & ZARNIK_DEV_STARTED))
		return false;
	// Still under dev->lock: a stop clears STARTED under that lock before waiting for queue users,
	// so it either sees this reference or makes the check above fail.
	zarnik_refcount_inc(&dev->vq_ref, name);
	return true;
}
