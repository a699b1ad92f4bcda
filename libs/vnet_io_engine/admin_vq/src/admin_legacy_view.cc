// The legacy register block of a VF over its register copy.
#include "admin_legacy_view.h"

#include <cstring>

namespace zarnik::admin {

namespace {

// Translates between a VF's register copy and the legacy virtio block, addressed by byte offset.
// Nothing here reaches the device: the caller queries the copy first, and passes a write's mask on
// to the modify call afterwards. A write takes two steps, lr_write_plan_get for the fields, width
// and reset request, then lr_write_apply for the value. This constant, virtio's "no vector" value,
// also decides whether MSI-X is on and thereby where the device configuration starts.
constexpr uint16_t NO_VECTOR = 0xFFFF;

uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const uint8_t *p)
{
	return uint16_t(p[0] | p[1] << 8);
}

size_t put(uint8_t *out, uint64_t v, size_t n)
{
	for (size_t i = 0; i < n; i++)
		out[i] = uint8_t(v >> (8 * i));
	return n;
}

uint64_t page_up(uint64_t v)
{
	// Works because LR_PAGE is a power of two: 8192 stays 8192, 8193 becomes 12288.
	return (v + LR_PAGE - 1) & ~(LR_PAGE - 1);
}

} // namespace

bool lr_msix_on(const plix_virtio_net_device_attr &a)
{
	return a.vattr.msix_config != NO_VECTOR;
}

unsigned lr_config_base(const plix_virtio_net_device_attr &a)
{
	return lr_msix_on(a) ? LR_CONFIG_MSIX_ON : LR_CONFIG_MSIX_OFF;
}

void lr_config_image(const plix_virtio_net_device_attr &a, uint8_t img[LR_CONFIG_LEN])
{
	memset(img, 0, LR_CONFIG_LEN);
	// The MAC sits in the low 48 bits: 0x112233445566 gives 0x11 first and 0x66 last.
	for (int i = 0; i < 6; i++)
		img[i] = uint8_t(a.mac >> (8 * (5 - i)));
	put(img + 6, a.status, 2);
	put(img + 8, a.max_queue_pairs, 2);
	put(img + 10, a.mtu, 2);
}

const plix_virtio_queue_attr *lr_selected_queue(const plix_virtio_net_device_attr &a)
{
	/* The guest chooses queue_select: only queues the copy holds exist. */
	if (!a.q_attrs || a.vattr.queue_select >= a.queues)
		return nullptr;
	return &a.q_attrs[a.vattr.queue_select].vattr;
}

plix_virtio_queue_attr *lr_selected_queue(plix_virtio_net_device_attr &a)
{
	// Casting const away is allowed because the caller's object came in non-const; both overloads
	// thus share one bounds check.
	return const_cast<plix_virtio_queue_attr *>(lr_selected_queue(static_cast<const plix_virtio_net_device_attr &>(a)));
}

size_t lr_read(const plix_virtio_net_device_attr &a, unsigned off, uint8_t out[LR_READ_MAX])
{
	const plix_virtio_queue_attr *q = lr_selected_queue(a);
	const bool msix = lr_msix_on(a);

	switch (off) {
	case LR_DEVICE_FEATURES:
		return put(out, a.vattr.device_feature & 0xFFFFFFFFULL, 4);
	case LR_DRIVER_FEATURES:
		return put(out, a.vattr.driver_feature & 0xFFFFFFFFULL, 4);
	case LR_QUEUE_ADDRESS:
		// The legacy register holds a page number, not an address: a desc of 0x12345000 reads as
		// 0x12345.
		return put(out, q ? (q->desc / LR_PAGE) & 0xFFFFFFFFULL : 0, 4);
	case LR_QUEUE_SIZE:
		return put(out, q ? q->size : 0, 2);
	case LR_QUEUE_SELECT:
		return put(out, a.vattr.queue_select, 2);
	case LR_DEVICE_STATUS:
		// The legacy interface has no FEATURES_OK bit, so a legacy driver is not shown it.
		return put(out, a.vattr.status & ~PLIX_VIRTIO_DEVICE_S_FEATURES_OK, 1);
	case LR_CONFIG_VECTOR:
		if (msix)
			return put(out, a.vattr.msix_config, 2);
		// With MSI-X off the configuration starts at 20, so this offset goes on below and reads
		// the first MAC byte.
		break;
	case LR_QUEUE_VECTOR:
		if (msix)
			return put(out, q ? q->msix_vector : NO_VECTOR, 2);
		break;
	default:
		break;
	}
	const unsigned base = lr_config_base(a);
	if (off < base)
		return 0; /* notify, ISR and the bytes inside wider registers */
	if (off - base >= LR_CONFIG_LEN)
		return 0;
	uint8_t img[LR_CONFIG_LEN];
	lr_config_image(a, img);
	// Configuration reads give one byte each: with MSI-X on, offset 30 is image byte 6, the low
	// byte of status.
	out[0] = img[off - base];
	return 1;
}

lr_write_plan lr_write_plan_get(const plix_virtio_net_device_attr &a, unsigned off, const uint8_t *data)
{
	constexpr uint64_t DEV = PLIX_VIRTIO_MOD_ALL_DEV_FIELD;
	constexpr uint64_t QUEUES = PLIX_VIRTIO_MOD_ALL_DEV_FIELD | PLIX_VIRTIO_MOD_ALL_QUEUE_CFG;
	lr_write_plan p;

	switch (off) {
	case LR_DRIVER_FEATURES:
		p.mask = DEV;
		p.width = 4;
		break;
	case LR_QUEUE_ADDRESS:
		/* A queue the copy does not hold is not written. */
		p.mask = lr_selected_queue(a) ? QUEUES : 0;
		p.width = 4;
		break;
	case LR_QUEUE_SELECT:
		p.mask = QUEUES;
		p.width = 2;
		break;
	case LR_DEVICE_STATUS:
		p.mask = DEV;
		p.width = 1;
		// Writing status 0 is how a virtio driver asks for a reset.
		if (data[0] == 0)
			p.reset = lr_reset_step::set;
		break;
	// Taken as the vector also while MSI-X is off, since writing a vector here is what turns it
	// on.
	case LR_CONFIG_VECTOR:
		p.mask = DEV;
		p.width = 2;
		if (le16(data) == NO_VECTOR)
			p.reset = lr_reset_step::clear;
		break;
	case LR_QUEUE_VECTOR:
		p.mask = lr_selected_queue(a) ? QUEUES : 0;
		p.width = 2;
		break;
	default:
		break;
	}
	return p;
}

void lr_write_apply(plix_virtio_net_device_attr &a, unsigned off, const uint8_t *data)
{
	plix_virtio_queue_attr *q = lr_selected_queue(a);

	switch (off) {
	case LR_DRIVER_FEATURES:
		a.vattr.driver_feature = le32(data);
		break;
	case LR_QUEUE_ADDRESS:
		if (q) {
			q->enable = 1;
			// The one page number places all three rings. Page 0x10 with size 256 gives desc
			// 0x10000, driver 0x11000 after 256 descriptors of 16 bytes, and device 0x12000: the
			// driver ring's 2 * 256 + 6 bytes end at 0x11206, rounded up to a page. The size must
			// already be in the copy.
			q->desc = uint64_t(le32(data)) * LR_PAGE;
			q->driver = q->desc + 16ULL * q->size;
			q->device = page_up(q->driver + 2ULL * q->size + 6);
		}
		break;
	case LR_QUEUE_SELECT:
		a.vattr.queue_select = le16(data);
		break;
	case LR_DEVICE_STATUS:
		a.vattr.status = data[0];
		break;
	case LR_CONFIG_VECTOR:
		a.vattr.msix_config = le16(data);
		break;
	case LR_QUEUE_VECTOR:
		if (q)
			q->msix_vector = le16(data);
		break;
	default:
		break;
	}
}

} // namespace zarnik::admin
