/* The commands hotplug, unplug, list, query, log, version, restart,
 * validate, update, health and stats: a table each. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>

#include "zarnik_client/client.h"
#include "zarnik_client/command_table.h"

using namespace zarnik_client;

// Two steps are needed, because # does not expand its operand: STR(POWEROFF_TIMEOUT_MAX) gives
// "900", while STR_ alone would give the macro's name.
#define STR_(x) #x
#define STR(x) STR_(x)
/* The longest wait for the host's power-off an unplug may ask for. */
#define POWEROFF_TIMEOUT_MAX 900

namespace {

// In bytes, 1 GiB. validate_cmd refuses a larger file before it allocates memory for it.
constexpr long kMaxConfigSize = 1073741824;

/* ---- hotplug ------------------------------------------------------------- */

constexpr char kHotplugUsage[] =
	"usage: zarnik hotplug [-h] -i IB_DEVICE -m MAC -t MTU [-n NUM_QUEUES]\n"
	"                       -s MAX_QUEUE_SIZE [-u SF_NUM] [-f FEATURES] [-l]\n"
	"                       [-qp MAX_QUEUE_PAIRS]\n"
	"\n"
	"options:\n"
	"  -h, --help            show this help message and exit\n"
	"  -i IB_DEVICE, --ib_device IB_DEVICE\n"
	"                        IB device name for creating data path SF, e.g, qor5_0\n"
	"  -m MAC, --mac MAC     MAC in format 00:11:22:33:44:55\n"
	"  -t MTU, --mtu MTU     MTU\n"
	"  -n NUM_QUEUES, --num_queues NUM_QUEUES\n"
	"                        max number of queues, at least 3\n"
	"  -s MAX_QUEUE_SIZE, --max_queue_size MAX_QUEUE_SIZE\n"
	"                        max depth of each queue\n"
	"  -u SF_NUM, --sf_num SF_NUM\n"
	"                        SF number\n"
	"  -f FEATURES, --features FEATURES\n"
	"                        Feature bits in hex: e.g, 0x80000 for vlan\n"
	"                          VIRTIO_NET_F_CSUM            0\n"
	"                          VIRTIO_NET_F_GSO             6\n"
	"                          VIRTIO_NET_F_GUEST_TSO4      7\n"
	"                          VIRTIO_NET_F_GUEST_TSO6      8\n"
	"                          VIRTIO_NET_F_HOST_TSO4       11\n"
	"                          VIRTIO_NET_F_HOST_TSO6       12\n"
	"                          VIRTIO_NET_F_CTRL_VLAN       19\n"
	"                          VIRTIO_NET_F_GUEST_ANNOUNCE  21\n"
	"                          VIRTIO_NET_F_HASH_REPORT     57\n"
	"  -l, --legacy          Create legacy (transitional) device\n"
	"  -qp MAX_QUEUE_PAIRS, --max_queue_pairs MAX_QUEUE_PAIRS\n"
	"                        Modify maximum number of queue pairs, each pair has 1 tx and 1 rx\n"
	"  -w HP_HOST_AWARENESS, --hp_host_awareness HP_HOST_AWARENESS\n"
	"                        Hotplug host awareness mode:\n"
	"                          0 - use device default mode\n"
	"                          1 - use host-aware mode\n"
	"                          2 - use host-unaware mode (Not recommended)\n"
	"                          3 - use host-aware Attention Button mode\n"
	"                              (unplug must also use mode 3)\n";

/* "0x" or "0X" and more, read in base 16 up to the first character that is
 * no hexadecimal digit; a value beyond 64 bits is refused, not cut. */
bool check_features(const value_check &check, const char *value, const char *, const char *,
		    unsigned long long &number)
{
	// At least one character must follow the prefix, so "0x" alone is refused, and so is a plain
	// "80000".
	if (strlen(value) > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
		// strtoull() sets errno on overflow but does not clear it, so an old ERANGE would
		// otherwise refuse a good value.
		errno = 0;
		number = strtoull(value, nullptr, 16);
		if (errno != ERANGE)
			return true;
	}
	report(check.message, value);
	return false;
}

// Sent as decimal digits in a string: "0x80000" goes out as "524288". Feature bits reach beyond
// the 53 bits a double holds exactly: 0x200000000000001, bits 57 and 0, would lose its lowest bit
// as a JSON number.
constexpr value_check kFeatures{
	.fn = check_features, .how = send::decimal,
	.message = "hotplug: invalid features '%s', must be a hex value with 0x prefix (e.g., 0x80000)"
};

/* In the order of the request. */
constexpr option_row kHotplugRows[] = {
	{'i', "ib_device", &kText, "ib_device"},
	{'m', "mac", &kMac, "mac"},
	{'t', "mtu", &kNumber, "mtu", nullptr, kZeroIsAbsent},
	{'l', "legacy", &kSwitch01, "legacy"},
	{'s', "max_queue_size", &kNumber, "max_queue_size", nullptr, kZeroIsAbsent},
	{'n', "num_queues", &kNumber, "num_queues"},
	{'u', "sf_num", &kNumber, "sf_num"},
	{'q', "max_queue_pairs", &kNumber, "max_queue_pairs"},
	{'f', "features", &kFeatures, "features"},
	{'w', "hp_host_awareness", &kNumber, "hp_host_awareness"},
};

// An MTU or a queue size of 0 also counts as missing, because those rows carry kZeroIsAbsent. The
// second rule wants one of -n and -q, not both; "-qp" counts as -q, since its value is stored in
// that row.
constexpr rule kHotplugRules[] = {
	{need::all, "imts", nullptr, "hotplug: Missing required parameters"},
	{need::exactly_one, "nq", nullptr, "Please specify either max_queue_pairs or num_queues"},
};

// The word must be taken out ahead of getopt, which would read "-qp 4" as -q with the value "p"
// and leave the 4 over.
constexpr alias kHotplugAliases[] = {{"-qp", "max_queue_pairs"}};

// kAliasNeedsValue turns a "-qp" at the very end into a message that it requires an argument.
// Without the flag the word would go on to getopt and be read as -q with the value "p".
constexpr command_table kHotplug{
	.name = "hotplug", .rows = kHotplugRows, .rules = kHotplugRules, .aliases = kHotplugAliases,
	.usage = kHotplugUsage, .leftover = "hotplug: unexpected argument '%s'",
	.flags = kReportUnknown | kUsageOnUnknown | kAliasNeedsValue, .method = "hotplug"
};
// A table that breaks the rules of well_formed stops the build, so a mistake in a row shows before
// the program runs. The other tables with rows are tested in the same way.
static_assert(well_formed(kHotplug));

/* ---- unplug -------------------------------------------------------------- */

constexpr char kUnplugUsage[] =
	"usage: zarnik unplug [-h] [--pf PF] [--vuid VUID]\n"
	"                      [-w HP_HOST_AWARENESS]\n"
	"                      [-T HOTPLUG_POWER_OFF_TIMEOUT]\n"
	"\n"
	"options:\n"
	"  -h, --help            show this help message and exit\n"
	"  -p PF, --pf PF        PF device ID\n"
	"  -u VUID, --vuid VUID  PF device VUID\n"
	"  -w HP_HOST_AWARENESS, --hp_host_awareness HP_HOST_AWARENESS\n"
	"                        Hotplug host awareness mode:\n"
	"                          0 - use device default mode\n"
	"                          1 - use host-aware mode\n"
	"                          2 - use host-unaware mode (Not recommended)\n"
	"                          3 - use host-aware Attention Button mode\n"
	"                              (required if device was hotplugged with mode 3)\n"
	"  -T HOTPLUG_POWER_OFF_TIMEOUT, --hotplug_poweroff_timeout HOTPLUG_POWER_OFF_TIMEOUT\n"
	"                        Timeout in seconds to wait for host power off during unplug\n"
	"                        before force-unplug (not applicable for host_aware_ab mode),\n"
	"\t\t\tvalid range: 1-" STR(POWEROFF_TIMEOUT_MAX) " seconds\n"
	"\n";

// The bounds are included: 1 and 900 pass, 0 and 901 are refused. The upper one comes from the
// same macro as the usage text, so the two cannot drift apart.
constexpr value_check kPoweroffTimeout{
	.fn = check_range, .how = send::number, .limit = 1, .most = POWEROFF_TIMEOUT_MAX,
	.message = "unplug: hotplug_poweroff_timeout must be in range %d-%d seconds"
};

// The PF goes out under the member name "id", and "PF" is what messages about its value call it.
// The hooks below look the options up by letter, so a changed letter has to be changed there too.
constexpr option_row kUnplugRows[] = {
	{'p', "pf", &kNumber, "id", "PF"},
	kVuidOption,
	{'w', "hp_host_awareness", &kNumber, "hp_host_awareness"},
	{'T', "hotplug_poweroff_timeout", &kPoweroffTimeout, "hotplug_poweroff_timeout"},
};

// A device is named either by its PF or by its VUID: neither of them, or both, is refused before
// anything is sent.
constexpr rule kUnplugRules[] = {
	{need::exactly_one, "pu", nullptr, "unplug: Please specify either -p or -u"},
};

/* Host-aware Attention Button mode (-w 3) waits for the button, not for a
 * power-off. */
bool unplug_check(const option_parse &parse)
{
	// Only the two options together can clash, so a missing one passes. The parsed number is
	// compared and not the text, which makes "-w 0x3" the same as "-w 3".
	if (!parse['T'].given || !parse['w'].given || parse['w'].number != 3)
		return true;
	fprintf(stderr, "unplug: --hotplug_poweroff_timeout is not applicable for host_aware_ab mode (-w 3)\n");
	return false;
}

/* The controller may wait for the host's power-off before it answers: this
 * request waits at least that long, and 10 s more. */
double unplug_timeout(const option_parse &parse, double timeout)
{
	// Without -T the client's time-out stands as it is.
	if (!parse['T'].given)
		return timeout;
	// The larger of the two wins: "-T 120" needs 130 s, so a ZARNIK_TIMEOUT of 60 is raised to 130
	// while one of 300 is kept. The longest -T, 900, gives at least 910 s.
	const double env = get_timeout_from_env();
	const double needed = static_cast<double>(parse['T'].number) + 10.0;
	return env > needed ? env : needed;
}

// run_command calls the check hook as the last part of the parse, and the time-out hook only when
// the request is ready, so unplug_timeout sees values that have passed every check.
constexpr command_table kUnplug{
	.name = "unplug", .rows = kUnplugRows, .rules = kUnplugRules, .usage = kUnplugUsage,
	.leftover = "unplug: unexpected argument '%s'", .flags = kReportUnknown, .method = "unplug",
	.check = unplug_check, .timeout = unplug_timeout
};
static_assert(well_formed(kUnplug));

/* ---- list ---------------------------------------------------------------- */

constexpr char kListUsage[] =
	"usage: zarnik list [-h] [-c | -d [-p | -v [-p ID]] | -f]\n"
	"\n"
	"options:\n"
	"  -h, --help            show this help message and exit\n"
	"  -c, --controller      list controller/capabilities JSON only\n"
	"  -d, --devices         list devices JSON only (default: all devices)\n"
	"  -p [ID], --pf [ID]    when using -d option: list all PFs;\n"
	"                        with -v, ID selects the parent PF\n"
	"  -v, --vf              when using -d option: list all VFs (optionally scoped\n"
	"                        to a parent PF via -p ID)\n"
	"  -f, --config-file     print the effective configuration loaded from file\n"
	"\n"
	"examples:\n"
	"  zarnik list -d -p          : list all PFs\n"
	"  zarnik list -d -v          : list all VFs\n"
	"  zarnik list -d -v -p 0     : list all VFs of PF 0\n";

// The value may be left out: a bare -p asks for all PFs, and "-p 0" names a parent. A bare -p
// leaves text null, which is how the two hooks below tell the forms apart.
constexpr value_check kPfId{.fn = check_number, .how = send::number, .arg = takes::optional_value};

// -p and -v have no member of their own. What they mean depends on each other, so list_members
// turns them into members after the parse.
constexpr option_row kListRows[] = {
	{'c', "controller", &kSwitchTrue, "controller_only"},
	{'d', "devices", &kSwitchTrue, "devices_only"},
	{'f', "config-file", &kSwitchTrue, "config_file_only"},
	{'p', "pf", &kPfId, nullptr, "PF"},
	{'v', "vf", &kSwitchTrue, nullptr},
};

// The second rule holds for each of its letters: -p or -v alone is enough to require -d. As -d
// excludes -c and -f, neither can be combined with those two.
constexpr rule kListRules[] = {
	{need::at_most_one, "cdf", nullptr,
	 "Error: use at most one of -c/--controller, -d/--devices, -f/--config-file."},
	{need::implies, "pv", "d", "Error: -p/--pf and -v/--vf require -d/--devices."},
};

bool list_check(const option_parse &parse)
{
	// An ID makes sense only as the parent of VFs. "-d -p" and "-d -v -p 0" pass, "-d -p 0" is
	// refused.
	if (!parse['p'].text || parse['v'].given)
		return true;
	fprintf(stderr, "Error: -p/--pf does not accept an ID; use '-v -p ID' to list VFs of a parent PF.\n");
	return false;
}

/* The kind of devices, and the parent PF of the VFs. */
void list_members(const option_parse &parse, params_builder &params)
{
	// The rules have already refused -p and -v without -d, so nothing the user asked for is lost
	// by leaving here.
	if (!parse['d'].given)
		return;
	// -v is tested first because -p then only narrows the list: "-d -v -p 0" sends devices_type
	// "vf" with parent_pf_id 0, and "-d -p" sends "pf". A bare -d adds neither member.
	if (parse['v'].given) {
		params.str("devices_type", "vf");
		// The text is tested and not the number, since 0 is a valid ID; "-v -p" without one asks
		// for the VFs of all PFs.
		if (parse['p'].text)
			params.num("parent_pf_id", static_cast<double>(parse['p'].number));
	} else if (parse['p'].given) {
		params.str("devices_type", "pf");
	}
}

// The left-over message has no %s, so the offending word is not shown. Both hooks work on the
// finished parse: list_check may still refuse it, list_members only adds to the request.
constexpr command_table kList{
	.name = "list", .rows = kListRows, .rules = kListRules, .usage = kListUsage,
	.leftover = "Error: 'list' command does not take any positional arguments.", .flags = kUsageOnUnknown,
	.method = "list", .check = list_check, .members = list_members
};
static_assert(well_formed(kList));

/* ---- query --------------------------------------------------------------- */

constexpr char kQueryUsage[] =
	"usage: zarnik query [-h] [-a | --all] [-p PF] [-v VF] [-u VUID] [--dbg_stats] [-b]\n"
	"                     [--latency_stats] [-q QUEUE_ID] [--stats_clear]\n"
	"                     [rx_drops [status|--drops-only]]\n"
	"\n"
	"options:\n"
	"  -h, --help            show this help message and exit\n"
	"  -a, --all             query all zarnik devices, including both PFs and VFs\n"
	"  -p PF, --pf PF        PF ID, refer to list command\n"
	"  -v VF, --vf VF        VF ID, refer to list command\n"
	"  -u VUID, --vuid VUID  PF/VF device VUID\n"
	"  --dbg_stats           Print debug counters and information\n"
	"  -b, --brief           query brief info only\n"
	"  --latency_stats       Print latency cycles and information\n"
	"  -q QUEUE_ID, --queue_id QUEUE_ID\n"
	"                        Queue index of the device\n"
	"  rx_drops              Query RX drop counters (requires async mode)\n"
	"  rx_drops status       Show async polling status\n"
	"  rx_drops --drops-only Full query for devices with drops only\n"
	"  --stats_clear         Clear stats\n";

// The last three rows have neither letter nor name, so getopt is not told of them and the rules do
// not count them. query_rx_drops marks them as given, finding them by member name.
constexpr option_row kQueryRows[] = {
	{'a', "all", &kSwitch01, "all"},
	kVfOption,
	kPfOption,
	kVuidOption,
	{'q', "queue_id", &kNumber, "queue_id"},
	{'d', "dbg_stats", &kSwitch01, "dbg_stats"},
	{'b', "brief", &kSwitch01, "brief"},
	{'l', "latency_stats", &kSwitch01, "latency_stats"},
	{'s', "stats_clear", &kSwitch01, "stats_clear"},
	/* "rx_drops [status|--drops-only]" */
	{0, nullptr, &kSwitch1, "rx_drops"},
	{0, nullptr, &kSwitch1, "rx_drops_status"},
	{0, nullptr, &kSwitch1, "rx_drops_drops_only"},
};

// No device at all satisfies both rules. A VF needs its PF beside it, so "-u" with "-v" is
// refused: adding the -p that the second rule wants would break the first.
constexpr rule kQueryRules[] = {
	{need::at_most_one, "pu", nullptr, "query: Please specify either \"-p\" or \"-u\""},
	{need::implies, "v", "p", "query: Please specify either \"-p + -v\" or \"-u\""},
};

/* "rx_drops [status|--drops-only]" is a word, not an option: the first one
 * asks for the RX drop counters in brief. */
int query_rx_drops(option_parse &parse, int i, int argc, char **argv)
{
	// Only the first "rx_drops" is taken. A second one answers 0, stays among the arguments and
	// ends as an unexpected argument.
	if (parse["rx_drops"].given || strcmp(argv[i], "rx_drops") != 0)
		return 0;
	// This runs in the pass ahead of getopt. brief is set as though -b had been given, and the
	// user has no way to switch it off again.
	parse["rx_drops"].given = parse["brief"].given = true;
	// At the end of the line the empty string stands in for the next word and matches neither
	// form.
	const char *next = i + 1 < argc ? argv[i + 1] : "";
	const char *with = strcmp(next, "status") == 0		? "rx_drops_status"
			   : strcmp(next, "--drops-only") == 0 ? "rx_drops_drops_only"
							       : nullptr;
	// The answer is the number of words used: "rx_drops" alone gives 1 and leaves the next word to
	// the normal parse.
	if (!with)
		return 1;
	parse[with].given = true;
	// "rx_drops --drops-only" uses both words. The second must not reach getopt, which has no such
	// option and would refuse it.
	return 2;
}

// The word hook makes "rx_drops" legal anywhere among the options; any other plain word is left
// over after getopt and reported as unexpected.
constexpr command_table kQuery{
	.name = "query", .rows = kQueryRows, .rules = kQueryRules, .usage = kQueryUsage,
	.leftover = "query: unexpected argument '%s'", .flags = kReportUnknown, .method = "query",
	.word = query_rx_drops
};
static_assert(well_formed(kQuery));

/* ---- log ----------------------------------------------------------------- */

constexpr char kLogUsage[] = "usage: zarnik log [-h] --level {info,err,debug}\n"
			     "\n"
			     "options:\n"
			     "  -h, --help            show this help message and exit\n"
			     "  -l LEVEL, --level LEVEL\n"
			     "\t\t\tlog level: info/err/debug\n";

// Words must match exactly, so "INFO" is refused. The chosen word itself is sent, not its index in
// the list.
constexpr value_check kLevel{
	.fn = check_choice, .how = send::text, .words = {"info", "err", "debug"},
	.message = "log: Invalid level '%s'. Valid options are: info, err, debug"
};

// kCheckedLast moves the check of the word behind the other tests: "log -l loud extra" complains
// of the extra argument, and only "log -l loud" reaches the message about the level.
constexpr option_row kLogRows[] = {{'l', "level", &kLevel, "level", nullptr, kCheckedLast}};

// Asks only whether -l was given at all; whether its value is a known level is settled after the
// rules.
constexpr rule kLogRules[] = {{need::all, "l", nullptr, "log: Missing required parameter -l"}};

// The request's method is "log_level", unlike the command's name, which serves for messages.
constexpr command_table kLog{
	.name = "log", .rows = kLogRows, .rules = kLogRules, .usage = kLogUsage,
	.leftover = "log: unexpected argument '%s'", .flags = kReportUnknown, .method = "log_level"
};
static_assert(well_formed(kLog));

/* ---- version, restart ---------------------------------------------------- */

#define PLAIN_USAGE(command)                                                                                           \
	"usage: zarnik " command " [-h]\n"                                                                             \
	"\n"                                                                                                           \
	"options:\n"                                                                                                   \
	"  -h, --help            show this help message and exit\n"

/* -h only; the request carries no params. */
constexpr command_table plain(const char *name, const char *usage, const char *leftover)
{
	// The command's name is also its method. With kNoParams run_command passes null to
	// jsonrpc_call, so no params are echoed or sent, and no rpc_timeout_sec goes along. Without
	// rows the parse still knows -h.
	return {.name = name, .usage = usage, .leftover = leftover, .flags = kUsageOnUnknown | kNoParams,
		.method = name};
}

// PLAIN_USAGE joins string literals at compile time, so its argument must itself be a literal and
// not a variable.
constexpr command_table kVersion =
	plain("version", PLAIN_USAGE("version"), "Error: 'version' command does not take any positional arguments.");
constexpr command_table kRestart =
	plain("restart", PLAIN_USAGE("restart"), "Error: 'restart' command does not take any positional arguments.");

/* ---- validate ------------------------------------------------------------ */

constexpr char kValidateUsage[] = "usage: zarnik validate [-h] -f FILE\n"
				  "\n"
				  "options:\n"
				  "  -h, --help            show this help message and exit\n"
				  "  -f FILE, --file FILE  validate zarnik config file,\n"
				  "\t\t\tappend path to zarnik.conf\n";

// No member name, because the path never leaves this program: validate_cmd reads it from the
// parse.
constexpr option_row kValidateRows[] = {{'f', "file", &kText, nullptr}};

// Lets validate_cmd count on -f having been given once the parse has answered 1.
constexpr rule kValidateRules[] = {{need::all, "f", nullptr, "validate: file parameter required"}};

// There is no method here, so this table must not be handed to run_command, which would need one
// for its request. validate_cmd uses only the parse.
constexpr command_table kValidate{
	.name = "validate", .rows = kValidateRows, .rules = kValidateRules, .usage = kValidateUsage,
	.leftover = "validate: unexpected argument '%s'", .flags = kReportUnknown
};
static_assert(well_formed(kValidate));

/* ---- update -------------------------------------------------------------- */

constexpr char kUpdateUsage[] = "usage: zarnik update [-h] (-s [-f] | -t)\n"
				"\n"
				"options:\n"
				"  -h, --help            show this help message and exit\n"
				"  -s, --start\t\tStart live update\n"
				"\t\t\twaits for in-flight RPC commands to finish\n"
				"  -f, --force\t\tForce live update (use with -s)\n"
				"\t\t\tskip waiting for in-flight RPC commands to finish\n"
				"  -t, --status\t\tCheck live update status\n";

// Each row is a plain switch whose member has the same name as the long option. Which switches may
// stand together is left to the rules.
constexpr option_row kUpdateRows[] = {
	{'s', "start", &kSwitch1, "start"},
	{'f', "force", &kSwitch1, "force"},
	{'t', "status", &kSwitch1, "status"},
};

// Together they leave three forms: "-s", "-s -f" and "-t". "-t -f" passes the first rule and fails
// the second, while "-f" alone already fails the first.
constexpr rule kUpdateRules[] = {
	{need::exactly_one, "st", nullptr, "update: Please specify either -s or -t"},
	{need::implies, "f", "s", "update: -f/--force is only valid with -s"},
};

// Without kUsageOnUnknown an unknown option gets only a short message; a broken rule or a
// left-over word still prints the usage.
constexpr command_table kUpdate{
	.name = "update", .rows = kUpdateRows, .rules = kUpdateRules, .usage = kUpdateUsage,
	.leftover = "update: unexpected argument '%s'", .flags = kReportUnknown, .method = "update"
};
static_assert(well_formed(kUpdate));

/* ---- health -------------------------------------------------------------- */

constexpr char kHealthUsage[] = "usage: zarnik health [-h] [--all] [-p PF] [-v VF] [-u VUID] [subcommand]\n"
				"\n"
				"options:\n"
				"  -h, --help            show this help message and exit\n"
				"  --all\t\t\t query health information for all zarnik devices,\n"
				"\t\t\t including both PFs and VFs\n"
				"  -p PF, --pf PF\tPF ID\n"
				"  -v VF, --vf VF\tVF ID\n"
				"  -u VUID, --vuid VUID  PF device VUID\n"
				"\n"
				"subcommands:\n"
				"  show\t\t\t  Show health info\n";

// The constant row is no option: it puts "subcmd" into every health request, whether the user
// typed "show" or not.
constexpr option_row kHealthRows[] = {
	kVfOption,
	kPfOption,
	kVuidOption,
	{'a', "all", &kSwitch01, "all"},
	constant("subcmd", HEALTH_SUBCMD_SHOW),
};

// The order picks the message. "-v 1" alone satisfies the second rule, as some device option is
// there, and is then stopped by the third, which tells the user that -p is missing too.
constexpr rule kHealthRules[] = {
	{need::at_most_one, "up", nullptr, "health: Please specify either \"-p\" or \"-u\""},
	{need::any, "apvu", nullptr, "health: Please specify either a specific device (-p, -v, -u) or use --all"},
	{need::implies, "v", "p", "health: Please specify both -p and -v when querying a VF"},
};

/* The one sub-command, "show": the word after "health" or a left-over
 * argument. */
bool health_show(const option_parse &parse, int first, int argc, char **argv)
{
	// "show" may be the word handed over by health_cmd or stand among the arguments after the
	// options. It may also be absent: with no word and nothing left over the function returns
	// true.
	bool show = parse.word() && strcmp(parse.word(), "show") == 0;
	const char *invalid = nullptr;
	// argv is the list getopt has rearranged, with the plain words moved behind the options, so
	// first to argc covers just the left-over ones. The first unknown word is the one reported.
	for (int i = first; i < argc; i++) {
		if (strcmp(argv[i], "show") == 0)
			show = true;
		else if (!invalid)
			invalid = argv[i];
	}
	// The leading word is judged last, so an unknown left-over argument is reported in preference
	// to it.
	if (!invalid && parse.word() && !show)
		invalid = parse.word();
	if (invalid)
		fprintf(stderr, "Invalid health subcommand: %s\n", invalid);
	return !invalid;
}

// health_show replaces the usual left-over message, hence no leftover text. It prints its own
// message, and the driver adds the usage when it returns false.
constexpr command_table kHealth{
	.name = "health", .rows = kHealthRows, .rules = kHealthRules, .usage = kHealthUsage,
	.flags = kReportUnknown | kUsageOnUnknown, .method = "health", .leftovers = health_show
};
static_assert(well_formed(kHealth));

/* ---- stats --------------------------------------------------------------- */

constexpr char kStatsUsage[] = "usage: zarnik stats [-h] [-p PF] [-v VF] [-u VUID] [-q QUEUE_ID]\n"
			       "\n"
			       "options:\n"
			       "  -h, --help            show this help message and exit\n"
			       "  -p PF, --pf PF\tPF ID, refer to list command\n"
			       "  -v VF, --vf VF\tVF ID, refer to list command\n"
			       "  -u VUID, --vuid VUID  PF device VUID\n"
			       "  -q QUEUE_ID, --queue_id QUEUE_ID\n"
			       "\t\t\tQueue index of the device\n";

// These rows make up the members of the request in this order, the VF ahead of the PF.
constexpr option_row kStatsRows[] = {
	kVfOption,
	kPfOption,
	kVuidOption,
	{'q', "queue_id", &kNumber, "queue_id"},
};

// Unlike query, a device is required here. "-u" together with "-v" is refused by the second rule,
// because a VF number counts only within a PF.
constexpr rule kStatsRules[] = {
	{need::exactly_one, "pu", nullptr, "stats: Please specify either -p or -u"},
	{need::implies, "v", "p", "stats: Please specify either \"-p + -v\" or \"-u\""},
};

// An unknown option prints the usage without the "Invalid stats option" line, as kReportUnknown is
// not set; getopt itself still names the option.
constexpr command_table kStats{
	.name = "stats", .rows = kStatsRows, .rules = kStatsRules, .usage = kStatsUsage,
	.leftover = "stats: unexpected argument '%s'", .flags = kUsageOnUnknown, .method = "stats"
};
static_assert(well_formed(kStats));

} // namespace

// Like the commands after it, this returns the "errno" of the controller's result, 0 after -h and
// -1 when parsing or the call fails. An answered call closes the client's socket, so one client
// runs one command.
int hotplug_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kHotplug, argc, argv, client);
}

int unplug_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kUnplug, argc, argv, client);
}

int list_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kList, argc, argv, client);
}

int query_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kQuery, argc, argv, client);
}

int log_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kLog, argc, argv, client);
}

int version_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kVersion, argc, argv, client);
}

int restart_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kRestart, argc, argv, client);
}

int update_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kUpdate, argc, argv, client);
}

int health_cmd(int argc, char **argv, JsonRpcClient *client, const char *subcmd)
{
	// Answered here without parsing or a request, so the controller is not asked.
	if (subcmd && strcmp(subcmd, "help") == 0) {
		fputs(kHealthUsage, stdout);
		return 0;
	}
	/* Options are parsed from the sub-command word on. */
	if (subcmd) {
		// getopt skips argv[0] as the program's name, so the sub-command takes that place: "health
		// show -p 0" becomes "show -p 0" with argc 3, and parsing starts at -p.
		argc--;
		argv++;
	}
	// The word goes along separately, since the parse no longer sees it among the arguments;
	// health_show gets it back through word().
	return run_command(kHealth, argc, argv, client, subcmd);
}

int stats_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return run_command(kStats, argc, argv, client);
}

int validate_cmd(int argc, char **argv)
{
	// Works on the local file alone and needs no client. The parse is run directly instead of
	// through run_command, which would send a request.
	option_parse parse(kValidate);
	const int ret = parse.run(argc, argv);
	if (ret <= 0)
		return ret;
	// The rule on -f has held by now. The pointer refers to the caller's argv and is not freed.
	const char *path = parse['f'].text;

	FILE *f = fopen(path, "rb");
	if (!f) {
		fprintf(stderr, "Cannot open file: %s\n", path);
		return -1;
	}
	// The size is found by going to the end, so the path has to be something seekable; a pipe
	// fails here with a message.
	if (fseek(f, 0, SEEK_END) != 0) {
		fprintf(stderr, "Cannot seek file: %s\n", path);
		fclose(f);
		return -1;
	}
	const long size = ftell(f);
	if (size < 0) {
		fprintf(stderr, "Cannot determine file size: %s\n", path);
		fclose(f);
		return -1;
	}
	// Tested before the allocation, which also keeps size + 1 below from overflowing a long of 32
	// bits.
	if (size > kMaxConfigSize) {
		fprintf(stderr, "File too large: %s\n", path);
		fclose(f);
		return -1;
	}
	// The position is still at the end after the size was taken; without this fread() would return
	// nothing.
	rewind(f);
	// One byte more than the file for the terminator, so even an empty file gets a buffer.
	char *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
	if (!text) {
		perror("malloc");
		fclose(f);
		return -1;
	}
	const size_t got = fread(text, 1, static_cast<size_t>(size), f);
	// A short count is an error too, for instance when the file shrank after it was measured.
	// ferror() must be asked before fclose(), after which f is gone.
	const bool read_error = got != static_cast<size_t>(size) || ferror(f);
	fclose(f);
	if (read_error) {
		fprintf(stderr, "Error reading file: %s\n", path);
		free(text);
		return -1;
	}
	text[size] = '\0';

	/* The whole text is one JSON value: what follows it, other than white
	 * space, makes the file invalid, as it does for the loader. */
	const char *end = nullptr;
	// The last argument does not demand a terminator, as the length given leaves it out. end
	// receives the place where the value stopped, for the loop below.
	cJSON *doc = cJSON_ParseWithLengthOpts(text, static_cast<size_t>(size), &end, false);
	bool valid = doc && end;
	// For {"a":1}} the value ends after seven characters and the eighth, a brace, makes the file
	// invalid; a final newline is accepted. end points into text, so this has to come before the
	// free.
	for (const char *q = end; valid && q < text + size; q++)
		if (!isspace(static_cast<unsigned char>(*q)))
			valid = false;
	free(text);
	if (!valid) {
		cJSON_Delete(doc);
		fprintf(stderr, "Error: invalid JSON in %s\n", path);
		return -1;
	}
	// The type is read while the tree still exists. [1] and 42 are correct JSON but are refused
	// below, because the configuration has to be an object.
	const bool object = cJSON_IsObject(doc);
	cJSON_Delete(doc);
	if (!object) {
		fprintf(stderr, "Error: %s must contain a JSON object, not a primitive value\n"
				"Expected format: {\"ib_dev_p0\": \"qor5_0\", ...}\n",
			path);
		return -1;
	}
	printf("%s is valid\n", path);
	return 0;
}
