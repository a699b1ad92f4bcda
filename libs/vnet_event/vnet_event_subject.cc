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
	char digits[5];
	size_t i = sizeof(digits);
	do {
		digits[--i] = static_cast<char>('0' + v % 10);
		v = static_cast<uint16_t>(v / 10);
	} while (v);
	memcpy(out, digits + i, sizeof(digits) - i);
	return sizeof(digits) - i;
}

} // namespace

int subject_build(const char *prefix, const struct vnet_event *ev, char *out, size_t len)
{
	const char *kind = subject_kind(ev->type);

	if (!prefix || !*prefix || !kind)
		return -22;
	const size_t prefix_len = strnlen(prefix, VNET_EVENT_SUBJECT_MAX + 1);
	const size_t kind_len = strlen(kind);
	char pf[5], vf[5];
	const size_t pf_len = put_index(pf, ev->pf_index);
	const size_t vf_len = put_index(vf, ev->vf_index);
	const size_t n = prefix_len + 1 + pf_len + 1 + vf_len + 1 + kind_len;
	if (n >= len || n > VNET_EVENT_SUBJECT_MAX)
		return -22;
	char *p = out;
	memcpy(p, prefix, prefix_len);
	p += prefix_len;
	*p++ = '.';
	memcpy(p, pf, pf_len);
	p += pf_len;
	*p++ = '.';
	memcpy(p, vf, vf_len);
	p += vf_len;
	*p++ = '.';
	memcpy(p, kind, kind_len + 1);
	return 0;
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
			if ((c == '*' || c == '>') && len != 1)
				return false;
		}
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
