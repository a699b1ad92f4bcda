// Firmware objects: create, query, modify and destroy, directly through the
// direct-verbs object calls or as general commands through a device's VHCA
// tunnel.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fwif/cmd.h>
#include <qor5/qor5dv.h>

#include "plix/plix_log.h"
#include "plix_device_internal.h"
#include "plix_internal.h"

namespace plix {

namespace {

// Pause of the calling thread after a failed tunnelled command.
constexpr useconds_t TUNNEL_FAILURE_PAUSE_US = 50 * 1000;

// The object id a creation answer carries; 0 for an answer too short to hold it.
uint32_t created_obj_id(const void *out, size_t outlen)
{
	return out && outlen >= fwif::out::OBJ_ID.bytes() ? static_cast<uint32_t>(fwif::get(out, fwif::out::OBJ_ID)) : 0;
}

// Sends `in` through the device's tunnel as a general command on the emulation
// manager's context. -22 without a tunnel (nothing sent); after a failure the
// calling thread pauses.
int tunnel_cmd(plix_device *sdev, const void *in, size_t inlen, void *out, size_t outlen)
{
	if (!sdev || !sdev->mdev.vtunnel || !in || inlen < GENERAL_OBJ_HDR_LEN)
		return -EINVAL;
	std::vector<uint8_t> cmd(static_cast<const uint8_t *>(in), static_cast<const uint8_t *>(in) + inlen);
	fwif::put(cmd.data(), fwif::hdr::VHCA_TUNNEL_ID, sdev->mdev.vtunnel->obj_id);
	if (out && outlen)
		memset(out, 0, outlen);

	const int ret = fwif::general_cmd(sdev->sctx->context, cmd.data(), cmd.size(), out, outlen,
					  fwif::kEmulationQuiet);
	if (ret) {
		const int saved = errno;
		usleep(TUNNEL_FAILURE_PAUSE_US);
		errno = saved;
	}
	return ret;
}

} // namespace

qor5_plix_devx_obj *devx_obj_create_on(plix_device *sdev, ibv_context *ctx, const void *in, size_t inlen,
				       void *out, size_t outlen)
{
	auto *obj = static_cast<qor5_plix_devx_obj *>(plix_calloc(1, sizeof(qor5_plix_devx_obj)));
	if (!obj) {
		errno = ENOMEM;
		return nullptr;
	}
	obj->sdev = sdev;
	obj->obj = fwif::obj_create(ctx, in, inlen, out, outlen, fwif::CreatePolicy{false, false});
	if (!obj->obj) {
		const int err = errno;
		PLIX_LOG_ERR("devx obj create failed, errno(%s)", strerror(err));
		free(obj);
		errno = err;
		return nullptr;
	}
	obj->obj_id = created_obj_id(out, outlen);
	return obj;
}

} // namespace plix

extern "C" struct qor5_plix_devx_obj *plix_devx_obj_create(struct plix_device *sdev, const void *in, size_t inlen,
							   void *out, size_t outlen,
							   struct qor5_plix_devx_obj *vtunnel, size_t dtor_inlen,
							   size_t dtor_outlen)
{
	if (!sdev) {
		errno = EINVAL;
		return nullptr;
	}
	if (!vtunnel)
		return plix::devx_obj_create_on(sdev, sdev->mdev.context ? sdev->mdev.context : sdev->sctx->context,
						in, inlen, out, outlen);

	auto *obj = static_cast<qor5_plix_devx_obj *>(plix_calloc(1, sizeof(qor5_plix_devx_obj)));
	/* The destroy buffers come first: a made object must always be destroyable. */
	void *dtor_in = obj ? plix_calloc(1, dtor_inlen ? dtor_inlen : 1) : nullptr;
	void *dtor_out = dtor_in ? plix_calloc(1, dtor_outlen ? dtor_outlen : 1) : nullptr;
	if (!dtor_out) {
		free(dtor_in);
		free(obj);
		errno = ENOMEM;
		return nullptr;
	}
	int ret = plix::tunnel_cmd(sdev, in, inlen, out, outlen);
	if (ret) {
		const int err = errno;
		PLIX_LOG_ERR("devx cmd failed (vtunnel), err(%d) errno(%s) status(0x%x) syndrome(0x%x)", ret,
			     strerror(err), fwif::status_of(out, outlen), fwif::syndrome_of(out, outlen));
		free(dtor_out);
		free(dtor_in);
		free(obj);
		errno = err;
		return nullptr;
	}
	obj->sdev = sdev;
	obj->obj_id = plix::created_obj_id(out, outlen);
	obj->vtunnel = vtunnel;
	obj->dtor_in = dtor_in;
	obj->inlen = dtor_inlen;
	obj->dtor_out = dtor_out;
	obj->outlen = dtor_outlen;
	return obj;
}

extern "C" int plix_devx_obj_query(struct qor5_plix_devx_obj *obj, const void *in, size_t inlen, void *out,
				   size_t outlen)
{
	if (!obj)
		return -EINVAL;
	if (!obj->obj)
		return plix::tunnel_cmd(obj->sdev, in, inlen, out, outlen);
	return fwif::obj_query(obj->obj, in, inlen, out, outlen, fwif::kTransport);
}

extern "C" int plix_devx_obj_modify(struct qor5_plix_devx_obj *obj, const void *in, size_t inlen, void *out,
				    size_t outlen)
{
	if (!obj)
		return -EINVAL;
	if (!obj->obj)
		return plix::tunnel_cmd(obj->sdev, in, inlen, out, outlen);
	return fwif::obj_modify(obj->obj, in, inlen, out, outlen, fwif::kTransport);
}

extern "C" int plix_devx_obj_destroy(struct qor5_plix_devx_obj *obj)
{
	if (!obj)
		return 0;
	int ret;
	if (obj->obj) {
		ret = qor5dv_devx_obj_destroy(obj->obj);
	} else if (obj->vtunnel) {
		ret = plix::tunnel_cmd(obj->sdev, obj->dtor_in, obj->inlen, obj->dtor_out, obj->outlen);
	} else {
		ret = -EINVAL;
	}
	if (ret && (obj->obj || obj->vtunnel))
		fwif::warn_destroy(ret);
	free(obj->dtor_in);
	free(obj->dtor_out);
	free(obj);
	return ret;
}
