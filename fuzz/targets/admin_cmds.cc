// Admin commands from the host's driver into the handlers of the opcode
// tables: header (opcode, group type, member), command data (legacy offsets
// and values, the opcode list) and the data length, onto a PF with two VFs
// whose registers the input gives. The emulation library's register query,
// register write and controller progress are wrapped (--wrap) by stand-ins
// with what a card could answer (also failures and a function that never
// settles); the commands handed on to live migration reach its own handlers.
//
// Input: 96 bytes of VF registers (see regs_from), then commands of 41
// bytes each: a data-length byte, the 24-byte header, 16 bytes of command
// data. Every third byte of the register block also steers the stand-ins.
#include <cstdint>
#include <cstring>
#include <vector>

#include <plix/plix_device.h>
#include <plix/plix_dma_q.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_device.h>

#include "admin_vq/zarnik_admin.h"

namespace {

constexpr size_t kRegs = 96;
constexpr size_t kCmd = 41;
constexpr int kVfs = 2;
constexpr size_t kQueues = 8;

struct Input {
	const uint8_t *regs = nullptr;
	int progress_calls = 0;
};
Input g_in;

uint64_t take(const uint8_t *p, size_t n)
{
	uint64_t v = 0;
	memcpy(&v, p, n);
	return v;
}

// The VF's registers as the card would report them.
void regs_from(plix_virtio_net_device_attr *a)
{
	const uint8_t *r = g_in.regs;
	a->vattr.device_feature = take(r, 8);
	a->vattr.driver_feature = take(r + 8, 8);
	a->vattr.msix_config = uint16_t(take(r + 16, 2));
	a->vattr.queue_select = uint16_t(take(r + 18, 2));
	a->vattr.status = r[20];
	a->vattr.reset = r[21] & 1;
	a->vattr.enabled = !(r[21] & 2);
	a->vattr.num_queues = uint16_t(take(r + 22, 2));
	a->mac = take(r + 24, 6);
	a->status = uint16_t(take(r + 30, 2));
	a->max_queue_pairs = uint16_t(take(r + 32, 2));
	a->mtu = uint16_t(take(r + 34, 2));
	for (size_t i = 0; i < a->queues && i < kQueues; i++) {
		plix_virtio_queue_attr &q = a->q_attrs[i].vattr;
		q.size = uint16_t(take(r + 36 + 6 * i, 2));
		q.desc = take(r + 38 + 6 * i, 4) * 4096;
	}
}

struct Cmd {
	plix_vaq_cmd c = {};
	plix_virtio_admin_cmd_layout l = {};
	size_t data_len = 0;
};

Cmd *cmd_of(plix_vq_cmd *c)
{
	return reinterpret_cast<Cmd *>(reinterpret_cast<char *>(c) - offsetof(Cmd, c) - offsetof(plix_vaq_cmd, common));
}

plix_virtio_admin_cmd_layout *layout_of(plix_vq_cmd *c)
{
	return &cmd_of(c)->l;
}
size_t data_len_of(plix_vq_cmd *c)
{
	return cmd_of(c)->data_len;
}

const zarnik_admin_vq_ops kAdminOps = [] {
	zarnik_admin_vq_ops a = {};
	a.get_cmd_layout = layout_of;
	a.cmd_data_len_get = data_len_of;
	return a;
}();
const zarnik_vq_ops kQueueOps = [] {
	zarnik_vq_ops q = {};
	q.admin_q_ops = &kAdminOps;
	return q;
}();
const zarnik_prov_ops kOps = [] {
	zarnik_prov_ops o = {};
	o.q_ops = &kQueueOps;
	return o;
}();

} // namespace

// Stand-ins of the emulation library for this target.
extern "C" {

int __wrap_plix_virtio_net_query_device(plix_device *, plix_virtio_net_device_attr *attr)
{
	if (g_in.regs[40] == 0xEE)
		return -5;
	regs_from(attr);
	return 0;
}

int __wrap_plix_virtio_net_modify_device(plix_device *, uint64_t, plix_virtio_net_device_attr *)
{
	return g_in.regs[43] == 0xEE ? -22 : 0;
}

int __wrap_plix_virtio_net_ctrl_progress(plix_virtio_net_ctrl *ctrl)
{
	g_in.progress_calls++;
	/* A function that never settles: the status keeps changing. */
	ctrl->common.bar_prev->status = uint8_t(ctrl->common.bar_curr->status + 1);
	return g_in.regs[46] == 0xEE ? -19 : 0;
}

uint16_t __wrap_plix_get_vhca_id(plix_device *)
{
	return 0;
}

int __wrap_plix_dma_q_progress(plix_dma_q *)
{
	return 0;
}

} // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < kRegs)
		return 0;
	g_in = {};
	g_in.regs = data;
	zarnik_prov_ops_register(&kOps);

	plix_context sctx = {};
	sctx.virtio_net_caps.max_emulated_virtqs = kQueues;
	sctx.virtio_net_caps.doorbell_bar_info = data[1] & 1;
	zarnik_context ctx = {};
	ctx.emu_mgr.sctx = &sctx;
	zarnik_device pf = {};
	zarnik_device vfs[kVfs] = {};
	plix_device sdev[kVfs] = {};
	plix_virtio_device_attr bars[kVfs][2] = {};
	plix_virtio_net_ctrl ctrls[kVfs] = {};
	int prov_vq = 0;

	pf.ctx = &ctx;
	pf.type = VNET_DEV_TYPE_STATIC_PF;
	pf.sriov.status = ZARNIK_SRIOV_INIT;
	pf.sriov.vf_dev = vfs;
	pf.sriov.num_of_vfs = kVfs;
	/* The host enabled as many VFs as are loaded. */
	plix_virtio_device_attr pf_regs = {};
	plix_virtio_net_ctrl pf_ctrl = {};
	pf_regs.num_of_vfs = kVfs;
	pf_ctrl.common.bar_curr = &pf_regs;
	pf.plix.ctrl = &pf_ctrl;
	pf.admin_vq.prov_vq = reinterpret_cast<zarnik_prov_vq *>(&prov_vq);
	/* The kernel live-migration provider, as a controller with admin queues
	 * runs it: each device's state set up before any command comes. */
	(void)zarnik_lm_prov_load(ZARNIK_LM_PROV_KERNEL);
	(void)zarnik_lm_prov_emu_dev_init(&pf, false);
	zarnik_admin_init(&pf, true);
	for (int i = 0; i < kVfs; i++) {
		ctrls[i].common.sdev = &sdev[i];
		ctrls[i].common.max_queues_cap = kQueues;
		ctrls[i].common.bar_curr = &bars[i][0];
		ctrls[i].common.bar_prev = &bars[i][1];
		vfs[i].ctx = &ctx;
		vfs[i].type = VNET_DEV_TYPE_VF;
		vfs[i].status = ZARNIK_DEV_OPENED;
		vfs[i].sriov.parent_dev = &pf;
		vfs[i].plix.ctrl = &ctrls[i];
		(void)zarnik_lm_prov_emu_dev_init(&vfs[i], false);
		zarnik_admin_init(&vfs[i], false);
	}

	for (size_t at = kRegs; at + kCmd <= size; at += kCmd) {
		Cmd c;
		c.c.layout = &c.l;
		TAILQ_INIT(&c.c.common.descs);
		c.data_len = data[at];
		memcpy(&c.l.hdr, data + at + 1, 24);
		memcpy(&c.l.in, data + at + 25, 16);
		const uint16_t op = c.l.hdr.hdr_v1_3.opcode;
		const zarnik_admin_cmd_handler *table = c.l.hdr.hdr_v1_3.group_type == VIRTIO_ADMIN_GROUP_TYPE_SRIOV
								? admin_cmd_sriov_handlers
								: admin_cmd_self_handlers;
		if (op < ZARNIK_ADMIN_OPCODES && table[op])
			table[op](&pf, &c.c.common);
		else if (op == 0xFF)
			zarnik_admin_dev_mode_get(&pf, &c.c.common);
	}

	for (zarnik_device &vf : vfs) {
		zarnik_admin_uninit(&vf, false);
		zarnik_lm_prov_emu_dev_uninit(&vf);
		/* The holders' entries live until the reference ends. */
		zarnik_ref_uninit(&vf.dev_ref);
	}
	zarnik_ref_uninit(&pf.sriov.ref);
	zarnik_admin_uninit(&pf, true);
	zarnik_lm_prov_emu_dev_uninit(&pf);
	zarnik_lm_prov_unload();
	zarnik_prov_ops_unregister();
	return 0;
}
