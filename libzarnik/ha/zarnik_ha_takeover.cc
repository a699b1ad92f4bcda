// The takeover of the queue objects a previous instance left: the lookup of
// the execution units its queues ran on, the teardown of each device's old
// handlers, CQs and doorbell maps once its new data path exists, and the
// release of the old context once no record is left.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include <infiniband/verbs.h>
#include <libutil/completion.h>
#include <libwq/wq.h>
#include <qor5/qor5dv.h>
#include <vnet_devx_cmds/vnet_devx_cross.h>
#include <vnet_io_engine/zarnik_ha_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>

#include "zarnik_ha/zarnik_ha_client.h"
#include "zarnik_ha_internal.h"

using zarnik::ha::dev_info_free;
using zarnik::ha::fd_close;

namespace {

/* Teardown items that may still use the imported context: the context is
 * closed only once none is left (an item outlives its pass's wait when the
 * wait times out). */
struct {
	std::mutex m;
	std::condition_variable cv;
	int count = 0;
} inflight;

void inflight_add()
{
	std::lock_guard<std::mutex> g(inflight.m);
	inflight.count++;
}

void inflight_done()
{
	std::lock_guard<std::mutex> g(inflight.m);
	if (--inflight.count == 0)
		inflight.cv.notify_all();
}

void inflight_wait_none()
{
	std::unique_lock<std::mutex> g(inflight.m);
	inflight.cv.wait(g, [] { return inflight.count == 0; });
}

/* Which event handler an item finishes, for its log lines. */
enum class handler_kind { sq, rq, nw_rq, ctrl };

const char *query_failure_line(handler_kind k)
{
	switch (k) {
	case handler_kind::sq: return "sq";
	case handler_kind::rq: return "rq";
	case handler_kind::nw_rq: return "nw_rq";
	default: return "Admin/Ctrl vq";
	}
}

/* A handler and the chain behind its doorbell, as retrieved. */
struct chain {
	uint32_t handler_id, handler_handle;
	uint32_t cq_id, cq_handle;
	uint32_t map_id, map_handle;
	const char *name; /* "sq", "rq" or "ctrl" in the destroy lines */
};

bool recorded(uint32_t id, uint32_t handle)
{
	return id || handle;
}

/*
 * Stops an event handler's accelerator thread: FINISHED is asked for, then
 * the state is polled about every interval until it reports FINISHED, for
 * at most the pass's time. 0 once finished (or when the state cannot be
 * read any more: the destruction goes on); an error leaves the queue's
 * objects alone.
 */
int handler_finish(struct ibv_context *ctx, uint32_t id, uint32_t handle, handler_kind kind)
{
	auto *obj = static_cast<struct qor5dv_devx_obj *>(calloc(1, sizeof(struct qor5dv_devx_obj)));
	if (!obj) {
		ZARNIK_LOG_ERR("Failed to alloc devx obj");
		ZARNIK_LOG_ERR("Failed to finish event handler, err(%d)", -ENOMEM);
		return -ENOMEM;
	}
	obj->context = ctx;
	obj->object_id = id;
	obj->handle = handle;
	int err = qor_devx_xka_thread_state_modify(obj, id, THREAD_STATE_FINISHED);
	if (err) {
		ZARNIK_LOG_ERR("Failed to modify xka thread state, err(%d)", err);
		ZARNIK_LOG_ERR("Failed to finish event handler, err(%d)", err);
		free(obj);
		return err;
	}
	const auto &t = zarnik::ha::timing_in_force;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.pass_timeout_ms);
	for (;;) {
		uint8_t state = THREAD_STATE_INIT;
		err = qor_devx_xka_thread_state_query(obj, id, &state);
		if (err) {
			ZARNIK_LOG_ERR("Error querying thread state, err(%d)", err);
			ZARNIK_LOG_ERR("Failed querying %s event handler, err(%d)", query_failure_line(kind), err);
			err = 0;
			break;
		}
		if (state == THREAD_STATE_FINISHED)
			break;
		if (std::chrono::steady_clock::now() >= deadline) {
			ZARNIK_LOG_ERR("Event handler 0x%x did not finish within %d ms, its objects are left", id,
				       t.pass_timeout_ms);
			err = -ETIMEDOUT;
			break;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(t.state_poll_interval_us));
	}
	free(obj);
	return err;
}

void obj_destroy(struct ibv_context *ctx, uint32_t id, uint32_t handle, const char *what, const char *name)
{
	const int ret = zarnik_devx_obj_destroy(ctx, id, handle);
	if (ret)
		ZARNIK_LOG_WARN("Failed to destroy %s%s, ret(%d)", name, what, ret);
}

/* Finishes the handler and destroys map, CQ and handler: 0 or the finish's
 * error. A record without a handler has nothing to tear down. */
int chain_destroy(struct ibv_context *ctx, const chain &c, handler_kind kind)
{
	if (!recorded(c.handler_id, c.handler_handle))
		return 0;
	int err = handler_finish(ctx, c.handler_id, c.handler_handle, kind);
	if (err)
		return err;
	obj_destroy(ctx, c.map_id, c.map_handle, "_db_cq_map_handle", c.name);
	obj_destroy(ctx, c.cq_id, c.cq_handle, "_db_cq_handle", c.name);
	obj_destroy(ctx, c.handler_id, c.handler_handle, "_db event handler", c.name);
	return 0;
}

chain sq_chain(const struct zarnik_ha_sq_info &s)
{
	return {s.sq_db_obj_id,    s.sq_db_handle,        s.sq_db_cq_obj_id, s.sq_db_cq_handle,
		s.sq_db_cq_map_obj_id, s.sq_db_cq_map_handle, "sq"};
}

chain rq_chain(const struct zarnik_ha_rq_info &r)
{
	return {r.rq_db_obj_id,    r.rq_db_handle,        r.rq_db_cq_obj_id, r.rq_db_cq_handle,
		r.rq_db_cq_map_obj_id, r.rq_db_cq_map_handle, "rq"};
}

chain ctrl_chain(const struct zarnik_ha_ctrl_vq_info &c)
{
	return {c.ctrl_handler_obj_id,   c.ctrl_handler_handle,   c.ctrl_db_cq_obj_id, c.ctrl_db_cq_handle,
		c.ctrl_db_cq_map_obj_id, c.ctrl_db_cq_map_handle, "ctrl"};
}

struct devx_comp;

/* One item of a pass: a copy of its queue's record, so that it never reads
 * the device record, which its pass's caller frees after a timed-out wait. */
struct devx_destroy_work {
	struct wq_work work;
	devx_comp *comp;
	struct ibv_context *emu_mgr_ctx;
	void (*step)(devx_destroy_work *);
	struct zarnik_ha_sq_info sq;
	struct zarnik_ha_rq_info rq;
};

/* A pass: its items still to finish (`refcount`), and its holders (the
 * waiter and every queued item): the last holder frees it. */
struct devx_comp {
	struct completion comp;
	std::atomic<int32_t> refcount{0};
	std::atomic<int32_t> holders{1};
	std::vector<devx_destroy_work> items;
};

void comp_put(devx_comp *c)
{
	if (c->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		destroy_completion(&c->comp);
		delete c;
	}
}

void comp_count_down(devx_comp *c)
{
	if (c->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1)
		complete(&c->comp);
}

void sq_db_cq_handler_destroy_cb(devx_destroy_work *w)
{
	chain_destroy(w->emu_mgr_ctx, sq_chain(w->sq), handler_kind::sq);
}

void rq_db_cq_handler_destroy_cb(devx_destroy_work *w)
{
	chain_destroy(w->emu_mgr_ctx, rq_chain(w->rq), handler_kind::rq);
}

void nw_rq_handler_finish_cb(devx_destroy_work *w)
{
	if (recorded(w->rq.nw_rq_handler_obj_id, w->rq.nw_rq_handler_handle))
		handler_finish(w->emu_mgr_ctx, w->rq.nw_rq_handler_obj_id, w->rq.nw_rq_handler_handle,
			       handler_kind::nw_rq);
}

void nw_rq_obj_destroy_cb(devx_destroy_work *w)
{
	if (!recorded(w->rq.nw_rq_handler_obj_id, w->rq.nw_rq_handler_handle))
		return;
	const int ret = zarnik_devx_obj_destroy(w->emu_mgr_ctx, w->rq.nw_rq_handler_obj_id, w->rq.nw_rq_handler_handle);
	if (ret)
		ZARNIK_LOG_WARN("Failed to destroy nw_rq event handler, ret(%d)", ret);
}

void work_run(struct wq_work *work)
{
	auto *w = reinterpret_cast<devx_destroy_work *>(reinterpret_cast<char *>(work) -
							 offsetof(devx_destroy_work, work));
	devx_comp *c = w->comp;
	w->step(w);
	inflight_done();
	comp_count_down(c); /* whatever happened */
	comp_put(c);
}

/* A pass of `n` items counting `count` completions; null when it cannot be
 * allocated (logged). */
devx_comp *vq_work_alloc(size_t n, int32_t count)
{
	auto *c = new (std::nothrow) devx_comp;
	if (!c) {
		ZARNIK_LOG_ERR("Failed to allocate memory for comp");
		return nullptr;
	}
	try {
		c->items.resize(n);
	} catch (const std::bad_alloc &) {
		ZARNIK_LOG_ERR("Failed to allocate memory for work");
		delete c;
		return nullptr;
	}
	init_completion(&c->comp, false);
	c->refcount.store(count, std::memory_order_relaxed);
	if (count == 0)
		set_completion(&c->comp);
	return c;
}

/* Queues item i of the pass; one the queue refuses runs here. */
void vq_work_queue(devx_comp *c, size_t i, struct wq_workqueue *wq, struct ibv_context *ctx,
		   void (*step)(devx_destroy_work *))
{
	devx_destroy_work &w = c->items[i];
	w.comp = c;
	w.emu_mgr_ctx = ctx;
	w.step = step;
	wq_work_init(&w.work, work_run);
	c->holders.fetch_add(1, std::memory_order_relaxed);
	inflight_add();
	if (!wq || wq_queue_work(wq, &w.work))
		work_run(&w.work);
}

/* Waits for the pass at most its time; 0 or ETIMEDOUT. */
int zarnik_devx_wait_for_completion(devx_comp *c)
{
	return wait_for_completion_timeout(&c->comp, uint32_t(zarnik::ha::timing_in_force.pass_timeout_ms));
}

/* The first pass: every doorbell chain and network handler stopped, the
 * doorbell chains destroyed; the control and admin queues in this thread. */
void db_cq_handler_destroy(const struct zarnik_ha_dev_info *info, struct ibv_context *ctx, struct wq_workqueue *wq)
{
	const int32_t count = int32_t(info->sq_count + 2 * info->rq_count) + (info->ctrl_vq_valid ? 1 : 0) +
			      (info->admin_vq_valid ? 1 : 0);
	devx_comp *c = vq_work_alloc(info->sq_count + 2 * size_t(info->rq_count), count);
	if (!c) {
		ZARNIK_LOG_WARN("db cq and handler destroy failed, err(%d)", -ENOMEM);
		return;
	}
	size_t i = 0;
	for (uint32_t q = 0; q < info->sq_count; q++, i++) {
		c->items[i].sq = info->sq[q];
		vq_work_queue(c, i, wq, ctx, sq_db_cq_handler_destroy_cb);
	}
	for (uint32_t q = 0; q < info->rq_count; q++, i++) {
		c->items[i].rq = info->rq[q];
		vq_work_queue(c, i, wq, ctx, rq_db_cq_handler_destroy_cb);
	}
	for (uint32_t q = 0; q < info->rq_count; q++, i++) {
		c->items[i].rq = info->rq[q];
		vq_work_queue(c, i, wq, ctx, nw_rq_handler_finish_cb);
	}
	/* Counted down only when the finish succeeded: a failure makes the
	 * wait below run its full time. */
	if (info->ctrl_vq_valid) {
		int err = chain_destroy(ctx, ctrl_chain(info->control_vq), handler_kind::ctrl);
		if (err)
			ZARNIK_LOG_ERR("CVQ db_cq, handler finish failed, err(%d)", err);
		else
			comp_count_down(c);
	}
	if (info->admin_vq_valid) {
		int err = chain_destroy(ctx, ctrl_chain(info->admin_vq), handler_kind::ctrl);
		if (err)
			ZARNIK_LOG_ERR("AVQ db_cq, handler finish failed, err(%d)", err);
		else
			comp_count_down(c);
	}
	const int ret = zarnik_devx_wait_for_completion(c);
	if (ret)
		ZARNIK_LOG_WARN("db_cq and handler destroy timeout, err(%d)", ret);
	comp_put(c);
}

/* The second pass: the network-RQ handlers destroyed. 0 or -12. */
int zarnik_nw_rq_handler_destroy(const struct zarnik_ha_dev_info *info, struct ibv_context *ctx,
				 struct wq_workqueue *wq)
{
	devx_comp *c = vq_work_alloc(info->rq_count, int32_t(info->rq_count));
	if (!c)
		return -ENOMEM;
	for (uint32_t q = 0; q < info->rq_count; q++) {
		c->items[q].rq = info->rq[q];
		vq_work_queue(c, q, wq, ctx, nw_rq_obj_destroy_cb);
	}
	const int ret = zarnik_devx_wait_for_completion(c);
	if (ret)
		ZARNIK_LOG_WARN("db_cq and handler destroy timeout, err(%d)", ret);
	comp_put(c);
	return 0;
}

struct zarnik_vq_devx_object_info sq_object_info(const struct zarnik_ha_sq_info &s)
{
	struct zarnik_vq_devx_object_info o = {};
	o.event_handler[0] = {s.sq_db_obj_id, s.sq_db_handle, s.eu_pos};
	o.cq[0] = {s.sq_db_cq_obj_id, s.sq_db_cq_handle, s.sq_db_cq_map_obj_id, s.sq_db_cq_map_handle};
	return o;
}

struct zarnik_vq_devx_object_info rq_object_info(const struct zarnik_ha_rq_info &r)
{
	struct zarnik_vq_devx_object_info o = {};
	o.event_handler[0] = {r.rq_db_obj_id, r.rq_db_handle, r.rq_db_eu_pos};
	o.event_handler[1] = {r.nw_rq_handler_obj_id, r.nw_rq_handler_handle, r.nw_rq_eu_pos};
	o.cq[0] = {r.rq_db_cq_obj_id, r.rq_db_cq_handle, r.rq_db_cq_map_obj_id, r.rq_db_cq_map_handle};
	o.cq[1] = {r.nw_rq_obj_id, r.nw_rq_handle, 0, 0};
	o.is_rq = true;
	return o;
}

struct zarnik_vq_devx_object_info ctrl_object_info(const struct zarnik_ha_ctrl_vq_info &c)
{
	struct zarnik_vq_devx_object_info o = {};
	o.event_handler[0] = {c.ctrl_handler_obj_id, c.ctrl_handler_handle, c.ctrl_db_eu_pos};
	o.event_handler[1] = {c.ctrl_nw_handler_obj_id, c.ctrl_nw_handler_handle, c.ctrl_nw_eu_pos};
	o.cq[0] = {c.ctrl_db_cq_obj_id, c.ctrl_db_cq_handle, c.ctrl_db_cq_map_obj_id, c.ctrl_db_cq_map_handle};
	o.is_admin_cvq = true;
	return o;
}

/* Hands every recorded queue back to the I/O provider, which drops what it
 * counted of the old queues. */
void vq_devx_info_handback(void *handler, const struct zarnik_ha_dev_info *info)
{
	auto hand_back = [handler](struct zarnik_vq_devx_object_info o) { zarnik_prov_vq_devx_info_cleanup(handler, &o); };
	for (uint32_t q = 0; q < info->sq_count; q++)
		hand_back(sq_object_info(info->sq[q]));
	for (uint32_t q = 0; q < info->rq_count; q++)
		hand_back(rq_object_info(info->rq[q]));
	if (info->ctrl_vq_valid)
		hand_back(ctrl_object_info(info->control_vq));
	if (info->admin_vq_valid)
		hand_back(ctrl_object_info(info->admin_vq));
}

/* Whether the accelerator provider runs without the old resource
 * descriptor: then it never counted the old queues. */
bool provider_without_old_resources(const struct zarnik_ha_info *hi)
{
	return zarnik_ha_prov_io_provider() == PROV_XKA &&
	       (!hi->dev_provider_info || hi->dev_provider_info->xka_res_shm_fd == -1);
}

} // namespace

void zarnik::ha::takeover_quiesce()
{
	inflight_wait_none();
}

extern "C" {

void zarnik_emu_ha_eu_pos_get(struct zarnik_ha_info *ha_info, const char *vuid, uint16_t idx, uint16_t *db_eu_pos,
			      uint16_t *nw_eu_pos)
{
	*db_eu_pos = ZARNIK_HA_NO_EU_POS;
	*nw_eu_pos = ZARNIK_HA_NO_EU_POS;
	if (!ha_info || !vuid)
		return;
	zarnik::mutex_guard guard(&ha_info->dev_info_lock);
	struct zarnik_ha_dev_info *info = nullptr;
	HASH_FIND_STR(ha_info->dev_info, vuid, info);
	if (!info)
		return;
	/* Queue idx was saved in record idx / 2: odd ones are send queues, even
	 * ones receive queues. A control or admin queue lies beyond both. */
	const uint32_t rec = idx / 2;
	if (idx % 2) {
		if (rec < info->sq_count)
			*db_eu_pos = info->sq[rec].eu_pos;
	} else if (rec < info->rq_count) {
		*db_eu_pos = info->rq[rec].rq_db_eu_pos;
		*nw_eu_pos = info->rq[rec].nw_rq_eu_pos;
	}
}

void zarnik_emu_ha_legacy_info_cleanup(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx || !dev->vuid)
		return;
	struct zarnik_context *ctx = dev->ctx;
	struct zarnik_ha_info *hi = &ctx->ha_ctx.ha_info;
	zarnik::mutex_guard cleanup(&hi->cleanup_lock);
	struct zarnik_ha_dev_info *info = nullptr;
	{
		zarnik::mutex_guard guard(&hi->dev_info_lock);
		HASH_FIND_STR(hi->dev_info, dev->vuid, info);
		if (!info)
			return;
		HASH_DEL(hi->dev_info, info);
	}
	if (hi->emu_mgr_ctx) {
		db_cq_handler_destroy(info, hi->emu_mgr_ctx, ctx->eth_vq_wq);
		fd_close(static_cast<int>(info->sf_cmd_fd));
		info->sf_cmd_fd = static_cast<uint32_t>(-1);
		if (zarnik_nw_rq_handler_destroy(info, hi->emu_mgr_ctx, ctx->eth_vq_wq))
			ZARNIK_LOG_WARN("nw rq handler destroy failed, err(%d)", -ENOMEM);
		if (!provider_without_old_resources(hi))
			vq_devx_info_handback(ctx->prov_ctx.handler, info);
	}
	dev_info_free(info);
}

void zarnik_emu_ha_global_res_cleanup(struct zarnik_device *dev)
{
	if (!dev || !dev->ctx)
		return;
	struct zarnik_context *ctx = dev->ctx;
	struct zarnik_ha_info *hi = &ctx->ha_ctx.ha_info;
	zarnik::mutex_guard cleanup(&hi->cleanup_lock);
	if (!hi->emu_mgr_ctx)
		return;
	{
		zarnik::mutex_guard guard(&hi->dev_info_lock);
		if (hi->dev_info)
			return;
	}
	/* Items of a timed-out pass may still command through the context. */
	zarnik::ha::takeover_quiesce();
	ibv_close_device(hi->emu_mgr_ctx); /* with the manager descriptor */
	hi->emu_mgr_ctx = nullptr;
	hi->emu_mgr_fd = -1;
	if (hi->dev_provider_info && zarnik_ha_prov_io_provider() == PROV_XKA) {
		struct zarnik_prov_devx_object_info pi = {.xka_res_shm_fd = hi->dev_provider_info->xka_res_shm_fd};
		zarnik_prov_devx_info_cleanup(ctx->prov_ctx.handler, &pi);
		zarnik::mutex_guard guard(&hi->dev_info_lock);
		fd_close(hi->dev_provider_info->xka_res_shm_fd);
		free(hi->dev_provider_info);
		hi->dev_provider_info = nullptr;
	}
}

} // extern "C"
