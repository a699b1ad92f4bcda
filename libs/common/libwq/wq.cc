#include "libwq/wq.h"

#include <zarnik/zarnik_mutex_guard.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zarnik/zarnik_log.h>

namespace {

using zarnik::mutex_guard;

/* A list head: first item and the address of the last link. */
using work_list = decltype(wq_worker::head);

void list_init(work_list &list)
{
	list.first = nullptr;
	list.last = &list.first;
}

void list_append(work_list &list, wq_work *work)
{
	work->worker_entry.next = nullptr;
	work->worker_entry.prev = list.last;
	*list.last = work;
	list.last = &work->worker_entry.next;
}

/* Moves every item of `from` to the empty list `to`; `from` is left empty. */
void list_take_all(work_list &from, work_list &to)
{
	list_init(to);
	if (!from.first)
		return;
	to.first = from.first;
	to.last = from.last;
	to.first->worker_entry.prev = &to.first;
	list_init(from);
}

wq_work *list_pop_first(work_list &list)
{
	wq_work *work = list.first;

	if (!work)
		return nullptr;
	list.first = work->worker_entry.next;
	if (list.first)
		list.first->worker_entry.prev = &list.first;
	else
		list.last = &list.first;
	work->worker_entry.next = nullptr;
	work->worker_entry.prev = nullptr;
	return work;
}

void work_done(wq_workqueue *wq)
{
	mutex_guard lock(&wq->mutex);
	if (--wq->num_work == 0)
		pthread_cond_broadcast(&wq->cond);
}

void *worker_main(void *arg)
{
	auto *worker = static_cast<wq_worker *>(arg);
	work_list batch;

	for (;;) {
		{
			mutex_guard lock(&worker->mutex);
			while (!worker->head.first && !worker->stop)
				pthread_cond_wait(&worker->cond, &worker->mutex);
			if (!worker->head.first)
				return nullptr; /* stopped and nothing left */
			list_take_all(worker->head, batch);
		}
		/* The item belongs to its owner again once unlinked: no touching it
		 * after its function, which may free or requeue it. */
		while (wq_work *work = list_pop_first(batch)) {
			work->func(work);
			work_done(worker->wq);
		}
	}
}

void worker_init(wq_worker *worker, wq_workqueue *wq)
{
	list_init(worker->head);
	pthread_mutex_init(&worker->mutex, nullptr);
	pthread_cond_init(&worker->cond, nullptr);
	worker->wq = wq;
	worker->stop = false;
}

void worker_fini(wq_worker *worker)
{
	pthread_cond_destroy(&worker->cond);
	pthread_mutex_destroy(&worker->mutex);
}

/* Stops and joins the first `count` workers, the last one first, and frees
 * the queue. Their lists are empty: nothing is pending. */
void stop_and_free(wq_workqueue *wq, uint32_t count)
{
	for (uint32_t i = count; i-- > 0;) {
		wq_worker *worker = &wq->workers[i];
		{
			mutex_guard lock(&worker->mutex);
			worker->stop = true;
			pthread_cond_signal(&worker->cond);
		}
		pthread_join(worker->tid, nullptr);
		worker_fini(worker);
	}
	pthread_cond_destroy(&wq->cond);
	pthread_mutex_destroy(&wq->mutex);
	free(wq->workers);
	free(wq);
}

bool called_from_worker(const wq_workqueue *wq)
{
	const pthread_t self = pthread_self();

	for (uint32_t i = 0; i < wq->num_workers; i++)
		if (pthread_equal(wq->workers[i].tid, self))
			return true;
	return false;
}

/* Counts the item in and picks its worker under the queue's mutex, then
 * hands it to the worker under the worker's own mutex; the two are never
 * held together. */
int queue_work(wq_workqueue *wq, wq_work *work, bool chosen, uint32_t queue_id)
{
	wq_worker *worker;

	if (!wq || !work || !work->func || wq->num_workers == 0)
		return -EINVAL;
	{
		mutex_guard lock(&wq->mutex);
		if (wq->flushing)
			return -ESHUTDOWN;
		if (chosen) {
			if (queue_id >= wq->num_workers) {
				ZARNIK_LOG_ERR("worker %u out of range, the queue has %u workers",
					       queue_id, wq->num_workers);
				return -EINVAL;
			}
		} else {
			queue_id = wq->current_worker_idx;
		}
		wq->current_worker_idx = (queue_id + 1) % wq->num_workers;
		wq->num_work++;
		worker = &wq->workers[queue_id];
	}
	mutex_guard lock(&worker->mutex);
	list_append(worker->head, work);
	pthread_cond_signal(&worker->cond);
	return 0;
}

} // namespace

extern "C" struct wq_workqueue *wq_workqueue_alloc(uint32_t num_workers)
{
	if (num_workers == 0) {
		errno = EINVAL;
		return nullptr;
	}
	auto *wq = static_cast<wq_workqueue *>(calloc(1, sizeof(wq_workqueue)));
	if (!wq) {
		errno = ENOMEM;
		return nullptr;
	}
	wq->workers = static_cast<wq_worker *>(calloc(num_workers, sizeof(wq_worker)));
	if (!wq->workers) {
		free(wq);
		errno = ENOMEM;
		return nullptr;
	}
	pthread_mutex_init(&wq->mutex, nullptr);
	pthread_cond_init(&wq->cond, nullptr);
	wq->num_workers = num_workers;

	for (uint32_t i = 0; i < num_workers; i++) {
		wq_worker *worker = &wq->workers[i];

		worker_init(worker, wq);
		const int ret = pthread_create(&worker->tid, nullptr, worker_main, worker);
		if (ret) {
			ZARNIK_LOG_ERR("failed to start worker %u of %u, err(%d) %s", i,
				       num_workers, ret, strerror(ret));
			worker_fini(worker);
			stop_and_free(wq, i);
			errno = ret;
			return nullptr;
		}
	}
	return wq;
}

extern "C" void wq_work_init(struct wq_work *work, wq_work_func_t func)
{
	if (!work)
		return;
	work->worker_entry.next = nullptr;
	work->worker_entry.prev = nullptr;
	work->func = func;
}

extern "C" int wq_queue_work(struct wq_workqueue *wq, struct wq_work *work)
{
	return queue_work(wq, work, false, 0);
}

extern "C" int wq_queue_work_on(struct wq_workqueue *wq, struct wq_work *work, uint16_t queue_id)
{
	return queue_work(wq, work, true, queue_id);
}

extern "C" void wq_workqueue_destroy(struct wq_workqueue *wq)
{
	if (!wq)
		return;
	/* A worker would wait for its own item and then join itself. */
	if (called_from_worker(wq)) {
		ZARNIK_LOG_ERR("work queue destroyed from its own worker, left running");
		return;
	}
	{
		mutex_guard lock(&wq->mutex);
		wq->flushing = true;
		while (wq->num_work != 0)
			pthread_cond_wait(&wq->cond, &wq->mutex);
	}
	stop_and_free(wq, wq->num_workers);
}
