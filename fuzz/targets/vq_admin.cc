// Tunnel messages and guest chains into the virtqueue command engine and the
// admin-queue layer: the chain walker (message bounds, next indexes, loops,
// descriptor fetches) and the admin parser (header, input and output
// lengths, status writes of both versions), over the DMA engine of the
// library's tests (libemu/tests/vq_stub.h).
//
// Input: byte 0 picks the version (bit 0: 1.3) and whether commands are
// completed at once (bit 1); the next 1024 bytes are guest memory from
// offset 0 (the descriptor table at its start, buffers behind it); the rest
// is a list of actions: 'm' + u16 length + bytes: a tunnel message; 'p': run
// the posted transfers; 'c' + u8 qualifier: complete the oldest command the
// process function kept.
#include <cstdint>
#include <cstring>
#include <deque>

#include "vq_admin_kept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	Kept kept;
	kept.complete_now = (data[0] & 2) != 0;
	plix_test::AdminStub s(16, (data[0] & 1) ? 19 : 18, kept_process, &kept, 4096);
	if (!s.ok)
		return 0;
	size_t at = 1;
	const size_t mem = size - at < 1024 ? size - at : 1024;
	memcpy(s.guest.data(), data + at, mem);
	at += mem;
	for (int steps = 0; at < size && steps < 256; steps++) {
		const uint8_t op = data[at++];
		if (op == 'm' && at + 2 <= size) {
			uint16_t len = 0;
			memcpy(&len, data + at, 2);
			at += 2;
			if (len > size - at)
				len = uint16_t(size - at);
			s.raw(data + at, len);
			at += len;
		} else if (op == 'p') {
			s.progress();
		} else if (op == 'c' && at < size) {
			const uint8_t q = data[at++];
			if (!kept.cmds.empty()) {
				plix_vq_cmd *cmd = kept.cmds.front();
				kept.cmds.pop_front();
				plix_admin_cmd_complete(cmd, q);
			}
		}
	}
	s.progress();
	/* Whatever is still kept is abandoned with the queue. */
	return 0;
}
