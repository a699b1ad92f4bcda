/* The command-line client `zarnik`: one command per invocation, each sent as
 * one JSON-RPC request over one TCP connection to 127.0.0.1 and its result
 * printed. The program carries nothing of the controller library but the
 * build information. */
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

#define ZARNIK_SERVER_ADDR "127.0.0.1"
#define ZARNIK_SERVER_PORT "12190"
#define ZARNIK_MANAGER_SERVER_PORT "12191"
#define ZARNIK_HEALTH_SERVER_PORT "22190"

/* The time-out without "ZARNIK_TIMEOUT", and the largest one used: a longer
 * (or infinite) value is cut to it, so that it fits every clock and socket
 * time-out it reaches. */
#define ZARNIK_DEFAULT_TIMEOUT 100.0
#define ZARNIK_MAX_TIMEOUT 2147483647.0
/* The largest reply taken: a server that streams more without completing
 * one JSON value fails the request instead of exhausting memory. */
#define ZARNIK_MAX_REPLY (64u << 20)

extern const char version_str[];

struct JsonRpcClient {
	int sockfd;
	int request_id;
	double timeout;
};

enum main_command {
	MAIN_CMD_UNKNOWN = -1,
	MAIN_CMD_HOTPLUG = 0,
	MAIN_CMD_UNPLUG = 1,
	MAIN_CMD_LIST = 2,
	MAIN_CMD_QUERY = 3,
	MAIN_CMD_MODIFY = 4,
	MAIN_CMD_LOG = 5,
	MAIN_CMD_VERSION = 6,
	MAIN_CMD_RESTART = 7,
	MAIN_CMD_VALIDATE = 8,
	MAIN_CMD_UPDATE = 9,
	MAIN_CMD_HEALTH = 10,
	MAIN_CMD_DEBUG = 11,
	MAIN_CMD_STATS = 12,
};

enum server_type {
	SERVER_TYPE_NONE = -1,
	SERVER_TYPE_MAIN = 0,
	SERVER_TYPE_MANAGER = 1,
	SERVER_TYPE_HEALTH = 2,
};

enum modify_subcmd {
	MODIFY_SUBCMD_DEVICE = 0,
	MODIFY_SUBCMD_QUEUE = 1,
	MODIFY_SUBCMD_GLOBAL = 2,
};

enum health_subcmd {
	HEALTH_SUBCMD_SHOW = 0,
};

enum debug_subcmd {
	DEBUG_SUBCMD_MEM = 2,
	DEBUG_SUBCMD_RING = 3,
	DEBUG_SUBCMD_TRIGGER = 4,
	DEBUG_SUBCMD_OPTIONS = 5,
	DEBUG_SUBCMD_COREDUMP = 6,
	DEBUG_SUBCMD_QUERY = 7,
	DEBUG_SUBCMD_DEV_MEM = 8,
	DEBUG_SUBCMD_AARFS_HASH_DUMP = 9,
	DEBUG_SUBCMD_AARFS_MRU_DUMP = 10,
	DEBUG_SUBCMD_AARFS_STATS_DUMP = 11,
	DEBUG_SUBCMD_NETDIM_STATS = 12,
	DEBUG_SUBCMD_DMAQ_INJECT_CQE_ERR = 13,
	DEBUG_SUBCMD_DMAQ_DUMP = 14,
	DEBUG_SUBCMD_RES = 15,
	DEBUG_SUBCMD_VNET_EVENT_CONFIG = 16,
	DEBUG_SUBCMD_VNET_EVENT_STATS = 17,
	DEBUG_SUBCMD_VNET_EVENT_SET_LOG_LEVEL = 18,
};

enum special_option {
	SPECIAL_OPT_QP = 0,
	SPECIAL_OPT_DC = 1,
	SPECIAL_OPT_PKT_CNT = 2,
	SPECIAL_OPT_AARFS = 3,
	SPECIAL_OPT_DIM = 4,
};

/* Dispatch: the whole program. Returns the exit status. */
int zarnik_client_main(int argc, char **argv);
enum main_command get_main_command(const char *word);
enum server_type get_server_type(enum main_command cmd);
/* The exit status of a command's result: the result when it is 0 to 255,
 * 1 for anything else (a failed request, a negative "errno", or one that the
 * status byte cannot carry). */
int exit_status_of(int result);

/* Time-out. */
double get_timeout_from_env(void);
/* The socket time-out for a time-out in seconds: whole seconds and the
 * remaining microseconds, at least 1 us (0 would mean none at all) and at
 * most ZARNIK_MAX_TIMEOUT seconds. */
struct timeval timeout_to_timeval(double seconds);

/* Transport and JSON-RPC. */
int connect_to_server(const char *addr, const char *port, double timeout);
struct JsonRpcClient *jsonrpc_client_init(const char *addr, const char *port, double timeout);
void jsonrpc_client_free(struct JsonRpcClient *client);
ssize_t send_all(int sockfd, const char *buf, size_t len);
/* The reply text (malloc'ed, NUL-terminated), or null with its message printed. */
char *recv_json(int sockfd, double timeout);
/* The reply's "result" (a copy), or null with the message printed: a reply
 * that does not parse, one with an "error" member, or one without a result. */
cJSON *jsonrpc_reply_result(const char *reply);
cJSON *jsonrpc_call(struct JsonRpcClient *client, const char *method, cJSON *params);
/* Prints and frees the result: its "errno" (0 without it), -1 for a null
 * result and for an "errno" that is no whole number of the int range. */
int print_and_cleanup_json_result(cJSON *result);
/* The request with params, sent, and its result printed. Frees `params`. */
int send_and_print(struct JsonRpcClient *client, const char *method, cJSON *params);

/* Validators shared by every command; the messages go to standard error. */
int validate_numeric_option(const char *value, const char *option, const char *command);
int validate_mac_address(const char *value, const char *command);
int validate_non_negative_int(const char *value, const char *option);
int validate_enable_disable(const char *value, const char *option);
/* A text of more than two characters: "0x" or "0X" and hexadecimal digits only. */
bool is_prefixed_hex(const char *value);

/* The commands: arguments from the command word on. */
int hotplug_cmd(int argc, char **argv, struct JsonRpcClient *client);
int unplug_cmd(int argc, char **argv, struct JsonRpcClient *client);
int list_cmd(int argc, char **argv, struct JsonRpcClient *client);
int query_cmd(int argc, char **argv, struct JsonRpcClient *client);
int log_cmd(int argc, char **argv, struct JsonRpcClient *client);
int version_cmd(int argc, char **argv, struct JsonRpcClient *client);
int restart_cmd(int argc, char **argv, struct JsonRpcClient *client);
int validate_cmd(int argc, char **argv);
int update_cmd(int argc, char **argv, struct JsonRpcClient *client);
int health_cmd(int argc, char **argv, struct JsonRpcClient *client, const char *subcmd);
int stats_cmd(int argc, char **argv, struct JsonRpcClient *client);
int modify_cmd(int argc, char **argv, struct JsonRpcClient *client);
int debug_cmd(int argc, char **argv, struct JsonRpcClient *client, const char *subcmd);
