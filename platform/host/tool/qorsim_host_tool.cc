// qorsim-host: acts as the host of a running qorsimd.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorsim_host/qorsim_host.h"
#include "qorsim_host/qorsim_host_net.h"

namespace {

// Carries out one command against a running qorsimd and exits with 0 for success, 1 for a failed
// request and 2 for a malformed command, which also prints this text. main() takes off an optional
// --socket, opens the host handle, then picks a branch by command word, argument count and number
// ranges. Short commands call the host library directly, while the longer ones have a function of
// their own that returns the exit status. Library errors pass through report(), which turns a
// negative errno into a message and the status 1. The handle is opened before the command is
// examined, so an unknown command with no daemon running ends with 1, not 2.
void usage()
{
	fprintf(stderr,
		"usage: qorsim-host [--socket PATH] COMMAND\n"
		"  list                          functions, each PF followed by its VFs\n"
		"  power-on VHCA | power-off VHCA  power a hot-plugged PF's slot\n"
		"  vfs PF_VHCA N                 write the PF's NumVFs\n"
		"  bdf VHCA BB:DD.F              give a PF its bus address\n"
		"  kick VHCA QUEUE               notify a queue (the card's queues read their rings)\n"
		"  msix VHCA VECTOR              MSI-X messages the function got on the vector\n"
		"  wire DEVICE HEX               put a frame (hex bytes) on the device's wire: the RQ it lands on\n"
		"  rq-arrivals RQN               frames that landed on the RQ\n"
		"  wire-read DEVICE [N]          take up to N (default all) frames that left the device's wire,\n"
		"                                one line each: length and hex bytes; then the wire's counts\n"
		"  wire-keep DEVICE N            the device's wire keeps at most N frames (0: counts only)\n"
		"  virtq-stats OBJ_ID            what a hardware virtio queue moved, its state and error type\n"
		"  port-event DEVICE VHCA up|down  the vport's port became active or went into error\n"
		"  fault [--opcode N] [--obj-type N] [--status N] [--syndrome N] [--errno N] [--count N] [--skip N]\n"
		"                                fail the next matching firmware commands\n"
		"  nl-fault [--cmd N] [--errno N] [--msg TEXT] [--count N]\n"
		"                                fail the next matching \"qordevm\" netlink requests\n"
		"                                (--errno 0: succeed with TEXT as a warning)\n"
		"  clear-faults\n"
		"  regs VHCA                     a function's virtio registers and queues\n"
		"  write VHCA REG [QUEUE] VALUE  write a register: status, driver-features, msix-config,\n"
		"                                queue-size, queue-msix, queue-enable, queue-desc,\n"
		"                                queue-driver, queue-device, queue-reset (these name a QUEUE)\n"
		"  reset VHCA                    ask for a device reset (status 0)\n"
		"  flr-start VHCA | flr-finish VHCA  a function-level reset\n"
		"  traffic VHCA DEVICE N         a host driver takes the function to DRIVER_OK, sends N (1-128) frames\n"
		"                                and takes them off DEVICE's wire, then puts N frames to the\n"
		"                                function's MAC on that wire and receives them; resets it at the end\n");
}

// Parses a whole string as an unsigned number of at most max. Base 0 takes decimal, 0x hex and
// leading-0 octal, so 16, 0x10 and 020 are the same id. out is written only on success.
bool number(const char *s, unsigned long max, unsigned long &out)
{
	char *end;
	// strtoul signals overflow through errno and doesn't clear it on success, so an old value
	// would look like a failure.
	errno = 0;
	unsigned long v = strtoul(s, &end, 0);
	// Refuses an empty string, trailing text such as 12x, overflow and a leading minus. strtoul
	// would wrap -1 to the largest value, which the max of ~0ul in write_reg() would let through.
	if (!*s || *end || errno || v > max || s[0] == '-')
		return false;
	out = v;
	return true;
}

// An unknown kind prints as "?", so that one odd row doesn't stop the listing; power_name() does
// the same.
const char *kind_name(uint8_t k)
{
	switch (k) {
	case QORSIM_HOST_STATIC_PF:
		return "static PF";
	case QORSIM_HOST_HOTPLUG_PF:
		return "hotplug PF";
	case QORSIM_HOST_VF:
		return "VF";
	}
	return "?";
}

const char *power_name(uint8_t p)
{
	switch (p) {
	case QORSIM_HOST_HOTPLUG:
		return "hotplug";
	case QORSIM_HOST_HOTUNPLUG_PREPARE:
		return "unplug-prepare";
	case QORSIM_HOST_POWER_OFF:
		return "power-off";
	case QORSIM_HOST_POWER_ON:
		return "power-on";
	}
	return "?";
}

// Turns a library result, 0 or a negative errno, into an exit status. The message goes to stderr,
// which keeps stdout to the command's own data.
int report(int ret, const char *what)
{
	if (ret) {
		fprintf(stderr, "qorsim-host: %s: %s\n", what, strerror(-ret));
		return 1;
	}
	return 0;
}

// Frames that left a device's wire, as "LEN HEX" lines, then the counts.
int wire_read(qorsim_host *h, const char *device, unsigned long max)
{
	// One call returns at most 1 MiB of frames, so the loop below repeats until a call brings none
	// or max lines are printed.
	std::vector<uint8_t> buf(1u << 20);
	qorsim_host_wire_stats st{};
	unsigned long shown = 0;
	for (;;) {
		uint32_t frames = 0;
		size_t used = 0;
		if (int rc = report(qorsim_host_wire_read(h, device, buf.data(), buf.size(), &frames, &used, &st),
				    "wire-read"))
			return rc;
		// The buffer holds records of a 4-byte length followed by that many bytes: a 60-byte frame
		// at offset 0 puts the next record at 64. Checking at + 4 first keeps the subtraction
		// below from going under zero.
		for (size_t at = 0; at + 4 <= used && shown < max;) {
			uint32_t len = 0;
			// Frames can have any length, so a later record's length may be unaligned; memcpy
			// reads it without an aligned access.
			memcpy(&len, buf.data() + at, 4);
			// A length that runs past the used bytes ends this buffer instead of reading beyond
			// it.
			if (len > used - at - 4)
				break;
			printf("%u ", len);
			for (uint32_t i = 0; i < len; i++)
				printf("%02x", buf[at + 4 + i]);
			printf("\n");
			at += 4 + len;
			shown++;
		}
		if (!frames || shown >= max)
			break;
	}
	// Each read overwrites st, so these are the counts as of the last one.
	printf("sent %llu lost %llu\n", static_cast<unsigned long long>(st.sent), static_cast<unsigned long long>(st.lost));
	return 0;
}

int list(qorsim_host *h)
{
	size_t n = 0;
	// With no room given, the call only reports how many functions there are.
	int ret = qorsim_host_list_functions(h, nullptr, 0, &n);
	if (ret)
		return report(ret, "list");
	// The 16 spare rows leave room for functions that appear between the two calls: a count of 2
	// allocates 18.
	std::vector<qorsim_host_function> fns(n + 16);
	ret = qorsim_host_list_functions(h, fns.data(), fns.size(), &n);
	if (ret)
		return report(ret, "list");
	printf("%-6s %-10s %-6s %-5s %-7s %-14s %-7s %s\n", "VHCA", "KIND", "PARENT", "INDEX", "BDF", "POWER",
	       "VFS", "VUID");
	// n now comes from the second call and may still exceed the rows allocated, hence both bounds.
	for (size_t i = 0; i < n && i < fns.size(); i++) {
		const auto &f = fns[i];
		char parent[8] = "-", bdf[16] = "-", vfs[16] = "-";
		// 0xffff marks a function without a parent.
		if (f.parent_vhca_id != 0xffff)
			snprintf(parent, sizeof(parent), "0x%x", f.parent_vhca_id);
		// 0 means no bus address yet, as for a hot-plugged PF before power-on. Otherwise the
		// fields are 8 bits of bus, 5 of device and 3 of function: 0x8104 prints as 81:00.4.
		if (f.bdf)
			snprintf(bdf, sizeof(bdf), "%02x:%02x.%x", f.bdf >> 8, (f.bdf >> 3) & 0x1f, f.bdf & 7);
		// A VF has no VFs of its own, so its column keeps the dash.
		if (f.kind != QORSIM_HOST_VF)
			snprintf(vfs, sizeof(vfs), "%u/%u", f.num_vfs, f.max_vfs);
		printf("0x%-4x %-10s %-6s %-5u %-7s %-14s %-7s %s\n", f.vhca_id, kind_name(f.kind), parent, f.index,
		       bdf, power_name(f.power), vfs, f.vuid[0] ? f.vuid : "-");
	}
	return 0;
}

int regs(qorsim_host *h, uint16_t vhca)
{
	qorsim_host_regs r;
	size_t n = 0;
	// The first call is for the queue count, which sizes the array; the second fills the queues
	// and r again, so the registers and queues printed come from one call.
	int ret = qorsim_host_read_regs(h, vhca, &r, nullptr, 0, &n);
	if (ret)
		return report(ret, "regs");
	std::vector<qorsim_host_queue> qs(n);
	ret = qorsim_host_read_regs(h, vhca, &r, qs.data(), qs.size(), &n);
	if (ret)
		return report(ret, "regs");
	// A cleared enabled shows as FLR, and a set reset as a reset still pending.
	printf("status 0x%02x%s%s  device_feature 0x%016llx  driver_feature 0x%016llx\n", r.device_status,
	       r.reset ? " (reset pending)" : "", r.enabled ? "" : " (FLR)", (unsigned long long)r.device_feature,
	       (unsigned long long)r.driver_feature);
	printf("bdf %02x:%02x.%x  vfs %u  msix %u (config %u)  queues %u (max size %u)  generation %u\n",
	       r.pci_bdf >> 8, (r.pci_bdf >> 3) & 0x1f, r.pci_bdf & 7, r.num_of_vfs, r.num_msix, r.msix_config,
	       r.num_queues, r.max_queue_size, r.config_generation);
	printf("mac %012llx  link %u  pairs %u  mtu %u\n", (unsigned long long)r.mac, r.net_status,
	       r.max_virtqueue_pairs, r.mtu);
	for (size_t i = 0; i < n && i < qs.size(); i++)
		printf("q%-3zu size %-5u msix %-5u enable %u reset %u notify %-3u desc 0x%llx driver 0x%llx device 0x%llx\n",
		       i, qs[i].size, qs[i].msix_vector, qs[i].enable, qs[i].reset, qs[i].notify_off,
		       (unsigned long long)qs[i].desc, (unsigned long long)qs[i].driver,
		       (unsigned long long)qs[i].device);
	return 0;
}

// Formats the low 48 bits, highest byte first: 0x020000000001 becomes 02:00:00:00:00:01.
std::string mac_text(uint64_t mac)
{
	// Six pairs of digits and five colons make 17 characters, plus the terminator.
	char s[18];
	snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(mac >> 40 & 0xff), unsigned(mac >> 32 & 0xff),
		 unsigned(mac >> 24 & 0xff), unsigned(mac >> 16 & 0xff), unsigned(mac >> 8 & 0xff), unsigned(mac & 0xff));
	return s;
}

// traffic VHCA DEVICE N: the host's driver passes N frames each way through
// the function whose frames leave and arrive on DEVICE's wire; it waits for
// the function's owner (the controller) to serve the reset and to start the
// data path, each within a bound. 0 when every frame crossed both ways.
int traffic(qorsim_host *h, uint16_t vhca, const char *device, unsigned n)
{
	setvbuf(stdout, nullptr, _IOLBF, 0); /* its lines in order with the errors' */
	qorsim_host_regs r{};
	// Only the registers are wanted here, for the MAC, so no queue array or count is passed.
	if (int rc = report(qorsim_host_read_regs(h, vhca, &r, nullptr, 0, nullptr), "traffic"))
		return rc;
	// One queue pair is enough for a single stream each way. A transmit buffer has 12 bytes on top
	// of the frame for the virtio-net header, which has that length once VERSION_1 is negotiated.
	const qorsim_host_net_cfg cfg = {.features = 1ULL << QORSIM_F_VERSION_1 | 1ULL << QORSIM_NET_F_MAC,
					 .pairs = 1,
					 .queue_size = 256,
					 .rx_buf_len = 2048,
					 .tx_buf_len = 12 + 2048,
					 .reset_wait_ms = 20000};
	qorsim_host_net *net = nullptr;
	if (int rc = report(qorsim_host_net_open(h, vhca, &cfg, &net), "traffic: driver"))
		return rc;
	// A MAC takes 48 bits; the mask drops the upper 16 of the register value.
	const uint64_t mac = r.mac & 0xffffffffffffULL;
	printf("driver: DRIVER_OK on 0x%x, features 0x%llx, MAC %s\n", vhca,
	       static_cast<unsigned long long>(qorsim_host_net_features(net)), mac_text(mac).c_str());
	// Set to 0 so that the two lines below have counts to print even if the exchange fails early.
	unsigned to_wire = 0, to_host = 0;
	const int ret = qorsim_host_net_exchange(net, device, mac, n, 20000, &to_wire, &to_host);
	printf("host -> wire %s: %u of %u frames, byte for byte\n", device, to_wire, n);
	printf("wire %s -> host: %u of %u frames to %s, byte for byte\n", device, to_host, n, mac_text(mac).c_str());
	// Closed before ret is examined, so a failed exchange gives up the driver's hold on the
	// function too.
	qorsim_host_net_close(net);
	if (ret)
		return report(ret, "traffic");
	// The exchange can return 0 with fewer frames than asked for; that still counts as a failure.
	return to_wire == n && to_host == n ? 0 : 1;
}

// Ties a register's name on the command line to its library id. queue tells write_reg() whether a
// QUEUE argument comes before the value.
struct RegName {
	const char *name;
	qorsim_host_reg reg;
	bool queue;
};

// The names have to agree with those in the usage text, the only place where a user can look them
// up.
const RegName kRegs[] = {
	{"status", QORSIM_HOST_REG_DEVICE_STATUS, false},
	{"driver-features", QORSIM_HOST_REG_DRIVER_FEATURE, false},
	{"msix-config", QORSIM_HOST_REG_MSIX_CONFIG, false},
	{"queue-size", QORSIM_HOST_REG_QUEUE_SIZE, true},
	{"queue-msix", QORSIM_HOST_REG_QUEUE_MSIX_VECTOR, true},
	{"queue-enable", QORSIM_HOST_REG_QUEUE_ENABLE, true},
	{"queue-desc", QORSIM_HOST_REG_QUEUE_DESC, true},
	{"queue-driver", QORSIM_HOST_REG_QUEUE_DRIVER, true},
	{"queue-device", QORSIM_HOST_REG_QUEUE_DEVICE, true},
	{"queue-reset", QORSIM_HOST_REG_QUEUE_RESET, true},
};

// write VHCA REG [QUEUE] VALUE; 2 for a malformed command.
int write_reg(qorsim_host *h, int nargs, char **args)
{
	// queue stays 0 for registers of the whole device, and is passed on all the same.
	unsigned long vhca, queue = 0, value;
	if (nargs < 3 || !number(args[0], 0xffff, vhca))
		return 2;
	for (const RegName &r : kRegs) {
		if (strcmp(r.name, args[1]))
			continue;
		// The value is the last argument in both forms: "write 0x10 status 0" has three arguments,
		// "write 0x10 queue-size 1 256" four, with 1 as the queue. The value has no upper limit
		// below unsigned long, as features and ring addresses need the full width.
		if (nargs != (r.queue ? 4 : 3) || (r.queue && !number(args[2], 0xffff, queue)) ||
		    !number(args[nargs - 1], ~0ul, value))
			return 2;
		return report(qorsim_host_write_reg(h, uint16_t(vhca), r.reg, uint16_t(queue), value), "write");
	}
	// No register has this name.
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	const char *socket = nullptr;
	int i = 1;
	// --socket is recognised only ahead of the command and only with something after it; otherwise
	// it is taken for the command itself and matches none.
	if (i + 1 < argc && !strcmp(argv[i], "--socket")) {
		socket = argv[i + 1];
		i += 2;
	}
	if (i >= argc) {
		usage();
		return 2;
	}
	const std::string cmd = argv[i++];
	const int nargs = argc - i;
	char **args = argv + i;
	// Filled by number() inside the conditions below. The argument count is tested first in each
	// condition, so args is not read past its end.
	unsigned long a = 0, b = 0;

	// Without --socket this is null, which leaves the choice of socket to the library.
	qorsim_host *h = qorsim_host_open(socket);
	if (!h) {
		fprintf(stderr, "qorsim-host: cannot reach qorsimd: %s\n", strerror(errno));
		return 1;
	}
	// Presumes a malformed command. A branch that rejects its arguments, or no match at all,
	// leaves the 2 in place and leads to the usage text at the end.
	int rc = 2;
	if (cmd == "list" && nargs == 0) {
		rc = list(h);
	} else if ((cmd == "power-on" || cmd == "power-off") && nargs == 1 && number(args[0], 0xffff, a)) {
		// Both commands share this branch; the comparison supplies the on/off flag, and the
		// command word names the failure.
		rc = report(qorsim_host_pf_power(h, uint16_t(a), cmd == "power-on"), cmd.c_str());
	} else if (cmd == "vfs" && nargs == 2 && number(args[0], 0xffff, a) && number(args[1], 0xffff, b)) {
		rc = report(qorsim_host_set_num_vfs(h, uint16_t(a), uint16_t(b)), "vfs");
	} else if (cmd == "kick" && nargs == 2 && number(args[0], 0xffff, a) && number(args[1], 0xffff, b)) {
		rc = report(qorsim_host_kick(h, uint16_t(a), uint16_t(b)), "kick");
	} else if (cmd == "msix" && nargs == 2 && number(args[0], 0xffff, a) && number(args[1], 0xffff, b)) {
		uint64_t n = 0;
		rc = report(qorsim_host_msix_count(h, uint16_t(a), uint16_t(b), &n), "msix");
		if (rc == 0)
			printf("%llu\n", static_cast<unsigned long long>(n));
	} else if (cmd == "port-event" && nargs == 3 && number(args[1], 0xffff, a) &&
		   (!strcmp(args[2], "up") || !strcmp(args[2], "down"))) {
		uint32_t port = 0;
		rc = report(qorsim_host_port_event(h, args[0], uint16_t(a), !strcmp(args[2], "up"), &port), "port-event");
		if (rc == 0)
			printf("port %u\n", port);
	} else if (cmd == "wire" && nargs == 2) {
		std::vector<uint8_t> frame;
		const char *x = args[1];
		// Two digits per byte, so an odd length is malformed; a frame may have at most 9216 bytes,
		// that is 18432 digits.
		bool ok = strlen(x) % 2 == 0 && strlen(x) / 2 <= 9216;
		for (size_t i = 0; ok && x[i]; i += 2) {
			unsigned v = 0;
			char pair[3] = {x[i], x[i + 1], 0};
			// Both characters are checked first because sscanf alone would accept a space or a
			// sign in front of a single digit, such as "+f". "ffee" gives the bytes 0xff and 0xee.
			ok = isxdigit((unsigned char)pair[0]) && isxdigit((unsigned char)pair[1]) && sscanf(pair, "%2x", &v) == 1;
			frame.push_back(uint8_t(v));
		}
		uint32_t rqn = 0;
		// With bad hex nothing is sent, and rc stays 2.
		if (ok) {
			rc = report(qorsim_host_wire_inject(h, args[0], frame.data(), frame.size(), &rqn), "wire");
			if (rc == 0)
				printf("rq 0x%x\n", rqn);
		}
	} else if (cmd == "wire-read" && (nargs == 1 || (nargs == 2 && number(args[1], 0xffffffff, a)))) {
		// Without N the limit is the largest unsigned long, in effect all frames.
		rc = wire_read(h, args[0], nargs == 2 ? a : ~0ul);
	} else if (cmd == "wire-keep" && nargs == 2 && number(args[1], 0xffffffff, a)) {
		rc = report(qorsim_host_wire_keep(h, args[0], uint32_t(a)), "wire-keep");
	} else if (cmd == "virtq-stats" && nargs == 1 && number(args[0], 0xffffffff, a)) {
		qorsim_host_virtq_stats st{};
		rc = report(qorsim_host_virtq_stats_get(h, uint32_t(a), &st), "virtq-stats");
		if (rc == 0)
			printf("rx_frames %llu rx_dropped %llu tx_frames %llu tx_dropped %llu state %u error_type %u\n",
			       static_cast<unsigned long long>(st.rx_frames), static_cast<unsigned long long>(st.rx_dropped),
			       static_cast<unsigned long long>(st.tx_frames), static_cast<unsigned long long>(st.tx_dropped),
			       st.state, st.error_type);
	} else if (cmd == "rq-arrivals" && nargs == 1 && number(args[0], 0xffffff, a)) {
		uint64_t n = 0;
		rc = report(qorsim_host_rq_arrivals(h, uint32_t(a), &n), "rq-arrivals");
		if (rc == 0)
			printf("%llu\n", static_cast<unsigned long long>(n));
	} else if (cmd == "bdf" && nargs == 2 && number(args[0], 0xffff, a)) {
		unsigned bus, dev, fn;
		char tail;
		// tail catches trailing text: a fourth conversion makes the result 4, not 3, and the
		// address is refused. The ranges keep the fields from overlapping when packed: 8a:01.0
		// becomes 0x8a08.
		if (sscanf(args[1], "%x:%x.%x%c", &bus, &dev, &fn, &tail) == 3 && bus <= 0xff && dev <= 0x1f && fn <= 7)
			rc = report(qorsim_host_set_bdf(h, uint16_t(a), uint16_t(bus << 8 | dev << 3 | fn)), "bdf");
	} else if (cmd == "fault") {
		qorsim_host_fault f{};
		// With no options, a single command fails with status 0x3. The match flags stay false
		// until --opcode or --obj-type sets them.
		f.status = 0x3;
		f.count = 1;
		// Options come as name and value pairs, so an odd count is malformed and args[k + 1]
		// exists for every k in the loop.
		bool ok = nargs % 2 == 0;
		for (int k = 0; ok && k < nargs; k += 2) {
			const std::string opt = args[k];
			unsigned long v;
			if (opt == "--opcode" && number(args[k + 1], 0xffff, v)) {
				f.match_opcode = true;
				f.opcode = uint16_t(v);
			} else if (opt == "--obj-type" && number(args[k + 1], 0xffff, v)) {
				f.match_obj_type = true;
				f.obj_type = uint16_t(v);
			} else if (opt == "--status" && number(args[k + 1], 0xff, v) && v) {
				// Zero is refused for --status and --count, while --syndrome, --errno and --skip
				// accept it.
				f.status = uint8_t(v);
			} else if (opt == "--syndrome" && number(args[k + 1], 0xffffffff, v)) {
				f.syndrome = uint32_t(v);
			} else if (opt == "--errno" && number(args[k + 1], 4095, v)) {
				f.err = int(v);
			} else if (opt == "--count" && number(args[k + 1], 0xffffffff, v) && v) {
				f.count = uint32_t(v);
			} else if (opt == "--skip" && number(args[k + 1], 0xff, v)) {
				f.skip = uint32_t(v);
			} else {
				// An unknown option or a value out of range lands here; the loop ends and no fault
				// is injected, not even from the options already read.
				ok = false;
			}
		}
		if (ok)
			rc = report(qorsim_host_inject_fault(h, &f), "fault");
	} else if (cmd == "nl-fault") {
		qorsim_host_nl_fault f{};
		// By default one request fails with EINVAL.
		f.err = EINVAL;
		f.count = 1;
		bool ok = nargs % 2 == 0;
		for (int k = 0; ok && k < nargs; k += 2) {
			const std::string opt = args[k];
			unsigned long v;
			if (opt == "--cmd" && number(args[k + 1], 0xff, v)) {
				f.match_cmd = true;
				f.cmd = uint8_t(v);
			} else if (opt == "--errno" && number(args[k + 1], 4095, v)) {
				f.err = int(v);
			} else if (opt == "--msg") {
				// The text is taken as it is, even if it looks like an option, since the loop
				// steps over names and values in pairs.
				f.msg = args[k + 1];
			} else if (opt == "--count" && number(args[k + 1], 0xffffffff, v) && v) {
				f.count = uint32_t(v);
			} else {
				ok = false;
			}
		}
		if (ok)
			rc = report(qorsim_host_inject_nl_fault(h, &f), "nl-fault");
	} else if (cmd == "clear-faults" && nargs == 0) {
		rc = report(qorsim_host_clear_faults(h), "clear-faults");
	} else if (cmd == "regs" && nargs == 1 && number(args[0], 0xffff, a)) {
		rc = regs(h, uint16_t(a));
	} else if (cmd == "write") {
		// Checks its own arguments, as their number depends on the register, and returns 2 itself
		// if they are malformed.
		rc = write_reg(h, nargs, args);
	} else if (cmd == "reset" && nargs == 1 && number(args[0], 0xffff, a)) {
		rc = report(qorsim_host_reset_device(h, uint16_t(a)), "reset");
	} else if (cmd == "traffic" && nargs == 3 && number(args[0], 0xffff, a) && number(args[2], QORSIM_NET_EXCHANGE_MAX, b) && b) {
		// The condition has already limited b to between 1 and QORSIM_NET_EXCHANGE_MAX, so the
		// cast loses nothing.
		rc = traffic(h, uint16_t(a), args[1], unsigned(b));
	} else if ((cmd == "flr-start" || cmd == "flr-finish") && nargs == 1 && number(args[0], 0xffff, a)) {
		rc = report(cmd == "flr-start" ? qorsim_host_flr_start(h, uint16_t(a)) : qorsim_host_flr_finish(h, uint16_t(a)),
			    cmd.c_str());
	}
	// A request that failed has rc 1 and has printed its reason already, so the usage text follows
	// only malformed commands.
	if (rc == 2)
		usage();
	// The branches set rc and don't return, so each of them reaches this close.
	qorsim_host_close(h);
	return rc;
}
