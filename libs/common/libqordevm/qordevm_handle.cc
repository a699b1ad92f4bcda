// The family client's handle and the building of its requests.
#include "libqordevm/qordevm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zarnik/zarnik_log.h>

#include "qordevm_internal.h"

namespace qordevm_nl {

// The bounded libmnl appends report a full buffer by returning false without setting errno, so
// each helper here sets EMSGSIZE itself.
bool put_u8(struct nlmsghdr *nlh, uint16_t type, uint8_t v)
{
	if (mnl_attr_put_u8_check(nlh, buf_size(), type, v))
		return true;
	errno = EMSGSIZE;
	return false;
}

bool put_u16(struct nlmsghdr *nlh, uint16_t type, uint16_t v)
{
	if (mnl_attr_put_u16_check(nlh, buf_size(), type, v))
		return true;
	errno = EMSGSIZE;
	return false;
}

bool put_u32(struct nlmsghdr *nlh, uint16_t type, uint32_t v)
{
	if (mnl_attr_put_u32_check(nlh, buf_size(), type, v))
		return true;
	errno = EMSGSIZE;
	return false;
}

bool put_strz(struct nlmsghdr *nlh, uint16_t type, const char *s)
{
	if (mnl_attr_put_strz_check(nlh, buf_size(), type, s))
		return true;
	errno = EMSGSIZE;
	return false;
}

bool put_data(struct nlmsghdr *nlh, uint16_t type, size_t len, const void *data)
{
	// Stands in for a null `data`, so that libmnl's copy gets a valid pointer even for an empty
	// payload. Null is meant for `len` 0, as there is just one byte behind it.
	static const uint8_t nothing = 0;
	if (mnl_attr_put_check(nlh, buf_size(), type, len, data ? data : &nothing))
		return true;
	errno = EMSGSIZE;
	return false;
}

// The caller must close the nest with mnl_attr_nest_end(), which writes its final length once the
// inner attributes are in.
struct nlattr *nest_start(struct nlmsghdr *nlh, uint16_t type)
{
	struct nlattr *nest = mnl_attr_nest_start_check(nlh, buf_size(), type);
	if (!nest)
		errno = EMSGSIZE;
	return nest;
}

struct nlmsghdr *request_prepare(struct qordevm *dl, uint8_t cmd, uint16_t flags)
{
	// The request is built in the handle's one buffer, overwriting the previous reply and any
	// attribute pointers into it.
	struct nlmsghdr *nlh = netlink_socket_cmd_prepare(&dl->nls, cmd, flags);
	if (!put_strz(nlh, QORDEVM_ATTR_DEV_BUS_NAME, dl->bus) || !put_strz(nlh, QORDEVM_ATTR_DEV_NAME, dl->dev))
		return nullptr;
	return nlh;
}

} // namespace qordevm_nl

extern "C" {

struct qordevm *qordevm_open(const char *sock_name, const char *bus, const char *dev)
{
	if (!sock_name || !bus || !dev) {
		errno = EINVAL;
		return nullptr;
	}
	// Zeroing matters: netlink_socket_open() does not set the socket's version byte, so requests
	// carry 0, and qordevm_close() can run before both names are set.
	auto *dl = static_cast<struct qordevm *>(calloc(1, sizeof(struct qordevm)));
	if (!dl) {
		errno = ENOMEM;
		return nullptr;
	}
	if (netlink_socket_open(&dl->nls, sock_name, 0)) {
		const int err = errno;
		ZARNIK_LOG_ERR("Failed to connect to qordevm Netlink %d", err);
		// A failed open has already released its socket and buffer, so only the handle is left to
		// free.
		free(dl);
		errno = err;
		return nullptr;
	}
	dl->bus = strdup(bus);
	dl->dev = strdup(dev);
	if (!dl->bus || !dl->dev) {
		qordevm_close(dl);
		// Set after the close, whose calls may change errno.
		errno = ENOMEM;
		return nullptr;
	}
	return dl;
}

void qordevm_close(struct qordevm *dl)
{
	if (!dl)
		return;
	netlink_socket_close(&dl->nls);
	free(dl->bus);
	free(dl->dev);
	free(dl);
}

} // extern "C"
