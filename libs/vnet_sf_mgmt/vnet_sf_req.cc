/*
 * SF requests: a create request is served from the port's pool or sent down
 * the creation pipeline; an SF given back returns to the pool with its verbs
 * side closed. Also the synchronous wrappers of the application API and the
 * other-end VHCA id of an SF.
 */
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_pool.h"
#include "vnet_sf_mgmt/vnet_sf_shm.h"
#include "vnet_sf_pipeline_internal.h"

namespace {

constexpr unsigned recreate_pause_s = 1;

/* What a request for a pooled number finds. */
enum class pool_wait_result { hit, not_coming, failed };

/* Takes the SF numbered `sf_num` out of the pool, waiting while the pool is
 * still creating that very number. */
pool_wait_result pool_wait(vnet_port_ctx *port, uint32_t sf_num, vnet_sf_context **out)
{
	pool_wait_result r;
	pthread_mutex_lock(&port->ht_lock);
	// Each wake-up starts over from the lookup, so an SF that arrived before the pool failed is
	// still handed out, and a spurious wake-up merely loops.
	for (;;) {
		vnet_sf_context *sf = nullptr;
		HASH_FIND(hh, port->sf_hash_tb, &sf_num, sizeof(sf_num), sf);
		if (sf) {
			// Removed under the same lock as the lookup, so two requests for one number cannot
			// both take this SF.
			HASH_DEL(port->sf_hash_tb, sf);
			*out = sf;
			r = pool_wait_result::hit;
			break;
		}
		if (__atomic_load_n(&port->sf_pool_status, __ATOMIC_ACQUIRE) == VNET_SF_POOL_FAILED) {
			r = pool_wait_result::failed;
			break;
		}
		pthread_cond_t *cond = vnet_sf_pl::pool_cond_locked(port);
		// With no condition to wait on, or the number not pending, a wait might never be woken.
		if (!cond || !vnet_sf_pl::pool_pending_locked(port, sf_num)) {
			r = pool_wait_result::not_coming;
			break;
		}
		pthread_cond_wait(cond, &port->ht_lock);
	}
	pthread_mutex_unlock(&port->ht_lock);
	return r;
}

/* A pool SF for the request: its verbs side opened when closed, then the
 * callback in the caller's thread. */
int pool_hit(struct sf_req *req, vnet_sf_context *sf)
{
	// vnet_sf_ctx_init decides the route: 0 goes on to the callback, a negative value drops the SF
	// and is returned without a callback, a positive one removes the SF and asks the pipeline for
	// the same number again.
	if (!sf->dev) {
		int ret = vnet_sf_ctx_init(sf, &req->sf_attr);
		if (ret < 0) {
			ZARNIK_LOG_ERR("Failed to initialize SF context[%s], sf_num %d, err(%d)", sf->sf_sys_name,
				       int(sf->sf_num), ret);
			/* Given up: removed, so that a later request for its
			 * number creates it afresh. */
			vnet_sf_destroy(sf);
			return ret;
		}
		if (ret > 0) {
			ZARNIK_LOG_INFO("recreate SF: sf_num %d", int(sf->sf_num));
			vnet_sf_destroy(sf);
			sleep(recreate_pause_s);
			return vnet_sf_pl_create_req(req);
		}
	}
	if (req->sf_create_cmpl_cb)
		req->sf_create_cmpl_cb(req, req->req_handle, sf, SF_CTX_STATE_POOL_SUCCEED);
	return 0;
}

/* The synchronous wrappers' completion record, on the caller's stack. */
struct sync_record {
	vnet_sf_context *sf_ctx = nullptr;
	pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
	pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
	// The predicate of `cond`: a pool hit runs the callback before wait() is even called, and
	// `ready` then lets wait() return at once.
	bool ready = false;
	int status = -EINPROGRESS;

	~sync_record()
	{
		pthread_cond_destroy(&cond);
		pthread_mutex_destroy(&mutex);
	}
	void wait()
	{
		pthread_mutex_lock(&mutex);
		while (!ready)
			pthread_cond_wait(&cond, &mutex);
		pthread_mutex_unlock(&mutex);
	}
};

void sync_create_cb(struct sf_req *, void *req_handle, struct vnet_sf_context *sf, enum sf_creation_state state)
{
	auto *rec = static_cast<sync_record *>(req_handle);
	const bool failed = state == SF_CTX_STATE_CREATE_FAILED;
	if (failed && sf) {
		/* Nothing was built that outlives the failure. */
		free(sf->port);
		free(sf);
	}
	pthread_mutex_lock(&rec->mutex);
	rec->sf_ctx = failed ? nullptr : sf;
	// The synchronous caller sees a failed creation as -EINTR, whatever the cause was.
	rec->status = failed ? -EINTR : 0;
	rec->ready = true;
	// Signalled with the mutex held: the record is on the waiter's stack and may be destroyed as
	// soon as the waiter sees `ready`, which it cannot do before the unlock below.
	pthread_cond_signal(&rec->cond);
	pthread_mutex_unlock(&rec->mutex);
}

void sync_destroy_cb(struct sf_req *, void *req_handle)
{
	auto *rec = static_cast<sync_record *>(req_handle);
	pthread_mutex_lock(&rec->mutex);
	rec->status = 0;
	rec->ready = true;
	pthread_cond_signal(&rec->cond);
	pthread_mutex_unlock(&rec->mutex);
}

} // namespace

struct sf_req *vnet_sf_create_req_alloc(const struct vnet_sf_attr *sf_attr)
{
	return vnet_sf_pl_create_req_alloc(sf_attr);
}

void vnet_sf_create_req_free(struct sf_req *req)
{
	vnet_sf_pl_create_req_free(req);
}

// Tries three sources in turn: an SF ready in the pool, one the pool is still creating, then the
// pipeline.
int vnet_sf_create_req(struct sf_req *req)
{
	if (!req || !req->port_ctx)
		return -EINVAL;
	vnet_port_ctx *port = req->port_ctx;
	const uint32_t sf_num = req->sf_attr.sf_num;
	vnet_sf_context *sf = vnet_sf_pool_get(port, sf_num);
	if (sf)
		return pool_hit(req, sf);
	if (!vnet_is_sf_sched_in_pool(port, sf_num))
		return vnet_sf_pl_create_req(req);
	// pool_wait looks in the table again before it waits, so an SF that arrived since the lookup
	// above is still found.
	switch (pool_wait(port, sf_num, &sf)) {
	case pool_wait_result::hit:
		return pool_hit(req, sf);
	case pool_wait_result::failed:
		// A failed pool fails the request too; only a number the pool is not going to deliver goes
		// on to the pipeline.
		return -1;
	case pool_wait_result::not_coming:
		break;
	}
	return vnet_sf_pl_create_req(req);
}

struct sf_req *vnet_sf_destroy_req_alloc(struct vnet_sf_context *sf_ctx)
{
	return vnet_sf_pl_destroy_req_alloc(sf_ctx);
}

void vnet_sf_destroy_req_free(struct sf_req *req)
{
	vnet_sf_pl_destroy_req_free(req);
}

int vnet_sf_destroy_req(struct sf_req *req)
{
	if (!req)
		return -EINVAL;
	// Works only on requests that sit at the start of a zarnik_sf_wq_entry, as the cast reads the
	// SF from the entry around them.
	vnet_sf_context *sf = reinterpret_cast<zarnik_sf_wq_entry *>(req)->sf_ctx;
	if (!sf || !req->port_ctx)
		return -EINVAL;
	(void)vnet_sf_ctx_destroy(sf);
	// The SF is kept, not removed. Its verbs side is closed first because another request may take
	// it as soon as it is in the pool; the giver must not touch it after this.
	vnet_sf_pool_put(req->port_ctx, sf);
	if (req->sf_destroy_cmpl_cb)
		req->sf_destroy_cmpl_cb(req, req->req_handle);
	return 0;
}

void vnet_sf_release(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx)
		return;
	(void)vnet_sf_ctx_destroy(sf_ctx);
	vnet_sf_pool_put(sf_ctx->port_ctx, sf_ctx);
}

int vnet_sf_create_one_sf(struct vnet_port_ctx *port_ctx, uint32_t pf_num, uint32_t sf_num,
			  struct vnet_sf_context **sf_ctx_out)
{
	if (!port_ctx || !sf_ctx_out)
		return -EINVAL;
	sync_record rec;
	const vnet_sf_attr attr = {port_ctx->pci_addr_str, pf_num, sf_num};
	struct sf_req *req = vnet_sf_create_req_alloc(&attr);
	if (!req)
		return -ENOMEM;
	req->req_handle = &rec;
	req->port_ctx = port_ctx;
	req->prio = SF_PRIO_HIGH;
	req->is_vf = false;
	req->sf_create_cmpl_cb = sync_create_cb;
	int ret = vnet_sf_create_req(req);
	// 0 means that the callback has run or is still to run, so waiting makes sense; on any other
	// value the wait is skipped and `*sf_ctx_out` is left as it was.
	if (ret == 0) {
		rec.wait();
		ret = rec.status;
		*sf_ctx_out = rec.sf_ctx;
	}
	vnet_sf_create_req_free(req);
	return ret;
}

int vnet_sf_destroy_one_sf(struct vnet_sf_context *sf_ctx)
{
	if (!sf_ctx)
		return -EINVAL;
	sync_record rec;
	struct sf_req *req = vnet_sf_destroy_req_alloc(sf_ctx);
	if (!req)
		return -ENOMEM;
	req->req_handle = &rec;
	req->port_ctx = sf_ctx->port_ctx;
	req->sf_destroy_cmpl_cb = sync_destroy_cb;
	int ret = vnet_sf_destroy_req(req);
	// The callback has already run inside vnet_sf_destroy_req, so this wait returns at once.
	if (ret == 0)
		rec.wait();
	vnet_sf_destroy_req_free(req);
	return ret;
}

int vnet_sf_oe_vhca_id_set(struct vnet_port_ctx *port_ctx, struct vnet_sf_context *sf_ctx, uint16_t oe_vhca_id)
{
	if (!port_ctx || !sf_ctx)
		return -EINVAL;
	// Set before the shared memory is tried: a failed update is returned, yet the SF keeps the id
	// in this process.
	sf_ctx->oe_vhca_id = oe_vhca_id;
	sf_ctx->oe_vhca_id_valid = true;
	int ret = 0;
	if (port_ctx->sf_shm_ctx) {
		ret = vnet_sf_shm_update_oe_vhca_id(port_ctx->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num, oe_vhca_id);
		if (ret)
			ZARNIK_LOG_WARN("Failed to persist oe_vhca_id %u for sf_num %u: %d (live update reuse may not work)",
					unsigned(oe_vhca_id), sf_ctx->sf_num, ret);
	}
	ZARNIK_LOG_INFO("SF sf_num %u attached oe_vhca_id=%u", sf_ctx->sf_num, unsigned(oe_vhca_id));
	return ret;
}

int vnet_sf_oe_vhca_id_clear(struct vnet_sf_context *sf_ctx)
{
	// Clearing twice, or clearing a null SF, counts as success. A failed shared memory update
	// further down only warns, and the id is dropped in this process either way.
	if (!sf_ctx || !sf_ctx->oe_vhca_id_valid)
		return 0;
	ZARNIK_LOG_INFO("SF sf_num %u cleared oe_vhca_id=%u", sf_ctx->sf_num, unsigned(sf_ctx->oe_vhca_id));
	if (sf_ctx->port_ctx && sf_ctx->port_ctx->sf_shm_ctx &&
	    vnet_sf_shm_clear_oe_vhca_id(sf_ctx->port_ctx->sf_shm_ctx, sf_ctx->pf_num, sf_ctx->sf_num))
		ZARNIK_LOG_WARN("Failed to clear oe_vhca_id from SHM for sf %u", sf_ctx->sf_num);
	sf_ctx->oe_vhca_id_valid = false;
	return 0;
}

// Finds only SFs that are in the pool at the moment, and hands the match over: it leaves the table
// under the lock and then belongs to the caller.
int vnet_sf_lookup_by_oe_vhca_id(struct vnet_port_ctx *port_ctx, uint16_t oe_vhca_id,
				 struct vnet_sf_context **sf_ctx_out)
{
	if (!port_ctx || !sf_ctx_out)
		return -EINVAL;
	vnet_sf_context *found = nullptr, *sf, *tmp;
	pthread_mutex_lock(&port_ctx->ht_lock);
	HASH_ITER(hh, port_ctx->sf_hash_tb, sf, tmp) {
		// The flag is tested along with the id because 0 can be an id: an SF with id 0 and no flag
		// must not match a lookup for 0.
		if (sf->oe_vhca_id_valid && sf->oe_vhca_id == oe_vhca_id) {
			found = sf;
			HASH_DEL(port_ctx->sf_hash_tb, sf);
			break;
		}
	}
	pthread_mutex_unlock(&port_ctx->ht_lock);
	if (!found)
		return -ENOENT;
	// Opened without the lock, which works because the SF is out of the table and no other lookup
	// can reach it. A failure puts it back for a later try.
	if (!found->dev) {
		const vnet_sf_attr attr = {port_ctx->pci_addr_str, found->pf_num, found->sf_num};
		int ret = vnet_sf_ctx_init(found, &attr);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to re-init SF sf_num %u: %d", found->sf_num, ret);
			vnet_sf_pool_put(port_ctx, found);
			return ret;
		}
	}
	ZARNIK_LOG_INFO("Found reusable SF sf_num %u for oe_vhca_id %u", found->sf_num, unsigned(oe_vhca_id));
	*sf_ctx_out = found;
	return 0;
}
