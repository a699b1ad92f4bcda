#include "zarnik/zarnik_utils.h"

#include <cerrno>

#include <fwif/cmd.h>
#include <fwif/layout.h>
#include <fwif/opcodes.h>

#include "zarnik/zarnik_log.h"

namespace {

namespace vport = fwif::nic_vport;

/* What the vport MTU counts beyond the virtio-net MTU. */
constexpr uint16_t kVportMtuOverhead = 22;

} // namespace

extern "C" int zarnik_get_mtu(struct ibv_context *ctx, uint16_t *mtu)
{
	uint8_t in[vport::IN_LEN] = {};
	uint8_t out[vport::OUT_LEN] = {};

	if (!mtu)
		return -EINVAL;

	/* op_mod 0 and vport 0: the command's own vport. */
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::QUERY_NIC_VPORT_CONTEXT);

	/* The transport's result decides; it is returned as it is. */
	const int ret = fwif::general_cmd(ctx, in, sizeof(in), out, sizeof(out), fwif::kTransport);
	if (ret) {
		ZARNIK_LOG_ERR("Failed on devx cmd, err(%d)", ret);
		return ret;
	}

	const uint16_t vport_mtu = static_cast<uint16_t>(fwif::get(out, vport::MTU));
	if (vport_mtu <= kVportMtuOverhead) {
		*mtu = 0;
		return -EINVAL;
	}
	*mtu = vport_mtu - kVportMtuOverhead;
	return 0;
}
