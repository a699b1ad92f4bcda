// The admin-queue command layer and the command engine's message handling,
// over the test's own DMA engine (vq_stub.h): the layout byte by byte, both
// versions' status maps and lengths, and the faults a guest or a failing
// write can cause.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "plix/plix_vq_admin.h"
#include "vq_stub.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using plix_test::AdminStub;
using plix_test::kGuestBase;

// ---- The layout ----

TEST(AdminLayout, Version13BytesAtTheirOffsets)
{
	std::vector<uint8_t> raw(sizeof(plix_virtio_admin_cmd_layout), 0);
	auto *l = reinterpret_cast<plix_virtio_admin_cmd_layout *>(raw.data());
	ASSERT_EQ(raw.size(), 1056u);
	l->hdr.hdr_v1_3.opcode = 0x0201;
	l->hdr.hdr_v1_3.group_type = 0x0403;
	l->hdr.hdr_v1_3.group_member_id = 0x0c0b0a0908070605ULL;
	l->in.admin_cmd_list.opcodes[0] = 0x11;
	l->in.lr_write_data.offset = 0x11; /* same byte */
	l->out.lr_notify_info[1].bar = 0x22;
	l->out.lr_notify_info[1].offset = 0x33;
	l->ftr.ftr_v1_3.status = 0x4241;
	l->ftr.ftr_v1_3.status_qualifier = 0x4443;

	const struct {
		size_t off;
		uint8_t val;
	} want[] = {
		{0, 0x01},    {1, 0x02},    {2, 0x03},    {3, 0x04},    {16, 0x05},   {23, 0x0c},
		{24, 0x11},   {536 + 17, 0x22}, {536 + 24, 0x33}, {1048, 0x41}, {1049, 0x42}, {1050, 0x43},
		{1051, 0x44},
	};
	for (const auto &w : want)
		EXPECT_EQ(raw[w.off], w.val) << "byte " << w.off;
	/* The reserved bytes around stay zero. */
	for (size_t off : {4, 15, 25, 535, 1052, 1055})
		EXPECT_EQ(raw[off], 0) << "byte " << off;
}

TEST(AdminLayout, Version12BytesAtTheirOffsets)
{
	std::vector<uint8_t> raw(sizeof(plix_virtio_admin_cmd_layout), 0);
	auto *l = reinterpret_cast<plix_virtio_admin_cmd_layout *>(raw.data());
	l->hdr.hdr_v1_2.cmd_class = 0x40;
	l->hdr.hdr_v1_2.command = 3;
	l->ftr.ftr_v1_2.status = 0x85;
	l->in.vdev_id = 0x0102;
	EXPECT_EQ(raw[0], 0x40);
	EXPECT_EQ(raw[1], 3);
	EXPECT_EQ(raw[24], 0x02);
	EXPECT_EQ(raw[25], 0x01);
	EXPECT_EQ(raw[1048], 0x85);
}

// ---- Status maps and lengths ----

TEST(AdminStatusMap, QualifierToStatus)
{
	const int v12[] = {0, 3, 3, 2, 2, 2, 5, 1, 1, 1};
	const int v13[] = {0, 22, 22, 22, 22, 22, 12, 11, 22, 22};
	for (int q = 0; q < 10; q++) {
		EXPECT_EQ(plix_vq_admin_ops_v1_2.get_status(nullptr, q), v12[q]) << q;
		EXPECT_EQ(plix_vq_admin_ops_v1_3.get_status(nullptr, q), v13[q]) << q;
	}
	EXPECT_EQ(plix_vq_admin_ops_v1_2.get_hdr_size(), 2u);
	EXPECT_EQ(plix_vq_admin_ops_v1_3.get_hdr_size(), 24u);
	EXPECT_EQ(plix_vq_admin_ops_v1_2.get_ftr_size(), 512u);
	EXPECT_EQ(plix_vq_admin_ops_v1_3.get_ftr_size(), 512u);
}

struct Seen {
	int calls = 0;
	std::vector<plix_vq_cmd *> cmds;
	bool complete_now = true;
	int qualifier = 0;
	bool dnr = true;
	uint8_t in[32] = {};
};

void record(void *priv, plix_vq_cmd *cmd)
{
	auto *s = static_cast<Seen *>(priv);
	s->calls++;
	s->cmds.push_back(cmd);
	plix_virtio_admin_cmd_layout *l = plix_vaq_cmd_layout_get(cmd);
	memcpy(s->in, &l->in, sizeof(s->in));
	for (int i = 0; i < 64; i++)
		l->out.admin_cmd_list.opcodes[i] = 0xa0 + i;
	if (!s->complete_now)
		return;
	if (s->dnr)
		plix_admin_cmd_complete(cmd, s->qualifier);
	else
		plix_admin_cmd_complete_no_dnr(cmd, s->qualifier);
}

// Guest buffers of a test chain, laid out from kGuestBase + 0x1000 on.
struct Buf {
	uint32_t len;
	bool write;
};

// Writes a chain of `bufs` at descriptors from `head` on; returns the
// buffers' guest addresses.
std::vector<uint64_t> chain(AdminStub &s, uint16_t head, const std::vector<Buf> &bufs)
{
	std::vector<uint64_t> addrs;
	uint64_t at = kGuestBase + 0x1000;
	for (size_t i = 0; i < bufs.size(); i++) {
		const uint16_t idx = uint16_t(head + i);
		uint16_t flags = bufs[i].write ? PLIX_VRING_DESC_F_WRITE : 0;
		if (i + 1 < bufs.size())
			flags |= PLIX_VRING_DESC_F_NEXT;
		s.put_desc(idx, at, bufs[i].len, flags, uint16_t(idx + 1));
		addrs.push_back(at);
		at += (bufs[i].len + 63) & ~63u;
	}
	return addrs;
}

// Descriptor records on the pool's free list.
size_t free_descs(AdminStub &s)
{
	size_t n = 0;
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &s.vq()->desc_pool.free_descs, entry)
	n++;
	return n;
}

// The head indexes of the commands on the fatal list.
std::vector<uint16_t> fatal_heads(AdminStub &s)
{
	std::vector<uint16_t> ids;
	plix_vq_cmd *c;
	TAILQ_FOREACH(c, &s.vq()->fatal_cmds, entry)
	ids.push_back(c->id);
	return ids;
}

TEST(AdminLengths, InputAndOutputByCommand)
{
	struct Case {
		uint16_t version;
		uint8_t b0, b1; /* v1.2 class and command, or v1.3 opcode low byte */
		uint16_t group;
		size_t in, out;
	} cases[] = {
		{18, 0x40, 1, 0, 4, 4},    {18, 0x40, 2, 0, 4, 0},   {18, 0x40, 3, 0, 4, 8},
		{18, 0x40, 4, 0, 24, 0},   {18, 0x40, 5, 0, 24, 0},  {18, 0x41, 1, 0, 24, 0},
		{18, 0x41, 2, 0, 16, 0},   {18, 0x42, 1, 0, 0, 0},   {18, 0x40, 6, 0, 0, 0},
		{19, 1, 0, 1, 512, 0},     {19, 0, 0, 1, 0, 512},    {19, 1, 0, 0, 0, 0},
		{19, 0, 0, 0, 0, 0},       {19, 2, 0, 1, 0, 0},
	};
	for (const Case &c : cases) {
		Seen seen;
		seen.complete_now = false;
		AdminStub s(8, c.version, record, &seen);
		ASSERT_TRUE(s.ok);
		const size_t hdr = c.version == 19 ? 24 : 2;
		auto a = chain(s, 0, {{uint32_t(hdr), false}, {uint32_t(c.in), false}, {8, true}});
		uint8_t h[24] = {};
		h[0] = c.b0;
		h[1] = c.b1;
		h[2] = uint8_t(c.group);
		s.put(a[0], h, hdr);
		s.message(0, 3);
		s.progress();
		ASSERT_EQ(seen.calls, 1);
		const plix_vq_admin_cmd_ops *ops = s.adm.cmd_ops;
		EXPECT_EQ(ops->cmd_in_get_len(seen.cmds[0]), c.in) << int(c.version) << " " << int(c.b0) << "/" << int(c.b1);
		EXPECT_EQ(ops->cmd_out_get_len(seen.cmds[0]), c.out) << int(c.version) << " " << int(c.b0) << "/" << int(c.b1);
	}
}

// ---- Version 1.2 completions ----

TEST(AdminV12, OkWritesOutputThenStatus)
{
	Seen seen;
	AdminStub s(8, 18, record, &seen);
	auto a = chain(s, 0, {{2, false}, {4, false}, {8, true}, {1, true}});
	const uint8_t h[2] = {0x40, 3}, in[4] = {1, 2, 3, 4};
	s.put(a[0], h, 2);
	s.put(a[1], in, 4);
	s.message(0, 4);
	s.progress();
	ASSERT_EQ(seen.calls, 1);
	EXPECT_EQ(memcmp(seen.in, in, 4), 0);
	ASSERT_EQ(s.sent.size(), 1u);
	EXPECT_EQ(s.sent[0].id, 0u);
	EXPECT_EQ(s.sent[0].len, 9u);
	ASSERT_EQ(s.writes.size(), 2u);
	EXPECT_EQ(s.writes[0].addr, a[2]);
	EXPECT_EQ(s.writes[0].bytes.size(), 8u);
	EXPECT_EQ(s.writes[0].bytes[0], 0xa0);
	EXPECT_EQ(s.writes[1].addr, a[3]);
	EXPECT_EQ(s.writes[1].bytes, std::vector<uint8_t>{0});
}

TEST(AdminV12, ErrorStatusWithAndWithoutDnr)
{
	for (bool dnr : {true, false}) {
		Seen seen;
		seen.qualifier = VIRTIO_ADMIN_STATUS_Q_NORESOURCE;
		seen.dnr = dnr;
		AdminStub s(8, 18, record, &seen);
		auto a = chain(s, 0, {{2, false}, {4, false}, {8, true}, {1, true}});
		const uint8_t h[2] = {0x40, 3};
		s.put(a[0], h, 2);
		s.message(0, 4);
		s.progress();
		ASSERT_EQ(s.writes.size(), 1u) << dnr;
		EXPECT_EQ(s.writes[0].addr, a[3]);
		EXPECT_EQ(s.writes[0].bytes[0], dnr ? 0x85 : 0x05);
		ASSERT_EQ(s.sent.size(), 1u);
		EXPECT_EQ(s.sent[0].len, 1u);
	}
}

// The status byte's place is the last byte of the last buffer: with one
// writable buffer the output gets the bytes before it, never that one.
TEST(AdminV12, OutputNeverRunsOverTheStatusByte)
{
	Seen seen;
	AdminStub s(8, 18, record, &seen);
	auto a = chain(s, 0, {{2, false}, {4, false}, {8, true}});
	const uint8_t h[2] = {0x40, 3};
	s.put(a[0], h, 2);
	s.message(0, 3);
	s.progress();
	ASSERT_EQ(s.writes.size(), 2u);
	EXPECT_EQ(s.writes[0].bytes.size(), 7u);
	EXPECT_EQ(s.writes[1].addr, a[2] + 7);
	/* The output did not fit: error with do-not-retry. */
	EXPECT_EQ(s.writes[1].bytes[0], 0x81);
}

// No device-writable buffer at the end: the status byte is never written into
// a buffer the driver made read-only; the command goes fatal.
TEST(AdminV12, ReadOnlyLastBufferNeverWritten)
{
	Seen seen;
	AdminStub s(8, 18, record, &seen);
	auto a = chain(s, 0, {{2, false}, {4, false}});
	const uint8_t h[2] = {0x40, 2};
	s.put(a[0], h, 2);
	zarnik_test::syslog_clear();
	s.message(0, 2);
	s.progress();
	ASSERT_EQ(seen.calls, 1);
	EXPECT_TRUE(s.writes.empty());
	EXPECT_TRUE(s.sent.empty());
	EXPECT_FALSE(TAILQ_EMPTY(&s.vq()->fatal_cmds));
	EXPECT_TRUE(zarnik_test::syslog_contains("entered fatal state and cannot be completed"));
}

// ---- Version 1.3 completions ----

TEST(AdminV13, ListQueryStatusThenOutput)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}, {8, true}, {256, true}, {256, true}});
	uint8_t h[24] = {};
	h[2] = 1; /* SR-IOV group, opcode 0: LIST_QUERY */
	s.put(a[0], h, 24);
	s.message(0, 4);
	s.progress();
	ASSERT_EQ(s.sent.size(), 1u);
	EXPECT_EQ(s.sent[0].len, 520u);
	ASSERT_EQ(s.writes.size(), 3u);
	EXPECT_EQ(s.writes[0].addr, a[1]);
	EXPECT_EQ(s.writes[0].bytes, std::vector<uint8_t>(8, 0));
	EXPECT_EQ(s.writes[1].addr, a[2]);
	EXPECT_EQ(s.writes[2].addr, a[3]);
	EXPECT_EQ(s.writes[2].bytes[0], 0xa0 + 32);
}

// The status block is written before the output: when an output write fails
// and the block cannot be written again either, the command is failed
// (fatal), never completed as a success over missing data.
TEST(AdminV13, FailedOutputAndRewriteFailTheCommand)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}, {8, true}, {256, true}, {256, true}});
	uint8_t h[24] = {};
	h[2] = 1;
	s.put(a[0], h, 24);
	s.fail_write_short_from = 1; /* the status block goes out, nothing after it */
	s.message(0, 4);
	s.progress();
	ASSERT_EQ(s.writes.size(), 1u);
	EXPECT_EQ(s.writes[0].addr, a[1]);
	EXPECT_FALSE(TAILQ_EMPTY(&s.vq()->fatal_cmds));
	EXPECT_TRUE(s.sent.empty());
}

// An output write that fails alone: the block is written again with an
// error, and the chain completes with it.
TEST(AdminV13, RewrittenStatusReadsAsError)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}, {8, true}, {256, true}, {256, true}});
	uint8_t h[24] = {};
	h[2] = 1;
	s.put(a[0], h, 24);
	s.fail_write_short_once = 1; /* the first output part */
	s.message(0, 4);
	s.progress();
	ASSERT_EQ(s.sent.size(), 1u);
	uint16_t status = 0, qualifier = 0;
	memcpy(&status, &s.guest[a[1] - kGuestBase], 2);
	memcpy(&qualifier, &s.guest[a[1] - kGuestBase + 2], 2);
	EXPECT_EQ(status, VIRTIO_ADMIN_STATUS_EAGAIN);
	EXPECT_EQ(qualifier, VIRTIO_ADMIN_STATUS_Q_TRYAGAIN);
}

TEST(AdminV13, NoWritableBufferIsFatal)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}});
	uint8_t h[24] = {};
	s.put(a[0], h, 24);
	s.message(0, 1);
	s.progress();
	EXPECT_EQ(seen.calls, 1);
	EXPECT_TRUE(s.writes.empty());
	EXPECT_TRUE(s.sent.empty());
	EXPECT_FALSE(TAILQ_EMPTY(&s.vq()->fatal_cmds));
}

TEST(AdminV13, UnknownQualifierMapsToInvalid)
{
	Seen seen;
	seen.qualifier = 9;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}, {8, true}});
	uint8_t h[24] = {};
	s.put(a[0], h, 24);
	s.message(0, 2);
	s.progress();
	ASSERT_EQ(s.writes.size(), 1u);
	uint16_t status = 0;
	memcpy(&status, s.writes[0].bytes.data(), 2);
	EXPECT_EQ(status, 22);
}

// A failed header read: answered with qualifier 7 and do-not-retry, the
// process function is not called.
TEST(AdminV13, HeaderReadFailureAnswersTryAgain)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{24, false}, {8, true}});
	s.fail_read_from = 0;
	s.message(0, 2);
	s.progress();
	EXPECT_EQ(seen.calls, 0);
	ASSERT_EQ(s.writes.size(), 1u);
	uint16_t status = 0, qualifier = 0;
	memcpy(&status, s.writes[0].bytes.data(), 2);
	memcpy(&qualifier, s.writes[0].bytes.data() + 2, 2);
	EXPECT_EQ(status, 11);
	EXPECT_EQ(qualifier, 7);
}

// A header read posted in part: the part in flight completes, then the
// command is answered once with "try again"; the process function never sees
// half a header.
TEST(AdminV13, HeaderReadPostedInPart)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	chain(s, 0, {{8, false}, {8, false}, {8, false}, {8, true}});
	s.fail_read_from = 1;
	s.message(0, 4);
	s.progress();
	EXPECT_EQ(seen.calls, 0);
	ASSERT_EQ(s.sent.size(), 1u);
	ASSERT_EQ(s.writes.size(), 1u);
	uint16_t status = 0, qualifier = 0;
	memcpy(&status, s.writes[0].bytes.data(), 2);
	memcpy(&qualifier, s.writes[0].bytes.data() + 2, 2);
	EXPECT_EQ(status, 11);
	EXPECT_EQ(qualifier, 7);
}

// A chain too short for the header is an invalid command, and the stale
// header of the slot's previous command is never what the process sees.
TEST(AdminV13, ShortHeaderIsInvalid)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	auto a = chain(s, 0, {{4, false}, {8, true}});
	s.message(0, 2);
	s.progress();
	EXPECT_EQ(seen.calls, 0);
	ASSERT_EQ(s.writes.size(), 1u);
	uint16_t status = 0;
	memcpy(&status, s.writes[0].bytes.data(), 2);
	EXPECT_EQ(status, 22);
}

// ---- The engine: messages and chains ----

TEST(VqEngine, MessageBoundsAndChains)
{
	struct Case {
		const char *name;
		void (*build)(AdminStub &);
		int calls;
		bool fatal;
	} cases[] = {
		{"short message", [](AdminStub &s) { s.raw("\x01\x00", 2); }, 0, false},
		{"head outside the ring",
		 [](AdminStub &s) {
			 chain(s, 0, {{24, false}, {8, true}});
			 uint8_t m[12 + 16] = {};
			 m[0] = 200;
			 m[2] = 1;
			 s.raw(m, sizeof(m));
		 },
		 0, true},
		{"claims more descriptors than it holds",
		 [](AdminStub &s) {
			 chain(s, 0, {{24, false}, {8, true}});
			 std::vector<uint8_t> m(12 + 32);
			 const uint16_t n = 1000;
			 memcpy(m.data() + 2, &n, 2);
			 memcpy(m.data() + 12, &s.guest[0], 32);
			 s.raw(m.data(), uint32_t(m.size()));
		 },
		 1, false},
		{"next outside the ring",
		 [](AdminStub &s) {
			 s.put_desc(0, kGuestBase + 0x1000, 24, PLIX_VRING_DESC_F_NEXT, 300);
			 s.message(0, 1);
		 },
		 0, true},
		{"loop",
		 [](AdminStub &s) {
			 s.put_desc(0, kGuestBase + 0x1000, 24, PLIX_VRING_DESC_F_NEXT, 1);
			 s.put_desc(1, kGuestBase + 0x1000, 24, PLIX_VRING_DESC_F_NEXT, 0);
			 s.message(0, 2);
		 },
		 0, true},
		{"longer than a message, fetched",
		 [](AdminStub &s) {
			 /* 6 descriptors, 4 in the message: two reads from the guest. */
			 for (uint16_t i = 0; i < 6; i++)
				 s.put_desc(i, kGuestBase + 0x1000 + 4 * i, 4,
					    uint16_t(i < 5 ? PLIX_VRING_DESC_F_NEXT : PLIX_VRING_DESC_F_WRITE),
					    uint16_t(i + 1));
			 s.put_desc(5, kGuestBase + 0x2000, 8, PLIX_VRING_DESC_F_WRITE, 0);
			 s.message(0, 4);
		 },
		 1, false},
	};
	for (const Case &c : cases) {
		Seen seen;
		AdminStub s(8, 19, record, &seen);
		c.build(s);
		s.progress();
		EXPECT_EQ(seen.calls, c.calls) << c.name;
		EXPECT_EQ(!TAILQ_EMPTY(&s.vq()->fatal_cmds), c.fatal) << c.name;
		/* Whatever happened, the pool is whole again once nothing is in flight. */
		EXPECT_EQ(free_descs(s), 8u) << c.name;
	}
}

TEST(VqEngine, NoFreeCommandDropsTheMessage)
{
	Seen seen;
	seen.complete_now = false;
	AdminStub s(2, 19, record, &seen);
	chain(s, 0, {{24, false}});
	for (int i = 0; i < 3; i++)
		s.message(0, 1);
	s.progress();
	EXPECT_EQ(seen.calls, 2);
	EXPECT_TRUE(zarnik_test::syslog_contains("no free command"));
}

// Completing the newest of three sends nothing; the oldest then sends itself
// and every completed one right behind it, in arrival order.
TEST(VqEngine, InOrderCompletions)
{
	Seen seen;
	seen.complete_now = false;
	AdminStub s(8, 19, record, &seen);
	for (uint16_t h = 0; h < 3; h++) {
		s.put_desc(uint16_t(2 * h), kGuestBase + 0x1000, 24, PLIX_VRING_DESC_F_NEXT, uint16_t(2 * h + 1));
		s.put_desc(uint16_t(2 * h + 1), kGuestBase + 0x2000 + 64 * h, 8, PLIX_VRING_DESC_F_WRITE, 0);
		s.message(uint16_t(2 * h), 2);
	}
	s.progress();
	ASSERT_EQ(seen.calls, 3);
	plix_admin_cmd_complete(seen.cmds[2], 0);
	EXPECT_TRUE(s.sent.empty());
	plix_admin_cmd_complete(seen.cmds[0], 0);
	ASSERT_EQ(s.sent.size(), 1u);
	EXPECT_EQ(s.sent[0].id, 0u);
	/* The middle one releases the newest, already completed. */
	plix_admin_cmd_complete(seen.cmds[1], 0);
	ASSERT_EQ(s.sent.size(), 3u);
	EXPECT_EQ(s.sent[1].id, 2u);
	EXPECT_EQ(s.sent[2].id, 4u);
}

TEST(VqEngine, FailedCompletionIsFatal)
{
	Seen seen;
	AdminStub s(8, 19, record, &seen);
	chain(s, 0, {{24, false}, {8, true}});
	s.fail_send = true;
	s.message(0, 2);
	s.progress();
	EXPECT_TRUE(s.sent.empty());
	EXPECT_FALSE(TAILQ_EMPTY(&s.vq()->fatal_cmds));
}

TEST(VqEngine, ZeroLengthTransferCallsNothing)
{
	Seen seen;
	seen.complete_now = false;
	AdminStub s(8, 19, record, &seen);
	chain(s, 0, {{24, false}, {8, true}});
	s.message(0, 2);
	s.progress();
	ASSERT_EQ(seen.calls, 1);
	static int done = 0;
	uint8_t buf[8];
	EXPECT_EQ(plix_vq_cmd_descs_rw(seen.cmds[0], TAILQ_FIRST(&seen.cmds[0]->descs), 0, buf, 0, 1,
				       [](plix_vq_cmd *, int) { done++; }, false),
		  0);
	EXPECT_EQ(plix_vaq_cmd_layout_data_read(seen.cmds[0], 8, buf, 1, [](plix_vq_cmd *, int) { done++; }, 1000),
		  0);
	s.progress();
	EXPECT_EQ(done, 0);
	EXPECT_EQ(plix_vaq_cmd_get_total_len(seen.cmds[0]), 32u);
}

// ---- Data the process function writes ----

struct data_write_case {
	const char *name;
	uint16_t version;
	std::vector<Buf> bufs;
	size_t len;        // bytes the process function writes
	int lands_in;      // buffer that must hold them, -1: nothing written
	uint32_t used_len; // the completion's written length
};

// Writes `len` pattern bytes from the process function, then completes OK
// when the write is done (at once when nothing was posted).
struct DataWriter {
	size_t len = 0;
	std::vector<uint8_t> bytes;
	int started = -1;
	int done_calls = 0;
};

DataWriter *writer;

void write_data(void *, plix_vq_cmd *cmd)
{
	DataWriter &w = *writer;
	w.bytes.resize(w.len);
	for (size_t i = 0; i < w.len; i++)
		w.bytes[i] = uint8_t(0x40 + i);
	w.started = plix_vaq_cmd_layout_data_write(cmd, w.len, w.bytes.data(), 1, [](plix_vq_cmd *c, int status) {
		writer->done_calls++;
		plix_admin_cmd_complete(c, status ? VIRTIO_ADMIN_STATUS_Q_TRYAGAIN : VIRTIO_ADMIN_STATUS_Q_OK);
	});
	if (w.started == 0 && cmd->dma_comp.count == 0)
		plix_admin_cmd_complete(cmd, VIRTIO_ADMIN_STATUS_Q_OK);
}

class AdminDataWrite : public testing::TestWithParam<data_write_case> {};

// Version 1.3 keeps the first writable buffer for the status block: data
// goes to the buffers after it, never over the status.
TEST_P(AdminDataWrite, StartsAtTheDataBuffer)
{
	const data_write_case &c = GetParam();
	DataWriter w;
	w.len = c.len;
	writer = &w;
	AdminStub s(8, c.version, write_data, nullptr);
	auto a = chain(s, 0, c.bufs);
	s.message(0, uint16_t(c.bufs.size()));
	s.progress();
	EXPECT_EQ(w.started, 0);
	ASSERT_EQ(s.sent.size(), 1u);
	EXPECT_EQ(s.sent[0].len, c.used_len);
	if (c.lands_in < 0) {
		EXPECT_EQ(w.done_calls, 0) << "nothing posted, nothing to wait for";
	} else {
		EXPECT_EQ(w.done_calls, 1);
		const uint8_t *got = &s.guest[a[size_t(c.lands_in)] - kGuestBase];
		EXPECT_EQ(std::vector<uint8_t>(got, got + c.len), w.bytes);
	}
	if (c.version == 19) {
		/* The status block, in the last 8 bytes of the first writable buffer. */
		size_t first_w = 0;
		while (!c.bufs[first_w].write)
			first_w++;
		uint16_t st[2] = {0xffff, 0xffff};
		memcpy(st, &s.guest[a[first_w] + c.bufs[first_w].len - 8 - kGuestBase], 4);
		EXPECT_EQ(st[0], 0);
		EXPECT_EQ(st[1], 0);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, AdminDataWrite,
	testing::Values(data_write_case{"v13_after_the_status", 19, {{24, false}, {8, true}, {64, true}}, 64, 2, 72},
			data_write_case{"v13_no_data_buffer", 19, {{24, false}, {8, true}}, 64, -1, 8},
			data_write_case{"v12_first_writable", 18, {{2, false}, {4, false}, {16, true}, {1, true}}, 16,
					2, 17}),
	[](const testing::TestParamInfo<data_write_case> &i) { return std::string(i.param.name); });

// ---- Input shorter than the command needs ----

struct short_input_case {
	const char *name;
	uint16_t version;
	uint8_t b0, b1, group; /* v1.2 class and command, or v1.3 opcode; group type */
	std::vector<Buf> bufs;
	bool processed;
};

class AdminInput : public testing::TestWithParam<short_input_case> {};

// A chain whose readable part ends before the input the command needs is
// answered as an invalid command, never processed on cleared input.
TEST_P(AdminInput, ShortInputIsInvalid)
{
	const short_input_case &c = GetParam();
	Seen seen;
	AdminStub s(8, c.version, record, &seen);
	auto a = chain(s, 0, c.bufs);
	uint8_t h[24] = {};
	h[0] = c.b0;
	h[1] = c.b1;
	h[2] = c.group;
	s.put(a[0], h, c.version == 19 ? 24 : 2);
	s.message(0, uint16_t(c.bufs.size()));
	s.progress();
	EXPECT_EQ(seen.calls, c.processed ? 1 : 0);
	ASSERT_EQ(s.sent.size(), 1u);
	const Buf &last = c.bufs.back();
	if (c.version == 19) {
		size_t first_w = 0;
		while (!c.bufs[first_w].write)
			first_w++;
		uint16_t st[2] = {};
		memcpy(st, &s.guest[a[first_w] + c.bufs[first_w].len - 8 - kGuestBase], 4);
		EXPECT_EQ(st[0], c.processed ? 0 : 22);
		EXPECT_EQ(st[1], c.processed ? 0 : VIRTIO_ADMIN_STATUS_Q_INVALID_COMMAND);
	} else {
		const uint8_t st = s.guest[a.back() + last.len - 1 - kGuestBase];
		EXPECT_EQ(st, c.processed ? 0 : 0x83);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, AdminInput,
	testing::Values(
		/* LIST_USE: the opcode word would be read from the status buffer. */
		short_input_case{"v13_list_use_no_input", 19, 1, 0, 1, {{24, false}, {8, true}}, false},
		short_input_case{"v13_list_use_part_of_a_word", 19, 1, 0, 1, {{24, false}, {4, false}, {8, true}}, false},
		short_input_case{"v13_list_use_one_word", 19, 1, 0, 1, {{24, false}, {8, false}, {8, true}}, true},
		/* Class 0x40 command 4 takes 24 bytes; 0x41 command 2 takes 16. */
		short_input_case{"v12_lm_short", 18, 0x40, 4, 0, {{2, false}, {10, false}, {1, true}}, false},
		short_input_case{"v12_legacy_none", 18, 0x41, 2, 0, {{2, false}, {1, true}}, false},
		short_input_case{"v12_lm_whole", 18, 0x40, 4, 0, {{2, false}, {24, false}, {1, true}}, true}),
	[](const testing::TestParamInfo<short_input_case> &i) { return std::string(i.param.name); });

// ---- Fatal commands and the pool ----

// A chain of `n` descriptors at `head` on: readable ones of 4 bytes after a
// header of `hdr` bytes, the last `w` bytes writable (none when 0).
void long_chain(AdminStub &s, uint16_t head, uint16_t n, uint32_t hdr, uint32_t w)
{
	std::vector<Buf> bufs;
	bufs.push_back({hdr, false});
	while (bufs.size() + (w ? 1 : 0) < n)
		bufs.push_back({4, false});
	if (w)
		bufs.push_back({w, true});
	chain(s, head, bufs);
}

struct fatal_case {
	const char *name;
	uint16_t version;
	void (*arm)(AdminStub &);
	uint32_t writable; // the bad chain's writable tail
};

class FatalChain : public testing::TestWithParam<fatal_case> {};

// On a 16-entry queue one 16-descriptor chain that turns fatal used every
// record: they come back, and the next command is answered.
TEST_P(FatalChain, RecordsComeBack)
{
	const fatal_case &c = GetParam();
	Seen seen;
	AdminStub s(16, c.version, record, &seen);
	ASSERT_TRUE(s.ok);
	long_chain(s, 0, 16, c.version == 19 ? 24 : 2, c.writable);
	if (c.arm)
		c.arm(s);
	s.message(0, 4);
	s.progress();
	EXPECT_EQ(fatal_heads(s), std::vector<uint16_t>{0});
	EXPECT_TRUE(s.sent.empty());
	EXPECT_EQ(free_descs(s), 16u);

	s.fail_read_from = -1;
	s.fail_send_once = -1;
	chain(s, 0, {{uint32_t(c.version == 19 ? 24 : 2), false}, {8, true}});
	s.message(0, 2);
	s.progress();
	ASSERT_EQ(s.sent.size(), 1u);
	EXPECT_EQ(s.sent[0].id, 0u);
	EXPECT_FALSE(zarnik_test::syslog_contains("no descriptor record left"));
}

INSTANTIATE_TEST_SUITE_P(
	Table, FatalChain,
	testing::Values(fatal_case{"v12_last_read_only", 18, nullptr, 0},
			fatal_case{"v13_no_writable", 19, nullptr, 0},
			fatal_case{"v13_writable_below_8", 19, nullptr, 4},
			fatal_case{"failed_fetch", 19, [](AdminStub &s) { s.fail_read_from = 0; }, 8},
			fatal_case{"completion_not_sent", 19, [](AdminStub &s) { s.fail_send_once = 0; }, 8}),
	[](const testing::TestParamInfo<fatal_case> &i) { return std::string(i.param.name); });

// With in-order completions, A, B and C received; C then B completed (held
// behind A); A turns fatal: B's and C's completions go out then, once each,
// in arrival order, and A's records are back.
struct in_order_case {
	const char *name;
	bool fetched;                 // A's chain is fetched (its fetch read is held)
	void (*before)(AdminStub &);  // prepares A's chain and the stub
	void (*make_fatal)(AdminStub &, plix_vq_cmd *a);
};

class InOrderAfterFatal : public testing::TestWithParam<in_order_case> {};

TEST_P(InOrderAfterFatal, CompletedOnesGoOut)
{
	const in_order_case &c = GetParam();
	Seen seen;
	seen.complete_now = false;
	AdminStub s(16, 19, record, &seen);
	/* A at 0 (six descriptors, four in the message), B at 6, C at 8. */
	chain(s, 0, {{24, false}, {4, false}, {4, false}, {4, false}, {4, false}, {8, true}});
	c.before(s);
	s.message(0, 4);
	chain(s, 6, {{24, false}, {8, true}});
	s.message(6, 2);
	chain(s, 8, {{24, false}, {8, true}});
	s.message(8, 2);
	if (c.fetched) {
		/* A's fetch is the first transfer posted: B's and C's run first. */
		ASSERT_EQ(s.pending(), 3u);
		s.run(1);
		s.run(1);
		ASSERT_EQ(seen.calls, 2);
	} else {
		s.progress();
		ASSERT_EQ(seen.calls, 3);
	}
	auto by_head = [&](uint16_t head) -> plix_vq_cmd * {
		for (plix_vq_cmd *cmd : seen.cmds)
			if (cmd->id == head)
				return cmd;
		return nullptr;
	};
	plix_vq_cmd *a = by_head(0);
	ASSERT_EQ(a == nullptr, c.fetched);
	plix_admin_cmd_complete(by_head(8), 0); /* C */
	plix_admin_cmd_complete(by_head(6), 0); /* B */
	EXPECT_TRUE(s.sent.empty()) << "held behind A";
	c.make_fatal(s, a);
	s.progress();
	ASSERT_EQ(s.sent.size(), 2u);
	EXPECT_EQ(s.sent[0].id, 6u);
	EXPECT_EQ(s.sent[1].id, 8u);
	EXPECT_EQ(fatal_heads(s), std::vector<uint16_t>{0});
	EXPECT_EQ(free_descs(s), 16u);
	/* Nothing goes out twice, and the queue goes on. */
	chain(s, 10, {{24, false}, {8, true}});
	s.message(10, 2);
	s.progress();
	ASSERT_EQ(seen.calls, c.fetched ? 3 : 4);
	plix_admin_cmd_complete(seen.cmds.back(), 0);
	ASSERT_EQ(s.sent.size(), 3u);
	EXPECT_EQ(s.sent[2].id, 10u);
}

void nothing(AdminStub &) {}

INSTANTIATE_TEST_SUITE_P(
	Table, InOrderAfterFatal,
	testing::Values(
		in_order_case{"failed_fetch", true, nothing, [](AdminStub &s, plix_vq_cmd *) { s.run(0, 10); }},
		in_order_case{"malformed_chain", true,
			      [](AdminStub &s) {
				      s.put_desc(4, kGuestBase + 0x1000, 4, PLIX_VRING_DESC_F_NEXT, 300);
			      },
			      [](AdminStub &s, plix_vq_cmd *) { s.run(0); }},
		in_order_case{"status_write_fails", false, nothing,
			      [](AdminStub &s, plix_vq_cmd *a) {
				      s.fail_write_short_once = s.write_shorts;
				      plix_admin_cmd_complete(a, 0);
			      }},
		in_order_case{"no_status_target", false,
			      [](AdminStub &s) { s.put_desc(5, kGuestBase + 0x1000, 4, 0, 0); },
			      [](AdminStub &, plix_vq_cmd *a) { plix_admin_cmd_complete(a, 0); }},
		in_order_case{"owners_call", false, nothing, [](AdminStub &, plix_vq_cmd *a) { plix_vq_cmd_fatal(a); }},
		in_order_case{"completion_not_sent", false, nothing,
			      [](AdminStub &s, plix_vq_cmd *a) {
				      s.fail_send_once = s.sends;
				      plix_admin_cmd_complete(a, 0);
			      }}),
	[](const testing::TestParamInfo<in_order_case> &i) { return std::string(i.param.name); });

// A queue of any size, odd ones included (the layouts' block is allocated
// in a size the allocator accepts).
TEST(VqEngine, OddQueueSize)
{
	Seen seen;
	AdminStub s(5, 19, record, &seen);
	ASSERT_TRUE(s.ok);
	chain(s, 0, {{24, false}, {8, true}});
	s.message(0, 2);
	s.progress();
	ASSERT_EQ(s.sent.size(), 1u);
}

} // namespace
