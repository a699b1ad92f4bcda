// The tunnel context as the device application reads it: each field written
// on the host lands at its byte offset, little-endian, and the padding stays
// zero.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zarnik_xka/zarnik_xka_layout.h"

namespace {

// Fills the context, copies it out as raw bytes and compares slices with hand-written rows, so a
// moved, resized or reordered field fails here even though the code still compiles.
TEST(XkaLayoutTest, TunnelContextFieldsAtTheirBytes)
{
	zarnik_xka_tunnel_event_handler_ctx t;
	// Clears the gaps between fields too, which the assignments below do not write; rows with
	// trailing zeros, such as the token's at 744, rely on it.
	memset(&t, 0, sizeof(t));
	t.ctx.type = ZARNIK_XKA_CTRL_Q;
	// The patterned values repeat no byte, so order and position both show: 0x01020304 must read
	// 04 03 02 01 from offset 664.
	t.qp_rqcq.cq_num = 0x01020304;
	t.qp_rqcq.log_cq_depth = 6;
	t.qp_rqcq.cq_ring_daddr = 0x1112131415161718;
	t.qp_rqcq.cq_dbr_daddr = 0x2122232425262728;
	t.qp_rqcq.cq = 0x3132333435363738;
	t.hw_qp_sq_pi = 0x41424344;
	t.hw_qp_cq_ci = 0x51525354;
	t.hw_qp_depth = 64;
	t.max_tunnel_desc = 0x6162;
	t.qp_num = 0x71727374;
	t.qp_sq_buff = 0x8182838485868788;
	t.qp_rq_buff = 0x9192939495969798;
	t.dbr_daddr = 0xa1a2a3a4a5a6a7a8;
	t.token = {0xb1, 0xb2, 0xb3};
	std::vector<uint8_t> b(sizeof(t));
	memcpy(b.data(), &t, sizeof(t));
	// Fatal because the slices below index into b: the last row ends at 744 + 8 = 752.
	ASSERT_EQ(b.size(), 752u);
	struct Field {
		size_t off;
		std::vector<uint8_t> bytes;
	} fields[] = {
		{12, {3, 0, 0, 0}},
		{664, {0x04, 0x03, 0x02, 0x01}},
		{668, {6, 0, 0, 0}},
		{672, {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11}},
		{680, {0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21}},
		{688, {0x38, 0x37, 0x36, 0x35, 0x34, 0x33, 0x32, 0x31}},
		{696, {0x44, 0x43, 0x42, 0x41}},
		{700, {0x54, 0x53, 0x52, 0x51}},
		{704, {64, 0, 0, 0}},
		{708, {0x62, 0x61, 0, 0}},
		{712, {0x74, 0x73, 0x72, 0x71, 0, 0, 0, 0}},
		{720, {0x88, 0x87, 0x86, 0x85, 0x84, 0x83, 0x82, 0x81}},
		{728, {0x98, 0x97, 0x96, 0x95, 0x94, 0x93, 0x92, 0x91}},
		{736, {0xa8, 0xa7, 0xa6, 0xa5, 0xa4, 0xa3, 0xa2, 0xa1}},
		{744, {0xb1, 0xb2, 0xb3, 0, 0, 0, 0, 0}},
	};
	for (const Field &f : fields) {
		SCOPED_TRACE(f.off);
		EXPECT_EQ(std::vector<uint8_t>(b.begin() + long(f.off), b.begin() + long(f.off + f.bytes.size())),
			  f.bytes);
	}
}

} // namespace
