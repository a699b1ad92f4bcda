// Execution-unit registry of the accelerator provider: the input is what
// other processes left in the shared segment (magic, version, state, the
// per-unit handler counts and the segment's length; the mutex itself is
// left whole), how the provider attaches (resetting an orphaned segment or
// only attaching), then a run of count operations on unit ids from the input.
// The segment and its lock file live under /dev/shm, so the target runs in
// the tests' sandbox (private mount namespace, tmpfs over /dev/shm; needs
// root).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xka_res_shm.h"
#include "input_reader.h"
#include "zarnik_test/sandbox.h"

namespace {

constexpr char kName[] = "/fuzz_xka_registry";
constexpr size_t kMaxOps = 64;
zarnik_xka_res_shm *seg; /* the segment, mapped without the registry's lock */
int seg_fd = -1;

using reader = fuzz::input_reader;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	zarnik_xka_res_shm_ctx *ctx = nullptr;
	if (zarnik_xka_res_shm_init(&ctx, kName, false) != 0)
		abort();
	zarnik_xka_res_shm_uninit(ctx);
	seg_fd = shm_open(kName, O_RDWR | O_CLOEXEC, 0);
	void *map = seg_fd < 0 ? MAP_FAILED : mmap(nullptr, sizeof(*seg), PROT_READ | PROT_WRITE, MAP_SHARED, seg_fd, 0);
	if (map == MAP_FAILED) {
		perror("fuzz_xka_registry: segment");
		abort();
	}
	seg = static_cast<zarnik_xka_res_shm *>(map);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader in(data, size);
	const uint8_t flags = in.u8();
	seg->magic = (flags & 1) ? kXkaResShmMagic : uint64_t(in.u32()) << 32 | in.u32();
	seg->version = (flags & 2) ? kXkaResShmVersion | in.u8() : in.u32();
	seg->state = in.u32();
	for (auto &c : seg->eus_event_handlers_count)
		c = (flags & 4) ? in.u16() : 0;
	/* A segment cut short by its creator. */
	const bool short_seg = flags & 8;
	if (short_seg && ftruncate(seg_fd, off_t(in.u8()) * 2) != 0)
		abort();
	const bool persist_only = flags & 16;

	zarnik_xka_res_shm_ctx *ctx = nullptr;
	if (zarnik_xka_res_shm_init(&ctx, kName, persist_only) == 0) {
		for (size_t i = 0; i < kMaxOps && !in.done(); i++) {
			const uint8_t op = in.u8();
			const uint32_t id = (op & 0x80) ? in.u32() : in.u16() % 300;
			uint16_t count = 0;
			switch (op & 7) {
			case 0:
				zarnik_xka_res_shm_get_event_handlers_count(ctx, id, &count);
				break;
			case 1:
				zarnik_xka_res_shm_set_event_handlers_count(ctx, id, in.u16());
				break;
			case 2:
				zarnik_xka_res_shm_inc_event_handlers_count(ctx, id);
				break;
			case 3:
				zarnik_xka_res_shm_dec_event_handlers_count(ctx, id);
				break;
			case 4:
				if (zarnik_xka_res_shm_lock(ctx) == 0)
					zarnik_xka_res_shm_unlock(ctx);
				break;
			default:
				(void)zarnik_xka_res_shm_state_to_str(seg->state);
				(void)zarnik_xka_res_shm_get_fd(ctx);
				break;
			}
		}
		zarnik_xka_res_shm_uninit(ctx);
	}
	if (short_seg && ftruncate(seg_fd, sizeof(*seg)) != 0)
		abort();
	return 0;
}
