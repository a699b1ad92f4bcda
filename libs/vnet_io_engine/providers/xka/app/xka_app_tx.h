/* The transmit side's reading of what the guest wrote: the virtio-net
 * header's segmentation request and the length of a packet's headers. Pure
 * functions on bytes already copied from the guest, so that every bound is
 * checked in one place (and fuzzed). */
#ifndef ZARNIK_XKA_APP_TX_H
#define ZARNIK_XKA_APP_TX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The first 8 bytes of the guest's virtio-net header. */
struct zarnik_xka_tx_hdr {
	uint8_t flags; /* bit 0 NEEDS_CSUM */
	uint8_t gso_type;
	uint16_t hdr_len;
	uint16_t gso_size;
};

#define ZARNIK_XKA_TX_NEEDS_CSUM 1u
/* The longest header a segmentation request may name (inline in the SQ). */
#define ZARNIK_XKA_TX_HDR_MAX 256u
#define ZARNIK_XKA_TX_GSO_SIZE_MIN 128u
#define ZARNIK_XKA_TX_GSO_SIZE_MAX 9599u

/* The header from its 8 little-endian bytes. */
struct zarnik_xka_tx_hdr zarnik_xka_tx_hdr_read(const volatile uint8_t *p);

/* 1 when the segmentation request is one the SQ carries: a type of 1, 3, 4
 * or 5 (the ECN bit aside) and a segment size of 128 to 9599. */
int zarnik_xka_tx_gso_valid(const struct zarnik_xka_tx_hdr *h);

enum zarnik_xka_tx_hdr_err {
	ZARNIK_XKA_TX_HDR_OK = 0,
	ZARNIK_XKA_TX_HDR_BAD = -1, /* a length the packet does not hold */
};

/* The length of a segmented packet's headers, parsed from its first
 * `first_len` bytes (`first` points at them): Ethernet with up to two
 * 0x8100 tags, IPv6 (40 bytes) or IPv4 (its IHL), then TCP (its data
 * offset, within the first bytes) for types 1 and 4 or UDP (8 bytes) for 3
 * and 5. The result is at most `pkt_len` and ZARNIK_XKA_TX_HDR_MAX, else
 * ZARNIK_XKA_TX_HDR_BAD. */
int zarnik_xka_tx_hdr_len_parse(const volatile uint8_t *first, uint32_t first_len, uint32_t pkt_len,
				uint8_t gso_type, uint32_t *out);

/* The guest's own header length (the `hdr_len` feature), checked against
 * the packet and the inline limit. */
int zarnik_xka_tx_hdr_len_given(const struct zarnik_xka_tx_hdr *h, uint32_t pkt_len, uint32_t *out);

#ifdef __cplusplus
}
#endif

#endif
