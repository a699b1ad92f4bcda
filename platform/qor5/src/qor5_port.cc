// The port, vport and completion-EQ queries of the simulated devices, and
// their ports' asynchronous events.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "qor5/qor5dv.h"
#include "qor5_queues.h"

using qorsim::Message;
using qorsim::Msg;

/* Contexts of the simulated devices are not extended ones, so verbs.h's
 * inline wrapper reaches the verbs entry point with a zeroed struct
 * ibv_port_attr: the fields up to `flags` are filled. */
int qor5::verbs::query_port(Context *c, uint8_t port_num, struct ibv_port_attr *port_attr)
{
	if (!port_attr)
		return EINVAL;
	qorsim::PortReq req{port_num, 0};
	Message reply;
	int ret = context_call(c, Msg::QueryPort, &req, sizeof(req), reply);
	if (ret == 0 && reply.payload.size() != sizeof(qorsim::PortReply))
		ret = -EPROTO;
	if (ret)
		return -ret;
	qorsim::PortReply p;
	memcpy(&p, reply.payload.data(), sizeof(p));
	/* The fields up to `flags`: what every layout of the struct holds. */
	struct ibv_port_attr *a = port_attr;
	a->state = ibv_port_state(p.state);
	a->max_mtu = ibv_mtu(p.max_mtu);
	a->active_mtu = ibv_mtu(p.active_mtu);
	a->gid_tbl_len = int(p.gid_tbl_len);
	a->port_cap_flags = 0;
	a->max_msg_sz = p.max_msg_sz;
	a->bad_pkey_cntr = 0;
	a->qkey_viol_cntr = 0;
	a->pkey_tbl_len = p.pkey_tbl_len;
	a->lid = 0;
	a->sm_lid = 0;
	a->lmc = 0;
	a->max_vl_num = 1;
	a->sm_sl = 0;
	a->subnet_timeout = 0;
	a->init_type_reply = 0;
	a->active_width = 2;  /* 4x */
	a->active_speed = 32; /* 25 Gb/s a lane */
	a->phys_state = 5;    /* link up */
	a->link_layer = p.link_layer;
	a->flags = p.flags;
	return 0;
}

int qor5::verbs::get_async_event(Context *c, struct ibv_async_event *event)
{
	if (!event) {
		errno = EINVAL;
		return -1;
	}
	qorsim::AsyncEventRecord rec;
	ssize_t n;
	do
		n = recv(c->ctx.async_fd, &rec, sizeof(rec), 0);
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;
	if (n != ssize_t(sizeof(rec))) {
		/* End of stream (the session is gone) or a torn record. */
		errno = n == 0 ? ENODEV : EPROTO;
		return -1;
	}
	static_assert(qorsim::kAsyncPortActive == IBV_EVENT_PORT_ACTIVE && qorsim::kAsyncPortErr == IBV_EVENT_PORT_ERR);
	*event = {};
	event->event_type = ibv_event_type(rec.event_type);
	event->element.port_num = int(rec.port_num);
	return 0;
}

extern "C" int qor5dv_query_port(struct ibv_context *context, uint32_t port_num, struct qor5dv_port *info)
{
	qor5::Context *c = qor5::find_context(context);
	int ret;
	if (!c || !info) {
		ret = c || !context ? -EINVAL : -EOPNOTSUPP;
	} else {
		qorsim::PortReq req{port_num, 0};
		Message reply;
		ret = qor5::context_call(c, Msg::QueryVport, &req, sizeof(req), reply);
		if (ret == 0 && reply.payload.size() != sizeof(qorsim::VportReply))
			ret = -EPROTO;
		if (ret == 0) {
			qorsim::VportReply v;
			memcpy(&v, reply.payload.data(), sizeof(v));
			*info = {};
			if (v.flags & qorsim::kVportValid) {
				info->flags |= QOR5DV_QUERY_PORT_VPORT;
				info->vport = v.vport;
			}
			if (v.flags & qorsim::kVportVhcaIdValid) {
				info->flags |= QOR5DV_QUERY_PORT_VPORT_VHCA_ID;
				info->vport_vhca_id = v.vport_vhca_id;
			}
		}
	}
	if (ret)
		errno = -ret;
	return ret;
}

extern "C" int qor5dv_devx_query_eqn(struct ibv_context *context, uint32_t vector, uint32_t *eqn)
{
	qor5::Context *c = qor5::find_context(context);
	int ret;
	if (!c || !eqn) {
		ret = c || !context ? -EINVAL : -EOPNOTSUPP;
	} else {
		qorsim::EqnReq req{vector, 0};
		Message reply;
		ret = qor5::context_call(c, Msg::QueryEqn, &req, sizeof(req), reply);
		if (ret == 0 && reply.payload.size() != sizeof(qorsim::EqnReply))
			ret = -EPROTO;
		if (ret == 0) {
			qorsim::EqnReply r;
			memcpy(&r, reply.payload.data(), sizeof(r));
			*eqn = r.eqn;
		}
	}
	if (ret)
		errno = -ret;
	return ret;
}
