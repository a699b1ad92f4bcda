/*
 * The SF pool of an uplink port: a hash of SF contexts by SF number under
 * the port's ht_lock. The numbers the pool is still creating are kept beside
 * it, with a condition that every completion signals, so that a request for
 * such a number sleeps until its SF is there (or is not coming).
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <infiniband/verbs.h>
#include <new>
#include <vector>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "vnet_sf_pipeline_internal.h"

/* What the pool keeps beside the hash, guarded by the port's ht_lock. */
struct vnet_sf_pool_sched {
	pthread_cond_t cond;       /* monotonic; signalled by every pool completion and put */
	std::vector<bool> pending; /* by number - 3000: a creation is under way */
	int closed;                /* 0 open; 1 cleaned up (SFs kept); 2 destroyed (SFs deleted) */
};

namespace {

enum { pool_open = 0, pool_cleaned = 1, pool_destroyed = 2 };

constexpr int vf_type = 3;
/* The pool's numbers are VF numbers, 3000 upward: never more than the range. */
constexpr uint32_t pool_max = VNET_SF_CTRL_PF_BASE_NUM - VNET_SF_VF_BASE_NUM;

/* A pool size within the VF range, logged when it had to be cut. */
uint16_t pool_size_capped(const vnet_port_ctx *port, uint64_t size)
{
	if (size <= pool_max)
		return uint16_t(size);
	ZARNIK_LOG_WARN("SF pool of %s: size %lu capped to %u, the VF numbers", port->pci_addr_str,
			static_cast<unsigned long>(size), unsigned(pool_max));
	return uint16_t(pool_max);
}

vnet_sf_context *find_locked(vnet_port_ctx *port, uint32_t sf_num)
{
	vnet_sf_context *sf = nullptr;
	HASH_FIND(hh, port->sf_hash_tb, &sf_num, sizeof(sf_num), sf);
	return sf;
}

/* The pool's side record, made on first use. */
vnet_sf_pool_sched *sched_get(vnet_port_ctx *port)
{
	pthread_mutex_lock(&port->ht_lock);
	if (!port->sf_pool_sched) {
		auto *s = new (std::nothrow) vnet_sf_pool_sched();
		if (s) {
			pthread_condattr_t attr;
			pthread_condattr_init(&attr);
			pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
			if (pthread_cond_init(&s->cond, &attr)) {
				delete s;
				s = nullptr;
			}
			pthread_condattr_destroy(&attr);
		}
		port->sf_pool_sched = s;
	}
	vnet_sf_pool_sched *s = port->sf_pool_sched;
	pthread_mutex_unlock(&port->ht_lock);
	return s;
}

void pool_signal_locked(vnet_port_ctx *port)
{
	if (port->sf_pool_sched)
		pthread_cond_broadcast(&port->sf_pool_sched->cond);
}

bool pending_locked(const vnet_port_ctx *port, uint32_t sf_num)
{
	const vnet_sf_pool_sched *s = port->sf_pool_sched;
	if (!s || sf_num < VNET_SF_VF_BASE_NUM)
		return false;
	const size_t i = sf_num - VNET_SF_VF_BASE_NUM;
	return i < s->pending.size() && s->pending[i];
}

void set_pending_locked(vnet_port_ctx *port, uint32_t sf_num, bool on)
{
	vnet_sf_pool_sched *s = port->sf_pool_sched;
	if (!s || sf_num < VNET_SF_VF_BASE_NUM)
		return;
	const size_t i = sf_num - VNET_SF_VF_BASE_NUM;
	if (i < s->pending.size())
		s->pending[i] = on;
}

void set_status(vnet_port_ctx *port, vnet_sf_pool_status status)
{
	__atomic_store_n(&port->sf_pool_status, status, __ATOMIC_RELEASE);
}

vnet_sf_pool_status get_status(vnet_port_ctx *port)
{
	return __atomic_load_n(&port->sf_pool_status, __ATOMIC_ACQUIRE);
}

/* Frees an SF context that is no longer on the adapter (or stays there
 * without this process): verbs side, port record, memory. */
void ctx_free(vnet_sf_context *sf)
{
	(void)vnet_sf_ctx_destroy(sf);
	free(sf->port);
	free(sf);
}

/* Forgets a pooled SF that stays on the adapter for the next start. */
void ctx_forget(vnet_sf_context *sf)
{
	(void)vnet_sf_recovery_release(sf);
	if (sf->port_ctx && sf->sf_sys_name[0])
		vnet_sf_auxdev_hash_del(sf->port_ctx, sf->sf_auxdev_id);
	ctx_free(sf);
}

void pool_create_cb(struct sf_req *req, void *, struct vnet_sf_context *sf, enum sf_creation_state state)
{
	vnet_port_ctx *port = req->port_ctx;
	const bool failed = state == SF_CTX_STATE_CREATE_FAILED;
	bool kept = false;
	int closed = pool_open;

	pthread_mutex_lock(&port->ht_lock);
	set_pending_locked(port, req->sf_attr.sf_num, false);
	if (port->sf_pool_sched)
		closed = port->sf_pool_sched->closed;
	if (failed) {
		set_status(port, VNET_SF_POOL_FAILED);
	} else if (closed == pool_open && sf && !find_locked(port, sf->sf_num)) {
		HASH_ADD(hh, port->sf_hash_tb, sf_num, sizeof(sf->sf_num), sf);
		kept = true;
	}
	pool_signal_locked(port);
	pthread_mutex_unlock(&port->ht_lock);

	if (sf && !kept) {
		if (failed) {
			free(sf->port);
			free(sf);
		} else if (closed == pool_cleaned) {
			/* Came after the pool was forgotten: kept on the adapter too. */
			ctx_forget(sf);
		} else {
			vnet_sf_destroy(sf);
		}
	}
	vnet_sf_pl_create_req_free(req);
	__atomic_sub_fetch(&port->sf_pool_num_left_to_create, 1, __ATOMIC_ACQ_REL);
}

void pool_destroy_cb(struct sf_req *req, void *req_handle)
{
	auto *sf = static_cast<vnet_sf_context *>(req_handle);
	vnet_port_ctx *port = req->port_ctx;
	pthread_mutex_lock(&port->ht_lock);
	if (find_locked(port, sf->sf_num) == sf)
		HASH_DEL(port->sf_hash_tb, sf);
	pthread_mutex_unlock(&port->ht_lock);

	zarnik_sf_wq_fifo *q = port->sf_pool_destroy_wq_params;
	pthread_mutex_lock(&q->fifo_mutex);
	TAILQ_INSERT_TAIL(&q->ctx_head, sf, entry);
	pthread_cond_signal(&q->cond);
	pthread_mutex_unlock(&q->fifo_mutex);
	vnet_sf_pl_destroy_req_free(req);
}

/* The destruction queue, made when missing. */
zarnik_sf_wq_fifo *destroy_wq_get(vnet_port_ctx *port)
{
	if (port->sf_pool_destroy_wq_params)
		return port->sf_pool_destroy_wq_params;
	auto *q = static_cast<zarnik_sf_wq_fifo *>(calloc(1, sizeof(zarnik_sf_wq_fifo)));
	if (!q)
		return nullptr;
	if (vnet_sf_pl::wq_fifo_init(q)) {
		free(q);
		return nullptr;
	}
	port->sf_pool_destroy_wq_params = q;
	return q;
}

void destroy_wq_free(vnet_port_ctx *port)
{
	if (!port->sf_pool_destroy_wq_params)
		return;
	vnet_sf_pl::wq_fifo_destroy(port->sf_pool_destroy_wq_params);
	free(port->sf_pool_destroy_wq_params);
	port->sf_pool_destroy_wq_params = nullptr;
}

/* Takes every SF out of the pool and marks it closed. */
std::vector<vnet_sf_context *> take_all(vnet_port_ctx *port, int closed)
{
	std::vector<vnet_sf_context *> all;
	vnet_sf_pool_sched *s = sched_get(port);
	pthread_mutex_lock(&port->ht_lock);
	vnet_sf_context *sf, *tmp;
	HASH_ITER(hh, port->sf_hash_tb, sf, tmp) {
		HASH_DEL(port->sf_hash_tb, sf);
		all.push_back(sf);
	}
	if (s)
		s->closed = closed;
	pool_signal_locked(port);
	pthread_mutex_unlock(&port->ht_lock);
	return all;
}

const char *err_text(int err)
{
	return strerror(err < 0 ? -err : err);
}

} // namespace

namespace vnet_sf_pl {

bool pool_pending_locked(const vnet_port_ctx *port, uint32_t sf_num)
{
	return pending_locked(port, sf_num);
}

pthread_cond_t *pool_cond_locked(vnet_port_ctx *port)
{
	return port->sf_pool_sched ? &port->sf_pool_sched->cond : nullptr;
}

void pool_port_free(vnet_port_ctx *port)
{
	if (port->sf_pool_sched) {
		pthread_cond_destroy(&port->sf_pool_sched->cond);
		delete port->sf_pool_sched;
		port->sf_pool_sched = nullptr;
	}
	destroy_wq_free(port);
}

} // namespace vnet_sf_pl

struct vnet_sf_context *vnet_sf_pool_get(struct vnet_port_ctx *port_ctx, uint32_t sf_num)
{
	if (!port_ctx)
		return nullptr;
	pthread_mutex_lock(&port_ctx->ht_lock);
	vnet_sf_context *sf = find_locked(port_ctx, sf_num);
	if (sf)
		HASH_DEL(port_ctx->sf_hash_tb, sf);
	pthread_mutex_unlock(&port_ctx->ht_lock);
	return sf;
}

void vnet_sf_pool_put(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx)
{
	if (!port_ctx || !sf_ctx)
		return;
	pthread_mutex_lock(&port_ctx->ht_lock);
	if (!find_locked(port_ctx, sf_ctx->sf_num))
		HASH_ADD(hh, port_ctx->sf_hash_tb, sf_num, sizeof(sf_ctx->sf_num), sf_ctx);
	pool_signal_locked(port_ctx);
	pthread_mutex_unlock(&port_ctx->ht_lock);
}

void vnet_sf_pool_save(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx)
{
	vnet_sf_pool_put(port_ctx, sf_ctx);
}

bool vnet_is_sf_sched_in_pool(struct vnet_port_ctx *port_ctx, uint32_t sf_num)
{
	if (!port_ctx)
		return false;
	const uint32_t num = uint16_t(sf_num);
	return num >= VNET_SF_VF_BASE_NUM && num < uint32_t(VNET_SF_VF_BASE_NUM) + port_ctx->sf_pool_sz;
}

bool vnet_sf_pool_is_creating(struct vnet_port_ctx **port_ctxs, int num_ports)
{
	for (int i = 0; port_ctxs && i < num_ports; i++) {
		vnet_port_ctx *port = port_ctxs[i];
		if (port && port->is_static_pf_port &&
		    __atomic_load_n(&port->sf_pool_num_left_to_create, __ATOMIC_ACQUIRE) > 0)
			return true;
	}
	return false;
}

int vnet_sf_load(struct vnet_port_ctx **port_ctxs, int num_ports, uint32_t sf_pool_percent)
{
	for (int i = 0; port_ctxs && i < num_ports; i++) {
		vnet_port_ctx *port = port_ctxs[i];
		if (!port || !port->is_static_pf_port)
			continue;
		port->sf_pool_sz = pool_size_capped(port, uint64_t(sf_pool_percent) * port->max_sf / 100);
		ZARNIK_LOG_INFO("Create SF pool on %s, size(%u), max sf(%u)",
				port->dev ? ibv_get_device_name(port->dev) : "", unsigned(port->sf_pool_sz),
				unsigned(port->max_sf));
		(void)vnet_sf_pool_create(port, port->sf_pool_sz);
	}
	return 0;
}

int vnet_sf_pool_create(struct vnet_port_ctx *port_ctx, uint16_t size)
{
	if (!port_ctx)
		return -EINVAL;
	vnet_port_ctx *port = port_ctx;
	/* Numbers beyond the VF range would be SF ports in the reserved range,
	 * whose events the monitor drops: their creations would never end. */
	size = pool_size_capped(port, size);
	vnet_sf_pool_sched *s = sched_get(port);
	set_status(port, VNET_SF_POOL_SUCCEED);
	__atomic_store_n(&port->sf_pool_num_left_to_create, uint32_t(size), __ATOMIC_RELEASE);
	if (!s) {
		ZARNIK_LOG_ERR("Failed to allocate SF req, err(%d)", 0);
		__atomic_store_n(&port->sf_pool_num_left_to_create, 0u, __ATOMIC_RELEASE);
		set_status(port, VNET_SF_POOL_FAILED);
		return -ENOMEM;
	}
	pthread_mutex_lock(&port->ht_lock);
	s->pending.assign(size, false);
	s->closed = pool_open;
	pthread_mutex_unlock(&port->ht_lock);

	auto count_down = [port] { __atomic_sub_fetch(&port->sf_pool_num_left_to_create, 1, __ATOMIC_ACQ_REL); };
	for (uint32_t n = VNET_SF_VF_BASE_NUM; n < uint32_t(VNET_SF_VF_BASE_NUM) + size; n++) {
		/* A VF holds it: the pool has one SF fewer. */
		if (n <= UINT16_MAX && vnet_ida_is_id_in_range(&port->ida[vf_type], uint16_t(n)) &&
		    vnet_ida_is_id_used(&port->ida[vf_type], uint16_t(n))) {
			count_down();
			continue;
		}
		pthread_mutex_lock(&port->ht_lock);
		const bool pooled = find_locked(port, n) != nullptr;
		if (!pooled)
			set_pending_locked(port, n, true);
		pthread_mutex_unlock(&port->ht_lock);
		if (pooled) { /* restored at start */
			count_down();
			continue;
		}
		const vnet_sf_attr attr = {port->pci_addr_str, port->pci_function, n};
		struct sf_req *req = vnet_sf_create_req_alloc(&attr);
		int ret = 0;
		if (!req) {
			ZARNIK_LOG_ERR("Failed to allocate SF req, err(%d)", 0);
			ret = -ENOMEM;
		} else {
			req->port_ctx = port;
			req->prio = SF_PRIO_LOW;
			req->req_handle = nullptr;
			req->sf_create_cmpl_cb = pool_create_cb;
			ret = vnet_sf_pl_create_req(req);
			if (ret) {
				ZARNIK_LOG_ERR("Failed to queue SF create request sf_num %d, err(%d)", int(n), ret);
				vnet_sf_create_req_free(req);
			}
		}
		if (ret) {
			pthread_mutex_lock(&port->ht_lock);
			set_pending_locked(port, n, false);
			set_status(port, VNET_SF_POOL_FAILED);
			pool_signal_locked(port);
			pthread_mutex_unlock(&port->ht_lock);
			/* This number and every one not scheduled yet. */
			__atomic_sub_fetch(&port->sf_pool_num_left_to_create,
					   uint32_t(VNET_SF_VF_BASE_NUM) + size - n, __ATOMIC_ACQ_REL);
			return ret;
		}
	}
	const uint32_t left = __atomic_load_n(&port->sf_pool_num_left_to_create, __ATOMIC_ACQUIRE);
	if (left && get_status(port) == VNET_SF_POOL_SUCCEED)
		ZARNIK_LOG_INFO("SF Pool (%d) creation is scheduled", int(left));
	return 0;
}

int vnet_sf_pool_restore(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return -EINVAL;
	vnet_port_ctx *port = port_ctx;
	struct vnet_sf_prov_port_list_head head;
	TAILQ_INIT(&head);
	int ret = vnet_sf_prov_port_list_dump(port->sf_prov, &head);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to dump sf port list, err(%d)", ret);
		while (struct vnet_sf_prov_port_list *item = TAILQ_FIRST(&head)) {
			TAILQ_REMOVE(&head, item, entry);
			free(item);
		}
		return ret;
	}
	if (!destroy_wq_get(port) || !sched_get(port)) {
		while (struct vnet_sf_prov_port_list *item = TAILQ_FIRST(&head)) {
			TAILQ_REMOVE(&head, item, entry);
			free(item);
		}
		return -ENOMEM;
	}

	vnet_port_ctx *one[1] = {port};
	struct vnet_sf_prov_port_list *item = TAILQ_FIRST(&head);
	while (item) {
		struct vnet_sf_prov_port_list *next = TAILQ_NEXT(item, entry);
		const uint32_t pf = item->port.pfnum, sfn = item->port.sfnum;
		if (!vnet_is_sf_num_in_ida(one, 1, sfn) || sfn > UINT16_MAX || pf != port->pci_function) {
			/* Another user's SF: left alone. */
			TAILQ_REMOVE(&head, item, entry);
			free(item);
			item = next;
			continue;
		}
		auto *sf = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
		if (!sf) {
			TAILQ_REMOVE(&head, item, entry);
			free(item);
			item = next;
			continue;
		}
		sf->port_ctx = port;
		sf->pci_addr_str = port->pci_addr_str;
		sf->pf_num = pf;
		sf->sf_num = sfn;
		/* The list element begins with its port: the context owns both. */
		sf->port = &item->port;
		ret = vnet_sf_recovery_load(sf);
		if (ret == 0) {
			TAILQ_REMOVE(&head, item, entry);
			vnet_sf_pool_save(port, sf);
			ZARNIK_LOG_DBG("Add SF to pool: pf_num %d, sf_num %d", int(pf), int(sfn));
		} else if (ret == -ENOENT || ret == -EINVAL) {
			ZARNIK_LOG_DBG("Remove SF: pf_num %d, sf_num %d", int(pf), int(sfn));
			int r = vnet_sf_prov_port_fn_state_set(port->sf_prov, &item->port, QORDEVM_PORT_FN_STATE_INACTIVE);
			if (r && r != -ENODEV)
				ZARNIK_LOG_WARN("Can't deactivate: pf_num %d, sf_num %d, err %s", int(pf), int(sfn),
						err_text(r));
			r = vnet_sf_prov_port_fn_opstate_wait_detached(port->sf_prov, &item->port);
			if (r && r != -ENODEV)
				ZARNIK_LOG_WARN("Can't detach: pf_num %d, sf_num %d, err %s", int(pf), int(sfn),
						err_text(r));
			vnet_sf_prov_port_list_item_del(port->sf_prov, &head, item);
			free(sf);
		} else {
			/* Another process creates or destroys it, or it could not
			 * be checked (its sysfs file unreadable, the registry
			 * failing): it stays on the adapter. */
			if (ret != -EINPROGRESS && ret != -EBUSY)
				ZARNIK_LOG_ERR("Failed to restore SF: pf_num %d, sf_num %d, err(%d), it stays on the adapter",
					       int(pf), int(sfn), ret);
			TAILQ_REMOVE(&head, item, entry);
			free(item);
			free(sf);
		}
		item = next;
	}
	return 0;
}

int vnet_sf_restore(struct vnet_port_ctx **port_ctxs, int num_ports)
{
	for (int i = 0; port_ctxs && i < num_ports; i++) {
		if (!port_ctxs[i])
			continue;
		int ret = vnet_sf_pool_restore(port_ctxs[i]);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to restore SF pool, err(%d)", ret);
			for (int j = i - 1; j >= 0; j--)
				if (port_ctxs[j])
					vnet_sf_pool_destroy(port_ctxs[j]);
			return ret;
		}
	}
	return 0;
}

void vnet_sf_unload(struct vnet_port_ctx **port_ctxs, int num_ports, bool force_destroy)
{
	for (int i = num_ports - 1; port_ctxs && i >= 0; i--) {
		if (!port_ctxs[i])
			continue;
		if (force_destroy)
			vnet_sf_pool_destroy(port_ctxs[i]);
		else
			vnet_sf_pool_cleanup(port_ctxs[i]);
	}
}

void vnet_sf_pool_destroy(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return;
	vnet_port_ctx *port = port_ctx;
	/* Gathered and taken out under the lock: nobody else hands them out
	 * while their removal is under way. */
	std::vector<vnet_sf_context *> all = take_all(port, pool_destroyed);
	zarnik_sf_wq_fifo *q = destroy_wq_get(port);
	std::vector<vnet_sf_context *> left;
	unsigned queued = 0;
	for (vnet_sf_context *sf : all) {
		/* Nobody uses a pooled SF: its verbs side goes first. */
		(void)vnet_sf_ctx_destroy(sf);
		struct sf_req *req = q ? vnet_sf_pl_destroy_req_alloc(sf) : nullptr;
		if (!req) {
			ZARNIK_LOG_ERR("Failed to allocate SF req");
			left.push_back(sf);
			continue;
		}
		req->req_handle = sf;
		req->port_ctx = port;
		req->sf_destroy_cmpl_cb = pool_destroy_cb;
		if (vnet_sf_pl_destroy_req(req)) {
			/* No pipeline: removed here. */
			vnet_sf_pl_destroy_req_free(req);
			vnet_sf_destroy(sf);
			continue;
		}
		queued++;
	}
	unsigned done = 0;
	while (done < queued) {
		vnet_sf_ctx_head back;
		TAILQ_INIT(&back);
		pthread_mutex_lock(&q->fifo_mutex);
		while (TAILQ_EMPTY(&q->ctx_head))
			pthread_cond_wait(&q->cond, &q->fifo_mutex);
		TAILQ_CONCAT(&back, &q->ctx_head, entry);
		pthread_mutex_unlock(&q->fifo_mutex);
		while (vnet_sf_context *sf = TAILQ_FIRST(&back)) {
			TAILQ_REMOVE(&back, sf, entry);
			ctx_free(sf);
			done++;
		}
		ZARNIK_LOG_INFO("Destroyed %u/%u SFs", done, queued);
	}
	ZARNIK_LOG_INFO("SF Pool is destroyed");
	for (vnet_sf_context *sf : left)
		ctx_forget(sf);
	for (vnet_sf_context *sf : take_all(port, pool_destroyed))
		ctx_forget(sf);
	destroy_wq_free(port);
}

void vnet_sf_pool_cleanup(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return;
	for (vnet_sf_context *sf : take_all(port_ctx, pool_cleaned))
		ctx_forget(sf);
	ZARNIK_LOG_INFO("SF Pool is cleaned up");
}
