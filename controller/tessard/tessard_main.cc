/*
 * tessard: the HA state daemon. Serves the HA socket until SIGINT, SIGTERM
 * or SIGCHLD; keeps what controllers save in memory only, so a restart of the
 * daemon starts empty (its HA copy directory is emptied at start).
 */
#include <cerrno>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>

#include <libipc/ipc_server.h>
#include <zarnik/zarnik_log.h>

#include "tessard_ha.h"
#include "zarnik_buildinfo_gen.h"

namespace {

/* The daemon's directories, made when missing: the socket's and the HA
 * copies' (with the debug directory between them). */
void dirs_make()
{
	const char *dirs[] = {"/opt/dravolin/drvn_zarnik", "/opt/dravolin/drvn_zarnik/debugfs", TESSARD_HA_DIR};
	for (const char *d : dirs)
		if (mkdir(d, 0755) != 0 && errno != EEXIST)
			ZARNIK_LOG_ERR("Failed to create folder %s: errno(%d)", d, errno);
}

/* Every stored device holds a descriptor: take the whole of what the system
 * allows this process, not the soft limit it was started with. */
void fd_limit_raise()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max)
		return;
	rl.rlim_cur = rl.rlim_max;
	if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
		ZARNIK_LOG_ERR("Failed to raise the descriptor limit to %llu: errno(%d)",
			       static_cast<unsigned long long>(rl.rlim_max), errno);
}

} // namespace

int main()
{
	ZARNIK_LOG_INFO("Start %s %s", TESSARD_NAME, ZARNIK_BUILD_VERSION);
	zarnik_signal_handler_install(zarnik_ha_signal_handler);
	zarnik_log_open(TESSARD_NAME);

	fd_limit_raise();
	dirs_make();
	zarnik_ha_vq_info_debugfs_purge();
	zarnik_ha_ctx_reset();

	int status = 0;
	struct ipc_server_ctx *server = ipc_server_init(ZARNIK_HA_IPC_PATH, zarnik_ha_ipc_msg_handler);
	if (!server) {
		ZARNIK_LOG_ERR("Failed to initialize HA");
		status = 255;
	} else {
		while (!quit) {
			/* A signal cuts the sleep short. */
			struct timespec one_second = {1, 0};
			nanosleep(&one_second, nullptr);
			zarnik_ha_signal_poll();
		}
	}
	zarnik_ha_signal_poll();

	ZARNIK_LOG_INFO("Stop %s", TESSARD_NAME);
	if (server)
		ipc_server_uninit(server);
	zarnik_ha_ctx_reset();
	zarnik_log_close();
	zarnik_signal_handler_uninstall();
	return status;
}
