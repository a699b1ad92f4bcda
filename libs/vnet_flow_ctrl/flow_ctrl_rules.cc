// Single rules of a device's steering table: destination-port rules (one per
// RQ index and protocol), VLAN rules on the device MAC and accelerated-RFS
// connection rules, each with its own matcher and forwarding to a TIR of the
// cache.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl.h"

namespace {

// The one criteria value used by the matchers here, whose masks cover layer 2 to 4 fields.
constexpr uint8_t kCriteriaOuter = 1;

// Turns the errno of a failed create call into a return code. The -EIO fallback keeps a failure
// from returning 0 when errno was not set. Call it before logging, which may change errno.
int neg_errno()
{
	return errno ? -errno : -EIO;
}

// Whether `rq_idx` names an entry of the device RQ table as last written
// (entries past the table read 0).
bool rq_idx_in_table(const vnet_flow_ctrl_ctx *ctx, uint16_t rq_idx)
{
	// The bound is tested first because it guards the array read. The RSS index is not meant to
	// pass here; vnet_flow_ctrl_flow_add tests for it separately.
	return rq_idx < VNET_FLOW_CTRL_RQ_LIST_LEN && ctx->steer.rq_list[rq_idx] != 0;
}

// The TIR a single rule forwards to: the RSS TIR without hash, or the direct
// TIR of the RQ at the index.
vnet_tir *rule_tir(vnet_flow_ctrl_ctx *ctx, uint16_t rq_idx)
{
	// For a direct TIR the index is used without a check, so callers run rq_idx_in_table first. A
	// null result means no TIR was found or made. The cleanup paths here never release the TIR,
	// since it belongs to the cache.
	vnet_tir_devx_attr attr;
	if (rq_idx == VNET_FLOW_CTRL_RQ_IDX_RSS)
		vnet_flow_ctrl_tir_devx_attr_default(ctx, &attr);
	else
		vnet_flow_ctrl_tir_devx_attr_direct(ctx, &attr, ctx->steer.rq_list[rq_idx]);
	return vnet_flow_ctrl_tir_get(ctx, &attr);
}

// Walks the link fields rather than the nodes, so removing the head needs no special case. The
// rule itself is not freed.
bool unlink(vnet_fs_flow_list *list, vnet_fs_dev_flow *flow)
{
	for (vnet_fs_dev_flow **p = &list->head; *p; p = &(*p)->next)
		if (*p == flow) {
			*p = flow->next;
			flow->next = nullptr;
			return true;
		}
	return false;
}

// Destroys a rule of `list` with its matcher, unlinks and frees it. A rule
// the card refuses to destroy stays on the list, still steering, so that a
// later removal or the teardown tries again; that error is returned. A
// matcher that cannot go is logged and passed over.
int rule_remove(vnet_fs_flow_list *list, vnet_fs_dev_flow *f)
{
	// The rule goes before its matcher because it was created on it. Once the rule is gone the
	// removal always runs to the end, whatever the matcher does.
	if (f->flow) {
		int err = qor5dv_dr_rule_destroy(f->flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to destroy flow rule[%p], err(%u)", (void *)f->flow, unsigned(err));
			// Makes the result negative whichever sign the library used: 16 and -16 both come back
			// as -16.
			return err < 0 ? err : -err;
		}
		f->flow = nullptr;
	}
	if (f->matcher) {
		int err = qor5dv_dr_matcher_destroy(f->matcher);
		if (err)
			ZARNIK_LOG_ERR("Failed to destroy matcher[%p], err(%d)", (void *)f->matcher, err);
	}
	unlink(list, f);
	free(f);
	return 0;
}

// Compares addresses and never reads through `flow`, so callers can ask about a rule that may
// already have been freed. A null list counts as empty.
bool on_list(const vnet_fs_flow_list *list, const vnet_fs_dev_flow *flow)
{
	for (const vnet_fs_dev_flow *f = list ? list->head : nullptr; f; f = f->next)
		if (f == flow)
			return true;
	return false;
}

// Pointers to one protocol's fields inside vnet_dst_port_flow, so the same code serves TCP and UDP
// and its writes land in the structure itself.
struct DpSide {
	vnet_fs_flow_list **list;
	// Array indexed by RQ index, holding the current rule for that queue or null. The list owns
	// the rules; a slot only refers to one.
	vnet_fs_dev_flow ***slots;
	// Number of slots, fixed when the list is created and back to 0 when it is destroyed.
	uint16_t *count;
};

DpSide side(vnet_dst_port_flow *dp, bool is_tcp)
{
	if (is_tcp)
		return {&dp->flow_list_tcp, &dp->rq_flow_tcp, &dp->rq_flow_tcp_cnt};
	return {&dp->flow_list_udp, &dp->rq_flow_udp, &dp->rq_flow_udp_cnt};
}

// Removes every rule of the accelerated-RFS state, under its lock; with
// `keep_list` an empty list stays for new rules.
int aarfs_clear(vnet_fs_aarfs_flow *a, bool keep_list)
{
	// Stops at the first rule the card refuses. With rules A, B, C and B refused, A is freed while
	// B and C stay listed, so the loop below drops only A's entry. After full success the list is
	// null and every entry goes.
	int err = vnet_flow_ctrl_flow_list_destroy(&a->flow_list);
	if (err)
		ZARNIK_LOG_ERR("Failed to destroy AARFs flows list, err(%u)", unsigned(err));
	/* Entries whose rule is gone are dropped; those whose rule stays on the
	 * list (after a failed destroy) keep tracking it. */
	for (vnet_fs_aarfs_rq_flow **p = &a->rq_flow_list; *p;) {
		vnet_fs_aarfs_rq_flow *e = *p;
		if (on_list(a->flow_list, e->rq_flow)) {
			p = &e->next;
			continue;
		}
		*p = e->next;
		free(e);
	}
	// A new list is made only after the old one was freed. On failure the old list is still in
	// place with its remaining rules.
	if (!err && keep_list)
		err = vnet_flow_ctrl_flow_list_create(&a->flow_list);
	return err;
}

} // namespace

extern "C" {

// The zeroed header is an empty list. On failure the output is left as it was, and on success the
// caller owns the list and releases it with vnet_flow_ctrl_flow_list_destroy.
int vnet_flow_ctrl_flow_list_create(struct vnet_fs_flow_list **out)
{
	if (!out)
		return -EINVAL;
	auto *l = static_cast<vnet_fs_flow_list *>(calloc(1, sizeof(vnet_fs_flow_list)));
	if (!l) {
		ZARNIK_LOG_ERR("Failed to allocate listhdr");
		return -ENOMEM;
	}
	*out = l;
	return 0;
}

// Frees the rules and then the header, and sets the caller's pointer to null. A missing list
// counts as success, so the call can be repeated.
int vnet_flow_ctrl_flow_list_destroy(struct vnet_fs_flow_list **list)
{
	if (!list || !*list)
		return 0;
	vnet_fs_flow_list *l = *list;
	// Each round either takes the head off the list or returns, so the loop ends.
	while (l->head) {
		/* A rule that stays keeps its place at the head, and the list with it. */
		int err = rule_remove(l, l->head);
		if (err)
			return err;
	}
	free(l);
	*list = nullptr;
	return 0;
}

// Fills the caller's mask and value buffers and makes the matcher point at them. Ownership stays
// with the caller, who must keep them until the matcher and the rule exist and then delete them.
int vnet_flow_ctrl_flow_matcher_fill(struct qor5dv_flow_match_parameters *mask,
				     struct qor5dv_flow_match_parameters *value,
				     const struct vnet_fs_flow_matcher_attr *attr, struct vnet_fs_flow_matcher *matcher,
				     bool vlan)
{
	if (!mask || !value || !attr || !matcher)
		return -EINVAL;
	int err = qor_devx_match_lyr_2_4_init(attr->ip_version, attr->ip_proto, mask, value, vlan, false);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init DevX lyr_2_4, err(%u)", unsigned(err));
		return err;
	}
	// A port of 0 means no port was asked for; with both at 0 the rule matches no ports at all.
	if (attr->src_port || attr->dst_port) {
		err = qor_devx_match_port_init(mask, value, attr->src_port, attr->dst_port, attr->is_tcp);
		if (err) {
			ZARNIK_LOG_ERR("Failed to init DevX match port, err(%u)", unsigned(err));
			return err;
		}
	}
	if (attr->dmac)
		qor_devx_match_set_mac_dst(vnet_exact_mac_mask, attr->dmac, mask, value);
	// VLAN id 0 is a real match here, not an absent one. An attribute block that was merely zeroed
	// would match VLAN 0, so a rule without a VLAN must set vid to VNET_FLOW_CTRL_VID_NONE.
	if (attr->vid < VNET_FLOW_CTRL_VID_NONE)
		qor_devx_match_set_vlan_dst(mask, value, attr->vid);
	matcher->mask = mask;
	matcher->value = value;
	matcher->criteria = kCriteriaOuter;
	matcher->priority = attr->priority;
	return 0;
}

// Builds a matcher and a rule from the attributes and puts the rule on the list. Until everything
// has succeeded neither the list nor *out is touched, and each failure releases what was made
// before it. The list owns the new rule; *out only refers to it.
int vnet_flow_ctrl_flow_add(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_fs_flow_matcher_attr *attr,
			    struct vnet_fs_flow_list *list, struct vnet_fs_dev_flow **out)
{
	if (!ctx || !attr || !list || !out || !ctx->steer.rx_tbl)
		return -EINVAL;
	// The RSS index names no single queue, so it skips the table check that direct rules must
	// pass.
	if (attr->rq_idx != VNET_FLOW_CTRL_RQ_IDX_RSS && !rq_idx_in_table(ctx, attr->rq_idx)) {
		ZARNIK_LOG_ERR("RQ index (%u) is outside the RQ table", attr->rq_idx);
		return -EINVAL;
	}
	auto *f = static_cast<vnet_fs_dev_flow *>(calloc(1, sizeof(vnet_fs_dev_flow)));
	if (!f) {
		ZARNIK_LOG_ERR("Failed to allocate zarnik dev_flow struct");
		return -ENOMEM;
	}
	vnet_fs_flow_matcher m{};
	qor5dv_flow_match_parameters *mask = nullptr, *value = nullptr;
	int err = qor_devx_match_lyr_2_4_new(&mask, &value);
	if (err) {
		ZARNIK_LOG_ERR("Failed to alloc match lyr_2_4 buf for mask or value, err(%d)", err);
		free(f);
		return err < 0 ? err : -ENOMEM;
	}
	err = vnet_flow_ctrl_flow_matcher_fill(mask, value, attr, &m, false);
	if (err) {
		ZARNIK_LOG_ERR("Failed to fill the flow matcher info, err(%d)", err);
		qor_devx_match_lyr_2_4_delete(mask, value);
		free(f);
		return err;
	}
	// The mask alone shapes the matcher; the values to compare with are given when the rule is
	// created.
	f->matcher = qor5dv_dr_matcher_create(ctx->steer.rx_tbl, m.priority, m.criteria, mask);
	if (!f->matcher) {
		err = neg_errno();
		ZARNIK_LOG_ERR("Failed to create matcher for dst_port");
		qor_devx_match_lyr_2_4_delete(mask, value);
		free(f);
		return err;
	}
	// Failures from here on only set err, so that the buffers are released in one place below for
	// both outcomes.
	vnet_tir *tir = rule_tir(ctx, attr->rq_idx);
	if (!tir) {
		ZARNIK_LOG_ERR("Failed to get zarnik tir");
		err = -ENOENT;
	} else {
		qor5dv_dr_action *action = tir->action;
		f->flow = qor5dv_dr_rule_create(f->matcher, value, 1, &action);
		if (!f->flow) {
			err = neg_errno();
			ZARNIK_LOG_ERR("Failed to create flow for dst_port");
		}
	}
	// The match buffers are needed only up to the creation of the rule, so they go on success as
	// well.
	qor_devx_match_lyr_2_4_delete(mask, value);
	if (err) {
		qor5dv_dr_matcher_destroy(f->matcher);
		free(f);
		return err;
	}
	// Linked in last, so the list holds only rules that have both a matcher and a device rule.
	f->next = list->head;
	list->head = f;
	*out = f;
	return 0;
}

// After success the pointer is dead. If the card refuses the removal, the rule is still valid and
// listed, and the call can be repeated.
int vnet_flow_ctrl_flow_del(struct vnet_fs_flow_list *list, struct vnet_fs_dev_flow *flow)
{
	if (!list || !flow)
		return -EINVAL;
	/* A rule that is not on the list is not this list's to free. */
	if (!on_list(list, flow))
		return -ENOENT;
	return rule_remove(list, flow);
}

int vnet_flow_ctrl_vlan_flow_init(struct vnet_fs_vlan_flow *vlan)
{
	if (!vlan)
		return -EINVAL;
	// The pointer is overwritten, so initialise once and call the uninit before doing it again.
	int err = vnet_flow_ctrl_flow_list_create(&vlan->flow_list);
	if (err)
		ZARNIK_LOG_ERR("Failed to create VLAN flow list, err(%d)", err);
	return err;
}

int vnet_flow_ctrl_vlan_flow_uninit(struct vnet_fs_vlan_flow *vlan)
{
	if (!vlan)
		return -EINVAL;
	// On failure the list stays with the rules that are left, and a second call goes on from
	// there. On success the pointer is null, which makes vnet_flow_ctrl_vlan_flow_add refuse new
	// rules.
	int err = vnet_flow_ctrl_flow_list_destroy(&vlan->flow_list);
	if (err)
		ZARNIK_LOG_ERR("Failed to destroy VLAN flows list, err(%d)", err);
	return err;
}

int vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, uint16_t vid,
				 struct vnet_fs_dev_flow **out)
{
	// Ids from VNET_FLOW_CTRL_VID_NONE up would be read as no VLAN match, giving a rule that
	// catches far more than one VLAN.
	if (!ctx || !out || !ctx->vlan_ctx.vlan_flow.flow_list || vid >= VNET_FLOW_CTRL_VID_NONE)
		return -EINVAL;
	// Zeroed, so both ports stay 0 and the rule matches no ports.
	auto *attr = static_cast<vnet_fs_flow_matcher_attr *>(calloc(1, sizeof(vnet_fs_flow_matcher_attr)));
	if (!attr) {
		ZARNIK_LOG_ERR("Failed to alloc flow matcher attr");
		return -ENOMEM;
	}
	/* In promiscuous mode the callers pass the all-zero address: no device
	 * receives frames to 00:00:00:00:00:00, so it stands for any address
	 * (no destination-MAC match), as the promiscuous rules match none. */
	attr->dmac = vnet_flow_ctrl_ether_addr_is_zero(mac) ? nullptr : mac;
	attr->vid = vid;
	attr->priority = vnet_flow_vlan_prio_base;
	attr->rq_idx = VNET_FLOW_CTRL_RQ_IDX_RSS;
	int err = vnet_flow_ctrl_flow_add(ctx, attr, ctx->vlan_ctx.vlan_flow.flow_list, out);
	if (err)
		ZARNIK_LOG_ERR("Failed to add VLAN flow, err(%d)", err);
	// The attributes are read only during the call above, so they are freed on success too.
	free(attr);
	return err;
}

int vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *ctx, struct vnet_fs_dev_flow *flow)
{
	if (!ctx || !flow)
		return -EINVAL;
	/* A rule the card keeps stays listed: the teardown removes it. */
	return vnet_flow_ctrl_flow_del(ctx->vlan_ctx.vlan_flow.flow_list, flow);
}

// Allocates the match buffers and fills in the ports. On success the caller owns both buffers and
// must delete them; on failure none are left and the pointers are null again.
int vnet_flow_ctrl_flow_matcher_port_init(struct vnet_fs_flow_matcher *matcher, uint16_t prio, uint16_t src_port,
					  uint16_t dst_port, bool is_tcp)
{
	if (!matcher)
		return -EINVAL;
	int err = qor_devx_match_lyr_2_4_new(&matcher->mask, &matcher->value);
	if (err) {
		ZARNIK_LOG_ERR("cannot alloc match lyr_2_4 buf for mask or value, err(%d)", err);
		return err < 0 ? err : -ENOMEM;
	}
	err = qor_devx_match_port_init(matcher->mask, matcher->value, src_port, dst_port, is_tcp);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init DevX match port, err(%u)", unsigned(err));
		qor_devx_match_lyr_2_4_delete(matcher->mask, matcher->value);
		matcher->mask = matcher->value = nullptr;
		return err;
	}
	matcher->criteria = kCriteriaOuter;
	matcher->priority = prio;
	return 0;
}

// Creates the rule list and the slot array of one protocol. Both allocations are made before
// anything is stored, so a failure leaves the structure unchanged. The slot count stays at num_qp
// until the protocol is destroyed.
int vnet_flow_ctrl_dst_port_flow_init(struct vnet_dst_port_flow *dp, uint8_t num_qp, bool is_tcp,
				      struct vnet_fs_flow_list **out)
{
	if (!dp || !out || num_qp == 0)
		return -EINVAL;
	const DpSide s = side(dp, is_tcp);
	vnet_fs_flow_list *list = nullptr;
	int err = vnet_flow_ctrl_flow_list_create(&list);
	if (err)
		return err;
	auto *slots = static_cast<vnet_fs_dev_flow **>(calloc(num_qp, sizeof(vnet_fs_dev_flow *)));
	if (!slots) {
		// The list is still empty, so freeing the header is enough.
		free(list);
		return -ENOMEM;
	}
	*s.list = list;
	*s.slots = slots;
	*s.count = num_qp;
	*out = list;
	return 0;
}

// Removes all rules of one protocol through the list, which owns them, then the slot array. The
// next rule creates both afresh, and this is how the number of slots can change.
int vnet_flow_ctrl_dst_port_flow_destroy_type(struct vnet_dst_port_flow *dp, bool is_tcp)
{
	if (!dp)
		return -EINVAL;
	const DpSide s = side(dp, is_tcp);
	int err = vnet_flow_ctrl_flow_list_destroy(s.list);
	if (err) {
		/* The list and the slots stay; slots whose rule is gone are cleared. */
		for (uint16_t i = 0; i < *s.count; i++)
			if ((*s.slots)[i] && !on_list(*s.list, (*s.slots)[i]))
				(*s.slots)[i] = nullptr;
		return err;
	}
	free(*s.slots);
	*s.slots = nullptr;
	*s.count = 0;
	return 0;
}

int vnet_flow_ctrl_dst_port_flow_destroy_internal(struct vnet_dst_port_flow *dp)
{
	if (!dp)
		return -EINVAL;
	// If both fail, the TCP error is the one returned.
	const int tcp = vnet_flow_ctrl_dst_port_flow_destroy_type(dp, true);
	const int udp = vnet_flow_ctrl_dst_port_flow_destroy_type(dp, false);
	/* Both protocols are tried; a failure of either is reported. */
	return tcp ? tcp : udp;
}

int vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to destroy dst port flows, flow_ctx is NULL");
		return -EINVAL;
	}
	// Covers the destination-port rules only. The accelerated-RFS state in the same structure has
	// its own cleanup.
	int err = vnet_flow_ctrl_dst_port_flow_destroy_internal(&ctx->dst_port_ctx.dp_flow);
	if (err)
		ZARNIK_LOG_ERR("Failed to destroy dst port flows, err(%d)", err);
	return err;
}

// Sets the one rule that a protocol has for an RQ index, replacing an earlier one. Checks and
// match buffers come before the old rule is removed, so bad input leaves the current steering as
// it is.
int vnet_flow_ctrl_dst_port_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mac,
				       struct vnet_dst_port_flow *dp, uint16_t rq_idx, uint16_t dst_port, bool is_tcp,
				       uint8_t num_qp)
{
	if (!ctx || !dp || !ctx->steer.rx_tbl)
		return -EINVAL;
	const DpSide s = side(dp, is_tcp);
	// Port 0 is a command, not a match: it removes all rules of the protocol, whatever rq_idx
	// says.
	if (dst_port == 0) {
		ZARNIK_LOG_DBG("flush dst_port flows, is_tcp:%d", int(is_tcp));
		return vnet_flow_ctrl_dst_port_flow_destroy_type(dp, is_tcp);
	}
	/* The index picks a slot and an RQ table entry: it must name both. */
	const uint16_t slots = *s.list ? *s.count : num_qp;
	// Once a list exists its own slot count decides and num_qp is ignored. With slots created for
	// 4 queues, index 5 is refused even if num_qp is now 8, until port 0 flushes the protocol.
	// Before that first list, a num_qp of 0 refuses every index.
	if (rq_idx >= slots || !rq_idx_in_table(ctx, rq_idx)) {
		ZARNIK_LOG_ERR("RQ index (%u) is outside the %u queue slots or the RQ table", rq_idx, slots);
		return -EINVAL;
	}
	vnet_fs_flow_matcher m{};
	int err = vnet_flow_ctrl_flow_matcher_port_init(&m, prio, 0, dst_port, is_tcp);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize flow matcher, err(%d)", err);
		return err;
	}
	// The first rule of a protocol creates its list and slots.
	if (!*s.list) {
		vnet_fs_flow_list *list = nullptr;
		err = vnet_flow_ctrl_dst_port_flow_init(dp, num_qp, is_tcp, &list);
		if (err) {
			qor_devx_match_lyr_2_4_delete(m.mask, m.value);
			return err;
		}
	}
	vnet_fs_dev_flow **slot = &(*s.slots)[rq_idx];
	// The slot is trusted only if its rule is still listed; otherwise it is just cleared.
	if (*slot && on_list(*s.list, *slot)) {
		/* A rule the card keeps stays in its slot, still steering. */
		err = rule_remove(*s.list, *slot);
		if (err) {
			qor_devx_match_lyr_2_4_delete(m.mask, m.value);
			return err;
		}
	}
	*slot = nullptr;
	// The old rule is gone by now, so a failure from here on leaves the slot empty and this queue
	// without a destination-port rule.
	auto *f = static_cast<vnet_fs_dev_flow *>(calloc(1, sizeof(vnet_fs_dev_flow)));
	if (!f) {
		ZARNIK_LOG_ERR("Failed to allocate dev flow");
		qor_devx_match_lyr_2_4_delete(m.mask, m.value);
		return -ENOMEM;
	}
	// The address must be in the mask before the matcher is created from it. Without an address
	// the rule matches the port for any destination MAC.
	if (mac) {
		qor_devx_match_set_mac_dst(vnet_exact_mac_mask, mac, m.mask, m.value);
		m.criteria |= kCriteriaOuter;
	}
	f->matcher = qor5dv_dr_matcher_create(ctx->steer.rx_tbl, m.priority, m.criteria, m.mask);
	if (!f->matcher) {
		err = neg_errno();
		ZARNIK_LOG_ERR("Failed to create dst port matcher via DevX");
		qor_devx_match_lyr_2_4_delete(m.mask, m.value);
		free(f);
		return err;
	}
	// The index was checked against the table above, so this asks for the direct TIR of that
	// queue.
	vnet_tir *tir = rule_tir(ctx, rq_idx);
	if (!tir) {
		ZARNIK_LOG_ERR("Failed to get TIR for dst port flow");
		err = -ENOENT;
	} else {
		qor5dv_dr_action *action = tir->action;
		f->flow = qor5dv_dr_rule_create(f->matcher, m.value, 1, &action);
		if (!f->flow) {
			err = neg_errno();
			ZARNIK_LOG_ERR("Failed to create dst port flow rule");
		}
	}
	qor_devx_match_lyr_2_4_delete(m.mask, m.value);
	if (err) {
		qor5dv_dr_matcher_destroy(f->matcher);
		free(f);
		return err;
	}
	*slot = f;
	// The rule is now in its slot and on the list: the slot finds it for replacement, the list
	// frees it at teardown.
	f->next = (*s.list)->head;
	(*s.list)->head = f;
	return 0;
}

int vnet_flow_ctrl_modify_dst_port(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table_entry *mac, uint32_t rx_mode,
				   uint8_t num_qp, bool is_tcp, uint16_t dst_port, uint16_t rq_idx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to modify dst port, flow_ctx is NULL");
		return -EINVAL;
	}
	// In promiscuous mode the MAC entry is not read and may be null.
	const bool promisc = rx_mode & VNET_RX_MODE_PROMISC;
	if (!promisc && !mac) {
		ZARNIK_LOG_ERR("Failed to modify dst port, mac is NULL");
		return -EINVAL;
	}
	int err = vnet_flow_ctrl_dst_port_flow_apply(ctx, vnet_flow_dst_port_prio_base, promisc ? nullptr : mac->addr,
						     &ctx->dst_port_ctx.dp_flow, rq_idx, dst_port, is_tcp, num_qp);
	// For a nonzero port -EINVAL reaches the caller unchanged; other failures, and any failure of
	// a flush, become -1.
	if (err == -EINVAL && dst_port != 0)
		return err; /* an RQ index outside the queues */
	if (err) {
		ZARNIK_LOG_ERR("vnet_flow_ctrl_dst_port_flow_apply failed with err(%d)", err);
		return -1;
	}
	return 0;
}

int vnet_flow_ctrl_aarfs_flow_init(struct vnet_fs_aarfs_flow *aarfs)
{
	if (!aarfs)
		return -EINVAL;
	pthread_mutex_init(&aarfs->lock, nullptr);
	int err = vnet_flow_ctrl_flow_list_create(&aarfs->flow_list);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create AARFs flow list, err(%u)", unsigned(err));
		pthread_mutex_destroy(&aarfs->lock);
		return err;
	}
	aarfs->rq_flow_list = nullptr;
	// Set last, once the lock and the list exist, because the other accelerated-RFS calls test
	// this flag before touching either.
	aarfs->initialized = true;
	return 0;
}

// Empties the state but keeps it usable: it stays initialised with a fresh list, so connections
// can be added again at once.
int vnet_flow_ctrl_aarfs_flow_cleanup(struct vnet_fs_aarfs_flow *aarfs)
{
	if (!aarfs || !aarfs->initialized)
		return 0;
	pthread_mutex_lock(&aarfs->lock);
	int err = aarfs_clear(aarfs, true);
	pthread_mutex_unlock(&aarfs->lock);
	return err;
}

int vnet_flow_ctrl_aarfs_flow_uninit(struct vnet_fs_aarfs_flow *aarfs)
{
	if (!aarfs || !aarfs->initialized)
		return 0;
	pthread_mutex_lock(&aarfs->lock);
	int err = aarfs_clear(aarfs, false);
	pthread_mutex_unlock(&aarfs->lock);
	// A refused rule keeps the state initialised and the lock alive, so the call can be repeated.
	if (err) {
		ZARNIK_LOG_ERR("Failed to cleanup AARFs flows, err(%u)", unsigned(err));
		return err;
	}
	// The lock is released before it is destroyed, and no other call may still be using this state
	// at that point.
	pthread_mutex_destroy(&aarfs->lock);
	aarfs->initialized = false;
	return 0;
}

int vnet_flow_ctrl_aarfs_flows_cleanup(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// State that was never initialised counts as already clean and gives 0.
	return vnet_flow_ctrl_aarfs_flow_cleanup(&ctx->dst_port_ctx.dp_flow.aarfs_flow);
}

// Both ports and the RQ index must agree, so the same port pair on another queue is a separate
// entry. The add and delete calls hold the lock around it, as the entry must not vanish while they
// use it. *out is written only on a hit.
bool vnet_flow_ctrl_aarfs_port_find(struct vnet_fs_aarfs_flow *aarfs, struct vnet_fs_aarfs_rq_flow **out,
				    uint16_t src_port, uint16_t dst_port, uint16_t rq_idx)
{
	if (!aarfs)
		return false;
	for (vnet_fs_aarfs_rq_flow *e = aarfs->rq_flow_list; e; e = e->next)
		if (e->src_port == src_port && e->dst_port == dst_port && e->rq_idx == rq_idx) {
			if (out)
				*out = e;
			return true;
		}
	return false;
}

// Steers one TCP connection to one queue, with a count of users per entry. Adding ports 40000 and
// 443 on index 2 twice makes one rule with a count of 2, and it takes two deletions to remove it.
int vnet_flow_ctrl_aarfs_flow_add(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, uint16_t src_port,
				  uint16_t dst_port, uint16_t rq_idx)
{
	if (!ctx)
		return -EINVAL;
	vnet_fs_aarfs_flow *a = &ctx->dst_port_ctx.dp_flow.aarfs_flow;
	if (!a->initialized)
		return -EINVAL;
	if (src_port == 0 || dst_port == 0) {
		ZARNIK_LOG_DBG("Invalid ports: src port(%u) dst port(%u)", src_port, dst_port);
		return -EINVAL;
	}
	/* The accelerator names the RQ by index: it must be one of the table's. */
	if (!rq_idx_in_table(ctx, rq_idx)) {
		ZARNIK_LOG_ERR("RQ index (%u) is outside the RQ table", rq_idx);
		return -EINVAL;
	}
	auto *attr = static_cast<vnet_fs_flow_matcher_attr *>(calloc(1, sizeof(vnet_fs_flow_matcher_attr)));
	if (!attr) {
		ZARNIK_LOG_ERR("Failed to alloc flow matcher attr");
		return -ENOMEM;
	}
	int err = 0;
	pthread_mutex_lock(&a->lock);
	vnet_fs_aarfs_rq_flow *e = nullptr;
	if (vnet_flow_ctrl_aarfs_port_find(a, &e, src_port, dst_port, rq_idx)) {
		// The existing rule is shared as it stands; the MAC passed with a repeated add is not
		// looked at.
		e->refcount++;
	} else if (!(e = static_cast<vnet_fs_aarfs_rq_flow *>(calloc(1, sizeof(vnet_fs_aarfs_rq_flow))))) {
		ZARNIK_LOG_ERR("Failed to alloc aarfs_rq_flow");
		err = -ENOMEM;
	} else {
		attr->src_port = src_port;
		attr->dst_port = dst_port;
		attr->dmac = mac;
		// Needed because the zeroed value would match VLAN 0.
		attr->vid = VNET_FLOW_CTRL_VID_NONE;
		attr->priority = vnet_flow_dst_port_prio_base;
		attr->is_tcp = true;
		attr->rq_idx = rq_idx;
		err = vnet_flow_ctrl_flow_add(ctx, attr, a->flow_list, &e->rq_flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to add AARFs flow, err(%u)", unsigned(err));
			// The entry is not on the list yet, so freeing it is all there is to undo.
			free(e);
		} else {
			e->src_port = src_port;
			e->dst_port = dst_port;
			e->rq_idx = rq_idx;
			e->refcount = 1;
			e->next = a->rq_flow_list;
			a->rq_flow_list = e;
		}
	}
	pthread_mutex_unlock(&a->lock);
	free(attr);
	return err;
}

// Gives back one use of an entry and removes the rule with the last one.
int vnet_flow_ctrl_aarfs_flow_del(struct vnet_flow_ctrl_ctx *ctx, uint16_t src_port, uint16_t dst_port,
				  uint16_t rq_idx)
{
	if (!ctx)
		return -EINVAL;
	vnet_fs_aarfs_flow *a = &ctx->dst_port_ctx.dp_flow.aarfs_flow;
	if (!a->initialized)
		return -EINVAL;
	int err = 0;
	pthread_mutex_lock(&a->lock);
	vnet_fs_aarfs_rq_flow *e = nullptr;
	// With nothing tracked, as after a cleanup, a deletion succeeds without doing anything. A
	// connection missing among others gives -ENOENT.
	if (!a->rq_flow_list) {
		err = 0;
	} else if (!vnet_flow_ctrl_aarfs_port_find(a, &e, src_port, dst_port, rq_idx)) {
		ZARNIK_LOG_ERR("No entry found to del for src port(%u) and dst port(%u)", src_port, dst_port);
		err = -ENOENT;
	} else if (--e->refcount == 0) {
		// The rule goes first: the entry is the record that leads to it, and must outlive a
		// refused removal.
		err = vnet_flow_ctrl_flow_del(a->flow_list, e->rq_flow);
		if (err) {
			/* The rule stays, tracked as before, for a later deletion
			 * or the cleanup to remove. */
			ZARNIK_LOG_ERR("Failed to delete AARFs flow for src port(%u) dst port(%u), err(%d)", src_port,
				       dst_port, err);
			e->refcount = 1;
		} else {
			// Entries have their own list apart from the rules, so the entry is unlinked here
			// before it is freed.
			for (vnet_fs_aarfs_rq_flow **p = &a->rq_flow_list; *p; p = &(*p)->next)
				if (*p == e) {
					*p = e->next;
					break;
				}
			free(e);
		}
	} else if (e->refcount < 0) {
		ZARNIK_LOG_ERR("AARFS rq flow refcount is invalid");
	}
	pthread_mutex_unlock(&a->lock);
	return err;
}

} // extern "C"
