// TIRs: CREATE_TIR and MODIFY_TIR (the hash fields only).
#include <cstring>

#include <zarnik/zarnik_log.h>

#include <fwif/objects.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

namespace f = fwif::tir;

constexpr size_t kTirInLen = 272;
constexpr size_t kTirOutLen = 16;

// put_hash_fields() copies the key by its sizeof, so a longer array would run over the fields
// behind it in the mailbox.
static_assert(sizeof(vnet_tir_devx_attr::rx_hash_toeplitz_key) == 40);
static_assert(sizeof(vnet_rx_hash_field_select) == 4);

// Used by both create and modify, so the two inputs agree on where the hash settings lie. It
// writes just the outer-header selector and needs a mailbox of kTirInLen bytes.
void put_hash_fields(uint8_t *in, const vnet_tir_devx_attr *attr)
{
	put(in, f::HASH_SYMMETRIC, attr->rx_hash_symmetric);
	put(in, f::HASH_FN, attr->rx_hash_fn);
	// The key is a byte string, so it is copied in the caller's order with no big-endian
	// conversion. TOEPLITZ_KEY is a bit offset, hence the division by 8.
	memcpy(in + f::TOEPLITZ_KEY / 8, attr->rx_hash_toeplitz_key, sizeof(attr->rx_hash_toeplitz_key));
	put(in, f::SEL_OUTER_L3_PROT_TYPE, attr->rx_hash_field_selector_outer.l3_prot_type);
	put(in, f::SEL_OUTER_L4_PROT_TYPE, attr->rx_hash_field_selector_outer.l4_prot_type);
	put(in, f::SEL_OUTER_SELECTED_FIELDS, attr->rx_hash_field_selector_outer.selected_fields);
}

} // namespace

// Creates a TIR from all the attributes used here, hash settings included. The caller owns the
// returned object, and *tir_id, written only on success, is the number that qor_devx_tir_modify()
// takes as tirn.
extern "C" struct qor5dv_devx_obj *qor_devx_cmd_create_tir(struct ibv_context *ctx,
							   const struct vnet_tir_devx_attr *tir_attr,
							   uint32_t *tir_id)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to create TIR, ctx is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!tir_attr) {
		ZARNIK_LOG_ERR("Failed to create TIR, tir_attr is NULL");
		errno = EINVAL;
		return nullptr;
	}
	if (!tir_id) {
		ZARNIK_LOG_ERR("Failed to create TIR, tir_id is NULL");
		errno = EINVAL;
		return nullptr;
	}
	uint8_t in[kTirInLen] = {};
	uint8_t out[kTirOutLen] = {};
	put(in, hdr::OPCODE, op::CREATE_TIR);
	put(in, f::DISP_TYPE, tir_attr->disp_type);
	put(in, f::LRO_TIMEOUT, tir_attr->lro_timeout_period_usecs);
	// inline_rqn names a single RQ and indirect_table, below, an RQ table. Both are written
	// whatever disp_type says, so the caller must fill in the one that suits it.
	put(in, f::INLINE_RQN, tir_attr->inline_rqn);
	put(in, f::TUNNELED_OFFLOAD, tir_attr->tunneled_offload_en);
	put(in, f::INDIRECT_TABLE, tir_attr->indirect_table);
	put(in, f::SELF_LB_BLOCK, tir_attr->self_lb_block);
	put(in, f::TRANSPORT_DOMAIN, tir_attr->transport_domain);
	put_hash_fields(in, tir_attr);

	struct qor5dv_devx_obj *obj = obj_create(ctx, in, sizeof(in), out, sizeof(out));
	if (!obj) {
		ErrnoKeeper keep;
		ZARNIK_LOG_ERR("Failed to create devx object for TIR, err(%s)", strerror(errno));
		return nullptr;
	}
	*tir_id = uint32_t(get(out, fwif::out::NUMBER));
	return obj;
}

// Changes the hash settings and nothing else: a new disp_type, inline_rqn or indirect_table in
// tir_attr has no effect here. The hash fields are replaced as a group, so pass the full set, key
// included, even to change one of them.
extern "C" int qor_devx_tir_modify(struct qor5dv_devx_obj *obj, uint32_t tirn, const struct vnet_tir_devx_attr *tir_attr)
{
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to modify TIR, obj is NULL");
		return -EINVAL;
	}
	if (!tir_attr) {
		ZARNIK_LOG_ERR("Failed to modify TIR, tir_attr is NULL");
		return -EINVAL;
	}
	// Freed on every return path by HeapMbox. Unlike a stack buffer this can fail, and the failure
	// is returned as a negative errno.
	HeapMbox in = heap_mbox(kTirInLen);
	if (!in) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate TIR input data, err(%s)", strerror(err));
		return -err;
	}
	uint8_t out[kTirOutLen] = {};
	put(in.get(), hdr::OPCODE, op::MODIFY_TIR);
	put(in.get(), f::TIRN, tirn);
	// Tells the firmware that the hash fields are the ones to change; the rest of the context is
	// sent as zero and is not marked.
	put(in.get(), f::MODIFY_HASH_BIT, 1);
	put_hash_fields(in.get(), tir_attr);

	int ret = obj_modify(obj, in.get(), kTirInLen, out, sizeof(out));
	if (ret) {
		// errno is saved before the logging can change it. obj_modify() has set it to the positive
		// form of ret, so -err is the same code.
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to modify devx object for TIR tirn(%d), err(%s)", int(tirn), strerror(err));
		return -err;
	}
	return 0;
}
