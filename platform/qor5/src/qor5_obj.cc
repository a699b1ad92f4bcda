// Direct views of verbs objects (qor5dv_init_obj). So far the PD's: its
// number is the handle the daemon gave it. The CQ and QP views belong with
// the verbs CQs and QPs of the adapter's devices.
#include <cerrno>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"

extern "C" int qor5dv_init_obj(struct qor5dv_obj *obj, uint64_t obj_type)
{
	if (!obj || !obj_type) {
		errno = EINVAL;
		return -EINVAL;
	}
	if (obj_type & ~uint64_t(QOR5DV_OBJ_PD)) {
		errno = EOPNOTSUPP;
		return -EOPNOTSUPP;
	}
	if (!obj->pd.out || !qor5::is_our_pd(obj->pd.in)) {
		errno = EINVAL;
		return -EINVAL;
	}
	obj->pd.out->pdn = obj->pd.in->handle;
	obj->pd.out->comp_mask = 0;
	return 0;
}
