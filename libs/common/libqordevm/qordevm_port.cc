// SF ports of the family: add, delete, set (address, state, capabilities),
// get (state, representor name).
#include <net/if.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "qordevm_internal.h"

namespace {

// The ACK flag makes the kernel answer requests that return no message, such as set and delete, so
// their result can be read.
constexpr uint16_t req_flags = NLM_F_REQUEST | NLM_F_ACK;

/* What a PORT_NEW or PORT_GET answer gave. */
struct port_reply {
	struct qordevm_port *port;
	char *ifname;     /* netdev name wanted (IFNAMSIZ bytes), or null */
	bool seen;        /* the port message arrived */
	// Set only if a name was wanted and the answer carried one, which lets the caller tell a port
	// without a netdev from a failed request.
	bool has_netdev;
};

/* The port parser. */
int port_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *r = static_cast<port_reply *>(data);
	qordevm_nl::top_attrs tb;

	if (qordevm_nl::top_attrs_parse(nlh, tb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	if (!tb[QORDEVM_ATTR_DEV_BUS_NAME] || !tb[QORDEVM_ATTR_DEV_NAME] || !tb[QORDEVM_ATTR_PORT_INDEX]) {
		errno = EPROTO;
		return MNL_CB_ERROR;
	}
	// The record is updated in place. The PF and SF numbers are not taken from the answer, so they
	// keep what the caller stored.
	struct qordevm_port *port = r->port;
	port->port_index = mnl_attr_get_u32(tb[QORDEVM_ATTR_PORT_INDEX]);
	// An answer without an interface index resets the field to 0, so an index from an earlier
	// answer does not linger after the netdev is gone.
	port->ndev_ifindex =
		tb[QORDEVM_ATTR_PORT_NETDEV_IFINDEX] ? mnl_attr_get_u32(tb[QORDEVM_ATTR_PORT_NETDEV_IFINDEX]) : 0;
	if (tb[QORDEVM_ATTR_PORT_FUNCTION])
		qordevm_nl::port_fn_read(tb[QORDEVM_ATTR_PORT_FUNCTION], port);
	if (r->ifname && tb[QORDEVM_ATTR_PORT_NETDEV_NAME]) {
		// The copy is cut to IFNAMSIZ bytes including the terminator, which is the size the
		// caller's buffer must have.
		snprintf(r->ifname, IFNAMSIZ, "%s", mnl_attr_get_str(tb[QORDEVM_ATTR_PORT_NETDEV_NAME]));
		r->has_netdev = true;
	}
	r->seen = true;
	return MNL_CB_OK;
}

/* Runs a request answered by the port message; a bare ACK fails with -EPROTO. */
int port_request(struct qordevm *dl, struct nlmsghdr *nlh, port_reply &r)
{
	int ret = netlink_socket_sndrcv(&dl->nls, nlh, port_cb, &r);
	if (ret)
		return ret;
	// A zero result says only that the exchange ended without an error. The flag set by port_cb
	// shows whether the record was really filled.
	if (!r.seen) {
		errno = EPROTO;
		return -EPROTO;
	}
	return 0;
}

/* A PORT_SET on `port` with the port-function nest open; null with errno set. */
struct nlmsghdr *port_set_prepare(struct qordevm *dl, const struct qordevm_port *port, struct nlattr **nest)
{
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_SET, req_flags);
	if (!nlh || !qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PORT_INDEX, port->port_index))
		return nullptr;
	*nest = qordevm_nl::nest_start(nlh, QORDEVM_ATTR_PORT_FUNCTION);
	// The nest is left open for the caller, which adds its attributes and must close it before
	// sending, since closing writes the nest's final length.
	return *nest ? nlh : nullptr;
}

/* PORT_DEL of `port_index`. */
int port_del(struct qordevm *dl, uint32_t port_index)
{
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_DEL, req_flags);
	if (!nlh || !qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PORT_INDEX, port_index))
		return -errno;
	return netlink_socket_sndrcv(&dl->nls, nlh, nullptr, nullptr);
}

} // namespace

extern "C" {

// Creates an SF port and returns a record the caller owns, released through qordevm_sf_port_del,
// or null with errno set.
struct qordevm_port *qordevm_sf_port_add(struct qordevm *dl, uint32_t pfnum, uint32_t sfnum)
{
	// The PF number travels in a 16-bit attribute, so a larger one is refused; 65536 would
	// otherwise be cut to 0 and name another PF.
	if (!dl || pfnum > UINT16_MAX) {
		errno = EINVAL;
		return nullptr;
	}
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_NEW, req_flags);
	if (!nlh || !qordevm_nl::put_u16(nlh, QORDEVM_ATTR_PORT_FLAVOUR, QORDEVM_PORT_FLAVOUR_PCI_SF) ||
	    !qordevm_nl::put_u16(nlh, QORDEVM_ATTR_PORT_PCI_PF_NUMBER, uint16_t(pfnum)) ||
	    !qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PORT_PCI_SF_NUMBER, sfnum))
		return nullptr;
	// Allocated before the request is sent, so running out of memory cannot leave a port on the
	// device that has no record here.
	auto *port = static_cast<struct qordevm_port *>(calloc(1, sizeof(struct qordevm_port)));
	if (!port) {
		errno = ENOMEM;
		return nullptr;
	}
	// port_cb does not fill these two, so they are set from the arguments.
	port->pfnum = pfnum;
	port->sfnum = sfnum;
	port_reply r{port, nullptr, false, false};
	if (int ret = port_request(dl, nlh, r)) {
		free(port);
		// Set after free, which may itself change errno on some C libraries.
		errno = -ret;
		return nullptr;
	}
	return port;
}

// Frees the record even if the device refuses the deletion or dl is null, so the pointer is dead
// after the call in every case. A refusal is only logged.
void qordevm_sf_port_del(struct qordevm *dl, struct qordevm_port *port)
{
	if (!port)
		return;
	if (dl) {
		int ret = port_del(dl, port->port_index);
		if (ret)
			ZARNIK_LOG_ERR("qordevm PORT_DEL failed for pfnum=%u sfnum=%u: %d", port->pfnum, port->sfnum,
				       ret);
	}
	free(port);
}

// Takes the item off the list and frees it whatever the device answers. With a null dl only the
// local item goes.
void qordevm_sf_port_list_item_del(struct qordevm *dl, struct qordevm_port_list_head *head,
				   struct qordevm_port_list *item)
{
	if (!head || !item)
		return;
	if (dl)
		(void)port_del(dl, item->port.port_index);
	// Unlinking reads the item's own links, so it has to come before the free.
	TAILQ_REMOVE(head, item, entry);
	free(item);
}

// Reads six bytes from addr. The record's copy changes only after the device has accepted the
// address, so the two stay in step when a request fails.
int qordevm_port_fn_macaddr_set(struct qordevm *dl, struct qordevm_port *port, const uint8_t *addr)
{
	if (!dl || !port || !addr)
		return -EINVAL;
	struct nlattr *nest;
	struct nlmsghdr *nlh = port_set_prepare(dl, port, &nest);
	if (!nlh || !qordevm_nl::put_data(nlh, QORDEVM_PORT_FUNCTION_ATTR_HW_ADDR, sizeof(port->mac_addr), addr))
		return -errno;
	mnl_attr_nest_end(nlh, nest);
	int ret = netlink_socket_sndrcv(&dl->nls, nlh, nullptr, nullptr);
	if (!ret)
		memcpy(port->mac_addr, addr, sizeof(port->mac_addr));
	return ret;
}

// Changes the requested state only; the operational state is not updated here and has to be read
// back with qordevm_port_fn_state_get or awaited.
int qordevm_port_fn_state_set(struct qordevm *dl, struct qordevm_port *port, uint8_t state)
{
	if (!dl || !port)
		return -EINVAL;
	struct nlattr *nest;
	struct nlmsghdr *nlh = port_set_prepare(dl, port, &nest);
	if (!nlh || !qordevm_nl::put_u8(nlh, QORDEVM_PORT_FN_ATTR_STATE, state))
		return -errno;
	mnl_attr_nest_end(nlh, nest);
	int ret = netlink_socket_sndrcv(&dl->nls, nlh, nullptr, nullptr);
	if (!ret)
		port->state = state;
	return ret;
}

// Sends just the capabilities whose valid flag is set in cap; max_uc_macs is not among those sent.
int qordevm_port_fn_cap_set(struct qordevm *dl, struct qordevm_port *port, const struct qordevm_port_fn_ext_cap *cap)
{
	if (!dl || !port || !cap)
		return -EINVAL;
	struct nlattr *nest;
	struct nlmsghdr *nlh = port_set_prepare(dl, port, &nest);
	if (!nlh)
		return -errno;
	if (cap->roce_valid) {
		// The first word holds the new values and the second selects the bits to change. Turning
		// RoCE off sends {0, bit}: the selector is what tells "off" from "leave alone".
		const uint32_t bf[2] = {cap->roce ? 1u << QORDEVM_PORT_FN_ATTR_CAP_ROCE_BIT : 0u,
					1u << QORDEVM_PORT_FN_ATTR_CAP_ROCE_BIT};
		if (!qordevm_nl::put_data(nlh, QORDEVM_PORT_FN_ATTR_CAPS, sizeof(bf), bf))
			return -errno;
	}
	if (cap->max_io_eqs_valid && !qordevm_nl::put_u32(nlh, QORDEVM_PORT_FN_ATTR_MAX_IO_EQS, cap->max_io_eqs))
		return -errno;
	mnl_attr_nest_end(nlh, nest);
	int ret = netlink_socket_sndrcv(&dl->nls, nlh, nullptr, nullptr);
	if (!ret) {
		// Only what was sent is copied back, and the valid flags in the port's own record are left
		// as they were.
		if (cap->roce_valid)
			port->ext_cap.roce = cap->roce;
		if (cap->max_io_eqs_valid)
			port->ext_cap.max_io_eqs = cap->max_io_eqs;
	}
	return ret;
}

// Refreshes the whole record from the device, not just the two states. Either output may be null,
// and on failure neither is written.
int qordevm_port_fn_state_get(struct qordevm *dl, struct qordevm_port *port, uint8_t *state, uint8_t *opstate)
{
	if (!dl || !port)
		return -EINVAL;
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_GET, req_flags);
	if (!nlh || !qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PORT_INDEX, port->port_index))
		return -errno;
	port_reply r{port, nullptr, false, false};
	int ret = port_request(dl, nlh, r);
	if (ret)
		return ret;
	if (state)
		*state = port->state;
	if (opstate)
		*opstate = port->opstate;
	return 0;
}

int qordevm_port_netdev_get(struct qordevm *dl, struct qordevm_port *port, char *ifname)
{
	if (!dl || !port || !ifname)
		return -EINVAL;
	// Emptied before the request, so a failure past the argument checks leaves an empty string and
	// not the buffer's old content.
	ifname[0] = '\0';
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_GET, req_flags);
	if (!nlh || !qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PORT_INDEX, port->port_index))
		return -errno;
	port_reply r{port, ifname, false, false};
	int ret = port_request(dl, nlh, r);
	if (ret)
		return ret;
	// The port exists but its answer named no netdev. This gets its own code, so callers can tell
	// it from a missing port message, which gives -EPROTO.
	if (!r.has_netdev) {
		errno = ENODEV;
		return -ENODEV;
	}
	return 0;
}

} // extern "C"
