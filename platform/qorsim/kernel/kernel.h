// The kernel facet: what the card's driver gives user space. So far the RDMA
// devices of the uplink ports (and the bonded one), their contexts and PDs.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "model/card.h"

namespace qorsim {

// Verbs access flags as processes pass them.
constexpr uint32_t kIbvLocalWrite = 1;
constexpr uint32_t kIbvRemoteWrite = 2;
constexpr uint32_t kIbvRemoteRead = 4;
constexpr uint32_t kIbvRemoteAtomic = 8;

// Whether a request payload is exactly one `T`; copies it to `out` when so.
template <typename T>
bool exact(const std::vector<uint8_t> &payload, T &out)
{
	if (payload.size() != sizeof(T))
		return false;
	memcpy(&out, payload.data(), sizeof(T));
	return true;
}

// Whether the session allocated PD `pdn`.
bool has_pd(const Session &s, uint32_t pdn);

DeviceInfo device_info(const DeviceCfg &dev);
std::vector<DeviceInfo> list_devices(const Card &card);
// Binds a fresh session to a device. Returns 0 or -errno.
int open_device(Card &card, Session &s, const OpenReq &req);
SessionInfo session_info(const Session &s);
uint32_t alloc_pd(Card &card, Session &s);
int dealloc_pd(Session &s, uint32_t pdn);

// Direct-rule steering messages of a device session (kernel/dr.cc): 0 or -errno.
int steering_request(Card &card, Session &s, Msg type, const std::vector<uint8_t> &payload,
		     std::vector<uint8_t> &reply);

} // namespace qorsim
