// A device's receive steering: the NIC-receive domain and its table, the
// RSS rule sets (seven rules each) of the receive mode, the device MAC and the
// MAC table, the drop rules, and the set-up and teardown of it all.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qor5/qor5dv.h>
#include <zarnik/zarnik_log.h>

#include "vnet_flow_ctrl/vnet_flow_ctrl.h"
#include "vnet_sf_mgmt/vnet_sf_context.h"

extern "C" {

// Priority bases. An RSS rule set uses its base and the two numbers below it, a drop rule just its
// base: the promiscuous set takes 1 to 3, the drop rules 4, the MAC and VLAN sets 5 to 7. These
// bands do not overlap, and a changed base has to keep it so.
const uint16_t vnet_flow_dst_port_prio_base = 0;
const uint16_t vnet_flow_promisc_prio_base = 3;
const uint16_t vnet_flow_drop_prio_base = 4;
const uint16_t vnet_flow_mac_prio_base = 7;
const uint16_t vnet_flow_vlan_prio_base = 7;
const uint8_t vnet_exact_mac_mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t vnet_bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Only the lowest bit of the first byte is compared, which is the group bit of an Ethernet
// address. With the value 0 below, a first byte of 0x02 matches and 0x33 does not.
const uint8_t vnet_unicast_mac_mask[6] = {0x01, 0, 0, 0, 0, 0};
const uint8_t vnet_unicast_mac_addr[6] = {0, 0, 0, 0, 0, 0};
// The same bit, now with the value 1: a first byte of 0x33 matches, since 0x33 & 0x01 is 1. The
// broadcast address, with 0xff there, matches too.
const uint8_t vnet_multicast_mac_mask[6] = {0x01, 0, 0, 0, 0, 0};
const uint8_t vnet_multicast_mac_addr[6] = {0x01, 0, 0, 0, 0, 0};

} // extern "C"

namespace {

// Has to be set in a matcher's criteria when its mask holds outer header fields such as MAC, VLAN
// or IP.
constexpr uint8_t kCriteriaOuter = 1;
constexpr uint16_t kNoVid = VNET_FLOW_CTRL_VID_NONE;
constexpr size_t kRssRows = 7;

// The rows of an RSS rule set: priority offset, criteria, IP version and
// protocol matched, and the selector of the RSS TIR the row's rule takes.
struct RssRow {
	uint16_t offset;
	uint8_t criteria;
	uint8_t ip_version;
	uint8_t ip_proto;
	uint8_t l3, l4, fields;
};
// Row 0 asks for no IP version and is the catch-all of the set; then come IPv4 and IPv6, then UDP
// (17) and TCP (6) on each. The more a row matches, the larger its offset: base 7 gives the
// priorities 7, 6, 6, 5, 5, 5, 5. The largest offset, 2, is also the smallest base that
// rss_set_apply and the expand accept, so the three change together.
constexpr RssRow kRssRowsTable[kRssRows] = {
	{0, 0, 0, 0, 0, 0, 0},   {1, 1, 4, 0, 0, 0, 3},   {1, 1, 6, 0, 1, 0, 3},   {2, 1, 4, 17, 0, 1, 15},
	{2, 1, 6, 17, 1, 1, 15}, {2, 1, 4, 6, 0, 0, 15}, {2, 1, 6, 6, 1, 0, 15},
};

// Falls back to -EIO when errno is 0, so that a failed create is never taken for success. Call it
// before anything else that could change errno, logging included.
int neg_errno()
{
	return errno ? -errno : -EIO;
}

void lock(pthread_mutex_t *m)
{
	pthread_mutex_lock(m);
}

void unlock(pthread_mutex_t *m)
{
	pthread_mutex_unlock(m);
}

// Keeps the rules of a failed set that the card would not destroy: they
// join the context's orphans, which the teardown destroys.
void orphans_adopt(vnet_flow_ctrl_ctx *ctx, vnet_rss_flow_list *set)
{
	ZARNIK_LOG_WARN("Keeping the rules of failed RSS flow list %p for the teardown", (void *)set);
	if (!ctx->steer.orphan_flow) {
		ctx->steer.orphan_flow = set;
		return;
	}
	// The older orphans are hung behind the last rule of `set`, and the joined chain becomes the
	// orphan list: rules 1 and 2 joining orphan 3 give 1, 2, 3. After that `set` is only an empty
	// head and can be freed without losing a rule.
	vnet_flow_ctrl_dev_flow **tail = &set->head;
	while (*tail)
		tail = &(*tail)->next;
	*tail = ctx->steer.orphan_flow->head;
	ctx->steer.orphan_flow->head = set->head;
	free(set);
}

// One RSS rule set at `base` (and below); `vid` below 4096 matches that VLAN
// on every row.
int rss_set_apply(vnet_flow_ctrl_ctx *ctx, uint16_t base, const uint8_t *mask, const uint8_t *value, uint16_t vid,
		  vnet_rss_flow_list **out)
{
	// A base below 2 would wrap the 16-bit priority of the rows with offset 2: 1 - 2 would become
	// 65535.
	if (!ctx || !out || !ctx->steer.rx_tbl || base < 2)
		return -EINVAL;
	const bool vlan = vid < kNoVid;
	auto *set = static_cast<vnet_rss_flow_list *>(calloc(1, sizeof(vnet_rss_flow_list)));
	if (!set) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate rss flow list head, err(%s)", strerror(err));
		return -err;
	}
	vnet_tir_devx_attr attr;
	vnet_flow_ctrl_tir_devx_attr_default(ctx, &attr);
	vnet_sf_flow_matcher_list *tmpl = nullptr;
	// The templates carry priority, criteria, IP match and hash fields of each row. They live only
	// for this call; what outlasts it are the matchers and rules collected in `set`.
	int err = vnet_flow_ctrl_flow_matcher_rss_expand(base, &tmpl, vlan);
	if (err) {
		if (vlan)
			ZARNIK_LOG_ERR("Failed to expand matchers for VLAN RSS");
		else
			ZARNIK_LOG_ERR("Failed to expand matchers for RSS");
		free(set);
		return err;
	}
	// The expand pushes each row at the front, so this loop runs from the last row to the first:
	// the rule for TCP over IPv6 is made first and the catch-all last. Pushing onto set->head
	// turns the order round once more, which puts the catch-all at the head of the finished set.
	for (vnet_sf_flow_matcher *t = tmpl->head; t; t = t->next) {
		auto *f = static_cast<vnet_flow_ctrl_dev_flow *>(calloc(1, sizeof(vnet_flow_ctrl_dev_flow)));
		if (!f) {
			err = -errno;
			ZARNIK_LOG_ERR("Failed to allocate zarnik dev_flow struct, err(%s)", strerror(-err));
			break;
		}
		if (mask && value) {
			qor_devx_match_set_mac_dst(mask, value, t->mask, t->value);
			// Row 0 comes with criteria 0, so the bit has to be added once a MAC is in its mask.
			// The VLAN step below does the same, as either can come without the other.
			t->criteria |= kCriteriaOuter;
		}
		if (vlan) {
			qor_devx_match_set_vlan_dst(t->mask, t->value, vid);
			t->criteria |= kCriteriaOuter;
		}
		f->matcher = qor5dv_dr_matcher_create(ctx->steer.rx_tbl, t->priority, t->criteria, t->mask);
		if (!f->matcher) {
			err = neg_errno();
			if (vlan)
				ZARNIK_LOG_ERR("Failed to create VLAN matcher via DevX: tbl[%p], priority[%u], "
					       "match_criteria_enable[0x%X], mask[%p], err(%s)",
					       (void *)ctx->steer.rx_tbl, t->priority, t->criteria, (void *)t->mask,
					       strerror(-err));
			else
				ZARNIK_LOG_ERR("FAIL: DvMatcher: tbl[%p], prio[%u], crit_en[0x%X], mask[%p], err(%s)",
					       (void *)ctx->steer.rx_tbl, t->priority, t->criteria, (void *)t->mask,
					       strerror(-err));
			free(f);
			break;
		}
		// Just the hash selector differs between the rows; the other attributes keep their
		// defaults, so rows with equal selectors ask for equal TIRs.
		attr.rx_hash_field_selector_outer.l3_prot_type = t->hash_field.l3_prot_type;
		attr.rx_hash_field_selector_outer.l4_prot_type = t->hash_field.l4_prot_type;
		attr.rx_hash_field_selector_outer.selected_fields = t->hash_field.selected_fields;
		// The set does not own the TIR. It stays with the context until steering_objects_destroy,
		// which is why neither the failure paths here nor the destroy of a set releases it.
		vnet_tir *tir = vnet_flow_ctrl_tir_get(ctx, &attr);
		if (!tir) {
			ZARNIK_LOG_ERR("Failed to get zarnik tir");
			err = -1;
			qor5dv_dr_matcher_destroy(f->matcher);
			free(f);
			break;
		}
		qor5dv_dr_action *action = tir->action;
		f->flow = qor5dv_dr_rule_create(f->matcher, t->value, 1, &action);
		if (!f->flow) {
			err = neg_errno();
			if (!vlan)
				ZARNIK_LOG_ERR("Failed to create flow: matcher[%p], value[%p], tir action[%p]",
					       (void *)f->matcher, (void *)t->value, (void *)action);
			qor5dv_dr_matcher_destroy(f->matcher);
			free(f);
			break;
		}
		// Linked only when matcher and rule both exist. The failures above release their own node,
		// so the clean-up below meets complete nodes only.
		f->next = set->head;
		set->head = f;
	}
	vnet_flow_ctrl_flow_matcher_rss_destroy(tmpl);
	if (err) {
		// All seven rules or none: the ones already made are destroyed and `*out` is not written.
		// If the card refuses one, `set` is still non-null and holds the rules that are left,
		// which then move to the orphans. The caller gets the first error, not that of the
		// clean-up.
		if (vnet_flow_ctrl_rss_flow_destroy(&set))
			orphans_adopt(ctx, set);
		return err;
	}
	*out = set;
	return 0;
}

// The receive-mode kinds in the order they are brought in line, with the
// names their lines give them (created, destroyed, already there).
struct RxKind {
	uint32_t bit;
	bool (*exists)(const vnet_flow_ctrl_ctx *);
	int (*apply)(vnet_flow_ctrl_ctx *);
	int (*destroy)(vnet_flow_ctrl_ctx *);
	const char *create_name, *destroy_name, *exists_name;
};

// Broadcast is not in this table: with its bit clear a rule set has to be installed, not just one
// removed, so rx_mode_init treats it separately. The order matters, as rx_mode_init stops at the
// first kind that fails.
const RxKind kRxKinds[] = {
	{VNET_RX_MODE_PROMISC, [](const vnet_flow_ctrl_ctx *c) { return c->steer.promisc_flow != nullptr; },
	 vnet_flow_ctrl_promisc_flow_apply, vnet_flow_ctrl_promisc_flow_destroy, "promisc", "promisc", "promisc"},
	{VNET_RX_MODE_ALLMULTI, [](const vnet_flow_ctrl_ctx *c) { return c->steer.allmulti_flow != nullptr; },
	 vnet_flow_ctrl_allmulti_flow_apply, vnet_flow_ctrl_allmulti_flow_destroy, "allmulti", "all multicast",
	 "all multicast"},
	{VNET_RX_MODE_ALLUNI, [](const vnet_flow_ctrl_ctx *c) { return c->steer.alluni_flow != nullptr; },
	 vnet_flow_ctrl_alluni_flow_apply, vnet_flow_ctrl_alluni_flow_destroy, "alluni", "all unicast", "all unicast"},
	{VNET_RX_MODE_NOUNI, [](const vnet_flow_ctrl_ctx *c) { return c->steer.nouni_flow != nullptr; },
	 vnet_flow_ctrl_nouni_flow_apply, vnet_flow_ctrl_nouni_flow_destroy, "no unicast", "no unicast", "no unicast"},
	{VNET_RX_MODE_NOMULTI, [](const vnet_flow_ctrl_ctx *c) { return c->steer.nomulti_flow != nullptr; },
	 vnet_flow_ctrl_nomulti_flow_apply, vnet_flow_ctrl_nomulti_flow_destroy, "no multicast", "no multicast",
	 "no multicast"},
};

// Destroys the table, the domain and the cached TIRs (at teardown and after
// a failed set-up). A table or domain the card keeps (rules left in it) is
// logged; the TIRs go all the same.
void steering_objects_destroy(vnet_flow_ctrl_ctx *ctx)
{
	// The table goes before the domain it was created in. A handle is cleared only after its
	// destroy worked, so one that is still set marks an object the card has kept.
	if (ctx->steer.rx_tbl) {
		int err = qor5dv_dr_table_destroy(ctx->steer.rx_tbl);
		if (err)
			ZARNIK_LOG_ERR("Failed to destroy steer rx flow table[%p], err(%d)", (void *)ctx->steer.rx_tbl,
				       err);
		else
			ctx->steer.rx_tbl = nullptr;
	}
	if (ctx->steer.rx_domain) {
		int err = qor5dv_dr_domain_destroy(ctx->steer.rx_domain);
		if (err)
			ZARNIK_LOG_ERR("Failed to destroy steer rx domain[%p], err(%d)", (void *)ctx->steer.rx_domain,
				       err);
		else
			ctx->steer.rx_domain = nullptr;
	}
	vnet_flow_ctrl_default_tir_destroy(ctx);
}

void destroy_table_sets(vnet_flow_ctrl_ctx *ctx, vnet_mac_table *table, uint32_t upto)
{
	// Counts down without letting the unsigned index pass below 0: upto = 3 visits 2, 1, 0, and
	// upto = 0 visits none. Entry `upto` is left out because it is the one whose apply failed, and
	// a failed apply leaves no set in it.
	for (uint32_t j = upto; j-- > 0;)
		vnet_flow_ctrl_mac_flow_destroy(ctx, &table->entries[j].dev_flow);
}

} // namespace

extern "C" {

// A null pointer counts as zero, so callers can use this as the one test for "no address given"
// before they read the bytes.
bool vnet_flow_ctrl_ether_addr_is_zero(const uint8_t *addr)
{
	static const uint8_t zero[6] = {};
	return !addr || memcmp(addr, zero, sizeof(zero)) == 0;
}

void vnet_flow_ctrl_config_default(struct vnet_flow_ctrl_config *cfg)
{
	if (cfg)
		memset(cfg, 0, sizeof(*cfg));
}

// Fills a config that spreads traffic evenly over `n` receive queues with the default hash key.
// The RSS part is allocated here and belongs to the config until vnet_flow_ctrl_config_destroy; on
// failure nothing stays allocated.
int vnet_flow_ctrl_config_create_default_with_rss(struct vnet_flow_ctrl_config *cfg, const uint32_t *rqns, uint16_t n)
{
	if (!cfg || !rqns || n == 0)
		return -EINVAL;
	/* The default table has 128 entries: more queues could not all be in it. */
	if (n > VNET_FLOW_CTRL_MAX_QUEUES) {
		ZARNIK_LOG_ERR("RQ list size (%u) exceeds maximum (%u)", n, VNET_FLOW_CTRL_MAX_QUEUES);
		return -EINVAL;
	}
	// Earlier content is overwritten, not freed: a config that already owns an RSS part has to go
	// through vnet_flow_ctrl_config_destroy first.
	memset(cfg, 0, sizeof(*cfg));
	auto *rss = static_cast<vnet_rss_config *>(calloc(1, sizeof(vnet_rss_config)));
	if (!rss) {
		ZARNIK_LOG_ERR("Failed to allocate RSS configuration");
		return -ENOMEM;
	}
	rss->hash_key_len = sizeof(rss->hash_key);
	rss->hash_types = 3;
	vnet_tir_devx_attr key{};
	vnet_flow_ctrl_tir_devx_attr_default_key(&key);
	static_assert(sizeof(key.rx_hash_toeplitz_key) == sizeof(rss->hash_key));
	memcpy(rss->hash_key, key.rx_hash_toeplitz_key, sizeof(rss->hash_key));
	rss->indirection_table = static_cast<uint32_t *>(calloc(VNET_FLOW_CTRL_MAX_QUEUES, sizeof(uint32_t)));
	if (!rss->indirection_table) {
		ZARNIK_LOG_ERR("Failed to allocate indirection table");
		free(rss);
		return -ENOMEM;
	}
	// The queues are repeated in turn until the table is full. With n = 3 the entries use rqns 0,
	// 1, 2, 0, 1, 2 and so on, and the last one, 127, uses rqns[1].
	for (uint32_t i = 0; i < VNET_FLOW_CTRL_MAX_QUEUES; i++)
		rss->indirection_table[i] = rqns[i % n];
	rss->indirection_table_size = VNET_FLOW_CTRL_MAX_QUEUES;
	// vnet_flow_ctrl_init takes this many entries from the front of the table, which are the given
	// queues once each, without the repeats.
	rss->max_rx_vq = n;
	cfg->rss_config = rss;
	return 0;
}

// Frees the RSS part alone; the MAC table and the device MAC that the config points to stay with
// the caller. The pointer is cleared, so a second call does nothing.
void vnet_flow_ctrl_config_destroy(struct vnet_flow_ctrl_config *cfg)
{
	if (!cfg || !cfg->rss_config)
		return;
	free(cfg->rss_config->indirection_table);
	free(cfg->rss_config);
	cfg->rss_config = nullptr;
}

// Makes one template per row of kRssRowsTable, without MAC or VLAN values, which rss_set_apply
// adds. The list passes to the caller, who releases it with
// vnet_flow_ctrl_flow_matcher_rss_destroy; on failure it is freed here and `*out` is not written.
int vnet_flow_ctrl_flow_matcher_rss_expand(uint16_t prio, struct vnet_sf_flow_matcher_list **out, bool vlan)
{
	if (!out || prio < 2)
		return -EINVAL;
	auto *list = static_cast<vnet_sf_flow_matcher_list *>(calloc(1, sizeof(vnet_sf_flow_matcher_list)));
	if (!list) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate rss matcher list head, err(%s)", strerror(err));
		return -err;
	}
	for (const RssRow &row : kRssRowsTable) {
		auto *t = static_cast<vnet_sf_flow_matcher *>(calloc(1, sizeof(vnet_sf_flow_matcher)));
		if (!t) {
			const int err = errno;
			ZARNIK_LOG_ERR("Failed to allocate zarnik matcher structure, err(%s)", strerror(err));
			vnet_flow_ctrl_flow_matcher_rss_destroy(list);
			return -err;
		}
		// Linked before its buffers are allocated, so that the list destroy in the failure paths
		// below also reaches this template.
		t->next = list->head;
		list->head = t;
		int err = qor_devx_match_lyr_2_4_new(&t->mask, &t->value);
		// The last argument follows from the base alone: a caller that passes 3 is treated as
		// promiscuous, whatever MAC match it adds later.
		if (err == 0)
			err = qor_devx_match_lyr_2_4_init(row.ip_version, row.ip_proto, t->mask, t->value, vlan,
							  prio == vnet_flow_promisc_prio_base);
		if (err) {
			ZARNIK_LOG_ERR("Failed to match lyr_2_4 buf for mask or value, err(%d)", err);
			vnet_flow_ctrl_flow_matcher_rss_destroy(list);
			return err < 0 ? err : -EINVAL;
		}
		t->priority = uint16_t(prio - row.offset);
		t->criteria = row.criteria;
		t->hash_field.l3_prot_type = row.l3;
		t->hash_field.l4_prot_type = row.l4;
		t->hash_field.selected_fields = row.fields;
	}
	*out = list;
	return 0;
}

void vnet_flow_ctrl_flow_matcher_rss_destroy(struct vnet_sf_flow_matcher_list *list)
{
	if (!list)
		return;
	while (vnet_sf_flow_matcher *t = list->head) {
		list->head = t->next;
		qor_devx_match_lyr_2_4_delete(t->mask, t->value);
		free(t);
	}
	free(list);
}

int vnet_flow_ctrl_rss_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mask,
				  const uint8_t *value, struct vnet_rss_flow_list **out)
{
	return rss_set_apply(ctx, prio, mask, value, kNoVid, out);
}

int vnet_flow_ctrl_rss_flow_apply_with_vlan(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mask,
					    const uint8_t *value, uint16_t vid, struct vnet_rss_flow_list **out)
{
	// rss_set_apply reads such a number as "no VLAN" and would install rules without a VLAN match,
	// so it has to be refused here.
	if (vid >= kNoVid)
		return -EINVAL;
	return rss_set_apply(ctx, prio, mask, value, vid, out);
}

// Uses the same base as the MAC sets, so its rules share the priorities 5 to 7 with them and
// differ by the VLAN in the match.
int vnet_flow_ctrl_vlan_rss_flow_apply_internal(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mask,
						const uint8_t *value, uint16_t vid, struct vnet_rss_flow_list **out)
{
	int err = vnet_flow_ctrl_rss_flow_apply_with_vlan(ctx, vnet_flow_vlan_prio_base, mask, value, vid, out);
	if (err)
		ZARNIK_LOG_ERR("Failed to apply VLAN RSS flow, err(%d)", err);
	return err;
}

// Frees the set from the head on, each rule before the matcher it was created from. If a rule
// cannot be destroyed, the call stops there: the nodes before it are gone, the rest stay in the
// set and `*flow` stays valid, so a later call resumes at that rule. A matcher that fails is
// logged and does not stop the walk. A null set counts as destroyed.
int vnet_flow_ctrl_rss_flow_destroy(struct vnet_rss_flow_list **flow)
{
	if (!flow || !*flow)
		return 0;
	vnet_rss_flow_list *set = *flow;
	ZARNIK_LOG_DBG("FLOW_TRACE: Starting RSS flow list destruction, flow list: %p", (void *)set);
	while (vnet_flow_ctrl_dev_flow *f = set->head) {
		if (f->flow) {
			int err = qor5dv_dr_rule_destroy(f->flow);
			if (err) {
				/* The rule stays, and the set with it. */
				ZARNIK_LOG_ERR("Failed to destroy flow rule[%p] via Devx, err(%d)", (void *)f->flow, err);
				return err < 0 ? err : -err;
			}
			f->flow = nullptr;
		}
		if (f->matcher) {
			int err = qor5dv_dr_matcher_destroy(f->matcher);
			if (err)
				ZARNIK_LOG_ERR("Failed to destroy matcher[%p] via DevX, err(%d)", (void *)f->matcher, err);
		}
		set->head = f->next;
		free(f);
	}
	free(set);
	*flow = nullptr;
	return 0;
}

// Installs one rule at `prio` that sends its matches to the drop TIR. One rule is enough, as there
// is no hash that would need a split by protocol. The TIR is borrowed from the drop path, which
// has to exist before the first drop rule.
int vnet_flow_ctrl_drop_flow_apply(struct vnet_flow_ctrl_ctx *ctx, uint16_t prio, const uint8_t *mask,
				   const uint8_t *value, struct vnet_flow_ctrl_dev_flow **out)
{
	if (!ctx || !out || !ctx->steer.rx_tbl)
		return -EINVAL;
	vnet_tir *tir = ctx->drop_ctx.drop.tir;
	if (!tir) {
		ZARNIK_LOG_ERR("Drop TIR not initialized");
		return -ENOENT;
	}
	auto *f = static_cast<vnet_flow_ctrl_dev_flow *>(calloc(1, sizeof(vnet_flow_ctrl_dev_flow)));
	if (!f) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to allocate zarnik dev_flow struct for drop flow, err(%s)", strerror(err));
		return -err;
	}
	qor5dv_flow_match_parameters *m = nullptr, *v = nullptr;
	int err = qor_devx_match_lyr_2_4_new(&m, &v);
	if (err == 0)
		err = qor_devx_match_lyr_2_4_init(0, 0, m, v, false, false);
	if (err) {
		ZARNIK_LOG_ERR("Failed to match lyr_2_4 buf for mask or value, err(%d)", err);
		qor_devx_match_lyr_2_4_delete(m, v);
		free(f);
		return err < 0 ? err : -EINVAL;
	}
	// Without a MAC the criteria stay 0 and no header field is compared.
	uint8_t criteria = 0;
	if (mask && value) {
		qor_devx_match_set_mac_dst(mask, value, m, v);
		criteria = kCriteriaOuter;
	}
	f->matcher = qor5dv_dr_matcher_create(ctx->steer.rx_tbl, prio, criteria, m);
	if (!f->matcher) {
		ZARNIK_LOG_ERR("FAIL: DvMatcher: tbl[%p], prio[%u], crit_en[0x%X], mask[%p]", (void *)ctx->steer.rx_tbl,
			       prio, criteria, (void *)m);
		qor_devx_match_lyr_2_4_delete(m, v);
		free(f);
		return -1;
	}
	qor5dv_dr_action *action = tir->action;
	f->flow = qor5dv_dr_rule_create(f->matcher, v, 1, &action);
	if (!f->flow) {
		ZARNIK_LOG_ERR("Failed to create flow: matcher[%p], value[%p], tir action[%p]", (void *)f->matcher,
			       (void *)v, (void *)action);
		qor5dv_dr_matcher_destroy(f->matcher);
		qor_devx_match_lyr_2_4_delete(m, v);
		free(f);
		return -1;
	}
	// The mask and value buffers serve only to create the matcher and the rule; each way out of
	// this function releases them.
	qor_devx_match_lyr_2_4_delete(m, v);
	*out = f;
	return 0;
}

// A rule that cannot be destroyed keeps the struct and the handle, so the call can be repeated. A
// failing matcher is different: the rule is gone by then, so the struct is freed and the handle
// cleared although an error is returned.
int vnet_flow_ctrl_drop_flow_destroy(struct vnet_flow_ctrl_dev_flow **flow)
{
	if (!flow || !*flow)
		return 0;
	vnet_flow_ctrl_dev_flow *f = *flow;
	if (f->flow) {
		int err = qor5dv_dr_rule_destroy(f->flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to destroy flow rule[%p] via Devx", (void *)f->flow);
			return err;
		}
	}
	int ret = 0;
	if (f->matcher) {
		ret = qor5dv_dr_matcher_destroy(f->matcher);
		if (ret)
			ZARNIK_LOG_ERR("Failed to destroy matcher[%p] via DevX, err(%d)", (void *)f->matcher, ret);
	}
	free(f);
	*flow = nullptr;
	return ret;
}

/* Receive-mode rule sets; an apply does nothing while its kind exists. */
int vnet_flow_ctrl_promisc_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	// The apply would overwrite the handle and lose the set it points to, hence the check. A null
	// `ctx` is let through with a null `out` and is refused further down with -EINVAL; the other
	// kinds below work the same way.
	if (ctx && ctx->steer.promisc_flow)
		return 0;
	return vnet_flow_ctrl_rss_flow_apply(ctx, vnet_flow_promisc_prio_base, nullptr, nullptr,
					     ctx ? &ctx->steer.promisc_flow : nullptr);
}

int vnet_flow_ctrl_promisc_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_rss_flow_destroy(&ctx->steer.promisc_flow) : -EINVAL;
}

int vnet_flow_ctrl_allmulti_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.allmulti_flow)
		return 0;
	return vnet_flow_ctrl_rss_flow_apply(ctx, vnet_flow_mac_prio_base, vnet_multicast_mac_mask,
					     vnet_multicast_mac_addr, ctx ? &ctx->steer.allmulti_flow : nullptr);
}

int vnet_flow_ctrl_allmulti_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_rss_flow_destroy(&ctx->steer.allmulti_flow) : -EINVAL;
}

int vnet_flow_ctrl_alluni_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.alluni_flow)
		return 0;
	return vnet_flow_ctrl_rss_flow_apply(ctx, vnet_flow_mac_prio_base, vnet_unicast_mac_mask,
					     vnet_unicast_mac_addr, ctx ? &ctx->steer.alluni_flow : nullptr);
}

int vnet_flow_ctrl_alluni_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_rss_flow_destroy(&ctx->steer.alluni_flow) : -EINVAL;
}

int vnet_flow_ctrl_allbcast_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.allbcast_flow)
		return 0;
	// With the full mask all six bytes are compared, so this set takes the broadcast address alone
	// and no other group address.
	return vnet_flow_ctrl_rss_flow_apply(ctx, vnet_flow_mac_prio_base, vnet_exact_mac_mask, vnet_bcast_mac,
					     ctx ? &ctx->steer.allbcast_flow : nullptr);
}

int vnet_flow_ctrl_allbcast_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_rss_flow_destroy(&ctx->steer.allbcast_flow) : -EINVAL;
}

int vnet_flow_ctrl_nouni_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.nouni_flow)
		return 0;
	// The same MAC match as the all-unicast set, but at priority 4 instead of 5 to 7 and with the
	// drop TIR as target, so the two can be installed side by side.
	return vnet_flow_ctrl_drop_flow_apply(ctx, vnet_flow_drop_prio_base, vnet_unicast_mac_mask,
					      vnet_unicast_mac_addr, ctx ? &ctx->steer.nouni_flow : nullptr);
}

int vnet_flow_ctrl_nouni_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_drop_flow_destroy(&ctx->steer.nouni_flow) : -EINVAL;
}

int vnet_flow_ctrl_nomulti_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.nomulti_flow)
		return 0;
	return vnet_flow_ctrl_drop_flow_apply(ctx, vnet_flow_drop_prio_base, vnet_multicast_mac_mask,
					      vnet_multicast_mac_addr, ctx ? &ctx->steer.nomulti_flow : nullptr);
}

int vnet_flow_ctrl_nomulti_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_drop_flow_destroy(&ctx->steer.nomulti_flow) : -EINVAL;
}

int vnet_flow_ctrl_nobcast_flow_apply(struct vnet_flow_ctrl_ctx *ctx)
{
	if (ctx && ctx->steer.nobcast_flow)
		return 0;
	return vnet_flow_ctrl_drop_flow_apply(ctx, vnet_flow_drop_prio_base, vnet_exact_mac_mask, vnet_bcast_mac,
					      ctx ? &ctx->steer.nobcast_flow : nullptr);
}

int vnet_flow_ctrl_nobcast_flow_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	return ctx ? vnet_flow_ctrl_drop_flow_destroy(&ctx->steer.nobcast_flow) : -EINVAL;
}

// Brings the installed rules in line with the bits of `rx_mode`: a clear bit removes its kind, a
// set bit installs it unless it is there. A mode of 0 therefore leaves just the broadcast set. A
// failure returns at once and keeps what was done so far, which vnet_flow_ctrl_flows_apply then
// clears with rx_mode_destroy. It takes no lock itself.
int vnet_flow_ctrl_rx_mode_init(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode)
{
	if (!ctx)
		return -EINVAL;
	for (const RxKind &k : kRxKinds) {
		if (!(rx_mode & k.bit)) {
			// Runs for kinds that were never installed as well; their null handle makes the
			// destroy return 0.
			int err = k.destroy(ctx);
			if (err) {
				ZARNIK_LOG_ERR("Failed to destroy %s flow, err(%d)", k.destroy_name, err);
				return err;
			}
		} else if (k.exists(ctx)) {
			ZARNIK_LOG_WARN("%s flow already exists", k.exists_name);
		} else {
			int err = k.apply(ctx);
			if (err) {
				ZARNIK_LOG_ERR("Failed to create %s flow, err(%d)", k.create_name, err);
				return err;
			}
		}
	}
	if (rx_mode & VNET_RX_MODE_NOBCAST) {
		if (ctx->steer.nobcast_flow) {
			ZARNIK_LOG_WARN("no broadcast flow already exists");
			return 0;
		}
		int err = vnet_flow_ctrl_nobcast_flow_apply(ctx);
		if (err)
			ZARNIK_LOG_ERR("Failed to create no broadcast flow, err(%d)", err);
		return err;
	}
	int err = vnet_flow_ctrl_nobcast_flow_destroy(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to destroy no broadcast flow, err(%d)", err);
		return err;
	}
	// Checked here because a set that is already there is the normal case when the mode is applied
	// again, and it gives no warning.
	if (!ctx->steer.allbcast_flow) {
		err = vnet_flow_ctrl_allbcast_flow_apply(ctx);
		if (err)
			ZARNIK_LOG_ERR("Failed to add all broadcast allow flow, err(%d)", err);
	}
	return err;
}

int vnet_flow_ctrl_rx_mode_destroy(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	// The exact reverse of the order in which rx_mode_init installs the kinds.
	int (*const steps[])(vnet_flow_ctrl_ctx *) = {
		vnet_flow_ctrl_allbcast_flow_destroy, vnet_flow_ctrl_nobcast_flow_destroy,
		vnet_flow_ctrl_nomulti_flow_destroy,  vnet_flow_ctrl_nouni_flow_destroy,
		vnet_flow_ctrl_alluni_flow_destroy,   vnet_flow_ctrl_allmulti_flow_destroy,
		vnet_flow_ctrl_promisc_flow_destroy,
	};
	/* Every kind is tried; the first failure is what the caller hears. */
	int ret = 0;
	for (auto step : steps) {
		int err = step(ctx);
		if (err && !ret)
			ret = err;
	}
	return ret;
}

int vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Invalid flow control context");
		return -EINVAL;
	}
	// Held over both steps, so that another holder of this lock never sees the state in between,
	// with the old rules gone and the new ones not yet there.
	lock(&ctx->steer.lock);
	// The result is not needed: for a kind of kRxKinds that could not be removed, rx_mode_init
	// tries the destroy again if its bit is clear and keeps the rules if it is set.
	vnet_flow_ctrl_rx_mode_destroy(ctx);
	int err = vnet_flow_ctrl_rx_mode_init(ctx, rx_mode);
	unlock(&ctx->steer.lock);
	if (err)
		ZARNIK_LOG_ERR("Failed to apply RX mode, err(%d)", err);
	return err;
}

int vnet_flow_ctrl_mac_flow_apply(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, struct vnet_rss_flow_list **out)
{
	if (!mac || vnet_flow_ctrl_ether_addr_is_zero(mac)) {
		ZARNIK_LOG_ERR("Invalid MAC address for flow apply");
		return -EINVAL;
	}
	return vnet_flow_ctrl_rss_flow_apply(ctx, vnet_flow_mac_prio_base, vnet_exact_mac_mask, mac, out);
}

// Wraps the destroy of a rule set with the statistics. A null handle returns 0 without being
// counted, which lets the table walks call this for entries that have no rules. On failure the
// handle stays valid and the counter is unchanged.
int vnet_flow_ctrl_mac_flow_destroy(struct vnet_flow_ctrl_ctx *ctx, struct vnet_rss_flow_list **flow)
{
	if (!ctx || !flow || !*flow)
		return 0;
	vnet_rss_flow_list *set = *flow;
	ZARNIK_LOG_DBG("FLOW_TRACE: Destroying MAC flow: %p", (void *)set);
	int err = vnet_flow_ctrl_rss_flow_destroy(flow);
	if (err) {
		ZARNIK_LOG_ERR("Failed to destroy MAC RSS flow, err(%d)", err);
		return err;
	}
	// This mutex is not recursive, so callers must not hold ctx->lock when they remove a MAC.
	lock(&ctx->lock);
	ctx->stats.flows_destroyed++;
	unlock(&ctx->lock);
	ZARNIK_LOG_DBG("FLOW_TRACE: Successfully destroyed MAC flow: %p", (void *)set);
	return 0;
}

int vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *ctx, const uint8_t *mac, struct vnet_rss_flow_list **out)
{
	if (!ctx || !mac || !out) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	if (vnet_flow_ctrl_ether_addr_is_zero(mac)) {
		ZARNIK_LOG_ERR("Invalid MAC address (all zeros)");
		return -EINVAL;
	}
	vnet_rss_flow_list *set = nullptr;
	int err = vnet_flow_ctrl_mac_flow_apply(ctx, mac, &set);
	if (err) {
		ZARNIK_LOG_ERR("Failed to add MAC flow, err(%d)", err);
		return err;
	}
	*out = set;
	return 0;
}

// Once this returns 0, the set behind `flow` is freed and the caller's copy of the pointer must
// not be used again. After an error the set still exists with the rules that are left, and the
// call can be repeated.
int vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *ctx, struct vnet_rss_flow_list *flow)
{
	if (!ctx || !flow) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	ZARNIK_LOG_INFO("FLOW_CTRL: Removing MAC flow rule: %p", (void *)flow);
	/* The caller's handle stays as it is: the caller replaces or drops it. */
	vnet_rss_flow_list *set = flow;
	int err = vnet_flow_ctrl_mac_flow_destroy(ctx, &set);
	if (err)
		ZARNIK_LOG_ERR("Failed to remove MAC flow, err(%d)", err);
	else
		ZARNIK_LOG_INFO("FLOW_CTRL: Successfully removed MAC flow rule");
	return err;
}

// Installs a rule set for each used entry that has an address, and keeps the handle in the entry.
// The entries must not hold a set yet, since the handle is overwritten. If one entry fails, the
// sets of the entries before it are destroyed again.
int vnet_flow_ctrl_mac_table_flows_apply(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table *table)
{
	if (!ctx || !table)
		return -EINVAL;
	if (!table->entries)
		return 0;
	/* `in_use` may come from a record: never past the table. */
	const uint32_t n = table->in_use < table->table_size ? table->in_use : table->table_size;
	for (uint32_t i = 0; i < n; i++) {
		vnet_mac_table_entry &e = table->entries[i];
		if (vnet_flow_ctrl_ether_addr_is_zero(e.addr))
			continue;
		int err = vnet_flow_ctrl_mac_flow_apply(ctx, e.addr, &e.dev_flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to apply flow in mac table, err(%d)", err);
			destroy_table_sets(ctx, table, i);
			return err;
		}
	}
	return 0;
}

// Installs the receive mode, then the device MAC, then the MAC table; `table` and `mac` may be
// null. It needs the steering table and, for modes with drop rules, the drop TIR. Each failure
// takes back the earlier steps in reverse, so the caller does not have to call
// vnet_flow_ctrl_flows_destroy after an error.
int vnet_flow_ctrl_flows_apply(struct vnet_flow_ctrl_ctx *ctx, uint32_t rx_mode, struct vnet_mac_table *table,
			       struct vnet_mac_table_entry *mac)
{
	if (!ctx)
		return -EINVAL;
	int err = vnet_flow_ctrl_rx_mode_init(ctx, rx_mode);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init rx mode, err(%d)", err);
		vnet_flow_ctrl_rx_mode_destroy(ctx);
		return err;
	}
	if (mac && !vnet_flow_ctrl_ether_addr_is_zero(mac->addr)) {
		err = vnet_flow_ctrl_mac_flow_apply(ctx, mac->addr, &mac->dev_flow);
		if (err) {
			ZARNIK_LOG_ERR("Failed to apply default mac flow, err(%d)", err);
			vnet_flow_ctrl_rx_mode_destroy(ctx);
			return err;
		}
	}
	if (table && table->entries) {
		// Walks all of table_size, not just `in_use`; unused entries are passed over by their zero
		// address.
		for (uint32_t i = 0; i < table->table_size; i++) {
			vnet_mac_table_entry &e = table->entries[i];
			if (vnet_flow_ctrl_ether_addr_is_zero(e.addr))
				continue;
			err = vnet_flow_ctrl_mac_flow_apply(ctx, e.addr, &e.dev_flow);
			if (err) {
				ZARNIK_LOG_ERR("Failed to apply flow in mac table, err(%d)", err);
				destroy_table_sets(ctx, table, i);
				if (mac)
					vnet_flow_ctrl_mac_flow_destroy(ctx, &mac->dev_flow);
				vnet_flow_ctrl_rx_mode_destroy(ctx);
				return err;
			}
		}
	}
	return 0;
}

// Removes the destination port rules and then, in the reverse of flows_apply, the MAC table, the
// device MAC and the receive mode. A failure does not stop the steps after it, so as few rules as
// possible stay in the table, and the first error is returned. It can be called when some or none
// of the rules are installed.
int vnet_flow_ctrl_flows_destroy(struct vnet_flow_ctrl_ctx *ctx, struct vnet_mac_table *table,
				 struct vnet_mac_table_entry *mac)
{
	if (!ctx)
		return -EINVAL;
	ZARNIK_LOG_DBG("FLOW_TRACE: Starting flows destroy - MAC table entries: %p, default MAC: %p",
		       table ? (void *)table->entries : nullptr, (void *)mac);
	int ret = vnet_flow_ctrl_dst_port_flow_destroy(ctx);
	if (table && table->entries) {
		ZARNIK_LOG_DBG("FLOW_TRACE: Destroying MAC table flows for %d entries", int(table->table_size));
		for (uint32_t i = 0; i < table->table_size; i++) {
			int err = vnet_flow_ctrl_mac_flow_destroy(ctx, &table->entries[i].dev_flow);
			if (err && !ret)
				ret = err;
		}
	} else {
		ZARNIK_LOG_DBG("FLOW_TRACE: No MAC table entries to destroy");
	}
	if (mac) {
		int err = vnet_flow_ctrl_mac_flow_destroy(ctx, &mac->dev_flow);
		if (err && !ret)
			ret = err;
	}
	ZARNIK_LOG_DBG("FLOW_TRACE: Destroying RX mode flows");
	int err = vnet_flow_ctrl_rx_mode_destroy(ctx);
	if (err && !ret)
		ret = err;
	ZARNIK_LOG_DBG("FLOW_TRACE: Completed flows destroy");
	return ret;
}

// Changes the queues and the hash of a running context. The queue list is set first and the hash
// second, and an error in the first step leaves the hash as it was. The struct is only read and
// stays with the caller.
int vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *ctx, const struct vnet_rss_config *rss)
{
	if (!ctx || !rss) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	/* The key field holds 40 bytes: a longer key is refused before anything changes. */
	if (rss->hash_key_len > sizeof(rss->hash_key)) {
		ZARNIK_LOG_ERR("RSS hash key length (%u) exceeds maximum (%zu)", rss->hash_key_len, sizeof(rss->hash_key));
		return -EINVAL;
	}
	zarnik_hash_config hash{};
	hash.hash_types = rss->hash_types;
	hash.hash_key_length = rss->hash_key_len;
	memcpy(hash.hash_key_data, rss->hash_key, rss->hash_key_len);
	// A config without a table, or with one of size 0, keeps the current queues and changes the
	// hash alone.
	if (rss->indirection_table && rss->indirection_table_size) {
		int err = vnet_flow_ctrl_set_rq_list(ctx, rss->indirection_table, rss->indirection_table_size);
		if (err) {
			ZARNIK_LOG_ERR("Failed to set RQ list, err(%d)", err);
			return err;
		}
	}
	int err = vnet_flow_ctrl_tir_hash_modify(ctx, &hash);
	if (err)
		ZARNIK_LOG_ERR("Failed to modify TIR hash, err(%d)", err);
	else
		ZARNIK_LOG_INFO("Flow control RSS configuration applied successfully");
	return err;
}

// Sets up in the order of dependence: TIRs, domain, table in the domain, rules in the table, then
// the AARFs and VLAN bookkeeping. Every failure undoes the finished steps in reverse before it
// returns. The queues and the drop path must be ready, since the rules lead to them.
int vnet_flow_ctrl_flow_steering_init(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Invalid flow control context");
		return -EINVAL;
	}
	int err = vnet_flow_ctrl_default_tir_create(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to create default RSS TIRs, err(%d)", err);
		return err;
	}
	ctx->steer.rx_domain = qor5dv_dr_domain_create(ctx->device_ctx, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
	if (!ctx->steer.rx_domain) {
		// Read before the log call, which could change errno.
		err = neg_errno();
		ZARNIK_LOG_ERR("Failed to create steer rx domain, err(%d)", err);
		vnet_flow_ctrl_default_tir_destroy(ctx);
		return err;
	}
	ctx->steer.rx_tbl = qor5dv_dr_table_create(ctx->steer.rx_domain, 0);
	if (!ctx->steer.rx_tbl) {
		err = neg_errno();
		ZARNIK_LOG_ERR("Failed to create steer rx flow table, err(%d)", err);
		// Here the domain exists and the table handle is null, so the domain and the TIRs are what
		// goes.
		steering_objects_destroy(ctx);
		return err;
	}
	vnet_mac_table_entry *mac = ctx->mac_ptr;
	if (mac && !vnet_flow_ctrl_ether_addr_is_zero(mac->addr))
		ZARNIK_LOG_INFO("FLOW_CTRL: Setting up device MAC flow: %02x:%02x:%02x:%02x:%02x:%02x", mac->addr[0],
				mac->addr[1], mac->addr[2], mac->addr[3], mac->addr[4], mac->addr[5]);
	err = vnet_flow_ctrl_flows_apply(ctx, ctx->rx_mode, ctx->mac_table_ptr, mac);
	if (err) {
		ZARNIK_LOG_ERR("Failed to apply flows, err(%d)", err);
		// flows_apply has already taken back its own rules, so only the objects beneath them are
		// left.
		steering_objects_destroy(ctx);
		return err;
	}
	err = vnet_flow_ctrl_aarfs_flow_init(&ctx->dst_port_ctx.dp_flow.aarfs_flow);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init AARFs flow, err(%u)", unsigned(err));
		vnet_flow_ctrl_flows_destroy(ctx, ctx->mac_table_ptr, mac);
		steering_objects_destroy(ctx);
		return err;
	}
	err = vnet_flow_ctrl_vlan_flow_init(&ctx->vlan_ctx.vlan_flow);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init VLAN flow, err(%u)", unsigned(err));
		// From here on the rules are in place as well, so they have to go before the table: the
		// card keeps a table that still has rules in it.
		vnet_flow_ctrl_aarfs_flow_uninit(&ctx->dst_port_ctx.dp_flow.aarfs_flow);
		vnet_flow_ctrl_flows_destroy(ctx, ctx->mac_table_ptr, mac);
		steering_objects_destroy(ctx);
		return err;
	}
	return 0;
}

// The reverse of the set-up. All steps run even after an error, and the first error from removing
// rules is returned; a table or domain that the card keeps is only logged.
int vnet_flow_ctrl_flow_steering_uninit(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	vnet_flow_ctrl_vlan_flow_uninit(&ctx->vlan_ctx.vlan_flow);
	vnet_flow_ctrl_aarfs_flow_uninit(&ctx->dst_port_ctx.dp_flow.aarfs_flow);
	int ret = vnet_flow_ctrl_flows_destroy(ctx, ctx->mac_table_ptr, ctx->mac_ptr);
	// The orphans are rules in the same table, so they have to go before steering_objects_destroy
	// can remove it. A null list returns 0.
	int err = vnet_flow_ctrl_rss_flow_destroy(&ctx->steer.orphan_flow);
	if (err) {
		ZARNIK_LOG_ERR("Failed to destroy the rules kept of failed RSS flow lists, err(%d)", err);
		if (!ret)
			ret = err;
	}
	steering_objects_destroy(ctx);
	return ret;
}

// Destroys the seven mutexes and nothing else. All of them must have been initialised and none may
// be held; the memory of the context stays for the caller to free.
int vnet_flow_ctrl_ctx_cleanup(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	pthread_mutex_destroy(&ctx->vlan_ctx.lock);
	pthread_mutex_destroy(&ctx->dst_port_ctx.lock);
	pthread_mutex_destroy(&ctx->drop_ctx.lock);
	pthread_mutex_destroy(&ctx->rqt_ctx.lock);
	pthread_mutex_destroy(&ctx->tir_ctx.lock);
	pthread_mutex_destroy(&ctx->steer.lock);
	pthread_mutex_destroy(&ctx->lock);
	ZARNIK_LOG_INFO("Flow control context cleaned up");
	return 0;
}

// Releases everything and the context itself, so `ctx` must not be used afterwards. The mutexes go
// late because removing the MAC rules still takes ctx->lock. Errors of the steps are not passed
// on: the context is freed in any case.
int vnet_flow_ctrl_cleanup(struct vnet_flow_ctrl_ctx *ctx)
{
	if (!ctx)
		return -EINVAL;
	vnet_flow_ctrl_flow_steering_uninit(ctx);
	vnet_flow_ctrl_rq_cleanup(ctx);
	vnet_flow_ctrl_ctx_cleanup(ctx);
	free(ctx);
	return 0;
}

// Creates the context, copies what it needs from the config, prepares the queues and then the
// steering. `cfg` may be null, which leaves the mode at 0 and gives no MAC and no queue list.
// `*out` is written only on success, and the caller ends the context with vnet_flow_ctrl_cleanup.
// The device and PD are borrowed from `sf_ctx`, which has to outlive it.
int vnet_flow_ctrl_init(struct vnet_sf_context *sf_ctx, const struct vnet_flow_ctrl_config *cfg,
			struct vnet_flow_ctrl_ctx **out)
{
	if (!sf_ctx || !out) {
		ZARNIK_LOG_ERR("Invalid parameters");
		return -EINVAL;
	}
	// calloc matters here: the destroy functions take a null handle to mean that nothing was
	// installed.
	auto *ctx = static_cast<vnet_flow_ctrl_ctx *>(calloc(1, sizeof(vnet_flow_ctrl_ctx)));
	if (!ctx) {
		ZARNIK_LOG_ERR("Failed to allocate flow control context");
		return -ENOMEM;
	}
	ctx->sf_ctx = sf_ctx;
	ctx->device_ctx = sf_ctx->dev;
	ctx->td_num = vnet_sf_get_td_num(sf_ctx);
	ctx->pd = sf_ctx->pd;
	pthread_mutex_init(&ctx->lock, nullptr);
	pthread_mutex_init(&ctx->steer.lock, nullptr);
	pthread_mutex_init(&ctx->tir_ctx.lock, nullptr);
	ctx->tir_ctx.tir_list = nullptr;
	int err = vnet_flow_ctrl_rqt_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize RQT context");
		// vnet_flow_ctrl_ctx_cleanup cannot be used yet, as it would also destroy the drop, port
		// and VLAN mutexes, which are initialised only further down.
		pthread_mutex_destroy(&ctx->tir_ctx.lock);
		pthread_mutex_destroy(&ctx->steer.lock);
		pthread_mutex_destroy(&ctx->lock);
		free(ctx);
		return err < 0 ? err : -err;
	}
	pthread_mutex_init(&ctx->drop_ctx.lock, nullptr);
	pthread_mutex_init(&ctx->dst_port_ctx.lock, nullptr);
	pthread_mutex_init(&ctx->vlan_ctx.lock, nullptr);
	ctx->stats = {};
	if (cfg) {
		ctx->cqn = cfg->cqn;
		ctx->rx_mode = cfg->rx_mode;
		// The MAC table and the device MAC are kept as pointers, and the handles of their rules
		// are stored in the entries. Both have to stay in place until vnet_flow_ctrl_cleanup has
		// removed those rules.
		ctx->mac_table_ptr = cfg->mac_table;
		ZARNIK_LOG_INFO("FLOW_CTRL: Using provided MAC table pointer: %p", (void *)cfg->mac_table);
		ctx->mac_ptr = cfg->mac;
		const uint8_t *a = cfg->mac ? cfg->mac->addr : nullptr;
		if (vnet_flow_ctrl_ether_addr_is_zero(a))
			ZARNIK_LOG_INFO("FLOW_CTRL: No device MAC address provided in config");
		else
			ZARNIK_LOG_INFO("FLOW_CTRL: Initialized with device MAC: %02x:%02x:%02x:%02x:%02x:%02x", a[0],
					a[1], a[2], a[3], a[4], a[5]);
		const vnet_rss_config *rss = cfg->rss_config;
		if (rss && rss->indirection_table) {
			/* The first `max_rx_vq` entries: never more than the table
			 * holds nor than the RQ list takes. */
			if (rss->max_rx_vq > VNET_FLOW_CTRL_MAX_QUEUES || rss->max_rx_vq > rss->indirection_table_size) {
				ZARNIK_LOG_ERR("RQ list size (%u) exceeds maximum (%u)", rss->max_rx_vq,
					       rss->indirection_table_size < VNET_FLOW_CTRL_MAX_QUEUES
						       ? rss->indirection_table_size
						       : VNET_FLOW_CTRL_MAX_QUEUES);
				vnet_flow_ctrl_ctx_cleanup(ctx);
				free(ctx);
				return -EINVAL;
			}
			// The queue numbers are copied, so the RSS part of the config may be destroyed after
			// this call. A `max_rx_vq` of 4 copies 16 bytes.
			memcpy(ctx->rqt_ctx.rq_list, rss->indirection_table, rss->max_rx_vq * sizeof(uint32_t));
			ctx->rqt_ctx.num_queues = rss->max_rx_vq;
			ctx->rqt_ctx.rq_type = cfg->rq_type;
		}
	}
	err = vnet_flow_ctrl_rq_init(ctx, uint32_t(ctx->cqn));
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize RQ resources, err(%d)", err);
		// The full teardown runs whichever step failed, so each part of it has to cope with
		// objects that were never created. It also frees `ctx`, and `*out` stays untouched.
		vnet_flow_ctrl_cleanup(ctx);
		return err;
	}
	err = vnet_flow_ctrl_flow_steering_init(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize flow steering subsystem");
		vnet_flow_ctrl_cleanup(ctx);
		return err;
	}
	*out = ctx;
	return 0;
}

} // extern "C"
