/*
 * Serves a Unix socket with one session and one thread per connection. run() accepts connections
 * and reaps finished ones; serve() reads requests one after another and passes each through
 * handle() to dispatch(), which checks it against its table row before the handler runs. The
 * threads share the card, guarded by Card::mu. A thread announces its end through `done` and
 * `ended_`, and its Conn is freed only after it was joined.
 */
#include "daemon/server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::vector<std::span<const MsgEntry>> facet_messages()
{
	return {session_messages(), device_messages(),	    memory_messages(), verbs_messages(),
		steering_messages(), genl_messages(),	    host_messages(),   host_memory_messages(),
		wire_messages(),     accel_messages()};
}

// by_type_ has a slot for each of the 65536 values of a 16-bit type, so find() needs no bounds
// check. The slots point into the tables themselves: the rows must outlive the index, the outer
// list of spans need not.
MsgIndex::MsgIndex(std::span<const std::span<const MsgEntry>> tables) : by_type_(65536, nullptr)
{
	for (const std::span<const MsgEntry> &table : tables)
		for (const MsgEntry &e : table) {
			const MsgEntry *&slot = by_type_[size_t(e.type)];
			if (slot) {
				fprintf(stderr, "qorsimd: message %u listed twice (%s and %s)\n", unsigned(e.type),
					slot->name, e.name);
				exit(1);
			}
			slot = &e;
		}
}

int dispatch(const MsgIndex &messages, MsgRequest &r)
{
	const MsgEntry *e = messages.find(r.req.hdr.type);
	if (!e)
		return -EOPNOTSUPP;
	// Role comes before size: a session of the wrong role gets the row's errno even when its
	// payload is malformed too.
	if (e->from.role != kAnyRole && r.s.role != e->from.role)
		return e->from.wrong_role;
	// Handlers rely on this check: fixed_part() copies sizeof(T) bytes without looking at the
	// payload's length.
	if (!msg_size_ok(*e, r.req)) {
		if (r.verbose)
			fprintf(stderr, "qorsimd: session %u: %s of %zu bytes refused (%s %zu%s)\n", r.s.id, e->name,
				r.req.payload.size(), e->kind == MsgSize::Exact ? "exactly" : "at least", e->size,
				e->fits ? ", as its length fields say" : "");
		return -EINVAL;
	}
	if (e->lock == Lock::Card) {
		// Released when the handler returns, before handle() sends the reply. The mutex is not
		// recursive, so a handler with Lock::Card must not lock it again.
		std::lock_guard<std::mutex> lk(r.card.mu);
		return e->handle(r);
	}
	return e->handle(r);
}

Server::~Server()
{
	reap(true);
	if (listen_fd_ >= 0)
		close(listen_fd_);
	// path_ is set only once listen_on() has succeeded, so a failed start does not remove the
	// socket file of a running daemon.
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
			card_.session_open(conn->session);
		}
		Conn &c = *conn;
		conns_.push_back(std::move(conn));
		// Started last: the session is numbered and open by now, and `c` stays valid because the
		// Conn stays on the heap until reap() has joined this thread.
		c.thread = std::thread([this, &c] { serve(c); });
	}
	reap(true);
}

void Server::reap(bool all)
{
	// serve() sets `done` before it counts the end, so a nonzero count means there is a finished
	// Conn to find. An end counted after this exchange is left for the next call.
	if (!all && ended_.exchange(0) == 0)
		return;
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
		if (req.hdr.flags & kFlagDirectReply) {
			/* Its client alone uses the socket: the answer goes there. The
			 * descriptors keep their places after the channel's. */
			req.fds.insert(req.fds.begin(), -1);
			handle(s, req, s.fd);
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
	ended_++;
}

void Server::end_session(Session &s)
{
	/* The accelerator's processes first: their threads stop with no lock held. */
	accel_.release_session(s);
	std::lock_guard<std::mutex> lk(card_.mu);
	/* What the session still holds is what the card reaps for it. */
	card_.session_reap(s);
	card_.session_close(s);
	card_.uar_ext.granted.erase(&s);
	/* Its steering rules first: they forward to its TIRs. */
	card_.steering.release_session(s.id);
	/* Objects go in the reverse order of their creation, as a driver cleans up. */
	while (!s.objects.empty()) {
		// The loop relies on destroy_object() taking the object out of s.objects; an entry with no
		// object behind it is erased here instead.
		Object *obj = card_.find_object(*s.objects.rbegin());
		if (!obj) {
			s.objects.erase(std::prev(s.objects.end()));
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
	MsgRequest r{card_, accel_, s, req, reply_fd, verbose_};
	// `r` lives until the reply is sent, so `keep` still holds the owners of the borrowed
	// descriptors. Payload and descriptors go out whatever the result is.
	const int result = dispatch(messages_, r);
	if (r.answered)
		return;
	send_msg(reply_fd, Msg::Reply, req.hdr.seq, result, r.payload.data(), r.payload.size(), r.fds.data(),
		 r.fds.size());
}

} // namespace qorsim
