// The registry of migration-channel types.
#include <cstdio>
#include <cstring>

#include "plix/plix_channel.h"
#include "plix_ctor.h"

namespace {

// Filled from the front without gaps, and entries are never removed. It stores the callers'
// pointers, so a record and its name must outlive the registry.
const plix_channel_ops *channel_ops[PLIX_CHANNEL_MAX];

// Nothing opens an RDMA channel yet: the record only names the type.
const plix_channel_ops rdma_channel_ops = {
	.name = "rdma_channel",
	.open = nullptr,
	.close = nullptr,
	.mark_dirty_page = nullptr,
};

} // namespace

// Walks the used slots before reaching the first free one, so a duplicate name is caught first and
// the earlier record stays. Failures are only logged.
extern "C" void plix_channel_register(const struct plix_channel_ops *ops)
{
	for (int i = 0; i < PLIX_CHANNEL_MAX; i++) {
		if (!channel_ops[i]) {
			channel_ops[i] = ops;
			fprintf(stdout, "%s:%d INFO registered migration channel %s\n", __FILE_NAME__, __LINE__,
				ops->name);
			fflush(stdout);
			return;
		}
		if (strcmp(channel_ops[i]->name, ops->name) == 0) {
			fprintf(stderr, "%s:%d ERR migration channel %s is already registered\n", __FILE_NAME__,
				__LINE__, ops->name);
			fflush(stderr);
			return;
		}
	}
	fprintf(stderr, "%s:%d ERR Failed to register migration channel %s: too many channels\n",
		__FILE_NAME__, __LINE__, ops->name);
	fflush(stderr);
}

extern "C" const struct plix_channel_ops *plix_channel_find(const char *name)
{
	for (const plix_channel_ops *ops : channel_ops)
		if (ops && strcmp(ops->name, name) == 0)
			return ops;
	return nullptr;
}

// Lower priorities run first, so this registration at 205 precedes the settings constructors at
// 210.
extern "C" __attribute__((constructor(PLIX_CTOR_PRIO_CHANNEL))) void plix_channel_register_rdma_channel(void)
{
	plix_channel_register(&rdma_channel_ops);
}
