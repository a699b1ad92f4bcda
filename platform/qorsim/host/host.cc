/*
 * Lets the server side act on the card's emulated functions: it powers them, creates and removes
 * their VFs, sets bus addresses and answers the host session's messages. The exported calls edit
 * the Function records in place, and after a change they raise the device-change event. The
 * message handlers unpack a request, pass it to one of those calls or to a part of the card or
 * accelerator, and put replies in r.payload and descriptors in r.fds. A result of 0 means success
 * and a negative errno a refusal. One table binds each handler to its message and lock mode.
 */
#include "host/host.h"

#include <cerrno>
#include <cstring>

#include "accel/accel.h"
#include "firmware/fw.h"
#include "kernel/qordevm.h"
#include "kernel/sf_sysfs.h"
#include "model/virtq.h"

namespace qorsim {

// A VF is refused like an unknown function, with -ENODEV, while a PF outside a hot-plug slot gets
// -EINVAL. Asking for the state the function is already in is not an error and raises the event
// again.
int host_set_power(Card &card, uint16_t vhca_id, bool on)
{
	Function *fn = card.find_function(vhca_id);
	if (!fn || fn->kind == FnKind::Vf)
		return -ENODEV;
	if (fn->kind != FnKind::HotplugPf)
		return -EINVAL; /* static functions sit in no hot-plug slot */
	if (on) {
		fn->hotplug_state = kPciPowerOn;
		// An address set earlier is kept, even across a power-off, which does not clear it. With
		// two configured slots, slot 1 takes the second entry; a slot outside the list leaves the
		// address unset, yet the power-on still succeeds.
		if (!fn->bdf && fn->slot >= 0 && size_t(fn->slot) < card.config().hotplug_slots.size())
			fn->bdf = card.config().hotplug_slots[size_t(fn->slot)];
	} else {
		/* Powering off a slot removes the function's VFs with its driver. */
		for (uint16_t vf : fn->vfs)
			card.remove_function(vf);
		// Ids left here would still count as VFs, so a later non-zero host_set_num_vfs with
		// another count would get -EBUSY.
		fn->vfs.clear();
		fn->hotplug_state = kPciPowerOff;
	}
	notify_device_change(card, vhca_id);
	return 0;
}

// With 4 VFs present and max_vfs 8, writing 4 changes nothing, 0 removes them all, 2 returns
// -EBUSY and 9 returns -ERANGE.
int host_set_num_vfs(Card &card, uint16_t pf_vhca_id, uint16_t num_vfs)
{
	Function *pf = card.find_function(pf_vhca_id);
	if (!pf || pf->kind == FnKind::Vf || pf->hotplug_state != kPciPowerOn)
		return -ENODEV;
	if (num_vfs > pf->max_vfs)
		return -ERANGE;
	// This must precede the busy test, so that rewriting the current count succeeds, without an
	// event.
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
	// The new ids stay in this list until every VF exists. If ids run out, the VFs made so far are
	// removed, and the PF keeps its empty list.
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
		// A PF vuid of "X1" gives its first VF "X1VF0".
		if (card.config().vf_vuids && !pf->vuid.empty())
			vf.vuid = pf->vuid + "VF" + std::to_string(i);
		card.add_function(std::move(vf));
		ids.push_back(*id);
	}
	pf->vfs = ids;
	notify_device_change(card, pf_vhca_id);
	return 0;
}

// The PF need not be powered on, and a later power-on keeps a non-zero address set here.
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

namespace {

int list_functions(MsgRequest &r)
{
	for (const auto &fi : r.card.list_functions())
		append(r.payload, fi);
	return 0;
}

int set_power(MsgRequest &r, const HostSetPowerReq &p)
{
	return host_set_power(r.card, p.vhca_id, p.on);
}

int set_num_vfs(MsgRequest &r, const HostSetNumVfsReq &p)
{
	return host_set_num_vfs(r.card, p.pf_vhca_id, p.num_vfs);
}

int set_bdf(MsgRequest &r, const HostSetBdfReq &p)
{
	return host_set_bdf(r.card, p.vhca_id, p.bdf);
}

// An err of 4095 is accepted, 4096 is not.
int inject_fault(MsgRequest &r, const FaultSpec &f)
{
	if (f.count == 0 || f.status == 0 || f.err < 0 || f.err > 4095)
		return -EINVAL;
	r.card.add_fault(f);
	return 0;
}

// Faults are held in three places, and each must be emptied; the result is that of the
// accelerator, cleared last.
int clear_faults(MsgRequest &r)
{
	r.card.clear_faults();
	qordevm_clear_faults(r.card);
	AccelFaultSpec accel{};
	accel.kind = kAccelFaultClear;
	return r.accel.add_fault(accel);
}

int sf_kernel(MsgRequest &r, const SfKernelReq &req)
{
	append(r.payload, sf_kernel_request(r.card, req));
	return 0;
}

int fw_service(MsgRequest &r, const FwServiceReq &req)
{
	for (const FwServiceRow &row : r.card.fw_service.read(req.reset != 0))
		append(r.payload, row);
	return 0;
}

// The reply is one HostRegs followed by a HostQueueRegs for each queue, or nothing on failure.
int read_regs(MsgRequest &r, const HostFnReq &p)
{
	HostRegs regs;
	std::vector<HostQueueRegs> queues;
	int ret = host_read_regs(r.card, p.vhca_id, regs, queues);
	if (!ret) {
		append(r.payload, regs);
		for (const auto &q : queues)
			append(r.payload, q);
	}
	return ret;
}

int write_reg(MsgRequest &r, const HostWriteRegReq &p)
{
	return host_write_reg(r.card, p.vhca_id, p.reg, p.queue, p.value);
}

int flr(MsgRequest &r, const HostFlrReq &p)
{
	return host_flr(r.card, p.vhca_id, p.start != 0);
}

int kick(MsgRequest &r, const HostKickReq &p)
{
	/* A queue the accelerator serves: its doorbell is captured. */
	GuestDoorbells::Route route;
	// The accelerator's capture is tried first; only a doorbell it does not claim reaches the
	// virtio queues, which get no value.
	if (r.card.guest_dbs.notify(p.vhca_id, p.queue, p.value, route)) {
		r.accel.guest_doorbell(route.id, route.cqn);
		return 0;
	}
	return r.card.virtqs.notify(p.vhca_id, p.queue);
}

int read_msix(MsgRequest &r, const HostMsixReq &p)
{
	const uint64_t n = r.card.msix.count(p.vhca_id, p.vector);
	append(r.payload, n);
	return 0;
}

int msix_eventfd(MsgRequest &r, const HostMsixReq &p)
{
	const int fd = r.card.msix.eventfd(p.vhca_id, p.vector);
	if (fd < 0)
		return fd;
	r.fds.push_back(fd);
	return 0;
}

int engine_map(MsgRequest &r, const HostEngineReq &p)
{
	int area = -1, kick_fd = -1;
	unsigned threads = 0;
	if (int ret = r.card.virtqs.engine_thread(p.thread, area, kick_fd, threads))
		return ret;
	// The area descriptor goes before the kick descriptor, and the receiver can tell them apart
	// only by that order.
	append(r.payload, HostEngineReply{threads, 0});
	r.fds.push_back(area);
	r.fds.push_back(kick_fd);
	return 0;
}

int census(MsgRequest &r)
{
	std::vector<CensusRow> rows = r.card.census();
	r.accel.census(rows);
	for (const CensusRow &row : rows)
		append(r.payload, row);
	return 0;
}

int port_event(MsgRequest &r, const HostPortEventReq &p)
{
	// The name must end within its array, or the look-up could read past it.
	if (!memchr(p.device, 0, sizeof(p.device)) || p.up > 1)
		return -EINVAL;
	const DeviceCfg *dev = r.card.find_device(p.device);
	if (!dev)
		return -ENODEV;
	const uint32_t port = r.card.vport_port(dev->name, p.vport_vhca_id);
	const uint32_t reached = r.card.raise_port_event(dev->name, p.up ? kAsyncPortActive : kAsyncPortErr, port);
	append(r.payload, HostPortEventReply{port, reached});
	return 0;
}

// The host_* calls in this table take no lock themselves, so a handler that reaches Function
// records through them needs Lock::Card.
constexpr MsgEntry kHostMsgs[] = {
	msg_empty<list_functions>(Msg::HostListFunctions, "HostListFunctions", kFromHost, Lock::Card),
	msg_exact<set_power>(Msg::HostSetPower, "HostSetPower", kFromHost, Lock::Card),
	msg_exact<set_num_vfs>(Msg::HostSetNumVfs, "HostSetNumVfs", kFromHost, Lock::Card),
	msg_exact<set_bdf>(Msg::HostSetBdf, "HostSetBdf", kFromHost, Lock::Card),
	msg_exact<inject_fault>(Msg::HostInjectFault, "HostInjectFault", kFromHost, Lock::Card),
	msg_empty<clear_faults>(Msg::HostClearFaults, "HostClearFaults", kFromHost, Lock::Card),
	msg_empty<census>(Msg::HostCensus, "HostCensus", kFromHost, Lock::Card),
	msg_exact<read_regs>(Msg::HostReadRegs, "HostReadRegs", kFromHost, Lock::Card),
	msg_exact<write_reg>(Msg::HostWriteReg, "HostWriteReg", kFromHost, Lock::Card),
	msg_exact<flr>(Msg::HostFlr, "HostFlr", kFromHost, Lock::Card),
	/* A kick rings the queues' engine thread or the accelerator's capture; MSI-X,
	 * the engine and the capture have their own locks. */
	msg_exact<kick>(Msg::HostKick, "HostKick", kFromHost, Lock::Own),
	msg_exact<read_msix>(Msg::HostReadMsix, "HostReadMsix", kFromHost, Lock::Own),
	msg_exact<msix_eventfd>(Msg::HostMsixEventfd, "HostMsixEventfd", kFromHost, Lock::Own),
	msg_exact<engine_map>(Msg::HostEngineMap, "HostEngineMap", kFromHost, Lock::Own),
	msg_exact<sf_kernel>(Msg::HostSfKernel, "HostSfKernel", kFromHost, Lock::Card),
	/* The accounting has a lock of its own. */
	msg_exact<fw_service>(Msg::HostFwService, "HostFwService", kFromHost, Lock::Own),
	msg_exact<port_event>(Msg::HostPortEvent, "HostPortEvent", kFromHost, Lock::Card),
};

} // namespace

std::span<const MsgEntry> host_messages()
{
	return kHostMsgs;
}

} // namespace qorsim
