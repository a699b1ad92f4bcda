// The host facet: the server the card sits in, as its PCI core and virtio
// drivers act on the emulated functions. Each call returns 0 or -errno, as the
// host's own interfaces would report it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "daemon/msg_table.h"
#include "model/card.h"

namespace qorsim {

// Powers a hot-plug slot's function on (the host enumerates it and gives it
// the slot's bus address unless it has one) or off.
int host_set_power(Card &card, uint16_t vhca_id, bool on);
// Writes NumVFs of a PF, as "sriov_numvfs" does: -ERANGE above TotalVFs,
// -EBUSY when changing a non-zero count to another non-zero count, -ENODEV
// for a function that is not a powered-on PF.
int host_set_num_vfs(Card &card, uint16_t pf_vhca_id, uint16_t num_vfs);
// Gives a PF its bus address (enumeration finished late).
int host_set_bdf(Card &card, uint16_t vhca_id, uint16_t bdf);

// A function's registers as its driver reads them: -ENODEV for an unknown function.
int host_read_regs(Card &card, uint16_t vhca_id, HostRegs &regs, std::vector<HostQueueRegs> &queues);
// Writes one register (HostReg) as the function's virtio driver would; every
// write raises the device-change event. -ENODEV: unknown function or a slot
// not powered on; -EBUSY: a function-level reset is in progress; -EINVAL: an
// unknown register, a queue the device lacks or a value out of range.
int host_write_reg(Card &card, uint16_t vhca_id, uint16_t reg, uint16_t queue, uint64_t value);
// Starts (the function reads as disabled and its registers reset) or finishes
// a function-level reset; each raises the device-change event. -EBUSY: a reset
// is already in progress; -EINVAL: finishing one that never started.
int host_flr(Card &card, uint16_t vhca_id, bool start);

// The host session's messages: the functions, their registers, faults and the
// SFs' kernel work (host/host.cc); a frame on a device's wire and the
// arrivals of an RQ, and the steering objects a device holds (host/wire.cc).
// Host memory: host/host_mem.h.
std::span<const MsgEntry> host_messages();
std::span<const MsgEntry> wire_messages();

} // namespace qorsim
