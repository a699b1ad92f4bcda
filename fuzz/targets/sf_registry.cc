// SF recovery registry: the input is what other processes left in the shared
// segment (the header's state, version, counts and list heads, and the first
// entries' links, states, keys and reference counts; the mutex itself is
// left whole), followed by a run of entry operations. The opener, alone,
// checks and repairs the segment by walking its lists; the operations walk
// them again. The segment and its lock file live under /dev/shm, so the
// target runs in the tests' sandbox (private mount namespace, tmpfs over
// /dev/shm; needs root).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "input_reader.h"
#include "zarnik_test/sandbox.h"

namespace {

constexpr char kName[] = "/fuzz_sf_registry";
constexpr size_t kEntries = 8; /* entries the input fills */
constexpr size_t kMaxOps = 64;
struct vnet_sf_shm *seg; /* the segment, mapped without the registry's locks */

using reader = fuzz::input_reader;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	struct vnet_sf_shm_ctx *ctx = nullptr;
	if (vnet_sf_shm_init(&ctx, kName, false) != 0)
		abort();
	vnet_sf_shm_uninit(ctx);
	int fd = shm_open(kName, O_RDWR | O_CLOEXEC, 0);
	void *map = fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(*seg), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		perror("fuzz_sf_registry: segment");
		abort();
	}
	close(fd);
	seg = static_cast<struct vnet_sf_shm *>(map);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader in(data, size);
	const uint8_t flags = in.u8();
	seg->state = flags & 3;
	seg->version = (flags & 4) ? 0x00020000u : 0x00010000u | in.u8();
	seg->num_entries = in.u32();
	seg->num_allocated = in.u32();
	seg->list_head = in.u32();
	seg->free_head = in.u32();
	memset(seg->entries, 0, sizeof(seg->entries));
	for (size_t i = 0; i < kEntries; i++) {
		struct vnet_sf_shm_entry &e = seg->entries[i];
		e.next = in.u32();
		e.prev = in.u32();
		e.state = in.u32();
		e.pfnum = in.u8();
		e.sfnum = in.u8();
		e.ref_count = in.u32();
	}

	struct vnet_sf_shm_ctx *ctx = nullptr;
	if (vnet_sf_shm_init(&ctx, kName, false) != 0)
		return 0;
	for (size_t n = 0; n < kMaxOps && !in.done(); n++) {
		const uint8_t op = in.u8();
		const uint32_t pf = in.u8() & 3;
		const uint32_t sf = in.u8();
		struct vnet_sf_shm_entry e;
		switch (op % 9) {
		case 0: vnet_sf_shm_entry_create(ctx, pf, sf); break;
		case 1: vnet_sf_shm_entry_set_ready(ctx, pf, sf, "/sys/devices/sf", "qor5_core.sf.1"); break;
		case 2: vnet_sf_shm_ref_get(ctx, pf, sf, &e); break;
		case 3: vnet_sf_shm_ref_put(ctx, pf, sf); break;
		case 4: vnet_sf_shm_entry_remove(ctx, pf, sf); break;
		case 5: vnet_sf_shm_entry_start_destroy(ctx, pf, sf); break;
		case 6: vnet_sf_shm_lookup(ctx, pf, sf, &e); break;
		case 7: vnet_sf_shm_update_oe_vhca_id(ctx, pf, sf, uint16_t(op)); break;
		default: vnet_sf_shm_clear_oe_vhca_id(ctx, pf, sf); break;
		}
	}
	vnet_sf_shm_uninit(ctx);
	return 0;
}
