// Split and packed virtqueues and admin commands in a function's host memory,
// laid out as a virtio 1.x driver does. All fields are little-endian, as the
// standard has them for modern devices (this host is little-endian too).
#include "qorsim_host/qorsim_host_virtq.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "vring_layout.h"

namespace {

using qorsim_host_layout::VringDesc;

// Builds split and packed virtqueues in a function's host memory through read and write calls
// instead of a mapping. Init allocates the areas but programs no registers, so giving their
// addresses to the device is left to the caller. Adding writes a chain of buffers and makes it
// visible with one last small write; get_used checks once for a completion and does not wait. The
// admin helpers lay out a command and return its buffer list in the form the add calls take.
// Positions and wrap counters live in the caller's struct, without locking.
struct PackedDesc {
	uint64_t addr;
	uint32_t len;
	uint16_t id;
	uint16_t flags;
};
static_assert(sizeof(PackedDesc) == 16);

// Device-readable start of an admin command; 2 + 2 + 12 + 8 bytes leave no padding.
struct AdminHdr {
	uint16_t opcode;
	uint16_t group_type;
	uint8_t reserved[12];
	uint64_t group_member_id;
};
static_assert(sizeof(AdminHdr) == 24);

struct AdminStatus {
	uint16_t status;
	uint16_t status_qualifier;
	uint8_t reserved[4];
};
static_assert(sizeof(AdminStatus) == 8);

bool pow2(uint32_t v)
{
	// Split rings need this because their 16-bit indexes wrap at 65536, which only a power of two
	// divides evenly.
	return v && !(v & (v - 1));
}

int alloc(qorsim_host *h, uint16_t vhca, size_t len, uint64_t *addr)
{
	return qorsim_host_mem_alloc(h, vhca, len, addr);
}

int w16(qorsim_host *h, uint16_t vhca, uint64_t addr, uint16_t v)
{
	return qorsim_host_mem_write(h, vhca, addr, &v, sizeof(v));
}

} // namespace

extern "C" {

int qorsim_host_split_vq_init(struct qorsim_host *host, uint16_t vhca_id, uint16_t size,
			      struct qorsim_host_split_vq *vq)
{
	if (!vq || !pow2(size) || size > 32768)
		return -EINVAL;
	// Clears the addresses first, so that a failed allocation below leaves 0 in the areas not
	// reached and free skips them. A queue still in use must not be passed in, as its addresses
	// would be lost.
	memset(vq, 0, sizeof(*vq));
	vq->host = host;
	vq->vhca_id = vhca_id;
	vq->size = size;
	// For size 256 the three areas take 4096, 518 and 2054 bytes.
	int ret = alloc(host, vhca_id, 16u * size, &vq->desc);
	if (!ret)
		ret = alloc(host, vhca_id, 6u + 2u * size, &vq->avail);
	if (!ret)
		ret = alloc(host, vhca_id, 6u + 8u * size, &vq->used);
	if (ret)
		qorsim_host_split_vq_free(vq);
	return ret;
}

void qorsim_host_split_vq_free(struct qorsim_host_split_vq *vq)
{
	if (!vq)
		return;
	for (uint64_t *a : {&vq->desc, &vq->avail, &vq->used})
		if (*a) {
			qorsim_host_mem_free(vq->host, vq->vhca_id, *a);
			*a = 0;
		}
}

// Writes one descriptor and announces nothing; a chain built by hand becomes visible through
// qorsim_host_split_vq_publish.
int qorsim_host_split_vq_write_desc(struct qorsim_host_split_vq *vq, uint16_t idx, uint64_t addr, uint32_t len,
				    uint16_t flags, uint16_t next)
{
	if (!vq || idx >= vq->size)
		return -EINVAL;
	VringDesc d{addr, len, flags, next};
	return qorsim_host_mem_write(vq->host, vq->vhca_id, vq->desc + 16ull * idx, &d, sizeof(d));
}

int qorsim_host_split_vq_publish(struct qorsim_host_split_vq *vq, uint16_t head)
{
	if (!vq)
		return -EINVAL;
	/* The ring entry first, then the index that makes it visible. */
	const uint64_t slot = vq->avail + 4 + 2ull * (vq->avail_idx % vq->size);
	int ret = w16(vq->host, vq->vhca_id, slot, head);
	if (ret)
		return ret;
	ret = w16(vq->host, vq->vhca_id, vq->avail + 2, uint16_t(vq->avail_idx + 1));
	// Moves only when both writes succeeded, so a repeated call after a failure uses the same ring
	// entry.
	if (!ret)
		vq->avail_idx++;
	return ret;
}

// Puts the buffers in consecutive descriptors and publishes the chain. Descriptors are taken in
// turn without a look at the used ring, so the caller must keep those outstanding within the queue
// size.
int qorsim_host_split_vq_add(struct qorsim_host_split_vq *vq, const struct qorsim_host_vbuf *bufs, size_t n,
			     uint16_t *head)
{
	if (!vq || !bufs || !n)
		return -EINVAL;
	if (n > vq->size)
		return -ENOSPC;
	const uint16_t first = vq->next_desc;
	for (size_t i = 0; i < n; i++) {
		// With size 8 and first 6, three buffers use descriptors 6, 7 and 0, and next_desc becomes
		// 1.
		const uint16_t idx = uint16_t((first + i) % vq->size);
		const uint16_t next = uint16_t((idx + 1) % vq->size);
		uint16_t flags = bufs[i].write ? QORSIM_VIRTQ_DESC_F_WRITE : 0;
		if (i + 1 < n)
			flags |= QORSIM_VIRTQ_DESC_F_NEXT;
		int ret = qorsim_host_split_vq_write_desc(vq, idx, bufs[i].addr, bufs[i].len, flags,
							  i + 1 < n ? next : 0);
		// Nothing is published and next_desc has not moved, so the next add overwrites these
		// descriptors.
		if (ret)
			return ret;
	}
	vq->next_desc = uint16_t((first + n) % vq->size);
	if (head)
		*head = first;
	return qorsim_host_split_vq_publish(vq, first);
}

int qorsim_host_split_vq_used_idx(struct qorsim_host_split_vq *vq, uint16_t *idx)
{
	if (!vq || !idx)
		return -EINVAL;
	return qorsim_host_mem_read(vq->host, vq->vhca_id, vq->used + 2, idx, sizeof(*idx));
}

int qorsim_host_split_vq_get_used(struct qorsim_host_split_vq *vq, uint32_t *id, uint32_t *len)
{
	uint16_t used_idx = 0;
	// Also serves as the null check: the call returns -EINVAL before `vq` is used here.
	int ret = qorsim_host_split_vq_used_idx(vq, &used_idx);
	if (ret)
		return ret;
	if (used_idx == vq->last_used)
		return -EAGAIN;
	uint32_t e[2] = {};
	ret = qorsim_host_mem_read(vq->host, vq->vhca_id, vq->used + 4 + 8ull * (vq->last_used % vq->size), e,
				   sizeof(e));
	if (ret)
		return ret;
	// Moves only after the element was read, so a failed read can be repeated without losing a
	// completion.
	vq->last_used++;
	if (id)
		*id = e[0];
	if (len)
		*len = e[1];
	return 0;
}

int qorsim_host_split_vq_no_interrupt(struct qorsim_host_split_vq *vq, bool on)
{
	if (!vq)
		return -EINVAL;
	// Replaces the whole flags word at the start of the available ring. By the standard it is a
	// hint: an interrupt may still come.
	return w16(vq->host, vq->vhca_id, vq->avail, on ? QORSIM_VIRTQ_AVAIL_F_NO_INTERRUPT : 0);
}

int qorsim_host_packed_vq_init(struct qorsim_host *host, uint16_t vhca_id, uint16_t size,
			       struct qorsim_host_packed_vq *vq)
{
	// A packed ring needs no power of two, since its positions wrap by comparison with the size.
	if (!vq || !size || size > 32768)
		return -EINVAL;
	memset(vq, 0, sizeof(*vq));
	vq->host = host;
	vq->vhca_id = vhca_id;
	vq->size = size;
	// The standard starts both wrap counters at 1; a descriptor with both flag bits clear then
	// reads as not used.
	vq->avail_wrap = true;
	vq->used_wrap = true;
	int ret = alloc(host, vhca_id, 16u * size, &vq->desc);
	if (!ret)
		ret = alloc(host, vhca_id, 4, &vq->driver_event);
	if (!ret)
		ret = alloc(host, vhca_id, 4, &vq->device_event);
	if (ret)
		qorsim_host_packed_vq_free(vq);
	return ret;
}

void qorsim_host_packed_vq_free(struct qorsim_host_packed_vq *vq)
{
	if (!vq)
		return;
	for (uint64_t *a : {&vq->desc, &vq->driver_event, &vq->device_event})
		if (*a) {
			qorsim_host_mem_free(vq->host, vq->vhca_id, *a);
			*a = 0;
		}
}

// Writes the chain from next_avail on, the head's real flags last. The queue's state changes only
// after that write, so an error leaves the position, wrap counter and id as they were.
int qorsim_host_packed_vq_add(struct qorsim_host_packed_vq *vq, const struct qorsim_host_vbuf *bufs, size_t n,
			      uint16_t *id_out)
{
	if (!vq || !bufs || !n)
		return -EINVAL;
	if (n > vq->size)
		return -ENOSPC;
	const uint16_t id = vq->next_id;
	uint16_t first_flags = 0;
	uint16_t slot = vq->next_avail;
	bool wrap = vq->avail_wrap;
	const uint16_t first_slot = slot;
	for (size_t i = 0; i < n; i++) {
		uint16_t flags = bufs[i].write ? QORSIM_VIRTQ_DESC_F_WRITE : 0;
		if (i + 1 < n)
			flags |= QORSIM_VIRTQ_DESC_F_NEXT;
		/* Available: AVAIL equal to the wrap counter, USED the inverse. */
		flags |= wrap ? QORSIM_VIRTQ_PACKED_F_AVAIL : QORSIM_VIRTQ_PACKED_F_USED;
		PackedDesc d{bufs[i].addr, bufs[i].len, id, flags};
		if (i == 0) {
			/* The head's flags go last: the rest is complete before the device can see it. */
			first_flags = flags;
			// The two bits are the wrong way round for this wrap, so the device takes the head as
			// not available until its flags are rewritten below.
			d.flags = uint16_t(wrap ? QORSIM_VIRTQ_PACKED_F_USED : QORSIM_VIRTQ_PACKED_F_AVAIL);
		}
		int ret = qorsim_host_mem_write(vq->host, vq->vhca_id, vq->desc + 16ull * slot, &d, sizeof(d));
		if (ret)
			return ret;
		// The wrap can change inside a chain: with size 4 and slot 3, the second of two buffers
		// goes to slot 0 with the counter inverted.
		if (++slot == vq->size) {
			slot = 0;
			wrap = !wrap;
		}
	}
	// Flags lie at byte 14 of a descriptor, after 8 + 4 + 2 bytes. This write hands over the whole
	// chain.
	int ret = w16(vq->host, vq->vhca_id, vq->desc + 16ull * first_slot + 14, first_flags);
	if (ret)
		return ret;
	// The device marks one used descriptor per chain, so get_used needs the length to find where
	// the next one will be.
	vq->chain_len[id] = uint16_t(n);
	vq->next_avail = slot;
	vq->avail_wrap = wrap;
	vq->next_id = uint16_t((id + 1) % vq->size);
	if (id_out)
		*id_out = id;
	return 0;
}

int qorsim_host_packed_vq_get_used(struct qorsim_host_packed_vq *vq, uint32_t *id, uint32_t *len)
{
	if (!vq)
		return -EINVAL;
	PackedDesc d{};
	int ret = qorsim_host_mem_read(vq->host, vq->vhca_id, vq->desc + 16ull * vq->next_used, &d, sizeof(d));
	if (ret)
		return ret;
	const bool avail = (d.flags & QORSIM_VIRTQ_PACKED_F_AVAIL) != 0;
	const bool used = (d.flags & QORSIM_VIRTQ_PACKED_F_USED) != 0;
	// Used means both bits equal the wrap counter. In a descriptor that is only available they
	// differ, so it gives -EAGAIN.
	if (avail != vq->used_wrap || used != vq->used_wrap)
		return -EAGAIN;
	// The id is the device's and indexes chain_len next.
	if (d.id >= vq->size)
		return -EPROTO;
	uint32_t next = uint32_t(vq->next_used) + vq->chain_len[d.id];
	// With size 8, next_used 6 and a chain of 3, the sum 9 becomes 1 and the counter flips.
	if (next >= vq->size) {
		next -= vq->size;
		vq->used_wrap = !vq->used_wrap;
	}
	vq->next_used = uint16_t(next);
	if (id)
		*id = d.id;
	if (len)
		*len = d.len;
	return 0;
}

// Allocates and fills the parts of a command and lists them for an add call. The memory belongs to
// `cmd` until it is freed, which has to wait until the device is done with the chain.
int qorsim_host_admin_cmd_build(struct qorsim_host *host, uint16_t vhca_id, uint16_t opcode, uint16_t group_type,
				uint64_t group_member_id, const void *data, uint32_t data_len, uint32_t result_len,
				struct qorsim_host_admin_cmd *cmd, struct qorsim_host_vbuf bufs[4], size_t *n)
{
	if (!cmd || !bufs || !n || (data_len && !data))
		return -EINVAL;
	memset(cmd, 0, sizeof(*cmd));
	AdminHdr h{};
	h.opcode = opcode;
	h.group_type = group_type;
	h.group_member_id = group_member_id;
	int ret = alloc(host, vhca_id, sizeof(h), &cmd->hdr);
	if (!ret)
		ret = qorsim_host_mem_write(host, vhca_id, cmd->hdr, &h, sizeof(h));
	if (!ret && data_len) {
		ret = alloc(host, vhca_id, data_len, &cmd->data);
		if (!ret)
			ret = qorsim_host_mem_write(host, vhca_id, cmd->data, data, data_len);
	}
	if (!ret)
		ret = alloc(host, vhca_id, sizeof(AdminStatus), &cmd->status);
	if (!ret && result_len)
		ret = alloc(host, vhca_id, result_len, &cmd->result);
	// One cleanup serves each failed step, as addresses not yet allocated are still 0.
	if (ret) {
		qorsim_host_admin_cmd_free(host, vhca_id, cmd);
		return ret;
	}
	cmd->data_len = data_len;
	cmd->result_len = result_len;
	size_t k = 0;
	// Readable parts first, then writable ones, as a virtio chain requires. Header and status are
	// there in each command, data and result only with a nonzero length, so `*n` is 2 to 4.
	bufs[k++] = {cmd->hdr, uint32_t(sizeof(AdminHdr)), false};
	if (data_len)
		bufs[k++] = {cmd->data, data_len, false};
	bufs[k++] = {cmd->status, uint32_t(sizeof(AdminStatus)), true};
	if (result_len)
		bufs[k++] = {cmd->result, result_len, true};
	*n = k;
	return 0;
}

// Meaningful once the chain has come back as used. The return value tells only whether the read
// worked; the device's verdict is in `*status`.
int qorsim_host_admin_cmd_status(struct qorsim_host *host, uint16_t vhca_id, const struct qorsim_host_admin_cmd *cmd,
				 uint16_t *status, uint16_t *qualifier)
{
	if (!cmd)
		return -EINVAL;
	AdminStatus s{};
	int ret = qorsim_host_mem_read(host, vhca_id, cmd->status, &s, sizeof(s));
	if (ret)
		return ret;
	if (status)
		*status = s.status;
	if (qualifier)
		*qualifier = s.status_qualifier;
	return 0;
}

// Must be given the same host and function as the build, because the addresses belong to that
// function's memory.
void qorsim_host_admin_cmd_free(struct qorsim_host *host, uint16_t vhca_id, struct qorsim_host_admin_cmd *cmd)
{
	if (!cmd)
		return;
	for (uint64_t *a : {&cmd->hdr, &cmd->data, &cmd->status, &cmd->result})
		if (*a) {
			qorsim_host_mem_free(host, vhca_id, *a);
			*a = 0;
		}
}

} // extern "C"
