// Records every firmware mailbox the library sends, on its way to the real
// stand-in libqor5 (the executable's definitions of the direct-verbs command
// calls win over the library's and forward to it). Tests check the bytes of
// what was sent, and that nothing was sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plix_test {

enum class FwCall { General, ObjCreate, ObjQuery, ObjModify, ObjDestroy };

struct FwRecord {
	FwCall call;
	std::vector<uint8_t> in;
	size_t outlen;
	int ret;
	std::vector<uint8_t> out;

	uint16_t opcode() const;
	uint16_t op_mod() const; // the object type of a general-object command
	uint16_t tunnel_id() const;
	// A big-endian field of the input, independent of the library's accessors.
	uint64_t field(size_t bit_off, unsigned width) const;
};

// The records since the last clear.
std::vector<FwRecord> &fw_records();
void fw_clear();
// The records of one opcode (and object type, when given).
std::vector<FwRecord> fw_find(uint16_t opcode, int obj_type = -1);

// Big-endian bit fields, one bit at a time.
uint64_t be_field(const uint8_t *buf, size_t len, size_t bit_off, unsigned width);

} // namespace plix_test
