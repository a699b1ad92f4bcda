/*
 * Builds, restores and removes one SF at a time, with a vnet_sf_context carrying its state from
 * step to step. A new SF goes through port creation, driver parameters, bind and the opening of
 * its verbs objects, while one found in the shared registry skips to the last step. Removal runs
 * the other way: verbs objects, unbind, port, registry entry. The steps block and poll, so the
 * pipeline's threads call them. They share the process-wide shutdown flag, the registry's
 * reference per SF, and each port's mutex-guarded table of auxiliary device ids.
 */
#include "vnet_sf_mgmt/vnet_sf_context.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <infiniband/verbs.h>
#include <net/if.h>
#include <unistd.h>

#include <qor5/qor5dv.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "vnet_sf_prov_internal.h"
#include "vnet_sf_timing.h"

namespace {

std::atomic<uint32_t> vnet_sf_shutdown{0};

// These counts include the first try, so there is one sleep fewer than attempts. With the waits in
// timing_in_force, 101 registry attempts sleep 100 times 100 ms, about 10 s, and 12 port adds
// sleep 11 times 1 s.
constexpr int shm_attempts = 101;
constexpr int port_add_attempts = 12;
constexpr int config_apply_calls = 10001;
constexpr useconds_t config_apply_retry_us = 100;
// Counts sleeps, not looks: the device directory is read up to 5002 times with 5001 sleeps of 1 ms
// between, about 5 s.
constexpr int ibdev_retries = 5001;
constexpr uint32_t sf_max_io_eqs = 8;

const char *safe(const char *s)
{
	return s ? s : "";
}

void sleep_us(useconds_t us)
{
	// Split because tv_nsec must stay below one second: 1500000 us becomes 1 s and 500000000 ns.
	// nanosleep writes the time left back into ts, so a signal does not lengthen the whole wait.
	struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
	}
}

/* Removes a stale registry entry, or drops this process's reference when it cannot. */
void shm_entry_drop(vnet_sf_context *sf)
{
	vnet_sf_shm_ctx *shm = sf->port_ctx->sf_shm_ctx;
	int ret = vnet_sf_shm_entry_remove(shm, sf->pf_num, sf->sf_num);
	if (!ret) {
		ZARNIK_LOG_DBG("Removed stale SHM entry PF%u SF%u", sf->pf_num, sf->sf_num);
		return;
	}
	ZARNIK_LOG_ERR("Failed to remove stale SHM entry PF%u SF%u, err(%d)", sf->pf_num, sf->sf_num, ret);
	(void)vnet_sf_shm_ref_put(shm, sf->pf_num, sf->sf_num);
}

/* The first entry beginning "qor5_" of "<sf_sys_path>/infiniband/", of at
 * most 15 characters. 0, or -errno (-ENOENT: none yet). */
int find_rdma_dev(const vnet_sf_context *sf, char *name)
{
	// "/infiniband/" takes 12 characters and the terminator one, so 16 extra bytes hold it after
	// the longest sf_sys_path.
	char path[VNET_SF_SYS_PATH_LEN + 16];
	snprintf(path, sizeof(path), "%s/infiniband/", sf->sf_sys_path);
	DIR *d = opendir(path);
	if (!d)
		return -errno;
	int ret = -ENOENT;
	const size_t prefix_len = strlen(VNET_SF_RDMA_DEV_PREFIX);
	while (struct dirent *e = readdir(d)) {
		const size_t len = strnlen(e->d_name, sizeof(e->d_name));
		// The upper length limit makes the copy below fit the caller's buffer with its terminator.
		// The buffer is written only on success.
		if (len < prefix_len || len >= VNET_SF_RDMA_DEV_NAME_LEN ||
		    strncmp(e->d_name, VNET_SF_RDMA_DEV_PREFIX, prefix_len))
			continue;
		memcpy(name, e->d_name, len + 1);
		ret = 0;
		break;
	}
	closedir(d);
	return ret;
}

/* Undoes the verbs side's steps PD, TD and TIS, in reverse. */
void verbs_undo(vnet_sf_context *sf)
{
	// Each handle is tested and then cleared, so this works after a partly failed vnet_sf_ctx_init
	// and does nothing when called again. The TIS goes first because it was created on the TD's
	// number.
	if (sf->tis) {
		qor_devx_obj_destroy(sf->tis);
		sf->tis = nullptr;
		sf->tis_num = 0;
	}
	if (sf->td) {
		qor_devx_obj_destroy(sf->td);
		sf->td = nullptr;
		sf->td_num = 0;
	}
	if (sf->pd) {
		ibv_dealloc_pd(sf->pd);
		sf->pd = nullptr;
	}
}

} // namespace

// Read afresh at each wait, so a changed value counts from the next wait on. Only the durations
// are here; the attempt counts are constants above.
vnet_sf::timing vnet_sf::timing_in_force = {
	.shm_retry_us = 100 * 1000,
	.port_add_retry_us = 1000 * 1000,
	.ibdev_retry_us = 1000,
	.uevent_timeout_s = VNET_SF_UEVENT_TIMEOUT_S,
};

void vnet_sf_prepare_shutdown(void)
{
	// Setting the flag stops no thread by itself. The port-add thread tests it for each entry it
	// takes and aborts that entry, while an SF already past that point goes on.
	vnet_sf_shutdown.exchange(1, std::memory_order_acq_rel);
}

bool vnet_sf_is_shutdown(void)
{
	return vnet_sf_shutdown.load(std::memory_order_acquire) != 0;
}

bool vnet_sf_recovery_is_enabled(const struct vnet_port_ctx *port_ctx)
{
	return port_ctx && port_ctx->sf_shm_ctx;
}

struct vnet_sf_prov_port *vnet_sf_port_add_retry(struct vnet_sf_prov *sf_prov, uint32_t pfnum, uint32_t sfnum)
{
	for (int attempt = 1;; attempt++) {
		// Cleared so that an EEXIST left by an earlier call is not taken for this one's. After the
		// last attempt there is no sleep, and errno is still the add's when the caller logs it.
		errno = 0;
		struct vnet_sf_prov_port *port = vnet_sf_prov_port_add(sf_prov, pfnum, sfnum);
		if (port || errno != EEXIST || attempt == port_add_attempts)
			return port;
		/* The previous SF of that number is still going away. */
		sleep_us(vnet_sf::timing_in_force.port_add_retry_us);
	}
}

// Returns a port that is already activated, or null with nothing left behind. The provider handle
// is closed before returning; later steps open their own and pass the port to it.
struct vnet_sf_prov_port *vnet_sf_active_port_add(const char *pci_addr_str, uint32_t pf_num, uint32_t sf_num)
{
	struct vnet_sf_prov *prov = vnet_sf_prov_open("pci", pci_addr_str);
	if (!prov) {
		ZARNIK_LOG_ERR("Failed to open sf_prov socket on %s, sf_num %d, errno(%s)", safe(pci_addr_str),
			       int(sf_num), strerror(errno));
		return nullptr;
	}
	struct vnet_sf_prov_port *port = vnet_sf_port_add_retry(prov, pf_num, sf_num);
	if (!port) {
		ZARNIK_LOG_ERR("Failed to add sf port, sf_num %d, errno(%s)", int(sf_num), strerror(errno));
		vnet_sf_prov_close(prov);
		return nullptr;
	}
	/* Only what the new port reports may be set. */
	struct vnet_sf_prov_port_fn_ext_cap cap = {};
	cap.max_io_eqs = sf_max_io_eqs;
	cap.max_io_eqs_valid = port->ext_cap.max_io_eqs_valid;
	cap.roce = 0;
	cap.roce_valid = port->ext_cap.roce_valid;
	// Failing to set these leaves the SF usable, so it is logged and creation goes on. -EOPNOTSUPP
	// is not even logged.
	int ret = vnet_sf_prov_port_fn_cap_set(prov, port, &cap);
	if (ret && ret != -EOPNOTSUPP)
		ZARNIK_LOG_ERR("Failed to set port fn caps, err(%d)", ret);

	// Failure here is fatal, unlike the capabilities: the port just added is deleted again, so
	// that its number is not left taken.
	ret = vnet_sf_prov_port_fn_state_set(prov, port, QORDEVM_PORT_FN_STATE_ACTIVE);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to activate sf, sf_num %d, err(%d)", int(sf_num), ret);
		vnet_sf_prov_port_del(prov, port);
		vnet_sf_prov_close(prov);
		return nullptr;
	}
	ZARNIK_LOG_INFO("Port added with sf_num: %d", int(sf_num));
	vnet_sf_prov_close(prov);
	return port;
}

// The result is a malloc'd copy which the caller owns. Null stands for no match as well as for a
// failed open, dump or allocation, so a caller cannot tell these apart.
struct vnet_sf_prov_port *vnet_sf_active_port_get(const char *pci_addr_str, uint32_t pf_num, uint32_t sf_num)
{
	struct vnet_sf_prov *prov = vnet_sf_prov_open("pci", pci_addr_str);
	if (!prov) {
		ZARNIK_LOG_ERR("Failed to open sf_prov socket on %s, sf_num %d, errno(%s)", safe(pci_addr_str),
			       int(sf_num), strerror(errno));
		return nullptr;
	}
	struct vnet_sf_prov_port_list_head head;
	TAILQ_INIT(&head);
	int ret = vnet_sf_prov_port_list_dump(prov, &head);
	struct vnet_sf_prov_port *found = nullptr;
	if (ret)
		ZARNIK_LOG_ERR("Failed to dump port list, err(%d)", ret);
	/* Keep the first match; every other element is freed (also after a
	 * failed dump, which may have gathered some). */
	while (struct vnet_sf_prov_port_list *item = TAILQ_FIRST(&head)) {
		TAILQ_REMOVE(&head, item, entry);
		if (!ret && !found && item->port.pfnum == pf_num && item->port.sfnum == sf_num) {
			found = static_cast<vnet_sf_prov_port *>(malloc(sizeof(*found)));
			if (found)
				*found = item->port;
		}
		free(item);
	}
	vnet_sf_prov_close(prov);
	return found;
}

namespace {

/* vnet_sf_active_port_del: true when the port was handed to the provider's
 * delete (which frees it), false when no handle could be opened (the port is
 * left as it was). */
bool active_port_del(const char *pci_addr_str, struct vnet_sf_prov_port *port)
{
	struct vnet_sf_prov *prov = vnet_sf_prov_open("pci", pci_addr_str);
	if (!prov) {
		ZARNIK_LOG_ERR("Failed to open sf_prov socket on %s, errno(%s)", safe(pci_addr_str), strerror(errno));
		return false;
	}
	// Deactivate, wait for the detach, then delete. A failed step does not stop the next one, and
	// -ENODEV is not logged because the device is then gone already.
	int ret = vnet_sf_prov_port_fn_state_set(prov, port, QORDEVM_PORT_FN_STATE_INACTIVE);
	if (ret && ret != -ENODEV)
		ZARNIK_LOG_WARN("Failed to deactivate port on %s, err %d", safe(pci_addr_str), ret);
	ret = vnet_sf_prov_port_fn_opstate_wait_detached(prov, port);
	if (ret && ret != -ENODEV)
		ZARNIK_LOG_WARN("Failed to wait for detach on %s, err %d", safe(pci_addr_str), ret);
	vnet_sf_prov_port_del(prov, port);
	vnet_sf_prov_close(prov);
	return true;
}

} // namespace

// Discards whether the port was handed over. vnet_sf_dev_destroy calls the inner function instead,
// since it must free the record itself when no handle could be opened.
void vnet_sf_active_port_del(const char *pci_addr_str, struct vnet_sf_prov_port *port)
{
	(void)active_port_del(pci_addr_str, port);
}

// On 0 the context has its names, port and auxiliary id, and this process holds a registry
// reference. Each failure after the reference was taken gives it up again, by dropping the entry
// or by a plain put. -ENOENT tells vnet_sf_dev_create that it may make a fresh entry; other errors
// do not.
int vnet_sf_recovery_load(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx || !vnet_sf_recovery_is_enabled(sf_ctx->port_ctx))
		return -ENOENT;
	vnet_sf_shm_ctx *shm = sf_ctx->port_ctx->sf_shm_ctx;
	struct vnet_sf_shm_entry entry;
	int ret = vnet_sf_shm_ref_get(shm, sf_ctx->pf_num, sf_ctx->sf_num, &entry);
	if (ret)
		return ret;

	/* The entry crossed processes: its text must still have a real SF's
	 * shape before it names files or reaches the driver files. */
	entry.sys_path[sizeof(entry.sys_path) - 1] = '\0';
	entry.sys_name[sizeof(entry.sys_name) - 1] = '\0';
	if (!vnet_sf_sys_path_valid(entry.sys_path) || !vnet_sf_sys_name_valid(entry.sys_name)) {
		ZARNIK_LOG_WARN("Recovery entry PF%u SF%u names no SF device, path: %s", sf_ctx->pf_num,
				sf_ctx->sf_num, entry.sys_path);
		shm_entry_drop(sf_ctx);
		return -ENOENT;
	}
	uint32_t sfnum = 0;
	ret = vnet_sf_sysfs_sfnum_get(entry.sys_path, &sfnum);
	if (ret) {
		ZARNIK_LOG_WARN("Recovery entry PF%u SF%u sysfs is not available, path: %s, err(%d)", sf_ctx->pf_num,
				sf_ctx->sf_num, entry.sys_path, ret);
		/* Stale only when the device is gone or its file names no SF
		 * number; a failure to open or read it (EMFILE, EIO) says nothing
		 * about the SF, which another start finds again. */
		if (ret != -ENOENT && ret != -EINVAL) {
			(void)vnet_sf_shm_ref_put(shm, sf_ctx->pf_num, sf_ctx->sf_num);
			return ret;
		}
		shm_entry_drop(sf_ctx);
		return -ENOENT;
	}
	// Device paths can be reused. If the entry for SF 5 has a path whose file now reads 7,
	// restoring it would take over another SF, so the entry is dropped and SF 5 counts as not
	// found.
	if (sfnum != sf_ctx->sf_num) {
		ZARNIK_LOG_WARN("Recovery entry PF%u SF%u sysfs now backs sf_num %u, path: %s", sf_ctx->pf_num,
				sf_ctx->sf_num, sfnum, entry.sys_path);
		shm_entry_drop(sf_ctx);
		return -ENOENT;
	}
	snprintf(sf_ctx->sf_sys_path, sizeof(sf_ctx->sf_sys_path), "%s", entry.sys_path);
	snprintf(sf_ctx->sf_sys_name, sizeof(sf_ctx->sf_sys_name), "%s", entry.sys_name);
	if (entry.oe_vhca_id_valid) {
		sf_ctx->oe_vhca_id = entry.oe_vhca_id;
		sf_ctx->oe_vhca_id_valid = true;
	}

	// Remembers who supplied the port: a later failure frees only one fetched here and leaves a
	// port the caller had already set.
	bool port_found_here = false;
	if (!sf_ctx->port) {
		sf_ctx->port = vnet_sf_active_port_get(sf_ctx->port_ctx->pci_addr_str, sf_ctx->pf_num, sf_ctx->sf_num);
		if (!sf_ctx->port) {
			ZARNIK_LOG_ERR("Failed to get port for attached SF PF%u SF%u", sf_ctx->pf_num, sf_ctx->sf_num);
			shm_entry_drop(sf_ctx);
			return -ENOENT;
		}
		port_found_here = true;
	}
	uint32_t auxdev_id = 0;
	ret = vnet_sf_auxdev_id_get(sf_ctx->sf_sys_name, &auxdev_id);
	// The id is kept as an int, so 2147483648 and above would turn negative. Such an id leaves ret
	// at 0, which is why the cleanup test below checks the range again.
	if (ret || auxdev_id > INT32_MAX) {
		ZARNIK_LOG_ERR("Failed to get auxdev id from %s, err(%d)", sf_ctx->sf_sys_name, ret ? ret : -EINVAL);
	} else {
		ret = vnet_sf_auxdev_hash_add(sf_ctx->port_ctx, int(auxdev_id));
		if (ret)
			ZARNIK_LOG_ERR("Failed to add auxdev %u to hash, err(%d)", auxdev_id, ret);
	}
	if (ret || auxdev_id > INT32_MAX) {
		// The registry entry itself is kept here, since the device was found and matches; only
		// this process's reference is returned.
		if (port_found_here) {
			free(sf_ctx->port);
			sf_ctx->port = nullptr;
		}
		(void)vnet_sf_shm_ref_put(shm, sf_ctx->pf_num, sf_ctx->sf_num);
		return -EINVAL;
	}
	sf_ctx->sf_auxdev_id = int(auxdev_id);
	ZARNIK_LOG_DBG("Restored SF: sf_num %d pf_num %d (oe_vhca_id=%d)", int(sf_ctx->sf_num), int(sf_ctx->pf_num),
		       sf_ctx->oe_vhca_id_valid ? int(sf_ctx->oe_vhca_id) : -1);
	return 0;
}

// Gives back the reference that vnet_sf_recovery_load took, and does nothing else to the SF. With
// no registry there is nothing to release, which counts as success.
int vnet_sf_recovery_release(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx || !vnet_sf_recovery_is_enabled(sf_ctx->port_ctx))
		return 0;
	return vnet_sf_shm_ref_put(sf_ctx->port_ctx->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
}

// 0 means a new active port that still has to be matched and bound. -EEXIST is the other good
// outcome: the SF was restored and is bound already, so the port-add thread goes straight to
// opening it. Without a registry only the port is added.
int vnet_sf_dev_create(struct vnet_sf_context *sf_ctx)
{
	vnet_port_ctx *pc = sf_ctx->port_ctx;
	bool entry_made = false;

	if (vnet_sf_recovery_is_enabled(pc)) {
		int attempt = 1;
		for (;; attempt++) {
			int ret = vnet_sf_recovery_load(sf_ctx);
			if (ret == 0)
				return -EEXIST;
			// Another process can create the entry between the failed load and this create. The
			// create then returns -EEXIST, and the next round tries to attach to that entry
			// instead.
			if (ret == -ENOENT) {
				ret = vnet_sf_shm_entry_create(pc->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
				if (ret == 0) {
					entry_made = true;
					break;
				}
				if (ret != -EEXIST && ret != -EBUSY && ret != -EINPROGRESS) {
					ZARNIK_LOG_ERR("Failed to create SHM entry for PF%u SF%u, err(%d)", sf_ctx->pf_num,
						       sf_ctx->sf_num, ret);
					return ret;
				}
			} else if (ret != -EINPROGRESS && ret != -EBUSY) {
				ZARNIK_LOG_ERR("Failed to attach to SHM entry for PF%u SF%u, err(%d)", sf_ctx->pf_num,
					       sf_ctx->sf_num, ret);
				return ret;
			}
			if (attempt == shm_attempts) {
				ZARNIK_LOG_ERR("Timeout waiting for PF%u SF%u to become ready", sf_ctx->pf_num,
					       sf_ctx->sf_num);
				return -ETIMEDOUT;
			}
			sleep_us(vnet_sf::timing_in_force.shm_retry_us);
		}
	}
	sf_ctx->port = vnet_sf_active_port_add(pc->pci_addr_str, sf_ctx->pf_num, sf_ctx->sf_num);
	if (!sf_ctx->port) {
		// Only an entry made by this call is removed; without this, later starts would find an
		// entry with no SF behind it.
		if (entry_made)
			(void)vnet_sf_shm_entry_remove(pc->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
		ZARNIK_LOG_ERR("Failed to add active port");
		// Stands for any failure to add or activate the port, not just lack of memory.
		return -ENOMEM;
	}
	return 0;
}

int vnet_sf_bind(const char *sf_sys_name)
{
	return vnet_sf_prov_bind(sf_sys_name);
}

void vnet_sf_unbind(const char *sf_sys_name)
{
	vnet_sf_prov_unbind(sf_sys_name);
}

// Needs sf_sys_name and sf_sys_path, which the matching thread fills in from the device's event.
int vnet_sf_dev_bind(struct vnet_sf_context *sf_ctx)
{
	int ret = vnet_sf_bind(sf_ctx->sf_sys_name);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to bind PF%u SF%u, err(%d)", sf_ctx->pf_num, sf_ctx->sf_num, ret);
		return ret;
	}
	// Published only after the bind, because a process that restores a ready entry skips binding.
	// If publishing fails the bind is undone, while the port stays for the caller to remove
	// through vnet_sf_dev_destroy.
	if (vnet_sf_recovery_is_enabled(sf_ctx->port_ctx)) {
		ret = vnet_sf_shm_entry_set_ready(sf_ctx->port_ctx->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num,
						  sf_ctx->sf_sys_path, sf_ctx->sf_sys_name);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to set SHM entry ready for PF%u SF%u, err(%d)", sf_ctx->pf_num,
				       sf_ctx->sf_num, ret);
			vnet_sf_unbind(sf_ctx->sf_sys_name);
			return ret;
		}
	}
	return 0;
}

// Retries only -ENODEV, the answer while the device is not ready, and returns other errors at
// once. Up to 10000 retries 100 us apart make about 1 s of sleeping, during which the matching
// thread is held up. That thread ignores the result and queues the bind anyway.
int vnet_sf_config_apply(const char *sf_auxdev_name)
{
	struct vnet_sf_prov *prov = vnet_sf_prov_open("auxiliary", sf_auxdev_name);
	if (!prov) {
		// Saved first, because logging may change errno.
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to open sf_prov socket, %s, errno(%s)", safe(sf_auxdev_name), strerror(err));
		return -err;
	}
	int ret = vnet_sf_prov_apply_config(prov, sf_auxdev_name);
	for (int call = 2; ret == -ENODEV && call <= config_apply_calls; call++) {
		sleep_us(config_apply_retry_us);
		ZARNIK_LOG_DBG("SF dev is not ready, retry %d", call - 1);
		ret = vnet_sf_prov_apply_config(prov, sf_auxdev_name);
	}
	vnet_sf_prov_close(prov);
	return ret;
}

// Needs a port and a bound device. Returns 0, a negative errno, or 1 when no RDMA device showed up
// in time, so test for non-zero, not for negative. On failure the verbs objects made here are
// released, but port and bind are left to the caller.
int vnet_sf_ctx_init(struct vnet_sf_context *sf_ctx, const struct vnet_sf_attr *sf_attr)
{
	ZARNIK_LOG_INFO("%s: %s", __func__, safe(sf_attr->pci_addr_str));
	struct vnet_sf_prov *prov = vnet_sf_prov_open("pci", sf_attr->pci_addr_str);
	if (!prov) {
		// errno may be 0 after a failure, and returning -0 would read as success; the fallback
		// keeps the result non-zero. The later steps do the same.
		const int err = errno ? errno : EIO;
		ZARNIK_LOG_ERR("Failed to open sf_prov socket on %s, sf_num %d, errno(%s)", safe(sf_attr->pci_addr_str),
			       int(sf_ctx->sf_num), strerror(err));
		return -err;
	}
	char ifname[IFNAMSIZ] = {};
	int ret = vnet_sf_prov_port_netdev_get(prov, sf_ctx->port, ifname);
	if (ret) {
		vnet_sf_prov_close(prov);
		return ret;
	}
	snprintf(sf_ctx->rep_ndev_name, sizeof(sf_ctx->rep_ndev_name), "%s", ifname);

	/* The path names the directory looked into below: only a real SF's. */
	if (!vnet_sf_sys_path_valid(sf_ctx->sf_sys_path)) {
		ZARNIK_LOG_ERR("Failed to find IB dev for SF[%s], sf_num %d, err(%d)", sf_ctx->sf_sys_path,
			       int(sf_ctx->sf_num), -EINVAL);
		vnet_sf_prov_close(prov);
		return -EINVAL;
	}
	int retry = 0;
	// The RDMA device can appear some time after the bind, so a missing directory or an empty one
	// is retried like any other error.
	while ((ret = find_rdma_dev(sf_ctx, sf_ctx->rdma_dev_name)) != 0) {
		if (retry == ibdev_retries) {
			ZARNIK_LOG_ERR("Failed to find IB dev for SF[%s], sf_num %d, err(%d)", sf_ctx->sf_sys_path,
				       int(sf_ctx->sf_num), ret);
			vnet_sf_prov_close(prov);
			return 1;
		}
		retry++;
		// Logs the first retry and then each thousandth, so a full wait gives six lines instead of
		// 5001.
		if (retry == 1 || retry % 1000 == 0)
			ZARNIK_LOG_ERR("IB dev not ready for %s, retry %d, errno(%s)", sf_ctx->sf_sys_path, retry,
				       strerror(-ret));
		sleep_us(vnet_sf::timing_in_force.ibdev_retry_us);
	}

	struct qor5dv_context_attr attr = {};
	// DevX access must be asked for at open, as the TD and TIS below are created through it.
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	sf_ctx->dev = qor_dv_open_device(sf_ctx->rdma_dev_name, &attr);
	if (!sf_ctx->dev) {
		const int err = errno ? errno : ENODEV;
		ZARNIK_LOG_ERR("Failed to open IB dev for SF[%s], sf_num %d, errno(%s)", sf_ctx->rdma_dev_name,
			       int(sf_ctx->sf_num), strerror(err));
		vnet_sf_prov_close(prov);
		return -err;
	}
	sf_ctx->vhca_id = vnet_devx_get_dev_vhca_id(sf_ctx->dev);

	// Holds a positive errno. Once it is set the remaining steps are skipped and control reaches
	// the shared cleanup; if it stays 0, the final -err is 0 too.
	int err = 0;
	sf_ctx->pd = ibv_alloc_pd(sf_ctx->dev);
	if (!sf_ctx->pd) {
		err = errno ? errno : ENOMEM;
		ZARNIK_LOG_ERR("Failed to allocate sf protection domain, sf_num %d, errno(%s)", int(sf_ctx->sf_num),
			       strerror(err));
	}
	if (!err) {
		sf_ctx->td = qor_devx_td_create(sf_ctx->dev, &sf_ctx->td_num);
		if (!sf_ctx->td) {
			err = errno ? errno : EIO;
			ZARNIK_LOG_ERR("Failed to create sf TD, sf_num %d, errno(%s)", int(sf_ctx->sf_num),
				       strerror(err));
		}
	}
	if (!err) {
		// Uses the TD number from the step before, which fixes the order of the two.
		sf_ctx->tis = qor_devx_tis_create(sf_ctx->dev, sf_ctx->td_num, &sf_ctx->tis_num);
		if (!sf_ctx->tis) {
			err = errno ? errno : EIO;
			ZARNIK_LOG_ERR("Failed to create sf TIS, sf_num %d, errno(%s)", int(sf_ctx->sf_num),
				       strerror(err));
		}
	}
	if (err) {
		// Before the close, since ibv_close_device does not release the objects created on the
		// device.
		verbs_undo(sf_ctx);
		ibv_close_device(sf_ctx->dev);
		sf_ctx->dev = nullptr;
	}
	vnet_sf_prov_close(prov);
	return -err;
}

// Can be called on null, after a failed init or a second time; it then finds nothing to release
// and returns 0. Otherwise it returns the result of closing the device, whose pointer is cleared
// even if that failed.
int vnet_sf_ctx_destroy(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx)
		return 0;
	verbs_undo(sf_ctx);
	int ret = 0;
	if (sf_ctx->dev) {
		ret = ibv_close_device(sf_ctx->dev);
		sf_ctx->dev = nullptr;
	}
	return ret;
}

// Expects the verbs side to be closed already, as vnet_sf_destroy does. The context and its
// auxiliary id in the port's table are left to the caller.
int vnet_sf_dev_destroy(struct vnet_sf_context *sf_ctx)
{
	vnet_port_ctx *pc = sf_ctx->port_ctx;
	ZARNIK_LOG_DBG("Remove SF: pf_num %d, sf_num %d", int(sf_ctx->pf_num), int(sf_ctx->sf_num));

	bool entry_marked = false;
	if (vnet_sf_recovery_is_enabled(pc)) {
		int ret = vnet_sf_shm_entry_start_destroy(pc->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
		// Other processes still use the SF, so only this process's reference goes; the device and
		// the port record stay untouched.
		if (ret == -EBUSY) {
			ZARNIK_LOG_DBG("Skipping destroy PF%u SF%u (IN USE)", sf_ctx->pf_num, sf_ctx->sf_num);
			(void)vnet_sf_shm_ref_put(pc->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
			return -EBUSY;
		}
		// -ENOENT means there is no entry to mark. The removal goes on, and entry_marked stays
		// false so that no entry is removed at the end.
		if (ret && ret != -ENOENT) {
			ZARNIK_LOG_ERR("Failed to mark PF%u SF%u as being destroyed, err(%d)", sf_ctx->pf_num,
				       sf_ctx->sf_num, ret);
			return ret;
		}
		entry_marked = ret == 0;
	}
	// The path is empty when no event was matched yet, and it can have vanished with the device;
	// in both cases there is nothing to unbind.
	if (sf_ctx->sf_sys_path[0] && access(sf_ctx->sf_sys_path, F_OK) == 0)
		vnet_sf_unbind(sf_ctx->sf_sys_name);
	if (sf_ctx->port) {
		if (!active_port_del(pc->pci_addr_str, sf_ctx->port)) {
			/* The record goes; the port stays on the adapter, and the
			 * next start's restore removes it. */
			ZARNIK_LOG_ERR("Failed to delete port of PF%u SF%u, it stays on the adapter", sf_ctx->pf_num,
				       sf_ctx->sf_num);
			free(sf_ctx->port);
		}
		// Cleared on both paths, as the record is freed by now either way. vnet_sf_destroy later
		// frees this pointer again, which is harmless on null.
		sf_ctx->port = nullptr;
	}
	// Last, so that the number does not look free in the registry while its port is still being
	// deleted.
	if (entry_marked)
		(void)vnet_sf_shm_entry_remove(pc->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num);
	return 0;
}

// Frees the context too, so the pointer is dead afterwards, even if the SF itself stayed because
// another process uses it.
void vnet_sf_destroy(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx)
		return;
	(void)vnet_sf_ctx_destroy(sf_ctx);
	(void)vnet_sf_dev_destroy(sf_ctx);
	if (sf_ctx->port_ctx)
		vnet_sf_auxdev_hash_del(sf_ctx->port_ctx, sf_ctx->sf_auxdev_id);
	/* Still here when the removal stopped early (another process uses the
	 * SF, or the registry failed): the SF stays, its record goes with us. */
	free(sf_ctx->port);
	free(sf_ctx);
}

// 0 means no TD: verbs_undo resets the number when it destroys the object. The TIS number below
// behaves alike.
uint32_t vnet_sf_get_td_num(const struct vnet_sf_context *sf_ctx)
{
	return sf_ctx ? sf_ctx->td_num : 0;
}

uint32_t vnet_sf_get_tis_num(const struct vnet_sf_context *sf_ctx)
{
	return sf_ctx ? sf_ctx->tis_num : 0;
}

// Copies the address stored in the port record without asking the device again. The buffer must
// hold the whole address. Once vnet_sf_dev_destroy has cleared the port, the result is -EINVAL.
int vnet_sf_get_mac_address(const struct vnet_sf_context *sf_ctx, uint8_t *mac_addr)
{
	if (!sf_ctx || !mac_addr || !sf_ctx->port)
		return -EINVAL;
	memcpy(mac_addr, sf_ctx->port->mac_addr, sizeof(sf_ctx->port->mac_addr));
	return 0;
}

// Marks a device as known to this process, so that route_event ignores further events for it. The
// table is not searched for the id first, so pair each add with one vnet_sf_auxdev_hash_del.
int vnet_sf_auxdev_hash_add(struct vnet_port_ctx *port_ctx, int sf_auxdev_id)
{
	auto *e = static_cast<zarnik_sf_auxdev *>(calloc(1, sizeof(zarnik_sf_auxdev)));
	if (!e) {
		ZARNIK_LOG_ERR("Failed to calloc memory for sf auxdev, err(%d)", -ENOMEM);
		return -ENOMEM;
	}
	e->sf_auxdev_id = sf_auxdev_id;
	pthread_mutex_lock(&port_ctx->auxdev_ht_lock);
	HASH_ADD_INT(port_ctx->sf_auxdev_hash_tb, sf_auxdev_id, e);
	pthread_mutex_unlock(&port_ctx->auxdev_ht_lock);
	return 0;
}

// Unlinks under the lock and frees after it, when no other thread can find the entry any more. An
// unknown id leaves e null and nothing happens.
void vnet_sf_auxdev_hash_del(struct vnet_port_ctx *port_ctx, int sf_auxdev_id)
{
	zarnik_sf_auxdev *e = nullptr;
	pthread_mutex_lock(&port_ctx->auxdev_ht_lock);
	HASH_FIND_INT(port_ctx->sf_auxdev_hash_tb, &sf_auxdev_id, e);
	if (e)
		HASH_DEL(port_ctx->sf_auxdev_hash_tb, e);
	pthread_mutex_unlock(&port_ctx->auxdev_ht_lock);
	free(e);
}

// Gives a yes or no rather than the entry, because another thread may free the entry as soon as
// the lock is released. The answer can likewise be out of date by the time it is used.
bool vnet_sf_auxdev_hash_has(struct vnet_port_ctx *port_ctx, int sf_auxdev_id)
{
	zarnik_sf_auxdev *e = nullptr;
	pthread_mutex_lock(&port_ctx->auxdev_ht_lock);
	HASH_FIND_INT(port_ctx->sf_auxdev_hash_tb, &sf_auxdev_id, e);
	pthread_mutex_unlock(&port_ctx->auxdev_ht_lock);
	return e != nullptr;
}
