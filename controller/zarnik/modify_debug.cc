/* The commands with sub-commands: modify (device, queue, global) and debug. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "zarnik_client/client.h"
#include "zarnik_client/params.h"

namespace {

constexpr int kPollFreqMin = 1;
constexpr int kPollFreqMax = 600;
constexpr int kPollFreqDefault = 5;

bool is_help(const char *arg)
{
	return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0;
}

/* ---- usage texts --------------------------------------------------------- */

void modify_usage()
{
	printf("usage: zarnik modify [-h] [--pf PF] [--vf VF] [--vuid VUID] [-a]\n"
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
	       "  zarnik modify global dc -h\n");
}

void queue_usage()
{
	printf("usage: zarnik modify queue [-h] -e {event,cqe} -n PERIOD -c MAX_COUNT\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -e {event,cqe}, --period_mode {event,cqe}\n"
	       "                        period mode: event or cqe\n"
	       "  -n PERIOD, --period PERIOD\n"
	       "                        period (usec)\n"
	       "  -c MAX_COUNT, --max_count MAX_COUNT\n"
	       "                        max count\n");
}

void device_usage()
{
	printf("usage: zarnik modify device [-h] [-m MAC] [-t MTU] [-e SPEED] [-l LINK] [-s STATE]\n"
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
	       "                        enable or disable dynamic interrupt moderation\n");
}

void global_usage_line()
{
	printf("usage: zarnik modify global <topic> [options]\n");
}

void dc_short_usage()
{
	printf("usage: zarnik modify global dc [--mode <async|sync>] [--poll_freq <seconds>]\n");
}

void debug_usage()
{
	printf("usage: zarnik debug [-h] [-p PF] [-v VF] [-u VUID] <subcommand> [options]\n"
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
	       "                        Set publisher log level (0=off, >=1 debug)\n");
}

/* ---- modify -------------------------------------------------------------- */

int modify_queue(int argc, char **argv, params_builder &p)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"period_mode", required_argument, nullptr, 'e'},
		{"period", required_argument, nullptr, 'n'},
		{"max_count", required_argument, nullptr, 'c'},
		{},
	};
	const char *mode = nullptr;
	int period = -1, max_count = -1;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "he:n:c:", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			queue_usage();
			return 0;
		case 'e':
			mode = optarg;
			if (strcmp(mode, "event") != 0 && strcmp(mode, "cqe") != 0) {
				fprintf(stderr, "zarnik modify queue: invalid period_mode '%s', should be 'event' or 'cqe'\n",
					mode);
				ok = false;
			}
			break;
		case 'n':
			period = validate_non_negative_int(optarg, "period");
			ok = period >= 0;
			break;
		case 'c':
			max_count = validate_non_negative_int(optarg, "max_count");
			ok = max_count >= 0;
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) {
			queue_usage();
			return -1;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "zarnik modify queue: unexpected argument '%s'\n", argv[optind]);
		queue_usage();
		return -1;
	}
	if (!mode || period < 0 || max_count < 0) {
		fprintf(stderr, "zarnik modify queue: error: all of the following arguments are required: "
				"-e/--period_mode, -n/--period, -c/--max_count\n");
		queue_usage();
		return -1;
	}
	p.num("subcmd", MODIFY_SUBCMD_QUEUE);
	p.str("period_mode", mode);
	p.num("period", period);
	p.num("max_count", max_count);
	return 1;
}

int modify_global(int argc, char **argv, params_builder &p)
{
	if (argc < 2) {
		fprintf(stderr, "modify global: topic is required\n");
		global_usage_line();
		printf("topics: dc\n");
		return -1;
	}
	const char *topic = argv[1];
	if (is_help(topic)) {
		printf("usage: zarnik modify global <topic> [options]\n"
		       "\n"
		       "topics:\n"
		       "  dc\t\t\tdrop counter settings\n"
		       "\n"
		       "For topic help:\n"
		       "  zarnik modify global dc -h\n");
		return 0;
	}
	if (topic[0] == '-') {
		fprintf(stderr, "modify global: topic must come before options\n");
		global_usage_line();
		printf("topics: dc\n");
		return -1;
	}
	if (strcmp(topic, "dc") != 0) {
		fprintf(stderr, "Unknown topic '%s'\n", topic);
		printf("topics: dc\n");
		return -1;
	}

	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"mode", required_argument, nullptr, 'm'},
		{"poll_freq", required_argument, nullptr, 'f'},
		{},
	};
	const char *mode = nullptr;
	int poll_freq = -1;
	getopt_restart();
	int c;
	/* Options are parsed from the topic word on. */
	while ((c = getopt_long(argc - 1, argv + 1, "hm:f:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			printf("usage: zarnik modify global dc [-h] [--mode <async|sync>] [--poll_freq <seconds>]\n"
			       "\n"
			       "options:\n"
			       "  -h, --help\t\t\tshow this help\n"
			       "  --mode <async|sync>\t\tset drop counter query mode\n"
			       "  --poll_freq <seconds>\t\tpolling interval, %d-%d (default: %d)\n"
			       "\n",
			       kPollFreqMin, kPollFreqMax, kPollFreqDefault);
			return 0;
		case 'm':
			mode = optarg;
			if (strcmp(mode, "async") != 0 && strcmp(mode, "sync") != 0) {
				fprintf(stderr, "Invalid mode '%s', use 'async' or 'sync'\n", mode);
				return -1;
			}
			break;
		case 'f':
			poll_freq = validate_numeric_option(optarg, "poll_freq", "modify global dc");
			if (poll_freq < 0)
				return -1;
			if (poll_freq < kPollFreqMin || poll_freq > kPollFreqMax) {
				fprintf(stderr, "poll_freq must be between %d and %d\n", kPollFreqMin, kPollFreqMax);
				return -1;
			}
			break;
		default:
			dc_short_usage();
			return -1;
		}
	}
	if (optind < argc - 1) {
		fprintf(stderr, "modify global dc: unexpected argument '%s'\n", argv[1 + optind]);
		dc_short_usage();
		return -1;
	}
	if (!mode && poll_freq < 0) {
		fprintf(stderr, "modify global dc: at least one option is required\n");
		dc_short_usage();
		return -1;
	}
	p.num("subcmd", MODIFY_SUBCMD_GLOBAL);
	if (mode)
		p.str("mode", mode);
	if (poll_freq >= 0)
		p.num("poll_freq", poll_freq);
	return 1;
}

/* The single-dash aliases of "modify device" that take a value: getopt
 * would read "-qp 4" as -q with the value "p". */
struct special_alias {
	const char *word;
	enum special_option id;
	const char *name;
};

const special_alias kAliases[] = {
	{"-qp", SPECIAL_OPT_QP, "max_queue_pairs"},
	{"-dc", SPECIAL_OPT_DC, "drop_counter"},
	{"-pkt_cnt", SPECIAL_OPT_PKT_CNT, "packet_counter"},
	{"-aarfs", SPECIAL_OPT_AARFS, "aarfs_config"},
	{"-dim", SPECIAL_OPT_DIM, "dim_config"},
};

enum device_long_only {
	OPT_DROP_COUNTER = 256,
	OPT_PACKET_COUNTER,
	OPT_AARFS_CONFIG,
	OPT_DIM_CONFIG,
};

/* Checks a hexadecimal value with "0x" prefix against a mask of allowed
 * bits; prints the first or second message on failure. */
bool check_hex_bits(const char *value, unsigned long allowed, const char *form_msg, const char *bits_msg)
{
	if (!is_prefixed_hex(value)) {
		fprintf(stderr, form_msg, value);
		return false;
	}
	errno = 0;
	const unsigned long v = strtoul(value, nullptr, 16);
	if (errno == ERANGE || (v & ~allowed) != 0) {
		fprintf(stderr, bits_msg, value);
		return false;
	}
	return true;
}

int modify_device(int argc, char **argv, params_builder &p)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"mac", required_argument, nullptr, 'm'},
		{"mtu", required_argument, nullptr, 't'},
		{"speed", required_argument, nullptr, 'e'},
		{"link", required_argument, nullptr, 'l'},
		{"state", required_argument, nullptr, 's'},
		{"features", required_argument, nullptr, 'f'},
		{"supported_hash_types", required_argument, nullptr, 'o'},
		{"rss_max_key_size", required_argument, nullptr, 'k'},
		{"rx_mode", required_argument, nullptr, 'r'},
		{"msix_num", required_argument, nullptr, 'n'},
		{"max_queue_size", required_argument, nullptr, 'q'},
		{"dst_port", required_argument, nullptr, 'd'},
		{"rx_dma_q_num", required_argument, nullptr, 'b'},
		{"drop_counter", required_argument, nullptr, OPT_DROP_COUNTER},
		{"packet_counter", required_argument, nullptr, OPT_PACKET_COUNTER},
		{"aarfs_config", required_argument, nullptr, OPT_AARFS_CONFIG},
		{"max_queue_pairs", required_argument, nullptr, 'Q'},
		{"dim_config", required_argument, nullptr, OPT_DIM_CONFIG},
		{},
	};
	struct {
		const char *mac = nullptr, *features = nullptr, *rx_mode = nullptr, *dst_port = nullptr;
		const char *drop_counter = nullptr, *packet_counter = nullptr, *aarfs = nullptr, *dim = nullptr;
		int mtu = -1, speed = -1, link = -1, rss_max_key_size = -1, msix_num = -1;
		int max_queue_size = -1, rx_dma_q_num = -1, max_queue_pairs = -1;
		long state = -1, hash_types = -1;
	} o;

	/* Alias pass: an alias and its value stand for the long option. */
	arg_vector args(argv[0]);
	for (int i = 1; i < argc; i++) {
		const special_alias *alias = nullptr;
		for (const auto &a : kAliases)
			if (strcmp(argv[i], a.word) == 0)
				alias = &a;
		if (!alias || i + 1 >= argc) {
			args.push(argv[i]);
			continue;
		}
		const char *value = argv[++i];
		bool ok;
		if (alias->id == SPECIAL_OPT_QP) {
			o.max_queue_pairs = validate_non_negative_int(value, alias->name);
			ok = o.max_queue_pairs >= 0;
		} else {
			ok = validate_enable_disable(value, alias->name) == 0;
			const char **slot = alias->id == SPECIAL_OPT_DC	       ? &o.drop_counter
					    : alias->id == SPECIAL_OPT_PKT_CNT ? &o.packet_counter
					    : alias->id == SPECIAL_OPT_AARFS   ? &o.aarfs
									       : &o.dim;
			*slot = value;
		}
		if (!ok) {
			device_usage();
			return -1;
		}
	}

	getopt_restart();
	int c;
	while ((c = getopt_long(args.argc(), args.argv(), "hm:t:e:l:s:f:o:k:r:n:q:d:b:Q:", longopts, nullptr)) !=
	       -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			device_usage();
			return 0;
		case 'm':
			o.mac = optarg;
			ok = validate_mac_address(optarg, "zarnik modify device") == 0;
			break;
		case 't':
			ok = (o.mtu = validate_numeric_option(optarg, "mtu", "modify device")) >= 0;
			break;
		case 'e':
			ok = (o.speed = validate_numeric_option(optarg, "speed", "modify device")) >= 0;
			break;
		case 'l':
			if (strcmp(optarg, "0") == 0 || strcmp(optarg, "1") == 0) {
				o.link = optarg[0] - '0';
			} else {
				fprintf(stderr, "zarnik modify device: invalid %s '%s', must be 0 or 1\n", "link", optarg);
				ok = false;
			}
			break;
		case 's':
			ok = check_hex_bits(optarg, 0xCF,
					    "zarnik modify device: invalid state '%s', must be a hex value with 0x prefix "
					    "(e.g., 0x7)\n",
					    "zarnik modify device: invalid state '%s', only bits 0,1,2,3,6,7 allowed "
					    "(valid range: 0x0-0xCF)\n");
			if (ok)
				o.state = strtol(optarg, nullptr, 16);
			break;
		case 'f':
			o.features = optarg;
			break;
		case 'o':
			ok = check_hex_bits(optarg, 0x3F,
					    "zarnik modify device: invalid supported_hash_types '%s', must be a hex value "
					    "with 0x prefix (e.g., 0x9)\n",
					    "zarnik modify device: invalid supported_hash_types '%s', only bits 0-5 allowed "
					    "(valid range: 0x0-0x3F)\n"
					    "  Bit 0: IPv4, Bit 1: TCPv4, Bit 2: UDPv4\n"
					    "  Bit 3: IPv6, Bit 4: TCPv6, Bit 5: UDPv6\n\n");
			if (ok)
				o.hash_types = strtol(optarg, nullptr, 16);
			break;
		case 'k':
			ok = (o.rss_max_key_size = validate_numeric_option(optarg, "rss_max_key_size", "modify device")) >=
			     0;
			break;
		case 'r':
			ok = check_hex_bits(optarg, 0x3F,
					    "zarnik modify device: invalid rx_mode '%s', must be a hex value with 0x prefix "
					    "(e.g., 0x1)\n",
					    "zarnik modify device: invalid rx_mode '%s', only RX mode bits 0-5 allowed "
					    "(max 0x3F)\n");
			o.rx_mode = optarg;
			break;
		case 'n':
			ok = (o.msix_num = validate_numeric_option(optarg, "msix_num", "modify device")) >= 0;
			break;
		case 'q':
			ok = (o.max_queue_size = validate_numeric_option(optarg, "max_queue_size", "modify device")) >= 0;
			break;
		case 'd':
			o.dst_port = optarg;
			break;
		case 'b':
			ok = (o.rx_dma_q_num = validate_non_negative_int(optarg, "rx_dma_q_num")) >= 0;
			break;
		case 'Q':
			ok = (o.max_queue_pairs = validate_numeric_option(optarg, "max_queue_pairs", "modify device")) >=
			     0;
			break;
		case OPT_DROP_COUNTER:
			ok = validate_enable_disable(optarg, "drop_counter") == 0;
			o.drop_counter = optarg;
			break;
		case OPT_PACKET_COUNTER:
			ok = validate_enable_disable(optarg, "packet_counter") == 0;
			o.packet_counter = optarg;
			break;
		case OPT_AARFS_CONFIG:
			ok = validate_enable_disable(optarg, "aarfs_config") == 0;
			o.aarfs = optarg;
			break;
		case OPT_DIM_CONFIG:
			ok = validate_enable_disable(optarg, "dim_config") == 0;
			o.dim = optarg;
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) {
			device_usage();
			return -1;
		}
	}
	if (optind < args.argc()) {
		fprintf(stderr, "zarnik modify device: unexpected argument '%s'\n", args.argv()[optind]);
		device_usage();
		return -1;
	}
	const bool any = o.mac || o.features || o.rx_mode || o.dst_port || o.drop_counter || o.packet_counter ||
			 o.aarfs || o.dim || o.mtu >= 0 || o.speed >= 0 || o.link >= 0 || o.rss_max_key_size >= 0 ||
			 o.msix_num >= 0 || o.max_queue_size >= 0 || o.rx_dma_q_num >= 0 || o.max_queue_pairs >= 0 ||
			 o.state >= 0 || o.hash_types >= 0;
	if (!any) {
		fprintf(stderr, "zarnik modify device: error: at least one device parameter is required\n");
		device_usage();
		return -1;
	}

	if (o.features)
		p.str("features", o.features);
	p.num("subcmd", MODIFY_SUBCMD_DEVICE);
	if (o.mac)
		p.str("mac", o.mac);
	if (o.mtu >= 0)
		p.num("mtu", o.mtu);
	if (o.speed >= 0)
		p.num("speed", o.speed);
	if (o.link >= 0)
		p.num("link", o.link);
	if (o.state >= 0)
		p.num("state", static_cast<double>(o.state));
	if (o.hash_types >= 0)
		p.num("supported_hash_types", static_cast<double>(o.hash_types));
	if (o.rss_max_key_size >= 0)
		p.num("rss_max_key_size", o.rss_max_key_size);
	if (o.rx_mode)
		p.str("rx_mode", o.rx_mode);
	if (o.msix_num >= 0)
		p.num("msix_num", o.msix_num);
	if (o.max_queue_size >= 0)
		p.num("max_queue_size", o.max_queue_size);
	if (o.dst_port)
		p.str("dst_port", o.dst_port);
	if (o.rx_dma_q_num >= 0)
		p.num("rx_dma_q_num", o.rx_dma_q_num);
	if (o.drop_counter)
		p.str("drop_counter", o.drop_counter);
	if (o.packet_counter)
		p.str("packet_counter", o.packet_counter);
	if (o.aarfs)
		p.str("aarfs_config", o.aarfs);
	if (o.max_queue_pairs >= 0)
		p.num("max_queue_pairs", o.max_queue_pairs);
	if (o.dim)
		p.str("dim_config", o.dim);
	return 1;
}

/* ---- debug --------------------------------------------------------------- */

/* Parses the options of one debug sub-command from its word on. Returns 1
 * when the request is complete, 0 after -h, -1 on a failure (its message
 * printed, the usage still to print). */
using debug_parser = int (*)(int argc, char **argv, params_builder &p);

int debug_mem_like(int argc, char **argv, params_builder &p, const char *cmd, int subcmd, bool with_file)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"address", required_argument, nullptr, 'a'},
		{"num_dword", required_argument, nullptr, 'n'},
		{"file", required_argument, nullptr, 'f'},
		{},
	};
	const char *address = nullptr, *file = nullptr;
	int num = 0;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, with_file ? "ha:n:f:" : "ha:n:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'a':
			address = optarg;
			break;
		case 'n':
			num = validate_numeric_option(optarg, "num_dword", cmd);
			if (num < 0)
				return -1;
			break;
		case 'f':
			if (with_file) {
				file = optarg;
				break;
			}
			[[fallthrough]];
		default:
			fprintf(stderr, "Invalid %s option\n", cmd);
			return -1;
		}
	}
	if (!address || num == 0) {
		fprintf(stderr, "%s: missing required parameters\n", cmd);
		return -1;
	}
	p.num("subcmd", subcmd);
	p.str("address", address);
	p.num("num_dword", num);
	if (file)
		p.str("file", file);
	return 1;
}

int debug_mem(int argc, char **argv, params_builder &p)
{
	return debug_mem_like(argc, argv, p, "debug mem", DEBUG_SUBCMD_MEM, false);
}

int debug_dev_mem(int argc, char **argv, params_builder &p)
{
	return debug_mem_like(argc, argv, p, "debug dev_mem", DEBUG_SUBCMD_DEV_MEM, true);
}

int debug_ring(int argc, char **argv, params_builder &p)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"queue_id", required_argument, nullptr, 'q'},
		{"ring_type", required_argument, nullptr, 't'},
		{"start", required_argument, nullptr, 's'},
		{"count", required_argument, nullptr, 'c'},
		{},
	};
	const char *ring_type = nullptr;
	int queue_id = -1, start = -1, count = -1;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hq:t:s:c:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'q':
			if ((queue_id = validate_numeric_option(optarg, "queue_id", "debug ring")) < 0)
				return -1;
			break;
		case 't':
			ring_type = optarg;
			break;
		case 's':
			if ((start = validate_numeric_option(optarg, "start", "debug ring")) < 0)
				return -1;
			break;
		case 'c':
			if ((count = validate_numeric_option(optarg, "count", "debug ring")) < 0)
				return -1;
			break;
		default:
			fprintf(stderr, "Invalid debug ring option\n");
			return -1;
		}
	}
	if (queue_id < 0 || !ring_type) {
		fprintf(stderr, "debug ring: missing required parameters\n");
		return -1;
	}
	p.num("subcmd", DEBUG_SUBCMD_RING);
	p.num("queue_id", queue_id);
	p.str("ring_type", ring_type);
	if (start >= 0)
		p.num("start", start);
	if (count >= 0)
		p.num("count", count);
	return 1;
}

/* trigger (-q required) and netdim (-q optional). */
int debug_queue_only(int argc, char **argv, params_builder &p, const char *cmd, int subcmd, bool required)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"queue_id", required_argument, nullptr, 'q'},
		{},
	};
	int queue_id = -1;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hq:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'q':
			if ((queue_id = validate_numeric_option(optarg, "queue_id", cmd)) < 0)
				return -1;
			break;
		default:
			fprintf(stderr, "Invalid %s option\n", cmd);
			return -1;
		}
	}
	if (required && queue_id < 0) {
		fprintf(stderr, "%s: missing required parameter\n", cmd);
		return -1;
	}
	p.num("subcmd", subcmd);
	if (queue_id >= 0)
		p.num("queue_id", queue_id);
	return 1;
}

int debug_trigger(int argc, char **argv, params_builder &p)
{
	return debug_queue_only(argc, argv, p, "debug trigger", DEBUG_SUBCMD_TRIGGER, true);
}

int debug_netdim(int argc, char **argv, params_builder &p)
{
	return debug_queue_only(argc, argv, p, "debug netdim", DEBUG_SUBCMD_NETDIM_STATS, false);
}

int debug_options(int argc, char **argv, params_builder &p)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"dma_q_rec", required_argument, nullptr, 'd'},
		{"lm_log", required_argument, nullptr, 'l'},
		{},
	};
	const char *dma_q_rec = nullptr, *lm_log = nullptr;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hd:l:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'd':
			if (validate_enable_disable(optarg, "dma_q_rec") != 0)
				return -1;
			dma_q_rec = optarg;
			break;
		case 'l':
			if (validate_enable_disable(optarg, "lm_log") != 0)
				return -1;
			lm_log = optarg;
			break;
		default:
			fprintf(stderr, "Invalid debug options option\n");
			return -1;
		}
	}
	if (!dma_q_rec && !lm_log) {
		fprintf(stderr, "debug options: error: at least one of the following arguments is required: "
				"--dma_q_rec, --lm_log\n");
		return -1;
	}
	p.num("subcmd", DEBUG_SUBCMD_OPTIONS);
	if (dma_q_rec)
		p.str("dma_q_rec", dma_q_rec);
	if (lm_log)
		p.str("lm_log", lm_log);
	return 1;
}

int debug_aarfs(int argc, char **argv, params_builder &p)
{
	if (argc < 2) {
		fprintf(stderr, "debug aarfs: missing sub-subcommand\n");
		return -1;
	}
	const char *word = argv[1];
	if (is_help(word))
		return 0;
	if (strcmp(word, "dump_mru") == 0 || strcmp(word, "dump_stats") == 0) {
		if (argc > 2 && is_help(argv[2]))
			return 0;
		p.num("subcmd", word[5] == 'm' ? DEBUG_SUBCMD_AARFS_MRU_DUMP : DEBUG_SUBCMD_AARFS_STATS_DUMP);
		return 1;
	}
	if (strcmp(word, "dump_hash") != 0) {
		fprintf(stderr, "Invalid debug aarfs sub-subcommand: %s\n", word);
		return -1;
	}
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"pf", required_argument, nullptr, 'p'},
		{},
	};
	int pf = -1;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc - 1, argv + 1, "hp:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'p':
			if ((pf = validate_numeric_option(optarg, "pf", "debug aarfs dump_hash")) < 0)
				return -1;
			break;
		default:
			fprintf(stderr, "Invalid debug aarfs dump_hash option\n");
			return -1;
		}
	}
	p.num("subcmd", DEBUG_SUBCMD_AARFS_HASH_DUMP);
	if (pf >= 0)
		p.set_num("pf", pf);
	return 1;
}

int debug_dmaq(int argc, char **argv, params_builder &p)
{
	if (argc < 2) {
		fprintf(stderr, "debug dmaq: missing sub-subcommand\n");
		return -1;
	}
	const char *word = argv[1];
	if (is_help(word))
		return 0;
	if (strcmp(word, "dump") != 0) {
		fprintf(stderr, "Invalid debug dmaq sub-subcommand: %s\n", word);
		return -1;
	}
	if (argc > 2) {
		if (is_help(argv[2]))
			return 0;
		fprintf(stderr, "debug dmaq dump: unexpected argument '%s'\n", argv[2]);
		return -1;
	}
	p.num("subcmd", DEBUG_SUBCMD_DMAQ_DUMP);
	return 1;
}

int debug_vnet_event(int argc, char **argv, params_builder &p)
{
	if (argc < 2) {
		fprintf(stderr, "debug vnet_event: missing sub-subcommand (config|stats) or --log_level\n");
		return -1;
	}
	const char *word = argv[1];
	if (is_help(word))
		return 0;
	if (strcmp(word, "config") == 0 || strcmp(word, "stats") == 0) {
		if (argc > 2) {
			if (is_help(argv[2]))
				return 0;
			fprintf(stderr, "debug vnet_event %s: unexpected argument '%s'\n", word, argv[2]);
			return -1;
		}
		p.num("subcmd", word[0] == 'c' ? DEBUG_SUBCMD_VNET_EVENT_CONFIG : DEBUG_SUBCMD_VNET_EVENT_STATS);
		return 1;
	}
	if (word[0] != '-') {
		fprintf(stderr, "debug vnet_event: invalid sub-subcommand: %s\n", word);
		return -1;
	}
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"log_level", required_argument, nullptr, 'l'},
		{},
	};
	int level = -1;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hl:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			return 0;
		case 'l':
			if ((level = validate_numeric_option(optarg, "log_level", "debug vnet_event")) < 0)
				return -1;
			break;
		default:
			fprintf(stderr, "Invalid debug vnet_event option\n");
			return -1;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "debug vnet_event --log_level: unexpected argument '%s'\n", argv[optind]);
		return -1;
	}
	if (level < 0) {
		fprintf(stderr, "debug vnet_event: missing sub-subcommand (config|stats) or --log_level\n");
		return -1;
	}
	p.num("subcmd", DEBUG_SUBCMD_VNET_EVENT_SET_LOG_LEVEL);
	p.num("log_level", level);
	return 1;
}

/* coredump, query and res: no options; "-h" right after prints the usage. */
template <int Subcmd> int debug_plain(int argc, char **argv, params_builder &p)
{
	if (argc > 1 && is_help(argv[1]))
		return 0;
	p.num("subcmd", Subcmd);
	return 1;
}

struct debug_entry {
	const char *word;
	debug_parser parse;
};

const debug_entry kDebugCommands[] = {
	{"mem", debug_mem},
	{"ring", debug_ring},
	{"trigger", debug_trigger},
	{"options", debug_options},
	{"coredump", debug_plain<DEBUG_SUBCMD_COREDUMP>},
	{"query", debug_plain<DEBUG_SUBCMD_QUERY>},
	{"dev_mem", debug_dev_mem},
	{"aarfs", debug_aarfs},
	{"netdim", debug_netdim},
	{"dmaq", debug_dmaq},
	{"res", debug_plain<DEBUG_SUBCMD_RES>},
	{"vnet_event", debug_vnet_event},
};

} // namespace

int modify_cmd(int argc, char **argv, JsonRpcClient *client)
{
	if (argc < 2) {
		fprintf(stderr, "modify: missing subcommand (device or queue)\n");
		modify_usage();
		return -1;
	}
	if (strcmp(argv[1], "help") == 0) {
		modify_usage();
		return 0;
	}
	int sub = -1;
	for (int i = 1; i < argc && sub < 0; i++)
		if (strcmp(argv[i], "device") == 0 || strcmp(argv[i], "queue") == 0 || strcmp(argv[i], "global") == 0)
			sub = i;
	if (sub < 0) {
		for (int i = 1; i < argc; i++) {
			if (is_help(argv[i])) {
				modify_usage();
				return 0;
			}
		}
		fprintf(stderr, "Error: No subcommand specified\n");
		modify_usage();
		return -1;
	}

	/* The global options: the arguments before the sub-command. */
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"pf", required_argument, nullptr, 'p'},
		{"vf", required_argument, nullptr, 'v'},
		{"vuid", required_argument, nullptr, 'u'},
		{"all", no_argument, nullptr, 'a'},
		{},
	};
	arg_vector global(argv[0]);
	for (int i = 1; i < sub; i++)
		global.push(argv[i]);
	int pf = -1, vf = -1;
	const char *vuid = nullptr;
	bool all = false;
	getopt_restart();
	int c;
	while ((c = getopt_long(global.argc(), global.argv(), "hp:v:u:a", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			modify_usage();
			return 0;
		case 'p':
			ok = (pf = validate_numeric_option(optarg, "PF", "modify")) >= 0;
			break;
		case 'v':
			ok = (vf = validate_numeric_option(optarg, "VF", "modify")) >= 0;
			break;
		case 'u':
			vuid = optarg;
			break;
		case 'a':
			all = true;
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) {
			modify_usage();
			return -1;
		}
	}
	if (optind < global.argc()) {
		fprintf(stderr, "modify: unexpected argument '%s'\n", global.argv()[optind]);
		modify_usage();
		return -1;
	}

	params_builder p;
	if (pf >= 0)
		p.num("pf", pf);
	if (vf >= 0)
		p.num("vf", vf);
	if (vuid)
		p.str("vuid", vuid);
	p.num("all", all);

	int ret;
	if (strcmp(argv[sub], "device") == 0)
		ret = modify_device(argc - sub, argv + sub, p);
	else if (strcmp(argv[sub], "queue") == 0)
		ret = modify_queue(argc - sub, argv + sub, p);
	else
		ret = modify_global(argc - sub, argv + sub, p);
	if (ret <= 0)
		return ret;
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "modify", params);
}

int debug_cmd(int argc, char **argv, JsonRpcClient *client, const char *subcmd)
{
	params_builder p;
	int sub = 1;
	if (subcmd) {
		if (strcmp(subcmd, "help") == 0) {
			debug_usage();
			return 0;
		}
	} else {
		/* The common options, up to the first argument that is not one;
		 * an option not known here is taken as the sub-command word. */
		static const struct option longopts[] = {
			{"help", no_argument, nullptr, 'h'},
			{"pf", required_argument, nullptr, 'p'},
			{"vf", required_argument, nullptr, 'v'},
			{"vuid", required_argument, nullptr, 'u'},
			{},
		};
		int pf = -1, vf = -1;
		const char *vuid = nullptr;
		sub = -1;
		getopt_restart(false);
		for (;;) {
			const int at = optind > 0 ? optind : 1;
			const int c = getopt_long(argc, argv, "+hp:v:u:", longopts, nullptr);
			if (c == -1)
				break;
			bool ok = true;
			switch (c) {
			case 'h':
				debug_usage();
				return 0;
			case 'p':
				ok = (pf = validate_numeric_option(optarg, "PF", "debug")) >= 0;
				break;
			case 'v':
				ok = (vf = validate_numeric_option(optarg, "VF", "debug")) >= 0;
				break;
			case 'u':
				vuid = optarg;
				break;
			default:
				sub = at;
				break;
			}
			if (!ok) {
				debug_usage();
				return -1;
			}
			if (sub >= 0)
				break;
		}
		if (sub < 0)
			sub = optind;
		if (sub >= argc) {
			debug_usage();
			return -1;
		}
		if (pf >= 0)
			p.num("pf", pf);
		if (vf >= 0)
			p.num("vf", vf);
		if (vuid)
			p.str("vuid", vuid);
	}

	const char *word = argv[sub];
	if (strcmp(word, "help") == 0) {
		debug_usage();
		return 0;
	}
	debug_parser parse = nullptr;
	for (const auto &d : kDebugCommands)
		if (strcmp(word, d.word) == 0)
			parse = d.parse;
	if (!parse) {
		fprintf(stderr, "Invalid debug subcommand: %s\n", word);
		debug_usage();
		return -1;
	}
	const int ret = parse(argc - sub, argv + sub, p);
	if (ret <= 0) {
		debug_usage();
		return ret;
	}
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "debug", params);
}
