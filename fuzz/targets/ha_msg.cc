// HA messages: the input is one message payload exactly as received (no
// terminator past it). It goes through the codec's parse and device unpack,
// then through the HA daemon's handler with three passed descriptors. The
// handler writes HA copies under /opt/dravolin, so the target runs in the
// tests' sandbox (needs root). Replies go to a socket that is never read
// and does not block; the daemon's state is reset after every input.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <cjson/cJSON.h>

#include "libipc/ipc_msg.h"
#include "tessard_ha.h"
#include "zarnik_ha/zarnik_ha_codec.h"
#include "zarnik_test/sandbox.h"

namespace {
int reply_sock = -1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	for (const char *d : {"/opt/dravolin/drvn_zarnik", "/opt/dravolin/drvn_zarnik/debugfs", TESSARD_HA_DIR})
		if (mkdir(d, 0755) != 0) {
			perror("fuzz_ha_msg: HA directory");
			abort();
		}
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
		abort();
	reply_sock = sv[0];
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > IPC_MSG_MAX_PAYLOAD)
		return 0;
	/* A buffer of exactly the payload's size, as a receive leaves it. */
	char *payload = static_cast<char *>(malloc(size));
	if (!payload)
		return 0;
	memcpy(payload, data, size);
	struct ipc_msg msg;
	ipc_msg_reset(&msg);
	msg.iov.iov_base = payload;
	msg.iov.iov_len = size;
	msg.hdr.size = static_cast<uint32_t>(size);

	cJSON *json = zarnik_ha_msg_parse(&msg);
	const cJSON *devices = cJSON_GetObjectItemCaseSensitive(json, "devices");
	for (const cJSON *d = cJSON_IsArray(devices) ? devices->child : nullptr; d; d = d->next) {
		struct zarnik_ha_dev_info info = {};
		if (zarnik_ha_json_device_unpack(d, &info) == 0)
			zarnik_ha_dev_info_queues_free(&info);
	}
	cJSON_Delete(json);

	for (int i = 0; i < 3; i++)
		msg.fds[i] = eventfd(0, EFD_CLOEXEC);
	msg.nr_fds = 3;
	zarnik_ha_ipc_msg_handler(reply_sock, &msg);
	zarnik_ha_ctx_reset();
	zarnik_ha_vq_info_debugfs_purge();
	free(payload);
	return 0;
}
