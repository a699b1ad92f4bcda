#include "json_reference.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include <cjson/cJSON.h>

#include "vnet_event_internal.h"

namespace vnet_event_test {

namespace {

struct json_deleter {
	void operator()(cJSON *j) const { cJSON_Delete(j); }
};

} // namespace

std::string cjson_reference_encode(const vnet_event &ev)
{
	using namespace vnet_event_impl;

	std::unique_ptr<cJSON, json_deleter> root(cJSON_CreateObject());
	if (!root)
		return {};

	char ts[24];
	snprintf(ts, sizeof(ts), "%" PRIu64, ev.timestamp_ns);
	char vuid[VNET_EVENT_VUID_LEN];
	copy_str(vuid, sizeof(vuid), ev.vuid);

	cJSON *obj = root.get();
	const uint32_t schema = ev.schema_version ? ev.schema_version : VNET_EVENT_SCHEMA_VERSION;
	bool ok = cJSON_AddNumberToObject(obj, "schema_version", static_cast<double>(schema)) &&
		  cJSON_AddStringToObject(obj, "type", type_name(ev.type)) &&
		  cJSON_AddStringToObject(obj, "timestamp_ns", ts) &&
		  cJSON_AddStringToObject(obj, "vuid", vuid) &&
		  cJSON_AddNumberToObject(obj, "pf_index", ev.pf_index) &&
		  cJSON_AddNumberToObject(obj, "vf_index", ev.vf_index);
	if (ok && ev.lm_state)
		ok = cJSON_AddStringToObject(obj, "lm_state", lm_state_name(ev.lm_state));
	if (ok)
		ok = cJSON_AddStringToObject(obj, "driver_state", driver_state_name(ev.driver_state));
	if (!ok)
		return {};

	char text[1024];
	if (!cJSON_PrintPreallocated(obj, text, sizeof(text), false))
		return {};
	return text;
}

} // namespace vnet_event_test
