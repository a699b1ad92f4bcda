// The kernel facet: what the card's driver gives user space. So far the RDMA
// devices of the uplink ports (and the bonded one), their contexts and PDs,
// firmware access and direct-rule steering; memory (kernel/mem.h), verbs
// objects (kernel/verbs.h) and the "qordevm" family (kernel/qordevm.h) have
// headers of their own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// Context flags of an open (QOR5DV_CONTEXT_FLAGS_*): firmware access.
constexpr uint32_t kContextFlagsDevx = 1;

// Verbs access flags as processes pass them.
constexpr uint32_t kIbvLocalWrite = 1;
constexpr uint32_t kIbvRemoteWrite = 2;
constexpr uint32_t kIbvRemoteRead = 4;
constexpr uint32_t kIbvRemoteAtomic = 8;

// Whether the session allocated PD `pdn`.
bool has_pd(const Session &s, uint32_t pdn);

DeviceInfo device_info(const DeviceCfg &dev);
std::vector<DeviceInfo> list_devices(const Card &card);
// Binds a fresh session to a device. Returns 0 or -errno.
int open_device(Card &card, Session &s, const OpenReq &req);
SessionInfo session_info(const Session &s);
uint32_t alloc_pd(Card &card, Session &s);
int dealloc_pd(Session &s, uint32_t pdn);

// The messages of the kernel facet's files (rows in daemon/msg_table.h):
// connection set-up (kernel/devices.cc), a device session's firmware
// commands, objects, PDs and event channels (kernel/devx.cc), and its
// direct-rule steering (kernel/dr.cc).
std::span<const MsgEntry> session_messages();
std::span<const MsgEntry> device_messages();
std::span<const MsgEntry> steering_messages();

} // namespace qorsim
