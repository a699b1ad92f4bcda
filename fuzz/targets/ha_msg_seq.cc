// HA messages in sequence: up to 32 messages per input through the HA
// daemon's handler zarnik_ha_ipc_msg_handler(), each with 0 to 3 passed
// descriptors, the daemon's state kept between them (a save then a query,
// saves twice, the same VUID again, the "all_info" reply split over several
// messages), reset only after the input. The replies are read back (with any
// descriptors they pass, which are closed). After each input every
// descriptor the target opened is closed and the process holds as many as
// before it: a descriptor the daemon kept and lost, or closed twice, shows.
// Runs in the tests' sandbox (needs root), like the `ha_msg` target.
//
// Input: a list of messages, each a byte (its low two bits the number of
// descriptors passed, 3 at most), a u16 length and that many payload bytes.
#include <dirent.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "libipc/ipc_msg.h"
#include "tessard_ha.h"
#include "zarnik_test/sandbox.h"

namespace {

int reply_sock = -1, peer_sock = -1;

size_t open_fds()
{
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		abort();
	size_t n = 0;
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

// Reads every reply waiting and closes the descriptors they carry.
void drain_replies()
{
	char buf[4096];
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 64)];
	for (;;) {
		iovec iov = {buf, sizeof(buf)};
		msghdr mh = {};
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		mh.msg_control = ctl;
		mh.msg_controllen = sizeof(ctl);
		if (recvmsg(peer_sock, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0)
			return;
		for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
			if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
				continue;
			const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
			for (size_t i = 0; i < n; i++) {
				int fd;
				memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
				close(fd);
			}
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	for (const char *d : {"/opt/dravolin/drvn_zarnik", "/opt/dravolin/drvn_zarnik/debugfs", TESSARD_HA_DIR})
		if (mkdir(d, 0755) != 0) {
			perror("fuzz_ha_msg_seq: HA directory");
			abort();
		}
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
		abort();
	reply_sock = sv[0];
	peer_sock = sv[1];
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const size_t before = open_fds();
	size_t at = 0;
	for (int n = 0; n < 32 && at + 3 <= size; n++) {
		const int nfds = data[at] & 3;
		uint16_t len = 0;
		memcpy(&len, data + at + 1, 2);
		at += 3;
		if (len > size - at)
			len = uint16_t(size - at);
		if (len == 0)
			continue;
		/* A buffer of exactly the payload's size, as a receive leaves it. */
		char *payload = static_cast<char *>(malloc(len));
		if (!payload)
			break;
		memcpy(payload, data + at, len);
		at += len;
		struct ipc_msg msg;
		ipc_msg_reset(&msg);
		msg.iov.iov_base = payload;
		msg.iov.iov_len = len;
		msg.hdr.size = len;
		for (int i = 0; i < nfds; i++)
			msg.fds[i] = eventfd(0, EFD_CLOEXEC);
		msg.nr_fds = nfds;
		zarnik_ha_ipc_msg_handler(reply_sock, &msg);
		free(payload);
		drain_replies();
	}
	zarnik_ha_ctx_reset();
	zarnik_ha_vq_info_debugfs_purge();
	drain_replies();
	if (open_fds() != before)
		abort(); /* a descriptor passed in was kept and lost, or one was closed twice */
	return 0;
}
