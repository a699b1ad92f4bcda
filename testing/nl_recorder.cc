/*
 * Stands between the code under test and libmnl: the mnl_socket functions defined here note each
 * call in one process-wide recorder and, unless an error is armed, forward to the next definition.
 * A send also reads its answers off the socket at once, lets the recorder's edit hook change them
 * and queues them. A receive is served from that queue alone, so the socket must have been sent to
 * first.
 */
#include "zarnik_test/nl_recorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zarnik_test {

NlRecorder &nl_recorder()
{
	static NlRecorder r;
	return r;
}

void nl_reset()
{
	nl_recorder() = NlRecorder{};
}

} // namespace zarnik_test

namespace {

// RTLD_NEXT searches after the object holding this code, so a wrapper finds the definition behind
// it and not itself, which would recurse without end.
template <typename Fn>
Fn next(const char *name)
{
	void *sym = dlsym(RTLD_NEXT, name);
	if (!sym)
		abort(); /* the interposer or libmnl is always linked in */
	return reinterpret_cast<Fn>(sym);
}

using recv_fn = ssize_t (*)(const struct mnl_socket *, void *, size_t);

// Everything the socket has to receive now: the card answers a datagram
// before its send returns, the kernel before its own.
std::vector<zarnik_test::NlDatagram> drain(const struct mnl_socket *nl)
{
	static recv_fn recv = next<recv_fn>("mnl_socket_recvfrom");
	std::vector<zarnik_test::NlDatagram> out;
	const int fd = mnl_socket_get_fd(nl);
	const int flags = fcntl(fd, F_GETFL);
	// Without O_NONBLOCK the read after the last answer would block; with it that read fails and
	// ends the loop. The old flags go back afterwards.
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		return out;
	std::vector<uint8_t> buf(1 << 16);
	for (int i = 0; i < 4096; i++) { /* bounded: a test's answers are few */
		ssize_t n = recv(nl, buf.data(), buf.size());
		if (n < 0)
			break;
		out.emplace_back(buf.begin(), buf.begin() + n);
	}
	fcntl(fd, F_SETFL, flags);
	return out;
}

} // namespace

using zarnik_test::nl_recorder;

extern "C" {

struct mnl_socket *mnl_socket_open(int bus)
{
	static auto real = next<struct mnl_socket *(*)(int)>("mnl_socket_open");
	if (nl_recorder().open_errno) {
		errno = nl_recorder().open_errno;
		return nullptr;
	}
	struct mnl_socket *nl = real(bus);
	if (nl)
		nl_recorder().opened++;
	return nl;
}

int mnl_socket_bind(struct mnl_socket *nl, unsigned int groups, pid_t pid)
{
	static auto real = next<int (*)(struct mnl_socket *, unsigned int, pid_t)>("mnl_socket_bind");
	zarnik_test::NlRecorder &r = nl_recorder();
	// Noted before the armed error is looked at, so a refused bind still shows the pid asked for;
	// portid changes only when the bind worked.
	r.bind_pid = unsigned(pid);
	if (r.bind_errno) {
		errno = r.bind_errno;
		return -1;
	}
	int ret = real(nl, groups, pid);
	if (ret == 0)
		r.portid = mnl_socket_get_portid(nl);
	return ret;
}

int mnl_socket_setsockopt(const struct mnl_socket *nl, int type, void *buf, socklen_t len)
{
	static auto real = next<int (*)(const struct mnl_socket *, int, void *, socklen_t)>("mnl_socket_setsockopt");
	int v = 0;
	memcpy(&v, buf, len < sizeof(v) ? len : sizeof(v));
	nl_recorder().sockopts.emplace_back(type, v);
	return real(nl, type, buf, len);
}

ssize_t mnl_socket_sendto(const struct mnl_socket *nl, const void *buf, size_t len)
{
	static auto real = next<ssize_t (*)(const struct mnl_socket *, const void *, size_t)>("mnl_socket_sendto");
	zarnik_test::NlRecorder &r = nl_recorder();
	// With sends_until_fail at 2, two sends pass and the third and later ones fail, because
	// send_errno stays set. A send refused here is not added to sent.
	if (r.send_errno && r.sends_until_fail-- <= 0) {
		errno = r.send_errno;
		return -1;
	}
	const auto *p = static_cast<const uint8_t *>(buf);
	zarnik_test::NlDatagram req(p, p + len);
	r.sent.push_back(req);
	ssize_t ret = real(nl, buf, len);
	if (ret < 0)
		return ret;
	std::vector<zarnik_test::NlDatagram> answer = drain(nl);
	// Called even when no answer came, so the hook can add datagrams as well as change or drop
	// them.
	if (r.edit)
		r.edit(req, answer);
	for (auto &d : answer)
		r.queue.push_back(std::move(d));
	return ret;
}

ssize_t mnl_socket_recvfrom(const struct mnl_socket *, void *buf, size_t siz)
{
	zarnik_test::NlRecorder &r = nl_recorder();
	r.recvs++;
	if (r.recv_errno && r.recvs_until_fail-- <= 0) {
		errno = r.recv_errno;
		// Clearing the error makes this a single failure: the queue is untouched, and the next
		// receive goes on with the answer that was due.
		r.recv_errno = 0;
		return -1;
	}
	if (r.queue.empty()) {
		/* Every answer was read at its send: a blocking socket would wait for ever. */
		errno = EAGAIN;
		return -1;
	}
	zarnik_test::NlDatagram d = std::move(r.queue.front());
	r.queue.pop_front();
	if (d.size() > siz) {
		errno = ENOSPC; /* truncated: libmnl reports it so */
		return -1;
	}
	memcpy(buf, d.data(), d.size());
	return ssize_t(d.size());
}

int mnl_socket_close(struct mnl_socket *nl)
{
	static auto real = next<int (*)(struct mnl_socket *)>("mnl_socket_close");
	nl_recorder().closed++;
	return real(nl);
}

} // extern "C"
