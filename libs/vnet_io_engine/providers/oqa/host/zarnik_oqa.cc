// The hardware-queue provider: registration, capabilities and the feature
// set it offers.
#include "zarnik_oqa.h"

#include <plix/plix_context.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_types.h>

namespace {

constexpr uint64_t bit(int n)
{
	return 1ULL << n;
}

enum feature : int {
	CSUM = 0,
	GUEST_CSUM = 1,
	MTU = 3,
	MAC = 5,
	HOST_TSO4 = 11,
	HOST_TSO6 = 12,
	MRG_RXBUF = 15,
	STATUS = 16,
	CTRL_VQ = 17,
	CTRL_RX = 18,
	GUEST_ANNOUNCE = 21,
	MQ = 22,
	CTRL_MAC_ADDR = 23,
	VERSION_1 = 32,
	IOMMU_PLATFORM = 33,
	ORDER_PLATFORM = 36,
	SR_IOV = 37,
	NOTIFICATION_DATA = 38,
	RING_RESET = 40,
	ADMIN_VQ = 41,
	SPEED_DUPLEX = 63,
};

constexpr uint64_t always = bit(MTU) | bit(MAC) | bit(STATUS) | bit(IOMMU_PLATFORM) | bit(ORDER_PLATFORM) |
			    bit(SR_IOV) | bit(NOTIFICATION_DATA) | bit(RING_RESET) | bit(ADMIN_VQ);
// Offered when the emulation context offers them.
constexpr uint64_t when_offered = bit(CSUM) | bit(GUEST_CSUM) | bit(HOST_TSO4) | bit(HOST_TSO6) | bit(VERSION_1) |
				  bit(SPEED_DUPLEX);
// What the control queue brings along. The announce and the MAC-address
// command need it: a driver that negotiates either without it is refused at
// DRIVER_OK, so they are offered only with it.
constexpr uint64_t with_ctrl_vq = bit(CTRL_VQ) | bit(CTRL_RX) | bit(MQ) | bit(GUEST_ANNOUNCE) | bit(CTRL_MAC_ADDR);

__attribute__((constructor)) void zarnik_prov_dec_zarnik_oqa()
{
	zarnik_prov_ops_register(&zarnik_oqa_prov_ops);
}

} // namespace

extern "C" {

const struct zarnik_admin_vq_ops zarnik_oqa_admin_vq_ops = {};

// The tables are built by constant expressions, so they are complete before
// any load-time constructor runs; the slots not set stay empty.
constexpr struct zarnik_vq_ops oqa_vq_ops()
{
	zarnik_vq_ops ops{};
	ops.admin_q_ops = &zarnik_oqa_admin_vq_ops;
	return ops;
}

const struct zarnik_vq_ops zarnik_oqa_vq_ops = oqa_vq_ops();

constexpr struct zarnik_prov_ops oqa_prov_ops()
{
	zarnik_prov_ops ops{};
	ops.info = {"zarnik-oqa", 0};
	ops.q_ops = &zarnik_oqa_vq_ops;
	ops.caps_query = zarnik_oqa_caps_query;
	ops.feature_cap_get = zarnik_oqa_feature_cap_get;
	return ops;
}

const struct zarnik_prov_ops zarnik_oqa_prov_ops = oqa_prov_ops();

int zarnik_oqa_caps_query(void *, struct zarnik_prov_caps *caps)
{
	if (caps)
		caps->mrg_rxbuf = true;
	return 0;
}

uint64_t zarnik_oqa_feature_cap_get(struct zarnik_caps *caps, struct zarnik_prov_caps *prov_caps)
{
	const uint64_t offered = caps && caps->plix_net_caps ? caps->plix_net_caps->features : 0;
	uint64_t features = always | (offered & when_offered);
	if (offered & bit(CTRL_VQ))
		features |= with_ctrl_vq;
	if ((offered & bit(MRG_RXBUF)) && prov_caps && prov_caps->mrg_rxbuf)
		features |= bit(MRG_RXBUF);
	return features;
}

} // extern "C"
