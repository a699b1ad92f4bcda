// Crossing keys and indirect (KLM) keys.
#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>
#include <fwif/cmd.h>
#include <fwif/mkey.h>
#include <fwif/opcodes.h>
#include <qor5/qor5dv.h>

#include "plix/plix_device.h"
#include "plix/plix_log.h"
#include "plix/plix_mkey.h"
#include "plix_internal.h"

namespace {

namespace mkc = fwif::mkey;

// Builds CREATE_MKEY commands field by field, sends them as devx objects on the protection
// domain's context and returns the key number in a small heap struct that the caller owns. Both
// creators check their arguments, hold the struct in a c_ptr, look up the PD number, fill a zeroed
// input and give up ownership with release() only once the key exists. A cross key for a tunnelled
// device sends no command and reuses the device's own key. Failures return null, and the destroy
// functions accept null.
constexpr size_t CREATE_MKEY_IN_LEN = mkc::CREATE_IN_LEN;
constexpr size_t CREATE_MKEY_OUT_LEN = mkc::CREATE_OUT_LEN;
constexpr size_t KLM_LEN = mkc::KLM_LEN;

constexpr uint32_t NO_QP = 0xffffff;
constexpr uint32_t KLM_LIST_CAPACITY = 128; // octwords the key can hold
constexpr uint32_t BSF_OCTWORDS = 4;
// Larger log_entity_size values are refused with EINVAL before anything is allocated.
constexpr unsigned MAX_LOG_ENTITY = 31;

void set_opcode(void *in)
{
	fwif::put(in, fwif::hdr::OPCODE, fwif::op::CREATE_MKEY);
}

// The key of a successful CREATE_MKEY: its index (the low 24 bits of the
// output's third word) and the variant byte.
uint32_t key_from_output(const uint8_t *out)
{
	// The index moves up one byte to make room for the variant: index 0x1234 gives 0x123400 |
	// PLIX_MKEY_VARIANT. The variant must match the one the creators write to MKEY_7_0.
	return static_cast<uint32_t>(fwif::get(out, mkc::INDEX)) << 8 | PLIX_MKEY_VARIANT;
}

// Creates the key object; logs the uniform warning on failure.
qor5dv_devx_obj *create_key(ibv_pd *pd, const void *in, size_t inlen, uint8_t *out)
{
	/* A refusal the transport did not report makes the object unusable. */
	return fwif::obj_create(pd->context, in, inlen, out, CREATE_MKEY_OUT_LEN, fwif::CreatePolicy{true, false});
}

// Null counts as success because a cross key taken from a tunnel has no firmware object behind it.
int destroy_key(qor5dv_devx_obj *obj)
{
	if (!obj)
		return 0;
	return fwif::obj_destroy(obj, fwif::kTransport);
}

} // namespace

extern "C" {

// Gathers the attributes from an opened device and leaves the work and the check of pd to
// plix_create_cross_mkey_by_attr.
struct plix_cross_mkey *plix_create_cross_mkey(struct ibv_pd *pd, struct plix_device *target)
{
	if (!target) {
		errno = EINVAL;
		return nullptr;
	}
	plix_cross_mkey_attr attr = {};
	attr.vtunnel = target->mdev.vtunnel;
	attr.dma_rkey = target->dma_rkey;
	// A device without a PCI function gets -1, which the range check refuses later unless the
	// device is tunnelled, where vhca_id is not looked at.
	attr.vhca_id = target->pci ? plix_get_vhca_id(target) : -1;
	attr.crossed_vhca_mkey = target->crossed_vhca_mkey;
	return plix_create_cross_mkey_by_attr(pd, &attr);
}

struct plix_cross_mkey *plix_create_cross_mkey_by_attr(struct ibv_pd *pd, const struct plix_cross_mkey_attr *attr)
{
	if (!pd || !attr) {
		errno = EINVAL;
		return nullptr;
	}
	plix::c_ptr<plix_cross_mkey> key(static_cast<plix_cross_mkey *>(plix_calloc(1, sizeof(plix_cross_mkey))));
	if (!key) {
		PLIX_LOG_ERR("failed to alloc cross_mkey for pd: 0x%x\n, err: %m\n\n", pd->handle);
		return nullptr;
	}
	key->pd = pd;

	// The tunnel case comes before the vhca_id check, since it needs no id. devx_obj stays null
	// from the zeroed allocation.
	if (attr->vtunnel) {
		/* The device's own key, obtained through its tunnel when it was opened. */
		if (!attr->dma_rkey) {
			PLIX_LOG_ERR("Failed to create cross mkey: the device behind vhca tunnel has no dma key");
			errno = EINVAL;
			return nullptr;
		}
		key->mkey = attr->dma_rkey;
		return key.release();
	}
	// The id must fit the 16 bits it is cast to below: 65535 passes, while -1 and 65536 are
	// refused.
	if (attr->vhca_id < 0 || attr->vhca_id > 0xffff) {
		PLIX_LOG_ERR("Failed to create cross mkey: vhca_id(%d) is incorrect", attr->vhca_id);
		errno = EINVAL;
		return nullptr;
	}

	uint32_t pdn = 0;
	if (plix_get_pd_id(pd, &pdn))
		pdn = 0; /* the firmware refuses the key then */
	uint8_t in[CREATE_MKEY_IN_LEN] = {};
	uint8_t out[CREATE_MKEY_OUT_LEN] = {};
	set_opcode(in);
	// The access mode is split over two fields, bits 4 to 2 here and bits 1 to 0 below. A mode of
	// 6 would go in as 1 and 2.
	fwif::put(in, mkc::ACCESS_MODE_4_2, mkc::ACCESS_MODE_CROSSING >> 2);
	fwif::put(in, mkc::ACCESS_MODE_1_0, mkc::ACCESS_MODE_CROSSING & 3);
	fwif::put(in, mkc::A, 1);
	fwif::put(in, mkc::RW, 1);
	fwif::put(in, mkc::RR, 1);
	fwif::put(in, mkc::LW, 1);
	fwif::put(in, mkc::LR, 1);
	fwif::put(in, mkc::QPN, NO_QP);
	fwif::put(in, mkc::MKEY_7_0, PLIX_MKEY_VARIANT);
	fwif::put(in, mkc::LENGTH64, 1);
	fwif::put(in, mkc::PD, pdn);
	fwif::put(in, mkc::CROSSING_TARGET_VHCA_ID, static_cast<uint16_t>(attr->vhca_id));
	// This field carries the target's key here; the indirect key uses the same field for its list
	// capacity.
	fwif::put(in, mkc::TRANSLATIONS_OCTWORD_SIZE_CROSSING_TARGET_MKEY, attr->crossed_vhca_mkey);

	key->devx_obj = create_key(pd, in, sizeof(in), out);
	if (!key->devx_obj)
		return nullptr;
	key->mkey = key_from_output(out);
	return key.release();
}

// The struct is freed even when destroying the firmware object fails, so the pointer must not be
// used again whatever the result.
int plix_destroy_cross_mkey(struct plix_cross_mkey *mkey)
{
	if (!mkey)
		return 0;
	int ret = destroy_key(mkey->devx_obj);
	free(mkey);
	return ret;
}

struct plix_indirect_mkey *plix_create_indirect_mkey(struct ibv_pd *pd, const struct qor5_devx_mkey_attr *attr)
{
	// An empty list may come with a null array; a non-empty one needs the array.
	if (!pd || !attr || attr->klm_num < 0 || (attr->klm_num && !attr->klm_array) ||
	    attr->log_entity_size > MAX_LOG_ENTITY) {
		errno = EINVAL;
		return nullptr;
	}
	plix::c_ptr<plix_indirect_mkey> key(
		static_cast<plix_indirect_mkey *>(plix_calloc(1, sizeof(plix_indirect_mkey))));
	if (!key) {
		PLIX_LOG_ERR("failed to alloc cross_mkey\n\n");
		return nullptr;
	}
	/* The list goes in whole groups of four entries, the rest zero. */
	const size_t n = static_cast<size_t>(attr->klm_num);
	// Rounds up to a multiple of four: 5 entries take 8 slots, 4 take 4 and 0 take none.
	const size_t padded = (n + 3) & ~static_cast<size_t>(3);
	const size_t inlen = CREATE_MKEY_IN_LEN + KLM_LEN * padded;
	plix::c_ptr<uint8_t> in(static_cast<uint8_t *>(plix_calloc(1, inlen)));
	if (!in) {
		errno = ENOMEM;
		return nullptr;
	}
	uint8_t out[CREATE_MKEY_OUT_LEN] = {};
	uint8_t *p = in.get();
	for (size_t i = 0; i < n; i++) {
		uint8_t *e = p + CREATE_MKEY_IN_LEN + i * KLM_LEN;
		const qor5_klm &klm = attr->klm_array[i];
		fwif::put(e, mkc::klm::BYTE_COUNT, klm.byte_count);
		fwif::put(e, mkc::klm::MKEY, klm.mkey);
		fwif::put(e, mkc::klm::ADDRESS, klm.address);
	}

	uint32_t pdn = 0;
	if (plix_get_pd_id(pd, &pdn))
		pdn = 0;
	set_opcode(p);
	if (n == 0)
		fwif::put(p, mkc::FREE, 1);
	// A non-zero log_entity_size selects entries of one fixed size, so 12 means 4096 bytes each;
	// zero selects entries with byte counts of their own.
	fwif::put(p, mkc::ACCESS_MODE_1_0, attr->log_entity_size ? mkc::ACCESS_MODE_KSM : mkc::ACCESS_MODE_KLM);
	fwif::put(p, mkc::RELAXED_ORDERING_WRITE, attr->relaxed_ordering_write);
	fwif::put(p, mkc::UMR_EN, 1);
	fwif::put(p, mkc::RW, 1);
	fwif::put(p, mkc::RR, 1);
	fwif::put(p, mkc::LW, 1);
	fwif::put(p, mkc::LR, 1);
	fwif::put(p, mkc::QPN, NO_QP);
	fwif::put(p, mkc::MKEY_7_0, PLIX_MKEY_VARIANT);
	if (attr->bsf_en) {
		fwif::put(p, mkc::BSF_EN, 1);
		fwif::put(p, mkc::BSF_OCTWORD_SIZE, BSF_OCTWORDS);
	}
	fwif::put(p, mkc::PD, pdn);
	fwif::put(p, mkc::START_ADDR, attr->addr);
	fwif::put(p, mkc::LEN, attr->size);
	fwif::put(p, mkc::TRANSLATIONS_OCTWORD_SIZE_CROSSING_TARGET_MKEY, KLM_LIST_CAPACITY);
	fwif::put(p, mkc::RELAXED_ORDERING_READ, attr->relaxed_ordering_read);
	fwif::put(p, mkc::LOG_PAGE_SIZE, attr->log_entity_size);
	if (attr->crypto_en)
		fwif::put(p, mkc::CRYPTO_EN, 1);
	// Counts the real entries without the padding: with 5 entries the capacity above is still 128
	// and this is 5.
	fwif::put(p, mkc::TRANSLATIONS_OCTWORD_ACTUAL_SIZE, n);

	key->devx_obj = create_key(pd, p, inlen, out);
	if (!key->devx_obj) {
		// Logging may change errno, so it is saved and put back for the caller.
		const int err = errno;
		PLIX_LOG_ERR("Failed to create mkey, errno:%d\n\n", err);
		errno = err;
		return nullptr;
	}
	key->mkey = key_from_output(out);
	return key.release();
}

int plix_destroy_indirect_mkey(struct plix_indirect_mkey *mkey)
{
	if (!mkey)
		return 0;
	int ret = destroy_key(mkey->devx_obj);
	free(mkey);
	return ret;
}

} // extern "C"
