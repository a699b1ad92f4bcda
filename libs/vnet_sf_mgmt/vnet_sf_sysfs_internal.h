/* Parsing shared by the sysfs helpers and their checks. */
#pragma once

#include <cstddef>
#include <cstdint>

namespace vnet_sf_sysfs {

/* `len` (1 to 10) decimal digits with a value below 2^32, nothing else. */
bool parse_u32(const char *s, size_t len, uint32_t *out);

} // namespace vnet_sf_sysfs
