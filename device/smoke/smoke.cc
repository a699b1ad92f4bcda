// Exercises the device toolchain: freestanding C++20 for the card's 64-bit
// RISC-V cores, no C library and no run-time support (the compiler's own
// freestanding headers only).
#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void *) == 8 && sizeof(long) == 8, "an LP64 target");
static_assert(__riscv_xlen == 64, "a 64-bit RISC-V target");

namespace {

// A constexpr Fletcher-16 over a bounded buffer.
constexpr uint16_t fletcher16(const uint8_t *data, size_t len)
{
	uint32_t a = 0, b = 0;
	for (size_t i = 0; i < len; i++) {
		a = (a + data[i]) % 255;
		b = (b + a) % 255;
	}
	return static_cast<uint16_t>((b << 8) | a);
}

constexpr uint8_t kSample[] = {'a', 'b', 'c', 'd', 'e'};
static_assert(fletcher16(kSample, sizeof(kSample)) == 0xc8f0);

} // namespace

extern "C" uint16_t zarnik_device_smoke(const uint8_t *data, size_t len)
{
	return fletcher16(data, len);
}
