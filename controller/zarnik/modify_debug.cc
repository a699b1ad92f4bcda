/* The commands with sub-commands: modify (device, queue, global) and debug,
 * a table for each sub-command. */
#include <cstdio>
#include <cstring>

#include "zarnik_client/client.h"
#include "zarnik_client/command_table.h"

using namespace zarnik_client;

// The extra step through STR_ lets the argument expand before # turns it into text:
// STR(POLL_FREQ_MAX) gives "600", while STR_(POLL_FREQ_MAX) used directly would give
// "POLL_FREQ_MAX".
#define STR_(x) #x
#define STR(x) STR_(x)
/* The drop counters' polling interval in seconds. */
#define POLL_FREQ_MIN 1
// Both bounds feed the check in kPollFreq as well as the help text, so a change here keeps the two
// in step.
#define POLL_FREQ_MAX 600
// Appears in the help text only: no option row refers to it, so changing it alters what is printed
// and not what is sent.
#define POLL_FREQ_DEFAULT 5

namespace {

/* ---- modify -------------------------------------------------------------- */

constexpr char kModifyUsage[] = "usage: zarnik modify [-h] [--pf PF] [--vf VF] [--vuid VUID] [-a]\n"
				"                      <subcommand> ...\n"
				"\n"
				"global options:\n"
				"  -h, --help            show this help message and exit\n"
				"  -p PF, --pf PF        pf ID\n"
				"  -v VF, --vf VF        vf ID\n"
				"  -u VUID, --vuid VUID  PF device VUID\n"
				"  -a, --all             Modify all zarnik devices/queues\n"
				"\n"
				"subcommands:\n"
				"  device                modify device related options\n"
				"  queue                 modify queue related options\n"
				"  global                modify global controller settings\n"
				"\n"
				"  zarnik modify device -h\n"
				"  zarnik modify queue -h\n"
				"  zarnik modify global -h\n"
				"  zarnik modify global dc -h\n";

/* The options before the sub-command. */
constexpr option_row kModifyRows[] = {
	kPfOption,
	kVfOption,
	kVuidOption,
	{'a', "all", &kSwitch01, "all"},
};

// Sees only the words in front of the sub-command, because modify_cmd cuts the argument count
// there; the leftover message is thus about a stray word before device, queue or global.
constexpr command_table kModify{
	.name = "modify", .rows = kModifyRows, .usage = kModifyUsage,
	.leftover = "modify: unexpected argument '%s'", .flags = kUsageOnUnknown
};
// The tables are constexpr so that a malformed one stops the build here and does not first show up
// when an operator runs the command.
static_assert(well_formed(kModify));

constexpr char kQueueUsage[] = "usage: zarnik modify queue [-h] -e {event,cqe} -n PERIOD -c MAX_COUNT\n"
			       "\n"
			       "options:\n"
			       "  -h, --help            show this help message and exit\n"
			       "  -e {event,cqe}, --period_mode {event,cqe}\n"
			       "                        period mode: event or cqe\n"
			       "  -n PERIOD, --period PERIOD\n"
			       "                        period (usec)\n"
			       "  -c MAX_COUNT, --max_count MAX_COUNT\n"
			       "                        max count\n";

// The accepted words stand here and again in the message and the usage text, so a new mode has to
// be added in all three places.
constexpr value_check kPeriodMode{
	.fn = check_choice, .how = send::text, .words = {"event", "cqe"},
	.message = "zarnik modify queue: invalid period_mode '%s', should be 'event' or 'cqe'"
};

// The option letters belong to this table alone: -e is the period mode and -n the period here,
// while in kDeviceRows -e is the speed and -n the MSIX number. The constant row needs no option
// and puts the sub-command number ahead of the three values.
constexpr option_row kQueueRows[] = {
	constant("subcmd", MODIFY_SUBCMD_QUEUE),
	{'e', "period_mode", &kPeriodMode, "period_mode"},
	{'n', "period", &kNonNegative, "period"},
	{'c', "max_count", &kNonNegative, "max_count"},
};

// Each character names a row by its letter: "enc" stands for -e, -n and -c, and all three must be
// given. A letter changed in kQueueRows must be changed here too.
constexpr rule kQueueRules[] = {
	{need::all, "enc", nullptr,
	 "zarnik modify queue: error: all of the following arguments are required: -e/--period_mode, -n/--period, "
	 "-c/--max_count"},
};

constexpr command_table kModifyQueue{
	.name = "modify queue", .rows = kQueueRows, .rules = kQueueRules, .usage = kQueueUsage,
	.leftover = "zarnik modify queue: unexpected argument '%s'", .flags = kUsageOnUnknown
};
static_assert(well_formed(kModifyQueue));

// Printed after a missing topic or an option in the topic's place; the longer kGlobalHelp is kept
// for an explicit request for help.
constexpr char kGlobalUsage[] = "usage: zarnik modify global <topic> [options]\n";
constexpr char kGlobalHelp[] = "usage: zarnik modify global <topic> [options]\n"
			       "\n"
			       "topics:\n"
			       "  dc\t\t\tdrop counter settings\n"
			       "\n"
			       "For topic help:\n"
			       "  zarnik modify global dc -h\n";

// The polling range is pasted in from the macros by joining string literals, so the line reads
// "1-600 (default: 5)".
constexpr char kDcHelp[] = "usage: zarnik modify global dc [-h] [--mode <async|sync>] [--poll_freq <seconds>]\n"
			   "\n"
			   "options:\n"
			   "  -h, --help\t\t\tshow this help\n"
			   "  --mode <async|sync>\t\tset drop counter query mode\n"
			   "  --poll_freq <seconds>\t\tpolling interval, " STR(POLL_FREQ_MIN) "-" STR(
				   POLL_FREQ_MAX) " (default: " STR(POLL_FREQ_DEFAULT) ")\n"
			   "\n";

// Like the queue's period mode this is a choice sent as text: --mode sync puts the word "sync"
// into the request.
constexpr value_check kDcMode{
	.fn = check_choice, .how = send::text, .words = {"async", "sync"},
	.message = "Invalid mode '%s', use 'async' or 'sync'"
};

// The limit field is the lower bound here and most the upper one, giving 1 to 600; 0 or 601 lies
// outside. The message has two %d for these bounds, unlike the other checks' messages, which quote
// the typed text with %s.
constexpr value_check kPollFreq{
	.fn = check_range, .how = send::number, .limit = POLL_FREQ_MIN, .most = POLL_FREQ_MAX,
	.message = "poll_freq must be between %d and %d"
};

// The letters m and f do not appear in the help text, but kDcRules needs them to name these rows.
constexpr option_row kDcRows[] = {
	constant("subcmd", MODIFY_SUBCMD_GLOBAL),
	{'m', "mode", &kDcMode, "mode"},
	{'f', "poll_freq", &kPollFreq, "poll_freq"},
};

// One of the two options is enough: "--mode sync" alone passes, and so does "--poll_freq 10"
// alone. Without this rule a bare "modify global dc" would ask for a change that names no setting.
constexpr rule kDcRules[] = {{need::any, "mf", nullptr, "modify global dc: at least one option is required"}};

// Holds two usage texts, the full help and a one-line form for failures, so an option added to
// kDcRows has to be written into both.
constexpr command_table kModifyDc{
	.name = "modify global dc", .rows = kDcRows, .rules = kDcRules, .usage = kDcHelp,
	.failure_usage = "usage: zarnik modify global dc [--mode <async|sync>] [--poll_freq <seconds>]\n",
	.leftover = "modify global dc: unexpected argument '%s'", .flags = kUsageOnUnknown | kQuietValues
};
static_assert(well_formed(kModifyDc));

// The list of speeds is information for the operator: the speed row uses kNumber, the same check
// as mtu, which therefore knows nothing of this list. The forms with one dash and several letters,
// such as -dc, come from kDeviceAliases and not from the rows.
constexpr char kDeviceUsage[] =
	"usage: zarnik modify device [-h] [-m MAC] [-t MTU] [-e SPEED] [-l LINK] [-s STATE]\n"
	"                            [-f FEATURES] [-o SUPPORTED_HASH_TYPES]\n"
	"                            [-k RSS_MAX_KEY_SIZE] [-r RX_MODE] [-n MSIX_NUM]\n"
	"                            [-q MAX_QUEUE_SIZE] [-d DST_PORT] [-b RX_DMA_Q_NUM]\n"
	"                            [-dc {enable,disable}] [-pkt_cnt {enable,disable}]\n"
	"                            [-aarfs {enable,disable}] [-qp MAX_QUEUE_PAIRS]\n"
	"                            [-dim {enable,disable}]\n"
	"\n"
	"options:\n"
	"  -h, --help            show this help message and exit\n"
	"  -m MAC, --mac MAC     MAC in format 00:11:22:33:44:55\n"
	"  -t MTU, --mtu MTU     MTU\n"
	"  -e SPEED, --speed SPEED\n"
	"                        speed in Mbps, one of: 1000 2500 5000 10000 20000 25000\n"
	"                        40000 50000 75000 100000 200000 400000 800000\n"
	"  -l LINK, --link LINK  link status, 0: down, 1: up\n"
	"  -s STATE, --state STATE\n"
	"                        device status in hex, bits 0,1,2,3,6,7 (e.g., 0x7)\n"
	"  -f FEATURES, --features FEATURES\n"
	"                        +<bitmask|name>   enable the features\n"
	"                        -<bitmask|name>   disable the features\n"
	"                        <bitmask>         set the features\n"
	"                        <bitmask>?([+-]<bitmask|name>)*  combine the forms\n"
	"                        names with or without the VIRTIO_NET_F_ prefix\n"
	"  -o SUPPORTED_HASH_TYPES, --supported_hash_types SUPPORTED_HASH_TYPES\n"
	"                        supported hash types in hex:\n"
	"                          IPv4  (bit 0)\n"
	"                          TCPv4 (bit 1)\n"
	"                          UDPv4 (bit 2)\n"
	"                          IPv6  (bit 3)\n"
	"                          TCPv6 (bit 4)\n"
	"                          UDPv6 (bit 5)\n"
	"  -k RSS_MAX_KEY_SIZE, --rss_max_key_size RSS_MAX_KEY_SIZE\n"
	"                        RSS Maximum Key size\n"
	"  -r RX_MODE, --rx_mode RX_MODE\n"
	"                        RX mode bits in hex, 0:promisc 1:all-multi 2:all-uni\n"
	"                        3:no-multi 4:no-uni 5:no-cast\n"
	"  -n MSIX_NUM, --msix_num MSIX_NUM\n"
	"                        Modify VF number of MSIX\n"
	"  -q MAX_QUEUE_SIZE, --max_queue_size MAX_QUEUE_SIZE\n"
	"                        Modify max queue size of device\n"
	"  -d DST_PORT, --dst_port DST_PORT\n"
	"                        destination port rule {\"tcp\"|\"udp\"}:dst_port:rq_index\n"
	"                        (port 0 flushes all rules of that protocol)\n"
	"  -b RX_DMA_Q_NUM, --rx_dma_q_num RX_DMA_Q_NUM\n"
	"                        Modify max rx dma queue number\n"
	"  -dc {enable,disable}, --drop_counter {enable,disable}\n"
	"                        enable or disable the drop counter\n"
	"  -pkt_cnt {enable,disable}, --packet_counter {enable,disable}\n"
	"                        enable or disable the packet counter\n"
	"  -aarfs {enable,disable}, --aarfs_config {enable,disable}\n"
	"                        enable or disable accelerated RFS\n"
	"  -qp MAX_QUEUE_PAIRS, -Q MAX_QUEUE_PAIRS, --max_queue_pairs MAX_QUEUE_PAIRS\n"
	"                        Modify maximum number of queue pairs, each pair has 1 tx and 1 rx\n"
	"  -dim {enable,disable}, --dim_config {enable,disable}\n"
	"                        enable or disable dynamic interrupt moderation\n";

// The message is only a leading text without a %s, unlike those of the other device checks, so it
// cannot quote the typed value by itself.
constexpr value_check kDeviceMac{.fn = check_mac, .how = send::text, .message = "zarnik modify device"};

// The typed text is compared as one of two words, but the value goes into the request as a number.
constexpr value_check kLink{
	.fn = check_choice, .how = send::number, .words = {"0", "1"},
	.message = "zarnik modify device: invalid link '%s', must be 0 or 1"
};

// The limit 0xCF is 1100 1111 in binary, which is bits 0 to 3, 6 and 7 as the second message lists
// them; bits 4 and 5 (0x30) are not in it. The first message is for text that is not hex with a 0x
// prefix, the second for bits outside the limit.
constexpr value_check kState{
	.fn = check_hex_bits, .how = send::number, .limit = 0xCF,
	.message = "zarnik modify device: invalid state '%s', must be a hex value with 0x prefix (e.g., 0x7)",
	.message2 = "zarnik modify device: invalid state '%s', only bits 0,1,2,3,6,7 allowed (valid range: 0x0-0xCF)"
};

// The limit 0x3F has bits 0 to 5 set, one for each hash type in the message. The example 0x9 is 8
// + 1, bits 3 and 0, and so stands for IPv6 and IPv4.
constexpr value_check kHashTypes{
	.fn = check_hex_bits,
	.how = send::number,
	.limit = 0x3F,
	.message = "zarnik modify device: invalid supported_hash_types '%s', must be a hex value with 0x prefix "
		   "(e.g., 0x9)",
	.message2 = "zarnik modify device: invalid supported_hash_types '%s', only bits 0-5 allowed "
		    "(valid range: 0x0-0x3F)\n"
		    "  Bit 0: IPv4, Bit 1: TCPv4, Bit 2: UDPv4\n"
		    "  Bit 3: IPv6, Bit 4: TCPv6, Bit 5: UDPv6\n",
};

/* Sent as typed. */
constexpr value_check kRxMode{
	.fn = check_hex_bits, .how = send::text, .limit = 0x3F,
	.message = "zarnik modify device: invalid rx_mode '%s', must be a hex value with 0x prefix (e.g., 0x1)",
	.message2 = "zarnik modify device: invalid rx_mode '%s', only RX mode bits 0-5 allowed (max 0x3F)"
};

/* In the order of the request. */
constexpr option_row kDeviceRows[] = {
	{'f', "features", &kText, "features"},
	constant("subcmd", MODIFY_SUBCMD_DEVICE),
	{'m', "mac", &kDeviceMac, "mac"},
	{'t', "mtu", &kNumber, "mtu"},
	{'e', "speed", &kNumber, "speed"},
	{'l', "link", &kLink, "link"},
	{'s', "state", &kState, "state"},
	{'o', "supported_hash_types", &kHashTypes, "supported_hash_types"},
	{'k', "rss_max_key_size", &kNumber, "rss_max_key_size"},
	{'r', "rx_mode", &kRxMode, "rx_mode"},
	{'n', "msix_num", &kNumber, "msix_num"},
	{'q', "max_queue_size", &kNumber, "max_queue_size"},
	{'d', "dst_port", &kText, "dst_port"},
	{'b', "rx_dma_q_num", &kNonNegative, "rx_dma_q_num"},
	{0, "drop_counter", &kEnableDisable, "drop_counter"},
	{0, "packet_counter", &kEnableDisable, "packet_counter"},
	{0, "aarfs_config", &kEnableDisable, "aarfs_config"},
	{'Q', "max_queue_pairs", &kNumber, "max_queue_pairs"},
	{0, "dim_config", &kEnableDisable, "dim_config"},
};

// Without this rule a bare "modify device" would send a request with a sub-command number and
// nothing to change. Some rows, such as drop_counter, have the letter 0, so a list of letters like
// "enc" could not name them all.
constexpr rule kDeviceRules[] = {
	{need::any, "", nullptr, "zarnik modify device: error: at least one device parameter is required"},
};

// Spellings with one dash and several letters, each leading to a row by its long name. They need
// entries of their own because -d is already dst_port here: read letter by letter, -dc would be -d
// with the value "c". The -qp entry carries its own check, kNonNegative, where the max_queue_pairs
// row has kNumber.
constexpr alias kDeviceAliases[] = {
	{"-qp", "max_queue_pairs", &kNonNegative},
	{"-dc", "drop_counter"},
	{"-pkt_cnt", "packet_counter"},
	{"-aarfs", "aarfs_config"},
	{"-dim", "dim_config"},
};

constexpr command_table kModifyDevice{
	.name = "modify device", .rows = kDeviceRows, .rules = kDeviceRules, .aliases = kDeviceAliases,
	.usage = kDeviceUsage, .leftover = "zarnik modify device: unexpected argument '%s'",
	.flags = kUsageOnUnknown
};
static_assert(well_formed(kModifyDevice));

/* The topic of "modify global" ("dc", the drop counters), then its options. */
int modify_global(int argc, char **argv, params_builder &params)
{
	// The word "global" itself is argv[0], since modify_cmd passes its arguments on from the
	// sub-command, so the topic is argv[1], or null when nothing follows.
	const char *topic = argc > 1 ? argv[1] : nullptr;
	if (topic && is_help(topic)) {
		fputs(kGlobalHelp, stdout);
		return 0;
	}
	// Moves on by one so that "dc" becomes argv[0] for its table: "global dc --mode sync" has four
	// words here and run_sub gets three. Its result goes back unchanged, and modify_cmd sends the
	// request only if it is positive.
	if (topic && strcmp(topic, "dc") == 0)
		return run_sub(kModifyDc, argc - 1, argv + 1, params);
	// A missing topic and a leading option differ only in their message and share the usage below.
	// The order matters: the null test must come before topic[0] is read.
	if (!topic) {
		fprintf(stderr, "modify global: topic is required\n");
	} else if (topic[0] == '-') {
		fprintf(stderr, "modify global: topic must come before options\n");
	} else {
		// Returns early, so an unknown topic prints the list of topics but not the usage line.
		fprintf(stderr, "Unknown topic '%s'\n", topic);
		printf("topics: dc\n");
		return -1;
	}
	// The error went to stderr, while the usage goes to stdout, as it does elsewhere in these
	// commands.
	fputs(kGlobalUsage, stdout);
	printf("topics: dc\n");
	return -1;
}

/* ---- debug --------------------------------------------------------------- */

constexpr char kDebugUsage[] = "usage: zarnik debug [-h] [-p PF] [-v VF] [-u VUID] <subcommand> [options]\n"
			       "\n"
			       "options:\n"
			       "  -h, --help            show this help message and exit\n"
			       "  -p PF, --pf PF        PF ID\n"
			       "  -v VF, --vf VF        VF ID\n"
			       "  -u VUID, --vuid VUID  PF/VF device VUID\n"
			       "\n"
			       "subcommands:\n"
			       "  mem -a ADDRESS -n NUM_DWORD\n"
			       "                        dump guest memory\n"
			       "  ring -q QUEUE_ID -t RING_TYPE [-s START] [-c COUNT]\n"
			       "                        dump a ring of a queue\n"
			       "  trigger -q QUEUE_ID   trigger a queue\n"
			       "  options [--dma_q_rec {enable,disable}] [--lm_log {enable,disable}]\n"
			       "                        set debug options\n"
			       "  coredump              Generate coredump if XKA crashed\n"
			       "  query                 query debug information\n"
			       "  aarfs dump_hash [-p PF]\n"
			       "                        dump the accelerated RFS hash\n"
			       "  aarfs dump_mru        dump the accelerated RFS MRU list\n"
			       "  aarfs dump_stats      dump the accelerated RFS statistics\n"
			       "  netdim [-q QUEUE_ID]  dump interrupt moderation statistics\n"
			       "  dmaq dump             dump the DMA queues\n"
			       "  res                   dump the execution-unit resources\n"
			       "  vnet_event config     show the event publisher configuration\n"
			       "  vnet_event stats      show the event publisher statistics\n"
			       "  vnet_event --log_level VALUE\n"
			       "                        Set publisher log level (0=off, >=1 debug)\n";

/* The options before the sub-command: they end at the first word, or at an
 * option not known here, which is taken as the sub-command word. */
constexpr option_row kDebugRows[] = {
	kPfOption,
	kVfOption,
	kVuidOption,
};

// Has no leftover message, unlike kModify: parsing stops at the first word, and debug_cmd takes
// that as the sub-command instead of refusing it.
constexpr command_table kDebug{
	.name = "debug", .rows = kDebugRows, .usage = kDebugUsage, .flags = kStopAtWord
};
static_assert(well_formed(kDebug));

/* The sub-commands print no usage of their own: debug prints its usage after
 * the help or a failure of any of them. */

constexpr option_row kMemRows[] = {
	constant("subcmd", DEBUG_SUBCMD_MEM),
	{'a', "address", &kText, "address"},
	{'n', "num_dword", &kNumber, "num_dword", nullptr, kZeroIsAbsent},
	/* dev_mem's option, known here only to be refused */
	{0, "file", &kText, nullptr, nullptr, kRefused},
};

// Differs from kMemRows in its sub-command number and in accepting the file, which is sent as a
// member here.
constexpr option_row kDevMemRows[] = {
	constant("subcmd", DEBUG_SUBCMD_DEV_MEM),
	{'a', "address", &kText, "address"},
	{'n', "num_dword", &kNumber, "num_dword", nullptr, kZeroIsAbsent},
	{'f', "file", &kText, "file"},
};

// A num_dword of 0 counts as not given (kZeroIsAbsent in the row), so "-a 0x1000 -n 0" fails this
// rule just as a missing -n does.
constexpr rule kMemRules[] = {{need::all, "an", nullptr, "debug mem: missing required parameters"}};
// The file is not among the letters, so dev_mem passes this rule without -f.
constexpr rule kDevMemRules[] = {{need::all, "an", nullptr, "debug dev_mem: missing required parameters"}};

constexpr option_row kRingRows[] = {
	constant("subcmd", DEBUG_SUBCMD_RING),
	{'q', "queue_id", &kNumber, "queue_id"},
	{'t', "ring_type", &kText, "ring_type"},
	{'s', "start", &kNumber, "start"},
	{'c', "count", &kNumber, "count"},
};

// Only the queue and the ring type are demanded; start and count may be left out.
constexpr rule kRingRules[] = {{need::all, "qt", nullptr, "debug ring: missing required parameters"}};

constexpr option_row kTriggerRows[] = {
	constant("subcmd", DEBUG_SUBCMD_TRIGGER),
	{'q', "queue_id", &kNumber, "queue_id"},
};

constexpr rule kTriggerRules[] = {{need::all, "q", nullptr, "debug trigger: missing required parameter"}};

// There is no rule for this table: without -q the request simply has no queue_id, where trigger
// insists on one.
constexpr option_row kNetdimRows[] = {
	constant("subcmd", DEBUG_SUBCMD_NETDIM_STATS),
	{'q', "queue_id", &kNumber, "queue_id"},
};

constexpr option_row kOptionsRows[] = {
	constant("subcmd", DEBUG_SUBCMD_OPTIONS),
	{'d', "dma_q_rec", &kEnableDisable, "dma_q_rec"},
	{'l', "lm_log", &kEnableDisable, "lm_log"},
};

// Either option alone will do, but a request with neither would set nothing.
constexpr rule kOptionsRules[] = {
	{need::any, "dl", nullptr,
	 "debug options: error: at least one of the following arguments is required: --dma_q_rec, --lm_log"},
};

// With "debug -p 0 aarfs dump_hash -p 1" the first pf is added as 0 before this table runs;
// params_builder then finds the member and replaces it, so the request has a single pf, with the
// value 1, still ahead of "subcmd".
constexpr option_row kAarfsHashRows[] = {
	constant("subcmd", DEBUG_SUBCMD_AARFS_HASH_DUMP),
	/* in the place of the "pf" before the sub-command */
	{'p', "pf", &kNumber, "pf"},
};

// Shared by the rule and the missing_word of the vnet_event table, so the operator reads the same
// text whichever of the two notices that nothing was asked for.
constexpr char kVnetEventMissing[] = "debug vnet_event: missing sub-subcommand (config|stats) or --log_level";

constexpr option_row kVnetEventRows[] = {
	constant("subcmd", DEBUG_SUBCMD_VNET_EVENT_SET_LOG_LEVEL),
	{'l', "log_level", &kNumber, "log_level"},
};

constexpr rule kVnetEventRules[] = {{need::all, "l", nullptr, kVnetEventMissing}};

/* A sub-command without options, sending its "subcmd": a -h right after its
 * word asks for the help; what else follows is ignored, or refused with
 * `leftover`. */
template <int Subcmd> constexpr option_row kSubcmdRow[1] = {constant("subcmd", Subcmd)};
// The number is a template parameter because a function parameter could not select
// kSubcmdRow<Subcmd>. Each number thereby gets a row array of its own with static storage, which
// outlives this call and can be referred to by the returned table.
template <int Subcmd> constexpr command_table word_only(const char *name, const char *leftover = nullptr)
{
	return {.name = name, .rows = kSubcmdRow<Subcmd>, .leftover = leftover, .flags = kNoOptions};
}

constexpr command_table kDmaqDump =
	word_only<DEBUG_SUBCMD_DMAQ_DUMP>("debug dmaq dump", "debug dmaq dump: unexpected argument '%s'");
// The entries hold the addresses of tables, so the second-level tables have to be defined before
// the word lists, and the word lists before kDebugSubs.
constexpr sub_word kDmaqWords[] = {{"dump", &kDmaqDump}};

// Written out in full and not made with word_only, as it is the one aarfs dump that takes an
// option, -p.
constexpr command_table kAarfsHash{
	.name = "debug aarfs dump_hash", .rows = kAarfsHashRows, .flags = kReportUnknown
};
constexpr command_table kAarfsMru = word_only<DEBUG_SUBCMD_AARFS_MRU_DUMP>("debug aarfs dump_mru");
constexpr command_table kAarfsStats =
	word_only<DEBUG_SUBCMD_AARFS_STATS_DUMP>("debug aarfs dump_stats");
constexpr sub_word kAarfsWords[] = {
	{"dump_hash", &kAarfsHash},
	{"dump_mru", &kAarfsMru},
	{"dump_stats", &kAarfsStats},
};

constexpr command_table kVnetEventConfig =
	word_only<DEBUG_SUBCMD_VNET_EVENT_CONFIG>("debug vnet_event config",
		  "debug vnet_event config: unexpected argument '%s'");
constexpr command_table kVnetEventStats =
	word_only<DEBUG_SUBCMD_VNET_EVENT_STATS>("debug vnet_event stats",
		  "debug vnet_event stats: unexpected argument '%s'");
constexpr sub_word kVnetEventWords[] = {{"config", &kVnetEventConfig}, {"stats", &kVnetEventStats}};

// The first-level words of debug. Each name must begin with "debug ", because debug_sub skips that
// many characters to find the word. Entries with only words, such as aarfs, lead on to a
// second-level table; vnet_event has both rows and words, so it takes either --log_level or one of
// config and stats.
constexpr command_table kDebugSubs[] = {
	{.name = "debug mem", .rows = kMemRows, .rules = kMemRules, .flags = kReportUnknown},
	{.name = "debug ring", .rows = kRingRows, .rules = kRingRules, .flags = kReportUnknown},
	{.name = "debug trigger", .rows = kTriggerRows, .rules = kTriggerRules, .flags = kReportUnknown},
	{.name = "debug options", .rows = kOptionsRows, .rules = kOptionsRules, .flags = kReportUnknown},
	word_only<DEBUG_SUBCMD_COREDUMP>("debug coredump"),
	word_only<DEBUG_SUBCMD_QUERY>("debug query"),
	{.name = "debug dev_mem", .rows = kDevMemRows, .rules = kDevMemRules, .flags = kReportUnknown},
	{.name = "debug aarfs",
	 .words = kAarfsWords,
	 .missing_word = "debug aarfs: missing sub-subcommand",
	 .invalid_word = "Invalid debug aarfs sub-subcommand: %s"},
	{.name = "debug netdim", .rows = kNetdimRows, .flags = kReportUnknown},
	{.name = "debug dmaq",
	 .words = kDmaqWords,
	 .missing_word = "debug dmaq: missing sub-subcommand",
	 .invalid_word = "Invalid debug dmaq sub-subcommand: %s"},
	word_only<DEBUG_SUBCMD_RES>("debug res"),
	{.name = "debug vnet_event",
	 .rows = kVnetEventRows,
	 .rules = kVnetEventRules,
	 .leftover = "debug vnet_event --log_level: unexpected argument '%s'",
	 .flags = kReportUnknown,
	 .words = kVnetEventWords,
	 .missing_word = kVnetEventMissing,
	 .invalid_word = "debug vnet_event: invalid sub-subcommand: %s"},
};

// Checks a whole array in one static_assert, so an entry added to kDebugSubs is covered without an
// assertion of its own.
constexpr bool all_well_formed(std::span<const command_table> tables)
{
	for (const auto &t : tables)
		if (!well_formed(t))
			return false;
	return true;
}
static_assert(all_well_formed(kDebugSubs));

/* The sub-command of a table's name "debug <word>". */
const command_table *debug_sub(const char *word)
{
	// Skips the six characters of the prefix: "debug mem" is compared as "mem". The rest must
	// match in full, so "me" finds nothing, and a second-level word such as "dump_mru" is not
	// found either, as its table is not in this array.
	for (const auto &t : kDebugSubs)
		if (strcmp(t.name + strlen("debug "), word) == 0)
			return &t;
	return nullptr;
}

} // namespace

// Works in two passes over the arguments, the options before the sub-command and then the
// sub-command's own, both adding to one params object. Returns 0 after help and a negative value
// on failure, without sending anything in either case.
int modify_cmd(int argc, char **argv, JsonRpcClient *client)
{
	if (argc < 2) {
		fprintf(stderr, "modify: missing subcommand (device or queue)\n");
		fputs(kModifyUsage, stdout);
		return -1;
	}
	// Recognised only as the first word; the spellings known to is_help are left to the code
	// below.
	if (strcmp(argv[1], "help") == 0) {
		fputs(kModifyUsage, stdout);
		return 0;
	}
	// Finds the sub-command by its word before any option is parsed, since its position marks
	// where the first pass must end. In "modify -p 0 device -t 9000" the command's own word is at
	// 0, and sub becomes 3.
	int sub = 1;
	while (sub < argc && strcmp(argv[sub], "device") != 0 && strcmp(argv[sub], "queue") != 0 &&
	       strcmp(argv[sub], "global") != 0)
		sub++;
	// With no sub-command there is nothing to send, but a help option anywhere among the arguments
	// turns this from an error (-1) into a plain request for the usage (0).
	if (sub == argc) {
		bool help = false;
		for (int i = 1; i < argc; i++)
			help = help || is_help(argv[i]);
		if (!help)
			fprintf(stderr, "Error: No subcommand specified\n");
		fputs(kModifyUsage, stdout);
		return help ? 0 : -1;
	}

	/* The options before the sub-command, then the sub-command's own. */
	option_parse options(kModify);
	// Passing sub as the argument count hides the sub-command and all that follows: in the example
	// above this parse sees "modify -p 0" only, so a -t meant for the device is not taken for an
	// unknown option.
	int ret = options.run(sub, argv);
	if (ret <= 0)
		return ret;
	params_builder params;
	// Must come before the sub-command's parse, as members are sent in the order they are added:
	// pf, vf and vuid go ahead of the sub-command's own members.
	options.add_members(params);
	// The sub-command becomes argv[0] of what is passed on: with 6 arguments and sub at 3, run_sub
	// gets the 3 words "device -t 9000". The last branch needs no comparison, because the search
	// above stopped at one of exactly three words.
	if (strcmp(argv[sub], "global") == 0)
		ret = modify_global(argc - sub, argv + sub, params);
	else if (strcmp(argv[sub], "device") == 0)
		ret = run_sub(kModifyDevice, argc - sub, argv + sub, params);
	else
		ret = run_sub(kModifyQueue, argc - sub, argv + sub, params);
	if (ret <= 0)
		return ret;
	return send_params(client, "modify", params);
}

// Only whether subcmd is null matters here; its text is not read. When it is given, the options
// before the sub-command are not parsed and argv[1] must hold the sub-command word.
int debug_cmd(int argc, char **argv, JsonRpcClient *client, const char *subcmd)
{
	params_builder params;
	int sub = 1;
	if (!subcmd) {
		/* The options before the sub-command. */
		option_parse options(kDebug);
		// Gets the whole argument count, unlike in modify_cmd, because kStopAtWord ends the parse
		// at the first word; next() then tells where that word is.
		const int ret = options.run(argc, argv);
		if (ret <= 0)
			return ret;
		sub = options.next();
		// Only options were given, as in "debug -p 0", so there is no word to read from argv. The
		// usage alone is printed, and the result is still a failure.
		if (sub >= argc) {
			fputs(kDebugUsage, stdout);
			return -1;
		}
		options.add_members(params);
	}

	const char *word = argv[sub];
	if (strcmp(word, "help") == 0) {
		fputs(kDebugUsage, stdout);
		return 0;
	}
	// Looked up by the word alone; deeper words, such as "dump" after "dmaq", are left to run_sub
	// through the table's own word list.
	const command_table *table = debug_sub(word);
	if (!table) {
		fprintf(stderr, "Invalid debug subcommand: %s\n", word);
		fputs(kDebugUsage, stdout);
		return -1;
	}
	// Adds to the same params that may already hold pf, vf and vuid, so those members stand ahead
	// of "subcmd" in the request.
	const int ret = run_sub(*table, argc - sub, argv + sub, params);
	if (ret <= 0) {
		fputs(kDebugUsage, stdout);
		return ret;
	}
	return send_params(client, "debug", params);
}
