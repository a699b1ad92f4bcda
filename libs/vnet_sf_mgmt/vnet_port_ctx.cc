/*
 * Builds and tears down the context of one IB device's port, and passes SF id requests to the
 * allocators inside it. Creation searches sysfs for the PCI device that holds the IB name, takes
 * the function number from the last character of its address, reads MTU and speed of the matching
 * network interface, and then opens the provider handle. A failure on the way undoes the steps
 * already taken. The id functions pick the allocator by device type, counting from 1.
 */
#include "vnet_sf_mgmt/vnet_port_ctx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <glob.h>
#include <infiniband/verbs.h>
#include <string>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_context.h"
#include "vnet_sf_mgmt/vnet_sf_prov.h"
#include "vnet_sf_pipeline_internal.h"

namespace {

constexpr const char *pci_devices_dir = "/sys/bus/pci/devices";
constexpr size_t pci_addr_len = VNET_PCI_ADDR_STR_LEN - 1;

// Both limits belong to the range. Each range in the table ends one below the base of the next,
// and entry 0 only fills the slot of the unused type 0.
struct ida_range {
	uint16_t min, max;
};
/* Indexed by device type: static PF, hot-plugged PF, VF. */
constexpr ida_range ida_ranges[VNET_PORT_IDA_NUM] = {
	{0, 0},
	{VNET_SF_STATIC_PF_BASE_NUM, VNET_SF_HOTPLUG_PF_BASE_NUM - 1},
	{VNET_SF_HOTPLUG_PF_BASE_NUM, VNET_SF_VF_BASE_NUM - 1},
	{VNET_SF_VF_BASE_NUM, VNET_SF_CTRL_PF_BASE_NUM - 1},
};

bool type_ok(int type)
{
	// Slot 0 has no initialised allocator, since the loops over the ids start at 1, so type 0 must
	// be turned away here.
	return type >= 1 && type < VNET_PORT_IDA_NUM;
}

bool hidden(const char *name)
{
	return name[0] == '.';
}

/* Whether "/sys/bus/pci/devices/<pci>/infiniband/" holds `ib_name`. */
bool pci_has_ibdev(const char *pci, const char *ib_name)
{
	std::string path = std::string(pci_devices_dir) + "/" + pci + "/infiniband/";
	DIR *d = opendir(path.c_str());
	// A PCI device without an infiniband directory is an ordinary miss in the search, so nothing
	// is logged.
	if (!d)
		return false;
	bool found = false;
	while (struct dirent *e = readdir(d)) {
		if (!hidden(e->d_name) && !strcmp(e->d_name, ib_name)) {
			found = true;
			break;
		}
	}
	closedir(d);
	return found;
}

// Stops at the first match. pci_addr needs room for VNET_PCI_ADDR_STR_LEN bytes and is written
// only on success.
int find_pci_addr(const char *ib_name, char *pci_addr)
{
	DIR *d = opendir(pci_devices_dir);
	if (!d) {
		ZARNIK_LOG_ERR("Can't find pci");
		return -ENOENT;
	}
	int ret = -ENOENT;
	while (struct dirent *e = readdir(d)) {
		if (hidden(e->d_name) || !pci_has_ibdev(e->d_name, ib_name))
			continue;
		/* A PCI address has exactly the 12 characters kept. */
		if (strlen(e->d_name) != pci_addr_len)
			continue;
		memcpy(pci_addr, e->d_name, pci_addr_len);
		pci_addr[pci_addr_len] = '\0';
		ZARNIK_LOG_DBG("IB dev[%s] PCI addr[%s]", ib_name, pci_addr);
		ret = 0;
		break;
	}
	closedir(d);
	return ret;
}

/* One word of at most `size` - 1 characters from `path`; false when the file
 * cannot be opened. `ok` tells whether a word was read. */
bool read_word(const char *path, char *word, size_t size, bool &ok)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return false;
	char fmt[16];
	// The width in a scanf format does not count the terminating NUL, so a 64-byte buffer gets
	// "%63s".
	snprintf(fmt, sizeof(fmt), "%%%zus", size - 1);
	ok = fscanf(f, fmt, word) == 1;
	fclose(f);
	return true;
}

/* What reading a number from a sysfs file gave. */
enum class number_read {
	ok,          /* `value` holds it */
	not_number,  /* the content is not a whole number in range */
	unknown,     /* "-1": the kernel does not know the value */
	no_file,     /* the file cannot be opened */
	read_failed, /* the file opened but could not be read */
};

/* Reads a whole unsigned decimal number of at most `max` from `path`. */
number_read read_number(const std::string &path, unsigned long max, unsigned long &value)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return number_read::no_file;
	char buf[32] = {};
	const bool got = fgets(buf, sizeof(buf), f) != nullptr;
	// fgets returns null both for an empty file and for a failed read; ferror tells them apart and
	// must be asked before the stream is closed.
	const bool failed = ferror(f) != 0;
	fclose(f);
	if (failed)
		return number_read::read_failed;
	if (!got)
		return number_read::not_number;
	if (!strcmp(buf, "-1") || !strcmp(buf, "-1\n"))
		return number_read::unknown;
	char *end;
	// strtoul reports overflow through errno and does not reset it on success, so an old value
	// would look like a failure.
	errno = 0;
	const unsigned long v = strtoul(buf, &end, 10);
	// strtoul takes a minus sign and wraps the value, hence the check of the first character. With
	// a maximum of 65535, "1500\n" gives 1500, while "70000" and "12abc" are refused.
	if (end == buf || errno || v > max || buf[0] == '-' || (*end && *end != '\n'))
		return number_read::not_number;
	value = v;
	return number_read::ok;
}

int port_info_get(vnet_port_ctx *port)
{
	char port_name[16];
	// An address ending in function 1 looks for the interface whose phys_port_name is "p1".
	snprintf(port_name, sizeof(port_name), "p%d", port->pci_function);
	char pattern[128];
	snprintf(pattern, sizeof(pattern), "%s/%s/net/*/phys_port_name", pci_devices_dir, port->pci_addr_str);

	glob_t g = {};
	int gret = glob(pattern, 0, nullptr, &g);
	// A port without such an interface is no error; MTU and speed stay 0 from the zeroed context.
	if (gret == GLOB_NOMATCH) {
		globfree(&g);
		return 0;
	}
	if (gret) {
		const int err = errno ? errno : EIO;
		ZARNIK_LOG_ERR("failed to glob: %s", pattern);
		globfree(&g);
		return -err;
	}
	int ret = 0;
	for (size_t i = 0; i < g.gl_pathc; i++) {
		char word[64] = {};
		bool ok = false;
		if (!read_word(g.gl_pathv[i], word, sizeof(word), ok))
			continue;
		if (!ok)
			break; /* an empty or unreadable name ends the search */
		if (strcmp(word, port_name))
			continue;
		std::string dir(g.gl_pathv[i]);
		// Cuts the file name off, so that mtu and speed are read from the same interface
		// directory.
		dir.resize(dir.rfind('/'));
		unsigned long v = 0;
		number_read r = read_number(dir + "/mtu", UINT16_MAX, v);
		// Only a missing mtu file is tolerated; an unknown, malformed or unreadable value fails
		// the port.
		if (r == number_read::ok)
			port->port_info.mtu = uint16_t(v);
		else if (r != number_read::no_file) {
			ZARNIK_LOG_ERR("Failed to get mtu: %s", (dir + "/mtu").c_str());
			ret = -1;
			break;
		}
		/* A link that is down has no speed: the kernel shows "-1" (unknown)
		 * or, for an interface that is not up, refuses the read. Either
		 * leaves the speed unknown (0), so that a controller starts with
		 * its cable unplugged. */
		r = read_number(dir + "/speed", UINT32_MAX, v);
		if (r == number_read::ok)
			port->port_info.speed = uint32_t(v);
		else if (r == number_read::not_number) {
			ZARNIK_LOG_ERR("Failed to get speed: %s", (dir + "/speed").c_str());
			ret = -1;
			break;
		}
		// The first interface with the right port name settles the search.
		break;
	}
	globfree(&g);
	return ret;
}

// n is the first slot that was not initialised: with 3, slots 1 and 2 are destroyed.
void idas_destroy(vnet_port_ctx *port, int n)
{
	for (int t = 1; t < n; t++)
		vnet_ida_destroy(&port->ida[t]);
}

} // namespace

// On success the caller owns the context and releases it with vnet_sf_ib_port_destroy; on failure
// *port_ctx_out is not written. The context keeps the dev pointer itself, so the device must stay
// valid for as long as that pointer is used.
int vnet_sf_ib_port_create(struct vnet_port_ctx **port_ctx_out, struct ibv_device *dev)
{
	const char *name = dev ? ibv_get_device_name(dev) : nullptr;
	if (!name)
		return -EINVAL;
	auto *port = static_cast<vnet_port_ctx *>(calloc(1, sizeof(vnet_port_ctx)));
	if (!port) {
		ZARNIK_LOG_ERR("Failed to allocate port_ctx of %s", name);
		return -ENOMEM;
	}
	int ret = pthread_mutex_init(&port->ht_lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to init mutex, err(%d)", ret);
		free(port);
		return -ret;
	}
	// Declared outside the loop because the error path needs it: it names the slot whose init
	// failed, or VNET_PORT_IDA_NUM once all are ready.
	int t = 1;
	for (; t < VNET_PORT_IDA_NUM; t++) {
		ret = vnet_ida_init(&port->ida[t], ida_ranges[t].min, ida_ranges[t].max);
		if (ret)
			goto err_ida;
	}

	ret = find_pci_addr(name, port->pci_addr_str);
	if (ret)
		goto err_ida;
	{
		// The block keeps this variable out of the scope of err_ida, as C++ forbids a goto past an
		// initialisation. "0000:03:00.1" gives function 1.
		const char last = port->pci_addr_str[pci_addr_len - 1];
		if (last < '0' || last > '9') {
			ret = -1;
			goto err_ida;
		}
		port->pci_function = uint8_t(last - '0');
		ZARNIK_LOG_DBG("PCI function [%d]", port->pci_function);
	}
	ret = port_info_get(port);
	if (ret)
		goto err_ida;

	port->sf_prov = vnet_sf_prov_open("pci", port->pci_addr_str);
	if (!port->sf_prov) {
		ZARNIK_LOG_ERR("Failed to open sf_prov socket, %s %s, errno(%s)", name, port->pci_addr_str,
			       strerror(errno));
		ret = -EAGAIN;
		goto err_ida;
	}
	ret = pthread_mutex_init(&port->auxdev_ht_lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to init hash for sf auxdev, err(%d)", ret);
		// err_ida does not close the provider handle, so it has to be closed before the jump.
		vnet_sf_prov_close(port->sf_prov);
		ret = -ret;
		goto err_ida;
	}
	port->dev = dev;
	*port_ctx_out = port;
	return 0;

err_ida:
	idas_destroy(port, t);
	pthread_mutex_destroy(&port->ht_lock);
	free(port);
	return ret;
}

void vnet_sf_ib_port_destroy(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return;
	// The steps below still use the context, so its own memory is freed last.
	vnet_sf_auxdev_hash_uninit(port_ctx);
	vnet_sf_pl::pool_port_free(port_ctx);
	vnet_sf_prov_close(port_ctx->sf_prov);
	idas_destroy(port_ctx, VNET_PORT_IDA_NUM);
	pthread_mutex_destroy(&port_ctx->ht_lock);
	free(port_ctx);
}

int vnet_sf_id_get(struct vnet_port_ctx *port_ctx, int type, uint16_t sf_num)
{
	if (!port_ctx || !type_ok(type))
		return -ENOSPC;
	// Zero asks for the lowest free id of the type, any other number for exactly that id. Both
	// return the id or a negative errno.
	if (sf_num == 0)
		return vnet_ida_get_id(&port_ctx->ida[type]);
	return vnet_ida_req_id(&port_ctx->ida[type], sf_num);
}

int vnet_sf_id_put(struct vnet_port_ctx *port_ctx, int type, uint16_t sf_num)
{
	if (!port_ctx || !type_ok(type))
		return -EINVAL;
	return vnet_ida_put_id(&port_ctx->ida[type], sf_num);
}

bool vnet_is_sf_num_in_ida(struct vnet_port_ctx **port_ctxs, int num_ports, uint32_t sf_num)
{
	const uint16_t num = uint16_t(sf_num);
	for (int i = 0; port_ctxs && i < num_ports; i++) {
		const vnet_port_ctx *port = port_ctxs[i];
		if (!port)
			continue;
		// Only types whose bit is set in the port's mask count: a mask of 6 selects types 1 and 2.
		// The test is for the range alone, so an id not handed out yet also matches.
		for (int t = 1; t < VNET_PORT_IDA_NUM; t++)
			if ((port->supported_dev_type_mask & (1u << t)) && vnet_ida_is_id_in_range(&port->ida[t], num))
				return true;
	}
	return false;
}
