/*
 * Registry of migration-channel types. Each deliverable that carries the
 * emulation library registers "rdma_channel" when it is loaded.
 */
#ifndef PLIX_CHANNEL_H
#define PLIX_CHANNEL_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

#define PLIX_CHANNEL_MAX 8

struct plix_channel;

struct plix_channel_ops {
	const char *name;
	struct plix_channel *(*open)(void *ctx);
	void (*close)(struct plix_channel *channel);
	int (*mark_dirty_page)(struct plix_channel *channel, uint64_t guest_pa, uint32_t length);
};

/* Stores `ops` in the first free entry; a duplicate name or a full registry only prints a line. */
void plix_channel_register(const struct plix_channel_ops *ops);
/* The registered record of that name, or null. */
const struct plix_channel_ops *plix_channel_find(const char *name);

ZARNIK_END_DECLS

#endif
