// The admin queue: a descriptor-tunnel hardware queue served by the
// emulation library's command engine and admin-queue layer, whose commands
// go to the live-migration provider's dispatcher; and the admin slots the
// dispatchers call on each command.
//
// The command engine takes its ring size and the bound of a chain's indexes
// from the guest's queue size: a guest ring is never read or written past
// its own end.
#include <cerrno>
#include <cstring>

#include <libwq/wq.h>
#include <plix/plix_mkey.h>
#include <plix/plix_vq.h>
#include <plix/plix_vq_admin.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_lm/zarnik_rec_dev.h>

#include "oqa_internal.h"
#include "zarnik_oqa.h"

namespace {

plix_vq *engine_of(const zarnik_admin_vq *avq)
{
	return avq ? static_cast<plix_vq *>(avq->q) : nullptr;
}

bool recovering(const zarnik_device *dev)
{
	/* A valid recovery record existed when the device was set up. */
	return zarnik_device_is_recovering(dev);
}

// The process function while no live-migration provider gives one: every
// command completes at once as one this device does not serve.
void no_lm_process(void *, plix_vq_cmd *cmd)
{
	plix_admin_cmd_complete(cmd, VIRTIO_ADMIN_STATUS_Q_INVALID_OPCODE);
}

void destroy_cmd_wq(zarnik_admin_vq *avq)
{
	if (avq->cmd_wq)
		wq_workqueue_destroy(avq->cmd_wq);
	avq->cmd_wq = nullptr;
}

} // namespace

using namespace zarnik::oqa;

extern "C" {

int zarnik_oqa_admin_queue_create(struct zarnik_device *dev, struct zarnik_prov_vq_init_attr *attr)
{
	zarnik_prov_vq_attr *rec = attr ? record_of(dev, attr->idx) : nullptr;
	const plix_virtio_caps *caps = net_caps(dev);
	if (!rec || !caps)
		return -EINVAL;
	if (!rec->vattr.enable) {
		ZARNIK_DEV_LOG_ERR(dev, "Admin VQ isn't enabled");
		return -EINVAL;
	}
	zarnik_admin_vq *avq = &dev->admin_vq;
	avq->cmd_wq = wq_workqueue_alloc(dev->ctx->admin_cmd_workers);
	if (!avq->cmd_wq) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to alloc admin cmd workqueue");
		return -EINVAL;
	}

	const plix_cross_mkey *xmkey = zarnik_oqa_cross_mkey_get(dev);
	plix_vq_admin_create_attr a{};
	a.common.index = attr->idx;
	/* The guest's ring: its size bounds every index the engine follows. */
	a.common.size = rec->vattr.size;
	a.common.desc_pa = rec->vattr.desc;
	a.common.driver_pa = rec->vattr.driver;
	a.common.device_pa = rec->vattr.device;
	a.common.hw_avail_index = rec->hw_available_index;
	a.common.hw_used_index = rec->hw_used_index;
	a.common.msix_vector = rec->vattr.msix_vector;
	a.common.op_flags = PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS;
	a.common.xmkey = xmkey ? xmkey->mkey : 0;
	a.common.pd = xmkey ? xmkey->pd : nullptr;
	a.common.sdev = dev->plix.dev;
	a.common.vctrl = nullptr;
	a.common.caps = caps;
	a.common.comp_channel = avq->channel;
	a.common.comp_vector = 0;
	a.common.in_recovery = recovering(dev);
	a.common.admin_priv = avq;
	a.adm_spec_version = dev->ctx->caps.spec_version;

	int ret = zarnik_lm_prov_process_fn_init(&a);
	if (ret) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init lm process func, ret(%d)", ret);
		destroy_cmd_wq(avq);
		return -EINVAL;
	}
	if (!a.adm_process_fn)
		a.adm_process_fn = no_lm_process;
	plix_vq *q = plix_vq_admin_create(&a);
	if (!q) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create admin VQ");
		zarnik_lm_prov_process_fn_uninit(&a);
		destroy_cmd_wq(avq);
		return -EINVAL;
	}
	avq->q = q;
	ZARNIK_DEV_LOG_DBG(dev, "Create admin VQ(index %d)", int(attr->idx));
	return 0;
}

void zarnik_oqa_admin_queue_destroy(struct zarnik_device *dev)
{
	if (!dev)
		return;
	zarnik_admin_vq *avq = &dev->admin_vq;
	if (plix_vq *q = engine_of(avq))
		plix_vq_admin_destroy(q);
	avq->q = nullptr;
	destroy_cmd_wq(avq);
}

struct plix_dma_q *zarnik_oqa_admin_get_dma_q(struct zarnik_admin_vq *admin_vq)
{
	plix_vq *q = engine_of(admin_vq);
	return q ? plix_vq_get_dma_q(q) : nullptr;
}

struct ibv_cq *zarnik_oqa_admin_get_dma_cq(struct zarnik_admin_vq *admin_vq)
{
	plix_vq *q = engine_of(admin_vq);
	return q ? plix_vq_get_vcq(q) : nullptr;
}

void zarnik_oqa_get_admin_q(struct zarnik_device *dev, struct zarnik_prov_vq *vq)
{
	plix_vq *q = dev ? engine_of(&dev->admin_vq) : nullptr;
	const plix_virtio_queue *hw = q ? plix_vq_get_hw_q(q) : nullptr;
	if (hw && vq)
		vq->oqa_q = *hw;
}

struct plix_virtio_admin_cmd_layout *zarnik_oqa_get_admin_cmd_layout(struct plix_vq_cmd *cmd)
{
	return plix_vaq_cmd_layout_get(cmd);
}

void zarnik_oqa_admin_cmd_complete(struct plix_vq_cmd *cmd, int status, int status_qualifier, bool dnr)
{
	plix_admin_cmd_complete_status(cmd, status, status_qualifier, dnr);
}

size_t zarnik_oqa_admin_cmd_len_get(struct plix_vq_cmd *cmd)
{
	return plix_vaq_cmd_get_total_len(cmd);
}

void **zarnik_oqa_admin_cmd_priv(struct plix_vq_cmd *cmd)
{
	return plix_vaq_cmd_priv(cmd);
}

int zarnik_oqa_admin_cmd_layout_data_read(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf, uint32_t lbuf_mkey,
					  zarnik_prov_cmd_done_fn done_fn, size_t layout_offset)
{
	return plix_vaq_cmd_layout_data_read(cmd, total_len, lbuf, lbuf_mkey, done_fn, layout_offset);
}

int zarnik_oqa_admin_cmd_layout_data_write(struct plix_vq_cmd *cmd, size_t total_len, void *lbuf,
					   uint32_t lbuf_mkey, zarnik_prov_cmd_done_fn done_fn)
{
	return plix_vaq_cmd_layout_data_write(cmd, total_len, lbuf, lbuf_mkey, done_fn);
}

} // extern "C"
