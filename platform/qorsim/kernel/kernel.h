// The kernel facet: what the card's driver gives user space. So far the RDMA
// devices of the uplink ports (and the bonded one), their contexts and PDs.
#pragma once

#include <vector>

#include "model/card.h"

namespace qorsim {

DeviceInfo device_info(const DeviceCfg &dev);
std::vector<DeviceInfo> list_devices(const Card &card);
// Binds a fresh session to a device. Returns 0 or -errno.
int open_device(Card &card, Session &s, const OpenReq &req);
SessionInfo session_info(const Session &s);
uint32_t alloc_pd(Card &card, Session &s);
int dealloc_pd(Session &s, uint32_t pdn);

} // namespace qorsim
