// The device open: the device's tables and locks, the virtio-net controller
// on the device's SF with the register callbacks, the provider's per-device
// state, the default configuration the host sees (features, MAC, MTU, speed,
// queue counts, a static PF's admin queue), the provider's host channel and
// the live-migration state, the device-event registration, OPENED and the
// controller's first progress.
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fwif/devx_obj.h>
#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_mkey.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_event/vnet_event.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core/zarnik_core.h"
#include "zarnik_core/zarnik_dev.h"
#include "zarnik_core_internal.h"

namespace zarnik::core {

namespace {

// An open builds the device in layers: tables and locks, then the controller with its provider
// state, then the host-visible configuration, then the channels, the lookup table and event
// registration. The configuration is first worked out from plain inputs by helpers such as
// default_features and mac_choose, collected in the register image and a config_plan, and sent in
// one firmware write if something differs. The image belongs to the controller, so it is valid
// just between a successful attempt and attempt_undo. A failing step releases the layers below it
// in reverse order.
constexpr uint64_t bit(int n) { return 1ULL << n; }

// Bit positions in the virtio feature word, the same numbering the feature validation of device
// modify uses. They are not masks and go through bit() first.
constexpr int F_CSUM = 0, F_GUEST_CSUM = 1, F_CTRL_GUEST_OFFLOADS = 2, F_HOST_TSO4 = 11, F_HOST_TSO6 = 12,
	      F_STATUS = 16, F_CTRL_VQ = 17, F_CTRL_VLAN = 19, F_GUEST_ANNOUNCE = 21, F_CTRL_MAC_ADDR = 23,
	      F_ACCESS_PLATFORM = 33, F_SR_IOV = 37, F_RING_RESET = 40, F_ADMIN_VQ = 41, F_HOST_USO = 56,
	      F_SPEED_DUPLEX = 63;

// mac_is_none treats this address like 0, so a device reporting it is handled as having no address
// of its own.
constexpr uint64_t bogus_mac = 0x0CC47AFF2292ULL;
// A MAC address takes the low 48 bits of the integer; the mask keeps the upper 16 bits out of
// comparisons and results.
constexpr uint64_t mac_mask = (1ULL << 48) - 1;

} // namespace

// The result is a set to add: configure ORs it into the current word, so a bit missing here is not
// switched off by that. Features that depend on another one are offered just where the current
// word already has their base: F_CTRL_MAC_ADDR needs F_CTRL_VQ, and F_GUEST_ANNOUNCE needs
// F_CTRL_VQ and F_STATUS.
uint64_t default_features(const feature_inputs &in)
{
	uint64_t f = bit(F_CSUM) | bit(F_GUEST_CSUM) | bit(F_HOST_TSO4) | bit(F_HOST_TSO6);
	if (in.is_xka)
		f |= bit(F_CTRL_GUEST_OFFLOADS) | bit(F_HOST_USO);
	if (in.q_cfg_v2)
		f |= bit(F_RING_RESET);
	if (in.static_pf_non_transitional) {
		f |= bit(F_ACCESS_PLATFORM) | bit(F_SR_IOV);
		// Offered just when configure has laid out the admin queue in this pass, since the feature
		// bit without a queue index would be of no use to a driver.
		if (in.admin_vq_here)
			f |= bit(F_ADMIN_VQ);
	}
	if (in.current & bit(F_CTRL_VQ)) {
		f |= bit(F_CTRL_MAC_ADDR);
		if (in.current & bit(F_STATUS))
			f |= bit(F_GUEST_ANNOUNCE);
		if (in.is_xka)
			f |= bit(F_CTRL_VLAN);
	}
	if (in.speed_duplex)
		f |= bit(F_SPEED_DUPLEX);
	return f;
}

// The code is the position in the table plus one: 25000 is at index 5 and gives 6. An unknown
// speed, or 0 for a missing port, gives 0. Order and length must match the speed table of device
// modify, or both would write different codes for one speed.
uint8_t speed_code(uint32_t mbps)
{
	static const uint32_t speeds[] = {1000, 2500, 5000, 10000, 20000, 25000, 40000,
					  50000, 75000, 100000, 200000, 400000, 800000};
	for (size_t i = 0; i < sizeof(speeds) / sizeof(speeds[0]); i++)
		if (speeds[i] == mbps)
			return uint8_t(i + 1);
	return 0;
}

// With 10 usable vectors there are 9 queues and (9 - 1) / 2 = 4 pairs: data queues 0 to 7, the
// control queue at 8 and the admin queue at 2 * 4 + 1 = 9. The smaller of vectors and emulated
// queues decides. On false, out is left untouched.
bool admin_queue_layout(uint16_t num_msix, uint32_t max_emulated_virtqs, admin_layout *out)
{
	const uint32_t usable = std::min<uint32_t>(num_msix, max_emulated_virtqs);
	/* One vector goes to the configuration; what the function offers must
	 * leave at least one queue besides the admin queue. */
	if (usable < 2)
		return false;
	out->num_queues = uint16_t(usable - 1);
	out->max_queue_pairs = uint16_t((out->num_queues - 1) / 2);
	out->admin_queue_index = uint16_t(2 * out->max_queue_pairs + 1);
	return true;
}

bool mac_is_none(uint64_t mac)
{
	mac &= mac_mask;
	return mac == 0 || mac == bogus_mac;
}

uint64_t random_mac()
{
	uint8_t b[6] = {};
	size_t got = 0;
	// getrandom may return fewer bytes than asked for, so the loop continues where the last call
	// stopped, and an interrupted call is simply repeated. The fallback fills just the bytes still
	// missing, which ends the loop.
	while (got < sizeof(b)) {
		const ssize_t n = getrandom(b + got, sizeof(b) - got, 0);
		if (n > 0) {
			got += size_t(n);
		} else if (n < 0 && errno != EINTR) {
			/* No getrandom: the library's own entropy source. */
			std::random_device rd;
			for (; got < sizeof(b); got++)
				b[got] = uint8_t(rd());
		}
	}
	// Clearing bit 0 and setting bit 1 turns 0x01 into 0x02 and leaves 0xfe as it is. Since bit 1
	// is set in the top byte, the result can be neither 0 nor bogus_mac, so mac_is_none does not
	// reject it later.
	b[0] = uint8_t((b[0] & ~0x01u) | 0x02u); /* unicast, locally administered */
	uint64_t mac = 0;
	for (uint8_t o : b)
		mac = (mac << 8) | o;
	return mac;
}

// A configured base wins over the address the device has, and a random address is the last resort.
// The generated flag tells configure that the address is new and has to be written; a kept address
// leaves it false. The line, if there is one, is for the log.
mac_choice mac_choose(const mac_inputs &in)
{
	const zarnik_config_profile *p = in.profile;
	mac_choice c = {in.current & mac_mask, false, nullptr};
	switch (in.type) {
	case VNET_DEV_TYPE_STATIC_PF:
		// The base is shared and moves on by one with each static PF served, so PFs get
		// consecutive addresses in the order they are opened. A base of 0 counts as not
		// configured.
		if (in.pf_mac_base && *in.pf_mac_base) {
			c = {*in.pf_mac_base & mac_mask, true, "Generate MAC for PF based on config file"};
			(*in.pf_mac_base)++;
			return c;
		}
		if (!mac_is_none(in.current))
			return {in.current & mac_mask, false, "Use recovered MAC address"};
		break;
	case VNET_DEV_TYPE_VF:
		// The address is computed rather than counted, so a VF gets the same one on each open.
		// With 16 VFs per PF, VF 3 of PF 1 gets base + 3 + 1 * 16 = base + 19.
		if (p && p->vf_mac_base)
			return {(p->vf_mac_base + in.vf_id + uint64_t(in.pf_id) * p->vfs_per_pf) & mac_mask, true,
				"Generate MAC for VF based on config file"};
		// A newly created VF does not keep the address found in its registers; it goes on to a
		// random one.
		if (!mac_is_none(in.current) && !in.new_vf)
			return c;
		break;
	default:
		if (!mac_is_none(in.current))
			return c;
		break;
	}
	return {random_mac(), true, "Generate random MAC"};
}

} // namespace zarnik::core

using namespace zarnik::core;

namespace {

// Steps back from the embedded vattr member to the structure around it. This holds only for a
// pointer to the vattr of a plix_virtio_net_device_attr, as the controller's bar_curr is here.
plix_virtio_net_device_attr *net_attr_of(plix_virtio_device_attr *vbar)
{
	return reinterpret_cast<plix_virtio_net_device_attr *>(reinterpret_cast<char *>(vbar) -
								offsetof(plix_virtio_net_device_attr, vattr));
}

bool is_pf(const zarnik_device *dev)
{
	return dev->type != VNET_DEV_TYPE_VF;
}

// The emulation-library objects of one open attempt, released again.
void attempt_undo(zarnik_device *dev)
{
	// The cross key was created on the controller's device, so it is destroyed while the
	// controller is still open. The pointers cleared below lead into the controller and would
	// dangle after the close.
	if (dev->plix.sf_x_mkey)
		plix_destroy_cross_mkey(dev->plix.sf_x_mkey);
	dev->plix.sf_x_mkey = nullptr;
	plix_virtio_net_ctrl_close(dev->plix.ctrl);
	free(dev->plix.vq_attr);
	dev->plix.ctrl = nullptr;
	dev->plix.dev = nullptr;
	dev->plix.dev_attr = nullptr;
	dev->plix.vq_attr = nullptr;
	dev->plix.emu_dev_xmkey = nullptr;
}

// Reads the vector count, configuration vector and MTU from the image, so the image must have been
// filled by the firmware query first. The handler it stores is not covered by attempt_undo and
// needs its own uninit.
int prov_dev_init(zarnik_device *dev)
{
	zarnik_context *ctx = dev->ctx;
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const plix_virtio_caps &caps = ctx->emu_mgr.sctx->virtio_net_caps;
	const qor5_plix_devx_obj *emu = dev->plix.dev->mdev.device_emulation;
	zarnik_prov_emu_dev_init_attr pa = {};
	pa.prov_handler = ctx->prov_ctx.handler;
	pa.sf_dev_pd = dev->sf_ctx->pd;
	pa.sf_ibv_ctx = dev->sf_ctx->dev;
	pa.sf_vhca_id = dev->sf_ctx->vhca_id;
	pa.emu_mgr_ibv_ctx = ctx->emu_mgr.ibv_ctx;
	pa.emu_dev_obj_id = emu ? emu->obj_id : 0;
	pa.emu_dev_obj_type = dev->plix.emulation_obj_type;
	pa.num_msix = a->vattr.num_msix;
	pa.msix_config_vector = a->vattr.msix_config;
	pa.is_pf = is_pf(dev);
	pa.dev_id = is_pf(dev) ? uint16_t(dev->plix.pci->id) : 0;
	pa.max_num_msix = is_pf(dev) ? caps.max_num_pf_msix : caps.max_num_vf_dynamic_msix;
	pa.mtu = a->mtu;
	return zarnik_prov_emu_dev_init(&pa, &dev->emu_dev_ctx.handler);
}

// One attempt at the controller: 0, or the error with the attempt undone.
int open_attempt(zarnik_device *dev)
{
	zarnik_context *ctx = dev->ctx;
	plix_pci *pci = dev->plix.pci;
	const bool pf = is_pf(dev);

	plix_virtio_net_ctrl_attr attr = {};
	attr.common.context = dev->sf_ctx->dev;
	attr.common.type = PLIX_VIRTIO_NET_CTRL;
	attr.common.pci_type = pf ? PLIX_VIRTIO_NET_PF : PLIX_VIRTIO_NET_VF;
	// A VF is addressed by its parent's PF number plus its own index, a PF by its own number with
	// VF index 0. A VF without a parent falls back to PF 0.
	attr.common.pf_id = pf ? pci->id : (pci->parent ? pci->parent->id : 0);
	attr.common.vf_id = pf ? 0 : pci->id;
	attr.common.event = true;
	attr.common.cb_ctx = dev;
	attr.common.bar_cbs = &zarnik_bar_cbs;
	attr.common.pd = ctx->emu_mgr.ibv_pd;
	// Just a static PF that can have VFs is asked to manage dynamic vectors and doorbells; for
	// other devices both flags stay false, whatever the context supports.
	const bool sriov_pf = dev->type == VNET_DEV_TYPE_STATIC_PF && pci->max_num_vfs_valid && pci->max_num_vfs;
	attr.common.vf_dynamic_msix_supported = sriov_pf && ctx->caps.vf_dynamic_msix_supported;
	attr.common.vf_dynamic_db_supported = sriov_pf && ctx->caps.vf_dynamic_db_supported;
	attr.common.db_cq_map_supported = ctx->prov_caps.db_cq_map;
	attr.common.eq_in_sw_supported = ctx->prov_caps.eq_in_sw;
	attr.lm_cbs = &zarnik_lm_cbs;

	dev->plix.vq_attr = static_cast<zarnik_prov_vq_attr *>(
		zarnik_core_calloc(ZARNIK_MAX_VQ_ATTRS, sizeof(zarnik_prov_vq_attr)));
	if (!dev->plix.vq_attr)
		return -ENOMEM;
	plix_virtio_net_ctrl *ctrl = plix_virtio_net_ctrl_open(ctx->emu_mgr.sctx, &attr);
	if (!ctrl) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create device control, errno(%s)", strerror(errno));
		// attempt_undo is not used here because there is no controller to close yet; the queue
		// records are all this attempt has allocated.
		free(dev->plix.vq_attr);
		dev->plix.vq_attr = nullptr;
		return -ZARNIK_ERR_PLIX_NET_CTRL_OPEN;
	}
	dev->plix.ctrl = ctrl;
	dev->plix.dev = ctrl->common.sdev;
	// This points into the controller rather than to a copy, so what the open stores through
	// dev_attr changes the controller's current image directly.
	dev->plix.dev_attr = net_attr_of(ctrl->common.bar_curr);

	int err = plix_virtio_net_query_device(dev->plix.dev, dev->plix.dev_attr);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to query net dev, err(%d)", err);
		attempt_undo(dev);
		return err;
	}
	dev->plix.emu_dev_xmkey = ctrl->common.xmkey;
	dev->plix.sf_x_mkey = plix_create_cross_mkey(dev->sf_ctx->pd, dev->plix.dev);
	if (!dev->plix.sf_x_mkey) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create sf cross mkey, errno(%s)", strerror(errno));
		attempt_undo(dev);
		return -ZARNIK_ERR_PLIX_CROSS_MKEY_CREATE;
	}
	// To be set before prov_dev_init, which passes it on to the provider.
	dev->plix.emulation_obj_type = 1;
	err = prov_dev_init(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init provider emu device, err(%d)", err);
		attempt_undo(dev);
		return err;
	}
	if (dev->net_dim_enabled) {
		err = zarnik_net_dim_config(dev, true);
		// A device without this capability still opens. Any other error ends the attempt, and the
		// provider state goes before the controller objects it was built on.
		if (err && err != -EOPNOTSUPP) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to config net dim, err(%d)", err);
			zarnik_prov_emu_dev_uninit(dev->emu_dev_ctx.handler);
			dev->emu_dev_ctx.handler = nullptr;
			attempt_undo(dev);
			return err;
		}
	}
	return 0;
}

// What the configuration write needs besides the register image.
struct config_plan {
	// These are the bits that must be on after the write and the bits that must go off. Built-in
	// defaults leave clear at 0 and so only add. A configured set fills both, and the result is
	// exactly that set: current 0b0111 with 0b0101 configured clears 0b0010 and ends as 0b0101.
	uint64_t defaults = 0;
	uint64_t clear = 0;
	bool changed = false;      /* a field besides the features */
	bool dev_cfg = false;      /* MAC, speed, MTU or VF queue pairs: all device configuration */
	bool admin_here = false;   /* all device fields */
};

// An MTU of 0 means none configured, and one equal to the current value causes no write. One above
// the port's is logged and dropped, and the open goes on with the current MTU; without a port
// context the limit is 0.
void mtu_take(zarnik_device *dev, uint16_t mtu, config_plan *plan)
{
	plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (!mtu || mtu == a->mtu)
		return;
	const uint16_t port_mtu = dev->port_ctx ? dev->port_ctx->port_info.mtu : 0;
	if (port_mtu < mtu) {
		ZARNIK_DEV_LOG_ERR(dev, "MTU (%d) is greater than phy port MTU(%d)", int(mtu), int(port_mtu));
		return;
	}
	a->mtu = mtu;
	plan->changed = plan->dev_cfg = true;
}

// Replaces the default set instead of adding to it. An invalid set is dropped as a whole, leaving
// the plan with the built-in defaults.
void features_take(zarnik_device *dev, uint64_t configured, const char *what, config_plan *plan)
{
	if (!configured)
		return;
	const int err = zarnik_device_modify_feature_validate(dev, configured);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Config %s features 0x%lx are invalid, err(%d)", what,
				   (unsigned long)configured, err);
		ZARNIK_DEV_LOG_WARN(dev, "Skipping user config, will use default features...");
		return;
	}
	plan->defaults = configured;
	plan->clear = dev->plix.dev_attr->vattr.device_feature & ~configured;
}

// The configuration profile's defaults of a static PF or a VF.
void configured_defaults(zarnik_device *dev, config_plan *plan)
{
	const zarnik_config_profile *p = dev->ctx->cfg_profile;
	if (!p)
		return;
	plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	if (dev->type == VNET_DEV_TYPE_STATIC_PF) {
		features_take(dev, p->pf_features, "PF", plan);
		mtu_take(dev, p->pf_mtu, plan);
	} else if (dev->type == VNET_DEV_TYPE_VF) {
		features_take(dev, p->vf_features, "VF", plan);
		if (p->vf_max_qps && p->vf_max_qps != a->max_queue_pairs) {
			// Two queues per pair plus the control queue: 32 pairs give 65. The sum is kept in 32
			// bits so that a count above UINT16_MAX is caught below instead of wrapping into a
			// small, valid-looking number.
			const uint32_t queues = 2u * p->vf_max_qps + 1;
			const int err = queues > UINT16_MAX ? -ZARNIK_ERR_MAX_QUEUES_INVALID
							    : zarnik_num_queues_validate(dev->ctx->caps.plix_net_caps,
								  a->vattr.num_msix, uint16_t(queues),
								  p->vf_max_qps, a->vattr.admin_queue_num);
			if (err) {
				ZARNIK_DEV_LOG_ERR(dev, "Failed to validate queues, err(%d)", err);
				ZARNIK_DEV_LOG_WARN(dev, "Failed to request max queue pairs, err(%u)",
						    unsigned(-ZARNIK_ERR_MAX_QUEUES_INVALID));
			} else {
				a->max_queue_pairs = p->vf_max_qps;
				a->vattr.num_queues = uint16_t(queues);
				plan->changed = plan->dev_cfg = true;
			}
		}
		// The queue size travels in the common configuration group, which configure writes in any
		// case, so unlike the MTU it does not need dev_cfg.
		if (p->vf_max_vq_size && p->vf_max_vq_size != a->vattr.max_queue_size) {
			a->vattr.max_queue_size = p->vf_max_vq_size;
			plan->changed = true;
		}
		mtu_take(dev, p->vf_mtu, plan);
	}
}

// The configuration the host sees: the default features, a static PF's admin
// queue, the speed, the MAC, the configured defaults and the write.
void configure(zarnik_device *dev)
{
	zarnik_context *ctx = dev->ctx;
	plix_context *sctx = ctx->emu_mgr.sctx;
	plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const plix_device *sdev = dev->plix.dev;
	config_plan plan;

	const bool static_nt = dev->type == VNET_DEV_TYPE_STATIC_PF && !sdev->transitional_device;
	// A device that already offers one admin queue keeps its layout, so opening it again does not
	// rearrange queues or force a write.
	if (static_nt && sctx->virtio_net_caps.max_num_pf_admin_vq &&
	    !((a->vattr.device_feature & bit(F_ADMIN_VQ)) && a->vattr.admin_queue_num == 1)) {
		admin_layout l = {};
		if (admin_queue_layout(a->vattr.num_msix, sctx->virtio_net_caps.max_emulated_virtqs, &l)) {
			a->vattr.admin_queue_num = 1;
			a->vattr.num_queues = l.num_queues;
			a->max_queue_pairs = l.max_queue_pairs;
			a->vattr.admin_queue_index = l.admin_queue_index;
			plan.admin_here = plan.changed = true;
		}
	}
	feature_inputs in = {};
	in.is_xka = zarnik_prov_is_xka_supported();
	in.q_cfg_v2 = sctx->virtio_net_caps.virtio_q_cfg_v2 != 0;
	in.static_pf_non_transitional = static_nt;
	in.admin_vq_here = plan.admin_here;
	// The word as it was before this open changes it; the features depending on the control queue
	// are decided from it.
	in.current = a->vattr.device_feature;
	in.speed_duplex = (sctx->virtio_net_caps.features & bit(F_SPEED_DUPLEX)) != 0;
	plan.defaults = default_features(in);
	if (in.speed_duplex) {
		const uint8_t code = speed_code(dev->port_ctx ? dev->port_ctx->port_info.speed : 0);
		if (code != a->speed) {
			a->speed = code;
			plan.changed = plan.dev_cfg = true;
		}
	}

	mac_inputs mi = {};
	mi.type = dev->type;
	mi.current = a->mac;
	mi.pf_mac_base = &sctx->virtio_net_pfs.pf_mac;
	mi.profile = ctx->cfg_profile;
	// A VF's address is computed from its parent's number, so the parent's id is used here and the
	// VF's own id goes into vf_id.
	mi.pf_id = dev->type == VNET_DEV_TYPE_VF && dev->sriov.parent_dev ? dev->sriov.parent_dev->id : dev->id;
	mi.vf_id = dev->type == VNET_DEV_TYPE_VF ? dev->id : 0;
	mi.new_vf = dev->sriov.initiator == ZARNIK_VF_INITIATOR_NEW;
	const mac_choice mac = mac_choose(mi);
	if (mac.line)
		ZARNIK_DEV_LOG_INFO(dev, "%s", mac.line);
	a->mac = mac.mac;
	if (mac.generated)
		plan.changed = plan.dev_cfg = true;
	char text[32];
	ZARNIK_DEV_LOG_INFO(dev, "MAC: %s", zranik_int_mac_get(a->mac, text, sizeof(text)));

	// Comes after the built-in defaults so that the profile can replace plan.defaults, and before
	// the comparison below so that its changes count.
	configured_defaults(dev, &plan);

	// The write is skipped when the wanted bits are on, the unwanted ones off and no other field
	// differs. Reopening a device that is already configured then leaves the firmware alone.
	const uint64_t cur = a->vattr.device_feature;
	if ((cur & plan.defaults) == plan.defaults && !(cur & plan.clear) && !plan.changed)
		return;
	// A running driver has already negotiated on the old values, so the configuration is not
	// changed under it; the open itself continues.
	if (a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK) {
		ZARNIK_DEV_LOG_WARN(dev, "Default config is not done due to driver_ok");
		return;
	}
	a->vattr.device_feature = (cur | plan.defaults) & ~plan.clear;
	uint64_t mask = PLIX_VIRTIO_MOD_PCI_COMMON_CFG;
	if (plan.dev_cfg)
		mask |= PLIX_VIRTIO_MOD_ALL_DEV_CFG;
	if (plan.admin_here)
		mask |= PLIX_VIRTIO_MOD_ALL_DEV_FIELD;
	// A failure is just logged. configure returns nothing, and the device opens with whatever
	// configuration the firmware kept.
	const int err = plix_virtio_net_modify_device(dev->plix.dev, mask, a);
	if (err)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to modify dev features to (%#lx), dev status (%#x), err(%d). "
				    "Please unload virtio drivers",
				    (unsigned long)a->vattr.device_feature, unsigned(a->vattr.status), err);
}

// The device lock and lm_lock are the record's own (device_records_alloc):
// other threads take them whether or not the device is open (the status
// gates; a PF's registers read for its VFs), so an open and a close leave
// them alone.
void locks_init(zarnik_device *dev)
{
	pthread_mutex_init(&dev->modify_lock, nullptr);
	pthread_mutex_init(&dev->drop_cnt_lock, nullptr);
	// References start from 0 on each open, with no owners carried over from an earlier one.
	for (zarnik_ref *r : {&dev->dev_ref, &dev->vq_ref, &dev->shut_ref}) {
		r->refcount = 0;
		r->owners = nullptr;
		pthread_mutex_init(&r->lock, nullptr);
	}
}

} // namespace

namespace zarnik::core {

// For n of 0 one record is still allocated, so a null result means that memory ran out and not
// that the list is empty. The loop stops at once on null.
zarnik_device *device_records_alloc(size_t n)
{
	auto *recs = static_cast<zarnik_device *>(zarnik_core_calloc(n ? n : 1, sizeof(zarnik_device)));
	for (size_t i = 0; recs && i < n; i++) {
		pthread_mutex_init(&recs[i].lock, nullptr);
		pthread_mutex_init(&recs[i].lm_lock, nullptr);
	}
	return recs;
}

// Reverses the first part of an open, and needs locks_init to have run, since it destroys mutexes.
// No other thread may be using them at this point. The device's lock and lm_lock are left alone
// because they live as long as the record.
void device_tables_free(zarnik_device *dev)
{
	zarnik_ref_uninit(&dev->vq_ref);
	zarnik_ref_uninit(&dev->dev_ref);
	pthread_mutex_destroy(&dev->drop_cnt_lock);
	pthread_mutex_destroy(&dev->modify_lock);
	free(dev->vlan_table.entries);
	dev->vlan_table = {};
	free(dev->mac_table.entries);
	dev->mac_table = {};
	free(dev->eth_vqs);
	dev->eth_vqs = nullptr;
}

// Takes down a fully built device in the reverse order of its open. The lookup entry goes first,
// so that the device cannot be found by its VUID while its parts disappear. has_admin must be the
// value given to zarnik_lm_prov_admin_init. The tables are left to device_tables_free.
void device_objects_release(zarnik_device *dev, bool has_admin)
{
	zarnik_dev_hash_delete(dev);
	zarnik_lm_prov_admin_uninit(dev, has_admin);
	zarnik_lm_prov_emu_dev_uninit(dev);
	zarnik_prov_host_channel_uninit(dev);
	if (dev->net_dim_enabled)
		(void)zarnik_net_dim_config(dev, false);
	zarnik_prov_emu_dev_uninit(dev->emu_dev_ctx.handler);
	dev->emu_dev_ctx.handler = nullptr;
	attempt_undo(dev);
}

// The answer comes from the offered features in the image, so it is useful only after configure
// may have added the admin queue, and it is false once the controller is closed.
bool device_has_admin_vq(const zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	return a && (a->vattr.device_feature & bit(F_ADMIN_VQ));
}

} // namespace zarnik::core

// A missing capability is returned but not logged, because callers treat it as harmless.
extern "C" int zarnik_net_dim_config(struct zarnik_device *dev, bool enable)
{
	const int err = zarnik_prov_net_dim_config(dev, dev->ctx->emu_mgr.ibv_ctx, enable);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to modify net dim for dev (%s), err(%d)", dev->vuid, err);
	return err;
}

// Expects ctx, sf_ctx and plix.pci to be set in the record. Returns 0 with the device marked
// OPENED and its first progress made, or an error with the objects and tables released again.
extern "C" int zarnik_device_open(struct zarnik_device *dev)
{
	zarnik_context *ctx = dev->ctx;
	const zarnik_dev_timing &t = zarnik_dev_timing_in_force;
	// At least one queue is allocated, so a reported limit of 0 does not turn into an empty
	// allocation.
	const uint32_t n_vqs = std::max<uint32_t>(ctx->emu_mgr.sctx->virtio_net_caps.max_emulated_virtqs, 1);
	int err = 0;
	// Declared up here because the cleanup labels need it and C++ does not let a goto jump over an
	// initialised variable. Later locals sit in their own braces for the same reason.
	bool has_admin = false;

	/* The tables, the locks, the references. */
	dev->eth_vqs = static_cast<zarnik_vq *>(zarnik_core_calloc(n_vqs, sizeof(zarnik_vq)));
	if (!dev->eth_vqs) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate vq memory, err(%d)", -ENOMEM);
		return -ENOMEM;
	}
	dev->mac_table = {};
	dev->mac_table.entries = static_cast<vnet_mac_table_entry *>(
		zarnik_core_calloc(VNET_MAC_TABLE_SIZE, sizeof(vnet_mac_table_entry)));
	if (!dev->mac_table.entries) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to calloc memory for mac table, err(%d)", -ENOMEM);
		// Until locks_init has run, the tables are freed by hand: device_tables_free would destroy
		// mutexes that were never initialised.
		free(dev->eth_vqs);
		dev->eth_vqs = nullptr;
		return -ENOMEM;
	}
	dev->mac_table.table_size = VNET_MAC_TABLE_SIZE;
	dev->vlan_table = {};
	dev->vlan_table.entries = static_cast<vnet_vlan_table_entry *>(
		zarnik_core_calloc(VNET_VLAN_TABLE_SIZE, sizeof(vnet_vlan_table_entry)));
	if (!dev->vlan_table.entries) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to calloc memory for vlan table, err(%d)", -ENOMEM);
		free(dev->mac_table.entries);
		dev->mac_table = {};
		free(dev->eth_vqs);
		dev->eth_vqs = nullptr;
		return -ENOMEM;
	}
	dev->vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
	locks_init(dev);
	/* The control queue's request handler, as the control queue registered
	 * it with the queue lifecycle. */
	dev->ctrl_vq_handler = zarnik_vq_kind_tunnel_recv(ZARNIK_VQ_KIND_CTRL);
	dev->ctrl_vq_handler_ctx = dev;
	dev->last_driver_state = 0;

	zarnik_rec_hooks_get()->open_begin(dev);
	/* The controller; a function-level reset in progress makes attempts
	 * fail for a while. */
	for (uint32_t attempt = 1; attempt <= t.open_attempts; attempt++) {
		err = open_attempt(dev);
		if (!err)
			break;
		ZARNIK_DEV_LOG_DBG(dev, "Failed to open device(possibly flr), retry(%i)", int(attempt));
		// There is no pause after the last attempt, as nothing would follow it.
		if (attempt < t.open_attempts)
			usleep(t.open_retry_us);
	}
	// With open_attempts at 0 the loop never runs and err is still 0, so the second test keeps a
	// device without a controller from counting as open, and -ENODEV is reported.
	if (err || !t.open_attempts) {
		err = err ? err : -ENODEV;
		ZARNIK_DEV_LOG_ERR(dev, "Failed to open device, err(%d)", err);
		device_tables_free(dev);
		return err;
	}

	/* What a recovering device's record restores, then the default
	 * configuration. */
	zarnik_rec_hooks_get()->open_restore(dev);
	configure(dev);

	err = zarnik_prov_host_channel_init(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create dma q to read index, errno(%s)", strerror(-err));
		goto provider;
	}
	err = zarnik_lm_prov_emu_dev_init(dev, zarnik_rec_hooks_get()->is_recovering(dev));
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init emu dev lm ctx, err(%d)", err);
		goto host_channel;
	}
	// Taken once, after configure, and kept in a variable so that the release passes the same
	// value as the init even if the features change in between.
	has_admin = device_has_admin_vq(dev);
	err = zarnik_lm_prov_admin_init(dev, has_admin);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init admin vq, ret(%d)", err);
		goto lm_dev;
	}
	/* A driver already at DRIVER_OK (the controller restarted under it) set
	 * it before this controller kept the registers: the first progress
	 * takes it as just set and starts the device, which no later change of
	 * the status would. No other thread reaches the device yet. */
	dev->plix.dev_attr->vattr.status &= ~uint8_t(PLIX_VIRTIO_DEVICE_S_DRIVER_OK);
	// If another device already holds this VUID, that one stays in the table and this open goes on
	// unlisted; the delete on the way out then leaves the other entry in place.
	zarnik_dev_hash_add(dev);
	dev->epoll.ctx = dev;
	dev->epoll.cb = zarnik_device_event_cb;
	if (zarnik_epoll_add(ctx->dev_ev_ctx.epfd, plix_device_get_fd(dev->plix.dev), &dev->epoll)) {
		err = -ZARNIK_ERR_EPOLL_ADD;
		ZARNIK_DEV_LOG_ERR(dev, "Failed to register device event, err(%d)", err);
		goto hash;
	}
	{
		// The status is changed under the device lock because other threads read it under that
		// lock.
		zarnik::mutex_guard g(&dev->lock);
		if (__atomic_load_n(&dev->dev_ref.refcount, __ATOMIC_ACQUIRE))
			ZARNIK_DEV_LOG_WARN(dev, "Dev refcount is not zero before open");
		dev->status |= ZARNIK_DEV_OPENED;
	}
	if (dev->type == VNET_DEV_TYPE_STATIC_PF && dev->plix.dev_attr->vattr.num_of_vfs == 0) {
		zarnik::mutex_guard g(&dev->sriov.lock);
		dev->sriov.initiator = ZARNIK_VF_INITIATOR_NEW;
	}
	err = plix_virtio_net_ctrl_progress(dev->plix.ctrl);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to do ctrl progress, err(%d)", err);
		{
			zarnik::mutex_guard g(&dev->lock);
			dev->status &= ~uint32_t(ZARNIK_DEV_OPENED);
		}
		// The registration goes while the controller is still open, since the descriptor is
		// obtained from its device. The lock is released before this call.
		zarnik_epoll_del(ctx->dev_ev_ctx.epfd, plix_device_get_fd(dev->plix.dev));
		goto hash;
	}
	{
		const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
		// The bus is in the upper byte, the device in the next five bits and the function in the
		// low three: 0x1a0b prints as 1a:1.3.
		const uint16_t bdf = a->vattr.pci_bdf;
		ZARNIK_DEV_LOG_INFO(dev, "Device status 0x%x, queues %lu, enable %d, bdf: %x:%x.%x, feature %#lx",
				    unsigned(a->vattr.status), (unsigned long)dev->plix.ctrl->common.enabled_queues,
				    int(a->vattr.enabled), unsigned(bdf >> 8), unsigned((bdf >> 3) & 0x1f),
				    unsigned(bdf & 7), (unsigned long)a->vattr.device_feature);
	}
	// Announced only for a newly created VF and only after the progress has succeeded, so no event
	// goes out for a device that failed to open. A failed publish does not fail the open.
	if (dev->type == VNET_DEV_TYPE_VF && dev->sriov.initiator == ZARNIK_VF_INITIATOR_NEW) {
		vnet_event ev;
		zarnik_event_fill_common(&ev, dev);
		ev.type = VNET_EVENT_VF_CREATED;
		(void)vnet_event_publish(&ev);
	}
	zarnik_rec_hooks_get()->open_done(dev);
	return 0;

hash:
	// This label is for failures after the layers were complete, so it uses the full release and
	// returns by itself instead of falling into the labels below.
	device_objects_release(dev, has_admin);
	device_tables_free(dev);
	return err;
lm_dev:
	// From here each label falls through to the next, undoing one step more. The entry point is
	// chosen by the last step that succeeded: a failed admin init enters here, a failed
	// live-migration init one label further down.
	zarnik_lm_prov_emu_dev_uninit(dev);
host_channel:
	zarnik_prov_host_channel_uninit(dev);
provider:
	if (dev->net_dim_enabled)
		(void)zarnik_net_dim_config(dev, false);
	zarnik_prov_emu_dev_uninit(dev->emu_dev_ctx.handler);
	dev->emu_dev_ctx.handler = nullptr;
	attempt_undo(dev);
	// Comes last, since it destroys the reference locks and the tables that the steps above may
	// still use.
	device_tables_free(dev);
	return err;
}
