// Running one mailbox: zeroed big-endian inputs, the firmware's status
// folded into the result, and the shared warning line of a failed command.
// The wrappers' view of the firmware interface.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fwif/cmd.h>
#include <fwif/layout.h>
#include <fwif/mbox.h>
#include <fwif/opcodes.h>

namespace vnet_devx {

using fwif::ErrnoKeeper;
using fwif::Field;
using fwif::get;
using fwif::put;
namespace op = fwif::op;
namespace hdr = fwif::hdr;

// Mailbox fields named by bit offset, their width at the call.
inline void put(void *mbox, size_t bit, unsigned width, uint64_t value)
{
	fwif_mbox_set(mbox, bit, width, value);
}

inline uint64_t get(const void *mbox, size_t bit, unsigned width)
{
	return fwif_mbox_get(mbox, bit, width);
}

// A zeroed heap mailbox (inputs that may be large, or whose allocation
// failure the caller reports).
struct FreeDeleter {
	void operator()(void *p) const { free(p); }
};
using HeapMbox = std::unique_ptr<uint8_t, FreeDeleter>;

inline HeapMbox heap_mbox(size_t len)
{
	return HeapMbox(static_cast<uint8_t *>(calloc(1, len)));
}

// Each runs one command and returns 0, or a negative errno with errno set to
// the same value (a firmware error status gives -EIO); a failure is logged
// with the shared warning line, which names the calling wrapper. errno is
// kept across the logging.
inline int general_cmd(struct ibv_context *ctx, const void *in, size_t inlen, void *out, size_t outlen,
		       const fwif::Site &site = fwif::Site::here())
{
	return fwif::general_cmd(ctx, in, inlen, out, outlen, fwif::kWrapper, site);
}

inline struct qor5dv_devx_obj *obj_create(struct ibv_context *ctx, const void *in, size_t inlen, void *out,
					  size_t outlen, const fwif::Site &site = fwif::Site::here())
{
	return fwif::obj_create(ctx, in, inlen, out, outlen, fwif::CreatePolicy{}, site);
}

inline int obj_query(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen,
		     const fwif::Site &site = fwif::Site::here())
{
	return fwif::obj_query(obj, in, inlen, out, outlen, fwif::kWrapper, site);
}

inline int obj_modify(struct qor5dv_devx_obj *obj, const void *in, size_t inlen, void *out, size_t outlen,
		     const fwif::Site &site = fwif::Site::here())
{
	return fwif::obj_modify(obj, in, inlen, out, outlen, fwif::kWrapper, site);
}

inline int obj_destroy(struct qor5dv_devx_obj *obj, const fwif::Site &site = fwif::Site::here())
{
	return fwif::obj_destroy(obj, fwif::kWrapper, site);
}

} // namespace vnet_devx

// The object types the public headers name for the plug-ins are the firmware's.
#include "vnet_devx_cmds/vnet_devx_cross.h"
static_assert(QOR_DEVX_OBJ_VIRTIO_Q_COUNTERS == fwif::obj::VIRTIO_Q_COUNTERS);
static_assert(QOR_DEVX_OBJ_XKA_THREAD == fwif::obj::XKA_THREAD);
static_assert(QOR_DEVX_OBJ_EMU_DB_TO_CQ_MAP == fwif::obj::EMU_DB_TO_CQ_MAP);
static_assert(QOR_DEVX_OBJ_EMULATED_DEV_EQ == fwif::obj::EMULATED_DEV_EQ);
