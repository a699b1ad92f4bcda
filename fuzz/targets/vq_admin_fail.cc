// Guest chains into the virtqueue command engine and the admin-queue layer
// where things fail: the same receive callback as the `vq_admin` target, on
// the tests' DMA engine (libemu/tests/vq_stub.h) with the ring size and the
// descriptor limit from the input, posts and completion messages refused on
// demand, transfers run out of order or completed with an error, and
// commands completed in any order, also without DNR. After every step it
// aborts when more completions went out than messages came in, when the
// descriptor records free, held by commands in flight and held by fatal
// commands no longer add up to the pool, or when a fatal command with no
// transfer in flight still holds records (the pool drains).
//
// Input: byte 0 bit 0 version 1.3, bit 1 commands completed at once; byte 1
// the ring size (1 << (byte % 7)); byte 2 the descriptor limit (1 + byte %
// 8); bytes 3-6 the first failing read post, data write post, completion
// message and inline write (0xff: none; the read and write posts fail from
// that one on, the others only that one); then 1024 bytes of guest memory
// from offset 0 (the descriptor table at its start); then actions: 'm' + u16
// length + bytes: a tunnel message; 'p': run the posted transfers; 'r' + u8
// index + u8 status: run that posted transfer alone (with that error when
// non-zero); 'c' / 'C' / 'n' + u8 qualifier: complete the oldest / newest
// kept command, or the oldest without DNR.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "vq_admin_kept.h"

namespace {

size_t descs_of(const plix_vq_cmd_list &list)
{
	size_t n = 0;
	plix_vq_cmd *c;
	TAILQ_FOREACH(c, &list, entry)
	{
		plix_vq_cmd_desc *d;
		TAILQ_FOREACH(d, &c->descs, entry)
		n++;
	}
	return n;
}

void check(plix_test::AdminStub &s, size_t messages)
{
	if (s.sent.size() > messages)
		abort(); /* a chain completed twice */
	const plix_vq *vq = s.vq();
	size_t free_descs = 0;
	plix_vq_cmd_desc *d;
	TAILQ_FOREACH(d, &vq->desc_pool.free_descs, entry)
	free_descs++;
	if (free_descs + descs_of(vq->inflight_cmds) + descs_of(vq->fatal_cmds) != vq->size)
		abort(); /* records lost, or given back twice */
	/* A fatal command keeps its records only while a transfer of its is
	 * in flight: otherwise they are gone for good. */
	plix_vq_cmd *c;
	TAILQ_FOREACH(c, &vq->fatal_cmds, entry)
	if (!TAILQ_EMPTY(&c->descs) && c->dma_comp.count <= 0)
		abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	constexpr size_t kHead = 7, kMem = 1024;
	if (size < kHead)
		return 0;
	Kept kept;
	kept.complete_now = (data[0] & 2) != 0;
	const size_t ring = size_t(1) << (data[1] % 7);
	plix_test::AdminStub s(ring, (data[0] & 1) ? 19 : 18, kept_process, &kept, 4096, uint16_t(1 + data[2] % 8));
	if (!s.ok)
		return 0;
	auto chosen = [](uint8_t b) { return b == 0xff ? -1 : int(b); };
	s.fail_read_from = chosen(data[3]);
	s.fail_write_from = chosen(data[4]);
	s.fail_send_once = chosen(data[5]);
	s.fail_write_short_once = chosen(data[6]);
	size_t at = kHead;
	const size_t mem = size - at < kMem ? size - at : kMem;
	memcpy(s.guest.data(), data + at, mem);
	at += mem;
	size_t messages = 0;
	for (int steps = 0; at < size && steps < 256; steps++) {
		const uint8_t op = data[at++];
		if (op == 'm' && at + 2 <= size) {
			uint16_t len = 0;
			memcpy(&len, data + at, 2);
			at += 2;
			if (len > size - at)
				len = uint16_t(size - at);
			s.raw(data + at, len);
			messages++;
			at += len;
		} else if (op == 'p') {
			s.progress();
		} else if (op == 'r' && at + 2 <= size) {
			s.run(data[at], data[at + 1]);
			at += 2;
		} else if ((op == 'c' || op == 'C' || op == 'n') && at < size) {
			const uint8_t q = data[at++];
			if (kept.cmds.empty())
				continue;
			plix_vq_cmd *cmd = op == 'C' ? kept.cmds.back() : kept.cmds.front();
			if (op == 'C')
				kept.cmds.pop_back();
			else
				kept.cmds.pop_front();
			if (op == 'n')
				plix_admin_cmd_complete_no_dnr(cmd, q);
			else
				plix_admin_cmd_complete(cmd, q);
		}
		check(s, messages);
	}
	s.progress();
	check(s, messages);
	/* Whatever is still kept is abandoned with the queue. */
	return 0;
}
