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
	if (!fault)
		return -EINVAL;
	qorsim::FaultSpec f{};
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

int qorsim_host_clear_faults(struct qorsim_host *host)
{
	Message reply;
	return host_call(host, Msg::HostClearFaults, nullptr, 0, reply);
}

} // extern "C"
