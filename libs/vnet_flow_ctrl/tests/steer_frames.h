// Frames for the steering tests and the RSS hash computed the way the
// Toeplitz definition states it, independently of the card and the library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace steer_test {

using Mac = std::array<uint8_t, 6>;

// One flow: IP version 4 or 6 (0: not IP), protocol, addresses and ports.
struct Flow {
	uint8_t ip = 4;
	uint8_t proto = 6; // 6 TCP, 17 UDP, else no ports
	std::array<uint8_t, 16> src{}, dst{};
	uint16_t sport = 0, dport = 0;
};

inline Flow v4(uint8_t proto, std::array<uint8_t, 4> s, std::array<uint8_t, 4> d, uint16_t sport = 0,
	       uint16_t dport = 0)
{
	Flow f;
	f.ip = 4;
	f.proto = proto;
	memcpy(f.src.data(), s.data(), 4);
	memcpy(f.dst.data(), d.data(), 4);
	f.sport = sport;
	f.dport = dport;
	return f;
}

inline void put16(std::vector<uint8_t> &b, uint16_t v)
{
	b.push_back(uint8_t(v >> 8));
	b.push_back(uint8_t(v));
}

// An Ethernet frame to `dst`, tagged with `vid` when it is 0 to 4095.
inline std::vector<uint8_t> frame(const Mac &dst, const Flow &f, int vid = -1)
{
	std::vector<uint8_t> b(dst.begin(), dst.end());
	const uint8_t src[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	b.insert(b.end(), src, src + 6);
	if (vid >= 0) {
		put16(b, 0x8100);
		put16(b, uint16_t(vid));
	}
	const bool ports = f.proto == 6 || f.proto == 17;
	const size_t l4 = ports ? 20 : 8;
	if (f.ip == 4) {
		put16(b, 0x0800);
		const uint8_t h[12] = {0x45, 0, uint8_t((20 + l4) >> 8), uint8_t(20 + l4), 0, 1, 0, 0, 64, f.proto, 0, 0};
		b.insert(b.end(), h, h + 12);
		b.insert(b.end(), f.src.begin(), f.src.begin() + 4);
		b.insert(b.end(), f.dst.begin(), f.dst.begin() + 4);
	} else if (f.ip == 6) {
		put16(b, 0x86dd);
		const uint8_t h[8] = {0x60, 0, 0, 0, 0, uint8_t(l4), f.proto, 64};
		b.insert(b.end(), h, h + 8);
		b.insert(b.end(), f.src.begin(), f.src.end());
		b.insert(b.end(), f.dst.begin(), f.dst.end());
	} else {
		put16(b, 0x88b5); /* a local experimental type: not IP */
	}
	if (f.ip && ports) {
		put16(b, f.sport);
		put16(b, f.dport);
	}
	b.resize(std::max<size_t>(b.size() + (f.ip ? l4 - (ports ? 4 : 0) : 46), 60), 0);
	return b;
}

// The Toeplitz hash: for every set bit i of the input (most significant bit
// of byte 0 first), the 32 key bits starting at bit i are added (XOR).
inline uint32_t toeplitz(const uint8_t *key, size_t key_len, const std::vector<uint8_t> &in)
{
	auto key_bit = [&](size_t i) -> uint32_t { return i / 8 < key_len ? (key[i / 8] >> (7 - i % 8)) & 1 : 0; };
	uint32_t h = 0;
	for (size_t i = 0; i < in.size() * 8; i++) {
		if (!((in[i / 8] >> (7 - i % 8)) & 1))
			continue;
		uint32_t w = 0;
		for (size_t k = 0; k < 32; k++)
			w = w << 1 | key_bit(i + k);
		h ^= w;
	}
	return h;
}

// The hash input of a flow: source and destination address, then with
// `ports` source and destination port.
inline std::vector<uint8_t> hash_input(const Flow &f, bool ports)
{
	const size_t alen = f.ip == 6 ? 16 : 4;
	std::vector<uint8_t> in(f.src.begin(), f.src.begin() + alen);
	in.insert(in.end(), f.dst.begin(), f.dst.begin() + alen);
	if (ports) {
		put16(in, f.sport);
		put16(in, f.dport);
	}
	return in;
}

// The same flow seen from its other end.
inline Flow reversed(const Flow &f)
{
	Flow r = f;
	std::swap(r.src, r.dst);
	std::swap(r.sport, r.dport);
	return r;
}

} // namespace steer_test
