// Record files: the input is a record file's content, read back through the
// store's open and read calls (raw, text and JSON). The store's directories
// are fixed system paths, so the target runs in the tests' sandbox (private
// mount namespace, tmpfs over /opt/dravolin; needs root).
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cjson/cJSON.h>

#include "kvstore/zarnik_sysfs.h"
#include "zarnik_test/sandbox.h"

namespace {
constexpr char kName[] = "fuzz_record";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (zarnik_test::enter_sandbox() != 0)
		abort();
	if (mkdir("/opt/dravolin/drvn_zarnik", 0755) != 0 || mkdir("/opt/dravolin/drvn_zarnik/debugfs", 0755) != 0) {
		perror("fuzz_kvstore: record directory");
		abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string path = std::string("/opt/dravolin/drvn_zarnik/debugfs/") + kName;
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		abort();
	fwrite(data, 1, size, f);
	fclose(f);

	struct zarnik_sysfs rec = {};
	if (zarnik_sysfs_file_open(&rec, SYSFS_TYPE_DEBUGFS, kName) != 0)
		return 0;
	zarnik_sysfs_file_size_get(&rec);
	cJSON *json = nullptr;
	if (zarnik_sysfs_file_read_json(&rec, &json) == 0)
		cJSON_Delete(json);
	char *text = nullptr;
	if (zarnik_sysfs_file_read_text(&rec, &text) == 0)
		free(text);
	char buf[256];
	zarnik_sysfs_file_read(&rec, buf, size < sizeof(buf) ? size : sizeof(buf));
	zarnik_sysfs_file_close(&rec);
	return 0;
}
