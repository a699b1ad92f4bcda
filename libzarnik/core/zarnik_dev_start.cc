// Device start and stop: the data path of an emulated function brought up
// when the host driver sets DRIVER_OK and taken down at reset, before a
// function-level reset and at close. The data-path build itself (queues,
// receive steering on the SF), the fast receive stop before the queues are
// suspended, the steering's RQ table pointed at one RQ, and the switches of
// accelerated RFS.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <plix/plix_context.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core/zarnik_rec_hooks.h"
#include "zarnik_core/zarnik_core.h"

namespace {

constexpr unsigned F_CTRL_VQ = 17, F_ADMIN_VQ = 41;

// The status bits read under the device lock.
uint32_t status_get(zarnik_device *dev)
{
	zarnik::mutex_guard guard(&dev->lock);
	return dev->status;
}

// Waits, a pause of the reference timing apart and at most as many reads as
// a reference wait makes (zarnik_ref_timing_get()), until none of `bits`
// is set in the status: true once clear.
bool status_wait_clear(zarnik_device *dev, uint32_t bits)
{
	const zarnik_ref_timing t = zarnik_ref_timing_get();
	for (uint64_t i = 0; i <= t.wait_ms; i++) {
		if (!(status_get(dev) & bits))
			return true;
		usleep(t.pause_us);
	}
	return false;
}

// The steps of a start that its undo is keyed on.
enum StartStep {
	STEP_FEATURES = 4,
	STEP_MSIX = 5,
	STEP_DATAPATH = 6,
	STEP_DROP_CNT = 7,
	STEP_AARFS = 8,
	STEP_VQS_READY = 9,
	STEP_RESTORE = 11,
};

// The image's offered features and pair count are what a modify from
// another thread writes: read under the image's lock.
bool negotiated(const zarnik_device *dev, unsigned b)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	const uint64_t m = 1ULL << b;
	zarnik::image_guard image(dev);
	return a && (a->vattr.device_feature & m) && (a->vattr.driver_feature & m);
}

uint16_t max_queue_pairs(const zarnik_device *dev)
{
	zarnik::image_guard image(dev);
	return dev->plix.dev_attr ? dev->plix.dev_attr->max_queue_pairs : 0;
}

// The queue index of the control queue and of the admin queue, or -1 when
// not negotiated.
int ctrl_vq_index(const zarnik_device *dev)
{
	return negotiated(dev, F_CTRL_VQ) ? 2 * int(max_queue_pairs(dev)) : -1;
}

int admin_vq_index(const zarnik_device *dev)
{
	if (!negotiated(dev, F_ADMIN_VQ))
		return -1;
	return 2 * int(max_queue_pairs(dev)) + (negotiated(dev, F_CTRL_VQ) ? 1 : 0);
}

// The data-queue slots the device has: the emulated queues, never beyond
// its queue records.
int vq_slots(const zarnik_device *dev)
{
	const plix_virtio_caps *caps = dev->ctx ? dev->ctx->caps.plix_net_caps : nullptr;
	if (!dev->eth_vqs || !caps)
		return 0;
	return int(std::min<uint32_t>(caps->max_emulated_virtqs, ZARNIK_MAX_VQ_ATTRS));
}

// The first even queue index with a provider queue, or -1.
int first_rx_vq(const zarnik_device *dev)
{
	const int n = vq_slots(dev);
	for (int i = 0; i < n; i += 2)
		if (dev->eth_vqs[i].q)
			return i;
	return -1;
}

bool queue_enabled(const zarnik_device *dev, int idx)
{
	return dev->plix.vq_attr && idx < ZARNIK_MAX_VQ_ATTRS && dev->plix.vq_attr[idx].vattr.enable;
}

void link_set(zarnik_device *dev, bool up)
{
	zarnik_device_modify_fields f = {};
	f.link_up = up;
	zarnik_device_modify(dev, &f, ZARNIK_MODIFY_LINK);
}

void mac_vlan_tables_empty(zarnik_device *dev)
{
	vnet_mac_table &m = dev->mac_table;
	if (m.entries)
		memset(m.entries, 0, sizeof(*m.entries) * VNET_MAC_TABLE_SIZE);
	m.in_use = 0;
	m.first_multi = 0;
	m.multi_overflow = 0;
	m.uni_overflow = 0;
	m.table_size = VNET_MAC_TABLE_SIZE;
	vnet_vlan_table &v = dev->vlan_table;
	if (v.entries)
		memset(v.entries, 0, sizeof(*v.entries) * VNET_VLAN_TABLE_SIZE);
	v.in_use = 0;
	v.table_size = VNET_VLAN_TABLE_SIZE;
}

// Stop's teardown once the queue users have left (its steps 6 to 13).
void datapath_teardown(zarnik_device *dev)
{
	link_set(dev, false);
	/* Dirty-page logging has no provider here: nothing was started. */
	zarnik_device_aarfs_disable(dev);
	zarnik_vqs_drop_cnt_config(dev, false);
	zarnik_device_suspend_all_vqs(dev);
	zarnik_device_datapath_uninit(dev);
	zarnik_prov_dev_config_msix_uninit(dev->emu_dev_ctx.handler);
	mac_vlan_tables_empty(dev);
}

// Undoes what a start did before the step that failed, in reverse.
void start_undo(zarnik_device *dev, int failed_step)
{
	if (failed_step >= STEP_VQS_READY)
		zarnik_device_aarfs_disable(dev);
	if (failed_step >= STEP_AARFS) {
		zarnik_vqs_drop_cnt_config(dev, false);
		zarnik_prov_emu_ha_global_res_cleanup(dev);
	}
	if (failed_step >= STEP_DROP_CNT)
		zarnik_device_datapath_uninit(dev);
	if (failed_step >= STEP_DATAPATH)
		zarnik_prov_dev_config_msix_uninit(dev->emu_dev_ctx.handler);
}

// Start's steps 3 to 11: 0, or the failing step's error after its undo.
int start_steps(zarnik_device *dev)
{
	dev->vq_pair_n = 1;
	int err = zarnik_prov_dev_features_update(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to update features, err(%d)", err);
		return err;
	}
	err = zarnik_prov_dev_config_msix_init(dev, dev->sf_ctx, &dev->plix, &dev->emu_dev_ctx);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init msix, err(%d)", err);
		return err;
	}
	err = zarnik_device_datapath_init(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create device resources, err(%d)", err);
		start_undo(dev, STEP_DATAPATH);
		return err;
	}
	err = zarnik_vqs_drop_cnt_config(dev, dev->drop_cnt_enabled);
	if (err && err != -EOPNOTSUPP) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to config drop counters, err(%d)", err);
		start_undo(dev, STEP_DROP_CNT);
		return err;
	}
	/* A recovering device's counters and accelerated RFS, as recorded. */
	zarnik_rec_hooks_get()->start_counters(dev);
	if (dev->aarfs_enabled && !zarnik_rec_hooks_get()->is_recovering(dev)) {
		err = zarnik_device_aarfs_config(dev, true);
		if (err && err != -EOPNOTSUPP) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to config aarfs, err(%d)", err);
			start_undo(dev, STEP_AARFS);
			return err;
		}
	}
	if (!dev->num_eth_queues) {
		/* No data queue: nothing to make ready (the queue modify would
		 * refuse the device with -11). */
		ZARNIK_DEV_LOG_DBG(dev, "No data VQs to move to ready");
	} else if (zarnik_lm_prov_is_dev_active(dev)) {
		err = zarnik_vqs_modify(dev, VQ_READY);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed modify VQs to ready, err(%d)", err);
			start_undo(dev, STEP_VQS_READY);
			return err;
		}
	} else {
		ZARNIK_DEV_LOG_DBG(dev, "Device is not active to move VQs to ready");
	}
	zarnik_prov_emu_ha_global_res_cleanup(dev);
	/* The recorded hot-plug mode and, with a control queue, the receive
	 * state the driver had set. */
	err = zarnik_rec_hooks_get()->start_restore(dev, negotiated(dev, F_CTRL_VQ));
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to recover device state, err(%d)", err);
		start_undo(dev, STEP_RESTORE);
		return err;
	}
	return 0;
}

} // namespace

extern "C" bool zarnik_device_datapath_held(struct zarnik_device *dev)
{
	zarnik::mutex_guard guard(&dev->lock);
	return dev->datapath_held;
}

extern "C" int zarnik_device_datapath_release(struct zarnik_device *dev)
{
	if (!zarnik_device_datapath_held(dev))
		return 0;
	if (zarnik_vq_wait_for_completion(dev)) {
		ZARNIK_DEV_LOG_ERR(dev, "Can't release data path, queues still in use");
		return -ETIMEDOUT;
	}
	datapath_teardown(dev);
	zarnik::mutex_guard guard(&dev->lock);
	dev->datapath_held = false;
	return 0;
}

extern "C" int zarnik_device_starting_set(struct zarnik_device *dev)
{
	{
		zarnik::mutex_guard guard(&dev->lock);
		if (dev->status & (ZARNIK_DEV_STOPPING | ZARNIK_DEV_CLOSING)) {
			ZARNIK_DEV_LOG_WARN(dev, "Cannot start device during stop/close");
			return -EBUSY;
		}
		if (dev->status & ZARNIK_DEV_STARTING) {
			ZARNIK_DEV_LOG_WARN(dev, "Device is already starting");
			return -EBUSY;
		}
		dev->status |= ZARNIK_DEV_STARTING;
	}
	int err = zarnik_shut_wait_for_completion(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Timeout waiting for shut_ref, err(%d)", err);
		zarnik::mutex_guard guard(&dev->lock);
		dev->status &= ~uint32_t(ZARNIK_DEV_STARTING);
	}
	return err;
}

extern "C" int zarnik_device_start(void *cb_ctx)
{
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	int err = zarnik_device_starting_set(dev);
	if (err)
		return err;
	/* A data path that an earlier stop had to leave built goes first: a
	 * second one is never built over it. */
	err = zarnik_device_datapath_release(dev);
	if (!err)
		err = start_steps(dev);
	if (err) {
		zarnik::mutex_guard guard(&dev->lock);
		dev->status &= ~uint32_t(ZARNIK_DEV_STARTING);
		return err;
	}
	link_set(dev, true);
	{
		zarnik::mutex_guard guard(&dev->lock);
		if (__atomic_load_n(&dev->vq_ref.refcount, __ATOMIC_SEQ_CST))
			ZARNIK_DEV_LOG_WARN(dev, "VQ refcount is not zero before start");
		dev->status = (dev->status & ~uint32_t(ZARNIK_DEV_STARTING)) | ZARNIK_DEV_STARTED;
	}
	/* Dirty-page logging is restored here when recovering: not recorded yet. */
	ZARNIK_DEV_LOG_INFO(dev, "device started");
	return 0;
}

extern "C" int zarnik_device_stop(void *cb_ctx)
{
	auto *dev = static_cast<zarnik_device *>(cb_ctx);
	if (status_get(dev) & ZARNIK_DEV_STOPPING) {
		if (status_wait_clear(dev, ZARNIK_DEV_STOPPING))
			return 0;
		ZARNIK_DEV_LOG_WARN(dev, "Failed to wait for stop to complete");
		return -ETIMEDOUT;
	}
	if (status_get(dev) & ZARNIK_DEV_STARTING) {
		ZARNIK_DEV_LOG_WARN(dev, "Device is starting, waiting before stop...");
		if (!status_wait_clear(dev, ZARNIK_DEV_STARTING)) {
			ZARNIK_DEV_LOG_WARN(dev, "Timeout waiting for start to complete");
			return -ETIMEDOUT;
		}
	}
	{
		zarnik::mutex_guard guard(&dev->lock);
		if (!(dev->status & ZARNIK_DEV_STARTED))
			return 0;
		dev->status = (dev->status & ~uint32_t(ZARNIK_DEV_STARTED)) | ZARNIK_DEV_STOPPING;
	}
	int ret = 0;
	if (zarnik_vq_wait_for_completion(dev)) {
		ZARNIK_DEV_LOG_ERR(dev, "Can't stop device, timeout");
		ret = -ETIMEDOUT;
	} else {
		datapath_teardown(dev);
		/* A driver reset: what the driver had set is not restored. */
		const plix_virtio_net_device_attr *regs = dev->plix.dev_attr;
		if (regs && (!(regs->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK) || regs->vattr.reset))
			zarnik_rec_hooks_get()->cleanup(dev);
		ZARNIK_DEV_LOG_INFO(dev, "device stopped");
	}
	zarnik::mutex_guard guard(&dev->lock);
	/* Queue users still inside: the data path stays built, and marked so,
	 * until a start or the close can take it down. */
	if (ret)
		dev->datapath_held = true;
	dev->status &= ~uint32_t(ZARNIK_DEV_STOPPING);
	return ret;
}

extern "C" int zarnik_device_datapath_init(struct zarnik_device *dev)
{
	vnet_mac_table_entry &mac = dev->mac;
	if (vnet_flow_ctrl_ether_addr_is_zero(mac.addr)) {
		uint64_t m = 0;
		if (dev->plix.dev_attr) {
			zarnik::image_guard image(dev);
			m = dev->plix.dev_attr->mac;
		}
		for (int i = 0; i < 6; i++)
			mac.addr[i] = uint8_t(m >> (8 * (5 - i)));
	} else {
		char s[32];
		ZARNIK_DEV_LOG_INFO(dev, "Use MAC from rec file, MAC: %s", zarnik_array_mac_str_get(mac.addr, s, sizeof(s)));
	}
	int err = zarnik_health_dev_register(dev, dev->ctx ? dev->ctx->emu_mgr.ibv_pd : nullptr);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to register device health, err(%d)", err);
		return err;
	}
	err = zarnik_vqs_create(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create VQs, err(%d)", err);
		zarnik_health_dev_unregister(dev);
		return err;
	}
	if (!dev->num_eth_queues)
		return 0;

	vnet_flow_ctrl_config cfg;
	vnet_flow_ctrl_config_default(&cfg);
	std::unique_ptr<uint32_t, decltype(&free)> rqs(nullptr, free);
	int cqn = 0;
	const int first = first_rx_vq(dev);
	if (first < 0) {
		ZARNIK_DEV_LOG_ERR(dev, "No eth RQ VQ found while num_eth_queues=%u", dev->num_eth_queues);
		err = -EINVAL;
		goto fail;
	}
	err = zarnik_prov_vq_rq_cqn_get(dev->eth_vqs[first].q, &cqn);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to get cqn, err(%d)", err);
		goto fail;
	}
	zarnik_prov_emu_ha_legacy_info_cleanup(dev);
	{
		const uint16_t room = uint16_t(dev->num_eth_queues / 2);
		rqs.reset(static_cast<uint32_t *>(calloc(std::max<uint16_t>(room, 1), sizeof(uint32_t))));
		if (!rqs) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to allocate RQ list");
			err = -ENOMEM;
			goto fail;
		}
		const int ctrl = ctrl_vq_index(dev), admin = admin_vq_index(dev);
		const int end = std::min<int>(dev->num_eth_queues, vq_slots(dev));
		uint16_t n = 0;
		for (int i = 0; i < end; i++) {
			if (i == ctrl || i == admin) {
				ZARNIK_DEV_LOG_DBG(dev, "Skipping control/admin VQ at index %d", i);
				continue;
			}
			if (i % 2 || !queue_enabled(dev, i))
				continue;
			if (!dev->eth_vqs[i].q) {
				ZARNIK_DEV_LOG_DBG(dev, "Skipping disabled VQ at index %d", i);
				continue;
			}
			zarnik_prov_rq rq{};
			err = zarnik_prov_vq_rq_query(dev->eth_vqs[i].q, &rq);
			if (err) {
				ZARNIK_DEV_LOG_ERR(dev, "Failed to get RQ number for RX queue %d", i);
				goto fail;
			}
			if (n < room)
				rqs.get()[n++] = uint32_t(rq.num);
		}
		err = vnet_flow_ctrl_config_create_default_with_rss(&cfg, rqs.get(), n);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to create RSS configuration, err %d", err);
			goto fail;
		}
	}
	{
		zarnik_prov_rq type{};
		err = zarnik_prov_vq_rq_query(nullptr, &type);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to query RQ type, err(%d)", err);
			goto fail;
		}
		cfg.rx_mode = dev->rx_mode;
		cfg.enable_aarfs = dev->aarfs_enabled;
		cfg.cqn = cqn;
		cfg.mac_table = &dev->mac_table;
		cfg.mac = &dev->mac;
		cfg.rq_type = uint8_t(type.type);
	}
	ZARNIK_DEV_LOG_INFO(dev, "FLOW_CTRL: Providing MAC table %p and MAC entry %p to flow control",
			    static_cast<void *>(cfg.mac_table), static_cast<void *>(cfg.mac));
	err = vnet_flow_ctrl_init(dev->sf_ctx, &cfg, &dev->flow_ctrl_ctx);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to initialize flow control, err %d", err);
		dev->flow_ctrl_ctx = nullptr;
		goto fail;
	}
	ZARNIK_DEV_LOG_INFO(dev, "FLOW_CTRL: Flow control initialized successfully");
	err = zarnik_prov_emu_ha_vq_info_save(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save vq info, err(%d)", err);
		vnet_flow_ctrl_cleanup(dev->flow_ctrl_ctx);
		dev->flow_ctrl_ctx = nullptr;
		goto fail;
	}
	vnet_flow_ctrl_config_destroy(&cfg);
	return 0;

fail:
	vnet_flow_ctrl_config_destroy(&cfg);
	zarnik_vqs_destroy(dev);
	zarnik_health_dev_unregister(dev);
	return err;
}

extern "C" void zarnik_device_datapath_uninit(struct zarnik_device *dev)
{
	if (dev->num_eth_queues)
		zarnik_prov_emu_ha_vq_info_del(dev);
	if (dev->flow_ctrl_ctx) {
		vnet_flow_ctrl_cleanup(dev->flow_ctrl_ctx);
		dev->flow_ctrl_ctx = nullptr;
	}
	zarnik_vqs_destroy(dev);
	zarnik_health_dev_unregister(dev);
}

extern "C" int zarnik_device_notify_flow_ctrl_queue_change_same_rqn(struct zarnik_device *dev, uint8_t n_mq,
								     uint32_t rqn)
{
	(void)n_mq;
	if (!dev->flow_ctrl_ctx)
		return 0;
	zarnik_prov_rq type{};
	int err = zarnik_prov_vq_rq_query(nullptr, &type);
	if (err)
		return err;
	return vnet_flow_ctrl_notify_queue_change(dev->flow_ctrl_ctx, &rqn, 1, uint8_t(type.type));
}

extern "C" int zarnik_device_suspend_all_vqs(struct zarnik_device *dev)
{
	const int first = dev->num_eth_queues ? first_rx_vq(dev) : -1;
	if (first >= 0) {
		if (dev->aarfs_enabled && dev->flow_ctrl_ctx) {
			int err = vnet_flow_ctrl_aarfs_flows_cleanup(dev->flow_ctrl_ctx);
			if (err)
				ZARNIK_DEV_LOG_WARN(dev, "Failed to cleanup aarfs flows, err(%d)", err);
		}
		uint32_t rqn = 0;
		int err = zarnik_prov_vq_rq_set_err(dev->eth_vqs[first].q, &rqn);
		if (err && err != -EOPNOTSUPP)
			ZARNIK_DEV_LOG_ERR(dev, "Failed to set RQ to error state, err(%d)", err);
		if (!err && dev->flow_ctrl_ctx) {
			err = zarnik_device_notify_flow_ctrl_queue_change_same_rqn(dev, dev->vq_pair_n, rqn);
			if (err)
				ZARNIK_DEV_LOG_ERR(dev, "Failed to notify flow control, err(%d)", err);
		}
	}
	return zarnik_vqs_modify(dev, VQ_SUSPEND);
}

extern "C" int zarnik_device_aarfs_config(struct zarnik_device *dev, bool enable)
{
	if (dev->type == VNET_DEV_TYPE_VF) {
		ZARNIK_DEV_LOG_WARN(dev, "aarfs is only supported on PF");
		return -EOPNOTSUPP;
	}
	const int err = zarnik_prov_aarfs_config(dev, enable);
	if (err && err != -EOPNOTSUPP)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to modify aarfs for dev (%s), err(%d)", dev->vuid ? dev->vuid : "",
				   err);
	return err;
}

extern "C" int zarnik_device_aarfs_enable(struct zarnik_device *dev)
{
	return dev->aarfs_enabled ? zarnik_device_aarfs_config(dev, true) : 0;
}

extern "C" int zarnik_device_aarfs_disable(struct zarnik_device *dev)
{
	return dev->aarfs_enabled ? zarnik_device_aarfs_config(dev, false) : 0;
}
