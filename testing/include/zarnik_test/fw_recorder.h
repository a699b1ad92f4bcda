// Records every firmware mailbox a test executable sends, on its way to the
// stand-in libqor5: the executable's definitions of the direct-verbs command
// calls (link the zarnik_test_fw_recorder object library) win over the
// library's, record, and forward to it. Tests check the bytes of what was
// sent and answered, and that nothing was sent. Devices opened and closed
// through qor5dv_open_device / ibv_close_device are counted too.
//
// Fields are read with the simulator's accessors (qorsim/bits.h): one
// big-endian implementation for every test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarnik_test {

enum class FwCall { General, ObjCreate, ObjQuery, ObjModify, ObjDestroy, QpModify };

struct FwRecord {
	FwCall call;
	std::vector<uint8_t> in;
	size_t outlen;
	int ret;
	std::vector<uint8_t> out;
	// The context of a general command or a creation, the object handle of
	// a query, modify or destroy, the verbs QP of a QP modify.
	const void *through;
	uint32_t obj_id; // a destroyed handle's object id (as the library kept it)

	uint16_t opcode() const;
	uint16_t op_mod() const; // the object type of a general-object command
	uint16_t tunnel_id() const;
	// A big-endian field of the input and of the output (0 outside them).
	uint64_t field(size_t bit_off, unsigned width) const;
	uint64_t out_field(size_t bit_off, unsigned width) const;
	uint8_t status() const { return uint8_t(out_field(0, 8)); }
	uint32_t syndrome() const { return uint32_t(out_field(32, 32)); }
};

// The records since the last clear.
std::vector<FwRecord> &fw_records();
void fw_clear();
// The records of one opcode (and object type or op_mod, when given).
std::vector<FwRecord> fw_find(uint16_t opcode, int op_mod = -1);

// Changes the answers of the commands that follow before the caller sees
// them (null: none): for answers a card can give that the simulator does not
// model. `out` is the output mailbox, already recorded as the card gave it;
// `ret` what the call returns (a creation's result stays as it was).
using FwAnswerEdit = void (*)(const FwRecord &sent, void *out, size_t outlen, int *ret);
void fw_edit_answers(FwAnswerEdit edit);

// Devices opened through qor5dv_open_device and contexts closed through
// ibv_close_device since the last clear, and the flags of the last open.
struct FwOpens {
	int opened = 0;
	int closed = 0;
	uint32_t flags = 0;
	int lists_freed = 0; // ibv_free_device_list calls
	std::string last_opened; // the device name of the last successful open
};
FwOpens fw_opens();

} // namespace zarnik_test
