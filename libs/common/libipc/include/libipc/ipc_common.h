/* Pieces shared by the IPC server and client. */
#ifndef LIBIPC_IPC_COMMON_H
#define LIBIPC_IPC_COMMON_H

#include <pthread.h>
#include <stdbool.h>
#include <sys/un.h>

/* A watched socket and what to do when it has input. */
struct ipc_event_handler {
	int sock; /* -1 when none */
	void *data;
	/* Returns a value below 1 when the socket should be closed. */
	int (*cb)(int sock, void *data);
};

struct ipc_running_info {
	int epfd;
	pthread_t thread;
	struct sockaddr_un addr;
	bool stop;   /* set by uninit; read by the thread */
	int wake_fd; /* eventfd that wakes the thread for stopping, -1 when unused */
};

#endif
