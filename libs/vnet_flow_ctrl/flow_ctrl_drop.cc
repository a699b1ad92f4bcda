// The drop path: a CQ, an RQ that never gets a receive buffer, a one-entry RQ
// table and a TIR. Whatever a drop rule forwards there is dropped.
#include <infiniband/verbs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl_objects.h"

namespace {

constexpr size_t kWqesLen = 24;
constexpr size_t kUmemLen = 16;

vnet_sf_drop &drop_of(vnet_flow_ctrl_ctx *ctx)
{
	return ctx->drop_ctx.drop;
}

} // namespace

extern "C" {

// Keeps the new CQ in the context, where drop_cqn_get and the destroy find it. The handle is
// overwritten without a look at the old one, so a CQ already held has to be destroyed first.
int vnet_flow_ctrl_drop_cq_create(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	ibv_cq_init_attr_ex attr{};
	attr.cqe = 2;
	qor5dv_cq_init_attr dv{};
	ibv_cq_ex *cq = qor5dv_create_cq(ctx->device_ctx, &attr, &dv);
	if (!cq) {
		// Should errno be 0 after the failure, EIO is used, so that a failed create never returns
		// 0.
		const int err = errno ? errno : EIO;
		ZARNIK_LOG_ERR("Failed creating drop cq, err(%s)", strerror(err));
		return -err;
	}
	drop_of(ctx).cq = cq;
	return 0;
}

// Reads the CQ's number through qor5dv_init_obj, which fills the struct that obj.cq.out points to.
// Needs a CQ made by drop_cq_create; `*cqn` is written only on success.
int vnet_flow_ctrl_drop_cqn_get(struct vnet_flow_ctrl_ctx *ctx, uint32_t *cqn)
{
	if (!ctx || !cqn || !drop_of(ctx).cq)
		return -EINVAL;
	qor5dv_cq out{};
	qor5dv_obj obj{};
	obj.cq.in = ibv_cq_ex_to_cq(drop_of(ctx).cq);
	obj.cq.out = &out;
	int err = qor5dv_init_obj(&obj, QOR5DV_OBJ_CQ);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize qor5 object for CQ[%p] number, err(%s)", (void *)drop_of(ctx).cq,
			       strerror(err < 0 ? -err : err));
		return err < 0 ? err : -err;
	}
	*cqn = out.cqn;
	return 0;
}

int vnet_flow_ctrl_drop_cq_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// No CQ is held when drop_create was given a CQ number by its caller, so this counts as
	// success.
	if (!drop_of(ctx).cq) {
		ZARNIK_LOG_DBG("Drop CQ is NULL, skipping destruction");
		return 0;
	}
	int err = ibv_destroy_cq(ibv_cq_ex_to_cq(drop_of(ctx).cq));
	if (err) {
		ZARNIK_LOG_WARN("Failed to destroy drop CQ, err(%d)", err);
		return err;
	}
	// Cleared only after the destroy worked, so a failed one can be tried again.
	drop_of(ctx).cq = nullptr;
	ZARNIK_LOG_DBG("Successfully destroyed drop CQ");
	return 0;
}

// Allocates the work queue memory, registers it as a umem, looks up the PD number and creates the
// RQ from these. Memory and umem enter the context only once the RQ exists; until then they are
// locals that the end of this function gives back.
int vnet_flow_ctrl_drop_rq_create(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn)
{
	if (!ctx)
		return -EINVAL;
	vnet_sf_drop &d = drop_of(ctx);
	const long page = sysconf(_SC_PAGESIZE);
	void *wqes = nullptr;
	// posix_memalign returns its error instead of setting errno. The alignment is an eighth of a
	// page, 512 for pages of 4096 bytes, which is also the page size assumed when sysconf fails.
	int err = posix_memalign(&wqes, size_t(page > 0 ? page : 4096) / 8, kWqesLen);
	if (err) {
		ZARNIK_LOG_ERR("Failed to allocate WQ, err(%s)", strerror(err));
		return -err;
	}
	memset(wqes, 0, kWqesLen);
	qor5dv_devx_umem *umem = qor5dv_devx_umem_reg(ctx->device_ctx, wqes, kUmemLen, 0);
	if (!umem) {
		err = errno ? errno : EIO;
		ZARNIK_LOG_WARN("devx umem reg failed, errno(%s)", strerror(err));
		ZARNIK_LOG_ERR("Failed to register WQEs as umem, err(%s)", strerror(err));
		free(wqes);
		return -err;
	}
	qor5dv_pd pd_out{};
	qor5dv_obj obj{};
	obj.pd.in = ctx->pd;
	obj.pd.out = &pd_out;
	// A missing PD takes the same path as a failed lookup, so that the umem and the memory are
	// still given back below.
	err = ctx->pd ? qor5dv_init_obj(&obj, QOR5DV_OBJ_PD) : -EINVAL;
	if (err) {
		ZARNIK_LOG_ERR("Failed to get PD[%p] number, err(%s)", (void *)ctx->pd, strerror(err < 0 ? -err : err));
		err = err < 0 ? err : -err;
	} else {
		qor_devx_create_rq_attr attr{};
		attr.flush_in_error_en = 1;
		attr.state = QOR_DEVX_RQ_STATE_RST;
		attr.cqn = cqn;
		attr.wq_attr.wq_type = 1;
		attr.wq_attr.end_padding_mode = 0;
		attr.wq_attr.pd = pd_out.pdn & 0xffffff;
		attr.wq_attr.log_wq_stride = 4;
		attr.wq_attr.log_wq_sz = 2;
		attr.wq_attr.dbr_umem_valid = 1;
		attr.wq_attr.wq_umem_valid = 1;
		attr.wq_attr.dbr_umem_id = umem->umem_id;
		attr.wq_attr.wq_umem_id = umem->umem_id;
		attr.wq_attr.wq_umem_offset = 0;
		d.rq = qor_devx_create_rq(ctx->device_ctx, &attr, &d.rqn);
		if (d.rq) {
			d.wqes = wqes;
			d.wqes_umem = umem;
			return 0;
		}
		ZARNIK_LOG_ERR("Failed to create RQ via DevX cmd");
		err = -1;
	}
	int r = qor5dv_devx_umem_dereg(umem);
	if (r) {
		/* Still registered: the device may reach it, so it is never freed. */
		ZARNIK_LOG_WARN("devx umem dereg failed, ret(%d) errno(%s)", r, strerror(r < 0 ? -r : r));
		ZARNIK_LOG_WARN("Keeping WQEs memory[%p]: it is still registered with the device", wqes);
	} else {
		free(wqes);
	}
	return err;
}

// Goes from the RQ to the umem it uses and then to the memory the umem covers. Parts that are null
// are passed over, so a call on an empty context returns 0, and a call after a failed
// deregistration resumes at the umem.
int vnet_flow_ctrl_drop_rq_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	vnet_sf_drop &d = drop_of(ctx);
	int ret = 0;
	if (d.rq) {
		int err = qor_devx_obj_destroy(d.rq);
		if (err) {
			ZARNIK_LOG_WARN("devx obj destroy failed, ret(%d) errno(%s)", err, strerror(err < 0 ? -err : err));
			ZARNIK_LOG_WARN("Failed to destroy drop RQ devx object, err(%d)", err);
			ret = err;
		} else {
			ZARNIK_LOG_DBG("Successfully destroyed drop RQ object");
		}
		d.rq = nullptr;
		d.rqn = 0;
	}
	if (d.wqes_umem) {
		int err = qor5dv_devx_umem_dereg(d.wqes_umem);
		if (err) {
			ZARNIK_LOG_WARN("devx umem dereg failed, ret(%d) errno(%s)", err, strerror(err < 0 ? -err : err));
			ZARNIK_LOG_WARN("Failed to deregister WQEs UMEM, err(%d)", err);
			/* The device may still reach the memory: registration and
			 * memory are kept (a later destroy tries again), never freed
			 * under the device. */
			ZARNIK_LOG_WARN("Keeping WQEs memory[%p]: it is still registered with the device", d.wqes);
			// An error from the RQ came first and is the one reported.
			return ret ? ret : err;
		}
		ZARNIK_LOG_DBG("Successfully deregistered WQEs UMEM");
		d.wqes_umem = nullptr;
	}
	if (d.wqes) {
		free(d.wqes);
		d.wqes = nullptr;
		ZARNIK_LOG_DBG("Freed WQEs memory");
	}
	return ret;
}

int vnet_flow_ctrl_drop_rqt_create(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// rq_list is the open end of the struct, so the extra uint32_t is the room for its single
	// entry.
	auto *attr = static_cast<qor_devx_rqt_attr *>(calloc(1, sizeof(qor_devx_rqt_attr) + sizeof(uint32_t)));
	if (!attr) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate drop RQT attribute memory, err(%s)", strerror(err));
		return -err;
	}
	attr->rq_type = 0;
	attr->max_size = 1;
	attr->actual_size = 1;
	// The table refers to the RQ by number, so drop_rq_create has to come first.
	attr->rq_list[0] = drop_of(ctx).rqn;
	vnet_rqt &rqt = drop_of(ctx).rqt;
	rqt.obj = qor_devx_rqt_create(ctx->device_ctx, attr, &rqt.id);
	free(attr);
	if (!rqt.obj) {
		rqt.id = 0;
		ZARNIK_LOG_ERR("Failed to create sf RQTable with attribute: rq_type[%d], max_size[%u], actual_size[%u]", 0,
			       1u, 1u);
		return -1;
	}
	return 0;
}

int vnet_flow_ctrl_drop_rqt_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	vnet_rqt &rqt = drop_of(ctx).rqt;
	if (!rqt.obj) {
		ZARNIK_LOG_DBG("Drop RQT object is NULL, skipping destruction");
		return 0;
	}
	int err = qor_devx_obj_destroy(rqt.obj);
	if (err) {
		ZARNIK_LOG_WARN("Failed to destroy drop RQT object[%p], id[%u], err(%d)", (void *)rqt.obj, rqt.id, err);
	} else {
		ZARNIK_LOG_DBG("Successfully destroyed drop RQT object");
	}
	/* Teardown goes on: the handle is not kept for another try. */
	rqt = {};
	return err;
}

// Starts from the default attributes and replaces just the indirect table. As that table has a
// single entry, the hash has no influence on where a packet goes.
int vnet_flow_ctrl_drop_tir_create(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	vnet_tir_devx_attr attr;
	vnet_flow_ctrl_tir_devx_attr_default(ctx, &attr);
	attr.indirect_table = drop_of(ctx).rqt.id & 0xffffff;
	// Cleared so that a value left by an earlier call is not reported as the cause; if it is still
	// 0 after the failure, EIO is returned.
	errno = 0;
	vnet_tir *tir = vnet_flow_ctrl_tir_new(ctx, &attr);
	if (!tir) {
		const int err = errno ? errno : EIO;
		ZARNIK_LOG_ERR("Failed to create drop TIR");
		return -err;
	}
	drop_of(ctx).tir = tir;
	return 0;
}

int vnet_flow_ctrl_drop_tir_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	vnet_flow_ctrl_tir_delete(drop_of(ctx).tir);
	drop_of(ctx).tir = nullptr;
	return 0;
}

// Builds the chain CQ, RQ, RQ table, TIR, each step using the number of the one before. A cqn of 0
// asks for a CQ of its own; another value is used as given and no CQ is made. On failure the
// labels undo the finished steps in reverse.
int vnet_flow_ctrl_drop_create(struct vnet_flow_ctrl_ctx *ctx, uint32_t cqn)
{
	if (!ctx)
		return -EINVAL;
	int err = 0;
	if (cqn == 0) {
		err = vnet_flow_ctrl_drop_cq_create(ctx);
		if (!err) {
			err = vnet_flow_ctrl_drop_cqn_get(ctx, &cqn);
			if (err) {
				ZARNIK_LOG_ERR("Failed to query drop cqn, err(%d)", err);
				// Undone here because the return below does not pass through the labels.
				vnet_flow_ctrl_drop_cq_destroy(ctx);
			}
		}
		if (err) {
			ZARNIK_LOG_ERR("Failed to create cq, err(%d)", err);
			return err;
		}
	}
	drop_of(ctx).cqn = cqn;
	err = vnet_flow_ctrl_drop_rq_create(ctx, cqn);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create rq, err(%d)", err);
		goto cq;
	}
	err = vnet_flow_ctrl_drop_rqt_create(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create RQ Table, err(%d)", err);
		goto rq;
	}
	err = vnet_flow_ctrl_drop_tir_create(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create TIR, err(%d)", err);
		goto rqt;
	}
	return 0;
rqt:
	vnet_flow_ctrl_drop_rqt_destroy(ctx);
rq:
	vnet_flow_ctrl_drop_rq_destroy(ctx);
// With a CQ number from the caller no CQ is held in the context, so this step does nothing and the
// caller's CQ stays.
cq:
	vnet_flow_ctrl_drop_cq_destroy(ctx);
	return err;
}

// Walks the chain backwards, so that each object goes before the one it refers to. Every step runs
// whatever the earlier ones returned; the result says only whether there was a context.
int vnet_flow_ctrl_drop_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	ZARNIK_LOG_DBG("Destroying drop resources");
	vnet_flow_ctrl_drop_tir_destroy(ctx);
	vnet_flow_ctrl_drop_rqt_destroy(ctx);
	vnet_flow_ctrl_drop_rq_destroy(ctx);
	vnet_flow_ctrl_drop_cq_destroy(ctx);
	ZARNIK_LOG_DBG("Drop resources destroyed");
	return 0;
}

} // extern "C"
