// Steering flows not built yet answer -95.
#include <cerrno>

#include "vnet_flow_ctrl/vnet_flow_ctrl.h"

extern "C" {

// Gives the link-time definitions of the steering interface in a form that touches no hardware:
// constant priorities and MAC patterns that hold real values, and functions that read none of
// their arguments. Each function returning int answers -EOPNOTSUPP, the two returning bool answer
// false, and the three void ones do nothing. No state is kept between calls, so call order doesn't
// matter and output pointers are left as the caller set them. The constants get external linkage
// only through the extern declarations in the included header, since a plain namespace-scope const
// is local to its file in C++.
const uint16_t vnet_flow_dst_port_prio_base = 0;
// Lower numbers match first, so a rule at this base wins over one at the drop base of 4 but loses
// to a destination-port rule at 0.
const uint16_t vnet_flow_promisc_prio_base = 3;
const uint16_t vnet_flow_drop_prio_base = 4;
// Shares its number with the VLAN base below, so priority alone does not order a MAC rule at 7
// against a VLAN rule at 7.
const uint16_t vnet_flow_mac_prio_base = 7;
const uint16_t vnet_flow_vlan_prio_base = 7;
// With all 48 bits set, a rule using this mask matches one single address.
const uint8_t vnet_exact_mac_mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Same bytes as the exact mask, but meant as the value to compare with, so keep the two apart when
// passing mask and value.
const uint8_t vnet_bcast_mac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Tests only the group bit, the lowest bit of the first byte. With the zero value below,
// 02:00:00:00:00:01 matches because 0x02 & 0x01 is 0.
const uint8_t vnet_unicast_mac_mask[6] = {0x01, 0, 0, 0, 0, 0};
const uint8_t vnet_unicast_mac_addr[6] = {0, 0, 0, 0, 0, 0};
// Same mask as for unicast; only the value differs. Broadcast fits this pair too, as 0xff & 0x01
// is 1, so a multicast rule also covers ff:ff:ff:ff:ff:ff unless an earlier rule takes it.
const uint8_t vnet_multicast_mac_mask[6] = {0x01, 0, 0, 0, 0, 0};
const uint8_t vnet_multicast_mac_addr[6] = {0x01, 0, 0, 0, 0, 0};

// The output handle is not written, not even with null. A caller must test the return value, or
// preset the pointer before testing it.
int vnet_flow_ctrl_init(struct vnet_sf_context *, const struct vnet_flow_ctrl_config *, struct vnet_flow_ctrl_ctx **)
{
	return -EOPNOTSUPP;
}

// Frees nothing and reports failure, so a teardown path that stops at the first error stops here.
int vnet_flow_ctrl_cleanup(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_ctx_cleanup(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_steering_init(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_steering_uninit(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

// Leaves the structure as it was. A caller that passes an uninitialised one still has to zero it
// before reading its fields.
void vnet_flow_ctrl_config_default(struct vnet_flow_ctrl_config *)
{
}

// Neither allocates nor keeps the RQ array, so after this error the caller has nothing to release.
int vnet_flow_ctrl_config_create_default_with_rss(struct vnet_flow_ctrl_config *, const uint32_t *, uint16_t)
{
	return -EOPNOTSUPP;
}

// Doing nothing fits the create function above, which attaches no memory to the configuration.
void vnet_flow_ctrl_config_destroy(struct vnet_flow_ctrl_config *)
{
}

int vnet_flow_ctrl_set_rx_mode(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_rx_mode_init(struct vnet_flow_ctrl_ctx *, uint32_t)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_rx_mode_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

// No rule list is handed out, so the caller's pointer keeps its earlier value and must not be
// taken for a new rule set.
int vnet_flow_ctrl_add_mac(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_remove_mac(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_mac_flow_apply(struct vnet_flow_ctrl_ctx *, const uint8_t *, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_mac_flow_destroy(struct vnet_flow_ctrl_ctx *, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_mac_table_flows_apply(struct vnet_flow_ctrl_ctx *, struct vnet_mac_table *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flows_apply(struct vnet_flow_ctrl_ctx *, uint32_t, struct vnet_mac_table *, struct vnet_mac_table_entry *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flows_destroy(struct vnet_flow_ctrl_ctx *, struct vnet_mac_table *, struct vnet_mac_table_entry *)
{
	return -EOPNOTSUPP;
}

// A bool leaves no room for an error code. The answer is false for any address, 00:00:00:00:00:00
// and null included, as the pointer is never read.
bool vnet_flow_ctrl_ether_addr_is_zero(const uint8_t *)
{
	return false;
}

int vnet_flow_ctrl_set_rss_config(struct vnet_flow_ctrl_ctx *, const struct vnet_rss_config *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_rss_flow_apply(struct vnet_flow_ctrl_ctx *, uint16_t, const uint8_t *, const uint8_t *, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_rss_flow_destroy(struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

// Builds no templates, which is why the matching destroy below has no list to walk.
int vnet_flow_ctrl_flow_matcher_rss_expand(uint16_t, struct vnet_sf_flow_matcher_list **, bool)
{
	return -EOPNOTSUPP;
}

void vnet_flow_ctrl_flow_matcher_rss_destroy(struct vnet_sf_flow_matcher_list *)
{
}

int vnet_flow_ctrl_vlan_rss_flow_apply_internal(struct vnet_flow_ctrl_ctx *, const uint8_t *, const uint8_t *, uint16_t, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_rss_flow_apply_with_vlan(struct vnet_flow_ctrl_ctx *, uint16_t, const uint8_t *, const uint8_t *, uint16_t, struct vnet_rss_flow_list **)
{
	return -EOPNOTSUPP;
}

// The receive-mode pairs from here on behave alike: apply installs no rule, and destroy returns
// the same error rather than 0 for "nothing to remove".
int vnet_flow_ctrl_promisc_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_promisc_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_allmulti_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_allmulti_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_alluni_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_alluni_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_allbcast_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_allbcast_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nouni_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nouni_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nomulti_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nomulti_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nobcast_flow_apply(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_nobcast_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_drop_flow_apply(struct vnet_flow_ctrl_ctx *, uint16_t, const uint8_t *, const uint8_t *, struct vnet_flow_ctrl_dev_flow **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_drop_flow_destroy(struct vnet_flow_ctrl_dev_flow **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_list_create(struct vnet_fs_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_list_destroy(struct vnet_fs_flow_list **)
{
	return -EOPNOTSUPP;
}

// Mask, value and matcher stay unchanged, so their contents after the call are whatever the caller
// put there.
int vnet_flow_ctrl_flow_matcher_fill(struct qor5dv_flow_match_parameters *, struct qor5dv_flow_match_parameters *, const struct vnet_fs_flow_matcher_attr *, struct vnet_fs_flow_matcher *, bool)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_add(struct vnet_flow_ctrl_ctx *, const struct vnet_fs_flow_matcher_attr *, struct vnet_fs_flow_list *, struct vnet_fs_dev_flow **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_del(struct vnet_fs_flow_list *, struct vnet_fs_dev_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_vlan_flow_init(struct vnet_fs_vlan_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_vlan_flow_uninit(struct vnet_fs_vlan_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_vlan_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, struct vnet_fs_dev_flow **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_vlan_flow_del(struct vnet_flow_ctrl_ctx *, struct vnet_fs_dev_flow *)
{
	return -EOPNOTSUPP;
}

// Ports and RQ index are not range-checked: an index out of range gets -EOPNOTSUPP here, not
// -EINVAL.
int vnet_flow_ctrl_modify_dst_port(struct vnet_flow_ctrl_ctx *, struct vnet_mac_table_entry *, uint32_t, uint8_t, bool, uint16_t, uint16_t)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_dst_port_flow_apply(struct vnet_flow_ctrl_ctx *, uint16_t, const uint8_t *, struct vnet_dst_port_flow *, uint16_t, uint16_t, bool, uint8_t)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_flow_matcher_port_init(struct vnet_fs_flow_matcher *, uint16_t, uint16_t, uint16_t, bool)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_dst_port_flow_init(struct vnet_dst_port_flow *, uint8_t, bool, struct vnet_fs_flow_list **)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_dst_port_flow_destroy(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_dst_port_flow_destroy_internal(struct vnet_dst_port_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_dst_port_flow_destroy_type(struct vnet_dst_port_flow *, bool)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_aarfs_flow_init(struct vnet_fs_aarfs_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_aarfs_flow_uninit(struct vnet_fs_aarfs_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_aarfs_flow_cleanup(struct vnet_fs_aarfs_flow *)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_aarfs_flows_cleanup(struct vnet_flow_ctrl_ctx *)
{
	return -EOPNOTSUPP;
}

// False reads as "not found", which agrees with the add function below recording no rule. The
// output pointer is not set.
bool vnet_flow_ctrl_aarfs_port_find(struct vnet_fs_aarfs_flow *, struct vnet_fs_aarfs_rq_flow **, uint16_t, uint16_t, uint16_t)
{
	return false;
}

// Takes no lock and needs none, since it touches no shared state whichever thread calls it.
int vnet_flow_ctrl_aarfs_flow_add(struct vnet_flow_ctrl_ctx *, const uint8_t *, uint16_t, uint16_t, uint16_t)
{
	return -EOPNOTSUPP;
}

int vnet_flow_ctrl_aarfs_flow_del(struct vnet_flow_ctrl_ctx *, uint16_t, uint16_t, uint16_t)
{
	return -EOPNOTSUPP;
}

} // extern "C"
