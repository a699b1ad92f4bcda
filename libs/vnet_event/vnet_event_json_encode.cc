#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cjson/cJSON.h>

#include "vnet_event_internal.h"

namespace {

struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};

} // namespace

extern "C" int vnet_event_json_encode(const struct vnet_event *ev, char **out_json, size_t *out_json_len)
{
	using namespace vnet_event_impl;

	if (!ev || !out_json || !out_json_len)
		return -22;
	*out_json = nullptr;
	*out_json_len = 0;

	std::unique_ptr<cJSON, json_deleter> root(cJSON_CreateObject());
	if (!root)
		return -12;

	char ts[24];
	snprintf(ts, sizeof(ts), "%" PRIu64, ev->timestamp_ns);
	/* The VUID need not be terminated inside the record: at most 63 bytes. */
	char vuid[VNET_EVENT_VUID_LEN];
	copy_str(vuid, sizeof(vuid), ev->vuid);

	cJSON *obj = root.get();
	const uint32_t schema = ev->schema_version ? ev->schema_version : VNET_EVENT_SCHEMA_VERSION;
	bool ok = cJSON_AddNumberToObject(obj, "schema_version", static_cast<double>(schema)) &&
		  cJSON_AddStringToObject(obj, "type", type_name(ev->type)) &&
		  cJSON_AddStringToObject(obj, "timestamp_ns", ts) &&
		  cJSON_AddStringToObject(obj, "vuid", vuid) &&
		  cJSON_AddNumberToObject(obj, "pf_index", ev->pf_index) &&
		  cJSON_AddNumberToObject(obj, "vf_index", ev->vf_index);
	if (ok && ev->lm_state)
		ok = cJSON_AddStringToObject(obj, "lm_state", lm_state_name(ev->lm_state));
	if (ok)
		ok = cJSON_AddStringToObject(obj, "driver_state", driver_state_name(ev->driver_state));
	if (!ok)
		return -12;

	/* The longest body (a VUID of 63 escaped bytes, the longest names) stays
	 * far below this; printing straight into the caller's buffer keeps it
	 * memory of the C library's allocator whatever hooks cJSON uses. */
	constexpr int max_body = 1024;
	char *copy = static_cast<char *>(malloc(max_body));
	if (!copy)
		return -12;
	if (!cJSON_PrintPreallocated(obj, copy, max_body, false)) {
		free(copy);
		return -12;
	}
	const size_t len = strlen(copy);
	*out_json = copy;
	*out_json_len = len;
	return 0;
}
