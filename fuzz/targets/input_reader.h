// Reads a fuzz input in order, little-endian; bytes past its end read as zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

class input_reader {
public:
	input_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
	uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
	uint16_t u16() { return uint16_t(u8() | u8() << 8); }
	uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
	bool done() const { return pos_ >= size_; }

private:
	const uint8_t *data_;
	size_t size_;
	size_t pos_ = 0;
};

} // namespace fuzz
