/*
 * Choosing, opening and registering the I/O provider.
 *
 * The settings files in ZARNIK_PROVIDERS_DIR choose one of the two provider
 * plug-ins; the chosen plug-in is opened through the dynamic loader's search
 * path and registers its operation table from its load-time constructor with
 * zarnik_prov_ops_register(). One table is active per process: the last
 * registration wins.
 */
#ifndef VNET_IO_ENGINE_ZARNIK_PROVIDERS_H
#define VNET_IO_ENGINE_ZARNIK_PROVIDERS_H

#include <stdint.h>
#include <sys/queue.h>

#include <zarnik/zarnik_export.h>

#include "zarnik_prov.h"

ZARNIK_BEGIN_DECLS

#define ZARNIK_PROVIDERS_DIR "/opt/dravolin/drvn_zarnik/providers"

enum zarnik_provider {
	PROV_OQA = 0,
	PROV_XKA = 1,
};

#define ZARNIK_PROVIDER_NAME_LEN 255

/* One settings file. */
struct provider_name {
	char name[ZARNIK_PROVIDER_NAME_LEN]; /* library name, NUL-terminated */
	int32_t score;                       /* 0 when the file has no score line */
	LIST_ENTRY(provider_name) entry;
};

/* Reads the settings and returns the chosen entry, valid until the next purge. */
ZARNIK_EXPORT struct provider_name *zarnik_providers_list_init_and_select(void);
/* Frees the entries read by the last selection. */
ZARNIK_EXPORT void zarnik_providers_list_purge(void);
/* Selects, maps the choice to a provider and purges. */
ZARNIK_EXPORT enum zarnik_provider zarnik_providers_get_from_config(void);
/* Stores the selected provider in *prov (also when opening fails) and opens it. */
ZARNIK_EXPORT int zarnik_providers_load_from_config(enum zarnik_provider *prov);
/* Opens the provider's plug-in: 0, or a negative error. */
ZARNIK_EXPORT int zarnik_providers_load(enum zarnik_provider prov);

/* Makes `ops` the active table. A null table, or one without its per-queue or
 * admin-queue table, is refused and leaves the active table as it was. */
ZARNIK_EXPORT void zarnik_prov_ops_register(const struct zarnik_prov_ops *ops);
/* Leaves no active table. */
ZARNIK_EXPORT void zarnik_prov_ops_unregister(void);

ZARNIK_END_DECLS

#endif
