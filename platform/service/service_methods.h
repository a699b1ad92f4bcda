// The JSON-RPC methods the stand-in controller service serves on its device
// port: "modify" (device and "global dc") and "log_level". Each runs on the
// server's loop thread and answers a result holding "errno": 0, or the
// negative result of the entry point that failed (or of the request's own
// check, with a "message").
#pragma once

#include <cjson/cJSON.h>

#include <optional>
#include <string>

#include <jsonrpc/jrpc_server.h>
#include <zarnik_core/zarnik_core.h>

struct zarnik_context;

namespace ondrevia_sim {

// What the methods reach: the controller context, alive from before the
// servers start until after they stop.
struct service_ctx {
	zarnik_context *ctx;
};

// Registers the served methods of the device port; 0 or -1.
int register_device_methods(jrpc_server *server, service_ctx *svc);

// The two methods ("modify", "log_level"); `context->data` is the
// service_ctx. Each returns its result, null only without memory.
cJSON *modify_method(jrpc_context *context, cJSON *params, cJSON *id);
cJSON *log_level_method(jrpc_context *context, cJSON *params, cJSON *id);

// A "modify" device request (subcmd 0) as its params give it. Every value is
// checked before anything is done: a value out of its field's range is
// refused, never cut to fit.
struct device_request {
	// The device: "pf" (with "vf" for one of its VFs) or "vuid".
	std::optional<int> pf;
	std::optional<int> vf;
	std::optional<std::string> vuid;
	// The register fields, for one zarnik_device_modify.
	zarnik_device_modify_fields fields{};
	uint64_t mask = 0;
	// The provider-wide receive DMA-queue count and the two switches.
	std::optional<int> rx_dma_q_num;
	std::optional<bool> aarfs;
	std::optional<bool> drop_counter;
};

// 0, or -22 / -95 with the reason in `why`.
int parse_device_request(const cJSON *params, device_request *out, std::string *why);

// A "global dc" request (subcmd 2): the poller's switch and period.
struct dc_request {
	std::optional<bool> enabled;
	std::optional<uint32_t> poll_freq_sec;
};
int parse_dc_request(const cJSON *params, dc_request *out, std::string *why);

// The "log_level" level: its syslog priority, or -22.
int parse_log_level(const cJSON *params, std::string *why);

} // namespace ondrevia_sim
