// Scatter-gather helpers over arrays of zarnik_iovec.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include <zarnik/zarnik_log.h>

#include "vnet_ctrl_vq/zarnik_ctrl_vq.h"

namespace {

// Copies between the array (from byte `offset` on) and `buf`; `to_buf` tells
// the direction. Returns the bytes copied.
size_t iov_copy(const zarnik_iovec *iov, unsigned cnt, size_t offset, void *buf, size_t bytes, bool to_buf)
{
	if (!iov || !cnt || (!offset && !bytes))
		return 0;
	size_t done = 0;
	for (unsigned i = 0; i < cnt && done < bytes; i++) {
		// An entry wholly before `offset` only uses up part of it. With lengths 4 and 8 and offset
		// 6, the first entry leaves offset 2, so copying starts at byte 2 of the second. Empty
		// entries are skipped here too.
		if (iov[i].iov_len <= offset) {
			offset -= iov[i].iov_len;
			continue;
		}
		size_t n = std::min(bytes - done, iov[i].iov_len - offset);
		char *at = static_cast<char *>(iov[i].iov_base) + offset;
		if (to_buf)
			memcpy(static_cast<char *>(buf) + done, at, n);
		else
			memcpy(at, static_cast<const char *>(buf) + done, n);
		done += n;
		// Only the first entry copied from starts partway in; later ones start at their base.
		offset = 0;
	}
	// Less than `bytes` when the array ends first, so callers must compare the count to detect a
	// short copy.
	return done;
}

} // namespace

extern "C" {

size_t zarnik_iov_size(const struct zarnik_iovec *iov, unsigned cnt)
{
	size_t n = 0;
	for (unsigned i = 0; iov && i < cnt; i++)
		n += iov[i].iov_len;
	return n;
}

size_t zarnik_iov_to_buf(const struct zarnik_iovec *iov, unsigned cnt, size_t offset, void *buf, size_t bytes)
{
	return iov_copy(iov, cnt, offset, buf, bytes, true);
}

size_t zarnik_iov_from_buf(const struct zarnik_iovec *iov, unsigned cnt, size_t offset, const void *buf,
			   size_t bytes)
{
	// The cast is sound because this direction only reads `buf`.
	return iov_copy(iov, cnt, offset, const_cast<void *>(buf), bytes, false);
}

// Edits the caller's array in place and moves `*iov` forward, so a caller that must free the array
// has to keep its original pointer. Dropping 6 bytes from lengths 4 and 8 leaves one entry of 6.
size_t zarnik_iov_discard_front(struct zarnik_iovec **iov, unsigned *cnt, size_t bytes)
{
	size_t dropped = 0;
	while (*iov && *cnt && dropped < bytes) {
		zarnik_iovec *e = *iov;
		size_t left = bytes - dropped;
		if (e->iov_len <= left) {
			dropped += e->iov_len;
			(*iov)++;
			(*cnt)--;
		} else {
			e->iov_base = static_cast<char *>(e->iov_base) + left;
			e->iov_len -= left;
			dropped += left;
		}
	}
	return dropped;
}

// Copies only the entries, which still point at the same data. The caller frees the result; null
// means either empty input or a failed allocation.
struct zarnik_iovec *zarnik_iov_dup(const struct zarnik_iovec *iov, unsigned cnt)
{
	if (!iov || !cnt)
		return nullptr;
	auto *copy = static_cast<zarnik_iovec *>(malloc(sizeof(zarnik_iovec) * cnt));
	if (!copy) {
		ZARNIK_LOG_ERR("Failed to allocate iov dup, errno(%s)", strerror(errno));
		return nullptr;
	}
	memcpy(copy, iov, sizeof(zarnik_iovec) * cnt);
	return copy;
}

struct zarnik_iovec *zarnik_iov_sub(const struct zarnik_iovec *iov, unsigned cnt, size_t offset, size_t len,
				    unsigned *out_cnt)
{
	*out_cnt = 0;
	if (!iov || !cnt)
		return nullptr;
	// Each source entry yields at most one output entry, so `cnt` slots always suffice.
	zarnik_iovec *out = zarnik_iov_dup(iov, cnt);
	if (!out) {
		ZARNIK_LOG_ERR("Failed to allocate iov sub, errno(%s)", strerror(errno));
		return nullptr;
	}
	unsigned n = 0;
	for (unsigned i = 0; i < cnt && len; i++) {
		if (iov[i].iov_len <= offset) {
			offset -= iov[i].iov_len;
			continue;
		}
		size_t take = std::min(iov[i].iov_len - offset, len);
		out[n].iov_base = static_cast<char *>(iov[i].iov_base) + offset;
		out[n].iov_len = take;
		n++;
		len -= take;
		offset = 0;
	}
	*out_cnt = n;
	// May hold zero entries, when `len` is 0 or `offset` is past the end, yet must still be freed.
	return out;
}

} // extern "C"
