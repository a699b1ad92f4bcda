// Reading the family's replies: the attribute checks of the top level, the
// parameter nests and the port-function nest.
#include <cerrno>
#include <cstring>

#include "qordevm_internal.h"

namespace qordevm_nl {

namespace {

/* The type each top-level attribute must pass when a reply is read. */
enum mnl_attr_data_type top_attr_check(uint16_t type)
{
	switch (type) {
	case QORDEVM_ATTR_DEV_BUS_NAME:
	case QORDEVM_ATTR_DEV_NAME:
	case QORDEVM_ATTR_PORT_NETDEV_NAME:
	case QORDEVM_ATTR_PORT_IBDEV_NAME:
		return MNL_TYPE_NUL_STRING;
	case QORDEVM_ATTR_PORT_INDEX:
	case QORDEVM_ATTR_PORT_NETDEV_IFINDEX:
		return MNL_TYPE_U32;
	case QORDEVM_ATTR_PORT_TYPE:
		return MNL_TYPE_U16;
	// Only NUL_STRING checks for a terminating zero, so whoever reads the parameter's name must
	// not rely on finding one within the payload.
	case QORDEVM_ATTR_PARAM_NAME:
		return MNL_TYPE_STRING;
	case QORDEVM_ATTR_PARAM_TYPE:
	case QORDEVM_ATTR_PARAM_VALUE_CMODE:
		return MNL_TYPE_U8;
	case QORDEVM_ATTR_PARAM_VALUES_LIST:
	case QORDEVM_ATTR_PARAM_VALUE:
		return MNL_TYPE_NESTED;
	// UNSPEC passes any payload length. The flavour, the PF and SF numbers and the parameter's
	// value data land here, so their length has to be checked when they are read, as
	// attr_read_u16() and attr_read_u32() do.
	default:
		return MNL_TYPE_UNSPEC;
	}
}

int top_attr_cb(const struct nlattr *attr, void *data)
{
	auto &tb = *static_cast<top_attrs *>(data);
	const uint16_t type = mnl_attr_get_type(attr);

	if (type > QORDEVM_ATTR_MAX)
		return MNL_CB_OK;
	if (mnl_attr_validate(attr, top_attr_check(type)) < 0)
		return MNL_CB_ERROR;
	// The table is shorter than the range accepted above: type 164 is stored, while 8193 passes
	// the check against QORDEVM_ATTR_MAX but would index past the 256 slots. When a type occurs
	// twice, the later attribute wins.
	if (type < sizeof(tb.tb) / sizeof(tb.tb[0]))
		tb.tb[type] = attr;
	return MNL_CB_OK;
}

using fn_attrs = attr_table<QORDEVM_PORT_FN_ATTR_MAX + 1>;

int fn_attr_cb(const struct nlattr *attr, void *data)
{
	auto &tb = *static_cast<fn_attrs *>(data);
	const uint16_t type = mnl_attr_get_type(attr);
	enum mnl_attr_data_type check = MNL_TYPE_UNSPEC;

	// Skipping unknown types keeps a nest with newer attributes readable. It also bounds the store
	// below: the table has QORDEVM_PORT_FN_ATTR_MAX + 1 slots, so the highest type, 162, still
	// fits.
	if (type > QORDEVM_PORT_FN_ATTR_MAX)
		return MNL_CB_OK;
	switch (type) {
	case QORDEVM_PORT_FUNCTION_ATTR_HW_ADDR:
	case QORDEVM_PORT_FN_ATTR_CAPS:
		check = MNL_TYPE_BINARY;
		break;
	case QORDEVM_PORT_FN_ATTR_STATE:
	case QORDEVM_PORT_FN_ATTR_OPSTATE:
		check = MNL_TYPE_U8;
		break;
	case QORDEVM_PORT_FN_ATTR_MAX_IO_EQS:
	case QORDEVM_PORT_FN_ATTR_EXT_UC_LIST:
		check = MNL_TYPE_U32;
		break;
	default:
		break;
	}
	if (mnl_attr_validate(attr, check) < 0)
		return MNL_CB_ERROR;
	tb.tb[type] = attr;
	return MNL_CB_OK;
}

} // namespace

int top_attrs_parse(const struct nlmsghdr *nlh, top_attrs &tb)
{
	// The attributes start after the generic-netlink header. The table receives pointers into the
	// message itself, so they hold only until the buffer is used for another request or reply.
	return mnl_attr_parse(nlh, sizeof(struct genlmsghdr), top_attr_cb, &tb);
}

int top_attrs_parse_nested(const struct nlattr *nest, top_attrs &tb)
{
	return mnl_attr_parse_nested(nest, top_attr_cb, &tb);
}

bool attr_read_u16(const struct nlattr *attr, uint16_t *out)
{
	// A null `attr` is how an absent attribute arrives from the table. A longer payload is
	// accepted and only its first bytes are read.
	if (!attr || mnl_attr_get_payload_len(attr) < sizeof(*out))
		return false;
	memcpy(out, mnl_attr_get_payload(attr), sizeof(*out));
	return true;
}

bool attr_read_u32(const struct nlattr *attr, uint32_t *out)
{
	if (!attr || mnl_attr_get_payload_len(attr) < sizeof(*out))
		return false;
	memcpy(out, mnl_attr_get_payload(attr), sizeof(*out));
	return true;
}

void port_fn_read(const struct nlattr *nest, struct qordevm_port *port)
{
	fn_attrs tb;
	const int saved = errno;

	// The whole nest is checked into `tb` before `port` is touched, so a bad attribute late in the
	// nest cannot leave the port half updated.
	if (mnl_attr_parse_nested(nest, fn_attr_cb, &tb) != MNL_CB_OK) {
		errno = saved; /* a malformed nest is left unread, the reply stands */
		return;
	}
	if (tb[QORDEVM_PORT_FN_ATTR_STATE])
		port->state = mnl_attr_get_u8(tb[QORDEVM_PORT_FN_ATTR_STATE]);
	if (tb[QORDEVM_PORT_FN_ATTR_OPSTATE])
		port->opstate = mnl_attr_get_u8(tb[QORDEVM_PORT_FN_ATTR_OPSTATE]);
	if (const struct nlattr *caps = tb[QORDEVM_PORT_FN_ATTR_CAPS]) {
		/* A 32-bit bit-field: the value, then the selector of the bits it sets. */
		uint32_t bf[2];
		// CAPS was checked only as binary, which sets no minimum length, so a payload under 8
		// bytes is passed over here.
		if (mnl_attr_get_payload_len(caps) >= sizeof(bf)) {
			memcpy(bf, mnl_attr_get_payload(caps), sizeof(bf));
			// The selector tells "off" from "not reported": value 0 with selector 1 stores roce =
			// 0 and marks it valid, while selector 0 leaves both fields as they were. No valid
			// flag is cleared in this function, so a reused port keeps its earlier ones.
			if (bf[1] & (1u << QORDEVM_PORT_FN_ATTR_CAP_ROCE_BIT)) {
				port->ext_cap.roce = (bf[0] >> QORDEVM_PORT_FN_ATTR_CAP_ROCE_BIT) & 1;
				port->ext_cap.roce_valid = 1;
			}
		}
	}
	if (tb[QORDEVM_PORT_FN_ATTR_MAX_IO_EQS]) {
		port->ext_cap.max_io_eqs = mnl_attr_get_u32(tb[QORDEVM_PORT_FN_ATTR_MAX_IO_EQS]);
		port->ext_cap.max_io_eqs_valid = 1;
	}
	if (tb[QORDEVM_PORT_FN_ATTR_EXT_UC_LIST]) {
		port->ext_cap.max_uc_macs = mnl_attr_get_u32(tb[QORDEVM_PORT_FN_ATTR_EXT_UC_LIST]);
		port->ext_cap.max_uc_macs_valid = 1;
	}
}

} // namespace qordevm_nl
