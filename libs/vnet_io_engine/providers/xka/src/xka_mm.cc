// Accelerator memory of the provider and its registered host buffers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zarnik/zarnik_log.h>

#include "xka_internal.h"

namespace {

// CQE of a ring in its initial state: 64 bytes, wqe_counter (big-endian) at
// 60, the owner bit in op_own at 63.
constexpr size_t kCqeBytes = 64;
constexpr size_t kCqeWqeCounter = 60;
constexpr size_t kCqeOpOwn = 63;
constexpr size_t kDbrBytes = 8;
constexpr uint32_t kRqWqeBytes = 16;
constexpr uint32_t kSqWqeBytes = 64;
constexpr uint32_t kMaxLogWqes = 31; // keeps the size shifts defined

} // namespace

// On success the caller owns the buffer and returns it through zarnik_xka_mm_free. If the zeroing
// fails, the buffer is released and *daddr goes back to 0, so no address of freed memory is left
// behind.
int zarnik_xka_mm_zalloc(zembra_process *process, size_t size, uint64_t *daddr)
{
	int err = zembra_buf_dev_alloc(process, size, daddr);
	if (err) {
		ZARNIK_LOG_ERR("Fail to alloc buffer, err(%d)", err);
		return err;
	}
	err = zembra_buf_dev_memset(process, *daddr, 0, size);
	if (err) {
		ZARNIK_LOG_ERR("Fail to memset buffer, err(%d)", err);
		zembra_buf_dev_free(process, *daddr);
		*daddr = 0;
	}
	return err;
}

int zarnik_xka_mm_free(zembra_process *process, uint64_t daddr)
{
	const int err = zembra_buf_dev_free(process, daddr);
	if (err)
		ZARNIK_LOG_ERR("Fail to free buffer, err(%d)", err);
	return err;
}

// Since 0 is the failure value, the cause travels in errno with its sign turned: a runtime result
// of -12 becomes errno 12.
uint64_t zarnik_xka_mm_dbr_alloc(zembra_process *process)
{
	uint64_t daddr = 0;
	int err = zembra_buf_dev_alloc(process, kDbrBytes, &daddr);
	if (!err) {
		err = zembra_buf_dev_memset(process, daddr, 0, kDbrBytes);
		if (err)
			zembra_buf_dev_free(process, daddr);
	}
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate dev memory, err(%d)", err);
		errno = -err;
		return 0;
	}
	return daddr;
}

// The memory is not zeroed here. With log_rq 3 and log_sq 2 the parts take 16 << 3 = 128 and 64 <<
// 2 = 256 bytes, so one buffer of 384 bytes is allocated, *rq is its start and *sq lies 128 bytes
// in.
int zarnik_xka_mm_qp_buff_alloc(zembra_process *process, uint32_t log_rq, uint64_t *rq, uint32_t log_sq,
				uint64_t *sq)
{
	// A depth is checked only when its part is asked for. At the limit, 64 << 31 is 2^37 bytes,
	// which is why the shifts below are done in 64 bits.
	if ((rq && log_rq > kMaxLogWqes) || (sq && log_sq > kMaxLogWqes))
		return -EINVAL;
	const uint64_t rq_bytes = rq ? uint64_t(kRqWqeBytes) << log_rq : 0;
	const uint64_t sq_bytes = sq ? uint64_t(kSqWqeBytes) << log_sq : 0;
	if (!rq_bytes && !sq_bytes)
		return 0;
	uint64_t daddr = 0;
	const int err = zembra_buf_dev_alloc(process, rq_bytes + sq_bytes, &daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate dev buffer, err(%d)", err);
		return err;
	}
	if (rq)
		*rq = daddr;
	// Without a receive part rq_bytes is 0, so *sq is the buffer's start and is the address to
	// free. With both parts, only *rq may be freed.
	if (sq)
		*sq = daddr + rq_bytes;
	return 0;
}

void zarnik_xka_mm_qp_buff_free(zembra_process *process, uint64_t daddr)
{
	if (daddr)
		zarnik_xka_mm_free(process, daddr);
}

// The ring is prepared in host memory and copied over in one transfer. A log_depth of 2 gives 4
// CQEs, 256 bytes.
uint64_t zarnik_xka_mm_cq_ring_alloc(zembra_process *process, uint32_t log_depth)
{
	const size_t n = size_t(1) << log_depth;
	std::vector<uint8_t> ring;
	try {
		ring.assign(n * kCqeBytes, 0);
	} catch (const std::bad_alloc &) {
		ZARNIK_LOG_ERR("Failed to allocate memory, err(%d)", -ENOMEM);
		errno = ENOMEM;
		return 0;
	}
	for (size_t i = 0; i < n; i++) {
		uint8_t *cqe = ring.data() + i * kCqeBytes;
		cqe[kCqeWqeCounter] = 0xff;
		cqe[kCqeWqeCounter + 1] = 0xff;
		cqe[kCqeOpOwn] = 0x01;
	}
	uint64_t daddr = 0;
	int err = zembra_buf_dev_alloc(process, ring.size(), &daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate dev memory, err(%d)", err);
		errno = -err;
		return 0;
	}
	err = zembra_host2dev_memcpy(process, ring.data(), ring.size(), daddr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to copy from host to dev, err(%d)", err);
		zembra_buf_dev_free(process, daddr);
		// Set after the free, which could itself change errno.
		errno = -err;
		return 0;
	}
	return daddr;
}

void zarnik_xka_mm_cq_ring_free(zembra_process *process, uint64_t daddr)
{
	if (daddr)
		zarnik_xka_mm_free(process, daddr);
}

// One zeroed allocation is cut into a record per worker; only the first record's address can be
// handed back to the allocator.
int zarnik_xka_mm_cmdq_tls_alloc(zembra_process *process, zarnik_xka_cmd_q *cmd_q)
{
	constexpr size_t kRecord = sizeof(zarnik_xka_error_handler_attr);
	uint64_t base = 0;
	const int err = zarnik_xka_mm_zalloc(process, kXkaCmdQWorkers * kRecord, &base);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate objects buffer, err(%d)", err);
		return err;
	}
	for (uint32_t k = 0; k < kXkaCmdQWorkers; k++)
		cmd_q->tls_daddr_arr[k] = base + k * kRecord;
	return 0;
}

void zarnik_xka_mm_cmdq_tls_free(zembra_process *process, zarnik_xka_cmd_q *cmd_q)
{
	// Slot 0 holds the start of the shared allocation, so this one free releases every worker's
	// record. Clearing the array makes a second call do nothing.
	if (cmd_q->tls_daddr_arr[0])
		zarnik_xka_mm_free(process, cmd_q->tls_daddr_arr[0]);
	memset(cmd_q->tls_daddr_arr, 0, sizeof(cmd_q->tls_daddr_arr));
}

// Host buffers the device application copies into are whole pages of a
// sealed shared memory file: the card maps those pages itself and its
// accelerator writes them in place, without a copy per access.
int zarnik_xka_host_buf_alloc(ibv_pd *pd, size_t size, zarnik_xka_host_buf *buf, const char *alloc_msg,
			      const char *reg_msg)
{
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays as it is. A
	// size of 0 stays 0, which mmap refuses, so the call ends in -ENOMEM.
	const size_t rounded = (size + page - 1) / page * page;
	const int fd = memfd_create("zarnik_xka_buf", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	void *data = MAP_FAILED;
	// The file must get its size before the seals, which forbid later resizing. Its fresh pages
	// read as zero, so no memset is needed. If a step fails, data stays MAP_FAILED and the single
	// check below covers them all.
	if (fd >= 0 && ftruncate(fd, off_t(rounded)) == 0 && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0)
		data = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (data == MAP_FAILED) {
		ZARNIK_LOG_ERR("%s, err(%d)", alloc_msg, -ENOMEM);
		if (fd >= 0)
			close(fd);
		return -ENOMEM;
	}
	buf->fd = fd;
	buf->data = data;
	buf->size = rounded;
	// Only the requested size is registered, while buf->size keeps the rounded length that munmap
	// needs.
	buf->mr = ibv_reg_mr(pd, buf->data, size, static_cast<int>(IBV_ACCESS_LOCAL_WRITE));
	if (!buf->mr) {
		// errno is saved before logging and cleanup can overwrite it; -EINVAL stands in when it is
		// 0, so a failure never returns 0.
		const int err = errno ? -errno : -EINVAL;
		ZARNIK_LOG_ERR("%s, err(%d)", reg_msg, err);
		munmap(buf->data, buf->size);
		close(buf->fd);
		*buf = zarnik_xka_host_buf{};
		return err;
	}
	return 0;
}

// The registration goes before the mapping it covers. The reset puts fd back to -1, so freeing an
// empty or already freed buffer does nothing; 0 is a valid descriptor and is closed.
void zarnik_xka_host_buf_free(zarnik_xka_host_buf *buf)
{
	if (buf->mr)
		ibv_dereg_mr(buf->mr);
	if (buf->data)
		munmap(buf->data, buf->size);
	if (buf->fd >= 0)
		close(buf->fd);
	*buf = zarnik_xka_host_buf{};
}
