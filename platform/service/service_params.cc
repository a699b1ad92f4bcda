// The params of the served methods, read and checked before anything is
// done. A request is outside input: every value is checked against its
// field's range and refused, never cut to fit.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "service_methods.h"

namespace ondrevia_sim {
namespace {

// A member that must be an integer in [lo, hi]: 1 and the value when
// present, 0 when absent, -22 (with the reason) otherwise.
int int_member(const cJSON *params, const char *name, long long lo, long long hi, long long *out,
	       std::string *why)
{
	// The name must match in exact case. A member given as JSON null is still found, so it goes on
	// to the type check and is refused instead of counting as absent.
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, name);
	if (!item)
		return 0;
	// A value of another type becomes NAN, so the one finite test below refuses it along with real
	// non-finite numbers. A double holds every integer up to 2^53 exactly, far above the bounds
	// used in these parsers.
	const double v = cJSON_IsNumber(item) ? item->valuedouble : NAN;
	// The range is tested while the value is still a double, because converting an out-of-range
	// double to long long is undefined. With hi 65535, 1400.5 fails the floor test and 70000 the
	// upper bound.
	if (!std::isfinite(v) || v != std::floor(v) || v < double(lo) || v > double(hi)) {
		*why = std::string("\"") + name + "\" must be an integer from " + std::to_string(lo) + " to " +
		       std::to_string(hi);
		return -EINVAL;
	}
	*out = static_cast<long long>(v);
	return 1;
}

// A member that must be a string: 1 and the text, 0 absent, -22.
int text_member(const cJSON *params, const char *name, std::string *out, std::string *why)
{
	const cJSON *item = cJSON_GetObjectItemCaseSensitive(params, name);
	if (!item)
		return 0;
	if (!cJSON_IsString(item) || !item->valuestring) {
		*why = std::string("\"") + name + "\" must be a string";
		return -EINVAL;
	}
	*out = item->valuestring;
	return 1;
}

// "enable" or "disable": 1 and the switch, 0 absent, -22.
int switch_member(const cJSON *params, const char *name, std::optional<bool> *out, std::string *why)
{
	std::string text;
	const int got = text_member(params, name, &text, why);
	// An absent member and a wrong type both leave `out` unset; for the latter text_member has
	// already written the reason. "disable" stores false, which stays distinct from not given.
	if (got <= 0)
		return got;
	if (text != "enable" && text != "disable") {
		*why = std::string("\"") + name + "\" must be \"enable\" or \"disable\"";
		return -EINVAL;
	}
	*out = text == "enable";
	return 1;
}

// Exactly `len` digits of `base` at `p`, at most `max`.
bool digits(const char *p, size_t len, int base, unsigned max, unsigned *out)
{
	unsigned v = 0;
	const auto r = std::from_chars(p, p + len, v, base);
	// from_chars takes no leading blank, plus sign or "0x", and stops at the first foreign
	// character. "1g" in base 16 therefore converts to 1 but ends one short of p + len and is
	// refused.
	if (r.ec != std::errc() || r.ptr != p + len || v > max)
		return false;
	*out = v;
	return true;
}

// "XX:XX:XX:XX:XX:XX" into six bytes.
bool parse_mac(const std::string &text, uint8_t mac[6])
{
	// Six pairs and five colons make 17 characters. The fixed length keeps every read below inside
	// the text: the last pair starts at offset 15.
	if (text.size() != 17)
		return false;
	for (size_t i = 0; i < 6; i++) {
		const char *p = text.data() + i * 3;
		unsigned v = 0;
		if (!digits(p, 2, 16, 0xff, &v) || (i < 5 && p[2] != ':'))
			return false;
		mac[i] = uint8_t(v);
	}
	return true;
}

// A decimal number of one to five digits in [0, 65535].
bool parse_u16(const std::string &text, uint16_t *out)
{
	unsigned v = 0;
	// The length limit also bounds leading zeros: "00080" reads as 80, "000080" is refused, and
	// "65536" passes the length but not the maximum.
	if (text.empty() || text.size() > 5 || !digits(text.data(), text.size(), 10, 0xffff, &v))
		return false;
	*out = uint16_t(v);
	return true;
}

// "tcp|udp:port:rq_index".
bool parse_dst_port(const std::string &text, dst_port_rq_map *out)
{
	const size_t a = text.find(':');
	// Without a first colon `b` becomes npos as well, so one test covers both missing separators.
	// For "tcp:80:1", a is 3 and b is 6, which gives "80" and "1"; a third colon would end up in
	// the last part and fail as a digit.
	const size_t b = a == std::string::npos ? a : text.find(':', a + 1);
	if (b == std::string::npos)
		return false;
	const std::string proto = text.substr(0, a);
	if (proto != "tcp" && proto != "udp")
		return false;
	out->is_tcp = proto == "tcp";
	return parse_u16(text.substr(a + 1, b - a - 1), &out->dst_port) &&
	       parse_u16(text.substr(b + 1), &out->rq_idx);
}

// The members the client may send whose mapping this stand-in does not have.
constexpr const char *kUnserved[] = {"features", "rx_mode", "packet_counter", "dim_config"};

} // namespace

// Fills `out` member by member and stops at the first refusal, with the reason in `why`. On a
// non-zero return `out` may be partly filled, so it is only meaningful after 0.
int parse_device_request(const cJSON *params, device_request *out, std::string *why)
{
	*out = device_request{};
	if (!cJSON_IsObject(params)) {
		*why = "params must be an object";
		return -EINVAL;
	}
	// Presence alone refuses the request, whatever the value, so a client is never told that a
	// change succeeded when part of it was ignored.
	for (const char *name : kUnserved)
		if (cJSON_GetObjectItemCaseSensitive(params, name)) {
			*why = std::string("\"") + name + "\" is not served by this stand-in";
			return -EOPNOTSUPP;
		}
	long long v = 0;
	int got = int_member(params, "all", 0, 1, &v, why);
	if (got < 0)
		return got;
	if (got && v) {
		*why = "a modify of all devices is not served by this stand-in";
		return -EOPNOTSUPP;
	}

	/* The device. */
	if ((got = int_member(params, "pf", 0, 0xffff, &v, why)) < 0)
		return got;
	// Set only when the member was present: the checks below test presence, so PF 0 counts as a
	// named device.
	if (got)
		out->pf = int(v);
	if ((got = int_member(params, "vf", 0, 0xffff, &v, why)) < 0)
		return got;
	if (got)
		out->vf = int(v);
	std::string text;
	if ((got = text_member(params, "vuid", &text, why)) < 0)
		return got;
	if (got)
		out->vuid = text;
	if (out->vuid && (out->pf || out->vf)) {
		*why = "name the device by \"pf\" (and \"vf\") or by \"vuid\", not both";
		return -EINVAL;
	}
	if (out->vf && !out->pf) {
		*why = "\"vf\" needs its \"pf\"";
		return -EINVAL;
	}

	/* The register fields, each with its bit. */
	zarnik_device_modify_fields &f = out->fields;
	if ((got = text_member(params, "mac", &text, why)) < 0)
		return got;
	if (got) {
		if (!parse_mac(text, f.mac)) {
			*why = "\"mac\" must read XX:XX:XX:XX:XX:XX";
			return -EINVAL;
		}
		// The mask bit marks the field as given. It is set only after the whole text parsed, since
		// parse_mac may have written some bytes before it fails.
		out->mask |= ZARNIK_MODIFY_MAC;
	}
	struct number_field {
		const char *name;
		// Upper bound of the accepted range, the lower one being 0 in each row. It must fit the
		// type that `set` casts to, or the cast would silently drop high bits.
		long long hi;
		uint64_t bit;
		void (*set)(zarnik_device_modify_fields &, long long);
	};
	static const number_field numbers[] = {
		{"mtu", 0xffff, ZARNIK_MODIFY_MTU, [](auto &f, long long v) { f.mtu = uint16_t(v); }},
		{"speed", 0xffffffffLL, ZARNIK_MODIFY_SPEED, [](auto &f, long long v) { f.speed = uint32_t(v); }},
		{"link", 1, ZARNIK_MODIFY_LINK, [](auto &f, long long v) { f.link_up = v != 0; }},
		{"state", 0xff, ZARNIK_MODIFY_STATE, [](auto &f, long long v) { f.state = uint16_t(v); }},
		{"supported_hash_types", 0xffff, ZARNIK_MODIFY_HASH_TYPES,
		 [](auto &f, long long v) { f.hash_types = uint16_t(v); }},
		{"rss_max_key_size", 0xff, ZARNIK_MODIFY_RSS_MAX_KEY_SIZE,
		 [](auto &f, long long v) { f.rss_max_key_size = uint8_t(v); }},
		{"msix_num", 0xffff, ZARNIK_MODIFY_MSIX_NUM, [](auto &f, long long v) { f.num_msix = uint16_t(v); }},
		{"max_queue_size", 0xffff, ZARNIK_MODIFY_Q_SIZE,
		 [](auto &f, long long v) { f.max_queue_size = uint16_t(v); }},
		/* num_queues + 1 must still fit the register. */
		{"max_queue_pairs", 0x7ffe, ZARNIK_MODIFY_Q_PAIRS,
		 [](auto &f, long long v) { f.max_queue_pairs = uint16_t(v); }},
	};
	for (const number_field &n : numbers) {
		if ((got = int_member(params, n.name, 0, n.hi, &v, why)) < 0)
			return got;
		if (got) {
			n.set(f, v);
			out->mask |= n.bit;
		}
	}
	if ((got = text_member(params, "dst_port", &text, why)) < 0)
		return got;
	if (got) {
		if (!parse_dst_port(text, &f.dst_port_rq)) {
			*why = "\"dst_port\" must read tcp|udp:port:rq_index";
			return -EINVAL;
		}
		out->mask |= ZARNIK_MODIFY_DST_PORT;
	}

	/* The provider-wide count and the two switches. */
	if ((got = int_member(params, "rx_dma_q_num", 0, 0x7fffffff, &v, why)) < 0)
		return got;
	if (got)
		out->rx_dma_q_num = int(v);
	if ((got = switch_member(params, "aarfs_config", &out->aarfs, why)) < 0)
		return got;
	if ((got = switch_member(params, "drop_counter", &out->drop_counter, why)) < 0)
		return got;

	// The receive DMA queue count is left out here because it needs no device: {"rx_dma_q_num": 4}
	// passes alone, {"mtu": 1400} is refused for want of a device, and {"pf": 0} has nothing to
	// modify.
	const bool device_work = out->mask || out->aarfs || out->drop_counter;
	if (!device_work && !out->rx_dma_q_num) {
		*why = "nothing to modify";
		return -EINVAL;
	}
	if (device_work && !out->pf && !out->vuid) {
		*why = "name the device with \"pf\" or \"vuid\"";
		return -EINVAL;
	}
	return 0;
}

// Either member may be left out and then stays unset in `out`, which lets the caller tell "keep
// the current value" from a new one.
int parse_dc_request(const cJSON *params, dc_request *out, std::string *why)
{
	*out = dc_request{};
	if (!cJSON_IsObject(params)) {
		*why = "params must be an object";
		return -EINVAL;
	}
	std::string mode;
	int got = text_member(params, "mode", &mode, why);
	if (got < 0)
		return got;
	if (got) {
		if (mode != "async" && mode != "sync") {
			*why = "\"mode\" must be \"async\" or \"sync\"";
			return -EINVAL;
		}
		out->enabled = mode == "async";
	}
	long long v = 0;
	if ((got = int_member(params, "poll_freq", 1, 600, &v, why)) < 0)
		return got;
	if (got)
		out->poll_freq_sec = uint32_t(v);
	// Tests whether a mode was given, not which one: {"mode": "sync"} stores false and still
	// passes.
	if (!out->enabled && !out->poll_freq_sec) {
		*why = "give \"mode\" or \"poll_freq\"";
		return -EINVAL;
	}
	return 0;
}

// Returns the syslog priority, which is never negative, or a negative errno with the reason in
// `why`.
int parse_log_level(const cJSON *params, std::string *why)
{
	std::string level;
	// Params that are no object leave `level` empty, as a missing member does; both match no name
	// below and get the final refusal.
	const int got = cJSON_IsObject(params) ? text_member(params, "level", &level, why) : 0;
	if (got < 0)
		return got;
	if (level == "err")
		return LOG_ERR;
	if (level == "info")
		return LOG_INFO;
	if (level == "debug")
		return LOG_DEBUG;
	*why = "\"level\" must be \"info\", \"err\" or \"debug\"";
	return -EINVAL;
}

} // namespace ondrevia_sim
