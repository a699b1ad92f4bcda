// IPC messages: the input is the byte stream a peer writes on the Unix
// socket, received message by message with ipc_msg_recv().
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "libipc/ipc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		abort();
	/* A socket buffer holds far more than the inputs fuzzed here. */
	if (size > 0 && write(sv[0], data, size) != ssize_t(size)) {
		close(sv[0]);
		close(sv[1]);
		return 0;
	}
	shutdown(sv[0], SHUT_WR);
	struct ipc_msg *msg = ipc_msg_alloc();
	for (size_t i = 0; msg && i <= size; i++) {
		ipc_msg_reset(msg);
		const int ret = ipc_msg_recv(sv[1], msg);
		if (ret <= 0)
			break;
		free(msg->iov.iov_base);
		for (int k = 0; k < msg->nr_fds && k < IPC_MSG_MAX_FDS; k++)
			if (msg->fds[k] >= 0)
				close(msg->fds[k]);
	}
	ipc_msg_free(msg);
	close(sv[0]);
	close(sv[1]);
	return 0;
}
