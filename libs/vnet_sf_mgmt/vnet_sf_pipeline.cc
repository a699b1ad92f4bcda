/*
 * The per-port SF creation pipeline: port-add thread, matching thread, 8 bind
 * and 8 unbind threads. Threads end on the pipeline's stop flag and the
 * wake-up of the queue they wait on; nothing is cancelled.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <zarnik/zarnik_log.h>

#include "vnet_sf_mgmt/vnet_sf_pipeline.h"
#include "vnet_sf_mgmt/vnet_sf_sysfs.h"
#include "vnet_sf_pipeline_internal.h"
#include "vnet_sf_timing.h"

namespace {

/* Guards every port's `sfp_ctx` against the pipeline's destruction: queueing
 * a request and routing an event hold it shared, destruction exclusively. */
std::shared_mutex route_lock;

/* A pipeline thread's argument: its pipeline and its index. */
struct worker_arg {
	sf_pipeline_ctx *p;
	int idx;
};

/* The thread arguments live with the pipeline, after it in one allocation. */
struct pipeline_alloc {
	sf_pipeline_ctx p;
	worker_arg bind_args[VNET_SF_PL_WORKERS];
	worker_arg unbind_args[VNET_SF_PL_WORKERS];
	bool bind_started[VNET_SF_PL_WORKERS];
	bool unbind_started[VNET_SF_PL_WORKERS];
	bool uevent_started;
	bool port_add_started;
	int fifos_ready; /* queues initialised, in pipeline order */
};

zarnik_sf_wq_entry *as_entry(sf_req *req)
{
	return reinterpret_cast<zarnik_sf_wq_entry *>(req);
}

bool stopping(const sf_pipeline_ctx *p)
{
	return __atomic_load_n(&p->stop, __ATOMIC_ACQUIRE) != 0;
}

void q_insert(zarnik_sf_wq_fifo *q, zarnik_sf_wq_entry *e)
{
	pthread_mutex_lock(&q->fifo_mutex);
	if (e->req.prio == SF_PRIO_HIGH)
		TAILQ_INSERT_HEAD(&q->fifo_head, e, entry);
	else
		TAILQ_INSERT_TAIL(&q->fifo_head, e, entry);
	pthread_cond_signal(&q->cond);
	pthread_mutex_unlock(&q->fifo_mutex);
}

/* The head of `q`, waiting while it is empty; null once the pipeline stops. */
zarnik_sf_wq_entry *q_take(sf_pipeline_ctx *p, zarnik_sf_wq_fifo *q)
{
	pthread_mutex_lock(&q->fifo_mutex);
	while (TAILQ_EMPTY(&q->fifo_head) && !stopping(p))
		pthread_cond_wait(&q->cond, &q->fifo_mutex);
	zarnik_sf_wq_entry *e = nullptr;
	if (!stopping(p)) {
		e = TAILQ_FIRST(&q->fifo_head);
		TAILQ_REMOVE(&q->fifo_head, e, entry);
	}
	pthread_mutex_unlock(&q->fifo_mutex);
	return e;
}

void q_wake(zarnik_sf_wq_fifo *q)
{
	pthread_mutex_lock(&q->fifo_mutex);
	pthread_cond_broadcast(&q->cond);
	pthread_mutex_unlock(&q->fifo_mutex);
}

/* Whether the SF's auxiliary device was matched (its id is then in the set). */
bool auxdev_known(const vnet_sf_context *sf)
{
	return sf->sf_sys_name[0] != '\0';
}

/* Undoes what a create entry built, by its state, and reports the failure. */
void abort_entry(zarnik_sf_wq_entry *e)
{
	vnet_sf_context *sf = e->sf_ctx;
	switch (e->state) {
	case SF_CTX_STATE_INITIATED:
		(void)vnet_sf_ctx_destroy(sf);
		[[fallthrough]];
	case SF_CTX_STATE_ACTIVATED:
	case SF_CTX_STATE_BINDED:
		(void)vnet_sf_dev_destroy(sf);
		if (auxdev_known(sf))
			vnet_sf_auxdev_hash_del(sf->port_ctx, sf->sf_auxdev_id);
		break;
	default:
		break;
	}
	if (vnet_sf_is_shutdown())
		ZARNIK_LOG_INFO("SF creation aborted on shutdown with state: %d", int(e->state));
	else
		ZARNIK_LOG_ERR("SF creation aborted with state: %d", int(e->state));
	if (e->req.sf_create_cmpl_cb)
		e->req.sf_create_cmpl_cb(&e->req, e->req.req_handle, sf, SF_CTX_STATE_CREATE_FAILED);
}

/* Opens the verbs side of a bound SF and hands it to the requester. */
void open_and_complete(zarnik_sf_wq_entry *e)
{
	vnet_sf_context *sf = e->sf_ctx;
	e->state = SF_CTX_STATE_BINDED;
	int ret = vnet_sf_ctx_init(sf, &e->req.sf_attr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to initialize SF context[%s], sf_num %d, err(%d)", sf->sf_sys_name,
			       int(sf->sf_num), ret);
		abort_entry(e);
		return;
	}
	e->state = SF_CTX_STATE_INITIATED;
	if (e->req.sf_create_cmpl_cb)
		e->req.sf_create_cmpl_cb(&e->req, e->req.req_handle, sf, SF_CTX_STATE_CREATE_SUCCEED);
}

void wait_list_remove(sf_pipeline_ctx *p, zarnik_sf_wq_entry *e)
{
	pthread_mutex_lock(&p->uevent_params.fifo_mutex);
	TAILQ_REMOVE(&p->uevent_params.fifo_head, e, entry);
	pthread_mutex_unlock(&p->uevent_params.fifo_mutex);
}

void *port_add_thread(void *arg)
{
	auto *p = static_cast<sf_pipeline_ctx *>(arg);
	while (zarnik_sf_wq_entry *e = q_take(p, &p->port_add_params)) {
		if (vnet_sf_is_shutdown()) {
			abort_entry(e);
			continue;
		}
		e->start_time = vnet_sf_pl::now_s();
		e->state = SF_CTX_STATE_NONE;
		/* On the wait list before the port exists: its event cannot be
		 * missed. Until it reads ACTIVATED the matching thread neither
		 * matches nor times it out, so it stays this thread's. */
		pthread_mutex_lock(&p->uevent_params.fifo_mutex);
		if (e->req.prio == SF_PRIO_HIGH)
			TAILQ_INSERT_HEAD(&p->uevent_params.fifo_head, e, entry);
		else
			TAILQ_INSERT_TAIL(&p->uevent_params.fifo_head, e, entry);
		pthread_mutex_unlock(&p->uevent_params.fifo_mutex);

		int ret = vnet_sf_dev_create(e->sf_ctx);
		if (ret == 0) {
			pthread_mutex_lock(&p->uevent_params.fifo_mutex);
			e->state = SF_CTX_STATE_ACTIVATED;
			pthread_mutex_unlock(&p->uevent_params.fifo_mutex);
			vnet_sf_pl::fifo_kick(&p->events);
			continue;
		}
		wait_list_remove(p, e);
		if (ret == -EEXIST) /* restored from the registry, bound already */
			open_and_complete(e);
		else
			abort_entry(e);
	}
	return nullptr;
}

/* A matched entry: its device's id into the port's set, the device's names
 * into the SF, driver parameters applied, on to its bind thread. */
void matched(sf_pipeline_ctx *p, zarnik_sf_wq_entry *e, const vnet_sf_uevent_entry &ev)
{
	vnet_sf_context *sf = e->sf_ctx;
	int ret = vnet_sf_auxdev_hash_add(p->port_ctx, int(ev.uevent.sf_auxdev_id));
	if (ret) {
		ZARNIK_LOG_ERR("Failed to add %s to hash table, err(%d)", ev.uevent.sf_sys_name, ret);
		abort_entry(e);
		return;
	}
	ZARNIK_LOG_DBG("Path: %s, sfname: %s", ev.uevent.sf_sys_path, ev.uevent.sf_sys_name);
	snprintf(sf->sf_sys_name, sizeof(sf->sf_sys_name), "%s", ev.uevent.sf_sys_name);
	snprintf(sf->sf_sys_path, sizeof(sf->sf_sys_path), "%s", ev.uevent.sf_sys_path);
	sf->sf_auxdev_id = int(ev.uevent.sf_auxdev_id);
	(void)vnet_sf_config_apply(sf->sf_sys_name);
	q_insert(&p->bind_params[sf->sf_num % VNET_SF_PL_WORKERS], e);
}

/* Takes the first activated PF or synchronous request whose event is late
 * (90 s in production) off the wait list; also the time the next one falls due (0: none). */
zarnik_sf_wq_entry *take_expired(sf_pipeline_ctx *p, time_t now, time_t *next_due)
{
	zarnik_sf_wq_entry *found = nullptr, *e;
	*next_due = 0;
	pthread_mutex_lock(&p->uevent_params.fifo_mutex);
	TAILQ_FOREACH(e, &p->uevent_params.fifo_head, entry) {
		if (e->state != SF_CTX_STATE_ACTIVATED || !e->req.req_handle || e->req.is_vf)
			continue;
		const time_t due = e->start_time + vnet_sf::timing_in_force.uevent_timeout_s;
		if (now >= due) {
			found = e;
			break;
		}
		if (!*next_due || due < *next_due)
			*next_due = due;
	}
	if (found)
		TAILQ_REMOVE(&p->uevent_params.fifo_head, found, entry);
	pthread_mutex_unlock(&p->uevent_params.fifo_mutex);
	return found;
}

enum class match_result { none, early, taken };

/* The first waiting entry for the event's SF number: taken off the list when
 * its port creation has ended, else left (the event is then kept). */
match_result match(sf_pipeline_ctx *p, uint32_t sf_num, zarnik_sf_wq_entry **out)
{
	zarnik_sf_wq_entry *e;
	match_result r = match_result::none;
	pthread_mutex_lock(&p->uevent_params.fifo_mutex);
	TAILQ_FOREACH(e, &p->uevent_params.fifo_head, entry) {
		if (e->sf_ctx->sf_num != sf_num)
			continue;
		if (e->state == SF_CTX_STATE_ACTIVATED) {
			TAILQ_REMOVE(&p->uevent_params.fifo_head, e, entry);
			*out = e;
			r = match_result::taken;
		} else {
			r = match_result::early;
		}
		break;
	}
	pthread_mutex_unlock(&p->uevent_params.fifo_mutex);
	return r;
}

void *uevent_thread(void *arg)
{
	auto *p = static_cast<sf_pipeline_ctx *>(arg);
	vnet_sf_uevent_fifo *ring = &p->events;
	const char *pci = p->port_ctx->pci_addr_str;
	/* Events taken from the ring and not yet matched: those whose entry
	 * has not finished its port creation wait here. */
	std::deque<vnet_sf_uevent_entry> held;
	uint64_t seen_kicks = 0;

	while (!stopping(p)) {
		time_t next_due = 0;
		if (zarnik_sf_wq_entry *late = take_expired(p, vnet_sf_pl::now_s(), &next_due)) {
			ZARNIK_LOG_ERR("Failed to fetch uevent for SF %d in %d sec", int(late->sf_ctx->sf_num),
				       int(vnet_sf::timing_in_force.uevent_timeout_s));
			abort_entry(late);
			continue;
		}

		vnet_sf_uevent_entry ev;
		while (vnet_sf_pl::fifo_get(ring, &ev)) {
			uint32_t sfnum = 0;
			if (strncmp(ev.uevent.pci, pci, VNET_PCI_ADDR_STR_LEN - 1) ||
			    vnet_sf_sysfs_sfnum_get(ev.uevent.sf_sys_path, &sfnum) || sfnum != ev.sf_num)
				continue;
			if (held.size() >= VNET_SF_UEVENT_FIFO_SIZE - 1) {
				ZARNIK_LOG_ERR("Too many uevents held for SFs being created, dropping the oldest");
				held.pop_front();
			}
			held.push_back(ev);
		}
		for (auto it = held.begin(); it != held.end();) {
			zarnik_sf_wq_entry *e = nullptr;
			const match_result r = match(p, it->sf_num, &e);
			if (r == match_result::early) {
				++it;
				continue;
			}
			const vnet_sf_uevent_entry taken = *it;
			it = held.erase(it);
			if (r == match_result::taken)
				matched(p, e, taken);
		}

		/* Sleep until an event or a change of the wait list comes, or
		 * the next request falls due. */
		pthread_mutex_lock(&ring->mutex);
		while (!stopping(p) && ring->ci == ring->pi && ring->kicks == seen_kicks) {
			if (!next_due) {
				pthread_cond_wait(&ring->cond, &ring->mutex);
				continue;
			}
			if (vnet_sf_pl::now_s() >= next_due)
				break;
			struct timespec ts = {next_due, 0};
			pthread_cond_timedwait(&ring->cond, &ring->mutex, &ts);
		}
		seen_kicks = ring->kicks;
		pthread_mutex_unlock(&ring->mutex);
	}
	return nullptr;
}

void *bind_thread(void *arg)
{
	auto *a = static_cast<worker_arg *>(arg);
	sf_pipeline_ctx *p = a->p;
	while (zarnik_sf_wq_entry *e = q_take(p, &p->bind_params[a->idx])) {
		vnet_sf_context *sf = e->sf_ctx;
		int ret = vnet_sf_dev_bind(sf);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to bind SF[%s], sf_num %d, err(%d)", sf->sf_sys_name, int(sf->sf_num), ret);
			abort_entry(e);
			continue;
		}
		open_and_complete(e);
	}
	return nullptr;
}

/* Removes the SFs of destroy entries, in order, and calls their callbacks. */
void run_destroys(zarnik_sf_wq_head *list)
{
	while (zarnik_sf_wq_entry *e = TAILQ_FIRST(list)) {
		TAILQ_REMOVE(list, e, entry);
		vnet_sf_context *sf = e->sf_ctx;
		(void)vnet_sf_dev_destroy(sf);
		if (auxdev_known(sf))
			vnet_sf_auxdev_hash_del(sf->port_ctx, sf->sf_auxdev_id);
		/* The callback may free the entry. */
		if (e->req.sf_destroy_cmpl_cb)
			e->req.sf_destroy_cmpl_cb(&e->req, e->req.req_handle);
	}
}

void *unbind_thread(void *arg)
{
	auto *a = static_cast<worker_arg *>(arg);
	sf_pipeline_ctx *p = a->p;
	zarnik_sf_wq_fifo *q = &p->unbind_params[a->idx];
	for (;;) {
		zarnik_sf_wq_head batch;
		TAILQ_INIT(&batch);
		pthread_mutex_lock(&q->fifo_mutex);
		while (TAILQ_EMPTY(&q->fifo_head) && !stopping(p))
			pthread_cond_wait(&q->cond, &q->fifo_mutex);
		/* Removals queued before the stop are still carried out. */
		TAILQ_CONCAT(&batch, &q->fifo_head, entry);
		pthread_mutex_unlock(&q->fifo_mutex);
		if (TAILQ_EMPTY(&batch))
			return nullptr;
		run_destroys(&batch);
	}
}

void abort_all(zarnik_sf_wq_fifo *q)
{
	zarnik_sf_wq_head rest;
	TAILQ_INIT(&rest);
	pthread_mutex_lock(&q->fifo_mutex);
	TAILQ_CONCAT(&rest, &q->fifo_head, entry);
	pthread_mutex_unlock(&q->fifo_mutex);
	while (zarnik_sf_wq_entry *e = TAILQ_FIRST(&rest)) {
		TAILQ_REMOVE(&rest, e, entry);
		abort_entry(e);
	}
}

zarnik_sf_wq_fifo *fifo_at(sf_pipeline_ctx *p, int i)
{
	/* The queues in the order the pipeline creates them. */
	if (i < VNET_SF_PL_WORKERS)
		return &p->bind_params[i];
	if (i == VNET_SF_PL_WORKERS)
		return &p->uevent_params;
	if (i == VNET_SF_PL_WORKERS + 1)
		return &p->port_add_params;
	return &p->unbind_params[i - VNET_SF_PL_WORKERS - 2];
}

constexpr int num_fifos = 2 * VNET_SF_PL_WORKERS + 2;

/* Stops and joins what was started, ends what is still queued, frees. */
void pipeline_teardown(pipeline_alloc *a)
{
	sf_pipeline_ctx *p = &a->p;
	__atomic_store_n(&p->stop, 1, __ATOMIC_RELEASE);
	for (int i = 0; i < a->fifos_ready; i++)
		q_wake(fifo_at(p, i));
	if (p->events.data)
		vnet_sf_pl::fifo_kick(&p->events);

	for (int i = 0; i < VNET_SF_PL_WORKERS; i++)
		if (a->unbind_started[i])
			pthread_join(p->unbind_tids[i], nullptr);
	if (a->port_add_started)
		pthread_join(p->port_add_tid, nullptr);
	if (a->uevent_started)
		pthread_join(p->uevent_tid, nullptr);
	for (int i = 0; i < VNET_SF_PL_WORKERS; i++)
		if (a->bind_started[i])
			pthread_join(p->bind_tids[i], nullptr);

	/* Every request still queued ends now, each with its one callback. */
	if (a->fifos_ready == num_fifos) {
		abort_all(&p->port_add_params);
		abort_all(&p->uevent_params);
		for (int i = 0; i < VNET_SF_PL_WORKERS; i++)
			abort_all(&p->bind_params[i]);
		for (int i = 0; i < VNET_SF_PL_WORKERS; i++) {
			zarnik_sf_wq_head rest;
			TAILQ_INIT(&rest);
			TAILQ_CONCAT(&rest, &p->unbind_params[i].fifo_head, entry);
			run_destroys(&rest);
		}
	}
	for (int i = 0; i < a->fifos_ready; i++)
		vnet_sf_pl::wq_fifo_destroy(fifo_at(p, i));
	vnet_sf_pl::fifo_destroy(&p->events);
	free(a);
}

} // namespace

namespace vnet_sf_pl {

int wq_fifo_init(zarnik_sf_wq_fifo *q)
{
	TAILQ_INIT(&q->fifo_head);
	TAILQ_INIT(&q->ctx_head);
	int ret = pthread_mutex_init(&q->fifo_mutex, nullptr);
	if (ret)
		return -ret;
	pthread_condattr_t attr;
	pthread_condattr_init(&attr);
	pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
	ret = pthread_cond_init(&q->cond, &attr);
	pthread_condattr_destroy(&attr);
	if (ret) {
		pthread_mutex_destroy(&q->fifo_mutex);
		return -ret;
	}
	return 0;
}

void wq_fifo_destroy(zarnik_sf_wq_fifo *q)
{
	pthread_cond_destroy(&q->cond);
	pthread_mutex_destroy(&q->fifo_mutex);
}

int route_event(vnet_port_ctx *const *ports, int num_ports, const vnet_sf_uevent_entry *e)
{
	constexpr size_t pci_len = VNET_PCI_ADDR_STR_LEN - 1;
	/* A device this process knows already (as after its own rebinding). */
	for (int i = 0; i < num_ports; i++) {
		vnet_port_ctx *port = ports[i];
		if (port && !strncmp(port->pci_addr_str, e->uevent.pci, pci_len) &&
		    vnet_sf_auxdev_hash_has(port, int(e->uevent.sf_auxdev_id)))
			return 0;
	}
	int taken = 0;
	std::shared_lock<std::shared_mutex> lk(route_lock);
	for (int i = 0; i < num_ports; i++) {
		vnet_port_ctx *port = ports[i];
		if (!port || strncmp(port->pci_addr_str, e->uevent.pci, pci_len) || !port->sfp_ctx)
			continue;
		if (fifo_put(&port->sfp_ctx->events, e) == 0)
			taken++;
	}
	return taken;
}

} // namespace vnet_sf_pl

int vnet_sf_pl_threads_init(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return -EINVAL;
	auto *a = static_cast<pipeline_alloc *>(calloc(1, sizeof(pipeline_alloc)));
	if (!a)
		return -ENOMEM;
	sf_pipeline_ctx *p = &a->p;
	p->port_ctx = port_ctx;
	int ret = vnet_sf_pl::fifo_init(&p->events);
	if (ret) {
		free(a);
		return ret;
	}
	for (; a->fifos_ready < num_fifos; a->fifos_ready++) {
		ret = vnet_sf_pl::wq_fifo_init(fifo_at(p, a->fifos_ready));
		if (ret) {
			pipeline_teardown(a);
			return ret;
		}
	}
	for (int i = 0; i < VNET_SF_PL_WORKERS; i++) {
		a->bind_args[i] = {p, i};
		ret = pthread_create(&p->bind_tids[i], nullptr, bind_thread, &a->bind_args[i]);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to create bind thread (%d), err(%d)", i, -ret);
			pipeline_teardown(a);
			return -ret;
		}
		a->bind_started[i] = true;
	}
	ret = pthread_create(&p->uevent_tid, nullptr, uevent_thread, p);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to create uevent thread, err(%d)", -ret);
		pipeline_teardown(a);
		return -ret;
	}
	a->uevent_started = true;
	ret = pthread_create(&p->port_add_tid, nullptr, port_add_thread, p);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to create port add thread, err(%d)", -ret);
		pipeline_teardown(a);
		return -ret;
	}
	a->port_add_started = true;
	for (int i = 0; i < VNET_SF_PL_WORKERS; i++) {
		a->unbind_args[i] = {p, i};
		ret = pthread_create(&p->unbind_tids[i], nullptr, unbind_thread, &a->unbind_args[i]);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to create unbind thread (%d), err(%d)", i, -ret);
			pipeline_teardown(a);
			return -ret;
		}
		a->unbind_started[i] = true;
	}
	std::unique_lock<std::shared_mutex> lk(route_lock);
	port_ctx->sfp_ctx = p;
	return 0;
}

void vnet_sf_pl_threads_destroy(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return;
	sf_pipeline_ctx *p;
	{
		/* No request is queued and no event routed to it from here on. */
		std::unique_lock<std::shared_mutex> lk(route_lock);
		p = port_ctx->sfp_ctx;
		port_ctx->sfp_ctx = nullptr;
	}
	if (p)
		pipeline_teardown(reinterpret_cast<pipeline_alloc *>(p));
}

int vnet_sf_pl_allocator_init(struct vnet_port_ctx **port_ctxs, int num_ports)
{
	for (int i = 0; port_ctxs && i < num_ports; i++) {
		if (!port_ctxs[i])
			continue;
		int ret = vnet_sf_pl_threads_init(port_ctxs[i]);
		if (ret) {
			ZARNIK_LOG_ERR("Failed to initialize SF threads, err(%d)", ret);
			return ret;
		}
	}
	return 0;
}

void vnet_sf_pl_allocator_destroy(struct vnet_port_ctx **port_ctxs, int num_ports)
{
	for (int i = 0; port_ctxs && i < num_ports; i++)
		if (port_ctxs[i])
			vnet_sf_pl_threads_destroy(port_ctxs[i]);
}

struct sf_req *vnet_sf_pl_create_req_alloc(const struct vnet_sf_attr *sf_attr)
{
	auto *e = static_cast<zarnik_sf_wq_entry *>(calloc(1, sizeof(zarnik_sf_wq_entry)));
	if (!e) {
		ZARNIK_LOG_ERR("Failed to calloc memory for sf woker fifo entry, errno(%s)", strerror(ENOMEM));
		return nullptr;
	}
	if (sf_attr)
		e->req.sf_attr = *sf_attr;
	return &e->req;
}

void vnet_sf_pl_create_req_free(struct sf_req *req)
{
	free(req);
}

int vnet_sf_pl_create_req(struct sf_req *req)
{
	if (!req || !req->port_ctx)
		return -EINVAL;
	zarnik_sf_wq_entry *e = as_entry(req);
	vnet_port_ctx *port = req->port_ctx;
	auto *sf = static_cast<vnet_sf_context *>(calloc(1, sizeof(vnet_sf_context)));
	if (!sf) {
		ZARNIK_LOG_ERR("Failed to calloc memory for sf context, sf_num %d, errno(%s)", int(req->sf_attr.sf_num),
			       strerror(ENOMEM));
		return -ENOMEM;
	}
	sf->port_ctx = port;
	sf->pci_addr_str = port->pci_addr_str;
	sf->pf_num = req->sf_attr.pf_num;
	sf->sf_num = req->sf_attr.sf_num;
	e->sf_ctx = sf;
	e->state = SF_CTX_STATE_NONE;

	std::shared_lock<std::shared_mutex> lk(route_lock);
	if (!port->sfp_ctx) {
		e->sf_ctx = nullptr;
		free(sf);
		return -ENODEV;
	}
	q_insert(&port->sfp_ctx->port_add_params, e);
	return 0;
}

struct sf_req *vnet_sf_pl_destroy_req_alloc(struct vnet_sf_context *sf_ctx)
{
	auto *e = static_cast<zarnik_sf_wq_entry *>(calloc(1, sizeof(zarnik_sf_wq_entry)));
	if (!e) {
		ZARNIK_LOG_ERR("Failed to calloc memory for sf woker fifo entry, sf_num %d, errno(%s)",
			       sf_ctx ? int(sf_ctx->sf_num) : -1, strerror(ENOMEM));
		return nullptr;
	}
	e->sf_ctx = sf_ctx;
	return &e->req;
}

void vnet_sf_pl_destroy_req_free(struct sf_req *req)
{
	free(req);
}

int vnet_sf_pl_destroy_req(struct sf_req *req)
{
	if (!req || !req->port_ctx || !as_entry(req)->sf_ctx)
		return -EINVAL;
	zarnik_sf_wq_entry *e = as_entry(req);
	std::shared_lock<std::shared_mutex> lk(route_lock);
	sf_pipeline_ctx *p = req->port_ctx->sfp_ctx;
	if (!p)
		return -ENODEV;
	/* Removals keep their order: always at the tail. */
	zarnik_sf_wq_fifo *q = &p->unbind_params[e->sf_ctx->sf_num % VNET_SF_PL_WORKERS];
	pthread_mutex_lock(&q->fifo_mutex);
	TAILQ_INSERT_TAIL(&q->fifo_head, e, entry);
	pthread_cond_signal(&q->cond);
	pthread_mutex_unlock(&q->fifo_mutex);
	return 0;
}

int vnet_sf_auxdev_hash_init(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return -EINVAL;
	port_ctx->sf_auxdev_hash_tb = nullptr;
	int ret = pthread_mutex_init(&port_ctx->auxdev_ht_lock, nullptr);
	if (ret) {
		ZARNIK_LOG_ERR("Failed to init mutex, err(%d)", -ret);
		return -ret;
	}
	return 0;
}

void vnet_sf_auxdev_hash_uninit(struct vnet_port_ctx *port_ctx)
{
	if (!port_ctx)
		return;
	zarnik_sf_auxdev *e, *tmp;
	pthread_mutex_lock(&port_ctx->auxdev_ht_lock);
	HASH_ITER(hh, port_ctx->sf_auxdev_hash_tb, e, tmp) {
		HASH_DEL(port_ctx->sf_auxdev_hash_tb, e);
		free(e);
	}
	pthread_mutex_unlock(&port_ctx->auxdev_ht_lock);
	pthread_mutex_destroy(&port_ctx->auxdev_ht_lock);
}
