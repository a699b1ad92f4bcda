// Direct-rule steering actions: a destination action names the TIR that a
// rule forwards to. The action lives in this library; the TIR is the card's.
#include <cerrno>
#include <cstdlib>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"

struct qor5dv_dr_action {
	struct ibv_context *context;
	uint32_t tir_handle; // the TIR object's handle on the context's session
	uint32_t tirn;
};

extern "C" {

struct qor5dv_dr_action *qor5dv_dr_action_create_dest_devx_tir(struct qor5dv_devx_obj *devx_obj)
{
	if (!devx_obj || !devx_obj->handle || !qor5::find_context(devx_obj->context)) {
		errno = EINVAL;
		return nullptr;
	}
	auto *a = static_cast<qor5dv_dr_action *>(calloc(1, sizeof(qor5dv_dr_action)));
	if (!a) {
		errno = ENOMEM;
		return nullptr;
	}
	a->context = devx_obj->context;
	a->tir_handle = devx_obj->handle;
	a->tirn = devx_obj->object_id;
	return a;
}

int qor5dv_dr_action_destroy(struct qor5dv_dr_action *action)
{
	if (!action)
		return -EINVAL;
	free(action);
	return 0;
}

} // extern "C"
