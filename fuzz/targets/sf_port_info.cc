// Uplink port information: the input is the uplink netdev's sysfs files
// ("phys_port_name", then after a NUL "mtu", then after a NUL "speed"), read
// when a port context is created. The files sit under /sys/bus/pci/devices,
// a fixed system path, so the target runs in the tests' sandbox with a tmpfs
// over /sys (needs root). No SF provider is loaded: the creation stops after
// the files are read.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <infiniband/verbs.h>
#include <string>

#include "vnet_sf_mgmt/vnet_port_ctx.h"
#include "zarnik_test/sandbox.h"

namespace {
const std::string kNet = "/sys/devices/pci0000:00/0000:03:00.0/net/eth0/";

void put(const std::string &name, const char *data, size_t len)
{
	FILE *f = fopen((kNet + name).c_str(), "w");
	if (!f)
		abort();
	fwrite(data, 1, len, f);
	fclose(f);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	namespace fs = std::filesystem;
	if (zarnik_test::enter_sandbox() != 0 || zarnik_test::mount_sys_tmpfs() != 0)
		abort();
	fs::create_directories("/sys/devices/pci0000:00/0000:03:00.0/infiniband/qor5_0");
	fs::create_directories(kNet);
	fs::create_directories("/sys/bus/pci/devices");
	fs::create_directory_symlink("../../../devices/pci0000:00/0000:03:00.0", "/sys/bus/pci/devices/0000:03:00.0");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *text = reinterpret_cast<const char *>(data);
	const char *parts[3] = {text, text, text};
	size_t lens[3] = {0, 0, 0};
	size_t at = 0;
	for (int i = 0; i < 3; i++) {
		parts[i] = text + at;
		lens[i] = strnlen(text + at, size - at);
		at += lens[i];
		if (at < size)
			at++; /* the NUL */
	}
	put("phys_port_name", parts[0], lens[0]);
	put("mtu", parts[1], lens[1]);
	put("speed", parts[2], lens[2]);
	ibv_device dev{};
	snprintf(dev.name, sizeof(dev.name), "qor5_0");
	vnet_port_ctx *port = nullptr;
	if (vnet_sf_ib_port_create(&port, &dev) == 0)
		vnet_sf_ib_port_destroy(port);
	return 0;
}
