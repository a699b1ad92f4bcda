// The client as the operator runs it: one table of argument vectors, each with
// the request the server receives (byte for byte), the standard output, the
// standard error and the exit status. Each case runs in the sandbox's private
// network namespace, so that the client's fixed ports on 127.0.0.1 are free
// for the scripted server of the case.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "zarnik_test/process.h"
#include "scripted_server.h"

extern char **environ;

namespace zarnik_client_test {
namespace {

// Used twice per case: to decide whether the server is started, and after the run to choose what
// is checked about the connection. kRequest and kConnectOnly share one check and differ only in
// whether the row names a method.
enum class Conn {
	kRequest,     // a server listens; the client sends the case's request
	kConnectOnly, // a server listens; the client connects and sends nothing
	kNoConnect,   // a server listens; the client never connects
	kNoListener,  // nothing listens on the port
};

// Rows are filled by position. The last three fields have defaults, so a row can stop at status,
// but a row that needs its own reply must also spell out env and behaviour, as in `{},
// Behaviour::kReply, {...}`.
struct Case {
	const char *name;
	// Arguments without the program's name, which run_client puts in front. The first one also
	// selects the port in port_of. Only pointers are kept, so they must lead to literals or to
	// static arrays such as kGoodConf.
	std::vector<const char *> args;
	Conn conn;
	/* The request's method and params text; no params: none sent. */
	const char *method;
	// Serves both as the params of the expected request and as the first line of the expected
	// standard output.
	const char *params;
	/* The standard output after the params line; ending in "...": a prefix. */
	const char *out;
	const char *err;
	// An errno of 5 or 255 in the reply becomes the exit status. 256 and 512 give 1: an exit
	// status keeps the low 8 bits, and 256 & 255 = 0 would read as success. Negative, fractional
	// and text values give 1 as well; an absent errno gives 0.
	int status;
	// "NAME=value" entries, put after the inherited ones that run_client keeps. An inherited
	// ZARNIK_TIMEOUT isn't kept, so a row without one runs on the default of 100 seconds.
	std::vector<const char *> env = {};
	Behaviour behaviour = Behaviour::kReply;
	// Each entry is one piece of the server's answer, so several entries test a reply cut in the
	// middle. Left empty under kReply it means OK_REPLY, not silence; for silence a row sets
	// Behaviour::kSilent.
	std::vector<const char *> reply = {};
};

// A macro and not a constant, so that the compiler can join it to a neighbouring literal, as
// ReplyFollowedByMore does to add the start of a second message.
#define OK_REPLY "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"errno\":0}}"
// The client prints just the result object, not the envelope around it, in cJSON's formatted
// style: a tab for each level and a tab after the colon.
#define OK_OUT "{\n\t\"errno\":\t0\n}\n"
// Closes the params object and starts with a comma, so at least one member must precede it; `list`
// without options writes its whole object instead. UnplugPoweroffExtendsTimeout can't use it: a
// power-off timeout of 95 raises the value to 105, while one of 30 leaves it at 100.
#define T100 ",\"rpc_timeout_sec\":100}"
// Expected even for `version -h` and `hotplug -h`, because these commands connect before they act
// on their options. `validate` needs no server and doesn't print this.
#define NO_SERVER                                                                                                     \
	"ERR: Can't connect to zarnik controller\n"                                                                   \
	"     Check 'systemctl status ondrevia'\n"                                                                    \
	"     Or controller is not ready to accept commands\n"
// Ends in the "..." marker, so only the start of the text is compared. The dots in the middle,
// after the list of commands, belong to the expected text: only the last three characters count as
// the marker.
#define MAIN_USAGE                                                                                                    \
	"usage: zarnik [-h] [-v] "                                                                                    \
	"{hotplug,unplug,list,query,modify,log,version,restart,validate,update,health,debug,stats} ...\n\n"           \
	"Orvane ondrevia command line interface 1.0.0\n\n..."
#define HOTPLUG_USAGE "usage: zarnik hotplug [-h] -i IB_DEVICE -m MAC -t MTU [-n NUM_QUEUES]\n..."
// Expected after a bad value or combination, but not after an unknown option: `unplug -z` prints
// nothing on standard output, unlike `hotplug -x`.
#define UNPLUG_USAGE "usage: zarnik unplug [-h] [--pf PF] [--vuid VUID]\n..."
#define LIST_USAGE "usage: zarnik list [-h] [-c | -d [-p | -v [-p ID]] | -f]\n\noptions:\n..."
#define QUERY_USAGE "usage: zarnik query [-h] [-a | --all] [-p PF] [-v VF] [-u VUID] [--dbg_stats] [-b]\n..."
#define LOG_USAGE "usage: zarnik log [-h] --level {info,err,debug}\n\noptions:\n..."
#define UPDATE_USAGE "usage: zarnik update [-h] (-s [-f] | -t)\n\noptions:\n..."
#define HEALTH_USAGE "usage: zarnik health [-h] [--all] [-p PF] [-v VF] [-u VUID] [subcommand]\n\noptions:\n..."
#define STATS_USAGE "usage: zarnik stats [-h] [-p PF] [-v VF] [-u VUID] [-q QUEUE_ID]\n\noptions:\n..."
// Expected by ValidateHelp with nothing listening, which pins down that this command handles its
// options without a connection.
#define VALIDATE_USAGE "usage: zarnik validate [-h] -f FILE\n\noptions:\n..."
// modify has a usage per level. This one belongs to failures before a sub-command is entered;
// DEVICE_USAGE and QUEUE_USAGE follow those inside one, and the rows for `modify global` write
// their texts out.
#define MODIFY_USAGE "usage: zarnik modify [-h] [--pf PF] [--vf VF] [--vuid VUID] [-a]\n..."
// Once the marker is cut, the prefix is 33 characters long and ends in a space, so nothing past
// `[-h] ` is compared.
#define DEVICE_USAGE "usage: zarnik modify device [-h] ..."
// `modify queue -e poll` expects the message on the bad mode though -n and -c are missing too: a
// value is checked before the check for required options.
#define QUEUE_USAGE "usage: zarnik modify queue [-h] -e {event,cqe} -n PERIOD -c MAX_COUNT\n..."
// Serves the whole debug tree, nested words such as `aarfs` and `dmaq dump` included.
// DebugNoSubcommand expects it with an empty standard error and status 1.
#define DEBUG_USAGE "usage: zarnik debug [-h] [-p PF] [-v VF] [-u VUID] <subcommand> [options]\n..."
// Expands to eight elements inside the braces of args. It holds no queue count, so a row must add
// -n, -q or -qp to get a request sent; HotplugNoQueueCount uses it bare to get the message.
#define HP_BASE "-i", "qor5_0", "-m", "00:11:22:33:44:55", "-t", "1500", "-s", "256"
// Left open: the row adds members and T100 closes the object. It fixes legacy at 0, so
// HotplugQpAliasAndFeatures, which passes -l, writes its object out in full. Numbers come out
// converted: `-n 0x10` becomes 16 and `-u 010`, read as octal, becomes 8.
#define HP_PARAMS "{\"ib_device\":\"qor5_0\",\"mac\":\"00:11:22:33:44:55\",\"mtu\":1500,\"legacy\":0,\"max_queue_size\":256"

// These arrays have static storage, so the args of kCases can keep pointers to them. The expected
// messages repeat the paths as literals; a path changed here must be changed there too.
const char kGoodConf[] = "/opt/dravolin/good.conf";
// Valid JSON of the wrong kind: an array, refused with a message of its own and not as invalid
// JSON.
const char kArrayConf[] = "/opt/dravolin/array.conf";
// A complete object followed by more text. It must be refused, so reading just the first value of
// the file isn't enough.
const char kTrailingConf[] = "/opt/dravolin/trailing.conf";
const char kBrokenConf[] = "/opt/dravolin/broken.conf";

// clang-format off
const Case kCases[] = {
	/* ---- dispatch -------------------------------------------------------- */
	{"NoArgument", {}, Conn::kNoConnect, nullptr, nullptr, MAIN_USAGE, "", 0},
	{"HelpLong", {"--help"}, Conn::kNoConnect, nullptr, nullptr, MAIN_USAGE, "", 0},
	{"Version", {"-v"}, Conn::kNoConnect, nullptr, nullptr, "1.0.0\n", "", 0},
	{"UnknownCommand", {"frob"}, Conn::kNoConnect, nullptr, nullptr, MAIN_USAGE, "Unknown command: frob\n", 1},
	{"TimeoutWarningComesFirst", {"frob"}, Conn::kNoConnect, nullptr, nullptr, MAIN_USAGE,
	 "Warning: Invalid ZARNIK_TIMEOUT value 'abc', using default 100.0 seconds\nUnknown command: frob\n", 1,
	 {"ZARNIK_TIMEOUT=abc"}},
	{"VersionHelpWithoutServer", {"version", "-h"}, Conn::kNoListener, nullptr, nullptr, "", NO_SERVER, 1},
	{"HotplugHelpWithoutServer", {"hotplug", "-h"}, Conn::kNoListener, nullptr, nullptr, "", NO_SERVER, 1},
	{"HealthWithoutServer", {"health", "--all"}, Conn::kNoListener, nullptr, nullptr, "", NO_SERVER, 1},
	{"VersionHelp", {"version", "-h"}, Conn::kConnectOnly, nullptr, nullptr,
	 "usage: zarnik version [-h]\n\noptions:\n  -h, --help            show this help message and exit\n", "", 0},
	{"VersionRequest", {"version"}, Conn::kRequest, "version", nullptr, OK_OUT, "", 0},
	{"RestartRequest", {"restart"}, Conn::kRequest, "restart", nullptr, OK_OUT, "", 0},
	{"RestartPositional", {"restart", "now"}, Conn::kConnectOnly, nullptr, nullptr, "usage: zarnik restart [-h]\n...",
	 "Error: 'restart' command does not take any positional arguments.\n", 1},
	{"VersionUnknownOption", {"version", "-x"}, Conn::kConnectOnly, nullptr, nullptr, "usage: zarnik version [-h]\n...",
	 "version: invalid option -- 'x'\n", 1},

	/* ---- transport ------------------------------------------------------- */
	{"ReplySplitAcrossSegments", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}",
	 "{\n\t\"errno\":\t0,\n\t\"devices\":\t[1, 2]\n}\n", "", 0, {}, Behaviour::kReply,
	 {"{\"jsonrpc\":\"2.0\",\"id\":1,\"res", "ult\":{\"errno\":0,\"devices\":[1,", "2]}}"}},
	{"ReplyOneByteThenRest", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT, "", 0, {},
	 Behaviour::kReply, {"{", "\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"errno\":0}}"}},
	{"SilentServerTimesOut", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":0.5}", "",
	 "Failed to get a valid json reply, timeout\nResponse Timeout\n", 1, {"ZARNIK_TIMEOUT=0.5"}, Behaviour::kSilent},
	{"IncompleteReplyTimesOut", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":0.5}", "",
	 "Failed to get a valid json reply, timeout\nResponse Timeout\n", 1, {"ZARNIK_TIMEOUT=0.5"}, Behaviour::kReply,
	 {"{\"jsonrpc\":\"2.0\",\"result\":{"}},
	{"ServerCloses", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", "",
	 "Connection closed by server\nResponse Timeout\n", 1, {}, Behaviour::kClose},
	{"ServerClosesMidReply", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", "",
	 "Connection closed by server\nResponse Timeout\n", 1, {}, Behaviour::kPartialClose,
	 {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"errno\""}},
	{"ErrorReply", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", "",
	 "JSON-RPC error response:\n{\n\t\"code\":\t-32601,\n\t\"message\":\t\"Method not found\"\n}\n", 1, {},
	 Behaviour::kReply, {"{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}"}},
	{"ReplyWithoutResult", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", "", "", 1, {},
	 Behaviour::kReply, {"{\"jsonrpc\":\"2.0\",\"id\":1}"}},
	{"ReplyFollowedByMore", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT, "", 0, {},
	 Behaviour::kReply, {OK_REPLY "\n{\"next\":"}},

	/* ---- errno and the exit status --------------------------------------- */
	{"ErrnoNegative", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t-1001,\n\t\"msg\":\t\"no\"\n}\n",
	 "", 1, {}, Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":-1001,\"msg\":\"no\"}}"}},
	{"ErrnoAbsent", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"v\":\t\"1\"\n}\n", "", 0, {},
	 Behaviour::kReply, {"{\"id\":1,\"result\":{\"v\":\"1\"}}"}},
	{"ErrnoFive", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t5\n}\n", "", 5, {},
	 Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":5}}"}},
	{"Errno255", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t255\n}\n", "", 255, {},
	 Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":255}}"}},
	{"Errno256IsAFailure", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t256\n}\n", "", 1, {},
	 Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":256}}"}},
	{"Errno512IsAFailure", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t512\n}\n", "", 1, {},
	 Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":512}}"}},
	{"ErrnoBeyondIntIsAFailure", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t4294967296\n}\n",
	 "", 1, {}, Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":4294967296}}"}},
	{"ErrnoFractionIsAFailure", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t0.5\n}\n", "", 1,
	 {}, Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":0.5}}"}},
	{"ErrnoTextIsAFailure", {"version"}, Conn::kRequest, "version", nullptr, "{\n\t\"errno\":\t\"EIO\"\n}\n", "", 1,
	 {}, Behaviour::kReply, {"{\"id\":1,\"result\":{\"errno\":\"EIO\"}}"}},

	/* ---- ZARNIK_TIMEOUT -------------------------------------------------- */
	{"TimeoutNotANumber", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT,
	 "Warning: Invalid ZARNIK_TIMEOUT value 'abc', using default 100.0 seconds\n", 0, {"ZARNIK_TIMEOUT=abc"}},
	{"TimeoutZero", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT,
	 "Warning: Invalid ZARNIK_TIMEOUT value '0', using default 100.0 seconds\n", 0, {"ZARNIK_TIMEOUT=0"}},
	{"TimeoutNaN", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT,
	 "Warning: Invalid ZARNIK_TIMEOUT value 'nan', using default 100.0 seconds\n", 0, {"ZARNIK_TIMEOUT=nan"}},
	{"TimeoutTrailingText", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT,
	 "Warning: Invalid ZARNIK_TIMEOUT value '5s', using default 100.0 seconds\n", 0, {"ZARNIK_TIMEOUT=5s"}},
	{"TimeoutFraction", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":2.5}", OK_OUT, "", 0,
	 {"ZARNIK_TIMEOUT=2.5"}},
	{"TimeoutInfinityClamped", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":2147483647}", OK_OUT, "", 0,
	 {"ZARNIK_TIMEOUT=inf"}},
	{"TimeoutHugeClamped", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":2147483647}", OK_OUT, "", 0,
	 {"ZARNIK_TIMEOUT=1e300"}},
	{"TimeoutTinyStillWaits", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":1e-300}", "",
	 "Failed to get a valid json reply, timeout\nResponse Timeout\n", 1, {"ZARNIK_TIMEOUT=1e-300"},
	 Behaviour::kSilent},

	/* ---- hotplug and the numeric validator ------------------------------- */
	{"HotplugHexAndOctal", {"hotplug", HP_BASE, "-n", "0x10", "-u", "010", "-w", "7 "}, Conn::kRequest, "hotplug",
	 HP_PARAMS ",\"num_queues\":16,\"sf_num\":8,\"hp_host_awareness\":7" T100, OK_OUT, "", 0},
	{"HotplugQpAliasAndFeatures", {"hotplug", HP_BASE, "-qp", "4", "-f", "0x80000", "-l"}, Conn::kRequest, "hotplug",
	 "{\"ib_device\":\"qor5_0\",\"mac\":\"00:11:22:33:44:55\",\"mtu\":1500,\"legacy\":1,\"max_queue_size\":256,"
	 "\"max_queue_pairs\":4,\"features\":\"524288\"" T100, OK_OUT, "", 0},
	{"HotplugFeaturesReadToFirstNonHex", {"hotplug", HP_BASE, "-q", "2", "--features=0X1fz"}, Conn::kRequest,
	 "hotplug", HP_PARAMS ",\"max_queue_pairs\":2,\"features\":\"31\"" T100, OK_OUT, "", 0},
	{"HotplugFeaturesOverflowRefused", {"hotplug", HP_BASE, "-q", "2", "-f", "0x10000000000000000"},
	 Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid features '0x10000000000000000', must be a hex value with 0x prefix (e.g., 0x80000)\n", 1},
	{"HotplugFeaturesWithoutPrefix", {"hotplug", HP_BASE, "-q", "2", "-f", "80000"}, Conn::kConnectOnly, nullptr,
	 nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid features '80000', must be a hex value with 0x prefix (e.g., 0x80000)\n", 1},
	{"HotplugBothQueueCounts", {"hotplug", HP_BASE, "-n", "4", "-qp", "2"}, Conn::kConnectOnly, nullptr, nullptr,
	 HOTPLUG_USAGE, "Please specify either max_queue_pairs or num_queues\n", 1},
	{"HotplugNoQueueCount", {"hotplug", HP_BASE}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "Please specify either max_queue_pairs or num_queues\n", 1},
	{"HotplugQpLast", {"hotplug", HP_BASE, "-qp"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "Option -qp requires an argument\n", 1},
	{"HotplugMissingMac", {"hotplug", "-i", "qor5_0", "-t", "1500", "-s", "256", "-n", "3"}, Conn::kConnectOnly,
	 nullptr, nullptr, HOTPLUG_USAGE, "hotplug: Missing required parameters\n", 1},
	{"HotplugZeroMtuIsMissing", {"hotplug", "-i", "q", "-m", "00:11:22:33:44:55", "-t", "0", "-s", "256", "-n", "3"},
	 Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE, "hotplug: Missing required parameters\n", 1},
	{"HotplugLeftOver", {"hotplug", HP_BASE, "-n", "3", "extra"}, Conn::kConnectOnly, nullptr, nullptr,
	 HOTPLUG_USAGE, "hotplug: unexpected argument 'extra'\n", 1},
	{"HotplugUnknownOption", {"hotplug", "-x"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid option -- 'x'\nInvalid hotplug option\n", 1},
	{"HotplugOptionWithoutValue", {"hotplug", "-n", "3", "-i"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: option requires an argument -- 'i'\nInvalid hotplug option\n", 1},
	{"NumericNegative", {"hotplug", "-t", "-1"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: mtu option '-1' is out of valid range (0-2147483647)\n", 1},
	{"NumericTrailingLetter", {"hotplug", "-t", "7a"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: mtu option '7a' contains invalid characters\n", 1},
	{"NumericAboveIntMax", {"hotplug", "-t", "2147483648"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: mtu option '2147483648' is out of valid range (0-2147483647)\n", 1},
	{"NumericOverflow", {"hotplug", "-s", "99999999999999999999"}, Conn::kConnectOnly, nullptr, nullptr,
	 HOTPLUG_USAGE, "hotplug: max_queue_size option '99999999999999999999' caused overflow/underflow\n", 1},
	{"NumericNoDigits", {"hotplug", "-n", "abc"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: num_queues option requires a numeric argument, not 'abc'\n", 1},
	{"MacBadDigit", {"hotplug", "-m", "00:11:22:33:44:5G"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid MAC address '00:11:22:33:44:5G', character 'G' at position 17 is not a hex digit\n", 1},
	{"MacBadSeparator", {"hotplug", "-m", "00-11:22:33:44:55"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid MAC address '00-11:22:33:44:55', expected ':' at position 3\n", 1},
	{"MacShort", {"hotplug", "-m", "00:11:22"}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: invalid MAC address '00:11:22', must be in format XX:XX:XX:XX:XX:XX (17 characters)\n", 1},
	{"MacEmpty", {"hotplug", "-m", ""}, Conn::kConnectOnly, nullptr, nullptr, HOTPLUG_USAGE,
	 "hotplug: MAC address cannot be empty\n", 1},

	/* ---- unplug ---------------------------------------------------------- */
	{"UnplugByPf", {"unplug", "-p", "1", "-w", "2"}, Conn::kRequest, "unplug",
	 "{\"id\":1,\"hp_host_awareness\":2" T100, OK_OUT, "", 0},
	{"UnplugByVuid", {"unplug", "--vuid", "MT2334X0"}, Conn::kRequest, "unplug", "{\"vuid\":\"MT2334X0\"" T100, OK_OUT,
	 "", 0},
	{"UnplugPoweroffShorterThanTimeout", {"unplug", "-p", "1", "-T", "30"}, Conn::kRequest, "unplug",
	 "{\"id\":1,\"hotplug_poweroff_timeout\":30" T100, OK_OUT, "", 0},
	{"UnplugPoweroffExtendsTimeout", {"unplug", "-p", "1", "-T", "95"}, Conn::kRequest, "unplug",
	 "{\"id\":1,\"hotplug_poweroff_timeout\":95,\"rpc_timeout_sec\":105}", OK_OUT, "", 0},
	{"UnplugPoweroffRereadsTimeout", {"unplug", "-p", "1", "-T", "95"}, Conn::kRequest, "unplug",
	 "{\"id\":1,\"hotplug_poweroff_timeout\":95,\"rpc_timeout_sec\":105}", OK_OUT,
	 "Warning: Invalid ZARNIK_TIMEOUT value 'x', using default 100.0 seconds\n"
	 "Warning: Invalid ZARNIK_TIMEOUT value 'x', using default 100.0 seconds\n", 0, {"ZARNIK_TIMEOUT=x"}},
	{"UnplugPoweroffOutOfRange", {"unplug", "-p", "1", "-T", "901"}, Conn::kConnectOnly, nullptr, nullptr,
	 UNPLUG_USAGE, "unplug: hotplug_poweroff_timeout must be in range 1-900 seconds\n", 1},
	{"UnplugPoweroffWithAbMode", {"unplug", "-p", "1", "-T", "30", "-w", "3"}, Conn::kConnectOnly, nullptr, nullptr,
	 UNPLUG_USAGE, "unplug: --hotplug_poweroff_timeout is not applicable for host_aware_ab mode (-w 3)\n", 1},
	{"UnplugBothIds", {"unplug", "-p", "0", "-u", "x"}, Conn::kConnectOnly, nullptr, nullptr, UNPLUG_USAGE,
	 "unplug: Please specify either -p or -u\n", 1},
	{"UnplugUnknownOptionNoUsage", {"unplug", "-z"}, Conn::kConnectOnly, nullptr, nullptr, "",
	 "unplug: invalid option -- 'z'\nInvalid unplug option\n", 1},

	/* ---- list ------------------------------------------------------------ */
	{"ListAll", {"list"}, Conn::kRequest, "list", "{\"rpc_timeout_sec\":100}", OK_OUT, "", 0},
	{"ListController", {"list", "-c"}, Conn::kRequest, "list", "{\"controller_only\":true" T100, OK_OUT, "", 0},
	{"ListPfs", {"list", "-d", "-p"}, Conn::kRequest, "list", "{\"devices_only\":true,\"devices_type\":\"pf\"" T100,
	 OK_OUT, "", 0},
	{"ListVfsOfPf", {"list", "-d", "-v", "-p", "3"}, Conn::kRequest, "list",
	 "{\"devices_only\":true,\"devices_type\":\"vf\",\"parent_pf_id\":3" T100, OK_OUT, "", 0},
	{"ListVfsOfPfAttached", {"list", "-d", "-v", "--pf=0x2"}, Conn::kRequest, "list",
	 "{\"devices_only\":true,\"devices_type\":\"vf\",\"parent_pf_id\":2" T100, OK_OUT, "", 0},
	{"ListPfWithId", {"list", "-d", "-p", "3"}, Conn::kConnectOnly, nullptr, nullptr, LIST_USAGE,
	 "Error: -p/--pf does not accept an ID; use '-v -p ID' to list VFs of a parent PF.\n", 1},
	{"ListPfWithoutDevices", {"list", "-p"}, Conn::kConnectOnly, nullptr, nullptr, LIST_USAGE,
	 "Error: -p/--pf and -v/--vf require -d/--devices.\n", 1},
	{"ListTwoKinds", {"list", "-c", "-f"}, Conn::kConnectOnly, nullptr, nullptr, LIST_USAGE,
	 "Error: use at most one of -c/--controller, -d/--devices, -f/--config-file.\n", 1},
	{"ListPositional", {"list", "all"}, Conn::kConnectOnly, nullptr, nullptr, LIST_USAGE,
	 "Error: 'list' command does not take any positional arguments.\n", 1},

	/* ---- query ----------------------------------------------------------- */
	{"QueryRxDropsStatus", {"query", "-p", "0", "rx_drops", "status"}, Conn::kRequest, "query",
	 "{\"all\":0,\"pf\":0,\"dbg_stats\":0,\"brief\":1,\"latency_stats\":0,\"stats_clear\":0,\"rx_drops\":1,"
	 "\"rx_drops_status\":1" T100, OK_OUT, "", 0},
	{"QueryRxDropsOnly", {"query", "rx_drops", "--drops-only", "-a"}, Conn::kRequest, "query",
	 "{\"all\":1,\"dbg_stats\":0,\"brief\":1,\"latency_stats\":0,\"stats_clear\":0,\"rx_drops\":1,"
	 "\"rx_drops_drops_only\":1" T100, OK_OUT, "", 0},
	{"QueryEverything", {"query", "-p", "0", "-v", "2", "-q", "3", "--dbg_stats", "-l", "-s"}, Conn::kRequest,
	 "query",
	 "{\"all\":0,\"vf\":2,\"pf\":0,\"queue_id\":3,\"dbg_stats\":1,\"brief\":0,\"latency_stats\":1,\"stats_clear\":1"
	 T100, OK_OUT, "", 0},
	{"QueryPfAndVuid", {"query", "-p", "0", "-u", "x"}, Conn::kConnectOnly, nullptr, nullptr, QUERY_USAGE,
	 "query: Please specify either \"-p\" or \"-u\"\n", 1},
	{"QueryVfWithoutPf", {"query", "-v", "1"}, Conn::kConnectOnly, nullptr, nullptr, QUERY_USAGE,
	 "query: Please specify either \"-p + -v\" or \"-u\"\n", 1},
	{"QueryLeftOver", {"query", "status"}, Conn::kConnectOnly, nullptr, nullptr, QUERY_USAGE,
	 "query: unexpected argument 'status'\n", 1},

	/* ---- log, update, health, stats -------------------------------------- */
	{"LogLevel", {"log", "--level", "debug"}, Conn::kRequest, "log_level", "{\"level\":\"debug\"" T100, OK_OUT, "", 0},
	{"LogMissingLevel", {"log"}, Conn::kConnectOnly, nullptr, nullptr, LOG_USAGE,
	 "log: Missing required parameter -l\n", 1},
	{"LogBadLevel", {"log", "-l", "warn"}, Conn::kConnectOnly, nullptr, nullptr, LOG_USAGE,
	 "log: Invalid level 'warn'. Valid options are: info, err, debug\n", 1},
	{"UpdateStartForce", {"update", "-s", "-f"}, Conn::kRequest, "update", "{\"start\":1,\"force\":1" T100, OK_OUT, "",
	 0},
	{"UpdateStatus", {"update", "--status"}, Conn::kRequest, "update", "{\"status\":1" T100, OK_OUT, "", 0},
	{"UpdateStatusForce", {"update", "-t", "-f"}, Conn::kConnectOnly, nullptr, nullptr, UPDATE_USAGE,
	 "update: -f/--force is only valid with -s\n", 1},
	{"UpdateNeither", {"update"}, Conn::kConnectOnly, nullptr, nullptr, UPDATE_USAGE,
	 "update: Please specify either -s or -t\n", 1},
	{"HealthAll", {"health", "--all"}, Conn::kRequest, "health", "{\"all\":1,\"subcmd\":0" T100, OK_OUT, "", 0},
	{"HealthShowVf", {"health", "show", "-p", "0", "-v", "1"}, Conn::kRequest, "health",
	 "{\"vf\":1,\"pf\":0,\"all\":0,\"subcmd\":0" T100, OK_OUT, "", 0},
	{"HealthShowAfterOptions", {"health", "-u", "V1", "show"}, Conn::kRequest, "health",
	 "{\"vuid\":\"V1\",\"all\":0,\"subcmd\":0" T100, OK_OUT, "", 0},
	{"HealthVfWithoutPf", {"health", "-v", "1"}, Conn::kConnectOnly, nullptr, nullptr, HEALTH_USAGE,
	 "health: Please specify both -p and -v when querying a VF\n", 1},
	{"HealthNoDevice", {"health"}, Conn::kConnectOnly, nullptr, nullptr, HEALTH_USAGE,
	 "health: Please specify either a specific device (-p, -v, -u) or use --all\n", 1},
	{"HealthBadSubcommand", {"health", "check", "-p", "0"}, Conn::kConnectOnly, nullptr, nullptr, HEALTH_USAGE,
	 "Invalid health subcommand: check\n", 1},
	{"HealthHelpWord", {"health", "help"}, Conn::kConnectOnly, nullptr, nullptr, HEALTH_USAGE, "", 0},
	{"StatsVf", {"stats", "-p", "0", "-v", "1", "-q", "2"}, Conn::kRequest, "stats",
	 "{\"vf\":1,\"pf\":0,\"queue_id\":2" T100, OK_OUT, "", 0},
	{"StatsNoDevice", {"stats"}, Conn::kConnectOnly, nullptr, nullptr, STATS_USAGE,
	 "stats: Please specify either -p or -u\n", 1},
	{"StatsVfWithVuid", {"stats", "-u", "x", "-v", "1"}, Conn::kConnectOnly, nullptr, nullptr, STATS_USAGE,
	 "stats: Please specify either \"-p + -v\" or \"-u\"\n", 1},

	/* ---- validate: no connection ----------------------------------------- */
	{"ValidateObject", {"validate", "-f", kGoodConf}, Conn::kNoConnect, nullptr, nullptr,
	 "/opt/dravolin/good.conf is valid\n", "", 0},
	{"ValidateWithoutServer", {"validate", "--file", kGoodConf}, Conn::kNoListener, nullptr, nullptr,
	 "/opt/dravolin/good.conf is valid\n", "", 0},
	{"ValidateArray", {"validate", "-f", kArrayConf}, Conn::kNoConnect, nullptr, nullptr, "",
	 "Error: /opt/dravolin/array.conf must contain a JSON object, not a primitive value\n"
	 "Expected format: {\"ib_dev_p0\": \"qor5_0\", ...}\n", 1},
	{"ValidateTrailingText", {"validate", "-f", kTrailingConf}, Conn::kNoConnect, nullptr, nullptr, "",
	 "Error: invalid JSON in /opt/dravolin/trailing.conf\n", 1},
	{"ValidateBroken", {"validate", "-f", kBrokenConf}, Conn::kNoConnect, nullptr, nullptr, "",
	 "Error: invalid JSON in /opt/dravolin/broken.conf\n", 1},
	{"ValidateMissingFile", {"validate", "-f", "/opt/dravolin/absent.conf"}, Conn::kNoConnect, nullptr, nullptr, "",
	 "Cannot open file: /opt/dravolin/absent.conf\n", 1},
	{"ValidateNoFile", {"validate"}, Conn::kNoConnect, nullptr, nullptr, VALIDATE_USAGE,
	 "validate: file parameter required\n", 1},
	{"ValidateHelp", {"validate", "-h"}, Conn::kNoListener, nullptr, nullptr, VALIDATE_USAGE, "", 0},

	/* ---- modify ---------------------------------------------------------- */
	{"ModifyState", {"modify", "-p", "0", "device", "-s", "0x7"}, Conn::kRequest, "modify",
	 "{\"pf\":0,\"all\":0,\"subcmd\":0,\"state\":7" T100, OK_OUT, "", 0},
	{"ModifyStateBit4", {"modify", "-p", "0", "device", "-s", "0x10"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE,
	 "zarnik modify device: invalid state '0x10', only bits 0,1,2,3,6,7 allowed (valid range: 0x0-0xCF)\n", 1},
	{"ModifyStateWithoutPrefix", {"modify", "-p", "0", "device", "-s", "7"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE, "zarnik modify device: invalid state '7', must be a hex value with 0x prefix (e.g., 0x7)\n", 1},
	{"ModifyQpAlias", {"modify", "-p", "0", "device", "-qp", "4"}, Conn::kRequest, "modify",
	 "{\"pf\":0,\"all\":0,\"subcmd\":0,\"max_queue_pairs\":4" T100, OK_OUT, "", 0},
	{"ModifyQpAliasNotANumber", {"modify", "-p", "0", "device", "-qp", "abc"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE, "zarnik modify device: invalid max_queue_pairs 'abc', must be a non-negative integer\n", 1},
	{"ModifyQpAliasHexRefused", {"modify", "-p", "0", "device", "-qp", "0x4"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE, "zarnik modify device: invalid max_queue_pairs '0x4', must be a non-negative integer\n", 1},
	{"ModifyLongQpTakesHex", {"modify", "-v", "1", "-p", "0", "device", "-Q", "0x4", "--mtu", "010"},
	 Conn::kRequest, "modify", "{\"pf\":0,\"vf\":1,\"all\":0,\"subcmd\":0,\"mtu\":8,\"max_queue_pairs\":4" T100,
	 OK_OUT, "", 0},
	{"ModifyAliasesAndOrder",
	 {"modify", "-a", "device", "-dim", "disable", "-r", "0x3F", "-dc", "enable", "-f", "+CSUM", "-pkt_cnt",
	  "disable", "-aarfs", "enable", "-o", "0x9", "-d", "tcp:80:1", "-l", "1", "-b", "2"},
	 Conn::kRequest, "modify",
	 "{\"all\":1,\"features\":\"+CSUM\",\"subcmd\":0,\"link\":1,\"supported_hash_types\":9,\"rx_mode\":\"0x3F\","
	 "\"dst_port\":\"tcp:80:1\",\"rx_dma_q_num\":2,\"drop_counter\":\"enable\",\"packet_counter\":\"disable\","
	 "\"aarfs_config\":\"enable\",\"dim_config\":\"disable\"" T100, OK_OUT, "", 0},
	{"ModifyAliasBadSwitch", {"modify", "-p", "0", "device", "-dc", "on"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE, "zarnik modify device: invalid drop_counter 'on', must be 'enable' or 'disable'\n", 1},
	{"ModifyHashTypesBit6", {"modify", "-p", "0", "device", "-o", "0x40"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEVICE_USAGE,
	 "zarnik modify device: invalid supported_hash_types '0x40', only bits 0-5 allowed (valid range: 0x0-0x3F)\n"
	 "  Bit 0: IPv4, Bit 1: TCPv4, Bit 2: UDPv4\n  Bit 3: IPv6, Bit 4: TCPv6, Bit 5: UDPv6\n\n", 1},
	{"ModifyRxModeHuge", {"modify", "-p", "0", "device", "-r", "0x10000000000000000000"}, Conn::kConnectOnly, nullptr,
	 nullptr, DEVICE_USAGE,
	 "zarnik modify device: invalid rx_mode '0x10000000000000000000', only RX mode bits 0-5 allowed (max 0x3F)\n", 1},
	{"ModifyLinkTwo", {"modify", "-p", "0", "device", "-l", "2"}, Conn::kConnectOnly, nullptr, nullptr, DEVICE_USAGE,
	 "zarnik modify device: invalid link '2', must be 0 or 1\n", 1},
	{"ModifyDeviceNothing", {"modify", "-p", "0", "device"}, Conn::kConnectOnly, nullptr, nullptr, DEVICE_USAGE,
	 "zarnik modify device: error: at least one device parameter is required\n", 1},
	{"ModifyDeviceLeftOver", {"modify", "-p", "0", "device", "-t", "1500", "more"}, Conn::kConnectOnly, nullptr,
	 nullptr, DEVICE_USAGE, "zarnik modify device: unexpected argument 'more'\n", 1},
	{"ModifyQueue", {"modify", "-p", "0", "queue", "-e", "cqe", "-n", "16", "-c", "8"}, Conn::kRequest, "modify",
	 "{\"pf\":0,\"all\":0,\"subcmd\":1,\"period_mode\":\"cqe\",\"period\":16,\"max_count\":8" T100, OK_OUT, "", 0},
	{"ModifyQueueMissingCount", {"modify", "-p", "0", "queue", "-e", "event", "-n", "10"}, Conn::kConnectOnly,
	 nullptr, nullptr, QUEUE_USAGE,
	 "zarnik modify queue: error: all of the following arguments are required: -e/--period_mode, -n/--period, "
	 "-c/--max_count\n", 1},
	{"ModifyQueueBadMode", {"modify", "queue", "-e", "poll"}, Conn::kConnectOnly, nullptr, nullptr, QUEUE_USAGE,
	 "zarnik modify queue: invalid period_mode 'poll', should be 'event' or 'cqe'\n", 1},
	{"ModifyGlobalMode", {"modify", "global", "dc", "--mode", "sync"}, Conn::kRequest, "modify",
	 "{\"all\":0,\"subcmd\":2,\"mode\":\"sync\"" T100, OK_OUT, "", 0},
	{"ModifyGlobalPollFreq", {"modify", "global", "dc", "-f", "0x3c", "-m", "async"}, Conn::kRequest, "modify",
	 "{\"all\":0,\"subcmd\":2,\"mode\":\"async\",\"poll_freq\":60" T100, OK_OUT, "", 0},
	{"ModifyGlobalPollFreq601", {"modify", "global", "dc", "--poll_freq", "601"}, Conn::kConnectOnly, nullptr,
	 nullptr, "", "poll_freq must be between 1 and 600\n", 1},
	{"ModifyGlobalNoOption", {"modify", "global", "dc"}, Conn::kConnectOnly, nullptr, nullptr,
	 "usage: zarnik modify global dc [--mode <async|sync>] [--poll_freq <seconds>]\n",
	 "modify global dc: at least one option is required\n", 1},
	{"ModifyGlobalNoTopic", {"modify", "global"}, Conn::kConnectOnly, nullptr, nullptr,
	 "usage: zarnik modify global <topic> [options]\ntopics: dc\n", "modify global: topic is required\n", 1},
	{"ModifyGlobalOptionFirst", {"modify", "global", "-m", "sync"}, Conn::kConnectOnly, nullptr, nullptr,
	 "usage: zarnik modify global <topic> [options]\ntopics: dc\n", "modify global: topic must come before options\n",
	 1},
	{"ModifyGlobalUnknownTopic", {"modify", "global", "xy"}, Conn::kConnectOnly, nullptr, nullptr, "topics: dc\n",
	 "Unknown topic 'xy'\n", 1},
	{"ModifyGlobalHelp", {"modify", "global", "--help"}, Conn::kConnectOnly, nullptr, nullptr,
	 "usage: zarnik modify global <topic> [options]\n\ntopics:\n  dc\t\t\tdrop counter settings\n\n"
	 "For topic help:\n  zarnik modify global dc -h\n", "", 0},
	{"ModifyNothing", {"modify"}, Conn::kConnectOnly, nullptr, nullptr, MODIFY_USAGE,
	 "modify: missing subcommand (device or queue)\n", 1},
	{"ModifyNoSubcommand", {"modify", "-p", "0"}, Conn::kConnectOnly, nullptr, nullptr, MODIFY_USAGE,
	 "Error: No subcommand specified\n", 1},
	{"ModifyNoSubcommandHelp", {"modify", "-p", "0", "-h"}, Conn::kConnectOnly, nullptr, nullptr, MODIFY_USAGE, "", 0},

	/* ---- debug ----------------------------------------------------------- */
	{"DebugRingWithPf", {"debug", "-p", "0", "ring", "-q", "1", "-t", "avail"}, Conn::kRequest, "debug",
	 "{\"pf\":0,\"subcmd\":3,\"queue_id\":1,\"ring_type\":\"avail\"" T100, OK_OUT, "", 0},
	{"DebugRingFirstSendsNoPf", {"debug", "ring", "-q", "1", "-t", "avail", "-s", "0x10", "-c", "4"}, Conn::kRequest,
	 "debug", "{\"subcmd\":3,\"queue_id\":1,\"ring_type\":\"avail\",\"start\":16,\"count\":4" T100,
	 "{\n\t\"errno\":\t-22,\n\t\"msg\":\t\"-a or -p or -u is needed!\"\n}\n", "", 1, {}, Behaviour::kReply,
	 {"{\"id\":1,\"result\":{\"errno\":-22,\"msg\":\"-a or -p or -u is needed!\"}}"}},
	{"DebugMemWithoutCount", {"debug", "-p", "0", "mem", "-a", "0x1000"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEBUG_USAGE, "debug mem: missing required parameters\n", 1},
	{"DebugMem", {"debug", "-p", "0", "-v", "1", "mem", "-a", "0x1000", "-n", "4"}, Conn::kRequest, "debug",
	 "{\"pf\":0,\"vf\":1,\"subcmd\":2,\"address\":\"0x1000\",\"num_dword\":4" T100, OK_OUT, "", 0},
	{"DebugCoredump", {"debug", "coredump"}, Conn::kRequest, "debug", "{\"subcmd\":6" T100, OK_OUT, "", 0},
	{"DebugUnknownOptionIsTheSubcommand", {"debug", "-p", "0", "--bogus"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEBUG_USAGE, "Invalid debug subcommand: --bogus\n", 1},
	{"DebugNoSubcommand", {"debug", "-p", "0"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE, "", 1},
	{"DebugAarfsMissing", {"debug", "aarfs"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "debug aarfs: missing sub-subcommand\n", 1},
	{"DebugAarfsHashPfReplaces", {"debug", "-p", "1", "aarfs", "dump_hash", "-p", "2"}, Conn::kRequest, "debug",
	 "{\"pf\":2,\"subcmd\":9" T100, OK_OUT, "", 0},
	{"DebugAarfsStats", {"debug", "aarfs", "dump_stats"}, Conn::kRequest, "debug", "{\"subcmd\":11" T100, OK_OUT, "",
	 0},
	{"DebugAarfsBad", {"debug", "aarfs", "dump_all"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "Invalid debug aarfs sub-subcommand: dump_all\n", 1},
	{"DebugDmaqExtra", {"debug", "dmaq", "dump", "now"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "debug dmaq dump: unexpected argument 'now'\n", 1},
	{"DebugVnetEventLogLevel", {"debug", "vnet_event", "--log_level", "3"}, Conn::kRequest, "debug",
	 "{\"subcmd\":18,\"log_level\":3" T100, OK_OUT, "", 0},
	{"DebugVnetEventStatsExtra", {"debug", "vnet_event", "stats", "x"}, Conn::kConnectOnly, nullptr, nullptr,
	 DEBUG_USAGE, "debug vnet_event stats: unexpected argument 'x'\n", 1},
	{"DebugVnetEventBad", {"debug", "vnet_event", "nope"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "debug vnet_event: invalid sub-subcommand: nope\n", 1},
	{"DebugOptionsNone", {"debug", "options"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "debug options: error: at least one of the following arguments is required: --dma_q_rec, --lm_log\n", 1},
	{"DebugOptionsBadSwitch", {"debug", "options", "-d", "maybe"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "zarnik modify device: invalid dma_q_rec 'maybe', must be 'enable' or 'disable'\n", 1},
	{"DebugTriggerMissingQueue", {"debug", "trigger"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "debug trigger: missing required parameter\n", 1},
	{"DebugUnknownSubcommand", {"debug", "frob"}, Conn::kConnectOnly, nullptr, nullptr, DEBUG_USAGE,
	 "Invalid debug subcommand: frob\n", 1},
};
// clang-format on

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

struct ClientRun {
	std::string out, err;
	// Stays -1 if the client couldn't be started or was ended by a signal. Exit statuses run from
	// 0 to 255, so no row can match it by accident.
	int status = -1;
};


// Runs the client once, to its end, and returns what it wrote. Output goes to temporary files and
// not to pipes, so a long text can't fill a pipe and block the client while this function is
// waiting for it.
ClientRun run_client(const std::vector<const char *> &args, const std::vector<const char *> &extra_env)
{
	// posix_spawn takes pointers to non-const characters, hence the casts; it doesn't write to the
	// strings, and the child works on its own copy.
	std::vector<char *> argv{const_cast<char *>("zarnik")};
	for (const char *a : args)
		argv.push_back(const_cast<char *>(a));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	// The lengths 15 and 16 take in the "=", so only these exact names are dropped and a longer
	// name with the same beginning stays. An inherited ZARNIK_TIMEOUT would change rpc_timeout_sec
	// in the requests; POSIXLY_CORRECT would make GNU getopt stop at the first non-option
	// argument.
	for (char **e = environ; *e; e++)
		if (strncmp(*e, "ZARNIK_TIMEOUT=", 15) != 0 && strncmp(*e, "POSIXLY_CORRECT=", 16) != 0)
			envp.push_back(*e);
	for (const char *e : extra_env)
		envp.push_back(const_cast<char *>(e));
	envp.push_back(nullptr);

	ClientRun r;
	// tmpfile gives a file that is removed when it is closed, so there is nothing to clean up and
	// no name that two runs could share.
	FILE *out = tmpfile();
	FILE *err = tmpfile();
	// An early return keeps status -1, so the row fails on its status check.
	if (!out || !err)
		return r;
	// The actions are carried out in the child alone; this process keeps its own standard output
	// and error for gtest.
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, fileno(out), STDOUT_FILENO);
	// With two files, the order of lines between the two streams isn't recorded. A row can check
	// the order within one stream only, as TimeoutWarningComesFirst does.
	posix_spawn_file_actions_adddup2(&fa, fileno(err), STDERR_FILENO);
	pid_t pid = -1;
	// An error comes back as the return value, not in errno. posix_spawn doesn't search PATH, so
	// ZARNIK_CLIENT_PATH has to be a path to the program.
	const int rc = posix_spawn(&pid, ZARNIK_CLIENT_PATH, &fa, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&fa);
	// After a failed spawn there is no child, and with pid still at -1 waitpid would wait for any
	// child process.
	if (rc == 0) {
		int status = 0;
		// This wait has no limit of its own. Rows whose server never completes a reply therefore
		// set a short ZARNIK_TIMEOUT, such as 0.5, as the default would hold up the test for 100
		// seconds. A client ended by a signal fails WIFEXITED and leaves -1.
		if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
			r.status = WEXITSTATUS(status);
	}
	// Read only after the wait, when the output is complete. The child's descriptors share their
	// file position with these streams, so it now stands at the end of the output and read_all has
	// to read from the start.
	r.out = zarnik_test::read_all(out);
	r.err = zarnik_test::read_all(err);
	fclose(out);
	fclose(err);
	return r;
}

// Picks the port for the case's server from the first argument alone. It must agree with the
// client's own choice: on a wrong port a kRequest row would see no connection, and a kNoConnect
// row would pass without proving anything.
uint16_t port_of(const Case &c)
{
	// NoArgument has an empty list, where args[0] would be out of bounds. It becomes "" and falls
	// through to the last port.
	const std::string cmd = c.args.empty() ? "" : c.args[0];
	if (cmd == "version" || cmd == "restart" || cmd == "update")
		return 12191;
	if (cmd == "health")
		return 22190;
	// Also reached by rows whose client isn't to connect: no argument, an unknown word,
	// `validate`. For those the kNoConnect check says that this one port wasn't contacted; it
	// doesn't watch the other two.
	return 12190;
}

// Replaces the file's whole content. The stream is closed at the end of the function, which
// flushes the text before a client is started to read it. The directory must exist already, as
// ofstream doesn't create one.
void write_file(const char *path, const char *text)
{
	std::ofstream f(path, std::ios::binary);
	f << text;
}

class ClientGolden : public testing::TestWithParam<Case> {
protected:
	// gtest calls this before each row, so the files are there whichever rows run and in whichever
	// order. absent.conf isn't written, as ValidateMissingFile needs it missing.
	void SetUp() override
	{
		// The blank line at the end matters: whitespace after the object must be accepted, while
		// the " x" of kTrailingConf must not.
		write_file(kGoodConf, "{\n  \"ib_dev_p0\": \"qor5_0\"\n}\n\n");
		write_file(kArrayConf, "[1, 2]");
		write_file(kTrailingConf, "{} x");
		write_file(kBrokenConf, "{\"a\":");
	}
};

// The server listens first, the client then runs to its end, the server is stopped, and only then
// are results compared. What the client printed and what the server received are checked against
// strings built from the same row.
TEST_P(ClientGolden, RequestOutputAndStatus)
{
	const Case &c = GetParam();
	std::vector<std::string> reply;
	for (const char *s : c.reply)
		reply.emplace_back(s);
	// Only kReply gets the standard answer. The kSilent and kClose rows go on with an empty list,
	// as they have nothing to send.
	if (c.behaviour == Behaviour::kReply && reply.empty())
		reply.emplace_back(OK_REPLY);
	ScriptedServer server(port_of(c), c.behaviour, reply);
	if (c.conn != Conn::kNoListener) {
		// Has to come before the client is spawned, or its connection could be refused. ASSERT
		// ends the test here, so a port that can't be opened shows up as such and not as a string
		// of mismatches.
		ASSERT_TRUE(server.start()) << "port " << port_of(c);
	}

	const ClientRun r = run_client(c.args, c.env);
	// Comes before accepted() and received() are read. It also runs for a kNoListener row, where
	// start() was never called, so stop() has to cope with that.
	server.stop();

	std::string want_out = c.out;
	std::string request;
	if (c.method) {
		// For `list -c` this grows into
		// {"jsonrpc":"2.0","id":1,"method":"list","params":{"controller_only":true,"rpc_timeout_sec":100}}.
		// It is compared as text, so the order of members counts.
		request = std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"") + c.method + "\"";
		// Null params leave the member out altogether: `version` sends
		// {"jsonrpc":"2.0","id":1,"method":"version"} and prints no params line.
		if (c.params) {
			request += std::string(",\"params\":") + c.params;
			// The client prints its params on a line of their own before it has a reply.
			// SilentServerTimesOut therefore has an empty out in its row and still expects the
			// line {"rpc_timeout_sec":0.5}.
			want_out = std::string(c.params) + "\n" + want_out;
		}
		request += "}";
	}
	EXPECT_EQ(r.status, c.status);
	// The size is tested first since size() - 3 is unsigned: for an empty text it would wrap to a
	// huge position, and compare would throw std::out_of_range.
	if (want_out.size() >= 3 && want_out.compare(want_out.size() - 3, 3, "...") == 0) {
		const std::string prefix = want_out.substr(0, want_out.size() - 3);
		// substr stops at the end of a shorter output and doesn't throw, so a missing usage is
		// reported as a mismatch. The whole output is added to the message, as the comparison
		// shows only its beginning.
		EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
	} else {
		EXPECT_EQ(r.out, want_out);
	}
	EXPECT_EQ(r.err, c.err);
	switch (c.conn) {
	case Conn::kRequest:
	case Conn::kConnectOnly:
		EXPECT_TRUE(server.accepted());
		// For kConnectOnly the expected request is "", so this proves that nothing was sent after
		// connecting. Such a row must leave method null.
		EXPECT_EQ(server.received(), request);
		break;
	case Conn::kNoConnect:
		EXPECT_FALSE(server.accepted());
		break;
	case Conn::kNoListener:
		break;
	}
}

// The row's name becomes part of the test's name, so it must be unique within the table and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ClientGolden, testing::ValuesIn(kCases),
			 [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// Starts no server, so a client that needed one for `--buildinfo` would fail here. The values
// differ from build to build; only the keys, their order and the presence of a value are checked.
TEST(ClientBuildInfo, NineLinesOnStandardOutput)
{
	const ClientRun r = run_client({"--buildinfo"}, {});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	// Each key is padded to 14 characters, and the padding is compared too. The array's order is
	// the order of the output lines.
	const char *keys[] = {"build_id:     ", "version:      ", "branch:       ", "commit:       ", "build_source: ",
			      "build_time:   ", "build_host:   ", "compiler:     ", "features:     "};
	// Start of the line being checked. It moves only past a newline that was found, so it can't
	// exceed the size of the output.
	size_t pos = 0;
	for (const char *key : keys) {
		// With too few lines pos equals the size, which compare accepts; it then sets an empty
		// text against the key and fails here without an exception. ASSERT is used because
		// positions after a wrong line mean nothing.
		ASSERT_EQ(r.out.compare(pos, strlen(key), key), 0) << r.out;
		const size_t end = r.out.find('\n', pos);
		// Without a newline, end is npos and end + 1 would wrap to 0, sending the next key back to
		// the first line.
		ASSERT_NE(end, std::string::npos);
		// At least one character must follow the padding. On the first line pos is 0 and the key
		// is 14 long, so the newline must be at 15 or later. EXPECT lets the remaining keys be
		// checked after an empty value.
		EXPECT_GT(end, pos + strlen(key)) << key;
		pos = end + 1;
	}
	// Fails on a tenth line or on text after the last newline.
	EXPECT_EQ(pos, r.out.size());
}

} // namespace
} // namespace zarnik_client_test
