/*
 * A small generic-netlink socket layer on libmnl: one socket with one buffer
 * that holds the request being built and each datagram received, a family id
 * resolved by name through the generic-netlink controller, and reply runs that
 * handle ACKs, dump ends and extended-ACK texts.
 *
 * Results are 0 or a negative errno value unless said otherwise. A socket must
 * not be used by two threads at once.
 */
#ifndef LIBQORDEVM_NETLINK_SOCKET_H
#define LIBQORDEVM_NETLINK_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include <libmnl/libmnl.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

/* Extended-ACK attributes that follow an NLMSG_ERROR or NLMSG_DONE payload. */
enum nlmsg_err_attrs {
	NLMSG_ERR_ATTR_UNUSED = 0,
	NLMSG_ERR_ATTR_MSG = 1,    /* NUL-terminated text */
	NLMSG_ERR_ATTR_OFFS = 2,   /* u32: offset of the offending attribute in the request */
	NLMSG_ERR_ATTR_COOKIE = 3,
	NLMSG_ERR_ATTR_MAX = NLMSG_ERR_ATTR_COOKIE,
};

struct netlink_socket {
	char *buf;             /* the smaller of the page size and 8192 bytes */
	struct mnl_socket *nl;
	uint32_t family;       /* resolved at open: the message type of every command */
	uint32_t seq;          /* sequence number of the last prepared request */
	uint8_t version;       /* generic-netlink header version of every command (0) */
};

/* Opens a NETLINK_GENERIC socket with NETLINK_CAP_ACK and NETLINK_EXT_ACK on,
 * binds it with an automatic port id and resolves `family_name`: the answer
 * must hold a family message with an id of at least 16 (EPROTO otherwise).
 * `version` is not stored. Returns 0, or -1 with errno set after undoing
 * every step. */
ZARNIK_EXPORT int netlink_socket_open(struct netlink_socket *nl_sock, const char *family_name, int version);
/* Closes the socket and frees the buffer. */
ZARNIK_EXPORT void netlink_socket_close(struct netlink_socket *nl_sock);

/* Writes a netlink header at the start of `buffer` (type, flags, sequence =
 * the current time in seconds, port id 0) followed by a copy of the extra
 * header, and returns the header. */
ZARNIK_EXPORT struct nlmsghdr *netlink_msg_prepare(void *buffer, uint16_t type, uint16_t flags,
						   const void *extra_hdr, size_t extra_hdr_sz);
/* Prepares a request to the socket's family in its buffer with the
 * generic-netlink header {cmd, version, 0} and records its sequence number.
 * The caller appends the attributes. */
ZARNIK_EXPORT struct nlmsghdr *netlink_socket_cmd_prepare(struct netlink_socket *nl_sock, uint8_t cmd,
							  uint16_t flags);
/* The same with an explicit message type and header version. */
ZARNIK_EXPORT struct nlmsghdr *_netlink_socket_cmd_prepare(struct netlink_socket *nl_sock, uint8_t cmd,
							   uint16_t flags, uint16_t id, uint8_t ver);

/* Receives datagrams into `buffer` and runs each through `cb` (data
 * messages) and the control handlers (ACK and error, dump end) until a
 * callback ends the run or a receive returns 0 or less. Replies must carry
 * `seq` and the socket's port id. Returns the last result: MNL_CB_STOP (0)
 * for a successful end, -1 with errno set for a failure. A run that a data
 * callback or a failed receive ended before the request's ACK or dump end
 * reads and drops what is left of the answer, so the socket is clean for the
 * next request. */
ZARNIK_EXPORT int netlink_socket_recv_run(struct mnl_socket *mnl_sock, uint32_t seq, void *buffer,
					  size_t buffer_size, mnl_cb_t cb, void *data);
/* Sends the request prepared in the socket's buffer and runs the replies
 * (`data_cb` may be null). Returns 0, or the negated errno of the failure:
 * the kernel's error, a send or receive failure, or a reply a callback refused. */
ZARNIK_EXPORT int netlink_socket_sndrcv(struct netlink_socket *nl_sock, const struct nlmsghdr *nlmsg_hdr,
					mnl_cb_t data_cb, void *data);

ZARNIK_END_DECLS

#endif
