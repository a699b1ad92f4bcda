// The controller context: its ordered start and the undo of every step, the
// load and unload of the PFs through the device-loading profile, the
// shutdown flag, the ordered destroy and the provider-wide switches.
#include "zarnik_core/zarnik_ctx.h"

#include <infiniband/verbs.h>
#include <semaphore.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <kvstore/zarnik_sysfs.h>
#include <plix/plix_context.h>
#include <plix/plix_pci.h>
#include <vnet_devx_cmds/vnet_devx_cmds.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <vnet_sf_mgmt/vnet_sf_pipeline.h>
#include <vnet_sf_mgmt/vnet_sf_pool.h>
#include <vnet_sf_mgmt/vnet_sf_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik/zarnik_utils.h>

#include "zarnik_core_internal.h"

// Indexed by port slot: 0 and 1 are the two single ports, 2 is the LAG device. names_fill rewrites
// the table at each start, and an empty name marks a slot that the start does not use.
char ib_dev_names[ZARNIK_MAX_PORTS][ZARNIK_IB_DEV_NAME_MAX];
const char default_ib_dev_names[ZARNIK_MAX_PORTS][ZARNIK_IB_DEV_NAME_MAX] = {"qor5_0", "qor5_1", "qor5_bond_0"};

// pfs_unload_from and zarnik_load call pf_load, pf_unload and vfs_unload through this table
// without a null check, so those slots must stay filled.
const struct zarnik_profile main_profile = {
	.name = "main_profile",
	.pf_load = zarnik_device_pf_load,
	.pf_load_prep = nullptr,
	.pf_unload = zarnik_device_pf_unload,
	.vf_load_prep = nullptr,
	.vf_load = nullptr,
	.vfs_load = zarnik_device_vfs_load,
	.vfs_unload = zarnik_device_vfs_unload,
};

namespace {

using namespace zarnik::core;


// The context with the records it holds by pointer, in one zeroed
// allocation; the context comes first, so its address frees the whole.
struct ctx_storage {
	zarnik_context ctx;
	vnet_uevent_ctx uevent;
	zarnik_upd_ctx upd;
};

// The start's steps that have an undo, in start order.
enum class done : int {
	// undo() compares these values by order, so an enumerator must stand at the place where its
	// step runs in zarnik_init. Put in the wrong place, it would make a failed start release
	// something not yet made, or leave something behind.
	none,
	lm_prov,     /* 4 */
	context,     /* 6 */
	ib_devices, /* 8 */
	ha,          /* 11 */
	upd,         /* 12 */
	ports,       /* 15 */
	uevent,      /* 17 */
	plix,        /* 18 */
	ha_mgr,      /* 19 */
	pd,          /* 20 */
	prov,        /* 21 */
	devlist,     /* 25 */
	open_queues, /* 26 */
	threads,     /* 27 */
	port_events, /* 28 */
	ht_lock,     /* 29 */
	cq_dim,      /* 30 */
	lm_init,     /* 31 */
	health,      /* 32 */
};

// Prepares one open queue: an empty list, the mutex and condition for it, and the separate session
// lock. zarnik_init does this before it starts the device threads.
void fifo_init(zarnik_dev_wq_params *q)
{
	TAILQ_INIT(&q->fifo.fifo_head);
	pthread_mutex_init(&q->fifo.fifo_mutex, nullptr);
	pthread_cond_init(&q->fifo.cond, nullptr);
	pthread_mutex_init(&q->session_lock, nullptr);
}

// Destroying a mutex or condition variable that a thread still uses is undefined, so both undo()
// and zarnik_destroy end the device threads before they call this.
void fifo_destroy(zarnik_dev_wq_params *q)
{
	pthread_mutex_destroy(&q->session_lock);
	pthread_cond_destroy(&q->fifo.cond);
	pthread_mutex_destroy(&q->fifo.fifo_mutex);
}

// Runs the undo actions of every step up to `last`, latest first.
void undo(zarnik_context *ctx, done last)
{
	// True when the start got at least as far as `step`. With last = done::pd, for example, the
	// blocks for health down to prov are skipped, and the PD, the manager record, the plix context
	// and everything older are released.
	auto at = [last](done step) { return last >= step; };
	if (at(done::health))
		zarnik_health_uninit(ctx->health_ctx);
	if (at(done::lm_init))
		zarnik_lm_prov_uninit(ctx);
	if (at(done::cq_dim))
		zarnik_prov_cq_dim_destroy(ctx->prov_ctx.handler);
	if (at(done::ht_lock))
		pthread_mutex_destroy(&ctx->ht_lock);
	if (at(done::port_events))
		ports_unregister(ctx);
	if (at(done::threads))
		zarnik_device_threads_destroy(ctx);
	// The threads are gone by now, so nothing waits on the queues any more.
	if (at(done::open_queues)) {
		fifo_destroy(&ctx->vf_open_wq_params);
		fifo_destroy(&ctx->pf_open_wq_params);
	}
	if (at(done::devlist)) {
		free(ctx->dev_list);
		ctx->dev_list = nullptr;
	}
	if (at(done::prov))
		zarnik_prov_uninit(ctx->prov_ctx.handler);
	// The PD was allocated on the plix context's verbs context, so it has to go before plix_close
	// below.
	if (at(done::pd))
		ibv_dealloc_pd(ctx->emu_mgr.ibv_pd);
	/* The provider information may have gone to the HA daemon: a record
	 * left without the manager's would misplace the next start's slots. */
	if (at(done::prov))
		zarnik_prov_emu_ha_dev_provider_info_del(&ctx->ha_ctx);
	if (at(done::ha_mgr))
		zarnik_prov_emu_ha_mgr_info_del(&ctx->ha_ctx);
	if (at(done::plix))
		plix_close(ctx->emu_mgr.sctx);
	if (at(done::uevent))
		vnet_sf_uevent_monitor_thread_destroy(ctx->uevent_ctx);
	if (at(done::ports))
		ports_destroy(ctx);
	if (at(done::upd))
		zarnik_upd_uninit(ctx->update_ctx);
	if (at(done::ha))
		zarnik_prov_emu_ha_uninit(&ctx->ha_ctx);
	// The device pointers found at the start belong to this list, so it outlives the steps that
	// were given them.
	if (at(done::ib_devices))
		ibv_free_device_list(ctx->ibv_devs.list);
	// This releases the uevent and update records too, as they share the allocation. Every block
	// above reads ctx and so must come earlier; the provider unload below takes no context and can
	// follow.
	if (at(done::context))
		free(ctx);
	if (at(done::lm_prov))
		zarnik_lm_prov_unload();
}

// Fills the slots this start uses and leaves the others empty. A LAG start with an empty
// ib_dev_lag gives slot 2 the name "qor5_bond_0" and slots 0 and 1 empty names; a single_port
// start fills just slot 0.
void names_fill(const zarnik_init_attr *attr)
{
	memset(ib_dev_names, 0, sizeof(ib_dev_names));
	auto set = [](int slot, const char *name) {
		const char *src = name[0] ? name : default_ib_dev_names[slot];
		// A name longer than the slot is cut short but stays terminated.
		snprintf(ib_dev_names[slot], ZARNIK_IB_DEV_NAME_MAX, "%s", src);
	};
	if (attr->is_lag) {
		set(2, attr->ib_dev_lag);
		return;
	}
	set(0, attr->ib_dev_p0);
	if (!attr->single_port)
		set(1, attr->ib_dev_p1);
}

// The CPU counts must be read first, because both defaults are computed from available_cpus when
// the attribute is 0.
void workers_set(zarnik_context *ctx, const zarnik_init_attr *attr)
{
	zarnik_cpus_count(&ctx->available_cpus, &ctx->total_system_cpus);
	ctx->eth_vq_workers = zarnik_eth_vq_workers_default(attr->eth_vq_workers, ctx->available_cpus);
	ctx->admin_cmd_workers = zarnik_admin_cmd_workers_default(attr->admin_cmd_workers, ctx->available_cpus);
	ZARNIK_LOG_INFO("Worker thread configuration: eth_vq_workers=%d, admin_cmd_workers=%d "
			"(available_cpus=%d, total_system_cpus=%d)",
			int(ctx->eth_vq_workers), int(ctx->admin_cmd_workers), int(ctx->available_cpus),
			int(ctx->total_system_cpus));
}

// Collects what the provider needs from the emulation manager and the caller's attributes. The
// manager's verbs context, PD and vhca id must be set already, so zarnik_init calls this after the
// PD step.
void prov_attr_fill(const zarnik_context *ctx, const zarnik_init_attr *attr, zarnik_prov_init_attr *pa)
{
	*pa = {};
	pa->emu_mgr_ibv_ctx = ctx->emu_mgr.ibv_ctx;
	pa->emu_mgr_ibv_pd = ctx->emu_mgr.ibv_pd;
	pa->emu_mgr_vhca_id = ctx->emu_mgr.vhca_id;
	pa->zarnik_xka_core_start = attr->zarnik_xka_core_start;
	pa->zarnik_xka_core_end = attr->zarnik_xka_core_end;
	snprintf(pa->xka_partition_config_file_path, sizeof(pa->xka_partition_config_file_path), "%s",
		 attr->xka_partition_config_file_path);
	snprintf(pa->xka_partition_shm_name, sizeof(pa->xka_partition_shm_name), "%s", attr->xka_partition_shm_name);
	// The count is a signed int in the plix context: a negative one becomes 0 and one above 65535
	// becomes 65535, where a plain cast would wrap.
	pa->max_pfs = uint16_t(std::clamp(ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs, 0, int(UINT16_MAX)));
	pa->isolate_vl_tc = attr->isolate_vl_tc;
	pa->tx_sched = attr->tx_sched;
}

// Combines what the card and the provider offer. It needs the plix context open and prov_caps
// queried, and it changes the plix context's own capability record, not a copy.
void caps_derive(zarnik_context *ctx)
{
	plix_context *sctx = ctx->emu_mgr.sctx;
	plix_virtio_caps *net = &sctx->virtio_net_caps;
	// Must precede zarnik_prov_feature_cap_get below, which reaches this same record through
	// caps.plix_net_caps.
	if (ctx->prov_caps.packed_vq)
		net->supported_types |= PLIX_VIRTQ_TYPE_PACKED;
	ctx->caps.vf_dynamic_msix_supported = net->max_num_vf_dynamic_msix != 0;
	ctx->caps.vf_dynamic_db_supported = net->dynamic_vf_db_control;
	// Missing hotplug support is no error: it is logged and the start goes on with the
	// preconfigured devices.
	if (!sctx->hotplug_supported || !(sctx->hotplug.supported_types & PLIX_VIRTIO_NET) ||
	    !sctx->hotplug.max_devices)
		ZARNIK_LOG_INFO("%s doesn't support hotplug, hotplug cap: %d, hotplug net cap: %d, "
				"hotplug max dev: %d. Scanning preconfigured device",
				ibv_get_device_name(ctx->emu_mgr.ibv_dev), int(sctx->hotplug_supported),
				int(sctx->hotplug.supported_types & PLIX_VIRTIO_NET), int(sctx->hotplug.max_devices));
	// A pointer into the plix context, so it is valid only until plix_close.
	ctx->caps.plix_net_caps = net;
	ctx->max_features = zarnik_prov_feature_cap_get(&ctx->caps, &ctx->prov_caps);
}

// Copies the caller's settings into the context and marks the port of the static PF. It
// dereferences the plix context and the port contexts, so it runs after both plix_open and
// ports_create.
void context_fill(zarnik_context *ctx, const zarnik_init_attr *attr, zarnik_device_handler_cb_t handler,
		  ibv_device *emu_dev, ibv_device *static_pf_dev, zarnik_device *dev_list)
{
	ctx->emu_mgr.sctx->virtio_net_pfs.pf_mac = attr->cfg_profile.pf_mac_base;
	ctx->emu_mgr.ibv_dev = emu_dev;
	ctx->emu_mgr.ibv_ctx = ctx->emu_mgr.sctx->context;
	ctx->ib_dev = static_pf_dev;
	const char *static_name = ibv_get_device_name(static_pf_dev);
	// With single_port just slot 0 can hold a port context; otherwise slot 2 is looked at as well,
	// for LAG.
	const int slots = attr->single_port ? 1 : ZARNIK_MAX_PORTS;
	for (int j = 0; j < slots; j++) {
		vnet_port_ctx *port = ctx->port_ctx[j];
		// A slot whose RDMA device does not exist has no port context. The others are matched to
		// the static PF by device name.
		if (port)
			port->is_static_pf_port = strcmp(ibv_get_device_name(port->dev), static_name) == 0;
	}
	ctx->dev_list = dev_list;
	ctx->caps.sf_pool_percent = attr->sf_pool_percent;
	ctx->caps.sf_pool_force_destroy = attr->sf_pool_force_destroy;
	ctx->caps.dma_q_mode = attr->dma_q_mode;
	ctx->caps.vspec_admin_lm_en = attr->vspec_admin_lm_en;
	ctx->caps.vspec_admin_legacy_en = attr->vspec_admin_legacy_en;
	ctx->handler = handler;
	ctx->force_ab_hotplug_default = attr->force_ab_hotplug_default;
}

// A negative count is taken as 0, so loops over the PFs do nothing.
int max_pfs(const zarnik_context *ctx)
{
	return std::max(ctx->emu_mgr.sctx->virtio_net_pfs.max_pfs, 0);
}

// The VFs and then the PF of every loaded record from `from` down to 0.
void pfs_unload_from(zarnik_context *ctx, int from)
{
	// With `from` at -1, as when PF 0 fails to load or there are no PFs, the loop does not run.
	for (int i = from; i >= 0; i--) {
		zarnik_device *dev = &ctx->dev_list[i];
		// Records start zeroed and zarnik_load sets the pci pointer just before pf_load, so a null
		// one means that no PF was ever loaded in this slot.
		if (!dev->plix.pci)
			continue;
		ctx->profile->vfs_unload(dev);
		ctx->profile->pf_unload(dev);
	}
}

} // namespace

// Runs the start in a fixed order. Each step that needs an undo raises `last` only once it has
// succeeded; a later failure jumps to `fail`, where undo() releases everything up to `last`.
// Returns the context with *err_out at 0, or null with the error in *err_out.
extern "C" struct zarnik_context *zarnik_init(struct zarnik_init_attr *attr, zarnik_device_handler_cb_t handler,
					      int mode, int *err_out)
{
	// The variables used across steps are declared up here because C++ does not let a goto jump
	// past an initialised declaration into its scope. A new local between the steps needs a block
	// of its own, as emu_name has.
	zarnik_context *ctx = nullptr;
	done last = done::none;
	int err = 0;
	timeval start_time = {};
	enum zarnik_provider prov = PROV_OQA;
	ibv_device *emu_dev = nullptr, *static_pf_dev = nullptr;
	zarnik_device *dev_list = nullptr;
	ctx_storage *storage = nullptr;
	zarnik_prov_init_attr prov_attr;
	zarnik_lm_prov_init_attr lm_attr = {};

	// Read before the providers load, so that the time given to zarnik_upd_init includes their
	// loading. In other modes it stays zero.
	if (mode == ZARNIK_MODE_UPD)
		gettimeofday(&start_time, nullptr);

	/* Steps 2 to 5 have nothing to undo. */
	err = zarnik_providers_load_from_config(&prov);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load a valid provider");
		*err_out = err;
		return nullptr;
	}
	err = vnet_sf_prov_load(attr->sf_provider);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load SF provider");
		*err_out = err;
		return nullptr;
	}
	err = zarnik_lm_prov_load(attr->lm_provider);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load lm provider");
		*err_out = err;
		return nullptr;
	}
	err = zarnik_ha_prov_load(prov, attr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load ha provider");
		*err_out = err;
		return nullptr;
	}
	last = done::lm_prov;

	storage = static_cast<ctx_storage *>(zarnik_core_calloc(1, sizeof(ctx_storage)));
	if (!storage) {
		err = -ENOMEM;
		ZARNIK_LOG_ERR("Failed to allocate memory for zarnik ctx, errno(%s)", strerror(errno));
		goto fail;
	}
	ctx = &storage->ctx;
	ctx->uevent_ctx = &storage->uevent;
	ctx->update_ctx = &storage->upd;
	// Zeroed storage would leave 0 here, which is a valid descriptor; -1 marks the epoll sets as
	// not open.
	ctx->dev_ev_ctx.epfd = ctx->ctrl_vq_ev_ctx.epfd = ctx->admin_vq_ev_ctx.epfd = -1;
	last = done::context;

	names_fill(attr);

	ctx->ibv_devs.list = ibv_get_device_list(&ctx->ibv_devs.count);
	if (!ctx->ibv_devs.list) {
		err = -ENODEV;
		ZARNIK_LOG_ERR("Failed to get IB device list");
		goto fail;
	}
	last = done::ib_devices;

	{
		// Relies on names_fill having run: the manager is the LAG device in slot 2, or else the
		// first port in slot 0.
		const char *emu_name = ib_dev_names[attr->is_lag ? 2 : 0];
		emu_dev = zarnik_get_ib_dev(emu_name, &ctx->ibv_devs);
		if (!emu_dev) {
			err = -ENODEV;
			ZARNIK_LOG_ERR("No emulation manager device(%s) found", emu_name);
			goto fail;
		}
		/* Named in the log lines of the steps before the context is filled. */
		ctx->emu_mgr.ibv_dev = emu_dev;
	}
	// Unlike the port names, this one has no default: the name must match an existing device.
	static_pf_dev = zarnik_get_ib_dev(attr->ib_dev_name, &ctx->ibv_devs);
	if (!static_pf_dev) {
		err = -ENODEV;
		ZARNIK_LOG_ERR("No IB device(%s) found", attr->ib_dev_name);
		goto fail;
	}

	err = zarnik_prov_emu_ha_init(&ctx->ha_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init HA, err(%d)", err);
		goto fail;
	}
	last = done::ha;

	err = zarnik_upd_init(ctx->update_ctx, mode, start_time);
	if (err) {
		ZARNIK_LOG_ERR("Failed to initialize update, err(%d)", err);
		goto fail;
	}
	last = done::upd;

	workers_set(ctx, attr);

	ctx->profile = &main_profile;
	/* A rewrite killed before its rename left a temporary beside the record. */
	zarnik_sysfs_tmp_files_remove(SYSFS_TYPE_REC_DEV);
	// A recovering start keeps the device records of the previous run. Any other start purges them
	// here, before a device is loaded, so that no old state is picked up.
	if (attr->recovery)
		ctx->caps.recovery = true;
	else
		zarnik_sysfs_files_purge(SYSFS_TYPE_REC_DEV);

	err = ports_create(ctx, attr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init IB ports, err(%d)", err);
		goto fail;
	}
	last = done::ports;

	if (ibv_fork_init()) {
		// The fallback keeps a failure from being reported as 0 when errno was not set; the steps
		// below that read errno do the same.
		err = errno ? -errno : -EINVAL;
		ZARNIK_LOG_ERR("Failed to init fork, errno(%s)", strerror(-err));
		goto fail;
	}

	// The monitor gets the whole port array, empty slots included, so ports_create has to come
	// first, and the monitor thread has to end before ports_destroy.
	ctx->uevent_ctx->port_ctx = ctx->port_ctx;
	ctx->uevent_ctx->num_ports = ZARNIK_MAX_PORTS;
	err = vnet_sf_uevent_monitor_thread_init(ctx->uevent_ctx);
	if (err) {
		// Brings both sign conventions to a negative errno: 12 and -12 both become -12.
		err = -std::abs(err);
		ZARNIK_LOG_ERR("Failed to init uevent monitor thread, err(%d)", err);
		goto fail;
	}
	last = done::uevent;

	ctx->emu_mgr.sctx = plix_open(emu_dev);
	if (!ctx->emu_mgr.sctx) {
		err = errno ? -errno : -ENODEV;
		ZARNIK_LOG_ERR("Can't open plix dev at %s, errno(%s)", ibv_get_device_name(emu_dev), strerror(-err));
		goto fail;
	}
	last = done::plix;

	err = zarnik_prov_emu_ha_mgr_info_save(ctx, ctx->emu_mgr.sctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to store mgr info, err(%d)", err);
		goto fail;
	}
	last = done::ha_mgr;

	ctx->emu_mgr.ibv_pd = ibv_alloc_pd(ctx->emu_mgr.sctx->context);
	if (!ctx->emu_mgr.ibv_pd) {
		err = errno ? -errno : -ENOMEM;
		ZARNIK_LOG_ERR("Failed to create pd, errno(%s)", strerror(-err));
		goto fail;
	}
	// prov_attr_fill reads this and the vhca id just below, so both are set here, ahead of
	// context_fill.
	ctx->emu_mgr.ibv_ctx = ctx->emu_mgr.sctx->context;
	ctx->emu_mgr.vhca_id = vnet_devx_get_dev_vhca_id(ctx->emu_mgr.sctx->context);
	last = done::pd;

	prov_attr_fill(ctx, attr, &prov_attr);
	err = zarnik_prov_init(&prov_attr, &ctx->prov_ctx.handler);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init provider, err(%d)", err);
		goto fail;
	}
	last = done::prov;

	// A failure here is only logged and the start goes on; the next step overwrites err.
	err = zarnik_prov_emu_ha_dev_provider_info_save(ctx);
	if (err)
		ZARNIK_LOG_ERR("Failed to save provider info, ret(%d)", err);

	err = zarnik_prov_caps_query(ctx->emu_mgr.sctx, &ctx->prov_caps);
	if (err) {
		ZARNIK_LOG_ERR("Failed to query caps, err(%d)", err);
		goto fail;
	}

	caps_derive(ctx);

	// At least one record is allocated even with no PFs, so null means out of memory and nothing
	// else.
	dev_list = zarnik::core::device_records_alloc(size_t(std::max(max_pfs(ctx), 1)));
	if (!dev_list) {
		err = -ENOMEM;
		ZARNIK_LOG_ERR("Failed to allocate memory for devlist, errno(%s)", strerror(errno));
		goto fail;
	}
	// Stored at once, because undo() frees the list through the context and a failure may come
	// before context_fill.
	ctx->dev_list = dev_list;
	last = done::devlist;

	// The device threads start in the next step, so their open queues must be usable first.
	fifo_init(&ctx->pf_open_wq_params);
	fifo_init(&ctx->vf_open_wq_params);
	last = done::open_queues;

	err = zarnik_device_threads_init(ctx);
	if (err) {
		err = -std::abs(err);
		ZARNIK_LOG_ERR("Failed to init threads, err(%d)", err);
		goto fail;
	}
	last = done::threads;

	err = ports_register(ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to register ISR, err(%d)", err);
		goto fail;
	}
	last = done::port_events;

	context_fill(ctx, attr, handler, emu_dev, static_pf_dev, dev_list);
	err = pthread_mutex_init(&ctx->ht_lock, nullptr);
	if (err) {
		// pthread functions return a positive error number, while the start reports negative ones.
		err = -err;
		ZARNIK_LOG_ERR("Failed to init mutex, err(%d)", err);
		goto fail;
	}
	last = done::ht_lock;

	err = zarnik_prov_cq_dim_init(ctx, ctx->prov_ctx.handler);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init cq dim resources, err(%d)", err);
		goto fail;
	}
	last = done::cq_dim;

	err = zarnik_lm_prov_init(ctx, &lm_attr);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init lm provider, err(%d)", err);
		goto fail;
	}
	last = done::lm_init;

	err = zarnik_health_init(&ctx->health_ctx);
	if (err) {
		ZARNIK_LOG_ERR("Failed to init health monitor, err(%d)", err);
		goto fail;
	}
	last = done::health;

	// The last step that can fail. It adds no undo of its own, so a failure here unwinds from the
	// health monitor.
	err = vnet_sf_restore(ctx->port_ctx, ZARNIK_MAX_PORTS);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load SFs, err(%d)", err);
		goto fail;
	}

	// This points into the caller's attr and copies nothing, so attr must stay valid for as long
	// as the context is used.
	ctx->cfg_profile = &attr->cfg_profile;
	ctx->config_file_snapshot = attr->config_file_snapshot;
	*err_out = 0;
	return ctx;

fail:
	*err_out = err;
	// If the context allocation itself failed, ctx is null and `last` is still lm_prov, so undo()
	// does not touch ctx.
	undo(ctx, last);
	return nullptr;
}

// Loads the SFs first, then every plugged PF in list order. A PF that goes away during the load is
// skipped; any other failure unloads the PFs before it and the SFs. Returns 0, or a negative error
// with errno set to match.
extern "C" int zarnik_load(struct zarnik_context *ctx)
{
	plix_pci **pfs = nullptr;
	int err = vnet_sf_load(ctx->port_ctx, ZARNIK_MAX_PORTS, ctx->caps.sf_pool_percent);
	if (err) {
		ZARNIK_LOG_ERR("Failed to load SF, err(%d)", err);
		errno = -err;
		return err;
	}
	const int n_pfs = max_pfs(ctx);
	// One entry at the least: calloc may return null for a zero size, which would look like
	// running out of memory.
	pfs = static_cast<plix_pci **>(zarnik_core_calloc(size_t(std::max(n_pfs, 1)), sizeof(plix_pci *)));
	if (!pfs) {
		/* Nothing is loaded yet: the pools go as after a failed PF. */
		err = -ENOMEM;
		goto fail;
	}
	err = plix_get_pf_list(ctx->emu_mgr.sctx, PLIX_VIRTIO_NET, pfs);
	if (err < 0) {
		ZARNIK_LOG_ERR("Failed to get PF list, err(%d)", err);
		goto fail;
	}
	// Only a negative result is a failure; a positive one must not be left in err.
	err = 0;
	/* The PF count is read again after each PF; never past the array. */
	for (int i = 0; i < max_pfs(ctx) && i < n_pfs; i++) {
		plix_pci *pci = pfs[i];
		if (!pci || !pci->plugged)
			continue;
		// The record's index equals the PF's place in the list, so unplugged PFs leave gaps that
		// pfs_unload_from steps over.
		zarnik_device *dev = &ctx->dev_list[i];
		dev->ctx = ctx;
		dev->id = i;
		{
			// The device threads have been running since zarnik_init, so SR-IOV state is changed
			// under its lock even before the PF is loaded.
			zarnik::mutex_guard g(&dev->sriov.lock);
			dev->sriov.initiator = ZARNIK_VF_INITIATOR_RELOAD;
		}
		// Must be set before pf_load, which gets nothing but the record.
		dev->plix.pci = pci;
		const int ret = ctx->profile->pf_load(dev);
		if (ret == 0) {
			if (pci->max_num_vfs_valid && dev->port_ctx) {
				// PF 0 restarts its port's count and later PFs on that port add to it. If PF 0 has
				// 16 VFs and PF 1 has 8, max_sf goes 0, 16, 24. The sum is made in 32 bits and
				// stops at 65535.
				if (i == 0)
					dev->port_ctx->max_sf = 0;
				dev->port_ctx->max_sf = uint16_t(std::min<uint32_t>(
					uint32_t(dev->port_ctx->max_sf) + pci->max_num_vfs, UINT16_MAX));
			}
		} else if (ret == -ESHUTDOWN) {
			// The PF is gone, not broken, so err stays 0 and the loop goes on to the next one.
			ZARNIK_LOG_WARN("PF %i was hotunplugged during load, skipping", i);
		} else if (ret == -ETIMEDOUT) {
			ZARNIK_LOG_WARN("PF %i unplug timed out, device removed, skipping", i);
		} else {
			ZARNIK_LOG_ERR("Failed to load PF %i, err(%d)", i, ret);
			err = ret;
			// Starts below the failed PF, which is itself not unloaded here.
			pfs_unload_from(ctx, i - 1);
			goto fail;
		}
	}
	// Only the array is freed; the records keep the plix_pci pointers it held.
	free(pfs);
	/* The host's VF counts reach the controller as changes; VFs the host
	 * kept across a restart are no change to a PF's first register read.
	 * The VF thread looks at every PF once now. */
	sem_post(&ctx->vf_wq_ctx.sem);
	return 0;

fail:
	free(pfs);
	ZARNIK_LOG_ERR("Failed to load PF devices, err(%d)", err);
	// The last argument is fixed at true here, whereas zarnik_unload passes the configured
	// sf_pool_force_destroy.
	vnet_sf_unload(ctx->port_ctx, ZARNIK_MAX_PORTS, true);
	// Set last, because the cleanup calls above may change errno.
	errno = -err;
	return err;
}

extern "C" void zarnik_prepare_shutdown(struct zarnik_context *ctx)
{
	// The exchange lets just the first caller through, so this may be called early to abort a load
	// and again from zarnik_unload.
	if (__atomic_exchange_n(&ctx->shutting_down, 1, __ATOMIC_ACQ_REL) != 0)
		return;
	vnet_sf_prepare_shutdown();
	ZARNIK_LOG_INFO("Shutdown requested, aborting in-flight device loading");
}

// Takes down the PFs from the highest index to 0, each after its VFs, and leaves the SF pools and
// the shutdown flag alone.
extern "C" void zarnik_device_unload(struct zarnik_context *ctx)
{
	pfs_unload_from(ctx, max_pfs(ctx) - 1);
}

// The flag goes up first so that loads in progress stop, then the devices go, and the SF pools
// they draw on come last.
extern "C" void zarnik_unload(struct zarnik_context *ctx)
{
	zarnik_prepare_shutdown(ctx);
	zarnik_device_unload(ctx);
	vnet_sf_unload(ctx->port_ctx, ZARNIK_MAX_PORTS, ctx->caps.sf_pool_force_destroy);
}

// Releases what undo() releases after a complete start, so a new start step needs its undo in both
// places. It unloads no devices: zarnik_unload has to run first if PFs were loaded. The context is
// invalid afterwards.
extern "C" void zarnik_destroy(struct zarnik_context *ctx)
{
	zarnik_health_uninit(ctx->health_ctx);
	zarnik_lm_prov_uninit(ctx);
	zarnik_prov_cq_dim_destroy(ctx->prov_ctx.handler);
	pthread_mutex_destroy(&ctx->ht_lock);
	ports_unregister(ctx);
	zarnik_device_threads_destroy(ctx);
	fifo_destroy(&ctx->vf_open_wq_params);
	fifo_destroy(&ctx->pf_open_wq_params);
	// The records hold the PFs' state, so they are freed after the device threads have ended.
	free(ctx->dev_list);
	ctx->dev_list = nullptr;
	zarnik_prov_uninit(ctx->prov_ctx.handler);
	ibv_dealloc_pd(ctx->emu_mgr.ibv_pd);
	zarnik_prov_emu_ha_mgr_info_del(&ctx->ha_ctx);
	zarnik_prov_emu_ha_dev_provider_info_del(&ctx->ha_ctx);
	plix_close(ctx->emu_mgr.sctx);
	vnet_sf_uevent_monitor_thread_destroy(ctx->uevent_ctx);
	ports_destroy(ctx);
	zarnik_upd_uninit(ctx->update_ctx);
	zarnik_prov_emu_ha_uninit(&ctx->ha_ctx);
	ibv_free_device_list(ctx->ibv_devs.list);
	free(ctx);
	zarnik_lm_prov_unload();
}

// This and the two functions below act on the provider handler, so they need a started context and
// apply to the provider as a whole. The provider's result is returned unchanged.
extern "C" int zarnik_rx_dma_q_count_update(struct zarnik_context *ctx, int rx_dma_q_num)
{
	return zarnik_prov_rx_dma_q_num_modify(ctx->prov_ctx.handler, rx_dma_q_num);
}

extern "C" int zarnik_rx_cq_dim_config(struct zarnik_context *ctx, bool cq_dim_enable)
{
	return zarnik_prov_rx_cq_dim_config(ctx->prov_ctx.handler, cq_dim_enable);
}

extern "C" int zarnik_dma_q_rec_config(struct zarnik_context *ctx, bool enable)
{
	return zarnik_prov_dma_q_rec_config(ctx->prov_ctx.handler, enable);
}
