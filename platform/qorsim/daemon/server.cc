#include "daemon/server.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firmware/fw.h"
#include "host/host.h"
#include "host/host_mem.h"
#include "kernel/kernel.h"
#include "kernel/mem.h"
#include "kernel/qordevm.h"
#include "kernel/sf_sysfs.h"
#include "kernel/verbs.h"
#include "model/virtq.h"
#include "qorsim/proto.h"

namespace qorsim {

namespace {

// The fixed part of a request (the table checked that it is there).
template <typename T>
T fixed(const Message &m)
{
	T out;
	memcpy(&out, m.payload.data(), sizeof(T));
	return out;
}

} // namespace

// What a handler gets: the request and where its answer goes.
struct Server::Request {
	Request(Server &srv, Card &c, Session &ses, Message &m, int fd) : server(srv), card(c), s(ses), req(m), reply_fd(fd)
	{
	}
	Server &server;
	Card &card;
	Session &s;
	Message &req;
	int reply_fd;
	int32_t result = 0;
	std::vector<uint8_t> payload;
	std::vector<int> fds; // borrowed: sent, not closed
	bool answered = false; // the handler sent the reply itself
};

namespace {

using Request = Server::Request;
using Role = Session::Role;

// One message a facet serves: who may send it (a session of that role; Any:
// every session), the errno of a session of another role, the shortest
// payload it can be (shorter: -EINVAL before the handler runs), whether the
// handler runs under Card::mu or takes the locks it needs itself, and the
// handler (it returns the result: 0 or -errno).
enum class Lock : uint8_t { Card, Own };
struct MsgHandler {
	Msg type;
	const char *name;
	Role role;
	int wrong_role;
	size_t min_len;
	Lock lock;
	int (*handle)(Request &);
};

// Any role may send it.
constexpr Role kAny = Role(0xff);

template <typename T>
void put(Request &r, const T &v)
{
	append(r.payload, v);
}

} // namespace


Server::~Server()
{
	reap(true);
	if (listen_fd_ >= 0)
		close(listen_fd_);
	if (!path_.empty() && path_[0] != '@')
		unlink(path_.c_str());
}

int Server::listen_on(const std::string &path)
{
	SockAddr addr;
	int ret = make_addr(path, addr);
	if (ret < 0)
		return ret;
	if (path[0] != '@') {
		/* A socket file nobody answers on is a leftover of an earlier daemon. */
		int probe = connect_daemon(path.c_str());
		if (probe >= 0) {
			close(probe);
			return -EADDRINUSE;
		}
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
			unlink(path.c_str());
	}
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	if (bind(fd, reinterpret_cast<struct sockaddr *>(addr.storage), addr.len) != 0 || listen(fd, 64) != 0) {
		int err = -errno;
		close(fd);
		return err;
	}
	listen_fd_ = fd;
	path_ = path;
	return 0;
}

void Server::run(int stop_fd)
{
	for (;;) {
		struct pollfd pfd[2] = {{listen_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		int n = poll(pfd, 2, 1000);
		if (n < 0 && errno != EINTR)
			break;
		reap(false);
		if (pfd[1].revents)
			break;
		if (n <= 0 || !(pfd[0].revents & POLLIN))
			continue;
		int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		auto conn = std::make_unique<Conn>();
		conn->session.fd = fd;
		{
			std::lock_guard<std::mutex> lk(card_.mu);
			conn->session.id = card_.next_session_id();
		}
		Conn &c = *conn;
		conns_.push_back(std::move(conn));
		c.thread = std::thread([this, &c] { serve(c); });
	}
	reap(true);
}

void Server::reap(bool all)
{
	for (auto it = conns_.begin(); it != conns_.end();) {
		Conn &c = **it;
		if (all && !c.done)
			shutdown(c.session.fd, SHUT_RDWR);
		if (all || c.done) {
			if (c.thread.joinable())
				c.thread.join();
			it = conns_.erase(it);
		} else {
			++it;
		}
	}
}

void Server::serve(Conn &c)
{
	Session &s = c.session;
	for (;;) {
		Message req;
		int ret = recv_msg(s.fd, req);
		if (ret == 0 || (ret < 0 && ret != -EPROTO && ret != -EINTR))
			break; /* every copy of the client's descriptor is closed */
		if (ret < 0) {
			if (verbose_)
				fprintf(stderr, "qorsimd: session %u: malformed message dropped\n", s.id);
			continue;
		}
		int reply_fd = req.take_fd(0);
		if (reply_fd < 0) {
			if (verbose_)
				fprintf(stderr, "qorsimd: session %u: request without a reply channel\n", s.id);
			continue;
		}
		handle(s, req, reply_fd);
		close(reply_fd);
	}
	end_session(s);
	close(s.fd);
	c.done = true;
}

void Server::end_session(Session &s)
{
	/* The accelerator's processes first: their threads stop with no lock held. */
	accel_.release_session(s);
	std::lock_guard<std::mutex> lk(card_.mu);
	/* Its steering rules first: they forward to its TIRs. */
	card_.steering.release_session(s.id);
	/* Objects go in the reverse order of their creation, as a driver cleans up. */
	while (!s.objects.empty()) {
		Object *obj = card_.find_object(s.objects.back());
		if (!obj) {
			s.objects.pop_back();
			continue;
		}
		destroy_object(card_, *obj);
	}
	/* Then its registrations and doorbell pages. */
	card_.memory.release_session(s);
	s.pds.clear();
	for (auto &[id, ch] : s.channels)
		close(ch.fd);
	s.channels.clear();
	if (s.async_fd >= 0)
		close(s.async_fd);
	if (s.async_client_fd >= 0)
		close(s.async_client_fd);
	s.async_fd = s.async_client_fd = -1;
	if (verbose_ && s.role == Session::Role::Device)
		fprintf(stderr, "qorsimd: session %u on %s ended\n", s.id, s.device->name.c_str());
}


namespace {

// --- Connection set-up --------------------------------------------------

int msg_list_devices(Request &r)
{
	for (const auto &d : list_devices(r.card))
		put(r, d);
	return 0;
}

int msg_open(Request &r)
{
	int ret = open_device(r.card, r.s, fixed<OpenReq>(r.req));
	if (!ret) {
		put(r, session_info(r.s));
		r.fds.push_back(r.s.async_client_fd);
	}
	return ret;
}

int msg_host_attach(Request &r)
{
	r.s.role = Role::Host;
	return 0;
}

const MsgHandler kSessionMsgs[] = {
	{Msg::ListDevices, "ListDevices", kAny, 0, 0, Lock::Card, msg_list_devices},
	{Msg::Open, "Open", Role::None, -EINVAL, sizeof(OpenReq), Lock::Card, msg_open},
	{Msg::HostAttach, "HostAttach", Role::None, -EINVAL, 0, Lock::Card, msg_host_attach},
};

// --- Device session: firmware commands, objects, PDs, event channels -----

constexpr size_t kMaxMailbox = 1024 * 1024;
constexpr uint32_t kContextFlagsDevx = 1;
constexpr size_t kMaxSubscribeEvents = 256;

// Runs the mailbox that follows a CmdReq. `want`: the kind of command the
// message may carry (Plain: any).
int run_mailbox(Request &r, Object *target, CmdKind want, std::vector<uint8_t> &out, Object **created)
{
	const CmdReq cr = fixed<CmdReq>(r.req);
	const uint8_t *in = r.req.payload.data() + sizeof(CmdReq);
	const size_t inlen = r.req.payload.size() - sizeof(CmdReq);
	if (!(r.s.flags & kContextFlagsDevx))
		return -EOPNOTSUPP;
	if (cr.outlen > kMaxMailbox || inlen > kMaxMailbox)
		return -EINVAL;
	if (want != CmdKind::Plain) {
		if (inlen < 2 || cmd_kind(uint16_t(in[0] << 8 | in[1])) != want)
			return -EINVAL;
	}
	out.assign(cr.outlen, 0);
	CmdCtx ctx{r.card, r.s, in, inlen, out.data(), out.size()};
	ctx.target = target;
	CmdResult res = run_command(ctx);
	if (r.server.verbose())
		fprintf(stderr, "qorsimd: session %u: opcode 0x%x op_mod 0x%x -> status 0x%x syndrome 0x%x\n", r.s.id,
			unsigned(bits_get(in, inlen, kInOpcode)), unsigned(bits_get(in, inlen, kInOpMod)),
			out.empty() ? 0u : out[0], unsigned(bits_get(out.data(), out.size(), kOutSyndrome)));
	if (created)
		*created = res.err ? nullptr : ctx.created;
	return -res.err;
}

Object *own_object(Request &r, uint64_t handle)
{
	Object *o = r.card.find_object(handle);
	return o && o->owner == &r.s ? o : nullptr;
}

int msg_session_query(Request &r)
{
	put(r, session_info(r.s));
	r.fds.push_back(r.s.async_client_fd);
	return 0;
}

int msg_general_cmd(Request &r)
{
	int ret = run_mailbox(r, nullptr, CmdKind::Plain, r.payload, nullptr);
	return ret;
}

int msg_obj_create(Request &r)
{
	std::vector<uint8_t> out;
	Object *created = nullptr;
	int ret = run_mailbox(r, nullptr, CmdKind::Create, out, &created);
	put(r, ObjReply{created ? created->handle : 0});
	r.payload.insert(r.payload.end(), out.begin(), out.end());
	return ret;
}

int obj_command(Request &r, CmdKind kind)
{
	Object *target = own_object(r, fixed<CmdReq>(r.req).handle);
	if (!target)
		return -EINVAL;
	return run_mailbox(r, target, kind, r.payload, nullptr);
}

int msg_obj_query(Request &r)
{
	return obj_command(r, CmdKind::Query);
}

int msg_obj_modify(Request &r)
{
	return obj_command(r, CmdKind::Modify);
}

int msg_obj_destroy(Request &r)
{
	Object *obj = own_object(r, fixed<CmdReq>(r.req).handle);
	if (!obj)
		return -EINVAL;
	/* The destroy command the driver sends for the object: a plain object's
	 * own (built at its creation), else DESTROY_GENERAL_OBJECT. */
	uint8_t in[16] = {}, out[16] = {};
	bits_set(in, sizeof(in), kInOpcode, kOpDestroyGeneralObject);
	bits_set(in, sizeof(in), kInObjType, obj->obj_type);
	bits_set(in, sizeof(in), kInObjId, obj->id);
	const std::vector<uint8_t> dtor = obj->destroy_in;
	const uint8_t *din = dtor.empty() ? in : dtor.data();
	const size_t dinlen = dtor.empty() ? sizeof(in) : dtor.size();
	CmdCtx ctx{r.card, r.s, din, dinlen, out, sizeof(out)};
	ctx.target = obj;
	const int ret = -run_command(ctx).err;
	r.payload.assign(out, out + sizeof(out));
	return ret;
}

int msg_alloc_pd(Request &r)
{
	put(r, PdReply{alloc_pd(r.card, r.s), 0});
	return 0;
}

int msg_dealloc_pd(Request &r)
{
	return dealloc_pd(r.s, fixed<PdReply>(r.req).pdn);
}

int msg_event_channel_create(Request &r)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		return -errno;
	static uint64_t next_channel = 1;
	EventChannel ch;
	ch.id = next_channel++;
	ch.fd = sv[0];
	r.s.channels[ch.id] = ch;
	put(r, ChannelReply{ch.id});
	/* The channel exists only if the process got its end. */
	int rc = send_msg(r.reply_fd, Msg::Reply, r.req.hdr.seq, 0, r.payload.data(), r.payload.size(), &sv[1], 1);
	close(sv[1]);
	if (rc) {
		close(sv[0]);
		r.s.channels.erase(ch.id);
	}
	r.answered = true;
	return 0;
}

int msg_event_channel_destroy(Request &r)
{
	auto it = r.s.channels.find(fixed<ChannelReply>(r.req).channel);
	if (it == r.s.channels.end())
		return -EINVAL;
	close(it->second.fd);
	r.s.channels.erase(it);
	return 0;
}

int msg_event_subscribe(Request &r)
{
	const SubscribeReq sr = fixed<SubscribeReq>(r.req);
	if (sr.num_events == 0 || sr.num_events > kMaxSubscribeEvents ||
	    r.req.payload.size() != sizeof(sr) + sr.num_events * sizeof(uint16_t) || !r.s.channels.count(sr.channel) ||
	    (sr.handle && !own_object(r, sr.handle)))
		return -EINVAL;
	EventChannel::Sub sub{sr.handle, std::vector<uint16_t>(sr.num_events), sr.cookie};
	memcpy(sub.events.data(), r.req.payload.data() + sizeof(sr), sr.num_events * sizeof(uint16_t));
	r.s.channels[sr.channel].subs.push_back(std::move(sub));
	return 0;
}

const MsgHandler kDeviceMsgs[] = {
	{Msg::SessionQuery, "SessionQuery", Role::Device, -ENOTCONN, 0, Lock::Card, msg_session_query},
	{Msg::GeneralCmd, "GeneralCmd", Role::Device, -ENOTCONN, sizeof(CmdReq), Lock::Card, msg_general_cmd},
	{Msg::ObjCreate, "ObjCreate", Role::Device, -ENOTCONN, sizeof(CmdReq), Lock::Card, msg_obj_create},
	{Msg::ObjQuery, "ObjQuery", Role::Device, -ENOTCONN, sizeof(CmdReq), Lock::Card, msg_obj_query},
	{Msg::ObjModify, "ObjModify", Role::Device, -ENOTCONN, sizeof(CmdReq), Lock::Card, msg_obj_modify},
	{Msg::ObjDestroy, "ObjDestroy", Role::Device, -EINVAL, sizeof(CmdReq), Lock::Card, msg_obj_destroy},
	{Msg::AllocPd, "AllocPd", Role::Device, -ENOTCONN, 0, Lock::Card, msg_alloc_pd},
	{Msg::DeallocPd, "DeallocPd", Role::Device, -EINVAL, sizeof(PdReply), Lock::Card, msg_dealloc_pd},
	{Msg::EventChannelCreate, "EventChannelCreate", Role::Device, -ENOTCONN, 0, Lock::Card, msg_event_channel_create},
	{Msg::EventChannelDestroy, "EventChannelDestroy", Role::Device, -EINVAL, sizeof(ChannelReply), Lock::Card,
	 msg_event_channel_destroy},
	{Msg::EventSubscribe, "EventSubscribe", Role::Device, -EINVAL, sizeof(SubscribeReq), Lock::Card,
	 msg_event_subscribe},
};

// --- Device session: memory the card reaches (kernel/mem.cc) --------------

int msg_memory(Request &r)
{
	return memory_request(r.card, r.s, Msg(r.req.hdr.type), r.req, r.reply_fd, r.payload, r.fds);
}

const MsgHandler kMemMsgs[] = {
	{Msg::RegMr, "RegMr", Role::Device, -ENOTCONN, sizeof(RegMrReq), Lock::Own, msg_memory},
	{Msg::DeregMr, "DeregMr", Role::Device, -ENOTCONN, sizeof(MrReply), Lock::Own, msg_memory},
	{Msg::UmemReg, "UmemReg", Role::Device, -ENOTCONN, sizeof(UmemRegReq), Lock::Own, msg_memory},
	{Msg::UmemDereg, "UmemDereg", Role::Device, -ENOTCONN, sizeof(UmemReply), Lock::Own, msg_memory},
	{Msg::UarAlloc, "UarAlloc", Role::Device, -ENOTCONN, sizeof(UarAllocReq), Lock::Own, msg_memory},
	{Msg::UarFree, "UarFree", Role::Device, -ENOTCONN, sizeof(UarReply), Lock::Own, msg_memory},
};

// --- Device session: verbs CQs and QPs, port, EQs (kernel/verbs.cc) -------

int msg_verbs(Request &r)
{
	return verbs_request(r.card, r.s, Msg(r.req.hdr.type), r.req.payload, r.payload, r.fds);
}

const MsgHandler kVerbsMsgs[] = {
	{Msg::CreateCq, "CreateCq", Role::Device, -ENOTCONN, sizeof(CreateCqReq), Lock::Card, msg_verbs},
	{Msg::DestroyCq, "DestroyCq", Role::Device, -ENOTCONN, sizeof(ObjHandleReq), Lock::Card, msg_verbs},
	{Msg::CreateQp, "CreateQp", Role::Device, -ENOTCONN, sizeof(CreateQpReq), Lock::Card, msg_verbs},
	{Msg::DestroyQp, "DestroyQp", Role::Device, -ENOTCONN, sizeof(ObjHandleReq), Lock::Card, msg_verbs},
	{Msg::ModifyQp, "ModifyQp", Role::Device, -ENOTCONN, sizeof(ModifyQpReq), Lock::Card, msg_verbs},
	{Msg::QueryQp, "QueryQp", Role::Device, -ENOTCONN, sizeof(ObjHandleReq), Lock::Card, msg_verbs},
	{Msg::QueryPort, "QueryPort", Role::Device, -ENOTCONN, sizeof(PortReq), Lock::Card, msg_verbs},
	{Msg::QueryEqn, "QueryEqn", Role::Device, -ENOTCONN, sizeof(EqnReq), Lock::Card, msg_verbs},
};

// --- Host session ---------------------------------------------------------

int msg_host_list_functions(Request &r)
{
	for (const auto &fi : r.card.list_functions())
		put(r, fi);
	return 0;
}

int msg_host_set_power(Request &r)
{
	const auto p = fixed<HostSetPowerReq>(r.req);
	return host_set_power(r.card, p.vhca_id, p.on);
}

int msg_host_set_num_vfs(Request &r)
{
	const auto p = fixed<HostSetNumVfsReq>(r.req);
	return host_set_num_vfs(r.card, p.pf_vhca_id, p.num_vfs);
}

int msg_host_set_bdf(Request &r)
{
	const auto p = fixed<HostSetBdfReq>(r.req);
	return host_set_bdf(r.card, p.vhca_id, p.bdf);
}

int msg_host_inject_fault(Request &r)
{
	const auto f = fixed<FaultSpec>(r.req);
	if (f.count == 0 || f.status == 0 || f.err < 0 || f.err > 4095)
		return -EINVAL;
	r.card.add_fault(f);
	return 0;
}

int msg_host_clear_faults(Request &r)
{
	r.card.clear_faults();
	qordevm_clear_faults(r.card);
	AccelFaultSpec accel{};
	accel.kind = kAccelFaultClear;
	return r.server.accel().add_fault(accel);
}

int msg_host_sf_kernel(Request &r)
{
	append(r.payload, sf_kernel_request(r.card, fixed<SfKernelReq>(r.req)));
	return 0;
}

int msg_host_inject_nl_fault(Request &r)
{
	return qordevm_add_fault(r.card, fixed<NlFaultSpec>(r.req));
}

int msg_host_read_regs(Request &r)
{
	HostRegs regs;
	std::vector<HostQueueRegs> queues;
	int ret = host_read_regs(r.card, fixed<HostFnReq>(r.req).vhca_id, regs, queues);
	if (!ret) {
		put(r, regs);
		for (const auto &q : queues)
			put(r, q);
	}
	return ret;
}

int msg_host_write_reg(Request &r)
{
	const auto p = fixed<HostWriteRegReq>(r.req);
	return host_write_reg(r.card, p.vhca_id, p.reg, p.queue, p.value);
}

int msg_host_flr(Request &r)
{
	const auto p = fixed<HostFlrReq>(r.req);
	return host_flr(r.card, p.vhca_id, p.start != 0);
}

int msg_host_kick(Request &r)
{
	const auto p = fixed<HostKickReq>(r.req);
	return virtq_kick(r.card, p.vhca_id, p.queue);
}

int msg_host_read_msix(Request &r)
{
	const auto p = fixed<HostMsixReq>(r.req);
	const uint64_t n = r.card.msix.count(p.vhca_id, p.vector);
	put(r, n);
	return 0;
}

int msg_host_memory(Request &r)
{
	return host_memory_request(r.card, Msg(r.req.hdr.type), r.req.payload, r.payload);
}

const MsgHandler kHostMsgs[] = {
	{Msg::HostListFunctions, "HostListFunctions", Role::Host, -EPERM, 0, Lock::Card, msg_host_list_functions},
	{Msg::HostSetPower, "HostSetPower", Role::Host, -EPERM, sizeof(HostSetPowerReq), Lock::Card, msg_host_set_power},
	{Msg::HostSetNumVfs, "HostSetNumVfs", Role::Host, -EPERM, sizeof(HostSetNumVfsReq), Lock::Card,
	 msg_host_set_num_vfs},
	{Msg::HostSetBdf, "HostSetBdf", Role::Host, -EPERM, sizeof(HostSetBdfReq), Lock::Card, msg_host_set_bdf},
	{Msg::HostInjectFault, "HostInjectFault", Role::Host, -EPERM, sizeof(FaultSpec), Lock::Card,
	 msg_host_inject_fault},
	{Msg::HostClearFaults, "HostClearFaults", Role::Host, -EPERM, 0, Lock::Card, msg_host_clear_faults},
	{Msg::HostInjectNlFault, "HostInjectNlFault", Role::Host, -EPERM, sizeof(NlFaultSpec), Lock::Card,
	 msg_host_inject_nl_fault},
	{Msg::HostReadRegs, "HostReadRegs", Role::Host, -EPERM, sizeof(HostFnReq), Lock::Card, msg_host_read_regs},
	{Msg::HostWriteReg, "HostWriteReg", Role::Host, -EPERM, sizeof(HostWriteRegReq), Lock::Card, msg_host_write_reg},
	{Msg::HostFlr, "HostFlr", Role::Host, -EPERM, sizeof(HostFlrReq), Lock::Card, msg_host_flr},
	/* A kick reads guest rings and reaches QPs: the queues take their own locks. */
	{Msg::HostKick, "HostKick", Role::Host, -EPERM, sizeof(HostKickReq), Lock::Own, msg_host_kick},
	{Msg::HostReadMsix, "HostReadMsix", Role::Host, -EPERM, sizeof(HostMsixReq), Lock::Own, msg_host_read_msix},
	/* Host memory is copied with no card lock held (host/host_mem.cc). */
	{Msg::HostMemAlloc, "HostMemAlloc", Role::Host, -EPERM, sizeof(HostMemReq), Lock::Own, msg_host_memory},
	{Msg::HostMemFree, "HostMemFree", Role::Host, -EPERM, sizeof(HostMemReq), Lock::Own, msg_host_memory},
	{Msg::HostMemRead, "HostMemRead", Role::Host, -EPERM, sizeof(HostMemReq), Lock::Own, msg_host_memory},
	{Msg::HostMemWrite, "HostMemWrite", Role::Host, -EPERM, sizeof(HostMemReq), Lock::Own, msg_host_memory},
	{Msg::HostDma, "HostDma", Role::Host, -EPERM, sizeof(HostDmaReq), Lock::Own, msg_host_memory},
	{Msg::HostSfKernel, "HostSfKernel", Role::Host, -EPERM, sizeof(SfKernelReq), Lock::Card, msg_host_sf_kernel},
};

// --- Any session: the "qordevm" netlink family (kernel/qordevm.cc) --------

int msg_genl(Request &r)
{
	const GenlReq g = fixed<GenlReq>(r.req);
	r.payload = qordevm_datagram(r.card, g, r.req.payload.data() + sizeof(g), r.req.payload.size() - sizeof(g));
	return 0;
}

const MsgHandler kGenlMsgs[] = {
	{Msg::Genl, "Genl", kAny, 0, sizeof(GenlReq), Lock::Card, msg_genl},
};

// --- The accelerator (accel/accel.cc) ----------------------------------------

int msg_accel(Request &r)
{
	return r.server.accel().request(r.s, Msg(r.req.hdr.type), r.req.payload, r.payload);
}

int msg_host_accel_fault(Request &r)
{
	return r.server.accel().add_fault(fixed<AccelFaultSpec>(r.req));
}

/* Applications come on a connection of their own (no device opened); the
 * rest on the device session of the process. Device code runs with no card
 * lock held; creating processes and keys reads the session's PDs and adds
 * keys under Card::mu. */
const MsgHandler kAccelMsgs[] = {
	{Msg::AccelAppCreate, "AccelAppCreate", kAny, 0, sizeof(AccelAppCreateReq), Lock::Own, msg_accel},
	{Msg::AccelAppDestroy, "AccelAppDestroy", kAny, 0, sizeof(AccelAppReq), Lock::Own, msg_accel},
	{Msg::AccelAppHwModel, "AccelAppHwModel", kAny, 0, sizeof(AccelAppReq), Lock::Own, msg_accel},
	{Msg::AccelFuncRegister, "AccelFuncRegister", kAny, 0, sizeof(AccelFuncRegisterReq), Lock::Own, msg_accel},
	{Msg::AccelProcessCreate, "AccelProcessCreate", Role::Device, -ENOTCONN, sizeof(AccelProcessCreateReq),
	 Lock::Card, msg_accel},
	{Msg::AccelProcessDestroy, "AccelProcessDestroy", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own,
	 msg_accel},
	{Msg::AccelErrHandlerSet, "AccelErrHandlerSet", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own,
	 msg_accel},
	{Msg::AccelMemAlloc, "AccelMemAlloc", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelMemFree, "AccelMemFree", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelMemSet, "AccelMemSet", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelMemWrite, "AccelMemWrite", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelMemRead, "AccelMemRead", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelMkeyCreate, "AccelMkeyCreate", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Card, msg_accel},
	{Msg::AccelMkeyDestroy, "AccelMkeyDestroy", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Card,
	 msg_accel},
	{Msg::AccelCall, "AccelCall", Role::Device, -ENOTCONN, sizeof(AccelCallReq), Lock::Own, msg_accel},
	{Msg::AccelCmdqCreate, "AccelCmdqCreate", Role::Device, -ENOTCONN, sizeof(AccelCmdqCreateReq), Lock::Own,
	 msg_accel},
	{Msg::AccelCmdqTask, "AccelCmdqTask", Role::Device, -ENOTCONN, sizeof(AccelCallReq), Lock::Own, msg_accel},
	{Msg::AccelCmdqPending, "AccelCmdqPending", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelCmdqDestroy, "AccelCmdqDestroy", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelErrStatus, "AccelErrStatus", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelDump, "AccelDump", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelHandlerCreate, "AccelHandlerCreate", Role::Device, -ENOTCONN, sizeof(AccelHandlerReq), Lock::Card,
	 msg_accel},
	{Msg::AccelHandlerRun, "AccelHandlerRun", Role::Device, -ENOTCONN, sizeof(AccelHandlerReq), Lock::Own, msg_accel},
	{Msg::AccelHandlerDestroy, "AccelHandlerDestroy", Role::Device, -ENOTCONN, sizeof(AccelHandlerReq), Lock::Own,
	 msg_accel},
	{Msg::AccelCqBind, "AccelCqBind", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Card, msg_accel},
	{Msg::AccelCqUnbind, "AccelCqUnbind", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::AccelQpState, "AccelQpState", Role::Device, -ENOTCONN, sizeof(AccelProcReq), Lock::Own, msg_accel},
	{Msg::HostAccelFault, "HostAccelFault", Role::Host, -EPERM, sizeof(AccelFaultSpec), Lock::Own,
	 msg_host_accel_fault},
};

// --- Device session: direct-rule receive steering (kernel/dr.cc) ---------

int msg_steering(Request &r)
{
	return steering_request(r.card, r.s, Msg(r.req.hdr.type), r.req.payload, r.payload);
}

// --- Host session: a device's wire (host/wire.cc) --------------------------

int msg_wire(Request &r)
{
	return wire_request(r.card, Msg(r.req.hdr.type), r.req.payload, r.payload);
}

int msg_steer_objects(Request &r)
{
	return steer_objects_request(r.card, r.req.payload, r.payload);
}

const MsgHandler kSteerMsgs[] = {
	{Msg::DrDomainCreate, "DrDomainCreate", Role::Device, -ENOTCONN, sizeof(DrDomainReq), Lock::Card, msg_steering},
	{Msg::DrDomainDestroy, "DrDomainDestroy", Role::Device, -ENOTCONN, sizeof(DrHandleReq), Lock::Card,
	 msg_steering},
	{Msg::DrTableCreate, "DrTableCreate", Role::Device, -ENOTCONN, sizeof(DrTableReq), Lock::Card, msg_steering},
	{Msg::DrTableDestroy, "DrTableDestroy", Role::Device, -ENOTCONN, sizeof(DrHandleReq), Lock::Card, msg_steering},
	{Msg::DrMatcherCreate, "DrMatcherCreate", Role::Device, -ENOTCONN, sizeof(DrMatcherReq), Lock::Card,
	 msg_steering},
	{Msg::DrMatcherDestroy, "DrMatcherDestroy", Role::Device, -ENOTCONN, sizeof(DrHandleReq), Lock::Card,
	 msg_steering},
	{Msg::DrRuleCreate, "DrRuleCreate", Role::Device, -ENOTCONN, sizeof(DrRuleReq), Lock::Card, msg_steering},
	{Msg::DrRuleDestroy, "DrRuleDestroy", Role::Device, -ENOTCONN, sizeof(DrHandleReq), Lock::Card, msg_steering},
	{Msg::HostWireInject, "HostWireInject", Role::Host, -EPERM, sizeof(HostWireReq), Lock::Card, msg_wire},
	{Msg::HostRqArrivals, "HostRqArrivals", Role::Host, -EPERM, sizeof(HostRqReq), Lock::Card, msg_wire},
	{Msg::HostSteerObjects, "HostSteerObjects", Role::Host, -EPERM, sizeof(HostWireReq), Lock::Card,
	 msg_steer_objects},
};

// Every facet's table, indexed by message number once.
class MsgIndex {
public:
	MsgIndex()
	{
		for (const auto &table : {std::span<const MsgHandler>(kSessionMsgs), std::span<const MsgHandler>(kDeviceMsgs),
					  std::span<const MsgHandler>(kMemMsgs), std::span<const MsgHandler>(kVerbsMsgs),
					  std::span<const MsgHandler>(kHostMsgs), std::span<const MsgHandler>(kGenlMsgs),
					  std::span<const MsgHandler>(kAccelMsgs), std::span<const MsgHandler>(kSteerMsgs)})
			for (const MsgHandler &h : table) {
				if (by_type_[size_t(h.type)]) {
					fprintf(stderr, "qorsimd: message %u listed twice\n", unsigned(h.type));
					abort();
				}
				by_type_[size_t(h.type)] = &h;
			}
	}
	const MsgHandler *find(uint16_t type) const { return by_type_[type]; }

private:
	std::array<const MsgHandler *, 65536> by_type_{};
};

const MsgIndex &msg_index()
{
	static const MsgIndex index;
	return index;
}

} // namespace

void Server::handle(Session &s, Message &req, int reply_fd)
{
	Request r{*this, card_, s, req, reply_fd};
	const MsgHandler *h = msg_index().find(req.hdr.type);
	if (!h) {
		r.result = -EOPNOTSUPP;
	} else if (h->role != kAny && s.role != h->role) {
		r.result = h->wrong_role;
	} else if (req.payload.size() < h->min_len) {
		r.result = -EINVAL;
	} else if (h->lock == Lock::Card) {
		std::lock_guard<std::mutex> lk(card_.mu);
		r.result = h->handle(r);
	} else {
		r.result = h->handle(r);
	}
	if (r.answered)
		return;
	send_msg(reply_fd, Msg::Reply, req.hdr.seq, r.result, r.payload.data(), r.payload.size(), r.fds.data(),
		 r.fds.size());
}

} // namespace qorsim
