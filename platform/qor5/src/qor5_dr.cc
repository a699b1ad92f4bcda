// Direct-rule steering: a destination action names the TIR that a rule
// forwards to (the action lives in this library; the TIR is the card's), and
// domains, tables, matchers and rules are the card driver's, made on the
// session of the context they were created on.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor5/qor5dv.h"
#include "qor5_internal.h"

using qorsim::Message;
using qorsim::Msg;

// Turns the creation of domains, tables, matchers and rules into one request each on the context's
// session, and keeps the handle that comes back in a small heap object. create and wrap do that
// half; unwrap and destroy do the reverse, sending the handle back before the object is freed. A
// table, matcher or rule takes its context from its parent object, and its request names the
// parent by handle, so parents have to be created first. A destination action is the exception: it
// is made and freed in this process without a message.
struct qor5dv_dr_action {
	struct ibv_context *context;
	uint32_t tir_handle; // the TIR object's handle on the context's session
	uint32_t tirn;
};

// Each of domain, table, matcher and rule: its context and the card's handle.
struct qor5dv_dr_domain {
	struct ibv_context *context;
	uint64_t handle;
};
struct qor5dv_dr_table {
	struct ibv_context *context;
	uint64_t handle;
};
struct qor5dv_dr_matcher {
	struct ibv_context *context;
	uint64_t handle;
};
struct qor5dv_dr_rule {
	struct ibv_context *context;
	uint64_t handle;
};

namespace {

// Takes 0 or a negative errno and returns it unchanged; success leaves errno as it was. For
// example, -EINVAL sets errno to EINVAL and still returns -EINVAL.
int set_err(int ret)
{
	if (ret)
		errno = -ret;
	return ret;
}

// Sends a creation; the new handle or 0 with errno set.
uint64_t create(struct ibv_context *context, Msg type, const void *fixed, size_t fixed_len,
		const qor5dv_flow_match_parameters *match)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c) {
		errno = EINVAL;
		return 0;
	}
	std::vector<uint8_t> payload(static_cast<const uint8_t *>(fixed), static_cast<const uint8_t *>(fixed) + fixed_len);
	if (match) {
		// The size is checked before the caller's buffer is read, so an oversized match fails here
		// with EINVAL and nothing is sent.
		if (match->match_sz > qorsim::kDrMatchMax) {
			errno = EINVAL;
			return 0;
		}
		const auto *b = reinterpret_cast<const uint8_t *>(match->match_buf);
		// The match bytes follow the fixed struct without a gap: a 16-byte struct with 64 match
		// bytes makes an 80-byte payload.
		payload.insert(payload.end(), b, b + match->match_sz);
	}
	Message reply;
	int ret = qor5::context_call(c, type, payload.data(), payload.size(), reply);
	if (ret) {
		errno = -ret;
		return 0;
	}
	qorsim::DrReply r;
	// Only a reply of exactly the expected size is copied; a shorter or longer one counts as a
	// protocol error.
	if (reply.payload.size() != sizeof(r)) {
		errno = EPROTO;
		return 0;
	}
	memcpy(&r, reply.payload.data(), sizeof(r));
	return r.handle;
}

// Sends a destroy: 0 (also when the device is gone, and its objects with it)
// or -errno.
int destroy(struct ibv_context *context, Msg type, uint64_t handle)
{
	qor5::Context *c = qor5::find_context(context);
	if (!c)
		return -EINVAL;
	qorsim::DrHandleReq req{handle};
	Message reply;
	int ret = qor5::context_call(c, type, &req, sizeof(req), reply);
	return ret == -ECONNRESET ? 0 : ret;
}

// Meant to be fed create's result directly: a 0 handle becomes null and leaves the errno that
// create set. T must be a plain struct with context and handle members, because it comes from
// calloc and unwrap releases it with free.
template <typename T>
T *wrap(struct ibv_context *context, uint64_t handle)
{
	if (!handle)
		return nullptr;
	auto *o = static_cast<T *>(calloc(1, sizeof(T)));
	if (!o) {
		errno = ENOMEM;
		return nullptr;
	}
	o->context = context;
	o->handle = handle;
	return o;
}

// Frees the object only once the destroy has succeeded. On an error the object and its handle stay
// valid, so the caller still owns it and can try again.
template <typename T>
int unwrap(T *o, Msg type)
{
	if (!o)
		return set_err(-EINVAL);
	int ret = destroy(o->context, type, o->handle);
	if (ret)
		return set_err(ret);
	free(o);
	return 0;
}

} // namespace

extern "C" {

struct qor5dv_dr_action *qor5dv_dr_action_create_dest_devx_tir(struct qor5dv_devx_obj *devx_obj)
{
	if (!devx_obj || !devx_obj->handle || !qor5::find_context(devx_obj->context)) {
		errno = EINVAL;
		return nullptr;
	}
	auto *a = static_cast<qor5dv_dr_action *>(calloc(1, sizeof(qor5dv_dr_action)));
	if (!a) {
		errno = ENOMEM;
		return nullptr;
	}
	// The values are copied and no pointer to devx_obj is kept, so the action does not read that
	// object again after this.
	a->context = devx_obj->context;
	a->tir_handle = devx_obj->handle;
	a->tirn = devx_obj->object_id;
	return a;
}

// Nothing is sent, since the card was never told about the action. A rule object keeps no pointer
// to its action either; the TIR's handle went out with the rule's request.
int qor5dv_dr_action_destroy(struct qor5dv_dr_action *action)
{
	if (!action)
		return -EINVAL;
	free(action);
	return 0;
}

struct qor5dv_dr_domain *qor5dv_dr_domain_create(struct ibv_context *ctx, enum qor5dv_dr_domain_type type)
{
	qorsim::DrDomainReq req{uint32_t(type), 0};
	return wrap<qor5dv_dr_domain>(ctx, create(ctx, Msg::DrDomainCreate, &req, sizeof(req), nullptr));
}

int qor5dv_dr_domain_destroy(struct qor5dv_dr_domain *dmn)
{
	return unwrap(dmn, Msg::DrDomainDestroy);
}

struct qor5dv_dr_table *qor5dv_dr_table_create(struct qor5dv_dr_domain *dmn, uint32_t level)
{
	if (!dmn) {
		errno = EINVAL;
		return nullptr;
	}
	qorsim::DrTableReq req{dmn->handle, level, 0};
	return wrap<qor5dv_dr_table>(dmn->context, create(dmn->context, Msg::DrTableCreate, &req, sizeof(req), nullptr));
}

int qor5dv_dr_table_destroy(struct qor5dv_dr_table *tbl)
{
	return unwrap(tbl, Msg::DrTableDestroy);
}

struct qor5dv_dr_matcher *qor5dv_dr_matcher_create(struct qor5dv_dr_table *tbl, uint16_t priority,
						   uint8_t match_criteria_enable,
						   struct qor5dv_flow_match_parameters *mask)
{
	// The mask is required even though create accepts a null match, which the domain and table
	// calls use to send no match bytes.
	if (!tbl || !mask) {
		errno = EINVAL;
		return nullptr;
	}
	qorsim::DrMatcherReq req{};
	req.table = tbl->handle;
	req.priority = priority;
	req.criteria = match_criteria_enable;
	return wrap<qor5dv_dr_matcher>(tbl->context,
				       create(tbl->context, Msg::DrMatcherCreate, &req, sizeof(req), mask));
}

int qor5dv_dr_matcher_destroy(struct qor5dv_dr_matcher *matcher)
{
	return unwrap(matcher, Msg::DrMatcherDestroy);
}

struct qor5dv_dr_rule *qor5dv_dr_rule_create(struct qor5dv_dr_matcher *matcher,
					     struct qor5dv_flow_match_parameters *value, size_t num_actions,
					     struct qor5dv_dr_action *actions[])
{
	if (!matcher || !value || num_actions != 1 || !actions || !actions[0]) {
		// More than one action is reported as unsupported, whatever the other arguments are; no
		// action, or a null pointer with a count of one, is invalid. So a count of 2 gives
		// EOPNOTSUPP and a count of 0 gives EINVAL.
		errno = num_actions > 1 ? EOPNOTSUPP : EINVAL;
		return nullptr;
	}
	// The rule names its target by the TIR's session handle, not by its TIR number.
	qorsim::DrRuleReq req{matcher->handle, actions[0]->tir_handle};
	return wrap<qor5dv_dr_rule>(matcher->context,
				    create(matcher->context, Msg::DrRuleCreate, &req, sizeof(req), value));
}

int qor5dv_dr_rule_destroy(struct qor5dv_dr_rule *rule)
{
	return unwrap(rule, Msg::DrRuleDestroy);
}

} // extern "C"
