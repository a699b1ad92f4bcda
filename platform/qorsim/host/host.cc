#include "host/host.h"

#include <cerrno>

#include "firmware/fw.h"

namespace qorsim {

int host_set_power(Card &card, uint16_t vhca_id, bool on)
{
	Function *fn = card.find_function(vhca_id);
	if (!fn || fn->kind == FnKind::Vf)
		return -ENODEV;
	if (fn->kind != FnKind::HotplugPf)
		return -EINVAL; /* static functions sit in no hot-plug slot */
	if (on) {
		fn->hotplug_state = kPciPowerOn;
		if (!fn->bdf && fn->slot >= 0 && size_t(fn->slot) < card.config().hotplug_slots.size())
			fn->bdf = card.config().hotplug_slots[size_t(fn->slot)];
	} else {
		/* Powering off a slot removes the function's VFs with its driver. */
		for (uint16_t vf : fn->vfs)
			card.remove_function(vf);
		fn->vfs.clear();
		fn->hotplug_state = kPciPowerOff;
	}
	notify_device_change(card, vhca_id);
	return 0;
}

int host_set_num_vfs(Card &card, uint16_t pf_vhca_id, uint16_t num_vfs)
{
	Function *pf = card.find_function(pf_vhca_id);
	if (!pf || pf->kind == FnKind::Vf || pf->hotplug_state != kPciPowerOn)
		return -ENODEV;
	if (num_vfs > pf->max_vfs)
		return -ERANGE;
	if (num_vfs == pf->vfs.size())
		return 0;
	if (num_vfs && !pf->vfs.empty())
		return -EBUSY;
	if (!num_vfs) {
		for (uint16_t vf : pf->vfs)
			card.remove_function(vf);
		pf->vfs.clear();
		notify_device_change(card, pf_vhca_id);
		return 0;
	}
	std::vector<uint16_t> ids;
	for (uint16_t i = 0; i < num_vfs; i++) {
		auto id = card.alloc_vhca_id();
		if (!id) {
			for (uint16_t v : ids)
				card.remove_function(v);
			return -ENOSPC;
		}
		Function vf;
		vf.vhca_id = *id;
		vf.kind = FnKind::Vf;
		vf.parent = pf_vhca_id;
		vf.index = i;
		vf.max_vfs_valid = false;
		vf.hotplug_state = kPciPowerOn;
		if (card.config().vf_vuids && !pf->vuid.empty())
			vf.vuid = pf->vuid + "VF" + std::to_string(i);
		card.add_function(std::move(vf));
		ids.push_back(*id);
	}
	pf->vfs = ids;
	notify_device_change(card, pf_vhca_id);
	return 0;
}

int host_set_bdf(Card &card, uint16_t vhca_id, uint16_t bdf)
{
	Function *fn = card.find_function(vhca_id);
	if (!fn)
		return -ENODEV;
	if (fn->kind == FnKind::Vf)
		return -EINVAL; /* a VF's address follows from its PF's */
	fn->bdf = bdf;
	notify_device_change(card, vhca_id);
	return 0;
}

} // namespace qorsim
