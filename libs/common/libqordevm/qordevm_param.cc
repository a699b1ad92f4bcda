// Driver parameters of the handle's device: read and write.
#include <cerrno>
#include <cstring>

#include "qordevm_internal.h"

namespace {

// The type stands beside the values list, not inside each value, so param_cb hands it down to the
// value parser here.
struct values_ctx {
	struct qordevm_param *param;
	uint8_t type;
};

/* One value of the list: its mode, and its data by the parameter's type. */
int value_read(const struct nlattr *value, values_ctx &ctx)
{
	qordevm_nl::top_attrs tb;
	if (qordevm_nl::top_attrs_parse_nested(value, tb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	const struct nlattr *cmode = tb[QORDEVM_ATTR_PARAM_VALUE_CMODE];
	const struct nlattr *data = tb[QORDEVM_ATTR_PARAM_VALUE_DATA];
	// A value without a mode is passed over and the record keeps what it held.
	if (!cmode)
		return MNL_CB_OK;
	struct qordevm_param *param = ctx.param;
	// Booleans come before the check for missing data because for them absence is itself the
	// value: no data attribute reads as false.
	if (ctx.type == QORDEVM_PARAM_TYPE_BOOL) {
		param->cmode = mnl_attr_get_u8(cmode);
		param->u.val_bool = data != nullptr;
		return MNL_CB_OK;
	}
	if (!data)
		return MNL_CB_OK;
	/* Data shorter than its type counts as absent. */
	const size_t len = mnl_attr_get_payload_len(data);
	// Only the union member of the parameter's type is written, so a reader has to pick the member
	// by nla_type.
	switch (ctx.type) {
	case QORDEVM_PARAM_TYPE_U8:
		if (len < sizeof(uint8_t))
			return MNL_CB_OK;
		param->u.val_u8 = mnl_attr_get_u8(data);
		break;
	case QORDEVM_PARAM_TYPE_U16:
		if (len < sizeof(uint16_t))
			return MNL_CB_OK;
		param->u.val_u16 = mnl_attr_get_u16(data);
		break;
	case QORDEVM_PARAM_TYPE_U32:
		if (len < sizeof(uint32_t))
			return MNL_CB_OK;
		param->u.val_u32 = mnl_attr_get_u32(data);
		break;
	default:
		break;
	}
	// The mode is stored only once the data has been accepted, so mode and value come from the
	// same entry. A 32-bit parameter with 2 bytes of data has already returned above, leaving both
	// as they were. A type outside the switch still records its mode, but no data.
	param->cmode = mnl_attr_get_u8(cmode);
	return MNL_CB_OK;
}

int values_cb(const struct nlattr *attr, void *data)
{
	auto &ctx = *static_cast<values_ctx *>(data);
	// Other attributes in the list are skipped, not treated as errors.
	if (mnl_attr_get_type(attr) != QORDEVM_ATTR_PARAM_VALUE)
		return MNL_CB_OK;
	if (mnl_attr_validate(attr, MNL_TYPE_NESTED) < 0)
		return MNL_CB_ERROR;
	return value_read(attr, ctx);
}

/* The parameter parser. */
int param_cb(const struct nlmsghdr *nlh, void *data)
{
	auto *param = static_cast<struct qordevm_param *>(data);
	qordevm_nl::top_attrs tb;

	if (qordevm_nl::top_attrs_parse(nlh, tb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	if (!tb[QORDEVM_ATTR_DEV_BUS_NAME] || !tb[QORDEVM_ATTR_DEV_NAME] || !tb[QORDEVM_ATTR_PARAM]) {
		errno = EPROTO;
		return MNL_CB_ERROR;
	}
	qordevm_nl::top_attrs ptb;
	if (qordevm_nl::top_attrs_parse_nested(tb[QORDEVM_ATTR_PARAM], ptb) != MNL_CB_OK)
		return MNL_CB_ERROR;
	/* Only driver-specific parameters are read. */
	if (!ptb[QORDEVM_ATTR_PARAM_NAME] || !ptb[QORDEVM_ATTR_PARAM_TYPE] || !ptb[QORDEVM_ATTR_PARAM_VALUES_LIST] ||
	    ptb[QORDEVM_ATTR_PARAM_GENERIC])
		return MNL_CB_OK;
	values_ctx ctx{param, mnl_attr_get_u8(ptb[QORDEVM_ATTR_PARAM_TYPE])};
	// Storing the type lets a record filled by a read be passed on to
	// qordevm_dev_driver_param_set, which chooses the data attribute by it.
	param->nla_type = ctx.type;
	/* In order: a later value overwrites an earlier one. */
	return mnl_attr_parse_nested(ptb[QORDEVM_ATTR_PARAM_VALUES_LIST], values_cb, &ctx) == MNL_CB_OK
		       ? MNL_CB_OK
		       : MNL_CB_ERROR;
}

} // namespace

extern "C" {

// Returns 0 or a negative errno. Success does not prove that param was filled: an answer for a
// generic parameter, or one lacking a name, type or values list, is accepted without touching it.
// A caller that must tell the difference should preset the record.
int qordevm_dev_driver_param_get(struct qordevm *dl, const char *name, struct qordevm_param *param)
{
	if (!dl || !name || !param)
		return -EINVAL;
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PARAM_GET, NLM_F_REQUEST | NLM_F_ACK);
	if (!nlh || !qordevm_nl::put_strz(nlh, QORDEVM_ATTR_PARAM_NAME, name))
		return -errno;
	return netlink_socket_sndrcv(&dl->nls, nlh, param_cb, param);
}

// The caller supplies the mode, the type and the matching union member; the type is sent as given
// and not compared with the device's. A prior read of the same parameter gives a suitable type.
int qordevm_dev_driver_param_set(struct qordevm *dl, const char *name, const struct qordevm_param *param)
{
	if (!dl || !name || !param)
		return -EINVAL;
	struct nlmsghdr *nlh = qordevm_nl::request_prepare(dl, QORDEVM_CMD_PARAM_SET, NLM_F_REQUEST | NLM_F_ACK);
	if (!nlh || !qordevm_nl::put_u8(nlh, QORDEVM_ATTR_PARAM_VALUE_CMODE, param->cmode) ||
	    !qordevm_nl::put_strz(nlh, QORDEVM_ATTR_PARAM_NAME, name) ||
	    !qordevm_nl::put_u8(nlh, QORDEVM_ATTR_PARAM_TYPE, param->nla_type))
		return -errno;
	// Stays true where no data attribute is added, as for a false boolean, so that case is not
	// mistaken for a failed put.
	bool ok = true;
	switch (param->nla_type) {
	case QORDEVM_PARAM_TYPE_U8:
		ok = qordevm_nl::put_u8(nlh, QORDEVM_ATTR_PARAM_VALUE_DATA, param->u.val_u8);
		break;
	case QORDEVM_PARAM_TYPE_U16:
		ok = qordevm_nl::put_u16(nlh, QORDEVM_ATTR_PARAM_VALUE_DATA, param->u.val_u16);
		break;
	case QORDEVM_PARAM_TYPE_U32:
		ok = qordevm_nl::put_u32(nlh, QORDEVM_ATTR_PARAM_VALUE_DATA, param->u.val_u32);
		break;
	case QORDEVM_PARAM_TYPE_BOOL:
		/* A flag: present for true, absent for false. */
		if (param->u.val_bool)
			ok = qordevm_nl::put_data(nlh, QORDEVM_ATTR_PARAM_VALUE_DATA, 0, nullptr);
		break;
	default:
		break;
	}
	if (!ok)
		return -errno;
	// No parser is passed because nothing from the answer is kept, just its result.
	return netlink_socket_sndrcv(&dl->nls, nlh, nullptr, nullptr);
}

} // extern "C"
