// The command-line client's reply: the input is what a server sends back,
// cut into segments (the first byte chooses the cuts), read with recv_json()
// as it arrives and then taken apart and printed as the client does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zarnik_client/client.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* The client prints the result and its messages; only the fuzzer's own
	 * reports (on the original descriptor 2) are wanted. */
	FILE *null_out = fopen("/dev/null", "w");
	if (!null_out)
		abort();
	stdout = null_out;
	stderr = null_out;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 16384)
		return 0;
	uint32_t seed = data[0];
	data++;
	size--;

	/* A seqpacket socket keeps every segment apart: each receive of the
	 * client takes exactly one (none is longer than its 4096 bytes). */
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
		abort();
	size_t off = 0;
	for (int pieces = 0; off < size; pieces++) {
		seed = seed * 1103515245u + 12345u;
		size_t n = pieces < 48 ? 1 + (seed >> 16) % 512 : 4096;
		if (n > size - off)
			n = size - off;
		if (send(sv[0], data + off, n, MSG_NOSIGNAL) != ssize_t(n))
			break;
		off += n;
	}
	shutdown(sv[0], SHUT_WR);

	char *reply = recv_json(sv[1], 5.0);
	if (reply) {
		cJSON *result = jsonrpc_reply_result(reply);
		(void)exit_status_of(print_and_cleanup_json_result(result));
		free(reply);
	}
	close(sv[0]);
	close(sv[1]);
	return 0;
}
