// Internals shared by the admin-queue sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include <plix/plix_vq_admin.h>
#include <zarnik/zarnik_types.h>

extern "C" {
// calloc for the admin state, apart from its callers: a test makes it fail
// by wrapping it (zarnik_test WRAP), and a wrap reaches only calls from
// another object.
void *zarnik_admin_calloc(size_t n, size_t size);
}

namespace zarnik::admin {

// The largest group member id that names a VF (VF index 65535).
constexpr uint64_t MEMBER_MAX = 0x10000;

// The command's layout, or null (logged) when the provider gives none.
plix_virtio_admin_cmd_layout *layout_get(plix_vq_cmd *cmd);
// The VF index a member id names; false for members that name no VF (0, or
// beyond 65536, which a 16-bit index would wrap onto another VF).
bool member_vf_idx(uint64_t member, uint16_t *vf_idx);

} // namespace zarnik::admin
