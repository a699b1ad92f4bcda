/*
 * Checks of stored SF paths and names. Both come back from places other
 * processes can write (the shared registry, legacy record files) and end up
 * in the driver's bind and unbind files and in paths the SF layer opens, so
 * only the exact shape of a real SF device is accepted.
 */
#include <cstring>
#include <string_view>

#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "vnet_sf_sysfs_internal.h"

namespace {

constexpr std::string_view devices_dir = "/sys/devices/";
constexpr std::string_view auxiliary_dir = "/sys/bus/auxiliary/devices/";

bool component_char_ok(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '.' || c == '_' || c == ':' || c == '-';
}

bool component_ok(std::string_view comp)
{
	if (comp.empty() || comp == "." || comp == "..")
		return false;
	for (char c : comp)
		if (!component_char_ok(c))
			return false;
	return true;
}

bool name_ok(std::string_view name)
{
	constexpr std::string_view prefix = VNET_SF_AUXDEV_PREFIX;
	uint32_t id;

	return name.size() <= VNET_SF_SYS_NAME_MAX && name.starts_with(prefix) &&
	       vnet_sf_sysfs::parse_u32(name.data() + prefix.size(), name.size() - prefix.size(), &id);
}

} // namespace

bool vnet_sf_sys_name_valid(const char *name)
{
	if (!name)
		return false;
	size_t len = strnlen(name, VNET_SF_SYS_NAME_MAX + 1);
	return len <= VNET_SF_SYS_NAME_MAX && name_ok(std::string_view(name, len));
}

bool vnet_sf_sys_path_valid(const char *path)
{
	if (!path)
		return false;
	size_t len = strnlen(path, VNET_SF_SYS_PATH_MAX + 1);
	if (len > VNET_SF_SYS_PATH_MAX)
		return false;

	std::string_view rest(path, len);
	bool flat;
	if (rest.starts_with(auxiliary_dir)) {
		rest.remove_prefix(auxiliary_dir.size());
		flat = true; /* the bus directory holds the devices themselves */
	} else if (rest.starts_with(devices_dir)) {
		rest.remove_prefix(devices_dir.size());
		flat = false;
	} else {
		return false;
	}

	std::string_view last;
	unsigned components = 0;
	for (;;) {
		size_t slash = rest.find('/');
		std::string_view comp = rest.substr(0, slash);

		if (!component_ok(comp))
			return false;
		components++;
		last = comp;
		if (slash == std::string_view::npos)
			break;
		rest.remove_prefix(slash + 1);
	}
	if (flat && components != 1)
		return false;
	return name_ok(last);
}
