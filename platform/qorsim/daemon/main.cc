// qorsimd: the simulated adapter.
//
//   qorsimd --config FILE [--socket PATH] [--ready-fd N] [--sysfs DIR] [--verbose]
//
// PATH defaults to $QORSIM_SOCKET or "@qorsim" (a leading '@' names an
// abstract socket, private to the network namespace). With --ready-fd the
// daemon writes "ready\n" to descriptor N once it accepts connections, then
// closes it. With --sysfs the daemon builds the SFs' sysfs tree in DIR and
// sends their uevents (kernel/sf_sysfs.h): for sandboxed tests that mount DIR
// over /sys. SIGTERM or SIGINT end it; its exit status is 0 after a clean stop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "daemon/server.h"
#include "firmware/fw.h"
#include "kernel/sf_sysfs.h"
#include "model/card.h"
#include "qorsim/proto.h"

namespace {

void usage()
{
	fprintf(stderr, "usage: qorsimd --config FILE [--socket PATH] [--ready-fd N] [--sysfs DIR] [--verbose]\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::string config_path, socket_arg, sysfs_root;
	int ready_fd = -1;
	bool verbose = false;
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "--config" || a == "-c") && i + 1 < argc) {
			config_path = argv[++i];
		} else if ((a == "--socket" || a == "-s") && i + 1 < argc) {
			socket_arg = argv[++i];
		} else if (a == "--ready-fd" && i + 1 < argc) {
			char *end;
			long v = strtol(argv[++i], &end, 10);
			if (*end || v < 0 || v > 65535) {
				usage();
				return 2;
			}
			ready_fd = int(v);
		} else if (a == "--sysfs" && i + 1 < argc) {
			sysfs_root = argv[++i];
		} else if (a == "--verbose" || a == "-v") {
			verbose = true;
		} else {
			usage();
			return 2;
		}
	}
	if (config_path.empty()) {
		usage();
		return 2;
	}
	/* The facets' message tables, joined first: a message listed twice stops
	 * the daemon here. */
	const qorsim::MsgIndex messages(qorsim::facet_messages());
	std::ifstream f(config_path);
	if (!f) {
		fprintf(stderr, "qorsimd: cannot read %s\n", config_path.c_str());
		return 1;
	}
	std::stringstream text;
	text << f.rdbuf();
	qorsim::Config cfg;
	std::string err;
	if (!qorsim::parse_config(text.str(), cfg, err)) {
		fprintf(stderr, "qorsimd: %s: %s\n", config_path.c_str(), err.c_str());
		return 1;
	}

	/* Signals arrive on a descriptor that the accept loop watches. */
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGINT);
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int sfd = signalfd(-1, &set, SFD_CLOEXEC);
	if (sfd < 0) {
		perror("qorsimd: signalfd");
		return 1;
	}

	qorsim::firmware_init();
	qorsim::Card card(std::move(cfg));
	const std::string path = qorsim::socket_path(socket_arg.empty() ? nullptr : socket_arg.c_str());
	int ret;
	qorsim::SfSysfs sysfs(card);
	if (!sysfs_root.empty()) {
		ret = sysfs.start(sysfs_root);
		if (ret) {
			fprintf(stderr, "qorsimd: cannot build the sysfs tree in %s: %s\n", sysfs_root.c_str(),
				strerror(-ret));
			close(sfd);
			return 1;
		}
	}
	{
		qorsim::Server server(card, messages, verbose);
		ret = server.listen_on(path);
		if (ret) {
			fprintf(stderr, "qorsimd: cannot listen on %s: %s\n", path.c_str(), strerror(-ret));
			close(sfd);
			return 1;
		}
		if (verbose)
			fprintf(stderr, "qorsimd: listening on %s\n", path.c_str());
		if (ready_fd >= 0) {
			(void)!write(ready_fd, "ready\n", 6);
			close(ready_fd);
		}
		server.run(sfd);
	}
	sysfs.stop();
	close(sfd);
	if (verbose)
		fprintf(stderr, "qorsimd: stopped\n");
	return 0;
}
