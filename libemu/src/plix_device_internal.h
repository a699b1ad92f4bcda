// Internals of emulated devices: the device emulation object's layout and the
// helpers the device's source files share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plix/plix_device.h"
#include <fwif/emulation.h>
#include <fwif/opcodes.h>

namespace plix {

// The general-object header: opcode, vhca_tunnel_id, obj_type, obj_id; the
// object follows at byte 16.
constexpr size_t GENERAL_OBJ_HDR_LEN = fwif::hdr::LEN;
constexpr size_t GENERAL_OBJ_OUT_LEN = fwif::out::LEN;

using field = fwif::Field;
namespace dev_emu = fwif::dev_emu;

inline uint64_t get(const void *base, unsigned base_bit, field f)
{
	return fwif::get(base, f.at(base_bit));
}

inline void set(void *base, unsigned base_bit, field f, uint64_t v)
{
	fwif::put(base, f.at(base_bit), v);
}

// The object of a general-object mailbox starts at bit 128.
constexpr unsigned OBJ = GENERAL_OBJ_HDR_LEN * 8;

inline bool is_virtio_net_fn(const plix_pci *pci)
{
	return pci && (pci->type == PLIX_VIRTIO_NET_PF || pci->type == PLIX_VIRTIO_NET_VF);
}

// Creates an object directly on `ctx` (the emulation manager's context for
// the device's emulation object and tunnel).
qor5_plix_devx_obj *devx_obj_create_on(plix_device *sdev, ibv_context *ctx, const void *in, size_t inlen,
				       void *out, size_t outlen);

} // namespace plix
