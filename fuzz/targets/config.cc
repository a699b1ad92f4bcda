// The configuration file: the input is the file's content, loaded through
// zarnik_config_load() from a memory file, into defaults and a snapshot.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <cjson/cJSON.h>

#include "zarnik/zarnik_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const int fd = memfd_create("fuzz-config", MFD_CLOEXEC);
	if (fd < 0)
		return 0;
	if (write(fd, data, size) == ssize_t(size)) {
		char path[64];
		snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
		struct zarnik_init_attr attr;
		memset(&attr, 0, sizeof(attr));
		strcpy(attr.ib_dev_p0, "p0");
		attr.config_file_snapshot = cJSON_CreateObject();
		zarnik_config_load(path, &attr);
		cJSON_Delete(attr.config_file_snapshot);
	}
	close(fd);
	return 0;
}
