/* Setting or removing one member of a record's JSON object. */
#include "kvstore/zarnik_sysfs.h"

#include <cjson/cJSON.h>

namespace {

/* Replaces the member `key` (matched ignoring case) in place, or appends it.
 * Takes `item` in every case. */
void member_set(cJSON *obj, const char *key, cJSON *item)
{
	if (!item)
		return;
	bool done = cJSON_GetObjectItem(obj, key) ? cJSON_ReplaceItemInObject(obj, key, item)
						  : cJSON_AddItemToObject(obj, key, item);
	if (!done)
		cJSON_Delete(item);
}

} // namespace

extern "C" {

void zarnik_json_str_fill(struct cJSON *jsoncfg, const char *key, const char *val, bool save)
{
	if (!jsoncfg || !key)
		return;
	if (save)
		member_set(jsoncfg, key, cJSON_CreateString(val));
	else
		cJSON_DeleteItemFromObject(jsoncfg, key);
}

void zarnik_json_num_fill(struct cJSON *jsoncfg, const char *key, int32_t num, bool save)
{
	if (!jsoncfg || !key)
		return;
	if (save)
		member_set(jsoncfg, key, cJSON_CreateNumber(num));
	else
		cJSON_DeleteItemFromObject(jsoncfg, key);
}

} // extern "C"
