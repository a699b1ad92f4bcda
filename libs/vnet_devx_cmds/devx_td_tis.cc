// Transport domains and TISes of an SF.
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::tis;

// Allocating a transport domain takes no parameters beyond the opcode, so the input is just a
// command header.
constexpr size_t kTdInLen = 16;
constexpr size_t kTisInLen = 192;
constexpr size_t kOutLen = 16;

} // namespace

// The number stored in *td_id is what qor_devx_tis_create() takes as td and what a TIR takes as
// its transport_domain. The returned object is owned by the caller and is the means to release the
// domain. *td_id is written only on success.
extern "C" struct qor5dv_devx_obj *qor_devx_td_create(struct ibv_context *ctx, uint32_t *td_id)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to create transport domain, dev is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!td_id) {
		ZARNIK_LOG_ERR("Failed to create transport domain, td_id is NULL");
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kTdInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::ALLOC_TRANSPORT_DOMAIN);
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		// Lets the caller still read the errno of the failed create after the message has been
		// logged.
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create transport domain, errno(%s)", strerror(errno));
		return nullptr;
	}
	*td_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}

// Creates a TIS in the transport domain numbered td. The other context fields are left at zero,
// and td itself is not checked here.
extern "C" struct qor5dv_devx_obj *qor_devx_tis_create(struct ibv_context *ctx, uint32_t td, uint32_t *tis_id)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to create TIS, dev is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!tis_id) {
		ZARNIK_LOG_ERR("Failed to create TIS, tis_id is NULL");
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kTisInLen] = {};
	uint8_t out[kOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_TIS);
	put(in, f::TIS_TRANSPORT_DOMAIN, td);
	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create TIS, errno(%s)", strerror(errno));
		return nullptr;
	}
	*tis_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}
