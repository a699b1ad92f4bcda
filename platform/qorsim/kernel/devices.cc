// The card's RDMA devices, opening one (the connection becomes its session)
// and PDs; and the messages that set a connection up.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "kernel/kernel.h"

namespace qorsim {

// Sets a connection up as a device or host session and keeps each session's list of PD numbers.
// The handlers in the table at the end are thin: they call the functions above and append plain
// structs to the reply payload. open_device fills the session fields that session_info reads, so
// session_info needs a session that was opened as a device.
DeviceInfo device_info(const DeviceCfg &dev)
{
	DeviceInfo info{};
	strncpy(info.name, dev.name.c_str(), sizeof(info.name) - 1);
	info.port = dev.port;
	info.bond = dev.bond;
	info.vhca_id = dev.vhca_id;
	info.node_guid = dev.node_guid;
	return info;
}

std::vector<DeviceInfo> list_devices(const Card &card)
{
	const std::vector<const DeviceCfg *> devices = card.devices();
	std::vector<DeviceInfo> out;
	out.reserve(devices.size());
	for (const DeviceCfg *d : devices)
		out.push_back(device_info(*d));
	return out;
}

int open_device(Card &card, Session &s, const OpenReq &req)
{
	// The name must hold a NUL within its 64 bytes before it is used as a C string; one that fills
	// all 64 is refused.
	if (!memchr(req.name, 0, sizeof(req.name)))
		return -EINVAL;
	const DeviceCfg *dev = card.find_device(req.name);
	if (!dev)
		return -ENODEV;
	if (req.flags & ~kContextFlagsDevx)
		return -EINVAL;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return -errno;
	// The session is written only after each check and the socket pair have succeeded, so a failed
	// open leaves it as it was.
	s.role = Session::Role::Device;
	s.device = dev;
	s.flags = req.flags;
	s.async_fd = sv[0];
	s.async_client_fd = sv[1];
	return 0;
}

SessionInfo session_info(const Session &s)
{
	SessionInfo info{};
	info.device = device_info(*s.device);
	info.flags = s.flags;
	info.session_id = s.id;
	info.num_comp_vectors = kNumCompVectors;
	return info;
}

uint32_t alloc_pd(Card &card, Session &s)
{
	uint32_t pdn = card.alloc_pdn();
	s.pds.push_back(pdn);
	return pdn;
}

bool has_pd(const Session &s, uint32_t pdn)
{
	return std::find(s.pds.begin(), s.pds.end(), pdn) != s.pds.end();
}

int dealloc_pd(Session &s, uint32_t pdn)
{
	// Only a number in this session's own list can be freed; an unknown or already freed one gives
	// -EINVAL.
	auto it = std::find(s.pds.begin(), s.pds.end(), pdn);
	if (it == s.pds.end())
		return -EINVAL;
	s.pds.erase(it);
	return 0;
}

namespace {

int msg_list_devices(MsgRequest &r)
{
	const std::vector<DeviceInfo> devices = list_devices(r.card);
	r.payload.reserve(r.payload.size() + devices.size() * sizeof(DeviceInfo));
	for (const auto &d : devices)
		append(r.payload, d);
	return 0;
}

int msg_open(MsgRequest &r, const OpenReq &req)
{
	int ret = open_device(r.card, r.s, req);
	if (!ret) {
		append(r.payload, session_info(r.s));
		// The session keeps this descriptor's number, because SessionQuery passes the same end
		// again.
		r.fds.push_back(r.s.async_client_fd);
	}
	return ret;
}

int msg_host_attach(MsgRequest &r)
{
	r.s.role = Session::Role::Host;
	return 0;
}

constexpr MsgEntry kSessionMsgs[] = {
	msg_empty<msg_list_devices>(Msg::ListDevices, "ListDevices", kFromAny, Lock::Card),
	msg_exact<msg_open>(Msg::Open, "Open", kFromNew, Lock::Card),
	msg_empty<msg_host_attach>(Msg::HostAttach, "HostAttach", kFromNew, Lock::Card),
};

} // namespace

std::span<const MsgEntry> session_messages()
{
	return kSessionMsgs;
}

} // namespace qorsim
