/*
 * Forwards SF operations to a table of function pointers and supplies one such table, for qordevm.
 * vnet_sf_prov_load publishes the table through an atomic pointer; after that the wrappers load
 * the pointer, look up their slot and pass their arguments on unchanged. With no table or an empty
 * slot they return null or -EOPNOTSUPP, or do nothing when they return void, so loading has to
 * come before opening. The qordevm side adds parameter tuning, and moves a device between kernel
 * drivers by writing its name to sysfs files.
 */
#include "vnet_sf_mgmt/vnet_sf_prov.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_prov_internal.h"

namespace {

/* Written while the library loads, before any SF thread runs; read by all. */
std::atomic<const vnet_sf_prov_ops *> sf_prov_ops{nullptr};

// Pairs with the release store in vnet_sf_prov_ops_register: a thread that sees the pointer also
// sees the table contents written before it was published.
const vnet_sf_prov_ops *ops()
{
	return sf_prov_ops.load(std::memory_order_acquire);
}

constexpr uint8_t cmpl_eq_depth = 64;
constexpr uint8_t async_eq_depth = 64;

} // namespace

namespace vnet_sf {

int sysfs_write(const char *path, const char *str)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0) {
		ZARNIK_LOG_ERR("sysfs[%s] doesn't exist", path);
		return -1;
	}
	const size_t len = strlen(str);
	ssize_t ret;
	do {
		// Repeated only when a signal interrupted it before a byte was taken, so the driver is
		// never handed the same name twice.
		ret = write(fd, str, len);
	} while (ret < 0 && errno == EINTR);
	int result = 0;
	if (ret < 0) {
		// Saved first, since logging and close() may overwrite errno.
		result = -errno;
		ZARNIK_LOG_ERR("failed to write %s to %s, err(%d)", str, path, result);
	} else if (size_t(ret) != len) {
		/* The driver takes a name in one write; a part of it names nothing. */
		result = -EIO;
		ZARNIK_LOG_ERR("failed to write %s to %s, err(%d)", str, path, result);
	}
	close(fd);
	return result;
}

} // namespace vnet_sf

// Keeps the pointer, not a copy, so the table must outlive its registration. A second call
// replaces the first table; null is refused, which leaves vnet_sf_prov_ops_unregister as the way
// to clear it.
int vnet_sf_prov_ops_register(const struct vnet_sf_prov_ops *table)
{
	if (!table)
		return -EINVAL;
	sf_prov_ops.store(table, std::memory_order_release);
	return 0;
}

// Later calls get their defaults, but a call that already loaded the table still runs through it,
// so the table must stay in place until such calls return.
void vnet_sf_prov_ops_unregister(void)
{
	sf_prov_ops.store(nullptr, std::memory_order_release);
}

int vnet_sf_prov_load(enum vnet_sf_provider prov)
{
	switch (prov) {
	case VNET_SF_PROV_QORDEVM: {
		int ret = vnet_sf_qordevm_load();
		if (!ret)
			ZARNIK_LOG_INFO("SF provider qordevm is loaded");
		return ret;
	}
	case VNET_SF_PROV_DEVLINK:
		ZARNIK_LOG_ERR("SF provider devlink needs upgrade");
		return -EINVAL;
	}
	return 0;
}

/* Dispatch: the slot of the registered table, or the slot's default. */
#define SF_PROV_CALL(slot, dflt, ...)                                  \
	do {                                                           \
		const vnet_sf_prov_ops *t = ops();                     \
		if (!t || !t->slot)                                    \
			return dflt;                                   \
		return t->slot(__VA_ARGS__);                           \
	} while (0)
// Like the macro above, loads the table once into `t`: a second load between test and call could
// find null after an unregister.
#define SF_PROV_CALL_VOID(slot, ...)                                   \
	do {                                                           \
		const vnet_sf_prov_ops *t = ops();                     \
		if (t && t->slot)                                      \
			t->slot(__VA_ARGS__);                          \
	} while (0)

struct vnet_sf_prov *vnet_sf_prov_open(const char *bus, const char *dev)
{
	SF_PROV_CALL(open, nullptr, bus, dev);
}

void vnet_sf_prov_close(struct vnet_sf_prov *prov)
{
	SF_PROV_CALL_VOID(close, prov);
}

struct vnet_sf_prov_port *vnet_sf_prov_port_add(struct vnet_sf_prov *prov, uint32_t pfnum, uint32_t sfnum)
{
	SF_PROV_CALL(port_add, nullptr, prov, pfnum, sfnum);
}

void vnet_sf_prov_port_del(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port)
{
	SF_PROV_CALL_VOID(port_del, prov, port);
}

int vnet_sf_prov_port_fn_macaddr_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, const uint8_t *mac)
{
	SF_PROV_CALL(port_fn_macaddr_set, -EOPNOTSUPP, prov, port, mac);
}

int vnet_sf_prov_port_fn_state_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, uint8_t state)
{
	SF_PROV_CALL(port_fn_state_set, -EOPNOTSUPP, prov, port, state);
}

// When the default is returned no provider has run, so `state` and `opstate` keep whatever the
// caller had in them.
int vnet_sf_prov_port_fn_state_get(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, uint8_t *state,
				   uint8_t *opstate)
{
	SF_PROV_CALL(port_fn_state_get, -EOPNOTSUPP, prov, port, state, opstate);
}

int vnet_sf_prov_port_netdev_get(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port, char *name)
{
	SF_PROV_CALL(port_netdev_get, -EOPNOTSUPP, prov, port, name);
}

int vnet_sf_prov_port_fn_opstate_wait_attached(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port)
{
	SF_PROV_CALL(port_fn_opstate_wait_attached, -EOPNOTSUPP, prov, port);
}

int vnet_sf_prov_port_fn_opstate_wait_detached(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port)
{
	SF_PROV_CALL(port_fn_opstate_wait_detached, -EOPNOTSUPP, prov, port);
}

int vnet_sf_prov_port_fn_cap_set(struct vnet_sf_prov *prov, struct vnet_sf_prov_port *port,
				 const struct vnet_sf_prov_port_fn_ext_cap *cap)
{
	SF_PROV_CALL(port_fn_cap_set, -EOPNOTSUPP, prov, port, cap);
}

int vnet_sf_prov_dev_driver_param_get(struct vnet_sf_prov *prov, const char *name, struct vnet_sf_prov_param *param)
{
	SF_PROV_CALL(dev_driver_param_get, -EOPNOTSUPP, prov, name, param);
}

int vnet_sf_prov_dev_driver_param_set(struct vnet_sf_prov *prov, const char *name,
				      const struct vnet_sf_prov_param *param)
{
	SF_PROV_CALL(dev_driver_param_set, -EOPNOTSUPP, prov, name, param);
}

int vnet_sf_prov_apply_config(struct vnet_sf_prov *prov, const char *sf_auxdev_name)
{
	SF_PROV_CALL(apply_config, -EOPNOTSUPP, prov, sf_auxdev_name);
}

int vnet_sf_prov_port_list_dump(struct vnet_sf_prov *prov, struct vnet_sf_prov_port_list_head *head)
{
	SF_PROV_CALL(port_list_dump, -EOPNOTSUPP, prov, head);
}

void vnet_sf_prov_port_list_item_del(struct vnet_sf_prov *prov, struct vnet_sf_prov_port_list_head *head,
				     struct vnet_sf_prov_port_list *item)
{
	SF_PROV_CALL_VOID(port_list_item_del, prov, head, item);
}

int vnet_sf_prov_bind(const char *sf_sys_name)
{
	SF_PROV_CALL(bind, -EOPNOTSUPP, sf_sys_name);
}

void vnet_sf_prov_unbind(const char *sf_sys_name)
{
	SF_PROV_CALL_VOID(unbind, sf_sys_name);
}

// Read straight from the port, without the table, so it needs no registered provider. 0 stands for
// a null port; Linux numbers interfaces from 1.
uint32_t vnet_sf_prov_port_netdev_ifindex_get(const struct vnet_sf_prov_port *port)
{
	return port ? port->ndev_ifindex : 0;
}

/* The "qordevm" provider. */

namespace {

struct qordevm *qordevm_prov_open(const char *bus, const char *dev)
{
	return qordevm_open("qordevm", bus, dev);
}

/* Reads a parameter and writes it back with `set` applied, in the mode and
 * type the driver reported. -19 when the device is not ready (read failed
 * so); other read failures skip the parameter. */
template <typename Set>
int param_rewrite(struct qordevm *prov, const char *name, struct qordevm_param *param, Set set)
{
	int ret = qordevm_dev_driver_param_get(prov, name, param);
	if (ret == -ENODEV)
		return ret;
	if (ret)
		return 0;
	set(param);
	(void)qordevm_dev_driver_param_set(prov, name, param);
	// A failed write ends here as 0 too, so -ENODEV can only come from the read.
	return 0;
}

} // namespace

int zarnik_sf_qordevm_apply_config(struct vnet_sf_prov *prov, const char *sf_auxdev_name)
{
	struct qordevm_param param = {};

	// The first read doubles as the readiness test: -ENODEV stops here before any parameter is
	// written. The later ones are best effort, so a failure on disable_fc does not keep
	// disable_netdev from being tried.
	if (param_rewrite(prov, "cmpl_eq_depth", &param, [](qordevm_param *p) { p->u.val_u32 = cmpl_eq_depth; }) ==
	    -ENODEV) {
		ZARNIK_LOG_DBG("%s is not ready", sf_auxdev_name);
		return -ENODEV;
	}
	(void)param_rewrite(prov, "async_eq_depth", &param, [](qordevm_param *p) { p->u.val_u32 = async_eq_depth; });
	(void)param_rewrite(prov, "disable_fc", &param, [](qordevm_param *p) { p->u.val_u8 = 0; });
	(void)param_rewrite(prov, "disable_netdev", &param, [](qordevm_param *p) { p->u.val_u8 = 1; });
	return 0;
}

// Moves an SF from the cfg driver to the core driver. The unbind comes first, since the kernel
// binds a device to one driver at a time; the bind write is left out when the device's driver link
// already points to the core driver.
int zarnik_sf_qordevm_bind(const char *sf_sys_name)
{
	/* A device name is all the driver files take; anything else could
	 * name another device or write past it. */
	if (!vnet_sf::sys_name_ok(sf_sys_name)) {
		ZARNIK_LOG_ERR("Failed to bind SF[%s] to core driver, err(%d)", sf_sys_name ? sf_sys_name : "",
			       -EINVAL);
		return -EINVAL;
	}
	// A file that is absent or not writable skips the unbind; a failed write to a present one ends
	// the bind.
	if (access(VNET_SF_CFG_DRV_UNBIND, W_OK) == 0) {
		int ret = vnet_sf::sysfs_write(VNET_SF_CFG_DRV_UNBIND, sf_sys_name);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to unbind SF[%s] from cfg driver, err(%d)", sf_sys_name, ret);
			return ret;
		}
	}
	if (access(VNET_SF_CORE_DRV_BIND, W_OK) != 0)
		return 0;

	char link[VNET_SF_LINK_PATH_LEN];
	snprintf(link, sizeof(link), VNET_SF_AUXDEV_DRIVER_LINK, sf_sys_name);
	struct stat st;
	// An unbound device has no driver link, so a failed lstat goes straight to the bind write
	// below.
	if (lstat(link, &st) == 0) {
		char target[VNET_SF_LINK_PATH_LEN];
		// One byte is held back because readlink adds no NUL.
		ssize_t n = readlink(link, target, sizeof(target) - 1);
		/* Gone since it was seen: the driver let go of the device. */
		if (n < 0 && errno != ENOENT)
			return -errno;
		if (n >= 0) {
			target[n] = '\0';
			const size_t drv_len = strlen(VNET_SF_CORE_DRV_NAME);
			if (size_t(n) < drv_len) {
				ZARNIK_LOG_ERR("softlink (%s) is shorter than driver name (%s)", target,
					       VNET_SF_CORE_DRV_NAME);
				return -EINVAL;
			}
			// Compares the tail of the target, where the driver's name stands: for a target of 40
			// bytes and a name of 12, the 12 bytes from offset 28. The length test above keeps
			// that offset from going negative.
			if (!strcmp(target + n - drv_len, VNET_SF_CORE_DRV_NAME))
				return 0;
		}
	}
	int ret = vnet_sf::sysfs_write(VNET_SF_CORE_DRV_BIND, sf_sys_name);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to bind SF[%s] to core driver, err(%d)", sf_sys_name, ret);
		return ret;
	}
	return 0;
}

void zarnik_sf_qordevm_unbind(const char *sf_sys_name)
{
	if (!vnet_sf::sys_name_ok(sf_sys_name))
		return;
	if (access(VNET_SF_CORE_DRV_UNBIND, W_OK) == 0)
		(void)vnet_sf::sysfs_write(VNET_SF_CORE_DRV_UNBIND, sf_sys_name);
}

// `extern "C"` gives the const table external linkage, which a plain namespace-scope const lacks
// in C++. The initialisers have to follow the order in which the struct declares its members; a
// slot left out would be null, and its dispatcher would use the default.
extern "C" const struct vnet_sf_prov_ops zarnik_sf_qordevm_ops = {
	.info = "qordevm",
	.open = qordevm_prov_open,
	.close = qordevm_close,
	.port_add = qordevm_sf_port_add,
	.port_del = qordevm_sf_port_del,
	.port_fn_macaddr_set = qordevm_port_fn_macaddr_set,
	.port_fn_state_set = qordevm_port_fn_state_set,
	.port_fn_state_get = qordevm_port_fn_state_get,
	.port_netdev_get = qordevm_port_netdev_get,
	.port_fn_opstate_wait_attached = qordevm_port_fn_opstate_wait_attached,
	.port_fn_opstate_wait_detached = qordevm_port_fn_opstate_wait_detached,
	.port_fn_cap_set = qordevm_port_fn_cap_set,
	.dev_driver_param_get = qordevm_dev_driver_param_get,
	.dev_driver_param_set = qordevm_dev_driver_param_set,
	.apply_config = zarnik_sf_qordevm_apply_config,
	.port_list_dump = qordevm_sf_port_list_dump,
	.port_list_item_del = qordevm_sf_port_list_item_del,
	.bind = zarnik_sf_qordevm_bind,
	.unbind = zarnik_sf_qordevm_unbind,
};

// The table has static storage, so the registered pointer stays valid; loading again stores the
// same pointer.
int vnet_sf_qordevm_load(void)
{
	return vnet_sf_prov_ops_register(&zarnik_sf_qordevm_ops);
}
