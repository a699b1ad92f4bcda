#include "zarnik/zarnik_types.h"

#include <cstring>
#include <pthread.h>
#include <uthash.h>

namespace {

/* Holds a context's ht_lock for a scope. */
class ht_guard {
public:
	explicit ht_guard(struct zarnik_context *ctx) : lock_(&ctx->ht_lock) { pthread_mutex_lock(lock_); }
	~ht_guard() { pthread_mutex_unlock(lock_); }
	ht_guard(const ht_guard &) = delete;
	ht_guard &operator=(const ht_guard &) = delete;

private:
	pthread_mutex_t *lock_;
};

struct zarnik_device *find_locked(struct zarnik_context *ctx, const char *vuid)
{
	struct zarnik_device *found = nullptr;
	HASH_FIND(hh, ctx->dev_hash_tb, vuid, strlen(vuid), found);
	return found;
}

} // namespace

extern "C" void zarnik_dev_hash_add(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx || !dev->vuid)
		return;
	struct zarnik_context *ctx = dev->ctx;
	ht_guard guard(ctx);
	/* The first device of a VUID stays; a device is in the table at most once. */
	if (find_locked(ctx, dev->vuid))
		return;
	HASH_ADD_KEYPTR(hh, ctx->dev_hash_tb, dev->vuid, strlen(dev->vuid), dev);
}

extern "C" void zarnik_dev_hash_delete(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx || !dev->vuid)
		return;
	struct zarnik_context *ctx = dev->ctx;
	ht_guard guard(ctx);
	/* Only the device the table holds: one that was refused as a duplicate is
	 * not linked, and unlinking it would corrupt the table. */
	if (find_locked(ctx, dev->vuid) != dev)
		return;
	HASH_DELETE(hh, ctx->dev_hash_tb, dev);
}

extern "C" struct zarnik_device *zarnik_dev_hash_find(struct zarnik_context *ctx, const char *vuid)
{
	if (!ctx || !vuid)
		return nullptr;
	ht_guard guard(ctx);
	return find_locked(ctx, vuid);
}
