/* The command word, its server, and the run of one command. */
#include <cstdio>
#include <cstring>

#include "zarnik/zarnik_buildinfo.h"
#include "zarnik_client/client.h"

// Turns the arguments of one invocation into an exit status. Help, version and build information
// are answered straight from argv[1]; otherwise that word is looked up in a table that gives the
// command and the kind of server it talks to. The server kind picks the port for the client, the
// matching handler runs with that client, and the client is freed before the handler's result
// becomes the exit status. The validate command leaves this path early and runs without a client.
const char version_str[] = ZARNIK_CLIENT_VERSION;

namespace {

struct command_entry {
	const char *word;
	enum main_command cmd;
	enum server_type server;
};

// Both lookups below scan this table and stop at the first match, so each word and each command
// may appear only once. A new command also needs a case in run_command and its lines in the usage
// text.
const command_entry kCommands[] = {
	{"hotplug", MAIN_CMD_HOTPLUG, SERVER_TYPE_MAIN},
	{"unplug", MAIN_CMD_UNPLUG, SERVER_TYPE_MAIN},
	{"list", MAIN_CMD_LIST, SERVER_TYPE_MAIN},
	{"query", MAIN_CMD_QUERY, SERVER_TYPE_MAIN},
	{"modify", MAIN_CMD_MODIFY, SERVER_TYPE_MAIN},
	{"log", MAIN_CMD_LOG, SERVER_TYPE_MAIN},
	{"version", MAIN_CMD_VERSION, SERVER_TYPE_MANAGER},
	{"restart", MAIN_CMD_RESTART, SERVER_TYPE_MANAGER},
	{"validate", MAIN_CMD_VALIDATE, SERVER_TYPE_NONE},
	{"update", MAIN_CMD_UPDATE, SERVER_TYPE_MANAGER},
	{"health", MAIN_CMD_HEALTH, SERVER_TYPE_HEALTH},
	{"debug", MAIN_CMD_DEBUG, SERVER_TYPE_MAIN},
	{"stats", MAIN_CMD_STATS, SERVER_TYPE_MAIN},
};

// The command words are typed out here by hand, in both brace lists and in the descriptions, so
// they must be kept in step with kCommands.
void print_usage()
{
	printf("usage: zarnik [-h] [-v] "
	       "{hotplug,unplug,list,query,modify,log,version,restart,validate,update,health,debug,stats} ...\n"
	       "\n"
	       "Orvane ondrevia command line interface %s\n"
	       "\n"
	       "positional arguments:\n"
	       "  {hotplug,unplug,list,query,modify,log,version,restart,validate,update,health,debug,stats}\n"
	       "    hotplug             hotplug zarnik device\n"
	       "    unplug              unplug zarnik device\n"
	       "    list                list all zarnik devices\n"
	       "    query               query all or individual zarnik device(s)\n"
	       "    query rx_drops      query RX drop counters (async mode)\n"
	       "    modify              modify zarnik device or global settings\n"
	       "    log                 set log level\n"
	       "    version             show virtio net controller version info\n"
	       "    restart             Do fast restart of controller without killing the service\n"
	       "    validate            validate configurations\n"
	       "    update              update controller\n"
	       "    health              controller health utility\n"
	       "    debug               For debug purpose, cmds can be changed without notice\n"
	       "    stats               stats of zarnik device\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -v, --version         show program's version number and exit\n"
	       "  --buildinfo           show full build identification block and exit\n",
	       version_str);
}

// The main server's port is also the fallback, so SERVER_TYPE_NONE yields 12190 rather than an
// error.
const char *server_port(enum server_type server)
{
	switch (server) {
	case SERVER_TYPE_MANAGER:
		return ZARNIK_MANAGER_SERVER_PORT;
	case SERVER_TYPE_HEALTH:
		return ZARNIK_HEALTH_SERVER_PORT;
	default:
		return ZARNIK_SERVER_PORT;
	}
}

// Expects argv[0] to be the command word, not the program name. For "zarnik health show" argc is 2
// and subcmd is "show"; for "zarnik health -h" subcmd is null and the handler finds the option in
// argv.
int run_command(enum main_command cmd, int argc, char **argv, JsonRpcClient *client)
{
	/* health and debug take the word after them as their sub-command. */
	const char *subcmd = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
	switch (cmd) {
	case MAIN_CMD_HOTPLUG:
		return hotplug_cmd(argc, argv, client);
	case MAIN_CMD_UNPLUG:
		return unplug_cmd(argc, argv, client);
	case MAIN_CMD_LIST:
		return list_cmd(argc, argv, client);
	case MAIN_CMD_QUERY:
		return query_cmd(argc, argv, client);
	case MAIN_CMD_MODIFY:
		return modify_cmd(argc, argv, client);
	case MAIN_CMD_LOG:
		return log_cmd(argc, argv, client);
	case MAIN_CMD_VERSION:
		return version_cmd(argc, argv, client);
	case MAIN_CMD_RESTART:
		return restart_cmd(argc, argv, client);
	case MAIN_CMD_UPDATE:
		return update_cmd(argc, argv, client);
	case MAIN_CMD_HEALTH:
		return health_cmd(argc, argv, client, subcmd);
	case MAIN_CMD_DEBUG:
		return debug_cmd(argc, argv, client, subcmd);
	case MAIN_CMD_STATS:
		return stats_cmd(argc, argv, client);
	// Reached by validate and unknown commands, which the caller has already dealt with.
	default:
		return -1;
	}
}

} // namespace

// The match is exact and case-sensitive; a null word gives MAIN_CMD_UNKNOWN.
enum main_command get_main_command(const char *word)
{
	for (const auto &c : kCommands)
		if (word && strcmp(word, c.word) == 0)
			return c.cmd;
	return MAIN_CMD_UNKNOWN;
}

enum server_type get_server_type(enum main_command cmd)
{
	for (const auto &c : kCommands)
		if (c.cmd == cmd)
			return c.server;
	return SERVER_TYPE_NONE;
}

int zarnik_client_main(int argc, char **argv)
{
	// The argc test must come first, since argv[1] is no usable string without arguments. These
	// options count only in first place: in "zarnik list -v" the -v goes to the list command.
	if (argc < 2 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0) {
		print_usage();
		return 0;
	}
	if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) {
		printf("%s\n", version_str);
		return 0;
	}
	if (strcmp(argv[1], "--buildinfo") == 0) {
		zarnik_print_buildinfo(stdout);
		return 0;
	}

	const double timeout = get_timeout_from_env();
	const enum main_command cmd = get_main_command(argv[1]);
	if (cmd == MAIN_CMD_UNKNOWN) {
		fprintf(stderr, "Unknown command: %s\n", argv[1]);
		print_usage();
		return 1;
	}
	// Must come before the client is created, because this command has no server.
	if (cmd == MAIN_CMD_VALIDATE)
		return exit_status_of(validate_cmd(argc - 1, argv + 1));

	JsonRpcClient *client = jsonrpc_client_init(ZARNIK_SERVER_ADDR, server_port(get_server_type(cmd)), timeout);
	const int result = run_command(cmd, argc - 1, argv + 1, client);
	jsonrpc_client_free(client);
	// A result of -1 exits as 1; returned directly, it would show up as 255.
	return exit_status_of(result);
}
