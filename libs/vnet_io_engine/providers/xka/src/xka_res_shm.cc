// The execution-unit registry (xka_res_shm.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include <zarnik/zarnik_log.h>

#include "xka_res.h"
#include "xka_res_shm.h"

// Only lock_file_open reads this path. The segment itself is opened by name through shm_open,
// which does not consult it, so changing the pointer moves the lock files and nothing else.
const char *zarnik_xka_res_shm_dir = "/dev/shm";

namespace {

// Owner-only: another local user can neither mark the registry defective nor
// change its counts.
constexpr mode_t kMode = 0600;

// The acquire load pairs with the release stores of READY in create and attach: a process that
// sees READY here also sees the counts that were zeroed before it.
uint32_t load_state(const zarnik_xka_res_shm *s)
{
	return __atomic_load_n(&s->state, __ATOMIC_ACQUIRE);
}

// Accepts one leading slash, at least one character after it and no further slash: "/a" passes,
// "/" and "/a/b" do not. The length is tested before strchr runs, so an unterminated name is never
// scanned past the limit, and a name that passes fits ctx->name with its terminator.
bool name_ok(const char *name)
{
	if (!name || name[0] != '/' || name[1] == '\0')
		return false;
	const size_t len = strnlen(name, kXkaResShmNameMax);
	return len < kXkaResShmNameMax && !strchr(name + 1, '/');
}

// Returns 0 or a positive error number, as the pthread calls do, so create negates it.
// Process-shared lets every process that maps the segment use the lock; robust makes the next
// locker get EOWNERDEAD instead of hanging when the owner dies.
int init_mutex(pthread_mutex_t *m)
{
	pthread_mutexattr_t a;
	int err = pthread_mutexattr_init(&a);
	if (!err)
		err = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
	if (!err)
		err = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
	if (!err)
		err = pthread_mutex_init(m, &a);
	pthread_mutexattr_destroy(&a);
	return err;
}

// Creates the segment: 0, -17 when it exists, or the error (the segment is
// then gone again).
int create(zarnik_xka_res_shm_ctx *ctx, const char *name)
{
	// O_EXCL decides between processes which one builds the segment; the others get EEXIST, which
	// zarnik_xka_res_shm_init turns into an attach.
	const int fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kMode);
	if (fd < 0)
		return -errno;
	ZARNIK_LOG_INFO("Created new shared memory \"%s\"", name);
	int err = 0;
	void *map = MAP_FAILED;
	// A new object has size 0, and touching a mapping beyond the object's end raises SIGBUS, so it
	// is sized before it is mapped.
	if (ftruncate(fd, off_t(kXkaResShmSize)) != 0) {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to truncate shared memory, errno(%s)", strerror(-err));
	} else if ((map = mmap(nullptr, kXkaResShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to map shared memory, errno(%s)", strerror(-err));
	} else {
		auto *s = static_cast<zarnik_xka_res_shm *>(map);
		const int merr = init_mutex(&s->lock);
		if (merr) {
			ZARNIK_LOG_ERR("Failed to initialize shared memory mutex, err(%d)", merr);
			err = -merr;
		} else {
			memset(s->eus_event_handlers_count, 0, sizeof(s->eus_event_handlers_count));
			s->magic = kXkaResShmMagic;
			s->version = kXkaResShmVersion;
			// READY is stored last and with release order, so it cannot be seen before the mutex,
			// the counts, the magic and the version are in place.
			__atomic_store_n(&s->state, uint32_t(ZARNIK_XKA_RES_SHM_STATE_READY), __ATOMIC_RELEASE);
			// This shared lock is kept for as long as the descriptor is open. It is the sign of
			// use that attach probes for before it resets the counts.
			if (flock(fd, LOCK_SH) != 0) {
				err = -errno;
				ZARNIK_LOG_ERR("Failed to acquire shared lock, errno(%s)", strerror(-err));
			}
		}
	}
	if (err) {
		if (map != MAP_FAILED)
			munmap(map, kXkaResShmSize);
		close(fd);
		// The name goes too, so that the next init builds a fresh segment instead of attaching a
		// half-built one.
		shm_unlink(name);
		return err;
	}
	ctx->fd = fd;
	ctx->size = kXkaResShmSize;
	ctx->shm = static_cast<zarnik_xka_res_shm *>(map);
	return 0;
}

// Attaches the existing segment; resets it when no other process holds it
// (unless `persist_only`).
int attach(zarnik_xka_res_shm_ctx *ctx, const char *name, bool persist_only)
{
	const int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
	if (fd < 0) {
		const int err = -errno;
		ZARNIK_LOG_ERR("Failed to open shared memory \"%s\": %s", name, strerror(-err));
		return err;
	}
	int err = 0;
	bool orphan = false;
	// With persist_only the exclusive lock is not even tried, so orphan stays false and existing
	// counts are kept.
	if (persist_only) {
		if (flock(fd, LOCK_SH) != 0) {
			err = -errno;
			ZARNIK_LOG_ERR("Failed to acquire shared lock, errno(%s)", strerror(-err));
		}
	} else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
		// The exclusive lock is granted only when no other open descriptor holds the shared one,
		// so the counts left in the segment belong to no current user.
		orphan = true;
	} else if (errno == EWOULDBLOCK) {
		// Another process is using the segment: join it with a shared lock and leave its counts
		// alone.
		if (flock(fd, LOCK_SH) != 0) {
			err = -errno;
			ZARNIK_LOG_ERR("Failed to acquire shared lock, errno(%s)", strerror(-err));
		}
	} else {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to acquire exclusive lock, errno(%s)", strerror(-err));
	}
	struct stat st {};
	void *map = MAP_FAILED;
	if (!err && fstat(fd, &st) != 0) {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to fstat shared memory, errno(%s)", strerror(-err));
	} else if (!err && st.st_nlink == 0) {
		// A link count of 0 means the name was removed after the open. Later processes would
		// create a different segment under that name, and the two sets of counts would drift
		// apart.
		ZARNIK_LOG_ERR("Shared memory has been unlinked");
		err = -EINVAL;
	} else if (!err && size_t(st.st_size) < kXkaResShmSize) {
		// Checked before mapping, because reading past the end of a shorter object would raise
		// SIGBUS.
		ZARNIK_LOG_ERR("Shared memory is too small: %zu < %zu", size_t(st.st_size), kXkaResShmSize);
		err = -EINVAL;
	} else if (!err &&
		   (map = mmap(nullptr, kXkaResShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
		err = -errno;
		ZARNIK_LOG_ERR("Failed to map shared memory, errno(%s)", strerror(-err));
	}
	// After any failure above, map is still MAP_FAILED, so s may only be dereferenced behind a
	// test of !err.
	auto *s = static_cast<zarnik_xka_res_shm *>(map);
	if (!err && s->magic != kXkaResShmMagic) {
		ZARNIK_LOG_ERR("Shared memory magic mismatch: expected %lx, got %lx", (unsigned long)kXkaResShmMagic,
			       (unsigned long)s->magic);
		err = -EPROTO;
	} else if (!err && (s->version >> 16) != (kXkaResShmVersion >> 16)) {
		// Only the upper 16 bits must agree: 0x00010003 (1.3) would be accepted, 0x00020000 (2.0)
		// is refused.
		ZARNIK_LOG_ERR("Shared memory major version mismatch: expected %u.%u, got %u.%u", 1u, 0u,
			       s->version >> 16, s->version & 0xffff);
		err = -EPROTO;
	}
	if (!err && orphan) {
		ZARNIK_LOG_INFO("Resetting orphaned shared memory \"%s\"", name);
		// An owner that died with the mutex is no obstacle here, unlike in
		// zarnik_xka_res_shm_lock: whatever it left half changed is zeroed below.
		int lerr = pthread_mutex_lock(&s->lock);
		if (lerr == EOWNERDEAD) {
			ZARNIK_LOG_INFO("Previous shared memory mutex owner died holding lock");
			const int cerr = pthread_mutex_consistent(&s->lock);
			if (cerr) {
				ZARNIK_LOG_ERR("Failed to make shared memory mutext consistent, err(%d)", cerr);
				// Unlocking a robust mutex that was not made consistent leaves it unusable: later
				// lockers get ENOTRECOVERABLE.
				pthread_mutex_unlock(&s->lock);
				err = -cerr;
			}
			// EOWNERDEAD still grants the lock, so it does not count as a failed lock; a failed
			// repair is carried in err instead.
			lerr = 0;
		}
		if (lerr) {
			ZARNIK_LOG_ERR("Failed to lock shared memory mutex, err(%d)", lerr);
			err = -lerr;
		} else if (!err) {
			memset(s->eus_event_handlers_count, 0, sizeof(s->eus_event_handlers_count));
			// The whole word is overwritten, which also clears a DEFECTIVE bit left by earlier
			// users.
			__atomic_store_n(&s->state, uint32_t(ZARNIK_XKA_RES_SHM_STATE_READY), __ATOMIC_RELEASE);
			pthread_mutex_unlock(&s->lock);
			// Converting a flock is not atomic, so the lock could be free for a moment. The lock
			// file held by zarnik_xka_res_shm_init keeps other initialising processes out
			// meanwhile.
			if (flock(fd, LOCK_SH) != 0) {
				err = -errno;
				ZARNIK_LOG_ERR("Failed to downgrade lock to shared, errno(%s)", strerror(-err));
			}
		}
	} else if (!err) {
		// A segment that is not reset is taken only if healthy. DEFECTIVE is tested first because
		// it is set beside READY: 1 | 2 = 3.
		const uint32_t state = load_state(s);
		if (state & ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE) {
			ZARNIK_LOG_ERR("Shared memory is marked as defective");
			err = -EINVAL;
		} else if (!(state & ZARNIK_XKA_RES_SHM_STATE_READY)) {
			ZARNIK_LOG_ERR("Shared memory is not ready");
			err = -EIO;
		}
	}
	if (err) {
		if (map != MAP_FAILED)
			munmap(map, kXkaResShmSize);
		flock(fd, LOCK_UN);
		close(fd);
		return err;
	}
	ctx->fd = fd;
	ctx->size = kXkaResShmSize;
	ctx->shm = s;
	ZARNIK_LOG_INFO("Attached to existing shared memory \"%s\"", name);
	return 0;
}

// Serialises creation, attachment and reset between processes: the lock
// file's descriptor, holding its exclusive lock, or the error.
int lock_file_open(const char *name)
{
	// The name's leading slash is dropped: "/reg" gives "/dev/shm/.reg.lock" with the default
	// folder.
	char path[PATH_MAX];
	if (snprintf(path, sizeof(path), "%s/.%s.lock", zarnik_xka_res_shm_dir, name + 1) >= int(sizeof(path))) {
		ZARNIK_LOG_ERR("Lock file path too long for \"%s\"", name);
		return -ENAMETOOLONG;
	}
	// Never through a link another user planted in the shared folder.
	const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kMode);
	if (fd < 0) {
		const int err = -errno;
		ZARNIK_LOG_ERR("Failed to open lock file \"%s\": %s", path, strerror(-err));
		return err;
	}
	// Waits until the current holder closes its descriptor. The lock file is left in place
	// afterwards; only the lock on it matters.
	if (flock(fd, LOCK_EX) != 0) {
		const int err = -errno;
		ZARNIK_LOG_ERR("Failed to acquire lock on \"%s\": %s", path, strerror(-err));
		close(fd);
		return err;
	}
	return fd;
}

} // namespace

// Creates or attaches the registry while holding the lock file, so no other process going through
// here meets a segment between its creation and READY. With persist_only a missing segment is an
// error and is not created. On every failure *out is null and nothing stays open.
int zarnik_xka_res_shm_init(zarnik_xka_res_shm_ctx **out, const char *name, bool persist_only)
{
	*out = nullptr;
	if (!name_ok(name)) {
		ZARNIK_LOG_ERR("Invalid shared memory name '%s'", name ? name : "");
		return -EINVAL;
	}
	auto *ctx = new (std::nothrow) zarnik_xka_res_shm_ctx;
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to allocate shared memory context: %s", strerror(ENOMEM));
		return -ENOMEM;
	}
	const int lock_fd = lock_file_open(name);
	int err = lock_fd < 0 ? lock_fd : 0;
	if (err) {
		ZARNIK_LOG_ERR("Failed to acquire file lock for \"%s\", err(%d)", name, err);
	} else if (persist_only) {
		err = attach(ctx, name, true);
	} else {
		err = create(ctx, name);
		if (err == -EEXIST)
			err = attach(ctx, name, false);
	}
	// Closing the descriptor drops the lock and lets the next process in.
	if (lock_fd >= 0)
		close(lock_fd);
	if (err) {
		ZARNIK_LOG_ERR("Failed to open shared memory \"%s\", err(%d). If the shared memory is in a bad state or "
			       "unsupported, it may need to be deleted manually (e.g. rm /dev/shm/%s) or cleared by a "
			       "reboot. Ensure no other programs are using it before removing.",
			       name, err, name + 1);
		delete ctx;
		return err;
	}
	snprintf(ctx->name, sizeof(ctx->name), "%s", name);
	*out = ctx;
	return 0;
}

// Accepts null. The segment is not unlinked and its counts stay, but closing the descriptor gives
// up the shared lock; once the last user has done so, the next init without persist_only resets
// the counts.
int zarnik_xka_res_shm_uninit(zarnik_xka_res_shm_ctx *ctx)
{
	if (!ctx)
		return 0;
	if (ctx->shm)
		munmap(ctx->shm, ctx->size);
	if (ctx->fd >= 0)
		close(ctx->fd);
	delete ctx;
	return 0;
}

// Returns 0 only with the mutex held and the registry not defective. After any other result the
// mutex is not held, so the caller must not unlock. The count functions below take no lock
// themselves and rely on the caller holding this one.
int zarnik_xka_res_shm_lock(zarnik_xka_res_shm_ctx *ctx)
{
	zarnik_xka_res_shm *s = ctx->shm;
	const int err = pthread_mutex_lock(&s->lock);
	if (err == EOWNERDEAD) {
		ZARNIK_LOG_ERR("Shared memory \"%s\": mutex owner died holding lock, marking as defective", ctx->name);
		const int cerr = pthread_mutex_consistent(&s->lock);
		if (cerr)
			ZARNIK_LOG_ERR("Shared memory \"%s\": failed to make mutex consistent, err(%d); unlocking anyway "
				       "to avoid stranding waiters (future lockers may get ENOTRECOVERABLE)",
				       ctx->name, cerr);
		// The dead owner may have left the counts half updated, so the registry is condemned for
		// every process. The OR keeps READY, and the mark lasts until attach finds the segment
		// without users and resets it.
		__atomic_or_fetch(&s->state, uint32_t(ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE), __ATOMIC_ACQ_REL);
		pthread_mutex_unlock(&s->lock);
		return -EIO;
	}
	if (err) {
		ZARNIK_LOG_ERR("Shared memory \"%s\": failed to lock, err(%d)", ctx->name, err);
		return -err;
	}
	// The mutex works again after the repair above, so later lockers learn of the damage only from
	// this bit.
	if (load_state(s) & ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE) {
		ZARNIK_LOG_ERR("Shared memory \"%s\": marked as defective", ctx->name);
		pthread_mutex_unlock(&s->lock);
		return -EIO;
	}
	return 0;
}

void zarnik_xka_res_shm_unlock(zarnik_xka_res_shm_ctx *ctx)
{
	pthread_mutex_unlock(&ctx->shm->lock);
}

int zarnik_xka_res_shm_get_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id, uint16_t *count)
{
	if (id >= kXkaMaxEus)
		return -EINVAL;
	*count = ctx->shm->eus_event_handlers_count[id];
	return 0;
}

// Both the unit and the new count are checked before writing; kXkaMaxHandlersPerEu itself is still
// allowed.
int zarnik_xka_res_shm_set_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id, uint16_t count)
{
	if (id >= kXkaMaxEus)
		return -EINVAL;
	if (count > kXkaMaxHandlersPerEu)
		return -ERANGE;
	ctx->shm->eus_event_handlers_count[id] = count;
	return 0;
}

// A unit already at kXkaMaxHandlersPerEu gives -ERANGE and keeps its count.
int zarnik_xka_res_shm_inc_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id)
{
	if (id >= kXkaMaxEus)
		return -EINVAL;
	uint16_t &c = ctx->shm->eus_event_handlers_count[id];
	if (c >= kXkaMaxHandlersPerEu)
		return -ERANGE;
	c++;
	return 0;
}

// A count of 0 gives -ERANGE, since the unsigned value would otherwise wrap to 65535.
int zarnik_xka_res_shm_dec_event_handlers_count(zarnik_xka_res_shm_ctx *ctx, uint32_t id)
{
	if (id >= kXkaMaxEus)
		return -EINVAL;
	uint16_t &c = ctx->shm->eus_event_handlers_count[id];
	if (c == 0)
		return -ERANGE;
	c--;
	return 0;
}

int zarnik_xka_res_shm_get_fd(zarnik_xka_res_shm_ctx *ctx)
{
	return ctx ? ctx->fd : -1;
}

zarnik_xka_res_shm *zarnik_xka_res_shm_get_data(zarnik_xka_res_shm_ctx *ctx)
{
	return ctx ? ctx->shm : nullptr;
}

// Compares the whole word, not single bits, so the combined value 3 gives "UNKNOWN".
const char *zarnik_xka_res_shm_state_to_str(uint32_t state)
{
	switch (state) {
	case ZARNIK_XKA_RES_SHM_STATE_READY:
		return "READY";
	case ZARNIK_XKA_RES_SHM_STATE_DEFECTIVE:
		return "DEFECTIVE";
	default:
		return "UNKNOWN";
	}
}
