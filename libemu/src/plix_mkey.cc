// Crossing keys and indirect (KLM) keys.
#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "plix/plix_device.h"
#include "plix/plix_log.h"
#include "plix/plix_mbox.h"
#include "plix/plix_mkey.h"
#include "plix_internal.h"

namespace {

constexpr uint16_t CMD_CREATE_MKEY = 0x200;
constexpr size_t CREATE_MKEY_IN_LEN = 272;
constexpr size_t CREATE_MKEY_OUT_LEN = 16;
constexpr size_t KLM_LEN = 16;

// Access modes of a key (access_mode_4_2 << 2 | access_mode_1_0).
constexpr unsigned ACCESS_MODE_KLM = 2;
constexpr unsigned ACCESS_MODE_KSM = 3; // KLM entries of a fixed size
constexpr unsigned ACCESS_MODE_CROSSING = 6;

// The key context in the CREATE_MKEY input (bit offsets within the input).
namespace mkc {
constexpr size_t free_ = 129;
constexpr size_t access_mode_4_2 = 131; // 3 bits
constexpr size_t relaxed_ordering_write = 141;
constexpr size_t umr_en = 144;
constexpr size_t a = 145;
constexpr size_t rw = 146;
constexpr size_t rr = 147;
constexpr size_t lw = 148;
constexpr size_t lr = 149;
constexpr size_t access_mode_1_0 = 150; // 2 bits
constexpr size_t qpn = 160;             // 24 bits
constexpr size_t mkey_7_0 = 184;        // 8 bits
constexpr size_t length64 = 224;
constexpr size_t bsf_en = 225;
constexpr size_t pd = 232;                                             // 24 bits
constexpr size_t start_addr = 256;                                     // 64 bits
constexpr size_t len = 320;                                            // 64 bits
constexpr size_t bsf_octword_size = 384;                               // 32 bits
constexpr size_t crossing_target_vhca_id = 512;                        // 16 bits
constexpr size_t translations_octword_size_crossing_target_mkey = 544; // 32 bits
constexpr size_t relaxed_ordering_read = 601;
constexpr size_t log_page_size = 603; // 5 bits
constexpr size_t crypto_en = 611;     // 2 bits
constexpr size_t translations_octword_actual_size = 768; // 32 bits
} // namespace mkc

constexpr uint32_t NO_QP = 0xffffff;
constexpr uint32_t KLM_LIST_CAPACITY = 128; // octwords the key can hold
constexpr uint32_t BSF_OCTWORDS = 4;
constexpr unsigned MAX_LOG_ENTITY = 31;

void set(void *in, size_t off, unsigned width, uint64_t v)
{
	plix_mbox_set(in, off, width, v);
}

void set_opcode(void *in)
{
	set(in, 0, 16, CMD_CREATE_MKEY);
}

// The key of a successful CREATE_MKEY: its index (the low 24 bits of the
// output's third word) and the variant byte.
uint32_t key_from_output(const uint8_t *out)
{
	return static_cast<uint32_t>(plix_mbox_get(out, 72, 24)) << 8 | PLIX_MKEY_VARIANT;
}

// Creates the key object; logs the uniform warning on failure.
qor5dv_devx_obj *create_key(ibv_pd *pd, const void *in, size_t inlen, uint8_t *out)
{
	qor5dv_devx_obj *obj = qor5dv_devx_obj_create(pd->context, in, inlen, out, CREATE_MKEY_OUT_LEN);
	if (obj && out[0] != 0) {
		/* A refusal the transport did not report: the object is not usable. */
		qor5dv_devx_obj_destroy(obj);
		obj = nullptr;
		errno = EIO;
	}
	if (!obj) {
		const int err = errno;
		ZARNIK_DEVX_OBJ_CMD_WARN("create", in, out, 0);
		errno = err;
	}
	return obj;
}

int destroy_key(qor5dv_devx_obj *obj)
{
	if (!obj)
		return 0;
	int ret = qor5dv_devx_obj_destroy(obj);
	if (ret) {
		const int err = errno;
		ZARNIK_DEVX_OBJ_DESTROY_WARN(ret);
		errno = err;
	}
	return ret;
}

} // namespace

extern "C" {

struct plix_cross_mkey *plix_create_cross_mkey(struct ibv_pd *pd, struct plix_device *target)
{
	if (!target) {
		errno = EINVAL;
		return nullptr;
	}
	plix_cross_mkey_attr attr = {};
	attr.vtunnel = target->mdev.vtunnel;
	attr.dma_rkey = target->dma_rkey;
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
	set(in, mkc::access_mode_4_2, 3, ACCESS_MODE_CROSSING >> 2);
	set(in, mkc::access_mode_1_0, 2, ACCESS_MODE_CROSSING & 3);
	set(in, mkc::a, 1, 1);
	set(in, mkc::rw, 1, 1);
	set(in, mkc::rr, 1, 1);
	set(in, mkc::lw, 1, 1);
	set(in, mkc::lr, 1, 1);
	set(in, mkc::qpn, 24, NO_QP);
	set(in, mkc::mkey_7_0, 8, PLIX_MKEY_VARIANT);
	set(in, mkc::length64, 1, 1);
	set(in, mkc::pd, 24, pdn);
	set(in, mkc::crossing_target_vhca_id, 16, static_cast<uint16_t>(attr->vhca_id));
	set(in, mkc::translations_octword_size_crossing_target_mkey, 32, attr->crossed_vhca_mkey);

	key->devx_obj = create_key(pd, in, sizeof(in), out);
	if (!key->devx_obj)
		return nullptr;
	key->mkey = key_from_output(out);
	return key.release();
}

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
		set(e, 0, 32, klm.byte_count);
		set(e, 32, 32, klm.mkey);
		set(e, 64, 64, klm.address);
	}

	uint32_t pdn = 0;
	if (plix_get_pd_id(pd, &pdn))
		pdn = 0;
	set_opcode(p);
	if (n == 0)
		set(p, mkc::free_, 1, 1);
	set(p, mkc::access_mode_1_0, 2, attr->log_entity_size ? ACCESS_MODE_KSM : ACCESS_MODE_KLM);
	set(p, mkc::relaxed_ordering_write, 1, attr->relaxed_ordering_write);
	set(p, mkc::umr_en, 1, 1);
	set(p, mkc::rw, 1, 1);
	set(p, mkc::rr, 1, 1);
	set(p, mkc::lw, 1, 1);
	set(p, mkc::lr, 1, 1);
	set(p, mkc::qpn, 24, NO_QP);
	set(p, mkc::mkey_7_0, 8, PLIX_MKEY_VARIANT);
	if (attr->bsf_en) {
		set(p, mkc::bsf_en, 1, 1);
		set(p, mkc::bsf_octword_size, 32, BSF_OCTWORDS);
	}
	set(p, mkc::pd, 24, pdn);
	set(p, mkc::start_addr, 64, attr->addr);
	set(p, mkc::len, 64, attr->size);
	set(p, mkc::translations_octword_size_crossing_target_mkey, 32, KLM_LIST_CAPACITY);
	set(p, mkc::relaxed_ordering_read, 1, attr->relaxed_ordering_read);
	set(p, mkc::log_page_size, 5, attr->log_entity_size);
	if (attr->crypto_en)
		set(p, mkc::crypto_en, 2, 1);
	set(p, mkc::translations_octword_actual_size, 32, n);

	key->devx_obj = create_key(pd, p, inlen, out);
	if (!key->devx_obj) {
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
