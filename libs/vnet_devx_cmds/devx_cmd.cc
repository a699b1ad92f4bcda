// The four object calls and the general command of libqor5, with the status
// check and the shared failure lines.
#include "devx_cmd.h"

#include <qor5/qor5dv.h>
#include <zarnik/devx_log.h>

namespace vnet_devx {

namespace {

// A command the transport reported done whose output carries an error
// status is a failure too.
int fold(int ret, const void *out, size_t outlen)
{
	if (ret > 0)
		ret = -ret;
	if (ret == 0 && outlen && static_cast<const uint8_t *>(out)[0] != 0)
		ret = -EIO;
	if (ret)
		errno = -ret;
	return ret;
}

} // namespace

int general_cmd(struct ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen)
{
	const int ret = fold(qor5dv_devx_general_cmd(ctx, in, inlen, out, outlen), out, outlen);
	if (ret) {
		ErrnoKeeper keep;
		ZARNIK_DEVX_GENERAL_CMD_WARN(in, out, ret);
	}
	return ret;
}

struct qor5dv_devx_obj *obj_create(struct ibv_context *ctx, const void *in, size_t inlen, void *out,
				   size_t outlen)
{
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ctx, in, inlen, out, outlen);
	if (!obj) {
		if (!errno)
			errno = EIO;
		ErrnoKeeper keep;
		ZARNIK_DEVX_OBJ_CMD_WARN("create", in, out, 0);
	}
	return obj;
}

int obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	const int ret = fold(qor5dv_devx_obj_query(obj, in, inlen, out, outlen), out, outlen);
	if (ret) {
		ErrnoKeeper keep;
		ZARNIK_DEVX_OBJ_CMD_WARN("query", in, out, ret);
	}
	return ret;
}

int obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen)
{
	const int ret = fold(qor5dv_devx_obj_modify(obj, in, inlen, out, outlen), out, outlen);
	if (ret) {
		ErrnoKeeper keep;
		ZARNIK_DEVX_OBJ_CMD_WARN("modify", in, out, ret);
	}
	return ret;
}

int obj_destroy(struct qor5dv_devx_obj *obj)
{
	const int ret = fold(qor5dv_devx_obj_destroy(obj), nullptr, 0);
	if (ret) {
		ErrnoKeeper keep;
		ZARNIK_DEVX_OBJ_DESTROY_WARN(ret);
	}
	return ret;
}

} // namespace vnet_devx
