/*
 * The HA state daemon's state and message handling. Everything runs on the
 * IPC server thread, one message at a time; the main thread only waits for a
 * stop request.
 */
#ifndef TESSARD_HA_H
#define TESSARD_HA_H

#include <signal.h>

#include <zarnik/zarnik_export.h>
#include <zarnik_ha/zarnik_ha_codec.h>

ZARNIK_BEGIN_DECLS

struct ipc_msg;

#define TESSARD_NAME "tessard"
/* The directory of the HA copies, one file per saved device. */
#define TESSARD_HA_DIR "/opt/dravolin/drvn_zarnik/debugfs/ha"

/* Resets the daemon state: no devices, no manager descriptor, no provider
 * information (what is held is closed). */
void zarnik_ha_ctx_reset(void);

/* Called by the IPC server thread for every received message on the data
 * connection `fd`. Keeps the descriptors it stores and closes every other
 * one the message brought. */
void zarnik_ha_ipc_msg_handler(int fd, struct ipc_msg *msg);

/* Empties the HA copy directory (files only, names not beginning with "."). */
void zarnik_ha_vq_info_debugfs_purge(void);

/* Whether a VUID can name an HA copy: one path component that is not empty
 * and does not begin with "." (so never "." or ".."), of at most 127 characters. */
bool zarnik_ha_vuid_valid(const char *vuid);

/* Signals. The handler only records what arrived; the main loop reports it
 * (zarnik_ha_signal_poll) and stops once `quit` is set. Crash signals log a
 * backtrace and abort the process. */
extern volatile sig_atomic_t quit;
void zarnik_signal_handler_install(void (*handler)(int, siginfo_t *, void *));
void zarnik_signal_handler_uninstall(void);
void zarnik_ha_signal_handler(int signum, siginfo_t *info, void *ucontext);
/* Logs the signals recorded since the last call. */
void zarnik_ha_signal_poll(void);
void zarnik_backtrace(void);

ZARNIK_END_DECLS

#endif
