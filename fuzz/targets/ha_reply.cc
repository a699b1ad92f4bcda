// Replies of the HA daemon as the controller's HA client reads them: up to
// 32 messages per input, each with 0 to 3 passed descriptors, read by
// zarnik_emu_ha_action_query_send() from a socketpair (the descriptor slots
// of the first "all_info" message, later messages, "vq_info",
// "provider_info" and "emu_mgr_fd" replies, devices that cannot be read).
// What the reply left is then released; the process must hold as many
// descriptors as before the input: a received descriptor left open, or
// closed twice, shows.
//
// Input: a list of messages, each a byte (its low two bits the number of
// descriptors passed, bit 2 set for the reply's last message), a u16 length
// and that many payload bytes.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libipc/ipc_client.h>
#include <libipc/ipc_msg.h>
#include <zarnik_ha/zarnik_ha_client.h>

namespace {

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

constexpr size_t kMaxInput = 60000; /* the whole reply fits in the socket's buffer */

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	zarnik::ha::timing_in_force.reply_timeout_ms = 50;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > kMaxInput)
		return 0;
	const size_t before = open_fds();
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv))
		abort();
	const int buf = 1 << 20;
	setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
	setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));

	size_t off = 0;
	for (int n = 0; n < 32 && off + 3 <= size; n++) {
		const uint8_t flags = data[off];
		uint16_t len;
		memcpy(&len, data + off + 1, sizeof(len));
		off += 3;
		if (len > size - off)
			len = uint16_t(size - off);
		std::vector<char> payload(data + off, data + off + len);
		off += len;
		struct ipc_msg msg;
		ipc_msg_reset(&msg);
		msg.hdr.metadata = (flags & 4) ? 1 : 0;
		msg.iov.iov_base = len ? payload.data() : nullptr;
		msg.iov.iov_len = msg.hdr.size = len;
		msg.nr_fds = flags & 3;
		for (int i = 0; i < msg.nr_fds; i++)
			msg.fds[i] = memfd_create("ha-reply", MFD_CLOEXEC);
		ipc_msg_send(sv[1], &msg);
		for (int i = 0; i < msg.nr_fds; i++)
			close(msg.fds[i]);
	}
	/* A reply without its last message ends at the end of the stream. */
	shutdown(sv[1], SHUT_WR);

	struct ipc_client_ctx client = {};
	client.sock = sv[0];
	pthread_mutex_init(&client.lock, nullptr);
	struct zarnik_emu_ha_ctx ha = {};
	ha.ha_info.emu_mgr_fd = -1;
	pthread_mutex_init(&ha.ha_info.dev_info_lock, nullptr);
	pthread_mutex_init(&ha.ha_info.cleanup_lock, nullptr);
	zarnik_emu_ha_action_query_send(&client, "0c0ffee0-0000-4000-8000-000000000001", &ha.ha_info,
					ZARNIK_HA_TYPE_ALL_INFO, nullptr);
	zarnik_emu_ha_info_cleanup(&ha);
	pthread_mutex_destroy(&ha.ha_info.cleanup_lock);
	pthread_mutex_destroy(&ha.ha_info.dev_info_lock);
	pthread_mutex_destroy(&client.lock);
	close(sv[0]);
	close(sv[1]);
	if (open_fds() != before)
		abort();
	return 0;
}
