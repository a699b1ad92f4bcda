/*
 * Connects to the daemon over a socket and turns C calls into one typed request and reply each,
 * giving back plain structs or a negative errno value. Memory access and the ringing of bound
 * queues take a shorter path: file descriptors fetched once by such a request are mapped, and
 * later accesses are loads and stores through those mappings. The function's host page, mapped
 * read-only, tells when a cached mapping or region list is out of date. map_mu guards these caches
 * and stays held across the requests that fill them, so where both locks are needed it comes
 * before call_mu.
 */
#include "qorsim_host/qorsim_host.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "qorsim/doorbell.h"
#include "qorsim/proto.h"

using qorsim::Message;
using qorsim::Msg;

namespace {

// A function's memory and host page as this handle maps them.
struct FnMap {
	// Start of the mapping, which stands for address kHostMemBase: a function address becomes mem
	// + (addr - kHostMemBase).
	uint8_t *mem = nullptr;
	size_t span = 0;
	// Its fields change while this process reads them, hence the atomic acquire loads of gone,
	// mem_gen and notify.
	const qorsim::HostFnPage *page = nullptr;
	size_t page_bytes = 0;
	// The regions as of the page's generation `regions_gen`.
	uint64_t regions_gen = 0;
	// False until a first list has arrived. Without it a page generation of 0 would match the
	// initial regions_gen and the empty list would pass for the current one.
	bool regions_known = false;
	// region_ptr searches this by halves, so it relies on ascending addresses; the list is kept in
	// the order the reply gave.
	std::vector<qorsim::HostMemRegion> regions;
};

// An engine thread of the virtio queues as this handle rings it.
struct EngineMap {
	// Null marks a slot whose thread is not mapped yet: growing the vector for one thread leaves
	// such slots for the others.
	qorsim::DoorbellArea *area = nullptr;
	// Owned by the handle and closed in qorsim_host_close; -1 while the slot is empty.
	int kick_fd = -1;
};

// Kept apart from FnMap because an FnMap is overwritten when its id is taken by another function,
// while the old mapping has to last until close.
struct Mapping {
	void *addr;
	size_t len;
};

} // namespace

// The two mutexes split the state: call_mu covers seq, calls and the socket's round trip, map_mu
// covers fns, engines and mappings. fd and pid are set once at open and only read afterwards.
struct qorsim_host {
	int fd = -1;
	pid_t pid = 0;         // the opener: it alone gets replies on the socket itself
	std::mutex call_mu;    // one round trip at a time (taken after map_mu)
	uint32_t seq = 0;
	uint64_t calls = 0;
	std::mutex map_mu;     // the maps below
	std::map<uint16_t, FnMap> fns;
	std::vector<EngineMap> engines;
	std::vector<Mapping> mappings; // unmapped at close (pointers handed out stay good until then)
};

namespace {

// A failed round trip gives the transport's error; otherwise the result in the reply's header is
// returned. Callers take anything but 0 as failure and must still check the payload size and
// descriptor count before they use the reply.
int host_call(qorsim_host *h, Msg type, const void *payload, size_t len, Message &reply)
{
	if (!h)
		return -EINVAL;
	int ret;
	{
		// Held from the request until its reply is in, so that two threads cannot mix up their
		// replies on the shared socket.
		std::lock_guard<std::mutex> lk(h->call_mu);
		// Counted before the call, so failed round trips are included.
		h->calls++;
		/* A forked child shares the socket with its parent: it asks for a
		 * reply channel of its own. */
		ret = getpid() == h->pid ? qorsim::call_direct(h->fd, ++h->seq, type, payload, len, reply)
					 : qorsim::call(h->fd, type, payload, len, reply);
	}
	return ret ? ret : reply.hdr.result;
}

// A call whose reply is one 64-bit count, stored into `*count` when given.
int host_call_u64(qorsim_host *h, Msg type, const void *payload, size_t len, uint64_t *count)
{
	Message reply;
	int ret = host_call(h, type, payload, len, reply);
	if (ret)
		return ret;
	// The size is checked even when the caller does not want the count, so a malformed reply is
	// reported either way.
	if (reply.payload.size() != sizeof(uint64_t))
		return -EPROTO;
	if (count)
		memcpy(count, reply.payload.data(), sizeof(uint64_t));
	return 0;
}

// Gives null instead of MAP_FAILED so callers can test the pointer, and leaves mmap's errno for
// them. A mapping outlives its descriptor, so the descriptor need not be kept.
void *map_fd(int fd, size_t len, int prot)
{
	void *p = mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
	return p == MAP_FAILED ? nullptr : p;
}

// The function's memory and host page, mapped on first use and again when the
// function went and another took its id. map_mu held.
int fn_map(qorsim_host *h, uint16_t vhca_id, FnMap *&out)
{
	auto it = h->fns.find(vhca_id);
	// A cached entry serves only while its page does not say the function is gone; the id may
	// since belong to another function, whose memory is a different mapping.
	if (it != h->fns.end() && !__atomic_load_n(&it->second.page->gone, __ATOMIC_ACQUIRE)) {
		out = &it->second;
		return 0;
	}
	qorsim::HostFnReq req{vhca_id, {}};
	Message reply;
	int ret = host_call(h, Msg::HostMemMap, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostMemMapReply r;
	// Two descriptors are expected in a fixed order: the memory first, then the host page.
	if (reply.payload.size() != sizeof(r) || reply.fds.size() != 2)
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	// region_ptr subtracts the constant base rather than the one in the reply, so a different base
	// would shift every address. The page must cover the whole struct, as its fields are read
	// later without a further size check.
	if (r.base != qorsim::kHostMemBase || r.page_bytes < sizeof(qorsim::HostFnPage))
		return -EPROTO;
	void *mem = map_fd(reply.fds[0], r.span, PROT_READ | PROT_WRITE);
	// Skipped when the first mapping failed, so that errno below still belongs to the mmap that
	// went wrong.
	void *page = mem ? map_fd(reply.fds[1], r.page_bytes, PROT_READ) : nullptr;
	if (!mem || !page) {
		// Taken before munmap, which may set errno itself.
		ret = -errno;
		if (mem)
			munmap(mem, r.span);
		return ret;
	}
	// Both are recorded for close at once. The mappings of a function that went stay in the list
	// too, so pointers into them do not dangle.
	h->mappings.push_back({mem, r.span});
	h->mappings.push_back({page, r.page_bytes});
	FnMap &fm = h->fns[vhca_id];
	// Clears regions_known along with the rest, which forces a new region list for a function that
	// took over the id. The reference stays good because std::map does not move its entries.
	fm = FnMap{};
	fm.mem = static_cast<uint8_t *>(mem);
	fm.span = r.span;
	fm.page = static_cast<const qorsim::HostFnPage *>(page);
	fm.page_bytes = r.page_bytes;
	out = &fm;
	return 0;
}

// The bytes of [addr, addr + len) of the function's memory when one region
// holds them: the regions are asked for again whenever the host page says
// they changed. map_mu held.
int region_ptr(qorsim_host *h, uint16_t vhca_id, uint64_t addr, uint64_t len, uint8_t *&out)
{
	FnMap *fm = nullptr;
	if (int ret = fn_map(h, vhca_id, fm))
		return ret;
	const uint64_t gen = __atomic_load_n(&fm->page->mem_gen, __ATOMIC_ACQUIRE);
	// The list is fetched only on first use or after a change; otherwise a lookup costs one atomic
	// load and a search, with no round trip.
	if (!fm->regions_known || gen != fm->regions_gen) {
		qorsim::HostFnReq req{vhca_id, {}};
		Message reply;
		if (int ret = host_call(h, Msg::HostMemRegions, &req, sizeof(req), reply))
			return ret;
		const size_t n = reply.payload.size();
		// The reply is an 8-byte generation followed by whole regions. Exactly 8 bytes means that
		// there are none.
		if (n < 8 || (n - 8) % sizeof(qorsim::HostMemRegion))
			return -EPROTO;
		// The generation stored is the one that came with the list, not `gen` read earlier. If the
		// regions change again after the reply, the next lookup sees a different number and asks
		// once more.
		memcpy(&fm->regions_gen, reply.payload.data(), 8);
		fm->regions.resize((n - 8) / sizeof(qorsim::HostMemRegion));
		// An empty vector may have a null data pointer, which memcpy must not be given even for 0
		// bytes.
		if (!fm->regions.empty())
			memcpy(fm->regions.data(), reply.payload.data() + 8, n - 8);
		fm->regions_known = true;
	}
	// Finds the first region starting above addr; the one before it is the only candidate. With
	// regions at 0x1000 and 0x3000, addr 0x2000 lands on the second and steps back to the first,
	// while 0x800 lands on the first and fails. An empty list fails the same way.
	auto it = std::upper_bound(fm->regions.begin(), fm->regions.end(), addr,
				   [](uint64_t a, const qorsim::HostMemRegion &r) { return a < r.addr; });
	if (it == fm->regions.begin())
		return -EFAULT;
	--it;
	// Written with subtractions so that a huge len cannot wrap round. For a region at 0x1000 of
	// 0x100 bytes, addr 0x10f0 leaves 0x10 bytes: len 0x10 passes and 0x11 fails. The last test
	// refuses a region that reaches past the mapped span.
	if (addr - it->addr > it->len || len > it->len - (addr - it->addr) ||
	    it->addr - qorsim::kHostMemBase + it->len > fm->span)
		return -EFAULT;
	out = fm->mem + (addr - qorsim::kHostMemBase);
	return 0;
}

// Engine thread `t` of the virtio queues, mapped on first use. map_mu held.
int engine_map(qorsim_host *h, uint32_t t, EngineMap *&out)
{
	// The slot alone does not prove a mapping, as the vector is sized for all threads at once; the
	// area pointer does.
	if (t < h->engines.size() && h->engines[t].area) {
		out = &h->engines[t];
		return 0;
	}
	qorsim::HostEngineReq req{t, 0};
	Message reply;
	int ret = host_call(h, Msg::HostEngineMap, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostEngineReply r;
	if (reply.payload.size() != sizeof(r) || reply.fds.size() != 2)
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	void *area = map_fd(reply.fds[0], qorsim::kDoorbellAreaBytes, PROT_READ | PROT_WRITE);
	if (!area)
		return -errno;
	h->mappings.push_back({area, qorsim::kDoorbellAreaBytes});
	// Sized for the reported number of threads but at least t + 1, so that the index below is
	// valid whatever the reply says. Growing moves the entries, so an EngineMap pointer is good
	// only until the next call here.
	if (h->engines.size() < std::max<size_t>(r.threads, t + 1))
		h->engines.resize(std::max<size_t>(r.threads, t + 1));
	EngineMap &e = h->engines[t];
	e.area = static_cast<qorsim::DoorbellArea *>(area);
	// Taken out of the reply because the handle uses it for later rings and closes it itself.
	e.kick_fd = reply.take_fd(1);
	out = &e;
	return 0;
}

} // namespace

extern "C" {

// Returns null with errno set on failure. The handle exists only once the daemon has accepted the
// attach request, so a connected socket alone is not enough.
struct qorsim_host *qorsim_host_open(const char *socket_path)
{
	int fd = qorsim::connect_daemon(socket_path);
	if (fd < 0) {
		errno = -fd;
		return nullptr;
	}
	Message reply;
	int ret = qorsim::call(fd, Msg::HostAttach, nullptr, 0, reply);
	// The round trip can succeed while the daemon refuses; both cases end in the same cleanup.
	if (ret == 0)
		ret = reply.hdr.result;
	if (ret) {
		close(fd);
		// Set after close, which could overwrite it.
		errno = -ret;
		return nullptr;
	}
	auto *h = new qorsim_host;
	h->fd = fd;
	// host_call compares this with the current pid to notice that it runs in a forked child.
	h->pid = getpid();
	return h;
}

// Accepts null. No lock is taken, so no other thread may still be using the handle, and pointers
// from qorsim_host_mem_ptr end here.
void qorsim_host_close(struct qorsim_host *host)
{
	if (!host)
		return;
	for (const Mapping &m : host->mappings)
		munmap(m.addr, m.len);
	// The engine areas were unmapped with the other mappings; only their eventfds are left, and
	// empty slots hold -1.
	for (const EngineMap &e : host->engines)
		if (e.kick_fd >= 0)
			close(e.kick_fd);
	close(host->fd);
	delete host;
}

// Waits for a round trip in progress, since that holds call_mu. Notifications that ring an engine
// directly, and memory accesses served from the caches, add nothing to the count.
uint64_t qorsim_host_calls(struct qorsim_host *host)
{
	if (!host)
		return 0;
	std::lock_guard<std::mutex> lk(host->call_mu);
	return host->calls;
}

// The lock covers the lookup only; the caller then uses the pointer without it, which works
// because mappings are not removed before close. A length of 0 is refused, and `*ptr` is untouched
// on failure.
int qorsim_host_mem_ptr(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, size_t len, void **ptr)
{
	if (!host || !ptr || !len)
		return -EINVAL;
	std::lock_guard<std::mutex> lk(host->map_mu);
	uint8_t *p = nullptr;
	int ret = region_ptr(host, vhca_id, addr, len, p);
	if (!ret)
		*ptr = p;
	return ret;
}

// The descriptor passes to the caller, who has to close it; the handle keeps no copy. A null host
// is caught in host_call.
int qorsim_host_msix_eventfd(struct qorsim_host *host, uint16_t vhca_id, uint16_t vector, int *fd)
{
	if (!fd)
		return -EINVAL;
	qorsim::HostMsixReq req{vhca_id, vector, {}};
	Message reply;
	int ret = host_call(host, Msg::HostMsixEventfd, &req, sizeof(req), reply);
	if (ret)
		return ret;
	if (reply.fds.size() != 1)
		return -EPROTO;
	*fd = reply.take_fd(0);
	return 0;
}

// Copies at most `max` rows but reports the full number in `*count`, so a call with a null `out`
// gives the size to allocate. The other calls that fill an array with `max` and `count` work the
// same way.
int qorsim_host_census(struct qorsim_host *host, struct qorsim_host_census_row *out, size_t max, size_t *count)
{
	Message reply;
	int ret = host_call(host, Msg::HostCensus, nullptr, 0, reply);
	if (ret)
		return ret;
	if (reply.payload.size() % sizeof(qorsim::CensusRow))
		return -EPROTO;
	const size_t n = reply.payload.size() / sizeof(qorsim::CensusRow);
	for (size_t i = 0; i < n && i < max && out; i++) {
		qorsim::CensusRow row;
		// Copied into a local first because the payload is a plain byte buffer with no promise of
		// alignment for the row type.
		memcpy(&row, reply.payload.data() + i * sizeof(row), sizeof(row));
		qorsim_host_census_row &o = out[i];
		memcpy(o.device, row.device, sizeof(o.device));
		// Ends the string even if the name filled the whole field.
		o.device[sizeof(o.device) - 1] = '\0';
		o.kind = row.kind;
		o.live = row.live;
		o.reaped = row.reaped;
	}
	if (count)
		*count = n;
	return 0;
}

int qorsim_host_list_functions(struct qorsim_host *host, struct qorsim_host_function *out, size_t max,
			       size_t *count)
{
	Message reply;
	int ret = host_call(host, Msg::HostListFunctions, nullptr, 0, reply);
	if (ret)
		return ret;
	if (reply.payload.size() % sizeof(qorsim::FunctionInfo))
		return -EPROTO;
	const size_t n = reply.payload.size() / sizeof(qorsim::FunctionInfo);
	for (size_t i = 0; i < n && i < max && out; i++) {
		qorsim::FunctionInfo fi;
		memcpy(&fi, reply.payload.data() + i * sizeof(fi), sizeof(fi));
		qorsim_host_function &o = out[i];
		// Clears the row first, so no bytes of the caller's old contents remain in it.
		o = qorsim_host_function{};
		o.vhca_id = fi.vhca_id;
		o.parent_vhca_id = fi.parent_vhca_id;
		o.bdf = fi.bdf;
		o.index = fi.index;
		o.kind = fi.kind;
		o.power = fi.hotplug_state;
		o.num_vfs = fi.num_vfs;
		o.max_vfs = fi.max_vfs;
		memcpy(o.vuid, fi.vuid, sizeof(o.vuid));
		o.vuid[sizeof(o.vuid) - 1] = '\0';
	}
	if (count)
		*count = n;
	return 0;
}

int qorsim_host_pf_power(struct qorsim_host *host, uint16_t vhca_id, bool on)
{
	qorsim::HostSetPowerReq req{vhca_id, uint8_t(on), {}};
	Message reply;
	return host_call(host, Msg::HostSetPower, &req, sizeof(req), reply);
}

int qorsim_host_set_num_vfs(struct qorsim_host *host, uint16_t pf_vhca_id, uint16_t num_vfs)
{
	qorsim::HostSetNumVfsReq req{pf_vhca_id, num_vfs, 0};
	Message reply;
	return host_call(host, Msg::HostSetNumVfs, &req, sizeof(req), reply);
}

int qorsim_host_set_bdf(struct qorsim_host *host, uint16_t vhca_id, uint16_t bdf)
{
	qorsim::HostSetBdfReq req{vhca_id, bdf, 0};
	Message reply;
	return host_call(host, Msg::HostSetBdf, &req, sizeof(req), reply);
}

int qorsim_host_inject_fault(struct qorsim_host *host, const struct qorsim_host_fault *fault)
{
	// The request carries skip in a single byte: 256 would be cut to 0 and change the fault's
	// meaning, so it is refused.
	if (!fault || fault->skip > 0xff)
		return -EINVAL;
	qorsim::FaultSpec f{};
	f.skip = uint8_t(fault->skip);
	f.opcode = fault->opcode;
	f.obj_type = fault->obj_type;
	f.match_opcode = fault->match_opcode;
	f.match_obj_type = fault->match_obj_type;
	f.status = fault->status;
	f.syndrome = fault->syndrome;
	f.err = fault->err;
	f.count = fault->count;
	Message reply;
	return host_call(host, Msg::HostInjectFault, &f, sizeof(f), reply);
}

int qorsim_host_read_regs(struct qorsim_host *host, uint16_t vhca_id, struct qorsim_host_regs *regs,
			  struct qorsim_host_queue *queues, size_t max, size_t *count)
{
	qorsim::HostFnReq req{vhca_id, {}};
	Message reply;
	int ret = host_call(host, Msg::HostReadRegs, &req, sizeof(req), reply);
	if (ret)
		return ret;
	const size_t len = reply.payload.size();
	// One fixed register block is followed by any number of whole queue entries. The minimum has
	// to be tested first, as the subtraction on an unsigned length would wrap for a shorter reply.
	if (len < sizeof(qorsim::HostRegs) || (len - sizeof(qorsim::HostRegs)) % sizeof(qorsim::HostQueueRegs))
		return -EPROTO;
	qorsim::HostRegs r;
	memcpy(&r, reply.payload.data(), sizeof(r));
	// Either output may be left null: the registers and the queues are filled independently from
	// the same reply.
	if (regs) {
		*regs = qorsim_host_regs{};
		regs->device_feature = r.device_feature;
		regs->driver_feature = r.driver_feature;
		regs->mac = r.mac;
		regs->msix_config = r.msix_config;
		regs->num_queues = r.num_queues;
		regs->max_queue_size = r.max_queue_size;
		regs->pci_bdf = r.pci_bdf;
		regs->num_msix = r.num_msix;
		regs->num_of_vfs = r.num_of_vfs;
		regs->net_status = r.net_status;
		regs->max_virtqueue_pairs = r.max_virtqueue_pairs;
		regs->mtu = r.mtu;
		regs->device_status = r.device_status;
		regs->config_generation = r.config_generation;
		regs->enabled = r.enabled;
		regs->reset = r.reset;
		regs->power = r.hotplug_state;
	}
	const size_t n = (len - sizeof(qorsim::HostRegs)) / sizeof(qorsim::HostQueueRegs);
	for (size_t i = 0; i < n && i < max && queues; i++) {
		qorsim::HostQueueRegs q;
		memcpy(&q, reply.payload.data() + sizeof(r) + i * sizeof(q), sizeof(q));
		// Filled by position, so this order must follow the member order of qorsim_host_queue.
		queues[i] = qorsim_host_queue{q.size, q.msix_vector, q.enable, q.notify_off, q.reset,
					      q.desc, q.driver, q.device};
	}
	if (count)
		*count = n;
	return 0;
}

int qorsim_host_write_reg(struct qorsim_host *host, uint16_t vhca_id, enum qorsim_host_reg reg, uint16_t queue,
			  uint64_t value)
{
	qorsim::HostWriteRegReq req{vhca_id, uint16_t(reg), queue, 0, value};
	Message reply;
	return host_call(host, Msg::HostWriteReg, &req, sizeof(req), reply);
}

// Writing 0 to the device status is how a virtio driver asks for a reset. The return only means
// that the write was answered; it does not check that the status reads 0 again.
int qorsim_host_reset_device(struct qorsim_host *host, uint16_t vhca_id)
{
	return qorsim_host_write_reg(host, vhca_id, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0);
}

// Start and finish of a function level reset share one message and differ only in the flag.
static int host_flr(struct qorsim_host *host, uint16_t vhca_id, bool start)
{
	qorsim::HostFlrReq req{vhca_id, uint8_t(start), {}};
	Message reply;
	return host_call(host, Msg::HostFlr, &req, sizeof(req), reply);
}

int qorsim_host_flr_start(struct qorsim_host *host, uint16_t vhca_id)
{
	return host_flr(host, vhca_id, true);
}

int qorsim_host_flr_finish(struct qorsim_host *host, uint16_t vhca_id)
{
	return host_flr(host, vhca_id, false);
}

int qorsim_host_clear_faults(struct qorsim_host *host)
{
	Message reply;
	return host_call(host, Msg::HostClearFaults, nullptr, 0, reply);
}

int qorsim_host_inject_nl_fault(struct qorsim_host *host, const struct qorsim_host_nl_fault *fault)
{
	if (!fault)
		return -EINVAL;
	qorsim::NlFaultSpec f{};
	f.cmd = fault->cmd;
	f.match_cmd = fault->match_cmd;
	f.err = fault->err;
	f.count = fault->count;
	if (fault->msg) {
		// An equal length is refused too, since the terminator needs a byte; this is what keeps
		// the strcpy below within the field. A null message leaves the zeroed, empty one.
		if (strlen(fault->msg) >= sizeof(f.msg))
			return -EINVAL;
		strcpy(f.msg, fault->msg);
	}
	Message reply;
	return host_call(host, Msg::HostInjectNlFault, &f, sizeof(f), reply);
}

int qorsim_host_sf_kernel(struct qorsim_host *host, const struct qorsim_host_sf_timing *timing, bool reset,
			  struct qorsim_host_sf_stats *stats)
{
	qorsim::SfKernelReq req{};
	// Without `timing` set_timing stays 0 and the request carries no new values, so the call can
	// be used just to read the statistics.
	if (timing) {
		req.set_timing = 1;
		req.activate_us = timing->activate_us;
		req.bind_us = timing->bind_us;
	}
	req.reset = reset;
	Message reply;
	int ret = host_call(host, Msg::HostSfKernel, &req, sizeof(req), reply);
	if (ret)
		return ret;
	if (reply.payload.size() != sizeof(qorsim::SfKernelStats))
		return -EPROTO;
	qorsim::SfKernelStats st;
	memcpy(&st, reply.payload.data(), sizeof(st));
	// Filled by position: the order must match the members of qorsim_host_sf_stats.
	if (stats)
		*stats = {st.work_ns, st.busy_ns, st.activations, st.binds, st.activate_us, st.bind_us};
	return 0;
}

int qorsim_host_fw_service(struct qorsim_host *host, bool reset, struct qorsim_host_fw_service_row *out, size_t max,
			   size_t *count)
{
	qorsim::FwServiceReq req{};
	// The reset travels with the read in one request, so no other call of this handle can come
	// between the two.
	req.reset = reset;
	Message reply;
	int ret = host_call(host, Msg::HostFwService, &req, sizeof(req), reply);
	if (ret)
		return ret;
	if (reply.payload.size() % sizeof(qorsim::FwServiceRow))
		return -EPROTO;
	const size_t n = reply.payload.size() / sizeof(qorsim::FwServiceRow);
	for (size_t i = 0; i < n && i < max && out; i++) {
		qorsim::FwServiceRow row;
		memcpy(&row, reply.payload.data() + i * sizeof(row), sizeof(row));
		out[i] = {row.opcode, row.count, row.service_ns};
	}
	if (count)
		*count = n;
	return 0;
}

namespace {

// Common sender of the accelerator fault calls below, which differ only in the fields they set;
// what they leave alone is 0.
int inject_accel_fault(struct qorsim_host *host, const qorsim::AccelFaultSpec &f)
{
	Message reply;
	return host_call(host, Msg::HostAccelFault, &f, sizeof(f), reply);
}

} // namespace

int qorsim_host_inject_accel_alloc_fault(struct qorsim_host *host, uint32_t skip, uint32_t count)
{
	qorsim::AccelFaultSpec f{};
	f.kind = QORSIM_HOST_ACCEL_FAULT_ALLOC;
	f.count = count;
	f.skip = skip;
	return inject_accel_fault(host, f);
}

int qorsim_host_inject_accel_fault(struct qorsim_host *host, enum qorsim_host_accel_fault_kind kind, uint32_t count,
				   const char *name)
{
	qorsim::AccelFaultSpec f{};
	f.kind = uint32_t(kind);
	f.count = count;
	// The name is optional here, unlike in qorsim_host_accel_runs; without one the field stays
	// empty.
	if (name) {
		if (strlen(name) >= sizeof(f.name))
			return -EINVAL;
		strcpy(f.name, name);
	}
	return inject_accel_fault(host, f);
}

// Uses the fault message with just the kind and the queue pair number set, so count and skip go
// out as 0.
int qorsim_host_accel_qp_error(struct qorsim_host *host, uint32_t qpn)
{
	qorsim::AccelFaultSpec f{};
	f.kind = qorsim::kAccelFaultQpError;
	f.qpn = qpn;
	return inject_accel_fault(host, f);
}

int qorsim_host_accel_table(struct qorsim_host *host, struct qorsim_host_accel_row *out, size_t max, size_t *count)
{
	Message reply;
	int ret = host_call(host, Msg::HostAccelTable, nullptr, 0, reply);
	if (ret)
		return ret;
	if (reply.payload.size() % sizeof(qorsim::AccelTableRow))
		return -EPROTO;
	const size_t n = reply.payload.size() / sizeof(qorsim::AccelTableRow);
	for (size_t i = 0; i < n && i < max && out; i++) {
		qorsim::AccelTableRow row;
		memcpy(&row, reply.payload.data() + i * sizeof(row), sizeof(row));
		qorsim_host_accel_row &o = out[i];
		// Two kinds are told apart: whatever is not a queue pair row is reported as a handler.
		o.kind = row.kind == qorsim::kAccelRowQp ? QORSIM_HOST_ACCEL_QP : QORSIM_HOST_ACCEL_HANDLER;
		o.process = row.process;
		o.id = row.id;
		o.value = row.value;
		o.remote = row.remote;
		// Only the lowest flag bit is passed on.
		o.flag = row.flags & 1;
		memcpy(o.name, row.name, sizeof(o.name));
		o.name[sizeof(o.name) - 1] = '\0';
	}
	if (count)
		*count = n;
	return 0;
}

int qorsim_host_accel_runs(struct qorsim_host *host, const char *name, uint64_t *runs)
{
	qorsim::AccelRunsReq req{};
	// A name is required and must leave room for its terminator, which the zeroed request
	// supplies.
	if (!name || strlen(name) >= sizeof(req.name))
		return -EINVAL;
	memcpy(req.name, name, strlen(name));
	return host_call_u64(host, Msg::HostAccelRuns, &req, sizeof(req), runs);
}

// Gives a function address, not a pointer; qorsim_host_mem_ptr or the read and write calls turn it
// into bytes. The cached region list is not touched here: region_ptr fetches it again once the
// page's generation moves.
int qorsim_host_mem_alloc(struct qorsim_host *host, uint16_t vhca_id, size_t len, uint64_t *addr)
{
	qorsim::HostMemReq req{vhca_id, {}, 0, len};
	Message reply;
	int ret = host_call(host, Msg::HostMemAlloc, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostMemReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	if (addr)
		*addr = r.addr;
	return 0;
}

int qorsim_host_kick(struct qorsim_host *host, uint16_t vhca_id, uint16_t queue)
{
	/* Without notification data the driver writes the queue index. */
	return qorsim_host_notify(host, vhca_id, queue, queue);
}

int qorsim_host_notify(struct qorsim_host *host, uint16_t vhca_id, uint16_t queue, uint32_t value)
{
	if (!host)
		return -EINVAL;
	{
		/* Where the queue's notification goes, as the card published it in
		 * the function's host page: then a store and, only when its engine
		 * thread sleeps, an eventfd write. */
		std::lock_guard<std::mutex> lk(host->map_mu);
		FnMap *fm = nullptr;
		// An error here is returned at once, without trying the request below.
		if (int ret = fn_map(host, vhca_id, fm))
			return ret;
		// The page has slots for kHostNotifyQueues queues only; a higher index reads as 0, which
		// counts as not bound, and goes to the daemon.
		const uint64_t b =
			queue < qorsim::kHostNotifyQueues ? __atomic_load_n(&fm->page->notify[queue], __ATOMIC_ACQUIRE) : 0;
		EngineMap *e = nullptr;
		// The published word holds the bound flag, the engine thread in bits 32 to 47 and the
		// value to ring with in its low 32 bits. If b >> 32 is 0x10002, the mask leaves thread 2.
		// A thread that cannot be mapped is no error: the notification falls through to the
		// request below.
		if ((b & qorsim::kNotifyBound) && engine_map(host, uint32_t(b >> 32) & 0xffff, e) == 0) {
			qorsim::ring_engine(e->area, uint32_t(b), e->kick_fd);
			return 0;
		}
	}
	/* No queue bound there: the card says whether one serves it. */
	qorsim::HostKickReq req{vhca_id, queue, value};
	// map_mu is released by now, so this round trip does not hold up other threads' memory
	// accesses.
	Message reply;
	return host_call(host, Msg::HostKick, &req, sizeof(req), reply);
}

int qorsim_host_msix_count(struct qorsim_host *host, uint16_t vhca_id, uint16_t vector, uint64_t *count)
{
	qorsim::HostMsixReq req{vhca_id, vector, {}};
	return host_call_u64(host, Msg::HostReadMsix, &req, sizeof(req), count);
}

int qorsim_host_port_event(struct qorsim_host *host, const char *device, uint16_t vport_vhca_id, bool up,
			   uint32_t *port_num)
{
	qorsim::HostPortEventReq req{};
	// The name must fit with its terminator, which the zeroed request provides since only strlen
	// bytes are copied.
	if (!device || strlen(device) >= sizeof(req.device))
		return -EINVAL;
	memcpy(req.device, device, strlen(device));
	req.vport_vhca_id = vport_vhca_id;
	req.up = up ? 1 : 0;
	Message reply;
	int ret = host_call(host, Msg::HostPortEvent, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostPortEventReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	if (port_num)
		*port_num = r.port_num;
	return 0;
}

int qorsim_host_wire_inject(struct qorsim_host *host, const char *device, const void *frame, size_t len,
			    uint32_t *rqn)
{
	qorsim::HostWireReq req{};
	if (!device || !frame || strlen(device) >= sizeof(req.device) || len > qorsim::kWireFrameMax)
		return -EINVAL;
	memcpy(req.device, device, strlen(device));
	// The frame follows the request directly, and its length is not sent separately: it is what
	// remains of the payload.
	std::vector<uint8_t> payload(sizeof(req) + len);
	memcpy(payload.data(), &req, sizeof(req));
	memcpy(payload.data() + sizeof(req), frame, len);
	Message reply;
	int ret = host_call(host, Msg::HostWireInject, payload.data(), payload.size(), reply);
	if (ret)
		return ret;
	qorsim::HostWireReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	// The request itself worked but nothing took the frame. This is reported as -ENOENT and `*rqn`
	// stays as it was.
	if (!r.matched)
		return -ENOENT;
	if (rqn)
		*rqn = r.rqn;
	return 0;
}

int qorsim_host_rq_arrivals(struct qorsim_host *host, uint32_t rqn, uint64_t *count)
{
	qorsim::HostRqReq req{rqn, 0};
	return host_call_u64(host, Msg::HostRqArrivals, &req, sizeof(req), count);
}

namespace {

// Copies a device name into a request's name field; false when it does not fit.
bool put_device(char (&field)[qorsim::kNameLen], const char *device)
{
	// Only the name's bytes are written, so the caller must pass a zeroed field for the terminator
	// to be there.
	if (!device || strlen(device) >= sizeof(field))
		return false;
	memcpy(field, device, strlen(device));
	return true;
}

} // namespace

int qorsim_host_wire_burst(struct qorsim_host *host, const char *device, const void *const *frames,
			   const size_t *lens, size_t count, uint32_t *matched, uint32_t *queued)
{
	qorsim::HostWireBurstReq req{};
	// An empty burst may come with null arrays; otherwise both are needed.
	if (!put_device(req.device, device) || (count && (!frames || !lens)) || count > qorsim::kWireBurstMax)
		return -EINVAL;
	req.count = uint32_t(count);
	// Sized and checked in a first pass, so the second can copy without tests. Frames of 60 and
	// 100 bytes add 64 and 104, making 168 bytes after the request.
	size_t total = sizeof(req);
	for (size_t i = 0; i < count; i++) {
		if (!frames[i] || lens[i] > qorsim::kWireFrameMax)
			return -EINVAL;
		total += 4 + lens[i];
	}
	std::vector<uint8_t> payload(total);
	memcpy(payload.data(), &req, sizeof(req));
	size_t at = sizeof(req);
	for (size_t i = 0; i < count; i++) {
		const uint32_t len = uint32_t(lens[i]);
		// Frames are packed without padding, so a length can fall on an odd offset and has to be
		// copied bytewise.
		memcpy(payload.data() + at, &len, 4);
		memcpy(payload.data() + at + 4, frames[i], len);
		at += 4 + len;
	}
	Message reply;
	int ret = host_call(host, Msg::HostWireBurst, payload.data(), payload.size(), reply);
	if (ret)
		return ret;
	qorsim::HostWireBurstReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	if (matched)
		*matched = r.matched;
	if (queued)
		*queued = r.queued;
	return 0;
}

namespace {

// Shared by reading and by setting how much is kept; set_keep tells the daemon whether `keep`
// counts. The whole reply goes back to the caller because frame bytes may follow the fixed part
// copied into `r`.
int wire_read_call(qorsim_host *host, const char *device, uint32_t max_bytes, bool set_keep, uint32_t keep,
		   Message &reply, qorsim::HostWireReadReply &r)
{
	qorsim::HostWireReadReq req{};
	if (!put_device(req.device, device))
		return -EINVAL;
	req.max_bytes = max_bytes;
	req.set_keep = set_keep;
	req.keep = keep;
	int ret = host_call(host, Msg::HostWireRead, &req, sizeof(req), reply);
	if (ret)
		return ret;
	if (reply.payload.size() < sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	return 0;
}

} // namespace

int qorsim_host_wire_read(struct qorsim_host *host, const char *device, void *buf, size_t cap, uint32_t *frames,
			  size_t *used, struct qorsim_host_wire_stats *stats)
{
	// A null buffer is fine with a capacity of 0, which still returns the statistics.
	if (!buf && cap)
		return -EINVAL;
	Message reply;
	qorsim::HostWireReadReply r{};
	// Clamped before narrowing, so a capacity above 32 bits is not cut to a small number.
	const uint32_t want = uint32_t(cap < qorsim::kWireReadMax ? cap : qorsim::kWireReadMax);
	if (int ret = wire_read_call(host, device, want, false, 0, reply, r))
		return ret;
	// Cannot wrap: wire_read_call has already refused a reply shorter than the fixed part.
	const size_t bytes = reply.payload.size() - sizeof(r);
	// The daemon was told the limit, but the copy below depends on it, so it is checked again
	// here.
	if (bytes > cap)
		return -EPROTO;
	if (bytes)
		memcpy(buf, reply.payload.data() + sizeof(r), bytes);
	if (frames)
		*frames = r.frames;
	if (used)
		*used = bytes;
	if (stats)
		*stats = {r.sent, r.lost};
	return 0;
}

int qorsim_host_wire_keep(struct qorsim_host *host, const char *device, uint32_t frames)
{
	Message reply;
	qorsim::HostWireReadReply r{};
	// Asks for 0 bytes of frames, as only the setting matters; the reply is dropped.
	return wire_read_call(host, device, 0, true, frames, reply, r);
}

int qorsim_host_virtq_stats_get(struct qorsim_host *host, uint32_t obj_id, struct qorsim_host_virtq_stats *out)
{
	if (!out)
		return -EINVAL;
	qorsim::HostVirtqStatsReq req{obj_id, 0};
	Message reply;
	int ret = host_call(host, Msg::HostVirtqStats, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostVirtqStatsReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	*out = {r.rx_frames, r.rx_dropped, r.tx_frames, r.tx_dropped, r.state, r.error_type};
	return 0;
}

int qorsim_host_steer_objects_get(struct qorsim_host *host, const char *device, struct qorsim_host_steer_objects *out)
{
	// Borrows the wire request, since a device name is all that has to be sent.
	qorsim::HostWireReq req{};
	if (!device || !out || strlen(device) >= sizeof(req.device))
		return -EINVAL;
	memcpy(req.device, device, strlen(device));
	Message reply;
	int ret = host_call(host, Msg::HostSteerObjects, &req, sizeof(req), reply);
	if (ret)
		return ret;
	qorsim::HostSteerObjectsReply r;
	if (reply.payload.size() != sizeof(r))
		return -EPROTO;
	memcpy(&r, reply.payload.data(), sizeof(r));
	*out = {r.domains, r.tables, r.matchers, r.rules, r.tirs, r.rqts};
	return 0;
}

int qorsim_host_mem_free(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr)
{
	qorsim::HostMemReq req{vhca_id, {}, addr, 0};
	Message reply;
	return host_call(host, Msg::HostMemFree, &req, sizeof(req), reply);
}

int qorsim_host_mem_read(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, void *buf, size_t len)
{
	// The size limit applies although the copy uses the mapping and no message. A length of 0
	// still goes through the lookup, so an address outside the regions fails with -EFAULT.
	if (!host || (!buf && len) || len > qorsim::kMaxHostIo)
		return -EINVAL;
	std::lock_guard<std::mutex> lk(host->map_mu);
	uint8_t *p = nullptr;
	if (int ret = region_ptr(host, vhca_id, addr, len, p))
		return ret;
	if (len)
		memcpy(buf, p, len);
	return 0;
}

int qorsim_host_mem_write(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, const void *buf,
			  size_t len)
{
	if (!host || (!buf && len) || len > qorsim::kMaxHostIo)
		return -EINVAL;
	// Serializes copies made through this handle. Towards another process that reads the same
	// memory, memcpy promises no order among the bytes of one copy.
	std::lock_guard<std::mutex> lk(host->map_mu);
	uint8_t *p = nullptr;
	if (int ret = region_ptr(host, vhca_id, addr, len, p))
		return ret;
	if (len)
		memcpy(p, buf, len);
	return 0;
}

int qorsim_host_dma(struct qorsim_host *host, const struct qorsim_host_dma_req *dma, void *buf, size_t len)
{
	if (!dma || (!buf && len))
		return -EINVAL;
	// The operation decides which way `buf` is used: for the two writes it is sent after the
	// request, for anything else it is filled from the reply.
	const bool write = dma->op == QORSIM_HOST_DMA_LOCAL_WRITE || dma->op == QORSIM_HOST_DMA_REMOTE_WRITE;
	qorsim::HostDmaReq req{dma->vhca_id, dma->op, 0, dma->mkey, dma->addr, len, dma->pdn, 0};
	std::vector<uint8_t> p;
	qorsim::append(p, req);
	if (write)
		p.insert(p.end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
	Message reply;
	int ret = host_call(host, Msg::HostDma, p.data(), p.size(), reply);
	// A write is finished here; the size check below is for data that came back, which must be
	// exactly `len` bytes.
	if (ret || write)
		return ret;
	if (reply.payload.size() != len)
		return -EPROTO;
	if (len)
		memcpy(buf, reply.payload.data(), len);
	return 0;
}

} // extern "C"
