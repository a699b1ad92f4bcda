// Direct views of verbs objects (qor5dv_init_obj). The PD's: its number is
// the handle the daemon gave it. The CQ and QP views belong with the verbs
// CQs and QPs of the adapter's devices (qor5_cq.cc, qor5_qp.cc).
#include <cerrno>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"
#include "qor5_queues.h"

extern "C" int qor5dv_init_obj(struct qor5dv_obj *obj, uint64_t obj_type)
{
	if (!obj || !obj_type) {
		errno = EINVAL;
		return -EINVAL;
	}
	if (obj_type & ~uint64_t(QOR5DV_OBJ_PD | QOR5DV_OBJ_CQ | QOR5DV_OBJ_QP)) {
		errno = EOPNOTSUPP;
		return -EOPNOTSUPP;
	}
	int ret = 0;
	if (!ret && (obj_type & QOR5DV_OBJ_QP))
		ret = qor5::qp_view(obj->qp.in, obj->qp.out);
	if (!ret && (obj_type & QOR5DV_OBJ_CQ))
		ret = qor5::cq_view(obj->cq.in, obj->cq.out);
	if (!ret && (obj_type & QOR5DV_OBJ_PD)) {
		if (!obj->pd.out || !qor5::is_our_pd(obj->pd.in)) {
			ret = -EINVAL;
		} else {
			obj->pd.out->pdn = obj->pd.in->handle;
			obj->pd.out->comp_mask = 0;
		}
	}
	if (ret)
		errno = -ret;
	return ret;
}
