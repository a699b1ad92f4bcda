/*
 * Builds event subjects of the form prefix.pf.vf.kind, checks prefixes and filters token by token,
 * and turns a filter into printable text. subject_build copies the prefix into the buffer and
 * hands over to subject_build_after_prefix, which appends the rest; a caller whose buffer already
 * holds the prefix can start there. The builders test only that a prefix is present and fits, so
 * its characters have to be checked beforehand with subject_prefix_valid. No state is kept between
 * calls.
 */
#include <cstdio>
#include <cstring>

#include "vnet_event_internal.h"

namespace vnet_event_impl {

namespace {

bool is_space_or_ctrl(unsigned char c)
{
	return c <= 0x20 || c == 0x7f;
}

/* A 16-bit index in decimal, without NUL, into `out` (5 bytes); its length. */
size_t put_index(char *out, uint16_t v)
{
	// The digits are counted first so that they can be written from the back: 407 gives n = 3,
	// then 7, 0 and 4 go to out[2], out[1] and out[0]. Zero still takes one digit.
	const size_t n = v >= 10000 ? 5 : v >= 1000 ? 4 : v >= 100 ? 3 : v >= 10 ? 2 : 1;
	for (size_t i = n; i-- > 0;) {
		out[i] = static_cast<char>('0' + v % 10);
		v = static_cast<uint16_t>(v / 10);
	}
	return n;
}

} // namespace

int subject_build_after_prefix(size_t prefix_len, const struct vnet_event *ev, char *out, size_t len)
{
	const std::string_view kind = subject_kind_view(ev->type);

	if (!prefix_len || kind.empty())
		return -22;
	char digits[2][5];
	const size_t pf_len = put_index(digits[0], ev->pf_index);
	const size_t vf_len = put_index(digits[1], ev->vf_index);
	const size_t n = prefix_len + 1 + pf_len + 1 + vf_len + 1 + kind.size();
	// n leaves out the NUL, so it must stay below len: a 2-byte prefix, indexes 1 and 12 and a
	// 4-byte kind give 2+1+1+1+2+1+4 = 12 and need a len of 13.
	if (n >= len || n > VNET_EVENT_SUBJECT_MAX)
		return -22;
	char *p = out + prefix_len;
	*p++ = '.';
	for (size_t i = 0; i < pf_len; i++)
		*p++ = digits[0][i];
	*p++ = '.';
	for (size_t i = 0; i < vf_len; i++)
		*p++ = digits[1][i];
	*p++ = '.';
	memcpy(p, kind.data(), kind.size());
	p[kind.size()] = '\0';
	return 0;
}

int subject_build(const char *prefix, const struct vnet_event *ev, char *out, size_t len)
{
	if (!prefix || !*prefix || subject_kind_view(ev->type).empty())
		return -22;
	// Looking one byte past the maximum is enough to recognise a prefix that is too long.
	const size_t prefix_len = strnlen(prefix, VNET_EVENT_SUBJECT_MAX + 1);
	if (prefix_len >= len || prefix_len > VNET_EVENT_SUBJECT_MAX)
		return -22;
	memcpy(out, prefix, prefix_len);
	return subject_build_after_prefix(prefix_len, ev, out, len);
}

bool subject_prefix_valid(const char *prefix)
{
	if (!prefix || !*prefix)
		return false;
	size_t token_len = 0;
	for (const char *p = prefix; *p; p++) {
		const unsigned char c = static_cast<unsigned char>(*p);
		if (c == '.') {
			if (!token_len)
				return false;
			token_len = 0;
			continue;
		}
		if (is_space_or_ctrl(c) || c == '*' || c == '>')
			return false;
		token_len++;
	}
	return token_len != 0;
}

bool subject_filter_valid(const char *filter)
{
	if (!filter || !*filter)
		return false;
	const char *token = filter;
	for (;;) {
		const char *end = strchr(token, '.');
		const size_t len = end ? static_cast<size_t>(end - token) : strlen(token);
		if (!len)
			return false;
		for (size_t i = 0; i < len; i++) {
			const unsigned char c = static_cast<unsigned char>(token[i]);
			if (is_space_or_ctrl(c))
				return false;
			// A wildcard must be a whole token: "a.*" passes, "a.b*" does not.
			if ((c == '*' || c == '>') && len != 1)
				return false;
		}
		// '>' is accepted only as the last token: "a.>" passes, ">.a" does not.
		if (len == 1 && token[0] == '>' && end)
			return false;
		if (!end)
			return true;
		token = end + 1;
	}
}

void filter_escape(const char *filter, char *out, size_t out_len)
{
	constexpr size_t max_chars = 512;
	size_t o = 0;

	if (!out_len)
		return;
	// One byte is kept for the NUL: an out_len of 16 allows 15 characters.
	const size_t limit = out_len - 1 < max_chars ? out_len - 1 : max_chars;
	for (const char *p = filter ? filter : ""; *p; p++) {
		const unsigned char c = static_cast<unsigned char>(*p);
		char piece[8];
		switch (c) {
		case '\\': strcpy(piece, "\\\\"); break;
		case '\n': strcpy(piece, "\\n"); break;
		case '\r': strcpy(piece, "\\r"); break;
		case '\t': strcpy(piece, "\\t"); break;
		default:
			if (c < 0x20 || c > 0x7e)
				snprintf(piece, sizeof(piece), "\\x%02x", c);
			else {
				piece[0] = static_cast<char>(c);
				piece[1] = '\0';
			}
		}
		for (const char *q = piece; *q && o < limit; q++)
			out[o++] = *q;
		if (o >= limit)
			break;
	}
	out[o] = '\0';
}

} // namespace vnet_event_impl
