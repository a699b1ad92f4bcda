// The TIR cache: one TIR and its direct-rule destination action per distinct
// attribute set, the seven RSS TIRs and the change of their hash.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl_objects.h"

namespace {

// The built-in RSS key, ten words in the key field's byte order.
constexpr uint8_t kDefaultKey[40] = {
	0x2c, 0xc6, 0x81, 0xd1, 0x5b, 0xdb, 0xf4, 0xf7, 0xfc, 0xa2, 0x83, 0x19, 0xdb, 0x1a,
	0x3e, 0x94, 0x6b, 0x9e, 0x38, 0xd9, 0x2c, 0x9c, 0x03, 0xd1, 0xad, 0x99, 0x44, 0xa7,
	0xd9, 0x56, 0x3d, 0x59, 0x06, 0x3c, 0x25, 0xf3, 0xfc, 0x1f, 0xdc, 0x2a,
};
// The default-key copy uses the size of the table, so a key field of another size would be overrun
// or left partly unset. This stops the build instead.
static_assert(sizeof(kDefaultKey) == sizeof(vnet_tir_devx_attr::rx_hash_toeplitz_key));

// The direct kind names its queue in inline_rqn; the indirect kind spreads over indirect_table
// using the hash.
constexpr uint32_t kDispDirect = 0, kDispIndirect = 1, kHashToeplitz = 2;

// One row of the receive-hash selector. l3 is 0 for IPv4 and 1 for IPv6, l4 is 0 for TCP and 1 for
// UDP, as vnet_flow_ctrl_tir_sel_to_type reads them.
struct RssSel {
	uint8_t l3, l4;
	uint32_t fields;
};
// The RSS TIRs in the order they are made (the cache ends up reversed).
constexpr RssSel kRssSels[] = {
	{1, 0, 15}, {0, 0, 15}, {1, 1, 15}, {0, 1, 15}, {1, 0, 3}, {0, 0, 3}, {0, 0, 0},
};

// The TIR cache's lock: the accelerated-RFS thread adds direct TIRs while
// the device's worker adds, rewrites and empties the cache.
class CacheLock {
public:
	// Holds the mutex until the scope ends, on early returns too. Code under it must use the
	// cache_ helpers, not vnet_flow_ctrl_tir_lookup, which locks again.
	explicit CacheLock(vnet_flow_ctrl_ctx *ctx) : m_(&ctx->tir_ctx.lock) { pthread_mutex_lock(m_); }
	~CacheLock() { pthread_mutex_unlock(m_); }
	// A copy would unlock the same mutex a second time.
	CacheLock(const CacheLock &) = delete;
	CacheLock &operator=(const CacheLock &) = delete;

private:
	pthread_mutex_t *m_;
};

// Called with the cache locked.
vnet_tir *cache_find(vnet_flow_ctrl_ctx *ctx, const vnet_tir_devx_attr *attr)
{
	// Compares the raw bytes of the whole structure, unused fields included, so attribute sets
	// must be zeroed before they are filled or equal ones will not match.
	for (vnet_tir *t = ctx->tir_ctx.tir_list; t; t = t->next)
		if (memcmp(&t->attr, attr, sizeof(*attr)) == 0)
			return t;
	return nullptr;
}

// Called with the cache locked.
void cache_push(vnet_flow_ctrl_ctx *ctx, vnet_tir *tir)
{
	tir->next = ctx->tir_ctx.tir_list;
	ctx->tir_ctx.tir_list = tir;
}

// Called with the cache locked.
void cache_empty(vnet_flow_ctrl_ctx *ctx)
{
	// The head moves on before the delete, because the delete frees the entry that holds the next
	// pointer.
	while (vnet_tir *t = ctx->tir_ctx.tir_list) {
		ctx->tir_ctx.tir_list = t->next;
		vnet_flow_ctrl_tir_delete(t);
	}
}

} // namespace

extern "C" {

void vnet_flow_ctrl_tir_devx_attr_default_key(struct vnet_tir_devx_attr *attr)
{
	if (attr)
		memcpy(attr->rx_hash_toeplitz_key, kDefaultKey, sizeof(kDefaultKey));
}

// The RQ table must already exist, since its id is read here. The hash selector stays zero for the
// caller to fill. Ids are cut to 24 bits: 0x01000012 becomes 0x12.
void vnet_flow_ctrl_tir_devx_attr_default(struct vnet_flow_ctrl_ctx *ctx, struct vnet_tir_devx_attr *attr)
{
	if (!ctx || !attr)
		return;
	memset(attr, 0, sizeof(*attr));
	attr->disp_type = kDispIndirect;
	attr->rx_hash_fn = kHashToeplitz;
	attr->transport_domain = ctx->td_num & 0xffffff;
	attr->indirect_table = ctx->rqt_ctx.rqt.id & 0xffffff;
	vnet_flow_ctrl_tir_devx_attr_default_key(attr);
}

// Hash, key and table fields stay zero, so two requests for the same queue and transport domain
// give identical bytes and share one cached TIR.
void vnet_flow_ctrl_tir_devx_attr_direct(struct vnet_flow_ctrl_ctx *ctx, struct vnet_tir_devx_attr *attr,
					 uint32_t rqn)
{
	if (!ctx || !attr)
		return;
	memset(attr, 0, sizeof(*attr));
	attr->disp_type = kDispDirect;
	attr->inline_rqn = rqn & 0xffffff;
	attr->transport_domain = ctx->td_num & 0xffffff;
}

// Builds the object first, then the action that points to it, and undoes the first if the second
// fails. The result is not in the cache: the caller owns it until it is pushed.
struct vnet_tir *vnet_flow_ctrl_tir_new(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_tir_devx_attr *attr)
{
	if (!ctx || !attr)
		return nullptr;
	auto *tir = static_cast<vnet_tir *>(calloc(1, sizeof(vnet_tir)));
	if (!tir) {
		ZARNIK_LOG_ERR("Failed to allocate zarnik tir struct, err(%s)", strerror(errno));
		return nullptr;
	}
	tir->obj = qor_devx_cmd_create_tir(ctx->device_ctx, attr, &tir->id);
	if (!tir->obj) {
		ZARNIK_LOG_ERR("Failed to create TIR via DevX, errno=%d", errno);
		free(tir);
		return nullptr;
	}
	tir->action = qor5dv_dr_action_create_dest_devx_tir(tir->obj);
	if (!tir->action) {
		ZARNIK_LOG_ERR("Failed to create TIR[%p]-id[%u] action via DevX, errno=%d", (void *)tir->obj, tir->id,
			       errno);
		qor_devx_obj_destroy(tir->obj);
		free(tir);
		return nullptr;
	}
	// This copy is the key later lookups compare against.
	tir->attr = *attr;
	return tir;
}

// The action goes before the object it refers to. Failures are only logged and the memory is freed
// regardless. The entry is not unlinked, so take it off the list first.
void vnet_flow_ctrl_tir_delete(struct vnet_tir *tir)
{
	if (!tir)
		return;
	if (tir->action) {
		int err = qor5dv_dr_action_destroy(tir->action);
		if (err)
			ZARNIK_LOG_ERR("cannot destroy TIR action[%p] via DevX, err(%d - %s)", (void *)tir->action, err,
				       strerror(-err));
	}
	if (tir->obj) {
		int err = qor_devx_obj_destroy(tir->obj);
		if (err)
			ZARNIK_LOG_ERR("cannot destroy TIR obj[%p] via DevX, err(%d - %s)", (void *)tir->obj, err,
				       strerror(err < 0 ? -err : err));
	}
	free(tir);
}

struct vnet_tir *vnet_flow_ctrl_tir_lookup(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_tir_devx_attr *attr)
{
	if (!ctx || !attr)
		return nullptr;
	/* Entries stay until the cache is emptied at teardown. */
	CacheLock guard(ctx);
	return cache_find(ctx, attr);
}

// The cache keeps ownership of the TIR returned, so callers must not delete it.
struct vnet_tir *vnet_flow_ctrl_tir_get(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_tir_devx_attr *attr)
{
	if (!ctx || !attr)
		return nullptr;
	/* Looked up and added under one hold: two threads asking for the same
	 * set make one TIR. */
	CacheLock guard(ctx);
	vnet_tir *tir = cache_find(ctx, attr);
	if (tir)
		return tir;
	ZARNIK_LOG_DBG("create new zarnik tir: l3_prot_type[0x%X], l4_prot_type[0x%X], selected_fields[0x%X], "
		       "inline_rqn[0x%x]",
		       attr->rx_hash_field_selector_outer.l3_prot_type, attr->rx_hash_field_selector_outer.l4_prot_type,
		       attr->rx_hash_field_selector_outer.selected_fields, attr->inline_rqn);
	tir = vnet_flow_ctrl_tir_new(ctx, attr);
	if (!tir) {
		ZARNIK_LOG_ERR("cannot create zarnik tir, errno(%s)", strerror(errno));
		return nullptr;
	}
	cache_push(ctx, tir);
	return tir;
}

// Changes the device object only. tir->attr keeps its creation values, so lookups go on matching
// those. It takes no lock, which lets the hash change call it with the cache held.
int vnet_flow_ctrl_tir_modify(struct vnet_flow_ctrl_ctx *ctx, struct vnet_tir *tir,
			      const struct vnet_tir_devx_attr *attr)
{
	if (!ctx || !tir || !tir->obj || !attr) {
		ZARNIK_LOG_ERR("Invalid parameters for TIR modify");
		return -EINVAL;
	}
	int err = qor_devx_tir_modify(tir->obj, tir->id, attr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify TIR via DevX, err(%d)", err);
		return err;
	}
	return 0;
}

// Empties the whole cache, direct TIRs included, so pointers handed out earlier become invalid. An
// already empty cache gives 0.
int vnet_flow_ctrl_default_tir_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	CacheLock guard(ctx);
	cache_empty(ctx);
	return 0;
}

int vnet_flow_ctrl_default_tir_create(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	CacheLock guard(ctx);
	// The RSS set has to come before any direct TIR is cached. An empty start also means the
	// rollback below removes only what this loop made.
	if (ctx->tir_ctx.tir_list) {
		ZARNIK_LOG_ERR("rss tir list is not empty");
		return -1;
	}
	vnet_tir_devx_attr attr;
	vnet_flow_ctrl_tir_devx_attr_default(ctx, &attr);
	for (const RssSel &s : kRssSels) {
		attr.rx_hash_field_selector_outer.l3_prot_type = s.l3;
		attr.rx_hash_field_selector_outer.l4_prot_type = s.l4;
		attr.rx_hash_field_selector_outer.selected_fields = s.fields;
		vnet_tir *tir = vnet_flow_ctrl_tir_new(ctx, &attr);
		if (!tir) {
			// Saved before logging and clean-up can change errno; EIO stands in for 0 so that a
			// failure is not returned as success.
			const int err = errno ? errno : EIO;
			ZARNIK_LOG_ERR("Failed to create TIR with attr:l3_prot_type[0x%x],l4_prot_type[0x%x], "
				       "selected_fields[0x%x]",
				       s.l3, s.l4, s.fields);
			cache_empty(ctx);
			return -err;
		}
		cache_push(ctx, tir);
	}
	return 0;
}

// The selected fields play no part: {1, 1, 15} gives UDPV6, while {0, 0, 3} and {0, 0, 0} both
// give TCPV4.
enum vnet_hash_type vnet_flow_ctrl_tir_sel_to_type(struct vnet_rx_hash_field_select sel)
{
	if (sel.l3_prot_type == 0)
		return sel.l4_prot_type ? VNET_HASH_TYPE_UDPV4 : VNET_HASH_TYPE_TCPV4;
	return sel.l4_prot_type ? VNET_HASH_TYPE_UDPV6 : VNET_HASH_TYPE_TCPV6;
}

int vnet_flow_ctrl_tir_hash_modify(struct vnet_flow_ctrl_ctx *ctx, const struct zarnik_hash_config *hash)
{
	if (!ctx || !hash) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	/* The key field holds 40 bytes: a longer key is refused, not cut. */
	if (hash->hash_key_length > sizeof(hash->hash_key_data)) {
		ZARNIK_LOG_ERR("RSS hash key length (%u) exceeds maximum (%zu)", hash->hash_key_length,
			       sizeof(hash->hash_key_data));
		return -EINVAL;
	}
	// One scratch set serves all TIRs, allocated before the lock is taken.
	auto *attr = static_cast<vnet_tir_devx_attr *>(calloc(1, sizeof(vnet_tir_devx_attr)));
	if (!attr) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate tir_attr, err(%s)", strerror(err));
		return -err;
	}
	int ret = 0;
	CacheLock guard(ctx);
	for (vnet_tir *t = ctx->tir_ctx.tir_list; t; t = t->next) {
		// Cleared each round so a short key is followed by zeros, not by bytes of the previous
		// key: a 16-byte key leaves 24 zero bytes.
		memset(attr, 0, sizeof(*attr));
		attr->rx_hash_symmetric = 1;
		attr->rx_hash_fn = kHashToeplitz;
		const enum vnet_hash_type type = vnet_flow_ctrl_tir_sel_to_type(t->attr.rx_hash_field_selector_outer);
		// Hash types count from 1 and bits from 0, so type value 3 tests mask 4. Types not enabled
		// go back to the built-in key.
		if (hash->hash_types & (1u << (type - 1)))
			memcpy(attr->rx_hash_toeplitz_key, hash->hash_key_data, hash->hash_key_length);
		else
			vnet_flow_ctrl_tir_devx_attr_default_key(attr);
		// Carried over because the set was just zeroed; otherwise the TIR would be sent an empty
		// selector.
		attr->rx_hash_field_selector_outer = t->attr.rx_hash_field_selector_outer;
		ret = vnet_flow_ctrl_tir_modify(ctx, t, attr);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to modify tir, err(%d)", ret);
			// Stops at the first failure without undoing: if the third TIR fails, the first two
			// keep the new hash.
			break;
		}
	}
	free(attr);
	return ret;
}

} // extern "C"
