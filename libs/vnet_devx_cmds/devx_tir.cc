// TIRs: CREATE_TIR and MODIFY_TIR (the hash fields only).
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "devx_cmd.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

using namespace vnet_devx;

namespace {

constexpr size_t kTirInLen = 272;
constexpr size_t kTirOutLen = 16;

// MODIFY_TIR header.
constexpr size_t kTirn = 72;         // 24 bits
constexpr size_t kModifyHashBit = 189; // the bitmask's hash bit
// TIR context.
constexpr size_t kDispType = 288;    // 4
constexpr size_t kLroTimeout = 388;  // 16
constexpr size_t kInlineRqn = 488;   // 24
constexpr size_t kHashSymmetric = 512;
constexpr size_t kTunneledOffload = 514;
constexpr size_t kIndirectTable = 520; // 24
constexpr size_t kHashFn = 544;        // 4
constexpr size_t kSelfLbBlock = 550;   // 2
constexpr size_t kTransportDomain = 552; // 24
constexpr size_t kToeplitzKey = 576;     // 320 bits: the 40 key bytes
constexpr size_t kSelOuter = 896;        // l3_prot_type, l4_prot_type, then 30-bit selected_fields

static_assert(sizeof(vnet_tir_devx_attr::rx_hash_toeplitz_key) == 40);
static_assert(sizeof(vnet_rx_hash_field_select) == 4);

void put_hash_fields(uint8_t *in, const vnet_tir_devx_attr *attr)
{
	put(in, kHashSymmetric, 1, attr->rx_hash_symmetric);
	put(in, kHashFn, 4, attr->rx_hash_fn);
	memcpy(in + kToeplitzKey / 8, attr->rx_hash_toeplitz_key, sizeof(attr->rx_hash_toeplitz_key));
	put(in, kSelOuter, 1, attr->rx_hash_field_selector_outer.l3_prot_type);
	put(in, kSelOuter + 1, 1, attr->rx_hash_field_selector_outer.l4_prot_type);
	put(in, kSelOuter + 2, 30, attr->rx_hash_field_selector_outer.selected_fields);
}

} // namespace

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
	put(in, kDispType, 4, tir_attr->disp_type);
	put(in, kLroTimeout, 16, tir_attr->lro_timeout_period_usecs);
	put(in, kInlineRqn, 24, tir_attr->inline_rqn);
	put(in, kTunneledOffload, 1, tir_attr->tunneled_offload_en);
	put(in, kIndirectTable, 24, tir_attr->indirect_table);
	put(in, kSelfLbBlock, 2, tir_attr->self_lb_block);
	put(in, kTransportDomain, 24, tir_attr->transport_domain);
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
	HeapMbox in = heap_mbox(kTirInLen);
	if (!in) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate TIR input data, err(%s)", strerror(err));
		return -err;
	}
	uint8_t out[kTirOutLen] = {};
	put(in.get(), hdr::OPCODE, op::MODIFY_TIR);
	put(in.get(), kTirn, 24, tirn);
	put(in.get(), kModifyHashBit, 1, 1);
	put_hash_fields(in.get(), tir_attr);

	int ret = obj_modify(obj, in.get(), kTirInLen, out, sizeof(out));
	if (ret) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to modify devx object for TIR tirn(%d), err(%s)", int(tirn), strerror(err));
		return -err;
	}
	return 0;
}
