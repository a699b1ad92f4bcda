/* Building a request's params and parsing a command's options. */
#pragma once

#include <cjson/cJSON.h>
#include <cstdio>
#include <getopt.h>
#include <vector>

/* The params object of one request, built member by member in order; a
 * member that cannot be added (memory) fails the whole object, so that no
 * request goes out with a member missing. */
class params_builder {
public:
	params_builder() : obj_(cJSON_CreateObject()) {}
	~params_builder() { cJSON_Delete(obj_); }
	params_builder(const params_builder &) = delete;
	params_builder &operator=(const params_builder &) = delete;

	void num(const char *name, double value) { add(name, cJSON_CreateNumber(value)); }
	void str(const char *name, const char *value) { add(name, cJSON_CreateString(value)); }
	void boolean(const char *name) { add(name, cJSON_CreateTrue()); }
	/* Sets the member in its place when it is there, else appends it. */
	void set_num(const char *name, double value)
	{
		if (!obj_ || !cJSON_HasObjectItem(obj_, name)) {
			num(name, value);
			return;
		}
		cJSON *item = cJSON_CreateNumber(value);
		if (!item || !cJSON_ReplaceItemInObjectCaseSensitive(obj_, name, item)) {
			cJSON_Delete(item);
			fail();
		}
	}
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
	void add(const char *name, cJSON *item)
	{
		if (!obj_ || !item || !cJSON_AddItemToObject(obj_, name, item)) {
			cJSON_Delete(item);
			fail();
		}
	}
	void fail()
	{
		cJSON_Delete(obj_);
		obj_ = nullptr;
	}
	cJSON *obj_;
};

/* An argument vector for getopt: argv[0] and the arguments a pre-scan kept,
 * null-terminated. getopt may permute it. */
class arg_vector {
public:
	explicit arg_vector(char *word) : v_{word, nullptr} {}
	void push(char *arg) { v_.insert(v_.end() - 1, arg); }
	int argc() const { return static_cast<int>(v_.size()) - 1; }
	char **argv() { return v_.data(); }

private:
	std::vector<char *> v_;
};

/* Starts a new option parse (getopt keeps its state between parses). */
inline void getopt_restart(bool report_unknown = true)
{
	optind = 0;
	opterr = report_unknown ? 1 : 0;
}
