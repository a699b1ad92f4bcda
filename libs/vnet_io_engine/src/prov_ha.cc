// The HA provider: the offered client, its choice for the I/O provider and
// the forwarders of the installed table.

#include <atomic>

#include <zarnik/zarnik_log.h>

#include "prov_active.h"
#include "vnet_io_engine/zarnik_ha_prov.h"

using zarnik::prov::call;
using zarnik::prov::call_or;

using ops_t = zarnik_ha_prov_ops;

namespace {

// Constant-initialised, for offers from load-time constructors.
std::atomic<const zarnik_ha_prov_ops *> offered{nullptr};
// The table the forwarders use. It stays null until a load accepts the offer or a provider
// registers itself, and until then each forwarder answers with its fallback.
std::atomic<const zarnik_ha_prov_ops *> installed{nullptr};
// -1 means that no load has been asked for yet; afterwards it holds the zarnik_provider value of
// the latest load.
std::atomic<int> io_provider{-1};

// The acquire pairs with the release in the register function, so a thread that sees the pointer
// also sees the table contents written before it was published.
const zarnik_ha_prov_ops *table()
{
	return installed.load(std::memory_order_acquire);
}

} // namespace

// Only remembers the table. Nothing is forwarded to it until zarnik_ha_prov_load picks it, so
// offering from a constructor has no effect on a process that never loads HA.
void zarnik_ha_prov_ops_offer(const struct zarnik_ha_prov_ops *ops)
{
	offered.store(ops, std::memory_order_release);
}

extern "C" {

// HA is optional, so each path returns 0 and only the log tells whether a table was installed.
int zarnik_ha_prov_load(enum zarnik_provider prov, const struct zarnik_init_attr *attr)
{
	// Stored before the early returns, so that zarnik_ha_prov_io_provider reports the chosen
	// provider even when HA is left out for it.
	io_provider.store(prov, std::memory_order_release);
	if (prov == PROV_OQA) {
		ZARNIK_LOG_INFO("OQA does not support HA");
		return 0;
	}
	// attr may be null, which is taken as no tx_sched.
	if (attr && attr->tx_sched) {
		ZARNIK_LOG_INFO("tx_sched does not support HA");
		return 0;
	}
	const zarnik_ha_prov_ops *ops = offered.load(std::memory_order_acquire);
	if (!ops) {
		ZARNIK_LOG_INFO("HA provider is not available for XKA");
		return 0;
	}
	// Goes through the public register function, so a table picked here and one registered
	// directly end up in the same place.
	zarnik_ha_prov_ops_register(ops);
	ZARNIK_LOG_INFO("HA provider is loaded for XKA");
	return 0;
}

int zarnik_ha_prov_io_provider(void)
{
	return io_provider.load(std::memory_order_acquire);
}

void zarnik_ha_prov_ops_register(const struct zarnik_ha_prov_ops *ops)
{
	installed.store(ops, std::memory_order_release);
}

// The forwarders with a result fall back to 0: without HA, saving and retrieving count as done,
// and callers need no separate check for an absent provider.
int zarnik_prov_emu_ha_init(struct zarnik_emu_ha_ctx *ha_ctx)
{
	return call_or(table(), &ops_t::init, 0, ha_ctx);
}

void zarnik_prov_emu_ha_uninit(struct zarnik_emu_ha_ctx *ha_ctx)
{
	call(table(), &ops_t::uninit, ha_ctx);
}

int zarnik_prov_emu_ha_mgr_info_save(struct zarnik_context *ctx, struct plix_context *sctx)
{
	return call_or(table(), &ops_t::mgr_info_save, 0, ctx, sctx);
}

void zarnik_prov_emu_ha_mgr_info_del(struct zarnik_emu_ha_ctx *ha_ctx)
{
	call(table(), &ops_t::mgr_info_del, ha_ctx);
}

int zarnik_prov_emu_ha_dev_provider_info_save(struct zarnik_context *ctx)
{
	return call_or(table(), &ops_t::dev_provider_info_save, 0, ctx);
}

void zarnik_prov_emu_ha_dev_provider_info_del(struct zarnik_emu_ha_ctx *ha_ctx)
{
	call(table(), &ops_t::dev_provider_info_del, ha_ctx);
}

int zarnik_prov_emu_ha_vq_info_save(struct zarnik_device *dev)
{
	return call_or(table(), &ops_t::vq_info_save, 0, dev);
}

void zarnik_prov_emu_ha_vq_info_del(struct zarnik_device *dev)
{
	call(table(), &ops_t::vq_info_del, dev);
}

// A 0 does not prove that something was retrieved, because the fallback gives the same answer and
// leaves ha_ctx as it was.
int zarnik_prov_emu_ha_info_retrieve(struct zarnik_emu_ha_ctx *ha_ctx)
{
	return call_or(table(), &ops_t::info_retrieve, 0, ha_ctx);
}

void zarnik_prov_emu_ha_info_cleanup(struct zarnik_emu_ha_ctx *ha_ctx)
{
	call(table(), &ops_t::info_cleanup, ha_ctx);
}

void zarnik_prov_emu_ha_legacy_info_cleanup(struct zarnik_device *dev)
{
	call(table(), &ops_t::legacy_info_cleanup, dev);
}

void zarnik_prov_emu_ha_global_res_cleanup(struct zarnik_device *dev)
{
	call(table(), &ops_t::global_res_cleanup, dev);
}

} // extern "C"
