/* The commands hotplug, unplug, list, query, log, version, restart,
 * validate, update, health and stats. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>
#include <getopt.h>
#include <string>

#include "zarnik_client/client.h"
#include "zarnik_client/params.h"

namespace {

constexpr int kMaxPoweroffTimeout = 900;
constexpr long kMaxConfigSize = 1073741824;

/* ---- hotplug ------------------------------------------------------------- */

void hotplug_usage()
{
	printf("usage: zarnik hotplug [-h] -i IB_DEVICE -m MAC -t MTU [-n NUM_QUEUES]\n"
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
	       "                              (unplug must also use mode 3)\n");
}

/* ---- unplug -------------------------------------------------------------- */

void unplug_usage()
{
	printf("usage: zarnik unplug [-h] [--pf PF] [--vuid VUID]\n"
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
	       "\t\t\tvalid range: 1-%d seconds\n"
	       "\n",
	       kMaxPoweroffTimeout);
}

/* ---- list ---------------------------------------------------------------- */

void list_usage()
{
	printf("usage: zarnik list [-h] [-c | -d [-p | -v [-p ID]] | -f]\n"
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
	       "  zarnik list -d -v -p 0     : list all VFs of PF 0\n");
}

/* ---- query --------------------------------------------------------------- */

void query_usage()
{
	printf("usage: zarnik query [-h] [-a | --all] [-p PF] [-v VF] [-u VUID] [--dbg_stats] [-b]\n"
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
	       "  --stats_clear         Clear stats\n");
}

/* ---- log, version, restart, validate, update, health, stats -------------- */

void log_usage()
{
	printf("usage: zarnik log [-h] --level {info,err,debug}\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -l LEVEL, --level LEVEL\n"
	       "\t\t\tlog level: info/err/debug\n");
}

void plain_usage(const char *command)
{
	printf("usage: zarnik %s [-h]\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n",
	       command);
}

void validate_usage()
{
	printf("usage: zarnik validate [-h] -f FILE\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -f FILE, --file FILE  validate zarnik config file,\n"
	       "\t\t\tappend path to zarnik.conf\n");
}

void update_usage()
{
	printf("usage: zarnik update [-h] (-s [-f] | -t)\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -s, --start\t\tStart live update\n"
	       "\t\t\twaits for in-flight RPC commands to finish\n"
	       "  -f, --force\t\tForce live update (use with -s)\n"
	       "\t\t\tskip waiting for in-flight RPC commands to finish\n"
	       "  -t, --status\t\tCheck live update status\n");
}

void health_usage()
{
	printf("usage: zarnik health [-h] [--all] [-p PF] [-v VF] [-u VUID] [subcommand]\n"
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
	       "  show\t\t\t  Show health info\n");
}

void stats_usage()
{
	printf("usage: zarnik stats [-h] [-p PF] [-v VF] [-u VUID] [-q QUEUE_ID]\n"
	       "\n"
	       "options:\n"
	       "  -h, --help            show this help message and exit\n"
	       "  -p PF, --pf PF\tPF ID, refer to list command\n"
	       "  -v VF, --vf VF\tVF ID, refer to list command\n"
	       "  -u VUID, --vuid VUID  PF device VUID\n"
	       "  -q QUEUE_ID, --queue_id QUEUE_ID\n"
	       "\t\t\tQueue index of the device\n");
}

/* An optional numeric option: its value once given. */
struct opt_num {
	bool given = false;
	int value = 0;
	/* Validates and keeps the value; false on a failed check. */
	bool set(const char *text, const char *option, const char *command)
	{
		const int v = validate_numeric_option(text, option, command);
		if (v < 0)
			return false;
		given = true;
		value = v;
		return true;
	}
};

int plain_command(int argc, char **argv, JsonRpcClient *client, const char *command)
{
	static const struct option longopts[] = {{"help", no_argument, nullptr, 'h'}, {}};
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
		if (c == 'h') {
			plain_usage(command);
			return 0;
		}
		plain_usage(command);
		return -1;
	}
	if (optind < argc) {
		fprintf(stderr, "Error: '%s' command does not take any positional arguments.\n", command);
		plain_usage(command);
		return -1;
	}
	return print_and_cleanup_json_result(jsonrpc_call(client, command, nullptr));
}

} // namespace

int hotplug_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"ib_device", required_argument, nullptr, 'i'},
		{"mac", required_argument, nullptr, 'm'},
		{"mtu", required_argument, nullptr, 't'},
		{"num_queues", required_argument, nullptr, 'n'},
		{"max_queue_size", required_argument, nullptr, 's'},
		{"sf_num", required_argument, nullptr, 'u'},
		{"features", required_argument, nullptr, 'f'},
		{"legacy", no_argument, nullptr, 'l'},
		{"max_queue_pairs", required_argument, nullptr, 'q'},
		{"hp_host_awareness", required_argument, nullptr, 'w'},
		{},
	};
	const char *ib_device = nullptr, *mac = nullptr;
	opt_num mtu, num_queues, max_queue_size, sf_num, max_queue_pairs, awareness;
	bool legacy = false, has_features = false;
	char features[24] = "";

	/* "-qp" is one option of two letters, which getopt would read as -q
	 * with the value "p": its value is the next argument. */
	arg_vector args(argv[0]);
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "-qp") != 0) {
			args.push(argv[i]);
			continue;
		}
		if (i + 1 >= argc) {
			fprintf(stderr, "Option -qp requires an argument\n");
			hotplug_usage();
			return -1;
		}
		if (!max_queue_pairs.set(argv[++i], "max_queue_pairs", "hotplug")) {
			hotplug_usage();
			return -1;
		}
	}

	getopt_restart();
	int c;
	bool ok = true;
	while (ok && (c = getopt_long(args.argc(), args.argv(), "hi:m:t:n:s:u:f:lw:q:", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			hotplug_usage();
			return 0;
		case 'i':
			ib_device = optarg;
			break;
		case 'm':
			ok = validate_mac_address(optarg, "hotplug") == 0;
			mac = optarg;
			break;
		case 't':
			ok = mtu.set(optarg, "mtu", "hotplug");
			break;
		case 'n':
			ok = num_queues.set(optarg, "num_queues", "hotplug");
			break;
		case 's':
			ok = max_queue_size.set(optarg, "max_queue_size", "hotplug");
			break;
		case 'u':
			ok = sf_num.set(optarg, "sf_num", "hotplug");
			break;
		case 'q':
			ok = max_queue_pairs.set(optarg, "max_queue_pairs", "hotplug");
			break;
		case 'w':
			ok = awareness.set(optarg, "hp_host_awareness", "hotplug");
			break;
		case 'l':
			legacy = true;
			break;
		case 'f': {
			if (strlen(optarg) <= 2 || optarg[0] != '0' || (optarg[1] != 'x' && optarg[1] != 'X')) {
				ok = false;
			} else {
				/* Read up to the first character that is no hex digit; a
				 * value beyond 64 bits is refused, not cut. */
				errno = 0;
				const unsigned long long v = strtoull(optarg, nullptr, 16);
				ok = errno != ERANGE;
				snprintf(features, sizeof(features), "%llu", v);
				has_features = true;
			}
			if (!ok)
				fprintf(stderr, "hotplug: invalid features '%s', must be a hex value with 0x prefix (e.g., 0x80000)\n",
					optarg);
			break;
		}
		default:
			fprintf(stderr, "Invalid hotplug option\n");
			ok = false;
			break;
		}
	}
	if (!ok) {
		hotplug_usage();
		return -1;
	}
	if (optind < args.argc()) {
		fprintf(stderr, "hotplug: unexpected argument '%s'\n", args.argv()[optind]);
		hotplug_usage();
		return -1;
	}
	if (!ib_device || !mac || !mtu.value || !max_queue_size.value) {
		fprintf(stderr, "hotplug: Missing required parameters\n");
		hotplug_usage();
		return -1;
	}
	if (num_queues.given == max_queue_pairs.given) {
		fprintf(stderr, "Please specify either max_queue_pairs or num_queues\n");
		hotplug_usage();
		return -1;
	}

	params_builder p;
	p.str("ib_device", ib_device);
	p.str("mac", mac);
	p.num("mtu", mtu.value);
	p.num("legacy", legacy ? 1 : 0);
	p.num("max_queue_size", max_queue_size.value);
	if (num_queues.given)
		p.num("num_queues", num_queues.value);
	if (sf_num.given)
		p.num("sf_num", sf_num.value);
	if (max_queue_pairs.given)
		p.num("max_queue_pairs", max_queue_pairs.value);
	if (has_features)
		p.str("features", features);
	if (awareness.given)
		p.num("hp_host_awareness", awareness.value);
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "hotplug", params);
}

int unplug_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"pf", required_argument, nullptr, 'p'},
		{"vuid", required_argument, nullptr, 'u'},
		{"hp_host_awareness", required_argument, nullptr, 'w'},
		{"hotplug_poweroff_timeout", required_argument, nullptr, 'T'},
		{},
	};
	opt_num pf, awareness, poweroff;
	const char *vuid = nullptr;

	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hp:u:w:T:", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			unplug_usage();
			return 0;
		case 'p':
			ok = pf.set(optarg, "PF", "unplug");
			break;
		case 'u':
			vuid = optarg;
			break;
		case 'w':
			ok = awareness.set(optarg, "hp_host_awareness", "unplug");
			break;
		case 'T':
			ok = poweroff.set(optarg, "hotplug_poweroff_timeout", "unplug");
			if (ok && (poweroff.value < 1 || poweroff.value > kMaxPoweroffTimeout)) {
				fprintf(stderr, "unplug: hotplug_poweroff_timeout must be in range 1-%d seconds\n",
					kMaxPoweroffTimeout);
				ok = false;
			}
			break;
		default:
			fprintf(stderr, "Invalid unplug option\n");
			return -1;
		}
		if (!ok) {
			unplug_usage();
			return -1;
		}
	}
	const char *error = nullptr;
	std::string leftover;
	if (optind < argc) {
		leftover = std::string("unplug: unexpected argument '") + argv[optind] + "'";
		error = leftover.c_str();
	} else if (pf.given == (vuid != nullptr)) {
		error = "unplug: Please specify either -p or -u";
	} else if (poweroff.given && awareness.given && awareness.value == 3) {
		error = "unplug: --hotplug_poweroff_timeout is not applicable for host_aware_ab mode (-w 3)";
	}
	if (error) {
		fprintf(stderr, "%s\n", error);
		unplug_usage();
		return -1;
	}

	params_builder p;
	if (pf.given)
		p.num("id", pf.value);
	else
		p.str("vuid", vuid);
	if (awareness.given)
		p.num("hp_host_awareness", awareness.value);
	if (poweroff.given)
		p.num("hotplug_poweroff_timeout", poweroff.value);
	cJSON *params = p.release();
	if (!params)
		return -1;

	/* The controller may wait for the host's power-off before it answers:
	 * this request waits at least that long, and 10 s more. */
	const double saved = client->timeout;
	if (poweroff.given) {
		const double env = get_timeout_from_env();
		const double needed = poweroff.value + 10.0;
		client->timeout = env > needed ? env : needed;
	}
	const int ret = send_and_print(client, "unplug", params);
	client->timeout = saved;
	return ret;
}

int list_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"controller", no_argument, nullptr, 'c'},
		{"devices", no_argument, nullptr, 'd'},
		{"config-file", no_argument, nullptr, 'f'},
		{"pf", optional_argument, nullptr, 'p'},
		{"vf", no_argument, nullptr, 'v'},
		{},
	};
	bool controller = false, devices = false, config_file = false, pf = false, vf = false;
	opt_num pf_id;

	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hcdfp::v", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			list_usage();
			return 0;
		case 'c':
			controller = true;
			break;
		case 'd':
			devices = true;
			break;
		case 'f':
			config_file = true;
			break;
		case 'v':
			vf = true;
			break;
		case 'p': {
			pf = true;
			const char *id = optarg;
			/* The ID is attached (-p0, --pf=0) or the next argument when
			 * that begins with a digit. */
			if (!id && optind < argc && isdigit(static_cast<unsigned char>(argv[optind][0])))
				id = argv[optind++];
			if (id && !pf_id.set(id, "PF", "list")) {
				list_usage();
				return -1;
			}
			break;
		}
		default:
			list_usage();
			return -1;
		}
	}
	const char *error = nullptr;
	if (optind < argc)
		error = "Error: 'list' command does not take any positional arguments.";
	else if (controller + devices + config_file > 1)
		error = "Error: use at most one of -c/--controller, -d/--devices, -f/--config-file.";
	else if ((pf || vf) && !devices)
		error = "Error: -p/--pf and -v/--vf require -d/--devices.";
	else if (pf_id.given && !vf)
		error = "Error: -p/--pf does not accept an ID; use '-v -p ID' to list VFs of a parent PF.";
	if (error) {
		fprintf(stderr, "%s\n", error);
		list_usage();
		return -1;
	}

	params_builder p;
	if (controller) {
		p.boolean("controller_only");
	} else if (config_file) {
		p.boolean("config_file_only");
	} else if (devices) {
		p.boolean("devices_only");
		if (vf) {
			p.str("devices_type", "vf");
			if (pf_id.given)
				p.num("parent_pf_id", pf_id.value);
		} else if (pf) {
			p.str("devices_type", "pf");
		}
	}
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "list", params);
}

int query_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"all", no_argument, nullptr, 'a'},
		{"pf", required_argument, nullptr, 'p'},
		{"vf", required_argument, nullptr, 'v'},
		{"vuid", required_argument, nullptr, 'u'},
		{"dbg_stats", no_argument, nullptr, 'd'},
		{"brief", no_argument, nullptr, 'b'},
		{"latency_stats", no_argument, nullptr, 'l'},
		{"queue_id", required_argument, nullptr, 'q'},
		{"stats_clear", no_argument, nullptr, 's'},
		{},
	};
	bool all = false, dbg_stats = false, brief = false, latency = false, stats_clear = false;
	bool rx_drops = false, rx_status = false, rx_drops_only = false;
	opt_num pf, vf, queue_id;
	const char *vuid = nullptr;

	/* "rx_drops [status|--drops-only]" is a word, not an option: taken out
	 * before the options are parsed. */
	arg_vector args(argv[0]);
	for (int i = 1; i < argc; i++) {
		if (!rx_drops && strcmp(argv[i], "rx_drops") == 0) {
			rx_drops = brief = true;
			if (i + 1 < argc && strcmp(argv[i + 1], "status") == 0) {
				rx_status = true;
				i++;
			} else if (i + 1 < argc && strcmp(argv[i + 1], "--drops-only") == 0) {
				rx_drops_only = true;
				i++;
			}
			continue;
		}
		args.push(argv[i]);
	}

	getopt_restart();
	int c;
	while ((c = getopt_long(args.argc(), args.argv(), "hap:v:u:dblq:s", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			query_usage();
			return 0;
		case 'a':
			all = true;
			break;
		case 'p':
			ok = pf.set(optarg, "PF", "query");
			break;
		case 'v':
			ok = vf.set(optarg, "VF", "query");
			break;
		case 'u':
			vuid = optarg;
			break;
		case 'd':
			dbg_stats = true;
			break;
		case 'b':
			brief = true;
			break;
		case 'l':
			latency = true;
			break;
		case 'q':
			ok = queue_id.set(optarg, "queue_id", "query");
			break;
		case 's':
			stats_clear = true;
			break;
		default:
			fprintf(stderr, "Invalid query option\n");
			return -1;
		}
		if (!ok) {
			query_usage();
			return -1;
		}
	}
	std::string leftover;
	const char *error = nullptr;
	if (optind < args.argc()) {
		leftover = std::string("query: unexpected argument '") + args.argv()[optind] + "'";
		error = leftover.c_str();
	} else if (pf.given && vuid) {
		error = "query: Please specify either \"-p\" or \"-u\"";
	} else if (vf.given && !pf.given) {
		error = "query: Please specify either \"-p + -v\" or \"-u\"";
	}
	if (error) {
		fprintf(stderr, "%s\n", error);
		query_usage();
		return -1;
	}

	params_builder p;
	p.num("all", all);
	if (vf.given)
		p.num("vf", vf.value);
	if (pf.given)
		p.num("pf", pf.value);
	if (vuid)
		p.str("vuid", vuid);
	if (queue_id.given)
		p.num("queue_id", queue_id.value);
	p.num("dbg_stats", dbg_stats);
	p.num("brief", brief);
	p.num("latency_stats", latency);
	p.num("stats_clear", stats_clear);
	if (rx_drops) {
		p.num("rx_drops", 1);
		if (rx_status)
			p.num("rx_drops_status", 1);
		else if (rx_drops_only)
			p.num("rx_drops_drops_only", 1);
	}
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "query", params);
}

int log_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"level", required_argument, nullptr, 'l'},
		{},
	};
	const char *level = nullptr;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hl:", longopts, nullptr)) != -1) {
		if (c == 'h') {
			log_usage();
			return 0;
		}
		if (c == 'l') {
			level = optarg;
			continue;
		}
		fprintf(stderr, "Invalid log option\n");
		return -1;
	}
	if (optind < argc) {
		fprintf(stderr, "log: unexpected argument '%s'\n", argv[optind]);
		log_usage();
		return -1;
	}
	if (!level) {
		fprintf(stderr, "log: Missing required parameter -l\n");
		log_usage();
		return -1;
	}
	if (strcmp(level, "info") != 0 && strcmp(level, "err") != 0 && strcmp(level, "debug") != 0) {
		fprintf(stderr, "log: Invalid level '%s'. Valid options are: info, err, debug\n", level);
		log_usage();
		return -1;
	}
	params_builder p;
	p.str("level", level);
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "log_level", params);
}

int version_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return plain_command(argc, argv, client, "version");
}

int restart_cmd(int argc, char **argv, JsonRpcClient *client)
{
	return plain_command(argc, argv, client, "restart");
}

int validate_cmd(int argc, char **argv)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"file", required_argument, nullptr, 'f'},
		{},
	};
	const char *path = nullptr;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hf:", longopts, nullptr)) != -1) {
		if (c == 'h') {
			validate_usage();
			return 0;
		}
		if (c == 'f') {
			path = optarg;
			continue;
		}
		fprintf(stderr, "Invalid validate option\n");
		return -1;
	}
	if (optind < argc) {
		fprintf(stderr, "validate: unexpected argument '%s'\n", argv[optind]);
		validate_usage();
		return -1;
	}
	if (!path) {
		fprintf(stderr, "validate: file parameter required\n");
		validate_usage();
		return -1;
	}

	FILE *f = fopen(path, "rb");
	if (!f) {
		fprintf(stderr, "Cannot open file: %s\n", path);
		return -1;
	}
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
	if (size > kMaxConfigSize) {
		fprintf(stderr, "File too large: %s\n", path);
		fclose(f);
		return -1;
	}
	rewind(f);
	char *text = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
	if (!text) {
		perror("malloc");
		fclose(f);
		return -1;
	}
	const size_t got = fread(text, 1, static_cast<size_t>(size), f);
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
	cJSON *doc = cJSON_ParseWithLengthOpts(text, static_cast<size_t>(size), &end, false);
	bool valid = doc && end;
	for (const char *q = end; valid && q < text + size; q++)
		if (!isspace(static_cast<unsigned char>(*q)))
			valid = false;
	free(text);
	if (!valid) {
		cJSON_Delete(doc);
		fprintf(stderr, "Error: invalid JSON in %s\n", path);
		return -1;
	}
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

int update_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"start", no_argument, nullptr, 's'},
		{"status", no_argument, nullptr, 't'},
		{"force", no_argument, nullptr, 'f'},
		{},
	};
	bool start = false, status = false, force = false;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hstf", longopts, nullptr)) != -1) {
		switch (c) {
		case 'h':
			update_usage();
			return 0;
		case 's':
			start = true;
			break;
		case 't':
			status = true;
			break;
		case 'f':
			force = true;
			break;
		default:
			fprintf(stderr, "Invalid update option\n");
			return -1;
		}
	}
	std::string leftover;
	const char *error = nullptr;
	if (optind < argc) {
		leftover = std::string("update: unexpected argument '") + argv[optind] + "'";
		error = leftover.c_str();
	} else if (start == status) {
		error = "update: Please specify either -s or -t";
	} else if (force && !start) {
		error = "update: -f/--force is only valid with -s";
	}
	if (error) {
		fprintf(stderr, "%s\n", error);
		update_usage();
		return -1;
	}
	params_builder p;
	if (start) {
		p.num("start", 1);
		if (force)
			p.num("force", 1);
	} else {
		p.num("status", 1);
	}
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "update", params);
}

int health_cmd(int argc, char **argv, JsonRpcClient *client, const char *subcmd)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"all", no_argument, nullptr, 'a'},
		{"pf", required_argument, nullptr, 'p'},
		{"vf", required_argument, nullptr, 'v'},
		{"vuid", required_argument, nullptr, 'u'},
		{},
	};
	if (subcmd) {
		if (strcmp(subcmd, "help") == 0) {
			health_usage();
			return 0;
		}
		/* Options are parsed from the sub-command word on. */
		argc--;
		argv++;
	}
	bool all = false;
	opt_num pf, vf;
	const char *vuid = nullptr;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hap:v:u:", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			health_usage();
			return 0;
		case 'a':
			all = true;
			break;
		case 'p':
			ok = pf.set(optarg, "PF", "health");
			break;
		case 'v':
			ok = vf.set(optarg, "VF", "health");
			break;
		case 'u':
			vuid = optarg;
			break;
		default:
			fprintf(stderr, "Invalid health option\n");
			ok = false;
			break;
		}
		if (!ok) {
			health_usage();
			return -1;
		}
	}
	/* The one sub-command, "show": the word after "health" or a left-over
	 * argument. */
	bool show = subcmd && strcmp(subcmd, "show") == 0;
	const char *invalid = nullptr;
	for (int i = optind; i < argc; i++) {
		if (strcmp(argv[i], "show") == 0)
			show = true;
		else if (!invalid)
			invalid = argv[i];
	}
	if (!invalid && subcmd && !show)
		invalid = subcmd;
	const char *error = nullptr;
	if (!invalid) {
		if (vuid && pf.given)
			error = "health: Please specify either \"-p\" or \"-u\"";
		else if (!all && !pf.given && !vf.given && !vuid)
			error = "health: Please specify either a specific device (-p, -v, -u) or use --all";
		else if (vf.given && !pf.given)
			error = "health: Please specify both -p and -v when querying a VF";
	}
	if (invalid) {
		fprintf(stderr, "Invalid health subcommand: %s\n", invalid);
		health_usage();
		return -1;
	}
	if (error) {
		fprintf(stderr, "%s\n", error);
		health_usage();
		return -1;
	}

	params_builder p;
	if (vf.given)
		p.num("vf", vf.value);
	if (pf.given)
		p.num("pf", pf.value);
	else if (vuid)
		p.str("vuid", vuid);
	p.num("all", all);
	p.num("subcmd", HEALTH_SUBCMD_SHOW);
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "health", params);
}

int stats_cmd(int argc, char **argv, JsonRpcClient *client)
{
	static const struct option longopts[] = {
		{"help", no_argument, nullptr, 'h'},
		{"pf", required_argument, nullptr, 'p'},
		{"vf", required_argument, nullptr, 'v'},
		{"vuid", required_argument, nullptr, 'u'},
		{"queue_id", required_argument, nullptr, 'q'},
		{},
	};
	opt_num pf, vf, queue_id;
	const char *vuid = nullptr;
	getopt_restart();
	int c;
	while ((c = getopt_long(argc, argv, "hp:v:u:q:", longopts, nullptr)) != -1) {
		bool ok = true;
		switch (c) {
		case 'h':
			stats_usage();
			return 0;
		case 'p':
			ok = pf.set(optarg, "PF", "stats");
			break;
		case 'v':
			ok = vf.set(optarg, "VF", "stats");
			break;
		case 'u':
			vuid = optarg;
			break;
		case 'q':
			ok = queue_id.set(optarg, "queue_id", "stats");
			break;
		default:
			ok = false;
			break;
		}
		if (!ok) {
			stats_usage();
			return -1;
		}
	}
	std::string leftover;
	const char *error = nullptr;
	if (optind < argc) {
		leftover = std::string("stats: unexpected argument '") + argv[optind] + "'";
		error = leftover.c_str();
	} else if (pf.given == (vuid != nullptr)) {
		error = "stats: Please specify either -p or -u";
	} else if (vf.given && !pf.given) {
		error = "stats: Please specify either \"-p + -v\" or \"-u\"";
	}
	if (error) {
		fprintf(stderr, "%s\n", error);
		stats_usage();
		return -1;
	}
	params_builder p;
	if (vf.given) {
		p.num("vf", vf.value);
		p.num("pf", pf.value);
	} else if (pf.given) {
		p.num("pf", pf.value);
	}
	if (vuid)
		p.str("vuid", vuid);
	if (queue_id.given)
		p.num("queue_id", queue_id.value);
	cJSON *params = p.release();
	if (!params)
		return -1;
	return send_and_print(client, "stats", params);
}
