// Services of the core that the queue handlers call (zarnik_core/zarnik_core.h):
// waiting for everything posted on a DMA queue, and whether the host's
// register changes still need the device controller.
#include "zarnik_core/zarnik_core.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include <plix/plix_dma_q.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_ctrl.h>

#include "zarnik/zarnik_log.h"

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

extern "C" bool zarnik_device_critical_bar_change_detected(struct zarnik_device *dev)
{
	const plix_virtio_net_ctrl *ctrl = dev ? dev->plix.ctrl : nullptr;
	if (!ctrl || !ctrl->common.bar_curr || !ctrl->common.bar_prev)
		return false;
	const plix_virtio_device_attr *cur = ctrl->common.bar_curr, *prev = ctrl->common.bar_prev;

	if (cur->status != prev->status || cur->enabled != prev->enabled)
		return true;
	const plix_device *sdev = ctrl->common.sdev;
	const bool transitional = sdev && sdev->transitional_device;
	const bool reset_pending = cur->reset && (!transitional || (cur->status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK));
	const plix_pci *pci = dev->plix.pci ? dev->plix.pci : (sdev ? sdev->pci : nullptr);
	/* A function that only stays disabled waits for its next event: repeating
	 * the progress for it would hold its worker for as long as it stays so. */
	return reset_pending && pci && pci->pci_bdf;
}
