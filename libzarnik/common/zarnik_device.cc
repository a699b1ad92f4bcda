// Services over the device records (zarnik/zarnik_device.h): references that
// know their holders, the queue reference of a started device, borrowing a
// PF's VF, the device hash by VUID and the display name of a device's type.
#include "zarnik/zarnik_device.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <uthash.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_mutex_guard.h"

namespace {

// The record of holder `name`; null when it holds none. Under ref->lock.
zarnik_ref_owner *ref_owner_find(zarnik_ref *ref, const char *name)
{
	zarnik_ref_owner *o = nullptr;
	HASH_FIND_STR(ref->owners, name, o);
	return o;
}

struct zarnik_device *hash_find_locked(struct zarnik_context *ctx, const char *vuid)
{
	struct zarnik_device *found = nullptr;
	HASH_FIND(hh, ctx->dev_hash_tb, vuid, strlen(vuid), found);
	return found;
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
		zarnik_ref_owner *o = ref_owner_find(ref, name);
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

extern "C" void zarnik_refcount_dec(struct zarnik_ref *ref, const char *name)
{
	{
		zarnik::mutex_guard g(&ref->lock);
		zarnik_ref_owner *o = ref_owner_find(ref, name);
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
	zarnik_refcount_inc(&dev->vq_ref, name);
	return true;
}

extern "C" struct zarnik_device *zarnik_vf_get(struct zarnik_device *pf, uint16_t vf_idx, const char *name)
{
	if (!pf) {
		ZARNIK_LOG_WARN("VF(%u) requested without its PF", unsigned(vf_idx));
		return nullptr;
	}
	zarnik::mutex_guard g(&pf->sriov.lock);
	const uint32_t st = pf->sriov.status;
	if (!(st & ZARNIK_SRIOV_INIT) || (st & ZARNIK_SRIOV_DISABLING)) {
		ZARNIK_DEV_LOG_WARN(pf, "VF(%u): SR-IOV is not ready (status %#x)", unsigned(vf_idx), unsigned(st));
		return nullptr;
	}
	if (!pf->sriov.vf_dev || vf_idx >= pf->sriov.num_vfs) {
		ZARNIK_DEV_LOG_WARN(pf, "VF(%u) is beyond the PF's %u VFs", unsigned(vf_idx),
				    unsigned(pf->sriov.num_vfs));
		return nullptr;
	}
	zarnik_device *vf = &pf->sriov.vf_dev[vf_idx];
	{
		zarnik::mutex_guard vg(&vf->lock);
		if (!(vf->status & ZARNIK_DEV_OPENED)) {
			ZARNIK_DEV_LOG_WARN(pf, "VF(%u) is not opened", unsigned(vf_idx));
			return nullptr;
		}
		zarnik_refcount_inc(&vf->dev_ref, name);
	}
	zarnik_refcount_inc(&pf->sriov.ref, name);
	return vf;
}

extern "C" void _zarnik_vf_put(struct zarnik_device *vf, const char *name)
{
	if (!vf)
		return;
	zarnik_refcount_dec(&vf->dev_ref, name);
	if (zarnik_device *pf = vf->sriov.parent_dev)
		zarnik_refcount_dec(&pf->sriov.ref, name);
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
