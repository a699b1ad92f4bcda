// The dump of a device's SF ports, gathered over every part of the answer.
#include <cerrno>
#include <cstdlib>

#include "qordevm_internal.h"

namespace {

/* The dump parser: one message per port. */
int dump_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *head = static_cast<struct qordevm_port_list_head *>(data);
	qordevm_nl::top_attrs tb;
	uint16_t flavour, pfnum;

	if (qordevm_nl::top_attrs_parse(nlh, tb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	/* A port without these ends the dump here, with what was gathered. */
	if (!tb[QORDEVM_ATTR_DEV_BUS_NAME] || !tb[QORDEVM_ATTR_DEV_NAME] || !tb[QORDEVM_ATTR_PORT_INDEX] ||
	    !qordevm_nl::attr_read_u16(tb[QORDEVM_ATTR_PORT_PCI_PF_NUMBER], &pfnum) ||
	    !qordevm_nl::attr_read_u16(tb[QORDEVM_ATTR_PORT_FLAVOUR], &flavour))
		return MNL_CB_STOP;
	if (flavour != QORDEVM_PORT_FLAVOUR_PCI_SF)
		return MNL_CB_OK;

	auto *item = static_cast<struct qordevm_port_list *>(calloc(1, sizeof(struct qordevm_port_list)));
	if (!item) {
		errno = ENOMEM;
		return MNL_CB_ERROR;
	}
	struct qordevm_port *port = &item->port;
	port->port_index = mnl_attr_get_u32(tb[QORDEVM_ATTR_PORT_INDEX]);
	port->ndev_ifindex =
		tb[QORDEVM_ATTR_PORT_NETDEV_IFINDEX] ? mnl_attr_get_u32(tb[QORDEVM_ATTR_PORT_NETDEV_IFINDEX]) : 0;
	port->pfnum = pfnum;
	if (!qordevm_nl::attr_read_u32(tb[QORDEVM_ATTR_PORT_PCI_SF_NUMBER], &port->sfnum))
		port->sfnum = 0;
	if (tb[QORDEVM_ATTR_PORT_FUNCTION])
		qordevm_nl::port_fn_read(tb[QORDEVM_ATTR_PORT_FUNCTION], port);
	TAILQ_INSERT_TAIL(head, item, entry);
	return MNL_CB_OK;
}

} // namespace

extern "C" {

int qordevm_sf_port_list_dump(struct qordevm *dl, struct qordevm_port_list_head *head)
{
	if (!dl || !head || !TAILQ_EMPTY(head))
		return -EINVAL;
	struct nlmsghdr *nlh =
		qordevm_nl::request_prepare(dl, QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP);
	if (!nlh)
		return -errno;
	int ret = netlink_socket_sndrcv(&dl->nls, nlh, dump_cb, head);
	if (ret) {
		/* A failed dump hands back no partial list. */
		while (struct qordevm_port_list *item = TAILQ_FIRST(head)) {
			TAILQ_REMOVE(head, item, entry);
			free(item);
		}
		errno = -ret;
	}
	return ret;
}

} // extern "C"
