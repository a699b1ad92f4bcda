// Where a device's record is read back and rewritten during its set-up,
// open, start, stop and reset: the table the core calls through
// (zarnik_core/zarnik_rec_hooks.h), registered when the library is loaded.
// Which failures only warn and which end the step is this file's to keep.
#include <cerrno>
#include <initializer_list>
#include <cstring>

#include <infiniband/verbs.h>

#include <kvstore/zarnik_sysfs.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_rec_hooks.h>
#include <zarnik_lm/zarnik_rec_dev.h>

namespace {

bool is_pf(const zarnik_device *dev)
{
	return dev->type == VNET_DEV_TYPE_STATIC_PF || dev->type == VNET_DEV_TYPE_HOTPLUG_PF;
}

// A recovering static PF whose recorded port is not the configured one: the
// whole recovery state is stale.
int static_pf_port_check(zarnik_device *dev)
{
	char name[64] = {};
	int err = zarnik_device_port_ib_dev_recover(dev, name);
	const char *want = dev->ctx->ib_dev ? ibv_get_device_name(dev->ctx->ib_dev) : "";
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to get port IB dev for dev %s (err=%d), marking recovery as corrupted",
				   dev->vuid, err);
	else if (strcmp(name, want) != 0)
		ZARNIK_DEV_LOG_WARN(dev, "ib_dev_for_static_pf changed for %s, marking recovery as corrupted", dev->vuid);
	else
		return 0;
	zarnik_recovery_mark_corrupted(dev->ctx);
	zarnik_device_rec_close(dev);
	dev->rec_sysfs.pre_exist = false;
	ZARNIK_DEV_LOG_WARN(dev, "Recovery config mismatch detected, will purge and restart");
	zarnik_device_rec_uninit(dev);
	return -ZARNIK_ERR_REC_CONFIG_LOAD;
}

int setup(zarnik_device *dev, uint32_t *sf_num)
{
	*sf_num = 0;
	int err = zarnik_device_rec_init(dev);
	if (err)
		return err;
	if (dev->type == VNET_DEV_TYPE_STATIC_PF && zarnik_device_is_recovering(dev)) {
		err = static_pf_port_check(dev);
		if (err)
			return err;
	}
	if (dev->type == VNET_DEV_TYPE_HOTPLUG_PF) {
		err = zarnik_device_rec_update_pf_id(dev);
		if (err)
			ZARNIK_DEV_LOG_WARN(dev, "Failed to update pf_id in recovery file, err(%d)", err);
	}
	if (!zarnik_device_is_recovering(dev))
		return 0;
	if (is_pf(dev) && !dev->port_ctx) {
		char name[64] = {};
		err = zarnik_device_port_ib_dev_recover(dev, name);
		if (!err) {
			dev->port_ctx = zarnik_ibdev_to_ibport(dev->ctx, name);
			err = dev->port_ctx ? 0 : -EINVAL;
		}
		if (err) {
			zarnik_device_rec_uninit(dev);
			return err;
		}
	}
	uint32_t pf_num = 0;
	err = zarnik_device_sf_recover(dev, &pf_num, sf_num);
	if (err) {
		zarnik_device_rec_uninit(dev);
		return err;
	}
	return 0;
}

void setup_failed(zarnik_device *dev)
{
	zarnik_device_rec_uninit(dev);
}

void open_begin(zarnik_device *dev)
{
	if (!zarnik_device_is_recovering(dev))
		return;
	if (is_pf(dev))
		zarnik_device_devtype_recover(dev);
	int err = zarnik_device_net_dim_recover(dev);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to recover net_dim, err(%d)", err);
}

void open_restore(zarnik_device *dev)
{
	if (!zarnik_device_is_recovering(dev))
		return;
	(void)zarnik_lm_prov_state_recover(dev);
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const bool reset = a && a->vattr.reset;
	if (!a || !(a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK) || reset)
		zarnik_device_rec_cleanup(dev);
	if (zarnik_device_mac_recover(dev) == 0 && reset)
		zarnik_device_mac_del(dev);
}

void open_done(zarnik_device *dev)
{
	int err = zarnik_device_rec_update(dev);
	if (err)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to update recovery file, err(%d)", err);
}

void start_counters(zarnik_device *dev)
{
	if (!zarnik_device_is_recovering(dev))
		return;
	int err = zarnik_device_pkt_cnt_recover(dev);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to recover pkt_cnt, err(%d)", err);
	err = zarnik_device_aarfs_recover(dev);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to recover aarfs, err(%d)", err);
	pthread_mutex_lock(&dev->drop_cnt_lock);
	err = zarnik_device_drop_cnt_recover(dev);
	pthread_mutex_unlock(&dev->drop_cnt_lock);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to recover drop_cnt, err(%d)", err);
}

int start_restore(zarnik_device *dev, bool ctrl_vq)
{
	if (!zarnik_device_is_recovering(dev))
		return 0;
	int err = zarnik_device_hp_mode_recover(dev);
	if (err || !ctrl_vq)
		return err;
	/* The control queue's state, in the order its commands depend on each
	 * other (the VLAN rules take the receive mode's MAC). */
	for (auto step : {zarnik_device_rxmode_recover, zarnik_device_mq_recover, zarnik_device_transitional_recover,
			  zarnik_device_offloads_recover, zarnik_device_hash_cfg_recover, zarnik_device_vlan_recover,
			  zarnik_device_mac_table_recover}) {
		err = step(dev);
		if (err)
			return err;
	}
	return 0;
}

void remove(zarnik_device *dev)
{
	/* Without "recovery" there is no file to delete. */
	if (!dev->vuid || !zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, dev->vuid)) {
		zarnik_device_rec_close(dev);
		return;
	}
	const int err = zarnik_device_rec_uninit(dev);
	if (err)
		ZARNIK_DEV_LOG_WARN(dev, "Failed to destroy rec file, err(%d)", err);
}

constexpr zarnik_rec_hooks hooks = {
	setup,
	setup_failed,
	open_begin,
	open_restore,
	open_done,
	start_counters,
	start_restore,
	zarnik_device_rec_cleanup,
	zarnik_dc_mode_recover,
	zarnik_device_is_recovering,
	zarnik_device_rec_close,
	remove,
};

} // namespace

// Registers the table when the library is loaded. Nothing references it:
// whatever links this layer carries it (--undefined).
extern "C" __attribute__((constructor)) void zarnik_rec_hooks_offer()
{
	zarnik_rec_hooks_register(&hooks);
}
