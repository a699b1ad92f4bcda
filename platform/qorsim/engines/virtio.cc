// The virtio queues' engine: the ports of the functions' queue indexes on
// threads of their own (EngineKind::Virtio), each bound in its function's
// host page so that the host rings it by a store into shared memory.
#include <cerrno>

#include "model/card.h"
#include "model/virtq.h"

namespace qorsim {

namespace {

// Vhca in the high 16 bits, queue index in the low 16, so two different pairs never share a key:
// vhca 3 with index 5 gives 0x00030005.
uint32_t port_key(uint16_t fn_vhca, uint16_t index)
{
	return uint32_t(fn_vhca) << 16 | index;
}

// Where the host rings queue `index`: written when the port is placed,
// cleared when it goes.
void bind(VirtioPort &port, uint64_t binding)
{
	// An index at or past kHostNotifyQueues has no entry in the notify array, so its port goes
	// without a binding.
	if (port.host && port.index < kHostNotifyQueues)
		__atomic_store_n(&port.host->fn_page()->notify[port.index], binding, __ATOMIC_RELEASE);
}

} // namespace

VirtioEngines::VirtioEngines(Card &card, unsigned threads) : card_(card), pool_(EngineKind::Virtio, threads, *this)
{
}

VirtioEngines::~VirtioEngines() = default;

void VirtioEngines::serve(EngineQueue &q, PassResult &r)
{
	// The cast relies on nothing but VirtioPorts being attached to this pool, as add() does.
	auto &port = static_cast<VirtioPort &>(q);
	static thread_local std::vector<std::shared_ptr<Virtq>> queues;
	{
		// Only the copy is made under port.mu, so add() and remove() need not wait for a whole
		// turn. The copied pointers keep a queue alive if remove() drops it meanwhile.
		std::lock_guard<std::mutex> g(port.mu);
		queues = port.queues;
	}
	for (const auto &vq : queues) {
		/* The offload type is fixed at creation. */
		if (vq->offload == 0)
			virtq_eth_serve(card_, *vq, r);
		else
			virtq_serve(card_, *vq, r);
	}
	// The vector outlives the call, so without this it would hold removed queues until the
	// thread's next turn.
	queues.clear();
}

VirtqIndex::VirtqIndex(Card &card) : card_(card) {}

VirtqIndex::~VirtqIndex()
{
	stop();
}

int VirtqIndex::start_locked()
{
	if (engines_)
		return 0;
	auto e = std::make_unique<VirtioEngines>(card_, threads_);
	if (int ret = e->start())
		return ret;
	// Stored only once started: a failed start leaves engines_ empty and the next caller tries
	// again.
	engines_ = std::move(e);
	return 0;
}

int VirtqIndex::add(const std::shared_ptr<Virtq> &q)
{
	std::lock_guard<std::mutex> lk(mu_);
	if (int ret = start_locked())
		return ret;
	const uint32_t key = port_key(q->fn_vhca, q->index);
	auto it = ports_.find(key);
	if (it == ports_.end()) {
		auto port = std::make_shared<VirtioPort>();
		port->fn_vhca = q->fn_vhca;
		port->index = q->index;
		int err = 0;
		port->host = card_.memory.host_space(q->fn_vhca, err);
		if (!port->host)
			return err;
		EngineThread &t = engines_->least_loaded();
		if (!t.attach(port))
			return -ENOSPC;
		bind(*port, notify_binding(t.index(), port->slot));
		// The port enters the map only after it has a host page and a thread, so a failed add()
		// leaves no half-made port to be found.
		it = ports_.emplace(key, std::move(port)).first;
	}
	std::lock_guard<std::mutex> g(it->second->mu);
	it->second->queues.push_back(q);
	return 0;
}

void VirtqIndex::remove(const Virtq &q)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = ports_.find(port_key(q.fn_vhca, q.index));
	if (it == ports_.end())
		return;
	VirtioPort &port = *it->second;
	bool empty;
	{
		std::lock_guard<std::mutex> g(port.mu);
		std::erase_if(port.queues, [&](const std::shared_ptr<Virtq> &p) { return p.get() == &q; });
		empty = port.queues.empty();
	}
	// mu_ is still held, so add() cannot slip a queue into the port between this test and the
	// erase below.
	if (!empty)
		return;
	// The host page stops naming the slot before the thread gives the port up.
	bind(port, 0);
	if (port.engine)
		port.engine->detach(port);
	ports_.erase(it);
}

int VirtqIndex::notify(uint16_t fn_vhca, uint16_t index)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = ports_.find(port_key(fn_vhca, index));
	if (it == ports_.end())
		return -ENOENT;
	it->second->notify();
	return 0;
}

int VirtqIndex::engine_thread(unsigned i, int &area_fd, int &kick_fd, unsigned &threads)
{
	std::lock_guard<std::mutex> lk(mu_);
	if (int ret = start_locked())
		return ret;
	const auto &t = engines_->threads();
	// Set before the range check, so a caller with too large an `i` still learns the count.
	threads = unsigned(t.size());
	if (i >= t.size())
		return -EINVAL;
	area_fd = t[i]->area_fd();
	kick_fd = t[i]->kick_fd();
	return 0;
}

int VirtqIndex::thread_of(uint16_t fn_vhca, uint16_t index)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = ports_.find(port_key(fn_vhca, index));
	return it == ports_.end() || !it->second->engine ? -1 : int(it->second->engine->index());
}

void VirtqIndex::stop()
{
	std::unique_ptr<VirtioEngines> engines;
	{
		std::lock_guard<std::mutex> lk(mu_);
		for (auto &[key, port] : ports_) {
			bind(*port, 0);
			if (port->engine)
				port->engine->detach(*port);
			port->engine = nullptr;
		}
		ports_.clear();
		// Leaves engines_ empty, so a second stop() finds nothing to do and a later add() starts
		// new threads.
		engines = std::move(engines_);
	}
	engines.reset(); /* joins the threads with no lock held */
}

} // namespace qorsim
