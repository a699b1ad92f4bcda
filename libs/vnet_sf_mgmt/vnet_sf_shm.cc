/* SF recovery registry: creating, attaching, locking and detaching. */
#include "vnet_sf_mgmt/vnet_sf_shm.h"

#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_shm_internal.h"

/* The layout is shared between processes and builds: keep it exact. */
static_assert(sizeof(vnet_sf_shm_entry) == 640);
// 640 is ten times 64, so entries in the array follow one another without padding, each on a
// 64-byte boundary.
static_assert(alignof(vnet_sf_shm_entry) == 64);
static_assert(offsetof(vnet_sf_shm_entry, next) == 0);
static_assert(offsetof(vnet_sf_shm_entry, prev) == 4);
static_assert(offsetof(vnet_sf_shm_entry, state) == 8);
static_assert(offsetof(vnet_sf_shm_entry, pfnum) == 12);
static_assert(offsetof(vnet_sf_shm_entry, sfnum) == 16);
static_assert(offsetof(vnet_sf_shm_entry, ref_count) == 20);
static_assert(offsetof(vnet_sf_shm_entry, sys_path) == 24);
static_assert(offsetof(vnet_sf_shm_entry, sys_name) == 536);
static_assert(offsetof(vnet_sf_shm_entry, oe_vhca_id) == 600);
static_assert(offsetof(vnet_sf_shm_entry, oe_vhca_id_valid) == 602);
static_assert(offsetof(vnet_sf_shm_entry, reserved) == 603);
static_assert(sizeof(pthread_mutex_t) <= VNET_SF_SHM_LOCK_SLOT_SIZE,
	      "the platform's mutex must fit the registry's 48-byte slot");
static_assert(offsetof(vnet_sf_shm, magic) == 0);
static_assert(offsetof(vnet_sf_shm, version) == 8);
static_assert(offsetof(vnet_sf_shm, state) == 12);
static_assert(offsetof(vnet_sf_shm, lock) == 16);
static_assert(offsetof(vnet_sf_shm, lock_slot) == 16);
// 16 + 48 = 64: the count's place depends on the slot, not on the size of this platform's
// pthread_mutex_t.
static_assert(offsetof(vnet_sf_shm, num_entries) == 64);
static_assert(offsetof(vnet_sf_shm, num_allocated) == 68);
// Both heads are entry indices, as each process maps the segment at an address of its own and a
// stored pointer would mean nothing elsewhere.
static_assert(offsetof(vnet_sf_shm, list_head) == 72);
static_assert(offsetof(vnet_sf_shm, free_head) == 76);
static_assert(offsetof(vnet_sf_shm, reserved) == 80);
static_assert(offsetof(vnet_sf_shm, entries) == 128);
static_assert(sizeof(vnet_sf_shm) == VNET_SF_SHM_SIZE);
static_assert(sizeof(vnet_sf_shm) == 128 + VNET_SF_SHM_MAX_ENTRIES * sizeof(vnet_sf_shm_entry));

using namespace vnet_sf_shm_internal;

namespace {

constexpr size_t lock_path_len = 4096;
constexpr size_t max_name_len = sizeof(vnet_sf_shm_ctx::name) - 1; /* 254 */
constexpr mode_t private_mode = 0600;

/* "QZSFR" and three zero bytes, as the bytes of a host-order u64. */
constexpr uint64_t shm_magic()
{
	// Little endian puts 'Q' (0x51) at shift 0 and 'Z' (0x5a) at shift 8; big endian uses shifts
	// 56 and 48. Either way memory holds the text in reading order, and the bytes the loop does
	// not reach stay zero.
	constexpr char text[] = VNET_SF_SHM_MAGIC_STR;
	uint64_t magic = 0;

	for (size_t i = 0; i < sizeof(text) - 1; i++) {
		uint64_t byte = static_cast<unsigned char>(text[i]);

		if constexpr (std::endian::native == std::endian::little)
			magic |= byte << (8 * i);
		else
			magic |= byte << (8 * (7 - i));
	}
	return magic;
}

bool name_ok(const char *name)
{
	if (!name || name[0] != '/')
		return false;
	// strnlen stops at 255, so an overlong name is not scanned further. "/" has length 1 and is
	// refused, "/sf" passes, and "/a/b" fails on its second slash, which would also lead the lock
	// file's path into another directory.
	size_t len = strnlen(name, max_name_len + 1);
	return len >= 2 && len <= max_name_len && !strchr(name + 1, '/');
}

int flock_retry(int fd, int op)
{
	int ret;

	do
		ret = flock(fd, op);
	while (ret != 0 && errno == EINTR);
	return ret;
}

/*
 * The registry's files must belong to this user and be private to it: a
 * file of another user is refused, a file of ours that others may read or
 * write (left by an older build) is made private.
 */
int own_private_file(int fd, const struct stat &st, const char *what, const char *path)
{
	// Ownership comes first: a process with enough rights could otherwise change the mode of a
	// file that belongs to someone else.
	if (st.st_uid != geteuid()) {
		ZARNIK_LOG_ERR("%s \"%s\" belongs to uid %u, not to this user", what, path,
			       static_cast<unsigned>(st.st_uid));
		return -EPERM;
	}
	// 0644 & 077 is 044, so that file is changed to 0600; 0600 & 077 is 0 and is left alone.
	if (st.st_mode & 077) {
		ZARNIK_LOG_WARN("%s \"%s\" has mode %03o, making it private", what, path,
				static_cast<unsigned>(st.st_mode & 0777));
		if (fchmod(fd, private_mode) != 0) {
			int err = errno;

			ZARNIK_LOG_ERR("Failed to change mode of %s \"%s\", errno(%s)", what, path, strerror(err));
			return -err;
		}
	}
	return 0;
}

/* Opens the lock file of `name` and takes its exclusive lock: the descriptor or a negative errno. */
int open_lock_acquire(const char *name, int *lock_fd)
{
	char path[lock_path_len];
	struct stat st;
	int ret;

	// "/sf_reg" gives ".sf_reg.lock" in the lock directory. snprintf returns the length it needed,
	// so a value at or above the buffer size means a cut path, which could name a different lock
	// file.
	int len = snprintf(path, sizeof(path), "%s/.%s.lock", VNET_SF_SHM_LOCK_DIR, name + 1);
	if (len < 0 || static_cast<size_t>(len) >= sizeof(path)) {
		ZARNIK_LOG_ERR("Lock file path too long for \"%s\"", name);
		return -ENAMETOOLONG;
	}
	// O_NOFOLLOW refuses a symbolic link in the file's place. O_CLOEXEC matters for the lock
	// itself: a descriptor inherited across exec would keep the flock held after this process
	// closes its own.
	int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_mode);
	if (fd < 0) {
		int err = errno;

		ZARNIK_LOG_ERR("Failed to open lock file \"%s\": %s", path, strerror(err));
		return -err;
	}
	if (fstat(fd, &st) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to stat lock file \"%s\": %s", path, strerror(-ret));
		close(fd);
		return ret;
	}
	if (!S_ISREG(st.st_mode)) {
		ZARNIK_LOG_ERR("Lock file \"%s\" is not a regular file", path);
		close(fd);
		return -EINVAL;
	}
	ret = own_private_file(fd, st, "Lock file", path);
	if (ret) {
		close(fd);
		return ret;
	}
	// Waits for as long as another process holds the lock. The lock belongs to the open
	// descriptor, so the caller releases it by closing `*lock_fd`.
	if (flock_retry(fd, LOCK_EX) != 0) {
		int err = errno;

		ZARNIK_LOG_ERR("Failed to acquire lock on \"%s\": %s", path, strerror(err));
		close(fd);
		return -err;
	}
	*lock_fd = fd;
	return 0;
}

// Returns 0 or a positive pthread error, which the callers negate. Process-shared is needed
// because the mutex lives in the mapping; robust makes the next locker get EOWNERDEAD instead of
// hanging when a holder dies.
int init_process_shared_robust_mutex(pthread_mutex_t *mutex)
{
	pthread_mutexattr_t attr;
	int ret = pthread_mutexattr_init(&attr);

	if (ret)
		return ret;
	ret = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
	if (!ret)
		ret = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
	if (!ret)
		ret = pthread_mutex_init(mutex, &attr);
	pthread_mutexattr_destroy(&attr);
	return ret;
}

// Called only once an attachment has succeeded; until then the handle keeps fd -1 and a null
// `shm`. From here on the descriptor must stay open, since it carries the shared flock.
void fill_handle(vnet_sf_shm_ctx *ctx, int fd, vnet_sf_shm *shm)
{
	ctx->fd = fd;
	ctx->size = VNET_SF_SHM_SIZE;
	ctx->shm = shm;
}

int open_new(vnet_sf_shm_ctx *ctx)
{
	vnet_sf_shm *shm = nullptr;
	void *map = MAP_FAILED;
	int ret;

	// O_EXCL makes creation and detection one step: -EEXIST tells vnet_sf_shm_init to attach
	// instead.
	int fd = shm_open(ctx->name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, private_mode);
	if (fd < 0)
		return -errno;
	ZARNIK_LOG_INFO("Created new shared memory \"%s\"", ctx->name);

	/* Exactly 0600, whatever the umask. */
	if (fchmod(fd, private_mode) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to set mode of shared memory, errno(%s)", strerror(-ret));
		goto fail;
	}
	if (ftruncate(fd, VNET_SF_SHM_SIZE) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to truncate shared memory, errno(%s)", strerror(-ret));
		goto fail;
	}
	map = mmap(nullptr, VNET_SF_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (map == MAP_FAILED) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to map shared memory, errno(%s)", strerror(-ret));
		goto fail;
	}
	/* The new segment reads as zeros: only the non-zero fields are written. */
	shm = static_cast<vnet_sf_shm *>(map);
	ret = init_process_shared_robust_mutex(&shm->lock);
	if (ret) {
		ret = -ret;
		ZARNIK_LOG_ERR("Failed to initialize shared memory mutex, err(%d)", ret);
		goto fail;
	}
	shm->magic = shm_magic();
	shm->version = VNET_SF_SHM_VERSION;
	shm->num_entries = 0;
	shm->num_allocated = 0;
	shm->list_head = VNET_SF_SHM_INVALID_IDX;
	shm->free_head = VNET_SF_SHM_INVALID_IDX;
	// Stored last, so READY never describes a header that is still being filled.
	state_store(shm, VNET_SF_SHM_STATE_READY);

	// Held for as long as this process is attached; it is what makes another start's try for the
	// exclusive lock in open_existing fail.
	if (flock_retry(fd, LOCK_SH) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to acquire shared lock, errno(%s)", strerror(-ret));
		pthread_mutex_destroy(&shm->lock);
		goto fail;
	}
	fill_handle(ctx, fd, shm);
	migrate_from_kvstore_files(ctx);
	return 0;

fail:
	/* No half-made segment may stay behind. */
	if (map != MAP_FAILED)
		munmap(map, VNET_SF_SHM_SIZE);
	close(fd);
	shm_unlink(ctx->name);
	return ret;
}

int check_header(const vnet_sf_shm *shm)
{
	if (shm->magic != shm_magic()) {
		ZARNIK_LOG_ERR("Shared memory magic mismatch: expected %" PRIx64 ", got %" PRIx64, shm_magic(),
			       shm->magic);
		return -EPROTO;
	}
	uint32_t version = shm->version;
	// The major version is in the upper 16 bits, the minor in the lower: 0x00010003 is 1.3. Only
	// the major one must match, so builds at 1.0 and 1.3 can share a registry.
	if ((version >> 16) != VNET_SF_SHM_VERSION_MAJOR) {
		ZARNIK_LOG_ERR("Shared memory major version mismatch: expected %u.%u, got %u.%u",
			       VNET_SF_SHM_VERSION_MAJOR, VNET_SF_SHM_VERSION_MINOR, version >> 16, version & 0xffff);
		return -EPROTO;
	}
	// Atomic loads, as other attached processes may change the counts while this one looks without
	// the mutex. A count equal to the maximum is a full registry and passes.
	uint32_t num_entries = __atomic_load_n(&shm->num_entries, __ATOMIC_RELAXED);
	uint32_t num_allocated = __atomic_load_n(&shm->num_allocated, __ATOMIC_RELAXED);
	if (num_entries > VNET_SF_SHM_MAX_ENTRIES || num_allocated > VNET_SF_SHM_MAX_ENTRIES) {
		ZARNIK_LOG_ERR("Shared memory header corrupt: num_entries=%u, num_allocated=%u, max=%u", num_entries,
			       num_allocated, VNET_SF_SHM_MAX_ENTRIES);
		return -EPROTO;
	}
	return 0;
}

/*
 * The lone process clears what dead processes left behind. No other process
 * is attached, so nobody may hold the mutex: it is tried, never waited for.
 * Held all the same (its holder's death went unseen) or left not recoverable,
 * it would hang or fail every later start; it is made anew and the registry
 * purged instead.
 */
int repair(vnet_sf_shm_ctx *ctx, vnet_sf_shm *shm)
{
	ZARNIK_LOG_DBG("Checking shared memory \"%s\" data", ctx->name);
	int ret = pthread_mutex_trylock(&shm->lock);
	if (ret == EOWNERDEAD) {
		ZARNIK_LOG_WARN("Previous shared memory mutex owner died holding lock. fixing lock...");
		// EOWNERDEAD still hands over the mutex. Unlocking without this call would make it
		// unrecoverable, and the data is marked defective because the dead owner may have stopped
		// halfway through a change.
		pthread_mutex_consistent(&shm->lock);
		mark_defective(shm);
	} else if (ret == EBUSY || ret == ENOTRECOVERABLE) {
		ZARNIK_LOG_WARN("Shared memory \"%s\" mutex is %s with no process attached, initialising it anew",
				ctx->name, ret == EBUSY ? "held" : "not recoverable");
		ret = init_process_shared_robust_mutex(&shm->lock);
		if (!ret)
			ret = pthread_mutex_trylock(&shm->lock);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to initialize shared memory mutex, err(%d)", -ret);
			return -ret;
		}
		mark_defective(shm);
	} else if (ret) {
		ZARNIK_LOG_ERR("Failed to lock shared memory mutex, err(%d)", -ret);
		return -ret;
	}

	// Also true when vnet_sf_shm_lock marked the registry in an earlier run; without the mark the
	// entries are left to reset_orphaned rather than purged.
	if (state_load(shm) & VNET_SF_SHM_STATE_DEFECTIVE) {
		ZARNIK_LOG_DBG("Shared memory \"%s\" defective state, purging all %u entries", ctx->name,
			       shm->num_entries);
		purge(shm);
	} else {
		reset_orphaned(ctx->name, shm);
	}
	state_store(shm, VNET_SF_SHM_STATE_READY);
	pthread_mutex_unlock(&shm->lock);
	return 0;
}

int open_existing(vnet_sf_shm_ctx *ctx, bool reset)
{
	vnet_sf_shm *shm = nullptr;
	bool lone = false;
	bool locked = false;
	struct stat st;
	int ret;

	int fd = shm_open(ctx->name, O_RDWR | O_CLOEXEC, 0);
	if (fd < 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to open shared memory \"%s\": %s", ctx->name, strerror(-ret));
		return ret;
	}

	if (reset) {
		/* Every attached process holds a shared lock: getting the
		 * exclusive one at once means nobody else is attached. */
		if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
			lone = true;
			locked = true;
		} else if (errno != EWOULDBLOCK) {
			ret = -errno;
			ZARNIK_LOG_ERR("Failed to acquire exclusive lock, errno(%s)", strerror(-ret));
			goto fail;
		}
	}
	// Others are attached, or no reset was asked for: join under the shared lock and leave repairs
	// alone.
	if (!lone) {
		if (flock_retry(fd, LOCK_SH) != 0) {
			ret = -errno;
			ZARNIK_LOG_ERR("Failed to acquire shared lock, errno(%s)", strerror(-ret));
			goto fail;
		}
		locked = true;
	}

	if (fstat(fd, &st) != 0) {
		ret = -errno;
		ZARNIK_LOG_ERR("Failed to fstat shared memory, errno(%s)", strerror(-ret));
		goto fail;
	}
	ret = own_private_file(fd, st, "Shared memory", ctx->name);
	if (ret)
		goto fail;
	// Unlinked after it was opened: this process would work on a segment that later ones cannot
	// find by name.
	if (st.st_nlink == 0) {
		ZARNIK_LOG_ERR("Shared memory has been unlinked");
		ret = -EINVAL;
		goto fail;
	}
	// Checked before mapping, because touching mapped pages past the end of the file raises
	// SIGBUS.
	if (st.st_size < 0 || static_cast<size_t>(st.st_size) < VNET_SF_SHM_SIZE) {
		ZARNIK_LOG_ERR("Shared memory is too small: %zu < %zu", static_cast<size_t>(st.st_size),
			       static_cast<size_t>(VNET_SF_SHM_SIZE));
		ret = -EINVAL;
		goto fail;
	}
	{
		// In a block of its own, since C++ forbids the `goto fail` jumps above to cross the
		// initialisation of `map`.
		void *map = mmap(nullptr, VNET_SF_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (map == MAP_FAILED) {
			ret = -errno;
			ZARNIK_LOG_ERR("Failed to map shared memory, errno(%s)", strerror(-ret));
			goto fail;
		}
		shm = static_cast<vnet_sf_shm *>(map);
	}
	ret = check_header(shm);
	if (ret)
		goto fail;

	if (lone) {
		ret = repair(ctx, shm);
		if (ret)
			goto fail;
		// Converting a flock is not atomic, but vnet_sf_shm_init still holds the lock file, so no
		// other start can slip in between the two locks.
		if (flock_retry(fd, LOCK_SH) != 0) {
			ret = -errno;
			ZARNIK_LOG_ERR("Failed to downgrade lock to shared, errno(%s)", strerror(-ret));
			goto fail;
		}
	} else {
		// With others attached the entries may be in use, so a bad state is only refused here;
		// repair is left to a start that finds itself alone.
		uint32_t state = state_load(shm);

		if (state & VNET_SF_SHM_STATE_DEFECTIVE) {
			ZARNIK_LOG_ERR("Shared memory is marked as defective");
			ret = -EINVAL;
			goto fail;
		}
		if (!(state & VNET_SF_SHM_STATE_READY)) {
			ZARNIK_LOG_ERR("Shared memory is not ready");
			ret = -EIO;
			goto fail;
		}
	}

	ZARNIK_LOG_DBG("Attached to existing shared memory \"%s\"", ctx->name);
	fill_handle(ctx, fd, shm);
	return 0;

fail:
	if (shm)
		munmap(shm, VNET_SF_SHM_SIZE);
	if (locked)
		flock(fd, LOCK_UN);
	close(fd);
	return ret;
}

} // namespace

// persist_only attaches to what exists and neither creates nor repairs. On 0 the caller owns
// `*ctx_out` and gives it back with vnet_sf_shm_uninit; after a failed start `*ctx_out` is null
// and there is nothing to free.
int vnet_sf_shm_init(struct vnet_sf_shm_ctx **ctx_out, const char *name, bool persist_only)
{
	if (!ctx_out) {
		ZARNIK_LOG_ERR("Output shared memory context is NULL");
		return -EINVAL;
	}
	*ctx_out = nullptr;
	if (!name_ok(name)) {
		ZARNIK_LOG_ERR("Invalid shared memory name '%s'", name ? name : "(null)");
		return -EINVAL;
	}

	auto *ctx = static_cast<vnet_sf_shm_ctx *>(calloc(1, sizeof(vnet_sf_shm_ctx)));
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to allocate shared memory context: %s", strerror(errno));
		return -ENOMEM;
	}
	// calloc left 0 here, which is a valid descriptor, and vnet_sf_shm_uninit closes any fd from 0
	// up.
	ctx->fd = -1;
	memcpy(ctx->name, name, strlen(name) + 1);

	/* Creation, attachment and the orphan reset happen one process at a time. */
	int lock_fd = -1;
	int ret = open_lock_acquire(name, &lock_fd);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to acquire file lock for \"%s\", err(%d)", name, ret);
		free(ctx);
		return ret;
	}

	if (persist_only) {
		ret = open_existing(ctx, false);
	} else {
		ret = open_new(ctx);
		if (ret == -EEXIST)
			ret = open_existing(ctx, true);
	}
	close(lock_fd);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to open shared memory \"%s\", err(%d). If the shared memory is in a bad state "
			       "or unsupported, it may need to be deleted manually (e.g. rm /dev/shm/%s) or cleared "
			       "by a reboot. Ensure no other programs are using it before removing.",
			       name, ret, name + 1);
		free(ctx);
		return ret;
	}
	*ctx_out = ctx;
	return 0;
}

// Closing the descriptor drops the shared flock, so this process no longer counts as attached. The
// segment is not unlinked: its entries outlive the process and a later start can find them.
void vnet_sf_shm_uninit(struct vnet_sf_shm_ctx *ctx)
{
	if (!ctx)
		return;
	if (ctx->shm)
		munmap(ctx->shm, ctx->size);
	if (ctx->fd >= 0)
		close(ctx->fd);
	free(ctx);
}

// On 0 the caller holds the mutex and must call vnet_sf_shm_unlock; on any error it does not hold
// it.
int vnet_sf_shm_lock(struct vnet_sf_shm_ctx *ctx)
{
	if (!ctx || !ctx->shm)
		return -EINVAL;

	vnet_sf_shm *shm = ctx->shm;
	int ret = pthread_mutex_lock(&shm->lock);
	if (ret == EOWNERDEAD) {
		ZARNIK_LOG_WARN("Shared memory \"%s\": mutex owner died holding lock, marking as defective", ctx->name);
		// The order matters: made consistent while held, then marked, then unlocked. Later lockers
		// find the mark and get -EIO until a start that is alone purges the registry in repair.
		pthread_mutex_consistent(&shm->lock);
		mark_defective(shm);
		pthread_mutex_unlock(&shm->lock);
		return -EIO;
	}
	if (ret) {
		ZARNIK_LOG_ERR("Shared memory \"%s\": failed to lock, err(%d)", ctx->name, ret);
		return -ret;
	}
	if (state_load(shm) & VNET_SF_SHM_STATE_DEFECTIVE) {
		ZARNIK_LOG_ERR("Shared memory \"%s\": marked as defective", ctx->name);
		pthread_mutex_unlock(&shm->lock);
		return -EIO;
	}
	return 0;
}

void vnet_sf_shm_unlock(struct vnet_sf_shm_ctx *ctx)
{
	if (ctx && ctx->shm)
		pthread_mutex_unlock(&ctx->shm->lock);
}

// Borrowed: the pointer is valid until vnet_sf_shm_uninit. No lock is taken, so a steady view of
// the entries needs vnet_sf_shm_lock around the reads.
const struct vnet_sf_shm *vnet_sf_shm_get_data(const struct vnet_sf_shm_ctx *ctx)
{
	return ctx ? ctx->shm : nullptr;
}

const char *vnet_sf_shm_state_to_str(uint32_t state)
{
	// Compares the whole word, so a state with more than one flag set comes out as UNKNOWN.
	switch (state) {
	case VNET_SF_SHM_STATE_READY:
		return "READY";
	case VNET_SF_SHM_STATE_DEFECTIVE:
		return "DEFECTIVE";
	default:
		return "UNKNOWN";
	}
}

const char *vnet_sf_shm_entry_state_to_str(uint32_t state)
{
	switch (state) {
	case VNET_SF_SHM_ENTRY_STATE_EMPTY:
		return "EMPTY";
	case VNET_SF_SHM_ENTRY_STATE_CREATING:
		return "CREATING";
	case VNET_SF_SHM_ENTRY_STATE_READY:
		return "READY";
	case VNET_SF_SHM_ENTRY_STATE_DESTROYING:
		return "DESTROYING";
	default:
		return "UNKNOWN";
	}
}
