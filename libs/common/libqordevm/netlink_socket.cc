// The socket of the generic-netlink layer: open with the family lookup, close,
// and the preparation of requests in the socket's buffer.
#include "libqordevm/netlink_socket.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "qordevm_internal.h"

namespace qordevm_nl {

size_t buf_size()
{
	return size_t(MNL_SOCKET_BUFFER_SIZE);
}

errno_keeper::errno_keeper() : saved_(errno) {}

errno_keeper::~errno_keeper()
{
	errno = saved_;
}

} // namespace qordevm_nl

namespace {

constexpr uint8_t ctrl_version = 1;
/* The controller's attributes go up to CTRL_ATTR_MCAST_GROUPS and a few
 * policy ones; anything above this is refused. */
constexpr uint16_t ctrl_attr_highest = 10;

int family_attr_cb(const struct nlattr *attr, void *data)
{
	auto *tb = static_cast<const struct nlattr **>(data);
	const uint16_t type = mnl_attr_get_type(attr);

	if (type > ctrl_attr_highest) {
		errno = EPROTO;
		return MNL_CB_ERROR;
	}
	if (type == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(attr, MNL_TYPE_U16) < 0)
		return MNL_CB_ERROR;
	tb[type] = attr;
	return MNL_CB_OK;
}

/* The family id the lookup found; none until a family message carried one. */
struct family_found {
	uint32_t id = 0;
	bool seen = false;
};

int family_id_cb(const struct nlmsghdr *nlh, void *data)
{
	const struct nlattr *tb[ctrl_attr_highest + 1] = {};

	if (mnl_attr_parse(nlh, sizeof(struct genlmsghdr), family_attr_cb, tb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	if (!tb[CTRL_ATTR_FAMILY_ID]) {
		errno = EPROTO;
		return MNL_CB_ERROR;
	}
	/* Ids below NLMSG_MIN_TYPE are the control messages: commands sent
	 * with one would be taken by the kernel as such and acknowledged
	 * without being carried out. */
	const uint16_t id = mnl_attr_get_u16(tb[CTRL_ATTR_FAMILY_ID]);
	if (id < NLMSG_MIN_TYPE) {
		errno = EPROTO;
		return MNL_CB_ERROR;
	}
	auto *found = static_cast<family_found *>(data);
	found->id = id;
	found->seen = true;
	return MNL_CB_OK;
}

int family_resolve(struct netlink_socket *nl_sock, const char *family_name)
{
	struct nlmsghdr *nlh = _netlink_socket_cmd_prepare(nl_sock, CTRL_CMD_GETFAMILY, NLM_F_REQUEST | NLM_F_ACK,
							   GENL_ID_CTRL, ctrl_version);
	if (!mnl_attr_put_strz_check(nlh, qordevm_nl::buf_size(), CTRL_ATTR_FAMILY_NAME, family_name)) {
		errno = EMSGSIZE;
		return -EMSGSIZE;
	}
	family_found found;
	int ret = netlink_socket_sndrcv(nl_sock, nlh, family_id_cb, &found);
	if (ret)
		return ret;
	/* An answer that ends with a bare ACK names no family. */
	if (!found.seen) {
		errno = EPROTO;
		return -EPROTO;
	}
	nl_sock->family = found.id;
	return 0;
}

} // namespace

extern "C" {

int netlink_socket_open(struct netlink_socket *nl_sock, const char *family_name, int version)
{
	(void)version; /* every command goes with the version byte of the socket */
	if (!nl_sock || !family_name) {
		errno = EINVAL;
		return -1;
	}
	nl_sock->buf = static_cast<char *>(calloc(1, qordevm_nl::buf_size()));
	if (!nl_sock->buf) {
		errno = ENOMEM;
		return -1;
	}
	nl_sock->nl = mnl_socket_open(NETLINK_GENERIC);
	if (!nl_sock->nl)
		goto free_buf;
	{
		/* Optional features: an older kernel without them still answers. */
		int one = 1;
		mnl_socket_setsockopt(nl_sock->nl, NETLINK_CAP_ACK, &one, sizeof(one));
		mnl_socket_setsockopt(nl_sock->nl, NETLINK_EXT_ACK, &one, sizeof(one));
	}
	if (mnl_socket_bind(nl_sock->nl, 0, MNL_SOCKET_AUTOPID) < 0)
		goto close_sock;
	if (family_resolve(nl_sock, family_name))
		goto close_sock;
	return 0;

close_sock:
	{
		qordevm_nl::errno_keeper keep;
		mnl_socket_close(nl_sock->nl);
		nl_sock->nl = nullptr;
	}
free_buf:
	{
		qordevm_nl::errno_keeper keep;
		free(nl_sock->buf);
		nl_sock->buf = nullptr;
	}
	return -1;
}

void netlink_socket_close(struct netlink_socket *nl_sock)
{
	if (!nl_sock)
		return;
	if (nl_sock->nl)
		mnl_socket_close(nl_sock->nl);
	nl_sock->nl = nullptr;
	free(nl_sock->buf);
	nl_sock->buf = nullptr;
}

struct nlmsghdr *netlink_msg_prepare(void *buffer, uint16_t type, uint16_t flags, const void *extra_hdr,
				     size_t extra_hdr_sz)
{
	struct nlmsghdr *nlh = mnl_nlmsg_put_header(buffer);
	nlh->nlmsg_type = type;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_seq = uint32_t(time(nullptr));
	nlh->nlmsg_pid = 0;
	if (extra_hdr_sz) {
		void *extra = mnl_nlmsg_put_extra_header(nlh, extra_hdr_sz);
		memcpy(extra, extra_hdr, extra_hdr_sz);
	}
	return nlh;
}

struct nlmsghdr *_netlink_socket_cmd_prepare(struct netlink_socket *nl_sock, uint8_t cmd, uint16_t flags,
					     uint16_t id, uint8_t ver)
{
	struct genlmsghdr hdr = {};
	hdr.cmd = cmd;
	hdr.version = ver;
	struct nlmsghdr *nlh = netlink_msg_prepare(nl_sock->buf, id, flags, &hdr, sizeof(hdr));
	nl_sock->seq = nlh->nlmsg_seq;
	return nlh;
}

struct nlmsghdr *netlink_socket_cmd_prepare(struct netlink_socket *nl_sock, uint8_t cmd, uint16_t flags)
{
	return _netlink_socket_cmd_prepare(nl_sock, cmd, flags, uint16_t(nl_sock->family), nl_sock->version);
}

} // extern "C"
