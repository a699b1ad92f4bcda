/*
 * Maps event types and states to fixed names, and driver state names back to numbers. The number
 * is the index into a constexpr table, so each table's order is part of its meaning. Values past a
 * table's end give "UNKNOWN", or an empty view for a subject kind.
 */
#include <cstring>
#include <string_view>

#include "vnet_event_internal.h"

namespace vnet_event_impl {

namespace {

struct type_entry {
	std::string_view name;
	std::string_view kind;
};

/* Indexed by enum vnet_event_type. */
constexpr type_entry types[] = {
	{{}, {}},
	{"VF_CREATED", "lifecycle.created"},
	{"VF_DESTROYED", "lifecycle.destroyed"},
	{"VF_SUSPENDED", "lm.suspended"},
	{"VF_RESUMED", "lm.resumed"},
	{"VF_DRIVER_STATE_CHANGED", "driverstate.changed"},
	{"VF_LM_STATE_CHANGED", "lm.statechanged"},
};

constexpr std::string_view lm_states[] = {"NONE", "SUSPENDED", "RUNNING"};

// Read in both directions: DRIVER_OK is 2 here and in vnet_driver_state_from_str, so reordering
// entries changes encoding and decoding alike.
constexpr std::string_view driver_states[] = {
	"UNKNOWN", "RESET", "DRIVER_OK", "FAILED",
	"ACKNOWLEDGE", "DRIVER", "FEATURES_OK", "DEVICE_NEEDS_RESET",
};

constexpr std::string_view unknown = "UNKNOWN";

constexpr size_t n_types = sizeof(types) / sizeof(types[0]);
constexpr size_t n_lm_states = sizeof(lm_states) / sizeof(lm_states[0]);
constexpr size_t n_driver_states = sizeof(driver_states) / sizeof(driver_states[0]);

/* The JSON encoder and the subject builder size their buffers from these
 * bounds. */
constexpr bool names_fit()
{
	// The fallback can come from all three name lookups, so its 7 characters must fit each bound,
	// the tightest being 9.
	if (unknown.size() > type_name_max || unknown.size() > lm_state_name_max ||
	    unknown.size() > driver_state_name_max)
		return false;
	for (const auto &t : types)
		if (t.name.size() > type_name_max || t.kind.size() > subject_kind_max)
			return false;
	for (const auto &s : lm_states)
		if (s.size() > lm_state_name_max)
			return false;
	for (const auto &s : driver_states)
		if (s.size() > driver_state_name_max)
			return false;
	return true;
}
static_assert(names_fit(), "a name is longer than its bound");

} // namespace

/* The views name string literals, so data() is a terminated text. */
std::string_view type_name_view(uint32_t type)
{
	// Type 0 is tested separately because its table name is an empty view with null data(), which
	// type_name would pass on.
	if (type == 0 || type >= n_types)
		return unknown;
	return types[type].name;
}

std::string_view subject_kind_view(uint32_t type)
{
	// Type 0 needs no test here: its empty kind equals the out-of-range result, and subject_kind
	// returns null for both.
	if (type >= n_types)
		return {};
	return types[type].kind;
}

std::string_view lm_state_name_view(uint32_t state)
{
	return state < n_lm_states ? lm_states[state] : unknown;
}

std::string_view driver_state_name_view(uint32_t state)
{
	return state < n_driver_states ? driver_states[state] : unknown;
}

const char *type_name(uint32_t type)
{
	return type_name_view(type).data();
}

const char *subject_kind(uint32_t type)
{
	return subject_kind_view(type).data();
}

const char *lm_state_name(uint32_t state)
{
	return lm_state_name_view(state).data();
}

const char *driver_state_name(uint32_t state)
{
	return driver_state_name_view(state).data();
}

void copy_str(char *dst, size_t dst_len, const char *src)
{
	if (!dst_len)
		return;
	// Stopping at dst_len - 1 leaves room for the NUL: with dst_len 4, "abcdef" becomes "abc". A
	// null src gives an empty text.
	size_t n = src ? strnlen(src, dst_len - 1) : 0;
	if (n)
		memcpy(dst, src, n);
	dst[n] = '\0';
}

} // namespace vnet_event_impl

// The match is exact and case-sensitive: "FAILED" gives 3, "failed" gives
// VNET_DRIVER_STATE_UNKNOWN, as does null.
extern "C" uint32_t vnet_driver_state_from_str(const char *name)
{
	if (!name)
		return VNET_DRIVER_STATE_UNKNOWN;
	/* "UNKNOWN" maps to 0 like any text that names no state. */
	for (uint32_t i = 1; i < vnet_event_impl::n_driver_states; i++)
		if (name == vnet_event_impl::driver_states[i])
			return i;
	return VNET_DRIVER_STATE_UNKNOWN;
}
