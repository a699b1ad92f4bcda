/*
 * Broker URLs may carry "user:password@" or "token@" before each host. For
 * every "@", the text from the first "://" after the previous "@" (or from
 * the start) up to it is hidden. Running the hidden region back that far
 * means no comma, colon or slash inside a password can reveal part of it; at
 * worst a host listed before a server with credentials is hidden as well.
 */
#include <cstring>
#include <string>
#include <string_view>

#include "vnet_event_internal.h"

extern "C" char *vnet_event_url_redact(const char *url, char *out, size_t out_len)
{
	static constexpr std::string_view mask = "***";
	static constexpr std::string_view sep = "://";

	if (!out || !out_len)
		return out;
	if (!url) {
		out[0] = '\0';
		return out;
	}
	const std::string_view in(url);
	std::string text;
	size_t kept_from = 0;    /* next byte to copy as it stands */
	size_t search_from = 0;  /* where the next server's scheme may begin */
	bool have_prev_at = false;

	for (size_t at = in.find('@'); at != std::string_view::npos; at = in.find('@', at + 1)) {
		size_t region = have_prev_at ? kept_from : 0;
		const size_t scheme = in.substr(0, at).find(sep, search_from);
		if (scheme != std::string_view::npos)
			region = scheme + sep.size();
		if (region > kept_from)
			text.append(in.substr(kept_from, region - kept_from));
		if (text.size() < mask.size() || std::string_view(text).substr(text.size() - mask.size()) != mask)
			text.append(mask);
		kept_from = at;
		search_from = at + 1;
		have_prev_at = true;
	}
	text.append(in.substr(kept_from));
	vnet_event_impl::copy_str(out, out_len, text.c_str());
	return out;
}
