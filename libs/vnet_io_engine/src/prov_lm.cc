// The live-migration provider framework: the offered providers, the
// registered table and its forwarders.

#include <atomic>
#include <cerrno>

#include <zarnik/zarnik_log.h>

#include "prov_active.h"
#include "vnet_io_engine/zarnik_lm_prov.h"

using zarnik::prov::call;
using zarnik::prov::call_or;

using ops_t = zarnik_lm_prov_ops;

namespace {

// Constant-initialised: the live-migration layer offers its providers from
// load-time constructors, which may run before this unit's.
std::atomic<const zarnik_lm_prov_ops *> offered[2]; // by enum zarnik_lm_provider
// The table in use, as opposed to the ones merely offered. It is set by a successful register and
// cleared by unregister.
std::atomic<const zarnik_lm_prov_ops *> registered{nullptr};

// Acquire, to match the release store of the registration: the slots are visible to whichever
// thread sees the pointer.
const zarnik_lm_prov_ops *table()
{
	return registered.load(std::memory_order_acquire);
}

// Registers the provider offered for `provider`: the registration's result.
int offered_load(enum zarnik_lm_provider provider)
{
	// If nothing was offered for this provider the load yields null, which the registration turns
	// into -EINVAL. The caller must pass one of the two known types, since the value indexes the
	// array directly.
	return zarnik_lm_prov_ops_register(offered[provider].load(std::memory_order_acquire));
}

int zarnik_lm_kernel_load()
{
	return offered_load(ZARNIK_LM_PROV_KERNEL);
}

int zarnik_lm_vdpa_load()
{
	return offered_load(ZARNIK_LM_PROV_VDPA);
}

} // namespace

// The table itself says which provider it is, so prov_type_get is the one slot that must be
// filled. A later offer of the same type replaces the earlier one.
int zarnik_lm_prov_ops_offer(const struct zarnik_lm_prov_ops *ops)
{
	if (!ops || !ops->prov_type_get)
		return -EINVAL;
	const enum zarnik_lm_provider type = ops->prov_type_get();
	// Checked before the type is used as an index into offered, which has room for these two only.
	if (type != ZARNIK_LM_PROV_KERNEL && type != ZARNIK_LM_PROV_VDPA)
		return -EINVAL;
	offered[type].store(ops, std::memory_order_release);
	return 0;
}

extern "C" {

// Makes one of the offered providers the registered one. On failure the table registered before,
// if there was one, stays in use.
int zarnik_lm_prov_load(enum zarnik_lm_provider provider)
{
	int err;
	switch (provider) {
	case ZARNIK_LM_PROV_KERNEL:
		err = zarnik_lm_kernel_load();
		if (err) {
			ZARNIK_LOG_ERR("Failed to load lm kernel prov, err(%d)", err);
			return err;
		}
		ZARNIK_LOG_INFO("LM provider is kernel");
		return 0;
	case ZARNIK_LM_PROV_VDPA:
		err = zarnik_lm_vdpa_load();
		if (err) {
			ZARNIK_LOG_ERR("Failed to load lm vdpa prov, err(%d)", err);
			return err;
		}
		ZARNIK_LOG_INFO("LM provider is vdpa");
		return 0;
	default:
		ZARNIK_LOG_ERR("No valid LM provider is found");
		return -EINVAL;
	}
}

// Null is refused instead of being taken as a request to clear the table; clearing is left to the
// unregister function.
int zarnik_lm_prov_ops_register(const struct zarnik_lm_prov_ops *ops)
{
	if (!ops)
		return -EINVAL;
	registered.store(ops, std::memory_order_release);
	return 0;
}

void zarnik_lm_prov_ops_unregister(void)
{
	registered.store(nullptr, std::memory_order_release);
}

// Clears only the registered table. The offers stay, so a later zarnik_lm_prov_load can pick a
// provider again without a new offer.
void zarnik_lm_prov_unload(void)
{
	zarnik_lm_prov_ops_unregister();
}

// Unlike most setup calls here the fallback is -EINVAL: initialising live migration without a
// loaded provider is an error.
int zarnik_lm_prov_init(struct zarnik_context *ctx, const struct zarnik_lm_prov_init_attr *attr)
{
	return call_or(table(), &ops_t::init, -EINVAL, ctx, attr);
}

void zarnik_lm_prov_uninit(struct zarnik_context *ctx)
{
	call(table(), &ops_t::uninit, ctx);
}

int zarnik_lm_prov_emu_dev_init(struct zarnik_device *dev, bool recovering)
{
	// The device's migration state is reset before the provider sees it, and also when there is no
	// provider, so stale values from earlier use do not remain. A null device skips only the
	// reset.
	if (dev) {
		dev->lm_ctx.dev_ctx.freeze_mode = ZARNIK_LM_DEV_CTX_MODE_INVAILD;
		dev->lm_ctx.restore_running = false;
	}
	return call_or(table(), &ops_t::lm_emu_dev_init, 0, dev, recovering);
}

void zarnik_lm_prov_emu_dev_uninit(struct zarnik_device *dev)
{
	call(table(), &ops_t::lm_emu_dev_uninit, dev);
}

// Recovery needs a provider to do the work, so a missing one must not look like a completed
// recovery.
int zarnik_lm_prov_state_recover(struct zarnik_device *dev)
{
	return call_or(table(), &ops_t::state_recover, -EINVAL, dev);
}

// Without live migration nothing can have paused the device, hence true as the fallback.
bool zarnik_lm_prov_is_dev_active(struct zarnik_device *dev)
{
	return call_or(table(), &ops_t::is_dev_active, true, dev);
}

int zarnik_lm_prov_admin_init(struct zarnik_device *dev, bool has_admin_vq)
{
	return call_or(table(), &ops_t::admin_init, 0, dev, has_admin_vq);
}

void zarnik_lm_prov_admin_uninit(struct zarnik_device *dev, bool has_admin_vq)
{
	call(table(), &ops_t::admin_uninit, dev, has_admin_vq);
}

// A length of 0 without a provider means that no room is set aside for a command header.
size_t zarnik_lm_prov_admin_cmd_hdr_len_get(void)
{
	return call_or(table(), &ops_t::admin_cmd_hdr_len_get, 0);
}

int zarnik_lm_prov_process_fn_init(struct plix_vq_admin_create_attr *attr)
{
	return call_or(table(), &ops_t::admin_process_fn_init, 0, attr);
}

void zarnik_lm_prov_process_fn_uninit(struct plix_vq_admin_create_attr *attr)
{
	call(table(), &ops_t::admin_process_fn_uninit, attr);
}

// ZARNIK_LM_PROV_UNKNOWN tells callers that no table is registered, which makes this a way to test
// for a loaded provider.
enum zarnik_lm_provider zarnik_lm_prov_type_get(void)
{
	return call_or(table(), &ops_t::prov_type_get, ZARNIK_LM_PROV_UNKNOWN);
}

} // extern "C"
