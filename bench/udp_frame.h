// The frames the traffic benchmarks move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace bench {

// An IPv4 UDP frame of flow `flow` (its source port) to `dst`, `len` bytes,
// checksums left zero; the RSS hash takes its addresses and ports.
inline std::vector<uint8_t> udp_frame(const uint8_t dst[6], size_t len, uint16_t flow)
{
	std::vector<uint8_t> f(len, 0);
	memcpy(&f[0], dst, 6);
	const uint8_t src[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	memcpy(&f[6], src, 6);
	f[12] = 0x08;
	f[14] = 0x45;
	const size_t ip_len = len - 14;
	f[16] = uint8_t(ip_len >> 8);
	f[17] = uint8_t(ip_len);
	f[22] = 64;
	f[23] = 17;
	f[26] = 10;
	f[29] = 1;
	f[30] = 10;
	f[33] = 2;
	f[34] = uint8_t(flow >> 8);
	f[35] = uint8_t(flow);
	f[37] = 53;
	return f;
}

} // namespace bench
