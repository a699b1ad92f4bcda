// The admin-queue command layer.
//
// What the driver's chain says is checked before it is acted on: the header
// and input parts of a slot's layout are cleared before each read, so that a
// chain shorter than a header never shows the previous command's bytes; a
// chain too short for the header, or whose driver-readable part holds less
// than the header and the input the command cannot do without, is answered
// as an invalid command, never processed on cleared input; status
// bytes and blocks go only into device-writable buffers large enough to
// hold them (a chain without one is fatal, never written into a buffer the
// driver made read-only); a version-1.2 output never runs over the status
// byte; and a version-1.3 output write that fails after the status block was
// written rewrites the block with an error, so that the driver never reads
// success over missing data. Data the process function writes starts at the
// version's data descriptor (version 1.3: after the one holding the status
// block), never over the status.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plix/plix_log.h"
#include "plix/plix_vq_admin.h"
#include "plix_internal.h"

static_assert(sizeof(plix_virtio_admin_cmd_layout) == PLIX_VIRTIO_ADMIN_CMD_LAYOUT_LEN);
static_assert(offsetof(plix_virtio_admin_cmd_layout, hdr) == 0);
static_assert(offsetof(plix_virtio_admin_cmd_layout, in) == 24);
static_assert(offsetof(plix_virtio_admin_cmd_layout, out) == 536);
static_assert(offsetof(plix_virtio_admin_cmd_layout, ftr) == 1048);
static_assert(sizeof(plix_virtio_admin_cmd_hdr_v1_3) == 24);
static_assert(offsetof(plix_virtio_admin_cmd_hdr_v1_3, group_type) == 2);
static_assert(offsetof(plix_virtio_admin_cmd_hdr_v1_3, group_member_id) == 16);
static_assert(sizeof(plix_virtio_admin_cmd_ftr_v1_3) == 8);
static_assert(offsetof(plix_virtio_admin_cmd_ftr_v1_3, status_qualifier) == 2);
static_assert(sizeof(plix_virtio_admin_lr_notify_info) == 16);
static_assert(sizeof(plix_virtio_admin_cmd_in) == 512);
static_assert(sizeof(plix_virtio_admin_cmd_out) == 512);

namespace {

constexpr size_t V1_2_HDR = 2, V1_3_HDR = 24, FTR_ROOM = 512;
constexpr uint8_t CLASS_LM = 0x40, CLASS_LEGACY = 0x41;

plix_vaq_cmd *vaq_of(plix_vq_cmd *cmd)
{
	return reinterpret_cast<plix_vaq_cmd *>(reinterpret_cast<char *>(cmd) - offsetof(plix_vaq_cmd, common));
}

plix_virtio_admin_cmd_layout *layout_of(plix_vq_cmd *cmd)
{
	return vaq_of(cmd)->layout;
}

plix_vq_admin *admin_of(plix_vq_cmd *cmd)
{
	return vaq_of(cmd)->q;
}

plix_vq_cmd_desc *first_desc(plix_vq_cmd *cmd)
{
	return TAILQ_FIRST(&cmd->descs);
}

plix_vq_cmd_desc *last_desc(plix_vq_cmd *cmd)
{
	return TAILQ_LAST(&cmd->descs, plix_vq_cmd_desc_list);
}

plix_vq_cmd_desc *first_writable(plix_vq_cmd *cmd)
{
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &cmd->descs, entry)
	if (d->desc.flags & PLIX_VRING_DESC_F_WRITE)
		return d;
	return nullptr;
}

// Inline write of `len` layout bytes into guest memory: 0 or the posting error.
int write_guest(plix_vq_cmd *cmd, const void *src, size_t len, uint64_t addr)
{
	plix_vq *vq = cmd->vq;
	return plix_dma_q_write_short(vq->dma_q, const_cast<void *>(src), len, addr, vq->xmkey);
}

// ---- Version 1.2 ----

int status_v1_2(plix_vq_cmd *, int q)
{
	static const uint8_t map[] = {0, 3, 3, 2, 2, 2, 5, 1};
	return q >= 0 && q < 8 ? int(map[q]) : int(PLIX_VIRTIO_ADMIN_STATUS_ERR);
}

size_t in_len_v1_2(plix_vq_cmd *cmd)
{
	const auto &h = layout_of(cmd)->hdr.hdr_v1_2;
	if (h.cmd_class == CLASS_LM) {
		if (h.command >= 1 && h.command <= 3)
			return 4;
		if (h.command == 4 || h.command == 5)
			return 24;
	} else if (h.cmd_class == CLASS_LEGACY) {
		if (h.command == 1)
			return 24;
		if (h.command == 2)
			return 16;
	}
	return 0;
}

size_t out_len_v1_2(plix_vq_cmd *cmd)
{
	const auto &h = layout_of(cmd)->hdr.hdr_v1_2;
	if (h.cmd_class == CLASS_LM && h.command == 1)
		return 4;
	if (h.cmd_class == CLASS_LM && h.command == 3)
		return 8;
	return 0;
}

// The status byte goes into the last byte of the chain's last descriptor,
// which must be one the device may write.
int wb_ftr_v1_2(plix_vq_cmd *cmd)
{
	plix_vq_cmd_desc *d = last_desc(cmd);
	if (!d || !(d->desc.flags & PLIX_VRING_DESC_F_WRITE) || d->desc.len == 0)
		return -EINVAL;
	const auto &f = layout_of(cmd)->ftr.ftr_v1_2;
	int ret = write_guest(cmd, &f.status, 1, d->desc.addr + d->desc.len - 1);
	if (!ret)
		cmd->len += 1;
	return ret;
}

plix_vq_cmd_desc *wb_desc_v1_2(plix_vq_cmd *cmd)
{
	return first_writable(cmd);
}

void complete_ftr_v1_2(plix_vq_cmd *cmd, int status, int, bool dnr)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	uint8_t byte = 0;
	const size_t out_len = out_len_v1_2(cmd);

	if (status) {
		byte = static_cast<uint8_t>(status | (dnr ? PLIX_VIRTIO_ADMIN_STATUS_DNR : 0));
	} else if (out_len) {
		const uint8_t err = PLIX_VIRTIO_ADMIN_STATUS_ERR | PLIX_VIRTIO_ADMIN_STATUS_DNR;
		plix_vq_cmd_desc *d = wb_desc_v1_2(cmd);
		plix_vq_cmd_desc *last = last_desc(cmd);
		size_t done = 0;
		byte = d ? 0 : err;
		for (; d && done < out_len; d = TAILQ_NEXT(d, entry)) {
			if (!(d->desc.flags & PLIX_VRING_DESC_F_WRITE))
				continue;
			/* The last byte of the last buffer is the status byte's. */
			size_t room = d->desc.len;
			if (d == last && room)
				room--;
			const size_t n = std::min(room, out_len - done);
			if (!n)
				continue;
			if (write_guest(cmd, l->out.raw + done, n, d->desc.addr)) {
				byte = err;
				break;
			}
			cmd->len += static_cast<uint32_t>(n);
			done += n;
		}
		if (byte == 0 && done < out_len)
			byte = err;
	}
	l->ftr.ftr_v1_2.status = byte;
	if (wb_ftr_v1_2(cmd)) {
		plix_vq_cmd_fatal(cmd);
		return;
	}
	plix_vq_cmd_complete(cmd);
}

size_t hdr_len_v1_2(plix_vq_cmd *)
{
	return V1_2_HDR;
}

size_t hdr_size_v1_2()
{
	return V1_2_HDR;
}

size_t ftr_size()
{
	return FTR_ROOM;
}

// ---- Version 1.3 ----

int status_v1_3(plix_vq_cmd *, int q)
{
	static const uint8_t map[] = {0, 22, 22, 22, 22, 22, 12, 11};
	return q >= 0 && q < 8 ? int(map[q]) : int(VIRTIO_ADMIN_STATUS_EINVAL);
}

size_t in_len_v1_3(plix_vq_cmd *cmd)
{
	const auto &h = layout_of(cmd)->hdr.hdr_v1_3;
	return h.group_type == VIRTIO_ADMIN_GROUP_TYPE_SRIOV && h.opcode == VIRTIO_ADMIN_CMD_LIST_USE ? 512 : 0;
}

size_t out_len_v1_3(plix_vq_cmd *cmd)
{
	const auto &h = layout_of(cmd)->hdr.hdr_v1_3;
	return h.group_type == VIRTIO_ADMIN_GROUP_TYPE_SRIOV && h.opcode == VIRTIO_ADMIN_CMD_LIST_QUERY ? 512 : 0;
}

// The 8-byte status block goes into the last 8 bytes of the first
// device-writable descriptor, which must hold it.
int wb_ftr_v1_3(plix_vq_cmd *cmd)
{
	plix_vq_cmd_desc *d = first_writable(cmd);
	const size_t n = sizeof(plix_virtio_admin_cmd_ftr_v1_3);
	if (!d || d->desc.len < n)
		return -EINVAL;
	return write_guest(cmd, &layout_of(cmd)->ftr.ftr_v1_3, n, d->desc.addr + d->desc.len - n);
}

plix_vq_cmd_desc *wb_desc_v1_3(plix_vq_cmd *cmd)
{
	plix_vq_cmd_desc *d = first_writable(cmd);
	return d ? TAILQ_NEXT(d, entry) : nullptr;
}

void complete_ftr_v1_3(plix_vq_cmd *cmd, int status, int qualifier, bool)
{
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	l->ftr.ftr_v1_3.status = static_cast<uint16_t>(status);
	l->ftr.ftr_v1_3.status_qualifier = static_cast<uint16_t>(qualifier);
	if (wb_ftr_v1_3(cmd)) {
		plix_vq_cmd_fatal(cmd);
		return;
	}
	cmd->len += sizeof(plix_virtio_admin_cmd_ftr_v1_3);

	const size_t out_len = status ? 0 : out_len_v1_3(cmd);
	size_t done = 0;
	for (plix_vq_cmd_desc *d = wb_desc_v1_3(cmd); d && done < out_len; d = TAILQ_NEXT(d, entry)) {
		if (!(d->desc.flags & PLIX_VRING_DESC_F_WRITE))
			continue;
		const size_t n = std::min<size_t>(d->desc.len, out_len - done);
		if (!n)
			continue;
		if (write_guest(cmd, l->out.raw + done, n, d->desc.addr)) {
			/* The block already says success: say otherwise, after the
			 * part of the output that did go out. */
			l->ftr.ftr_v1_3.status = VIRTIO_ADMIN_STATUS_EAGAIN;
			l->ftr.ftr_v1_3.status_qualifier = VIRTIO_ADMIN_STATUS_Q_TRYAGAIN;
			if (wb_ftr_v1_3(cmd)) {
				plix_vq_cmd_fatal(cmd);
				return;
			}
			break;
		}
		cmd->len += static_cast<uint32_t>(n);
		done += n;
	}
	plix_vq_cmd_complete(cmd);
}

size_t hdr_len_v1_3(plix_vq_cmd *)
{
	return V1_3_HDR;
}

size_t hdr_size_v1_3()
{
	return V1_3_HDR;
}

// ---- Serving ----

void complete_with(plix_vq_cmd *cmd, int status, int qualifier, bool dnr)
{
	const plix_vq_admin_cmd_ops *ops = admin_of(cmd)->cmd_ops;
	ops->complete_ftr(cmd, status ? status : ops->get_status(cmd, qualifier), qualifier, dnr);
}

void complete(plix_vq_cmd *cmd, int qualifier, bool dnr)
{
	complete_with(cmd, 0, qualifier, dnr);
}

// The descriptor and offset where a chain offset falls; null past the chain.
plix_vq_cmd_desc *seek(plix_vq_cmd *cmd, size_t &offset)
{
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &cmd->descs, entry)
	{
		if (offset < d->desc.len)
			return d;
		offset -= d->desc.len;
	}
	return nullptr;
}

void process(plix_vq_cmd *cmd)
{
	plix_vq_admin *q = admin_of(cmd);
	q->adm_process_fn(cmd->vq->admin_priv, cmd);
}

// A read that could not be posted whole: once the parts that were posted
// have completed, the command is answered with "try again" (never processed
// on half its bytes, never completed twice).
void read_abandoned(plix_vq_cmd *cmd, int)
{
	complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN, true);
}

void read_not_posted(plix_vq_cmd *cmd)
{
	if (cmd->dma_comp.count > 0)
		cmd->done_cb = read_abandoned;
	else
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN, true);
}

void in_done(plix_vq_cmd *cmd, int status)
{
	if (status) {
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN, true);
		return;
	}
	process(cmd);
}

// Bytes of the chain's buffers the device may only read (the header and the
// command's input come first in them).
size_t readable_len(plix_vq_cmd *cmd)
{
	size_t total = 0;
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &cmd->descs, entry)
	if (!(d->desc.flags & PLIX_VRING_DESC_F_WRITE))
		total += d->desc.len;
	return total;
}

// Input bytes a command cannot do without: a version-1.2 input whole (each
// has its fixed size); of the opcode list a version-1.3 LIST_USE carries, its
// first word (a driver sends as many words as it knows).
size_t in_needed(plix_vq_cmd *cmd, size_t in_len)
{
	if (admin_of(cmd)->cmd_ops == &plix_vq_admin_ops_v1_3)
		return std::min<size_t>(in_len, sizeof(uint64_t));
	return in_len;
}

void hdr_done(plix_vq_cmd *cmd, int status)
{
	if (status) {
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN, true);
		return;
	}
	const plix_vq_admin_cmd_ops *ops = admin_of(cmd)->cmd_ops;
	const size_t in_len = ops->cmd_in_get_len(cmd);
	if (!in_len) {
		process(cmd);
		return;
	}
	size_t off = ops->read_cmd_in_offset(cmd);
	/* An input the chain does not hold would be acted on as zeros. */
	if (readable_len(cmd) < off + in_needed(cmd, in_len)) {
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_INVALID_COMMAND, true);
		return;
	}
	plix_vq_cmd_desc *d = seek(cmd, off);
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	if (plix_vq_cmd_descs_rw(cmd, d, off, &l->in, in_len, plix_buf_get_mkey(admin_of(cmd)->cmd_layouts),
				 in_done, false)) {
		read_not_posted(cmd);
		return;
	}
	if (cmd->dma_comp.count == 0)
		process(cmd); /* nothing to read: every buffer of the rest was empty */
}

void handle(plix_vq_cmd *cmd)
{
	plix_vq_admin *q = admin_of(cmd);
	plix_virtio_admin_cmd_layout *l = layout_of(cmd);
	const size_t hdr_len = q->cmd_ops->read_hdr_total_len(cmd);
	memset(&l->hdr, 0, sizeof(l->hdr));
	memset(&l->in, 0, sizeof(l->in));
	if (plix_vaq_cmd_get_total_len(cmd) < hdr_len) {
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_INVALID_COMMAND, true);
		return;
	}
	if (plix_vq_cmd_descs_rw(cmd, first_desc(cmd), 0, &l->hdr, hdr_len, plix_buf_get_mkey(q->cmd_layouts),
				 hdr_done, false)) {
		read_not_posted(cmd);
		return;
	}
	if (cmd->dma_comp.count == 0)
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_INVALID_COMMAND, true);
}

plix_vq_cmd *create_cmd(plix_vq *vq, int index)
{
	auto *q = reinterpret_cast<plix_vq_admin *>(reinterpret_cast<char *>(vq) - offsetof(plix_vq_admin, vq));
	plix_vaq_cmd *c = &q->cmds[index];
	c->q = q;
	c->layout = &q->cmd_layouts[index];
	plix_vq_cmd_create(vq, &c->common);
	return &c->common;
}

void delete_cmd(plix_vq_cmd *)
{
}

} // namespace

extern "C" {

const plix_vq_admin_cmd_ops plix_vq_admin_ops_v1_2 = {
	complete_ftr_v1_2, in_len_v1_2, out_len_v1_2, wb_ftr_v1_2, hdr_len_v1_2,
	hdr_len_v1_2,      wb_desc_v1_2, status_v1_2, hdr_size_v1_2, ftr_size,
};

const plix_vq_admin_cmd_ops plix_vq_admin_ops_v1_3 = {
	complete_ftr_v1_3, in_len_v1_3, out_len_v1_3, wb_ftr_v1_3, hdr_len_v1_3,
	hdr_len_v1_3,      wb_desc_v1_3, status_v1_3, hdr_size_v1_3, ftr_size,
};

void plix_vq_admin_setup(plix_vq_admin *q, uint16_t spec_version, plix_vq_process_fn_t fn)
{
	q->spec_version = spec_version;
	q->adm_process_fn = fn;
	q->cmd_ops = spec_version == PLIX_VIRTIO_ADMIN_SPEC_V1_3 ? &plix_vq_admin_ops_v1_3 : &plix_vq_admin_ops_v1_2;
	q->vq_cmd_ops.hdr_size = q->cmd_ops->get_hdr_size();
	q->vq_cmd_ops.ftr_size = q->cmd_ops->get_ftr_size();
	q->vq_cmd_ops.create = create_cmd;
	q->vq_cmd_ops.handle = handle;
	q->vq_cmd_ops.delete_cmd = delete_cmd;
	q->vq_cmd_ops.prefetch = nullptr;
}

plix_vq *plix_vq_admin_create(plix_vq_admin_create_attr *attr)
{
	if (!attr || !attr->adm_process_fn || !attr->common.size || attr->common.size > 32768)
		return nullptr;
	auto *q = static_cast<plix_vq_admin *>(aligned_alloc(64, (sizeof(plix_vq_admin) + 63) & ~size_t(63)));
	if (!q)
		return nullptr;
	memset(q, 0, sizeof(*q));
	const size_t n = attr->common.size;
	const size_t cmds_bytes = (n * sizeof(plix_vaq_cmd) + 63) & ~size_t(63);
	q->cmds = static_cast<plix_vaq_cmd *>(aligned_alloc(64, cmds_bytes));
	if (q->cmds)
		memset(q->cmds, 0, cmds_bytes);
	q->cmd_layouts = q->cmds ? static_cast<plix_virtio_admin_cmd_layout *>(
					   plix_buf_alloc(attr->common.pd, n * sizeof(plix_virtio_admin_cmd_layout)))
				 : nullptr;
	q->pd = attr->common.pd;
	plix_vq_admin_setup(q, attr->adm_spec_version, attr->adm_process_fn);
	if (!q->cmd_layouts || plix_vq_create(&q->vq, &attr->common, &q->vq_cmd_ops)) {
		plix_buf_free(q->cmd_layouts);
		free(q->cmds);
		free(q);
		return nullptr;
	}
	return &q->vq;
}

void plix_vq_admin_destroy(plix_vq *vq)
{
	if (!vq)
		return;
	auto *q = reinterpret_cast<plix_vq_admin *>(reinterpret_cast<char *>(vq) - offsetof(plix_vq_admin, vq));
	plix_vq_destroy(vq);
	plix_buf_free(q->cmd_layouts);
	free(q->cmds);
	free(q);
}

void plix_admin_cmd_complete(plix_vq_cmd *cmd, int qualifier)
{
	complete(cmd, qualifier, true);
}

void plix_admin_cmd_complete_no_dnr(plix_vq_cmd *cmd, int qualifier)
{
	complete(cmd, qualifier, false);
}

void plix_admin_cmd_complete_status(plix_vq_cmd *cmd, int status, int qualifier, bool dnr)
{
	complete_with(cmd, status, qualifier, dnr);
}

size_t plix_vaq_cmd_get_total_len(plix_vq_cmd *cmd)
{
	size_t total = 0;
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &cmd->descs, entry)
	total += d->desc.len;
	return total;
}

int plix_vaq_cmd_layout_data_read(plix_vq_cmd *cmd, size_t total_len, void *buf, uint32_t lkey,
				  plix_vq_cmd_done_cb_t done_fn, size_t layout_offset)
{
	if (!total_len)
		return 0;
	size_t off = layout_offset;
	plix_vq_cmd_desc *d = seek(cmd, off);
	if (!d)
		return 0;
	return plix_vq_cmd_descs_rw(cmd, d, off, buf, total_len, lkey, done_fn, false);
}

int plix_vaq_cmd_layout_data_write(plix_vq_cmd *cmd, size_t total_len, void *buf, uint32_t lkey,
				   plix_vq_cmd_done_cb_t done_fn)
{
	/* Version 1.3 keeps the first writable descriptor for the status block. */
	plix_vq_cmd_desc *d = admin_of(cmd)->cmd_ops->wb_get_desc(cmd);
	if (!d || !total_len)
		return 0;
	return plix_vq_cmd_descs_rw(cmd, d, 0, buf, total_len, lkey, done_fn, true);
}

plix_virtio_admin_cmd_layout *plix_vaq_cmd_layout_get(plix_vq_cmd *cmd)
{
	return layout_of(cmd);
}

void **plix_vaq_cmd_priv(plix_vq_cmd *cmd)
{
	return &cmd->priv;
}

} // extern "C"
