// Network and RDMA devices: the MTU of an RDMA device's vport and of a
// network interface, and an RDMA device by name.
#include "zarnik/zarnik_utils.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <infiniband/verbs.h>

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

extern "C" int zarnik_set_mtu(const char *dev, uint16_t mtu)
{
	if (!dev)
		return -EINVAL;

	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;

	struct ifreq ifr = {};
	/* Interface names have at most IFNAMSIZ - 1 characters; the rest is cut. */
	strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
	ifr.ifr_mtu = mtu;
	const int rc = ioctl(fd, SIOCSIFMTU, &ifr);
	close(fd);
	return rc < 0 ? -1 : 0;
}

extern "C" struct ibv_device *zarnik_get_ib_dev(const char *ib_name,
						const struct zarnik_ib_devs *ib_devs)
{
	if (!ib_name || !ib_devs || !ib_devs->list)
		return nullptr;
	for (int32_t i = 0; i < ib_devs->count; i++) {
		struct ibv_device *dev = ib_devs->list[i];
		if (!dev)
			continue;
		const char *name = ibv_get_device_name(dev);
		if (name && !strcmp(name, ib_name))
			return dev;
	}
	return nullptr;
}
