/* Building a request's params. */
#pragma once

#include <cjson/cJSON.h>
#include <cstdio>

/* The params object of one request, built member by member in order; a
 * member that cannot be added (memory) fails the whole object, so that no
 * request goes out with a member missing. A member given again takes the
 * place of the first. */
class params_builder {
public:
	params_builder() : obj_(cJSON_CreateObject()) {}
	~params_builder() { cJSON_Delete(obj_); }
	params_builder(const params_builder &) = delete;
	params_builder &operator=(const params_builder &) = delete;

	void num(const char *name, double value) { set(name, cJSON_CreateNumber(value)); }
	void str(const char *name, const char *value) { set(name, cJSON_CreateString(value)); }
	void boolean(const char *name) { set(name, cJSON_CreateTrue()); }
	/* The object, or null (printing "Error: Could not prepare the request")
	 * when building it failed; the caller owns it. */
	cJSON *release()
	{
		cJSON *obj = obj_;
		obj_ = nullptr;
		if (!obj)
			fprintf(stderr, "Error: Could not prepare the request\n");
		return obj;
	}

private:
	/* Sets the member in its place when it is there, else appends it. */
	void set(const char *name, cJSON *item)
	{
		const bool there = obj_ && cJSON_GetObjectItemCaseSensitive(obj_, name);
		const bool ok = obj_ && item &&
				(there ? cJSON_ReplaceItemInObjectCaseSensitive(obj_, name, item)
				       : cJSON_AddItemToObject(obj_, name, item));
		if (!ok) {
			cJSON_Delete(item);
			cJSON_Delete(obj_);
			obj_ = nullptr;
		}
	}
	cJSON *obj_;
};
