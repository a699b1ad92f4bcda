/*
 * The JSON body of an event, written straight into a buffer: no allocation,
 * no formatted printing. The bytes are those a cJSON object with the same
 * members prints unformatted (the library's own tests compare the two):
 * strings escape '"', '\\', \b \f \n \r \t, the other bytes below 0x20 as
 * \u00xx with lower-case hex digits, and copy every other byte as it is;
 * the numbers are unsigned integers below 2^32, which cJSON prints in plain
 * decimal.
 */
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vnet_event_internal.h"

namespace vnet_event_impl {

namespace {

/* Appends a string literal without its NUL. */
template <size_t N>
char *put(char *p, const char (&lit)[N])
{
	memcpy(p, lit, N - 1);
	return p + N - 1;
}

char *put_name(char *p, std::string_view s)
{
	memcpy(p, s.data(), s.size());
	return p + s.size();
}

/* "00" to "99". */
constexpr auto digit_pairs = [] {
	struct {
		char text[200];
	} t = {};
	for (int i = 0; i < 100; i++) {
		t.text[2 * i] = static_cast<char>('0' + i / 10);
		t.text[2 * i + 1] = static_cast<char>('0' + i % 10);
	}
	return t;
}();

/* 10^0 to 10^19. */
constexpr auto powers_of_ten = [] {
	struct {
		uint64_t v[20];
	} t = {};
	uint64_t p = 1;
	for (int i = 0; i < 20; i++, p *= 10)
		t.v[i] = p;
	return t;
}();

/* Number of decimal digits of `v` (1 for 0), without dividing: the bit
 * length times log10(2) (1233 / 4096) is the digit count or one more. */
unsigned decimal_digits(uint64_t v)
{
	const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v | 1));
	const unsigned t = (bits * 1233) >> 12;
	const unsigned n = t + (v >= powers_of_ten.v[t] ? 1 : 0);
	return n ? n : 1;
}

/* `v` in decimal, two digits a step from the end. */
char *put_u64(char *p, uint64_t v)
{
	const unsigned n = decimal_digits(v);
	char *q = p + n;
	while (v >= 100) {
		const uint64_t r = v % 100;
		v /= 100;
		q -= 2;
		memcpy(q, digit_pairs.text + 2 * r, 2);
	}
	if (v >= 10) {
		q -= 2;
		memcpy(q, digit_pairs.text + 2 * v, 2);
	} else {
		*--q = static_cast<char>('0' + v);
	}
	return p + n;
}

/* Whether any byte of `w` needs escaping: below 0x20 (NUL included), '"'
 * or '\\'. Exact for every byte value. */
bool word_needs_escape(uint64_t w)
{
	constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
	auto has_zero = [](uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
	const bool below_space = ((w - ones * 0x20) & ~w & highs) != 0;
	return below_space || has_zero(w ^ (ones * '"')) || has_zero(w ^ (ones * '\\'));
}

/* At most 63 bytes of `s` (stopping at a NUL), escaped. */
char *put_vuid(char *p, const char *s)
{
	static constexpr char hex[] = "0123456789abcdef";
	constexpr size_t max = VNET_EVENT_VUID_LEN - 1;
	size_t i = 0;

	/* Eight plain bytes at a time while there are any (the last word read
	 * ends at byte 55, inside the 64-byte field). */
	for (; i + 8 <= max; i += 8) {
		uint64_t w;
		memcpy(&w, s + i, sizeof(w));
		if (word_needs_escape(w))
			break;
		memcpy(p, &w, sizeof(w));
		p += sizeof(w);
	}
	for (; i < max; i++) {
		const unsigned char c = static_cast<unsigned char>(s[i]);
		if (c >= 0x20 && c != '"' && c != '\\') {
			*p++ = static_cast<char>(c);
			continue;
		}
		if (!c)
			break;
		*p++ = '\\';
		switch (c) {
		case '"': *p++ = '"'; break;
		case '\\': *p++ = '\\'; break;
		case '\b': *p++ = 'b'; break;
		case '\f': *p++ = 'f'; break;
		case '\n': *p++ = 'n'; break;
		case '\r': *p++ = 'r'; break;
		case '\t': *p++ = 't'; break;
		default:
			p = put(p, "u00");
			*p++ = hex[c >> 4];
			*p++ = hex[c & 0xf];
			break;
		}
	}
	return p;
}

} // namespace

size_t json_body_write(const struct vnet_event &ev, char *out, size_t out_len)
{
	if (!out || out_len < json_body_size)
		return 0;

	char *p = out;
	p = put(p, "{\"schema_version\":");
	p = put_u64(p, ev.schema_version ? ev.schema_version : VNET_EVENT_SCHEMA_VERSION);
	p = put(p, ",\"type\":\"");
	p = put_name(p, type_name_view(ev.type));
	p = put(p, "\",\"timestamp_ns\":\"");
	p = put_u64(p, ev.timestamp_ns);
	p = put(p, "\",\"vuid\":\"");
	p = put_vuid(p, ev.vuid);
	p = put(p, "\",\"pf_index\":");
	p = put_u64(p, ev.pf_index);
	p = put(p, ",\"vf_index\":");
	p = put_u64(p, ev.vf_index);
	if (ev.lm_state) {
		p = put(p, ",\"lm_state\":\"");
		p = put_name(p, lm_state_name_view(ev.lm_state));
		p = put(p, "\"");
	}
	p = put(p, ",\"driver_state\":\"");
	p = put_name(p, driver_state_name_view(ev.driver_state));
	p = put(p, "\"}");
	*p = '\0';
	return static_cast<size_t>(p - out);
}

} // namespace vnet_event_impl

extern "C" int vnet_event_json_encode(const struct vnet_event *ev, char **out_json, size_t *out_json_len)
{
	if (!ev || !out_json || !out_json_len)
		return -22;
	*out_json = nullptr;
	*out_json_len = 0;

	char body[vnet_event_impl::json_body_size];
	const size_t len = vnet_event_impl::json_body_write(*ev, body, sizeof(body));
	char *copy = static_cast<char *>(malloc(len + 1));
	if (!copy)
		return -12;
	memcpy(copy, body, len + 1);
	*out_json = copy;
	*out_json_len = len;
	return 0;
}
