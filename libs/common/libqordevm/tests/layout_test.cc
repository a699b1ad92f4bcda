// The shared records' bytes: the capability flags' bits in their byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "libqordevm/qordevm.h"

namespace {

// Starts from an all-zero record so that the returned byte shows nothing but the flag just set.
// The flags' byte is reached as the one after roce, at offset 9.
uint8_t flag_byte(void (*set)(struct qordevm_port_fn_ext_cap &))
{
	struct qordevm_port_fn_ext_cap cap;
	memset(&cap, 0, sizeof(cap));
	set(cap);
	uint8_t bytes[sizeof(cap)];
	memcpy(bytes, &cap, sizeof(cap));
	return bytes[offsetof(struct qordevm_port_fn_ext_cap, roce) + 1];
}

TEST(QordevmLayout, CapabilityFlagsFromBitZero)
{
	EXPECT_EQ(flag_byte([](struct qordevm_port_fn_ext_cap &c) { c.max_uc_macs_valid = 1; }), 0x01);
	EXPECT_EQ(flag_byte([](struct qordevm_port_fn_ext_cap &c) { c.roce_valid = 1; }), 0x02);
	EXPECT_EQ(flag_byte([](struct qordevm_port_fn_ext_cap &c) { c.max_io_eqs_valid = 1; }), 0x04);
}

TEST(QordevmLayout, PortFieldsAtTheirOffsets)
{
	struct qordevm_port p;
	memset(&p, 0, sizeof(p));
	// Four different bytes show both place and order: on a little-endian machine 0x01 lands at 4
	// and 0x04 at 7.
	p.port_index = 0x04030201;
	p.mac_addr[5] = 0xaa;
	p.opstate = 0xbb;
	p.ext_cap.max_io_eqs = 0x0d0c0b0a;
	uint8_t b[sizeof(p)];
	memcpy(b, &p, sizeof(p));
	EXPECT_EQ(b[4], 0x01);
	EXPECT_EQ(b[7], 0x04);
	EXPECT_EQ(b[21], 0xaa);
	EXPECT_EQ(b[23], 0xbb);
	// The nested record starts at 24 and its max_io_eqs at 4 within it, hence 28.
	EXPECT_EQ(b[28], 0x0a);
}

} // namespace
