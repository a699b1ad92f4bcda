// SF sysfs files: the input is the content of an SF's "sfnum" file and the
// target of its device link, read through the SF sysfs calls.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vnet_sf_mgmt/vnet_sf_sysfs.h"

namespace {
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* On a memory file system: every input writes a file and a link. */
	char tmpl[] = "/dev/shm/zarnik-fuzz-sf.XXXXXX";
	if (!mkdtemp(tmpl))
		abort();
	dir = tmpl;
	atexit([] {
		unlink((dir + "/sfnum").c_str());
		unlink((dir + "/dev").c_str());
		rmdir(dir.c_str());
	});
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* The file content, then (after the first NUL, if any) the link target. */
	const char *text = reinterpret_cast<const char *>(data);
	const size_t file_len = strnlen(text, size);
	const std::string sfnum = dir + "/sfnum";
	FILE *f = fopen(sfnum.c_str(), "w");
	if (!f)
		abort();
	fwrite(data, 1, file_len, f);
	fclose(f);
	uint32_t num = 0;
	vnet_sf_sysfs_sfnum_get(dir.c_str(), &num);

	const std::string link = dir + "/dev";
	unlink(link.c_str());
	std::string target = file_len < size ? std::string(text + file_len + 1, size - file_len - 1) : "";
	target = target.substr(0, strnlen(target.c_str(), PATH_MAX - 1));
	char name[VNET_SF_NAME_BUF_LEN] = {};
	if (!target.empty() && symlink(target.c_str(), link.c_str()) == 0) {
		if (vnet_sf_softlink_dir_name_get(link.c_str(), name) == 0) {
			uint32_t id = 0;
			vnet_sf_sys_name_valid(name);
			vnet_sf_auxdev_id_get(name, &id);
		}
	}
	/* The same bytes as a device name and as a path. */
	const std::string as_text(text, file_len);
	uint32_t id = 0;
	vnet_sf_auxdev_id_get(as_text.c_str(), &id);
	vnet_sf_sys_name_valid(as_text.c_str());
	vnet_sf_sys_path_valid(as_text.c_str());
	if (as_text.size() < VNET_SF_NAME_BUF_LEN) {
		vnet_sf_dir_name_get(as_text.c_str(), name);
		vnet_sf_parent_dir_name_get(as_text.c_str(), name);
	}
	return 0;
}
