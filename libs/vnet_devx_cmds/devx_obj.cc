// Destroying objects, their ids and handles, and the version of the wrappers.
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/devx_log.h>
#include <zarnik/zarnik_log.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "vnet_devx_cmds/vnet_devx_cross.h"

using namespace vnet_devx;

// Here a null object is an error, unlike in the typed release functions, which accept it quietly.
extern "C" int qor_devx_obj_destroy(struct qor5dv_devx_obj *obj)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to destroy devx obj, obj is NULL");
		return -EINVAL;
	}
	return obj_destroy(obj);
}

// Destroys an object for which the caller holds only the id and handle, by building a temporary
// object around them. The context must be the one in which the handle is valid.
extern "C" int zarnik_devx_obj_destroy(struct ibv_context *emu_mgr_ctx, uint32_t obj_id, uint32_t handle)
{
	if (!emu_mgr_ctx) {
		ZARNIK_LOG_ERR("Failed to destroy devx obj, emu_mgr_ctx is NULL");
		return -EINVAL;
	}
	/* malloc'ed: the destroy call frees the handle, whatever its result. */
	auto *obj = static_cast<struct qor5dv_devx_obj *>(calloc(1, sizeof(struct qor5dv_devx_obj)));
	if (!obj) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate devx object, err(%s)", strerror(err));
		return -err;
	}
	// These three members identify the object to the destroy call; the rest stay zero from
	// calloc().
	obj->context = emu_mgr_ctx;
	obj->handle = handle;
	obj->object_id = obj_id;
	const int ret = obj_destroy(obj);
	// obj is already gone at this point, so the message uses the arguments and must not read its
	// members.
	if (ret)
		ZARNIK_LOG_ERR("Failed to destroy devx obj_id %d, handle %d err(%d)", int(obj_id), int(handle), ret);
	return ret;
}

// The 64-bit result has room for a 32-bit id beside the negative error code, so callers should not
// narrow it before testing for an error.
extern "C" int64_t zarnik_devx_obj_id_get(const struct qor5dv_devx_obj *obj)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to get obj id, obj is NULL");
		return -EINVAL;
	}
	return obj->object_id;
}

extern "C" int64_t zarnik_devx_handle_get(const struct qor5dv_devx_obj *obj)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to get handle, obj is NULL");
		return -EINVAL;
	}
	return obj->handle;
}

// Returns the pointer the CQ itself holds, not a new object. The CQ goes on using it, so the
// caller must not destroy it.
extern "C" struct qor5dv_devx_obj *zarnik_zembra_cq_devx_obj_get(struct zembra_cq *cq)
{
	if (!cq) {
		ZARNIK_LOG_ERR("Failed to get devx cq, cq is NULL");
		return nullptr;
	}
	/* The runtime's CQ handle begins with its firmware CQ object. */
	struct qor5dv_devx_obj *obj;
	// Copying the leading pointer needs no definition of the CQ type and breaks no aliasing rule,
	// but it relies on that pointer staying the first member.
	memcpy(&obj, cq, sizeof(obj));
	return obj;
}

extern "C" const char *zarnik_devx_get_version(void)
{
	return "1.0.0";
}
