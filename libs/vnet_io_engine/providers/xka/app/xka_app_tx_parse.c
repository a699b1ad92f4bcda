/* The transmit side's reading of guest bytes (xka_app_tx.h). */
#include "xka_app_tx.h"

struct zarnik_xka_tx_hdr zarnik_xka_tx_hdr_read(const volatile uint8_t *p)
{
	struct zarnik_xka_tx_hdr h;
	h.flags = p[0];
	h.gso_type = p[1];
	/* Built byte by byte, so neither the alignment of `p` nor the host's byte order matters. */
	h.hdr_len = (uint16_t)(p[2] | (uint16_t)p[3] << 8);
	h.gso_size = (uint16_t)(p[4] | (uint16_t)p[5] << 8);
	return h;
}

int zarnik_xka_tx_gso_valid(const struct zarnik_xka_tx_hdr *h)
{
	/* Clears bit 7, so 0x81 is judged as type 1; type 0 is refused. */
	const uint8_t type = (uint8_t)(h->gso_type & 0x7fu);
	if (type != 1 && type != 3 && type != 4 && type != 5)
		return 0;
	return h->gso_size >= ZARNIK_XKA_TX_GSO_SIZE_MIN && h->gso_size <= ZARNIK_XKA_TX_GSO_SIZE_MAX;
}

static uint16_t be16_at(const volatile uint8_t *p, uint32_t off)
{
	return (uint16_t)((uint16_t)p[off] << 8 | p[off + 1]);
}

static int hdr_len_fits(uint32_t len, uint32_t pkt_len, uint32_t *out)
{
	/* `*out` is written only on success; on failure the caller's value stays as it was. */
	if (len > pkt_len || len > ZARNIK_XKA_TX_HDR_MAX)
		return ZARNIK_XKA_TX_HDR_BAD;
	*out = len;
	return ZARNIK_XKA_TX_HDR_OK;
}

int zarnik_xka_tx_hdr_len_given(const struct zarnik_xka_tx_hdr *h, uint32_t pkt_len, uint32_t *out)
{
	if (h->hdr_len == 0)
		return ZARNIK_XKA_TX_HDR_BAD;
	return hdr_len_fits(h->hdr_len, pkt_len, out);
}

int zarnik_xka_tx_hdr_len_parse(const volatile uint8_t *first, uint32_t first_len, uint32_t pkt_len,
				uint8_t gso_type, uint32_t *out)
{
	/* The EtherType follows two 6-byte MAC addresses; each tag moves it by 4, to 16 and then 20. */
	uint32_t at = 12;
	uint16_t type = 0;
	/* Up to two tags. */
	for (int tags = 0;; tags++) {
		if (first_len < at + 2)
			return ZARNIK_XKA_TX_HDR_BAD;
		type = be16_at(first, at);
		/* A third tag also leaves the loop, with `type` still 0x8100, and the final else below
		   rejects it. */
		if (type != 0x8100 || tags == 2)
			break;
		at += 4;
	}
	uint32_t len = at + 2;
	if (type == 0x86dd) {
		len += 40;
	} else if (type == 0x0800) {
		if (first_len < len + 1)
			return ZARNIK_XKA_TX_HDR_BAD;
		/* IHL counts 4-byte words: 0x45 gives 5 * 4 = 20, the minimum. */
		const uint32_t ihl = (uint32_t)(first[len] & 0x0fu) * 4u;
		if (ihl < 20)
			return ZARNIK_XKA_TX_HDR_BAD;
		len += ihl;
	} else {
		return ZARNIK_XKA_TX_HDR_BAD;
	}
	const uint8_t l4 = (uint8_t)(gso_type & 0x7fu);
	if (l4 == 1 || l4 == 4) {
		/* The data offset must lie within the first buffer. */
		if (first_len < len + 13)
			return ZARNIK_XKA_TX_HDR_BAD;
		/* The high nibble counts 4-byte words: 0x80 gives 32, so untagged IPv4 totals 14 + 20 + 32
		   = 66. */
		const uint32_t doff = (uint32_t)(first[len + 12] >> 4) * 4u;
		if (doff < 20)
			return ZARNIK_XKA_TX_HDR_BAD;
		len += doff;
	} else if (l4 == 3 || l4 == 5) {
		len += 8;
	} else {
		return ZARNIK_XKA_TX_HDR_BAD;
	}
	/* At most 22 + 60 + 60 = 142 here, so only `pkt_len` can fail this check. */
	return hdr_len_fits(len, pkt_len, out);
}
