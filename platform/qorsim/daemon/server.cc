#include "daemon/server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "kernel/verbs.h"
#include "qorsim/proto.h"

namespace qorsim {

namespace {

constexpr size_t kMaxMailbox = 1024 * 1024;
constexpr uint32_t kContextFlagsDevx = 1;
constexpr size_t kMaxSubscribeEvents = 256;

template <typename T>
bool read_req(const Message &m, T &out, size_t min_extra = 0)
{
	if (m.payload.size() < sizeof(T) + min_extra)
		return false;
	memcpy(&out, m.payload.data(), sizeof(T));
	return true;
}

struct Reply {
	int32_t result = 0;
	std::vector<uint8_t> payload;
	std::vector<int> fds; // borrowed: sent, not closed
};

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
	std::lock_guard<std::mutex> lk(card_.mu);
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

void Server::handle(Session &s, Message &req, int reply_fd)
{
	Reply r;
	const Msg type = Msg(req.hdr.type);
	const bool device = s.role == Session::Role::Device;
	const bool host = s.role == Session::Role::Host;
	std::lock_guard<std::mutex> lk(card_.mu);

	auto run_mailbox = [&](Object *target, CmdKind want, const CmdReq &cr, std::vector<uint8_t> &out,
			       Object **created) -> int {
		const uint8_t *in = req.payload.data() + sizeof(CmdReq);
		const size_t inlen = req.payload.size() - sizeof(CmdReq);
		if (!(s.flags & kContextFlagsDevx))
			return -EOPNOTSUPP;
		if (cr.outlen > kMaxMailbox || inlen > kMaxMailbox)
			return -EINVAL;
		if (want != CmdKind::Plain) {
			if (inlen < 2 || cmd_kind(uint16_t(in[0] << 8 | in[1])) != want)
				return -EINVAL;
		}
		out.assign(cr.outlen, 0);
		CmdCtx ctx{card_, s, in, inlen, out.data(), out.size()};
		ctx.target = target;
		CmdResult res = run_command(ctx);
		if (verbose_)
			fprintf(stderr, "qorsimd: session %u: opcode 0x%x op_mod 0x%x -> status 0x%x syndrome 0x%x\n",
				s.id, unsigned(bits_get(in, inlen, kInOpcode)), unsigned(bits_get(in, inlen, kInOpMod)),
				out.empty() ? 0u : out[0], unsigned(bits_get(out.data(), out.size(), kOutSyndrome)));
		if (created)
			*created = res.err ? nullptr : ctx.created;
		return -res.err;
	};
	auto own_object = [&](uint64_t handle) -> Object * {
		Object *o = card_.find_object(handle);
		return o && o->owner == &s ? o : nullptr;
	};

	switch (type) {
	case Msg::ListDevices:
		for (const auto &d : list_devices(card_))
			append(r.payload, d);
		break;
	case Msg::Open: {
		OpenReq o;
		if (s.role != Session::Role::None || !read_req(req, o)) {
			r.result = -EINVAL;
			break;
		}
		r.result = open_device(card_, s, o);
		if (!r.result) {
			append(r.payload, session_info(s));
			r.fds.push_back(s.async_client_fd);
		}
		break;
	}
	case Msg::HostAttach:
		if (s.role != Session::Role::None)
			r.result = -EINVAL;
		else
			s.role = Session::Role::Host;
		break;
	case Msg::SessionQuery:
		if (!device) {
			r.result = -ENOTCONN;
			break;
		}
		append(r.payload, session_info(s));
		r.fds.push_back(s.async_client_fd);
		break;
	case Msg::GeneralCmd:
	case Msg::ObjCreate:
	case Msg::ObjQuery:
	case Msg::ObjModify: {
		CmdReq cr;
		if (!device || !read_req(req, cr)) {
			r.result = device ? -EINVAL : -ENOTCONN;
			break;
		}
		std::vector<uint8_t> out;
		if (type == Msg::GeneralCmd) {
			r.result = run_mailbox(nullptr, CmdKind::Plain, cr, out, nullptr);
			r.payload = std::move(out);
		} else if (type == Msg::ObjCreate) {
			Object *created = nullptr;
			r.result = run_mailbox(nullptr, CmdKind::Create, cr, out, &created);
			append(r.payload, ObjReply{created ? created->handle : 0});
			r.payload.insert(r.payload.end(), out.begin(), out.end());
		} else {
			Object *target = own_object(cr.handle);
			if (!target) {
				r.result = -EINVAL;
				break;
			}
			r.result = run_mailbox(target, type == Msg::ObjQuery ? CmdKind::Query : CmdKind::Modify,
					       cr, out, nullptr);
			r.payload = std::move(out);
		}
		break;
	}
	case Msg::ObjDestroy: {
		CmdReq cr;
		Object *obj = device && read_req(req, cr) ? own_object(cr.handle) : nullptr;
		if (!obj) {
			r.result = -EINVAL;
			break;
		}
		/* The destroy command the driver sends for the object: a plain object's
		 * own (built at its creation), else DESTROY_GENERAL_OBJECT. */
		uint8_t in[16] = {}, out[16] = {};
		bits_set(in, sizeof(in), kInOpcode, kOpDestroyGeneralObject);
		bits_set(in, sizeof(in), kInObjType, obj->obj_type);
		bits_set(in, sizeof(in), kInObjId, obj->id);
		const std::vector<uint8_t> dtor = obj->destroy_in;
		const uint8_t *din = dtor.empty() ? in : dtor.data();
		const size_t dinlen = dtor.empty() ? sizeof(in) : dtor.size();
		CmdCtx ctx{card_, s, din, dinlen, out, sizeof(out)};
		ctx.target = obj;
		r.result = -run_command(ctx).err;
		r.payload.assign(out, out + sizeof(out));
		break;
	}
	case Msg::AllocPd:
		if (!device) {
			r.result = -ENOTCONN;
			break;
		}
		append(r.payload, PdReply{alloc_pd(card_, s), 0});
		break;
	case Msg::DeallocPd: {
		PdReply pd;
		r.result = device && read_req(req, pd) ? dealloc_pd(s, pd.pdn) : -EINVAL;
		break;
	}
	case Msg::EventChannelCreate: {
		int sv[2];
		if (!device) {
			r.result = -ENOTCONN;
			break;
		}
		if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
			r.result = -errno;
			break;
		}
		static uint64_t next_channel = 1;
		EventChannel ch;
		ch.id = next_channel++;
		ch.fd = sv[0];
		s.channels[ch.id] = ch;
		append(r.payload, ChannelReply{ch.id});
		r.fds.push_back(sv[1]);
		int rc = send_msg(reply_fd, Msg::Reply, req.hdr.seq, 0, r.payload.data(), r.payload.size(),
				  r.fds.data(), r.fds.size());
		close(sv[1]);
		if (rc) {
			close(sv[0]);
			s.channels.erase(ch.id);
		}
		return;
	}
	case Msg::EventChannelDestroy: {
		ChannelReply ch;
		auto it = device && read_req(req, ch) ? s.channels.find(ch.channel) : s.channels.end();
		if (it == s.channels.end()) {
			r.result = -EINVAL;
			break;
		}
		close(it->second.fd);
		s.channels.erase(it);
		break;
	}
	case Msg::EventSubscribe: {
		SubscribeReq sr;
		if (!device || !read_req(req, sr) || sr.num_events == 0 || sr.num_events > kMaxSubscribeEvents ||
		    req.payload.size() != sizeof(sr) + sr.num_events * sizeof(uint16_t) ||
		    !s.channels.count(sr.channel) || (sr.handle && !own_object(sr.handle))) {
			r.result = -EINVAL;
			break;
		}
		EventChannel::Sub sub{sr.handle, std::vector<uint16_t>(sr.num_events), sr.cookie};
		memcpy(sub.events.data(), req.payload.data() + sizeof(sr), sr.num_events * sizeof(uint16_t));
		s.channels[sr.channel].subs.push_back(std::move(sub));
		break;
	}
	case Msg::HostListFunctions:
		if (!host) {
			r.result = -EPERM;
			break;
		}
		for (const auto &fi : card_.list_functions())
			append(r.payload, fi);
		break;
	case Msg::HostSetPower: {
		HostSetPowerReq p;
		r.result = !host ? -EPERM : read_req(req, p) ? host_set_power(card_, p.vhca_id, p.on) : -EINVAL;
		break;
	}
	case Msg::HostSetNumVfs: {
		HostSetNumVfsReq p;
		r.result = !host ? -EPERM : read_req(req, p) ? host_set_num_vfs(card_, p.pf_vhca_id, p.num_vfs) : -EINVAL;
		break;
	}
	case Msg::HostSetBdf: {
		HostSetBdfReq p;
		r.result = !host ? -EPERM : read_req(req, p) ? host_set_bdf(card_, p.vhca_id, p.bdf) : -EINVAL;
		break;
	}
	case Msg::HostInjectFault: {
		FaultSpec f;
		if (!host) {
			r.result = -EPERM;
		} else if (!read_req(req, f) || f.count == 0 || f.status == 0 || f.err < 0 || f.err > 4095) {
			r.result = -EINVAL;
		} else {
			card_.add_fault(f);
		}
		break;
	}
	case Msg::HostClearFaults:
		if (!host) {
			r.result = -EPERM;
		} else {
			card_.clear_faults();
			qordevm_clear_faults(card_);
		}
		break;
	case Msg::HostInjectNlFault: {
		NlFaultSpec f;
		r.result = !host ? -EPERM : read_req(req, f) ? qordevm_add_fault(card_, f) : -EINVAL;
		break;
	}
	case Msg::Genl: {
		GenlReq g;
		if (!read_req(req, g)) {
			r.result = -EINVAL;
			break;
		}
		r.payload = qordevm_datagram(card_, g, req.payload.data() + sizeof(g), req.payload.size() - sizeof(g));
		break;
	}
	case Msg::HostReadRegs: {
		HostFnReq p;
		HostRegs regs;
		std::vector<HostQueueRegs> queues;
		r.result = !host ? -EPERM : read_req(req, p) ? host_read_regs(card_, p.vhca_id, regs, queues) : -EINVAL;
		if (!r.result) {
			append(r.payload, regs);
			for (const auto &q : queues)
				append(r.payload, q);
		}
		break;
	}
	case Msg::HostWriteReg: {
		HostWriteRegReq p;
		r.result = !host ? -EPERM
				 : read_req(req, p) ? host_write_reg(card_, p.vhca_id, p.reg, p.queue, p.value) : -EINVAL;
		break;
	}
	case Msg::HostFlr: {
		HostFlrReq p;
		r.result = !host ? -EPERM : read_req(req, p) ? host_flr(card_, p.vhca_id, p.start != 0) : -EINVAL;
		break;
	}
	case Msg::RegMr:
	case Msg::DeregMr:
	case Msg::UmemReg:
	case Msg::UmemDereg:
	case Msg::UarAlloc:
	case Msg::UarFree:
		/* Memory the card reaches and doorbell pages (kernel/mem.cc). */
		r.result = device ? memory_request(card_, s, type, req.payload, reply_fd, r.payload, r.fds) : -ENOTCONN;
		break;
	case Msg::CreateCq:
	case Msg::DestroyCq:
	case Msg::CreateQp:
	case Msg::DestroyQp:
	case Msg::ModifyQp:
	case Msg::QueryQp:
	case Msg::QueryPort:
	case Msg::QueryEqn:
		/* Verbs CQs and QPs, the port and the completion EQs (kernel/verbs.cc). */
		r.result = device ? verbs_request(card_, s, type, req.payload, r.payload, r.fds) : -ENOTCONN;
		break;
	case Msg::HostMemAlloc:
	case Msg::HostMemFree:
	case Msg::HostMemRead:
	case Msg::HostMemWrite:
	case Msg::HostDma:
		/* The functions' host memory, and test DMA through a key (host/host_mem.cc). */
		r.result = host ? host_memory_request(card_, type, req.payload, r.payload) : -EPERM;
		break;
	default:
		r.result = -EOPNOTSUPP;
		break;
	}
	send_msg(reply_fd, Msg::Reply, req.hdr.seq, r.result, r.payload.data(), r.payload.size(), r.fds.data(),
		 r.fds.size());
}

} // namespace qorsim
