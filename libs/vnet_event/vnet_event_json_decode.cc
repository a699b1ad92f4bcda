/*
 * Decoding an event text from the broker. The text is outside input: every
 * value is range-checked before it is converted, and a member of an
 * unexpected form leaves its field at the initial value.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <cjson/cJSON.h>

#include "vnet_event/vnet_event_sub.h"
#include "vnet_event_internal.h"

namespace {

struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};

/* A string made of decimal digits only, as a 64-bit value; none on overflow. */
std::optional<uint64_t> digits_value(const cJSON *item)
{
	if (!cJSON_IsString(item) || !item->valuestring || !*item->valuestring)
		return std::nullopt;
	uint64_t v = 0;
	for (const char *p = item->valuestring; *p; p++) {
		if (*p < '0' || *p > '9')
			return std::nullopt;
		const uint64_t d = static_cast<uint64_t>(*p - '0');
		if (v > (UINT64_MAX - d) / 10)
			return std::nullopt;
		v = v * 10 + d;
	}
	return v;
}

bool is_digit_string(const cJSON *item)
{
	return digits_value(item).has_value();
}

/* A number that is not negative and fits in 64 bits. */
std::optional<uint64_t> number_value(const cJSON *item)
{
	if (!cJSON_IsNumber(item))
		return std::nullopt;
	const double d = item->valuedouble;
	/* 2^64 is exactly representable; anything at or above it does not fit. */
	if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0)
		return std::nullopt;
	return static_cast<uint64_t>(d);
}

std::optional<uint64_t> number_or_digits(const cJSON *item)
{
	if (auto v = number_value(item))
		return v;
	return digits_value(item);
}

/* A value for a 32-bit field: one that does not fit is another form. */
std::optional<uint32_t> fits_u32(std::optional<uint64_t> v)
{
	if (!v || *v > UINT32_MAX)
		return std::nullopt;
	return static_cast<uint32_t>(*v);
}

const char *string_value(const cJSON *item)
{
	return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

uint32_t type_from_str(const char *s)
{
	static constexpr struct {
		const char *name;
		uint32_t type;
	} names[] = {
		{"VF_CREATED", VNET_EVENT_VF_CREATED},
		{"VF_DESTROYED", VNET_EVENT_VF_DESTROYED},
		{"VF_SUSPENDED", VNET_EVENT_VF_SUSPENDED},
		{"VF_RESUMED", VNET_EVENT_VF_RESUMED},
		{"VF_DRIVER_STATE_CHANGED", VNET_EVENT_VF_DRIVER_STATE_CHANGED},
		{"VF_OP_STATE_CHANGED", VNET_EVENT_VF_DRIVER_STATE_CHANGED},
		{"VF_LM_STATE_CHANGED", VNET_EVENT_VF_LM_STATE_CHANGED},
	};
	for (const auto &n : names)
		if (strcmp(s, n.name) == 0)
			return n.type;
	return 0;
}

uint32_t lm_state_from_str(const char *s)
{
	if (strcmp(s, "SUSPENDED") == 0)
		return VNET_LM_STATE_SUSPENDED;
	if (strcmp(s, "RUNNING") == 0 || strcmp(s, "RESUMED") == 0)
		return VNET_LM_STATE_RUNNING;
	return VNET_LM_STATE_NONE;
}

/* A state given by name: a string that is not a plain digit string (those
 * count as numbers). */
const char *state_name(const cJSON *item)
{
	const char *s = string_value(item);
	return s && !is_digit_string(item) ? s : nullptr;
}

} // namespace

extern "C" int vnet_event_json_decode(const char *json, struct vnet_event *out_ev)
{
	if (!json || !out_ev)
		return -22;
	memset(out_ev, 0, sizeof(*out_ev));
	out_ev->schema_version = VNET_EVENT_SCHEMA_VERSION;

	/* The whole text must be JSON: nothing may follow the value. */
	std::unique_ptr<cJSON, json_deleter> root(cJSON_ParseWithOpts(json, nullptr, true));
	if (!root)
		return -22;
	const cJSON *obj = root.get();
	/* Lookups ignore case; a duplicated member counts at its first place.
	 * A text that is JSON but no object simply has no members. */
	auto member = [obj](const char *name) -> const cJSON * {
		return cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
	};

	if (auto v = fits_u32(number_or_digits(member("schema_version"))))
		out_ev->schema_version = *v;

	const cJSON *type = member("type");
	if (const char *s = string_value(type))
		out_ev->type = type_from_str(s);
	else if (auto v = fits_u32(number_value(type)))
		out_ev->type = *v;

	if (auto v = number_or_digits(member("timestamp_ns")))
		out_ev->timestamp_ns = *v;

	if (const char *s = string_value(member("vuid")))
		vnet_event_impl::copy_str(out_ev->vuid, sizeof(out_ev->vuid), s);

	/* Indexes keep their low 16 bits. */
	if (auto v = number_or_digits(member("pf_index")))
		out_ev->pf_index = static_cast<uint16_t>(*v);
	if (auto v = number_or_digits(member("vf_index")))
		out_ev->vf_index = static_cast<uint16_t>(*v);

	const cJSON *lm = member("lm_state");
	if (const char *s = string_value(lm))
		out_ev->lm_state = lm_state_from_str(s);
	else if (auto v = fits_u32(number_value(lm)))
		out_ev->lm_state = *v;

	const cJSON *drv = member("driver_state");
	const cJSON *op = member("op_state");
	if (const char *s = state_name(drv))
		out_ev->driver_state = vnet_driver_state_from_str(s);
	else if (const char *s = state_name(op))
		out_ev->driver_state = vnet_driver_state_from_str(s);
	else if (auto v = fits_u32(number_or_digits(drv)))
		out_ev->driver_state = *v;
	else if (auto v = fits_u32(number_or_digits(op)))
		out_ev->driver_state = *v;
	return 0;
}
