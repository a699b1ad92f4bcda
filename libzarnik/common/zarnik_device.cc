// Services over the device records (zarnik/zarnik_device.h): references that
// know their holders, the reference gates, the waits, the device hash by VUID
// and the display name of a device's type.
#include "zarnik/zarnik_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"

namespace {

zarnik_ref_timing ref_timing = {1000, 60000, 600000};

// The holder's name as its entry keeps it: cut to 63 characters, so that
// every take and drop of one caller finds the same entry.
struct owner_key {
	char name[ZARNIK_REF_OWNER_NAME_LEN];

	explicit owner_key(const char *full)
	{
		snprintf(name, sizeof(name), "%s", full ? full : "");
	}
};

// The entry of holder `key`; null when it never took a reference. Under ref->lock.
zarnik_ref_owner *ref_owner_find(zarnik_ref *ref, const owner_key &key)
{
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref->owners, key.name, o);
	return o;
}

struct zarnik_device *hash_find_locked(struct zarnik_context *ctx, const char *vuid)
{
	struct zarnik_device *found = nullptr;
	HASH_FIND(hh, ctx->dev_hash_tb, vuid, strlen(vuid), found);
	return found;
}

// Takes a reference on `ref` under the device lock when `allowed` says the
// status lets it.
template <typename Allowed>
bool gate(struct zarnik_device *dev, struct zarnik_ref *ref, const char *name, Allowed allowed)
{
	zarnik::mutex_guard g(&dev->lock);
	if (!allowed(dev->status))
		return false;
	zarnik_refcount_inc(ref, name);
	return true;
}

bool shutting_down(const struct zarnik_device *dev)
{
	return dev->ctx && __atomic_load_n(&dev->ctx->shutting_down, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

extern "C" const char *zarnik_device_type_str_get(const struct zarnik_device *dev)
{
	return dev ? vnet_dev_type_name(dev->type) : "";
}

extern "C" void zarnik_refcount_inc(struct zarnik_ref *ref, const char *name)
{
	const owner_key key(name);
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = ref_owner_find(ref, key);
		if (!o) {
			o = static_cast<zarnik_ref_owner *>(calloc(1, sizeof(*o)));
			if (o) {
				memcpy(o->name, key.name, sizeof(o->name));
				HASH_ADD_STR(ref->owners, name, o);
			}
			/* Without an entry the reference still counts; only its
			 * holder's name is lost. */
		}
		if (o)
			o->count++;
	}
	__atomic_add_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}

extern "C" void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name)
{
	const owner_key key(name);
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = ref_owner_find(ref, key);
		if (o && o->count > 0)
			o->count--;
	}
	__atomic_sub_fetch(&ref->refcount, 1, __ATOMIC_SEQ_CST);
}

extern "C" void zarnik_ref_uninit(struct zarnik_ref *ref)
{
	const int32_t left = __atomic_load_n(&ref->refcount, __ATOMIC_SEQ_CST);
	if (left != 0)
		ZARNIK_LOG_WARN("refcount is %d, expected 0", int(left));
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o, *tmp;
		HASH_ITER(hh, ref->owners, o, tmp) {
			HASH_DEL(ref->owners, o);
			free(o);
		}
	}
	pthread_mutex_destroy(&ref->lock);
}

void zarnik_ref_owners_fmt(struct zarnik_ref *ref, char *buf, size_t len)
{
	if (!buf || len == 0)
		return;
	buf[0] = '\0';
	size_t used = 0;
	bool any = false;
	zarnik::mutex_guard g(&ref->lock);
	for (zarnik_ref_owner *o = ref->owners; o; o = static_cast<zarnik_ref_owner *>(o->hh.next)) {
		if (o->count <= 0)
			continue;
		/* snprintf cuts the item to what is left and says what it needed. */
		const int n = snprintf(buf + used, len - used, "%s%s x%d", any ? ", " : "", o->name, o->count);
		any = true;
		if (n < 0 || size_t(n) >= len - used)
			return;
		used += size_t(n);
	}
	if (!any)
		snprintf(buf, len, "<none>");
}

extern "C" zarnik_ref_timing zarnik_ref_timing_get(void)
{
	return {__atomic_load_n(&ref_timing.pause_us, __ATOMIC_RELAXED),
		__atomic_load_n(&ref_timing.wait_ms, __ATOMIC_RELAXED),
		__atomic_load_n(&ref_timing.teardown_ms, __ATOMIC_RELAXED)};
}

extern "C" void zarnik_ref_timing_set(zarnik_ref_timing t)
{
	__atomic_store_n(&ref_timing.pause_us, t.pause_us, __ATOMIC_RELAXED);
	__atomic_store_n(&ref_timing.wait_ms, t.wait_ms, __ATOMIC_RELAXED);
	__atomic_store_n(&ref_timing.teardown_ms, t.teardown_ms, __ATOMIC_RELAXED);
}

int zarnik_wait_for_completion(struct zarnik_ref *ref, uint32_t ms)
{
	int32_t count = __atomic_load_n(&ref->refcount, __ATOMIC_SEQ_CST);
	for (uint32_t i = 0; count != 0 && i < ms; i++) {
		usleep(__atomic_load_n(&ref_timing.pause_us, __ATOMIC_RELAXED));
		count = __atomic_load_n(&ref->refcount, __ATOMIC_SEQ_CST);
	}
	if (count == 0)
		return 0;
	char holders[ZARNIK_REF_OWNERS_FMT_LEN];
	zarnik_ref_owners_fmt(ref, holders, sizeof(holders));
	ZARNIK_LOG_WARN("Failed to complete, refcount(%d), holders(%s)", int(count), holders);
	return -ETIMEDOUT;
}

extern "C" bool zarnik_is_dev_open_and_dev_get(struct zarnik_device *dev, const char *name)
{
	return gate(dev, &dev->dev_ref, name, [](uint32_t st) { return (st & ZARNIK_DEV_OPENED) != 0; });
}

extern "C" bool zarnik_is_dev_start_and_vq_get(struct zarnik_device *dev, const char *name)
{
	return gate(dev, &dev->vq_ref, name, [](uint32_t st) { return (st & ZARNIK_DEV_STARTED) != 0; });
}

extern "C" bool zarnik_is_dev_shut_and_shut_get(struct zarnik_device *dev, const char *name)
{
	constexpr uint32_t busy = ZARNIK_DEV_STARTED | ZARNIK_DEV_STARTING | ZARNIK_DEV_STOPPING;
	return gate(dev, &dev->shut_ref, name, [](uint32_t st) { return (st & busy) == 0; });
}

extern "C" int zarnik_dev_wait_for_completion(struct zarnik_device *dev)
{
	const zarnik_ref_timing t = zarnik_ref_timing_get();
	if (!shutting_down(dev))
		return zarnik_wait_for_completion(&dev->dev_ref, t.wait_ms);
	/* During shutdown a close waits out the teardown time, saying so after
	 * every failed wait but the last. */
	for (uint32_t elapsed_ms = 0;;) {
		if (zarnik_wait_for_completion(&dev->dev_ref, t.wait_ms) == 0)
			return 0;
		elapsed_ms += t.wait_ms;
		if (t.wait_ms == 0 || elapsed_ms >= t.teardown_ms)
			return -ETIMEDOUT;
		ZARNIK_DEV_LOG_WARN(dev, "Teardown waits for device refs (%u/%u sec)", elapsed_ms / 1000,
				    t.teardown_ms / 1000);
	}
}

extern "C" int zarnik_vq_wait_for_completion(struct zarnik_device *dev)
{
	return zarnik_wait_for_completion(&dev->vq_ref, zarnik_ref_timing_get().wait_ms);
}

extern "C" int zarnik_shut_wait_for_completion(struct zarnik_device *dev)
{
	return zarnik_wait_for_completion(&dev->shut_ref, zarnik_ref_timing_get().wait_ms);
}

extern "C" void zarnik_dev_hash_add(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx || !dev->vuid)
		return;
	struct zarnik_context *ctx = dev->ctx;
	zarnik::mutex_guard g(&ctx->ht_lock);
	/* The first device of a VUID stays; a device is in the table at most once. */
	if (hash_find_locked(ctx, dev->vuid))
		return;
	HASH_ADD_KEYPTR(hh, ctx->dev_hash_tb, dev->vuid, strlen(dev->vuid), dev);
}

extern "C" void zarnik_dev_hash_delete(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx || !dev->vuid)
		return;
	struct zarnik_context *ctx = dev->ctx;
	zarnik::mutex_guard g(&ctx->ht_lock);
	/* Only the device the table holds: one that was refused as a duplicate is
	 * not linked, and unlinking it would corrupt the table. */
	if (hash_find_locked(ctx, dev->vuid) != dev)
		return;
	HASH_DELETE(hh, ctx->dev_hash_tb, dev);
}

extern "C" struct zarnik_device *zarnik_dev_hash_find(struct zarnik_context *ctx, const char *vuid)
{
	if (!ctx || !vuid)
		return nullptr;
	zarnik::mutex_guard g(&ctx->ht_lock);
	return hash_find_locked(ctx, vuid);
}
