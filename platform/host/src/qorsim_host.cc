#include "qorsim_host/qorsim_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorsim/proto.h"

using qorsim::Message;
using qorsim::Msg;

struct qorsim_host {
	int fd;
};


namespace {

int host_call(qorsim_host *h, Msg type, const void *payload, size_t len, Message &reply)
{
	if (!h)
		return -EINVAL;
	int ret = qorsim::call(h->fd, type, payload, len, reply);
	return ret ? ret : reply.hdr.result;
}

// A call whose reply is one 64-bit count, stored into `*count` when given.
int host_call_u64(qorsim_host *h, Msg type, const void *payload, size_t len, uint64_t *count)
{
	Message reply;
	int ret = host_call(h, type, payload, len, reply);
	if (ret)
		return ret;
	if (reply.payload.size() != sizeof(uint64_t))
		return -EPROTO;
	if (count)
		memcpy(count, reply.payload.data(), sizeof(uint64_t));
	return 0;
}

} // namespace

extern "C" {

struct qorsim_host *qorsim_host_open(const char *socket_path)
{
	int fd = qorsim::connect_daemon(socket_path);
	if (fd < 0) {
		errno = -fd;
		return nullptr;
	}
	Message reply;
	int ret = qorsim::call(fd, Msg::HostAttach, nullptr, 0, reply);
	if (ret == 0)
		ret = reply.hdr.result;
	if (ret) {
		close(fd);
		errno = -ret;
		return nullptr;
	}
	return new qorsim_host{fd};
}

void qorsim_host_close(struct qorsim_host *host)
{
	if (!host)
		return;
	close(host->fd);
	delete host;
}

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
		memcpy(&row, reply.payload.data() + i * sizeof(row), sizeof(row));
		qorsim_host_census_row &o = out[i];
		memcpy(o.device, row.device, sizeof(o.device));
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
	if (len < sizeof(qorsim::HostRegs) || (len - sizeof(qorsim::HostRegs)) % sizeof(qorsim::HostQueueRegs))
		return -EPROTO;
	qorsim::HostRegs r;
	memcpy(&r, reply.payload.data(), sizeof(r));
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

int qorsim_host_reset_device(struct qorsim_host *host, uint16_t vhca_id)
{
	return qorsim_host_write_reg(host, vhca_id, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0);
}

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
	if (stats)
		*stats = {st.work_ns, st.busy_ns, st.activations, st.binds, st.activate_us, st.bind_us};
	return 0;
}

int qorsim_host_inject_accel_fault(struct qorsim_host *host, enum qorsim_host_accel_fault_kind kind, uint32_t count,
				   const char *name)
{
	qorsim::AccelFaultSpec f{};
	f.kind = uint32_t(kind);
	f.count = count;
	if (name) {
		if (strlen(name) >= sizeof(f.name))
			return -EINVAL;
		strcpy(f.name, name);
	}
	Message reply;
	return host_call(host, Msg::HostAccelFault, &f, sizeof(f), reply);
}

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
	qorsim::HostKickReq req{vhca_id, queue, {}};
	Message reply;
	return host_call(host, Msg::HostKick, &req, sizeof(req), reply);
}

int qorsim_host_msix_count(struct qorsim_host *host, uint16_t vhca_id, uint16_t vector, uint64_t *count)
{
	qorsim::HostMsixReq req{vhca_id, vector, {}};
	return host_call_u64(host, Msg::HostReadMsix, &req, sizeof(req), count);
}

int qorsim_host_wire_inject(struct qorsim_host *host, const char *device, const void *frame, size_t len,
			    uint32_t *rqn)
{
	qorsim::HostWireReq req{};
	if (!device || !frame || strlen(device) >= sizeof(req.device) || len > qorsim::kWireFrameMax)
		return -EINVAL;
	memcpy(req.device, device, strlen(device));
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

int qorsim_host_steer_objects_get(struct qorsim_host *host, const char *device, struct qorsim_host_steer_objects *out)
{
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
	if (!buf && len)
		return -EINVAL;
	qorsim::HostMemReq req{vhca_id, {}, addr, len};
	Message reply;
	int ret = host_call(host, Msg::HostMemRead, &req, sizeof(req), reply);
	if (ret)
		return ret;
	if (reply.payload.size() != len)
		return -EPROTO;
	if (len)
		memcpy(buf, reply.payload.data(), len);
	return 0;
}

int qorsim_host_mem_write(struct qorsim_host *host, uint16_t vhca_id, uint64_t addr, const void *buf,
			  size_t len)
{
	if (!buf && len)
		return -EINVAL;
	qorsim::HostMemReq req{vhca_id, {}, addr, len};
	std::vector<uint8_t> p;
	qorsim::append(p, req);
	p.insert(p.end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
	Message reply;
	return host_call(host, Msg::HostMemWrite, p.data(), p.size(), reply);
}

int qorsim_host_dma(struct qorsim_host *host, const struct qorsim_host_dma_req *dma, void *buf, size_t len)
{
	if (!dma || (!buf && len))
		return -EINVAL;
	const bool write = dma->op == QORSIM_HOST_DMA_LOCAL_WRITE || dma->op == QORSIM_HOST_DMA_REMOTE_WRITE;
	qorsim::HostDmaReq req{dma->vhca_id, dma->op, 0, dma->mkey, dma->addr, len, dma->pdn, 0};
	std::vector<uint8_t> p;
	qorsim::append(p, req);
	if (write)
		p.insert(p.end(), static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
	Message reply;
	int ret = host_call(host, Msg::HostDma, p.data(), p.size(), reply);
	if (ret || write)
		return ret;
	if (reply.payload.size() != len)
		return -EPROTO;
	if (len)
		memcpy(buf, reply.payload.data(), len);
	return 0;
}

} // extern "C"
