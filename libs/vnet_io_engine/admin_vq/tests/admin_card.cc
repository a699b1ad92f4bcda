// The test's hardware-queue provider for the admin queue (admin_card.h).
#include "admin_card.h"

#include <cstring>

#include <infiniband/verbs.h>
#include <plix/plix_device.h>
#include <zarnik/zarnik_device.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_vq.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_utils.h>

#include "admin_vq/zarnik_admin.h"
#include "zarnik_test/syslog_capture.h"

namespace admin_test {

// Provides the admin queue's hardware operations on a simulated card, so that commands from the
// simulated host run through the library's own handlers. SetUp registers the operations and builds
// a PF with its VFs, but leaves creating the queue to the test. On a real queue a command goes
// through dispatch, input_read when it carries data, handle and answer, and ends in complete. The
// log returned here is shared state: it counts the calls and holds the switches by which a test
// selects failures or a queue without a card.
ProviderLog &provider_log()
{
	static ProviderLog log;
	return log;
}

namespace {

// One record for the whole process, so one admin queue can exist at a time.
zarnik_prov_vq g_prov_vq;
ibv_cq *g_cq = nullptr; // the queue's CQ when the provider makes no card queue

plix_vaq_cmd *vaq(plix_vq_cmd *cmd)
{
	// Steps back from the embedded common member to the admin command around it; valid just for
	// commands of an admin queue.
	return reinterpret_cast<plix_vaq_cmd *>(reinterpret_cast<char *>(cmd) - offsetof(plix_vaq_cmd, common));
}

uint32_t layout_key(plix_vq_cmd *cmd)
{
	return plix_buf_get_mkey(vaq(cmd)->q->cmd_layouts);
}

// Bytes of the chain's driver-readable and device-writable parts.
void chain_lengths(plix_vq_cmd *cmd, size_t *readable, size_t *writable)
{
	*readable = *writable = 0;
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, plix_vq_cmd_get_descs(cmd), entry)
		(d->desc.flags & PLIX_VRING_DESC_F_WRITE ? *writable : *readable) += d->desc.len;
}

size_t data_len_of(plix_vq_cmd *cmd)
{
	size_t r, w;
	chain_lengths(cmd, &r, &w);
	// The first 24 readable bytes are the command header: a chain of 40 leaves 16 bytes of data,
	// and one of 24 or less leaves none.
	return r > 24 ? r - 24 : 0;
}

size_t out_len_of(plix_vq_cmd *cmd)
{
	size_t r, w;
	chain_lengths(cmd, &r, &w);
	// The first 8 writable bytes hold the command's status, so just what lies beyond them can take
	// a result.
	return w > 8 ? w - 8 : 0;
}

// Every command handled here ends through this function, which keeps the log's count and last
// qualifier right.
void complete(plix_vq_cmd *cmd, uint16_t q)
{
	provider_log().completed++;
	provider_log().last_qualifier = q;
	plix_admin_cmd_complete(cmd, q);
}

uint16_t qualifier_of(plix_vq_cmd *cmd)
{
	// The private slot holds the qualifier itself as a number, put there by answer, not a pointer
	// to memory.
	return uint16_t(reinterpret_cast<uintptr_t>(*plix_vaq_cmd_priv(cmd)));
}

void output_written(plix_vq_cmd *cmd, int)
{
	// Completing waits until the result write has called back, so the host is not told of success
	// ahead of the bytes.
	complete(cmd, qualifier_of(cmd));
}

// The handler has answered: legacy reads bring their register bytes back
// into the result buffers.
void answer(plix_vq_cmd *cmd, uint16_t q)
{
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	const uint16_t op = l->hdr.hdr_v1_3.opcode;
	size_t n = out_len_of(cmd);
	// Just a successful legacy read, opcode 3 or 5, has bytes to bring back, and just if the host
	// left room for them.
	if (q != 0 || (op != 3 && op != 5) || n == 0) {
		complete(cmd, q);
		return;
	}
	// The host may offer more room than the layout's field has; the clamp keeps the copy inside
	// the field.
	if (n > sizeof(l->out.lr_read_out))
		n = sizeof(l->out.lr_read_out);
	*plix_vaq_cmd_priv(cmd) = reinterpret_cast<void *>(uintptr_t(q));
	plix_vq_admin *adm = vaq(cmd)->q;
	// A nonzero return is taken to mean that output_written will not run, so the command is
	// completed here instead.
	if (plix_vq_cmd_descs_rw(cmd, adm->cmd_ops->wb_get_desc(cmd), 0, l->out.lr_read_out, n, layout_key(cmd),
				 output_written, true))
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN);
}

void handle(plix_vq_cmd *cmd)
{
	auto *pf = static_cast<zarnik_device *>(vaq(cmd)->q->vq.admin_priv);
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	const uint16_t op = l->hdr.hdr_v1_3.opcode;
	const zarnik_admin_cmd_handler *table =
		l->hdr.hdr_v1_3.group_type == VIRTIO_ADMIN_GROUP_TYPE_SRIOV ? admin_cmd_sriov_handlers
									      : admin_cmd_self_handlers;
	// The opcode comes from the host, so its range is checked before it indexes the table.
	zarnik_admin_cmd_handler h = op < ZARNIK_ADMIN_OPCODES ? table[op] : nullptr;
	answer(cmd, h ? h(pf, cmd) : uint16_t(VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE));
}

void input_read(plix_vq_cmd *cmd, int status)
{
	if (status)
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN);
	else
		handle(cmd);
}

// The dispatcher: the layer has read the header (and LIST_USE's input);
// the other commands' data is read here first.
void dispatch(void *, plix_vq_cmd *cmd)
{
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	size_t n = data_len_of(cmd);
	if (l->hdr.hdr_v1_3.opcode == VIRTIO_ADMIN_CMD_LIST_USE || n == 0) {
		handle(cmd);
		return;
	}
	// The host chooses the length; reading more than the layout's input area would overwrite what
	// follows it.
	if (n > sizeof(l->in))
		n = sizeof(l->in);
	// Reads from byte 24, just behind the header; the command goes on in input_read when the data
	// has arrived.
	if (plix_vaq_cmd_layout_data_read(cmd, n, &l->in, layout_key(cmd), input_read, 24))
		complete(cmd, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN);
}

int admin_create(zarnik_device *dev, zarnik_prov_vq_init_attr *attr)
{
	ProviderLog &log = provider_log();
	log.creates++;
	// A test's chosen error is returned after the attempt was counted and before anything is made,
	// so there is nothing to undo.
	if (log.create_result)
		return log.create_result;
	g_prov_vq = {};
	if (!log.real_queue) {
		// Without a card queue, a bare CQ on the same channel is enough for the epoll and notify
		// steps. The queue handle stays null here, and zarnik_admin_vq_create then fills it from
		// prov_vq.
		g_cq = ibv_create_cq(dev->ctx->emu_mgr.ibv_ctx, 4, nullptr, dev->admin_vq.channel, 0);
		if (!g_cq)
			return -ENOMEM;
		dev->admin_vq.prov_vq = &g_prov_vq;
		return 0;
	}
	plix_vq_admin_create_attr a = {};
	a.common.index = attr->idx;
	a.common.size = attr->common.size;
	a.common.desc_pa = attr->common.desc;
	a.common.driver_pa = attr->common.driver;
	a.common.device_pa = attr->common.device;
	a.common.msix_vector = attr->common.msix_vector;
	a.common.op_flags = PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS;
	a.common.xmkey = attr->emu_dev_xmkey;
	a.common.pd = attr->emu_mgr_ibv_pd;
	a.common.sdev = dev->plix.dev;
	a.common.caps = &dev->ctx->emu_mgr.sctx->virtio_net_caps;
	// The channel was made by zarnik_admin_vq_create, so completions of this queue wake the epoll
	// it is added to.
	a.common.comp_channel = dev->admin_vq.channel;
	// handle takes the PF back from this field.
	a.common.admin_priv = dev;
	a.adm_process_fn = dispatch;
	a.adm_spec_version = PLIX_VIRTIO_ADMIN_SPEC_V1_3;
	plix_vq *q = plix_vq_admin_create(&a);
	if (!q)
		return -EINVAL;
	g_prov_vq.dma_q = plix_vq_get_dma_q(q);
	dev->admin_vq.q = q;
	dev->admin_vq.prov_vq = &g_prov_vq;
	return 0;
}

void admin_destroy(zarnik_device *dev)
{
	provider_log().destroys++;
	// The switch decides what is released, so it must not change between create and destroy.
	if (provider_log().real_queue) {
		plix_vq_admin_destroy(static_cast<plix_vq *>(dev->admin_vq.q));
	} else if (g_cq) {
		ibv_destroy_cq(g_cq);
		g_cq = nullptr;
	}
}

plix_dma_q *admin_dma_q(zarnik_admin_vq *avq)
{
	// With null the event callback takes the event but has no queue to progress.
	return provider_log().real_queue && avq->q ? plix_vq_get_dma_q(static_cast<plix_vq *>(avq->q)) : nullptr;
}

ibv_cq *admin_dma_cq(zarnik_admin_vq *avq)
{
	// Makes the notify request fail with -EINVAL once the channel is in epoll, which exercises the
	// undoing of a half-made queue.
	if (provider_log().no_cq)
		return nullptr;
	return provider_log().real_queue ? plix_vq_get_vcq(static_cast<plix_vq *>(avq->q)) : g_cq;
}

zarnik_admin_vq_ops admin_ops()
{
	zarnik_admin_vq_ops a = {};
	a.create = admin_create;
	a.destroy = admin_destroy;
	a.get_dma_q = admin_dma_q;
	a.get_dma_cq = admin_dma_cq;
	a.get_cmd_layout = plix_vaq_cmd_layout_get;
	a.cmd_data_len_get = data_len_of;
	a.cmd_out_len_get = out_len_of;
	return a;
}

const zarnik_admin_vq_ops kAdminOps = admin_ops();
const zarnik_vq_ops kQueueOps = [] {
	zarnik_vq_ops q = {};
	q.admin_q_ops = &kAdminOps;
	return q;
}();

ibv_context *ibv_ctx_of(const zarnik_device *dev)
{
	return provider_log().no_ibv_ctx ? nullptr : dev->ctx->emu_mgr.ibv_ctx;
}

plix_cross_mkey *cross_mkey_of(const zarnik_device *dev)
{
	return dev->plix.emu_dev_xmkey;
}

const zarnik_prov_ops kOps = [] {
	zarnik_prov_ops o = {};
	o.q_ops = &kQueueOps;
	o.ibv_ctx_get = ibv_ctx_of;
	o.cross_mkey_get = cross_mkey_of;
	return o;
}();

} // namespace

void AdminCard::SetUp()
{
	ASSERT_TRUE(sim_.start()) << sim_.error();
	// Counts and switches of an earlier test would otherwise carry over.
	provider_log() = {};
	sctx_ = sim_.sctx();
	ASSERT_EQ(qorsim_host_set_num_vfs(host(), pf_vhca(), kVfs), 0);
	// The host must have enabled the VFs before the rescan can load them.
	ASSERT_EQ(plix_rescan_vfs(sim_.dev()->pci, kVfs), 0);
	qorsim_host_function fns[32];
	size_t n = 0;
	ASSERT_EQ(qorsim_host_list_functions(host(), fns, 32, &n), 0);
	// Each VF's id is stored by its index, so the listing's order does not matter; the bound of 32
	// keeps the loop inside the array.
	for (size_t i = 0; i < n && i < 32; i++)
		if (fns[i].kind == QORSIM_HOST_VF && fns[i].parent_vhca_id == pf_vhca() && fns[i].index < kVfs)
			vf_vhca_[fns[i].index] = fns[i].vhca_id;

	ctx_.emu_mgr.sctx = sctx_;
	ctx_.emu_mgr.ibv_ctx = sctx_->context;
	ctx_.emu_mgr.ibv_pd = sim_.pd();
	ASSERT_EQ(zarnik_epoll_init(&ctx_.admin_vq_ev_ctx.epfd), 0);
	zarnik_prov_ops_register(&kOps);

	host_key_.mkey = sim_.host_key();
	host_key_.pd = sim_.pd();
	pf_.ctx = &ctx_;
	pf_.type = VNET_DEV_TYPE_STATIC_PF;
	// The event callback leaves events pending for a device that is not started, so the PF needs
	// the started bit.
	pf_.status = ZARNIK_DEV_OPENED | ZARNIK_DEV_STARTED;
	pf_.plix.dev = sim_.dev();
	pf_.plix.pci = sim_.dev()->pci;
	pf_.plix.vq_attr = pf_records_.data();
	pf_.plix.emu_dev_xmkey = &host_key_;
	pf_.sriov.status = ZARNIK_SRIOV_INIT;
	pf_.sriov.vf_dev = vfs_.data();
	pf_.sriov.num_of_vfs = kVfs;
	/* The host enabled as many VFs as are loaded. */
	pf_regs_.num_of_vfs = kVfs;
	pf_ctrl_.common.bar_curr = &pf_regs_;
	pf_.plix.ctrl = &pf_ctrl_;
	// This covers the PF's state. The VFs' register copies need the PF's queue, so a test inits
	// them after creating it.
	ASSERT_EQ(zarnik_admin_init(&pf_, true), 0);

	for (int i = 0; i < kVfs; i++) {
		zarnik_device &vf = vfs_[i];
		vf_records_[i].resize(ZARNIK_MAX_VQ_ATTRS);
		vf.ctx = &ctx_;
		vf.type = VNET_DEV_TYPE_VF;
		vf.id = uint16_t(i);
		vf.status = ZARNIK_DEV_OPENED;
		vf.sriov.parent_dev = &pf_;
		vf.plix.vq_attr = vf_records_[i].data();
		plix_virtio_net_ctrl_attr a = {};
		a.common.type = PLIX_VIRTIO_NET_CTRL;
		a.common.pci_type = PLIX_VIRTIO_NET_VF;
		a.common.pf_id = 0;
		a.common.vf_id = i;
		a.common.cb_ctx = &vf;
		a.common.pd = sim_.pd();
		vf.plix.ctrl = plix_virtio_net_ctrl_open(sctx_, &a);
		ASSERT_NE(vf.plix.ctrl, nullptr) << "VF " << i << " errno " << errno;
		vf.plix.pci = vf.plix.ctrl->common.sdev->pci;
		ASSERT_EQ(plix_virtio_net_ctrl_progress(vf.plix.ctrl), 0);
	}
	// Drops the set-up's own messages, so a test sees just what it caused.
	zarnik_test::syslog_clear();
}

void AdminCard::TearDown()
{
	// The queue goes first, while the provider operations and the epoll descriptor its teardown
	// uses are still there.
	zarnik_admin_vq_destroy(&pf_);
	for (zarnik_device &vf : vfs_) {
		zarnik_admin_uninit(&vf, false);
		if (vf.plix.ctrl)
			plix_virtio_net_ctrl_close(vf.plix.ctrl);
		/* The holders' entries live until the reference ends. */
		zarnik_ref_uninit(&vf.dev_ref);
	}
	zarnik_ref_uninit(&pf_.sriov.ref);
	zarnik_ref_uninit(&pf_.vq_ref);
	zarnik_ref_uninit(&pf_.dev_ref);
	zarnik_admin_uninit(&pf_, true);
	zarnik_prov_ops_unregister();
	zarnik_epoll_close(ctx_.admin_vq_ev_ctx.epfd);
}

qorsim_host_regs AdminCard::vf_regs(int i, std::vector<qorsim_host_queue> *queues)
{
	qorsim_host_regs r = {};
	qorsim_host_queue q[8] = {};
	size_t n = 0;
	EXPECT_EQ(qorsim_host_read_regs(host(), vf_vhca(i), &r, q, 8, &n), 0);
	// At most 8 queues fit the array, so a larger reported count is cut to 8.
	if (queues)
		queues->assign(q, q + (n < 8 ? n : 8));
	return r;
}

void AdminCard::vf_host_write(int i, qorsim_host_reg reg, uint64_t value, uint16_t queue)
{
	ASSERT_EQ(qorsim_host_write_reg(host(), vf_vhca(i), reg, queue, value), 0);
	// The controller is progressed by hand, so the host's write is taken in before the test goes
	// on.
	EXPECT_EQ(plix_virtio_net_ctrl_progress(vf_ctrl(i)), 0);
}

} // namespace admin_test
