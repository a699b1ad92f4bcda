#include <cstring>

#include "vnet_event_internal.h"

namespace vnet_event_impl {

namespace {

struct type_entry {
	const char *name;
	const char *kind;
};

/* Indexed by enum vnet_event_type. */
constexpr type_entry types[] = {
	{nullptr, nullptr},
	{"VF_CREATED", "lifecycle.created"},
	{"VF_DESTROYED", "lifecycle.destroyed"},
	{"VF_SUSPENDED", "lm.suspended"},
	{"VF_RESUMED", "lm.resumed"},
	{"VF_DRIVER_STATE_CHANGED", "driverstate.changed"},
	{"VF_LM_STATE_CHANGED", "lm.statechanged"},
};

constexpr const char *lm_states[] = {"NONE", "SUSPENDED", "RUNNING"};

constexpr const char *driver_states[] = {
	"UNKNOWN", "RESET", "DRIVER_OK", "FAILED",
	"ACKNOWLEDGE", "DRIVER", "FEATURES_OK", "DEVICE_NEEDS_RESET",
};

constexpr size_t n_types = sizeof(types) / sizeof(types[0]);
constexpr size_t n_lm_states = sizeof(lm_states) / sizeof(lm_states[0]);
constexpr size_t n_driver_states = sizeof(driver_states) / sizeof(driver_states[0]);

constexpr size_t name_len(const char *s)
{
	size_t n = 0;
	while (s && s[n])
		n++;
	return n;
}

/* The JSON encoder sizes its buffer from these bounds. */
constexpr bool names_fit()
{
	const size_t unknown = name_len("UNKNOWN");
	if (unknown > type_name_max || unknown > lm_state_name_max || unknown > driver_state_name_max)
		return false;
	for (const auto &t : types)
		if (name_len(t.name) > type_name_max || name_len(t.kind) > subject_kind_max)
			return false;
	for (const char *s : lm_states)
		if (name_len(s) > lm_state_name_max)
			return false;
	for (const char *s : driver_states)
		if (name_len(s) > driver_state_name_max)
			return false;
	return true;
}
static_assert(names_fit(), "a name is longer than its bound");

} // namespace

const char *type_name(uint32_t type)
{
	if (type == 0 || type >= n_types)
		return "UNKNOWN";
	return types[type].name;
}

const char *subject_kind(uint32_t type)
{
	if (type >= n_types)
		return nullptr;
	return types[type].kind;
}

const char *lm_state_name(uint32_t state)
{
	return state < n_lm_states ? lm_states[state] : "UNKNOWN";
}

const char *driver_state_name(uint32_t state)
{
	return state < n_driver_states ? driver_states[state] : "UNKNOWN";
}

void copy_str(char *dst, size_t dst_len, const char *src)
{
	if (!dst_len)
		return;
	size_t n = src ? strnlen(src, dst_len - 1) : 0;
	if (n)
		memcpy(dst, src, n);
	dst[n] = '\0';
}

} // namespace vnet_event_impl

extern "C" uint32_t vnet_driver_state_from_str(const char *name)
{
	if (!name)
		return VNET_DRIVER_STATE_UNKNOWN;
	/* "UNKNOWN" maps to 0 like any text that names no state. */
	for (uint32_t i = 1; i < vnet_event_impl::n_driver_states; i++)
		if (strcmp(name, vnet_event_impl::driver_states[i]) == 0)
			return i;
	return VNET_DRIVER_STATE_UNKNOWN;
}
