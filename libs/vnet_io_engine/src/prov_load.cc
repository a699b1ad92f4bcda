// Opening the provider plug-in and keeping the table it registers.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include <zarnik/zarnik_log.h>

#include "prov_active.h"
#include "vnet_io_engine/zarnik_providers.h"

namespace {

// Library base names of the providers, by zarnik_provider.
const char *const zarnik_provider_name[] = {"libprovider-oqa", "libprovider-xka"};

// Written while a plug-in is opened, read by the dispatchers on any thread.
std::atomic<const zarnik_prov_ops *> active_ops{nullptr};

} // namespace

namespace zarnik::prov {

const zarnik_prov_ops *prov_table()
{
	return active_ops.load(std::memory_order_acquire);
}

} // namespace zarnik::prov

extern "C" int zarnik_providers_load(enum zarnik_provider prov)
{
	if (prov != PROV_OQA && prov != PROV_XKA) {
		ZARNIK_LOG_ERR("Invalid provider %d", static_cast<int>(prov));
		return -EINVAL;
	}
	char *file = nullptr;
	if (asprintf(&file, "%s.so", zarnik_provider_name[prov]) < 0) {
		ZARNIK_LOG_ERR("Failed to allocate memory");
		return -ENOMEM;
	}

	/* The plug-in is never closed: its table stays registered for the life of the process. */
	errno = 0;
	void *handle = dlopen(file, RTLD_NOW);
	if (!handle) {
		int err = errno;
		const char *why = dlerror();
		ZARNIK_LOG_ERR("Failed to open %s : %s", file, why ? why : "");
		free(file);
		/* The loader does not always leave a system error (a missing file may
		 * leave none): report those as a library that cannot be accessed. */
		return err ? -err : -ELIBACC;
	}
	ZARNIK_LOG_INFO("Provider %s is loaded", file);
	free(file);
	return 0;
}

extern "C" void zarnik_prov_ops_register(const struct zarnik_prov_ops *ops)
{
	if (!ops) {
		ZARNIK_LOG_ERR("Failed to register ops");
		return;
	}
	/* The dispatchers reach the per-queue and admin-queue tables through the provider table. */
	if (!ops->q_ops || !ops->q_ops->admin_q_ops) {
		ZARNIK_LOG_ERR("Failed to register ops, provider %s has no %s table",
			       ops->info.name ? ops->info.name : "", !ops->q_ops ? "queue" : "admin queue");
		return;
	}
	active_ops.store(ops, std::memory_order_release);
}

extern "C" void zarnik_prov_ops_unregister(void)
{
	active_ops.store(nullptr, std::memory_order_release);
}
