// The simulator's Ethernet-frame virtio queues: what they make of a host
// driver's split-ring descriptor chain and the bytes it names. The input is
// one byte of settings (ring size 2^(b & 7), receive chain when bit 3, the
// object's checksum and segmentation offloads in bits 4 to 6), the head
// index, a descriptor table of that size and the guest memory the
// descriptors point into (addresses are offsets there). The chain is walked
// as the engine walks it; a transmit chain's bytes are gathered and its
// virtio-net header applied (checksum, TCP segmentation); the packet and
// every frame that would leave go through the receive checksum check. Aborts
// when a walk passes the ring's size or a frame leaves longer than the wire
// carries, or a TCP segment leaves with a checksum that does not hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engines/virtio_net.h"

namespace {

using namespace qorsim::vnet;

class Sink : public FrameSink {
public:
	bool segmenting = false;
	void emit(const uint8_t *frame, size_t len) override
	{
		if (len > kFrameMax)
			abort();
		/* A segment's IP and TCP checksums were made anew: they hold. */
		if (segmenting && !rx_csum_valid(frame, len))
			abort();
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const uint8_t settings = data[0];
	const uint16_t ring = uint16_t(1u << (settings & 7));
	const bool receive = settings & 8;
	const TxOffloads off{(settings & 16) != 0, (settings & 32) != 0, (settings & 64) != 0};
	const uint16_t head = data[1];
	data += 2;
	size -= 2;
	const size_t table = size_t(ring) * sizeof(Desc) < size ? size_t(ring) * sizeof(Desc) : size;
	const uint8_t *descs = data, *mem = data + table;
	const size_t mem_len = size - table;

	auto read = [&](uint16_t idx, Desc &d) {
		if ((size_t(idx) + 1) * sizeof(Desc) > table)
			return false;
		memcpy(&d, descs + size_t(idx) * sizeof(Desc), sizeof(d));
		return true;
	};
	std::vector<Desc> chain;
	uint64_t total = 0;
	const ChainError e = walk_split_chain(head, ring, receive, receive ? UINT64_MAX : kTxChainMax, read, chain, total);
	if (chain.size() > ring)
		abort();
	if (e != ChainError::None || receive || total < sizeof(NetHdr))
		return 0;
	std::vector<uint8_t> bytes;
	bytes.reserve(total);
	for (const Desc &d : chain) {
		if (d.addr > mem_len || d.len > mem_len - d.addr)
			return 0; /* a buffer outside guest memory: the queue goes to ERR */
		bytes.insert(bytes.end(), mem + d.addr, mem + d.addr + d.len);
	}
	NetHdr h;
	memcpy(&h, bytes.data(), sizeof(h));
	Sink sink;
	sink.segmenting = (h.gso_type & ~kGsoEcn) != kGsoNone;
	std::vector<uint8_t> scratch;
	(void)rx_csum_valid(bytes.data() + sizeof(h), bytes.size() - sizeof(h));
	(void)tx_frames(h, bytes.data() + sizeof(h), bytes.size() - sizeof(h), off, sink, scratch);
	return 0;
}
