// The holder records of a reference count, shared by its take and drop.
#pragma once

#include <uthash.h>

#include "zarnik/zarnik_types.h"

namespace zarnik {

// The record of holder `name`; null when it holds none. Under ref->lock.
inline zarnik_ref_owner *ref_owner_find(zarnik_ref *ref, const char *name)
{
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref->owners, name, o);
	return o;
}

} // namespace zarnik
