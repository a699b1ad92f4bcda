/* Helpers shared by the publisher, the subscriber and the JSON code. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vnet_event/vnet_event.h"

namespace vnet_event_impl {

/* Names used in JSON, subjects and log lines; "UNKNOWN" for other values. */
const char *type_name(uint32_t type);
const char *lm_state_name(uint32_t state);
const char *driver_state_name(uint32_t state);
/* The subject kind of a type, or null when it has none. */
const char *subject_kind(uint32_t type);
/* The same names with their lengths (an empty view for no subject kind). */
std::string_view type_name_view(uint32_t type);
std::string_view lm_state_name_view(uint32_t state);
std::string_view driver_state_name_view(uint32_t state);
std::string_view subject_kind_view(uint32_t type);
/* Longest name each of the three can return (checked where they live). */
constexpr size_t type_name_max = 23;
constexpr size_t lm_state_name_max = 9;
constexpr size_t driver_state_name_max = 18;
constexpr size_t subject_kind_max = 19;

/* Longest JSON body of an event without its NUL: the member names and
 * punctuation, the longest numbers and names, and 63 VUID bytes each
 * escaped to six characters. */
constexpr size_t json_body_max =
	sizeof(R"({"schema_version":,"type":"","timestamp_ns":"","vuid":"","pf_index":,"vf_index":,"lm_state":"","driver_state":""})") - 1 +
	10 + 20 + 5 + 5 + type_name_max + lm_state_name_max + driver_state_name_max + (VNET_EVENT_VUID_LEN - 1) * 6;
constexpr size_t json_body_size = json_body_max + 1;

/* Writes the JSON body of `ev` and a NUL into `out`, which holds `out_len`
 * bytes; allocates nothing. Returns the body's length, or 0 when `out` is
 * null or shorter than json_body_size. */
size_t json_body_write(const struct vnet_event &ev, char *out, size_t out_len);

/* Builds "<prefix>.<pf>.<vf>.<kind>" into `out` (`len` bytes) without
 * formatted printing. 0, or -22 for an empty prefix, a type without kind or
 * a subject that does not fit. */
int subject_build(const char *prefix, const struct vnet_event *ev, char *out, size_t len);
/* The same when `out` already starts with a valid prefix of `prefix_len`
 * bytes: writes the rest of the subject and its NUL after it. */
int subject_build_after_prefix(size_t prefix_len, const struct vnet_event *ev, char *out, size_t len);

/* A subject prefix: dot-separated non-empty tokens, no white space or
 * control character, no "*" and no ">". */
bool subject_prefix_valid(const char *prefix);
/* A subscription filter: non-empty tokens, no white space or control
 * character, "*" and ">" only as whole tokens, ">" only last. */
bool subject_filter_valid(const char *filter);
/* The filter as the start-failure line shows it (see vnet_event_sub.cc). */
void filter_escape(const char *filter, char *out, size_t out_len);

/* Whether the publisher exists with a non-zero log level. */
bool publisher_debug_enabled();

/* Number of events waiting in the publisher's ring (for tests). */
uint32_t publisher_queue_count();

/* strnlen-bounded copy that always terminates `dst` (`dst_len` >= 1). */
void copy_str(char *dst, size_t dst_len, const char *src);

/* Redacted URL holder for log lines. */
struct redacted_url {
	char text[2 * VNET_EVENT_BROKER_URL_LEN];
	explicit redacted_url(const char *url) { vnet_event_url_redact(url, text, sizeof(text)); }
	const char *c_str() const { return text; }
};

} // namespace vnet_event_impl
