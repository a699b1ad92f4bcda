/* Helpers shared by the socket layer and the family client. */
#pragma once

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstddef>
#include <cstdint>

#include "libqordevm/qordevm.h"

namespace qordevm_nl {

/* Size of a socket's buffer: the smaller of the page size and 8192 bytes. */
size_t buf_size();

/* Saves errno and puts it back when it leaves scope (logging may change it). */
class errno_keeper {
public:
	errno_keeper();
	~errno_keeper();
	errno_keeper(const errno_keeper &) = delete;
	errno_keeper &operator=(const errno_keeper &) = delete;

private:
	int saved_;
};

/* Attributes of one message or nest, by type, for the types below the bound. */
template <size_t N>
struct attr_table {
	const struct nlattr *tb[N] = {};
	const struct nlattr *operator[](size_t type) const { return type < N ? tb[type] : nullptr; }
};

/* Top-level attributes (and the parameter nests, which share their checks):
 * types above QORDEVM_ATTR_MAX are skipped, a failed type check fails the
 * parse. Only types below 256 are kept. */
using top_attrs = attr_table<256>;
int top_attrs_parse(const struct nlmsghdr *nlh, top_attrs &tb);
int top_attrs_parse_nested(const struct nlattr *nest, top_attrs &tb);

/* Reads the port-function nest into `port` (state, operational state and
 * capabilities, each when present). A nest that fails its checks leaves the
 * port as it was. */
void port_fn_read(const struct nlattr *nest, struct qordevm_port *port);

/* Fixed-size reads of attributes that carry no type check: false (nothing
 * read) when the payload is shorter than the value. */
bool attr_read_u16(const struct nlattr *attr, uint16_t *out);
bool attr_read_u32(const struct nlattr *attr, uint32_t *out);

/* Prepares a family request with the handle's bus and device names; null with
 * errno EMSGSIZE when they do not fit the buffer. */
struct nlmsghdr *request_prepare(struct qordevm *dl, uint8_t cmd, uint16_t flags);
/* Attribute appends bounded by the buffer; false with errno EMSGSIZE. */
bool put_u8(struct nlmsghdr *nlh, uint16_t type, uint8_t v);
bool put_u16(struct nlmsghdr *nlh, uint16_t type, uint16_t v);
bool put_u32(struct nlmsghdr *nlh, uint16_t type, uint32_t v);
bool put_strz(struct nlmsghdr *nlh, uint16_t type, const char *s);
bool put_data(struct nlmsghdr *nlh, uint16_t type, size_t len, const void *data);
struct nlattr *nest_start(struct nlmsghdr *nlh, uint16_t type);

/* How long the client waits, in one record. Production keeps these values;
 * a test that would otherwise sit one out in full shortens it for its own
 * length (the number of polls stays). */
struct timing {
	long opstate_poll_ns; /* between polls of a port function's operational state */
	long drain_wait_us;   /* longest wait for the rest of an answer being dropped */
};

extern timing timing_in_force;

} // namespace qordevm_nl
