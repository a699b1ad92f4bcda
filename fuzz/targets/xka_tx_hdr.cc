// The accelerator's transmit handler's reading of what the guest wrote: the
// virtio-net header and the headers of a segmented packet. The input: 8
// header bytes, 2 bytes of packet length, 1 byte of the `hdr_len` feature,
// then the packet's first buffer (exactly as long as the rest of the input,
// so a read past it is caught). Aborts when an accepted segmentation request
// is one the SQ does not carry, or an accepted header length is 0 or passes
// the packet or the inline limit.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "xka_app_tx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 11)
		return 0;
	const zarnik_xka_tx_hdr h = zarnik_xka_tx_hdr_read(data);
	const uint32_t pkt_len = uint32_t(data[8] | data[9] << 8);
	const bool given = data[10] & 1;
	std::vector<uint8_t> first(data + 11, data + size);
	const uint32_t first_len = uint32_t(first.size());
	if (!zarnik_xka_tx_gso_valid(&h))
		return 0;
	if ((h.gso_type & 0x7f) == 2 || h.gso_size < ZARNIK_XKA_TX_GSO_SIZE_MIN || h.gso_size > ZARNIK_XKA_TX_GSO_SIZE_MAX)
		abort();
	uint32_t len = 0;
	const int r = given ? zarnik_xka_tx_hdr_len_given(&h, pkt_len, &len)
			    : zarnik_xka_tx_hdr_len_parse(first.data(), first_len, pkt_len, h.gso_type, &len);
	if (r != ZARNIK_XKA_TX_HDR_OK)
		return 0;
	if (len == 0 || len > pkt_len || len > ZARNIK_XKA_TX_HDR_MAX)
		abort();
	return 0;
}
