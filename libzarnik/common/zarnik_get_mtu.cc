#include "zarnik/zarnik_utils.h"

#include <cerrno>

#include "qor5/qor5dv.h"
#include "zarnik/devx_log.h"
#include "zarnik/zarnik_log.h"

namespace {

constexpr uint16_t kQueryNicVportContext = 0x754;
constexpr size_t kQueryNicVportContextInLen = 16;
constexpr size_t kQueryNicVportContextOutLen = 272;
/* The NIC vport context starts at output byte 16; its MTU is at byte 38 of it. */
constexpr size_t kVportMtuOffset = 54;
/* What the vport MTU counts beyond the virtio-net MTU. */
constexpr uint16_t kVportMtuOverhead = 22;

static_assert(kVportMtuOffset + 2 <= kQueryNicVportContextOutLen);

} // namespace

extern "C" int zarnik_get_mtu(struct ibv_context *ctx, uint16_t *mtu)
{
	uint8_t in[kQueryNicVportContextInLen] = {};
	uint8_t out[kQueryNicVportContextOutLen] = {};

	if (!mtu)
		return -EINVAL;

	/* op_mod 0 and vport 0: the command's own vport. */
	in[0] = kQueryNicVportContext >> 8;
	in[1] = kQueryNicVportContext & 0xff;

	const int ret = qor5dv_devx_general_cmd(ctx, in, sizeof(in), out, sizeof(out));
	if (ret) {
		ZARNIK_DEVX_GENERAL_CMD_WARN(in, out, ret);
		ZARNIK_LOG_ERR("Failed on devx cmd, err(%d)", ret);
		return ret;
	}

	const uint16_t vport_mtu = zarnik_mbox_be16(out, kVportMtuOffset);
	if (vport_mtu <= kVportMtuOverhead) {
		*mtu = 0;
		return -EINVAL;
	}
	*mtu = vport_mtu - kVportMtuOverhead;
	return 0;
}
