// Waiting for everything posted on a DMA queue.
#include <unistd.h>

#include <cerrno>
#include <new>

#include <plix/plix_dma_q.h>

#include "zarnik/zarnik_log.h"
#include "zarnik/zarnik_types.h"

namespace {

constexpr int flush_tries = 100001;

// On the heap: a marker given up on still completes later, and frees itself.
struct flush_mark {
	plix_dma_completion comp;
	bool done;
	bool abandoned;
};

void flush_done(plix_dma_completion *comp, int)
{
	flush_mark *m = reinterpret_cast<flush_mark *>(comp);
	m->done = true;
	if (m->abandoned)
		delete m;
}

} // namespace

// A marker behind everything posted, then progress until it completes; what
// the queue receives meanwhile reaches its receive callback.
extern "C" int zarnik_dma_q_flush(struct plix_dma_q *q)
{
	flush_mark *m = new (std::nothrow) flush_mark{{flush_done, 1}, false, false};
	if (!m) {
		ZARNIK_LOG_ERR("DMA queue flush err (%d)", -ENOMEM);
		return -ENOMEM;
	}
	int err = plix_dma_q_flush_nowait(q, &m->comp);
	if (err) {
		delete m;
		ZARNIK_LOG_ERR("DMA queue flush err (%d)", err);
		return err;
	}
	for (int i = 0; i < flush_tries && !m->done; i++) {
		plix_dma_q_progress(q);
		if (!m->done)
			usleep(1);
	}
	if (!m->done) {
		/* The queue still holds the marker: its completion frees it. */
		m->abandoned = true;
		ZARNIK_LOG_ERR("DMA queue timed out");
		return -ETIMEDOUT;
	}
	delete m;
	return 0;
}
