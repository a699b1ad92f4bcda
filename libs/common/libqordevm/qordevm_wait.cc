// Waiting for a port function's operational state.
#include <cerrno>
#include <ctime>

#include "qordevm_internal.h"

namespace {

// Bounds the wait by number of polls, so its length follows the poll interval plus the time the
// requests take.
constexpr int wait_polls = 4000;

void sleep_poll_interval()
{
	struct timespec left = {0, qordevm_nl::timing_in_force.opstate_poll_ns};
	// An interrupted nanosleep stores the remaining time in left, so the retry sleeps only the
	// rest.
	while (nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

int opstate_wait(struct qordevm *dl, struct qordevm_port *port, uint8_t wanted)
{
	for (int i = 0; i < wait_polls; i++) {
		uint8_t state, opstate;
		int ret = qordevm_port_fn_state_get(dl, port, &state, &opstate);
		// A failed query ends the wait at once with its negative code, unlike the positive timeout
		// below.
		if (ret)
			return ret;
		if (opstate == wanted)
			return 0;
		sleep_poll_interval();
	}
	return EINVAL; /* positive: the state never came */
}

} // namespace

extern "C" {

int qordevm_port_fn_opstate_wait_attached(struct qordevm *dl, struct qordevm_port *port)
{
	return opstate_wait(dl, port, QORDEVM_PORT_FN_OPSTATE_ATTACHED);
}

int qordevm_port_fn_opstate_wait_detached(struct qordevm *dl, struct qordevm_port *port)
{
	return opstate_wait(dl, port, QORDEVM_PORT_FN_OPSTATE_DETACHED);
}

} // extern "C"
