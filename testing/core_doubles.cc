// Doubles of the controller core's and the recovery layer's device services
// (zarnik_test/core_doubles.h).

#include "zarnik_test/core_doubles.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <plix/plix_dma_q.h>
#include <zarnik/zarnik_log.h>

namespace zarnik_test {

CoreDoublesLast core_doubles_last;
std::function<void()> dma_flush_hook;
std::function<int(zarnik_device *, uint16_t)> notify_hook;
uint64_t ha_vq_info_del_calls = 0;

namespace {

int notify(zarnik_device *dev, uint16_t n_mq)
{
	// The count is recorded and stored in the device before the hook runs, so the hook can already
	// read dev->vq_pair_n, and both stay set if it fails. With n_mq = 4 and a hook returning -5,
	// both hold 4 and the caller gets -5; without a hook it gets 0.
	core_doubles_last.notify_n_mq = n_mq;
	dev->vq_pair_n = uint8_t(n_mq);
	return notify_hook ? notify_hook(dev, n_mq) : 0;
}

// comp must stay the first member: the callback receives only its address and casts that back to
// the whole struct to reach done.
struct flush_done {
	plix_dma_completion comp;
	bool done;
};

void flush_cb(plix_dma_completion *comp, int)
{
	reinterpret_cast<flush_done *>(comp)->done = true;
}

// The core's flush: a marker, then progress until it completes.
int flush(plix_dma_q *q)
{
	if (dma_flush_hook) {
		// The hook is moved to a local and the global emptied before the call, so a hook that
		// flushes this queue itself does not run again from the nested flush. It may also install
		// a new hook, which then waits for the next flush. The explicit nullptr is needed because
		// a moved-from std::function is not guaranteed to be empty.
		std::function<void()> hook = std::move(dma_flush_hook);
		dma_flush_hook = nullptr;
		hook();
	}
	flush_done d = {{flush_cb, 1}, false};
	int err = plix_dma_q_flush_nowait(q, &d.comp);
	if (err) {
		ZARNIK_LOG_ERR("DMA queue flush err (%d)", err);
		return err;
	}
	// Nothing else here drives the queue, so each round polls it and then looks at the flag that
	// flush_cb sets. A round that leaves the flag unset sleeps at least 1 us, so the wait lasts at
	// least about 0.1 s before -ETIMEDOUT. If the flag is already set on entry, the loop does not
	// run at all.
	for (int i = 0; i < 100001 && !d.done; i++) {
		plix_dma_q_progress(q);
		if (!d.done)
			usleep(1);
	}
	if (!d.done) {
		ZARNIK_LOG_ERR("DMA queue timed out");
		return -ETIMEDOUT;
	}
	return 0;
}

} // namespace

// The stubs are listed by hand: one added below needs its own line here, or its armed value and
// call count carry over into the next test. The hooks, the kept arguments and the deletion counter
// live outside the stubs and are cleared separately.
void core_doubles_reset()
{
	zarnik_stub_zarnik_device_notify_flow_ctrl_queue_change.reset();
	zarnik_stub_zarnik_device_modify.reset();
	zarnik_stub_zarnik_dma_q_flush.reset();
	zarnik_stub_zarnik_lm_prov_is_dev_active.reset();
	zarnik_stub_zarnik_prov_emu_ha_vq_info_save.reset();
	zarnik_stub_zarnik_ctrl_vq_mark_dirty.reset();
	zarnik_stub_zarnik_device_rxmode_save.reset();
	zarnik_stub_zarnik_device_mac_save.reset();
	zarnik_stub_zarnik_device_mac_table_save.reset();
	zarnik_stub_zarnik_device_vlan_save.reset();
	zarnik_stub_zarnik_device_vlan_del.reset();
	zarnik_stub_zarnik_device_mq_save.reset();
	zarnik_stub_zarnik_device_hash_cfg_save.reset();
	zarnik_stub_zarnik_device_offloads_save.reset();
	core_doubles_last = {};
	dma_flush_hook = nullptr;
	notify_hook = nullptr;
	ha_vq_info_del_calls = 0;
}

} // namespace zarnik_test

using zarnik_test::core_doubles_last;

// Where a double below keeps arguments, its expression is a comma chain that stores them and then
// yields the result, 0. The parentheses around such a chain are required, since the preprocessor
// would otherwise split it at its commas into extra macro arguments.
ZARNIK_DEFINE_STUB_OR(zarnik_device_notify_flow_ctrl_queue_change, int,
		      (struct zarnik_device * dev, uint16_t n_mq), zarnik_test::notify(dev, n_mq))
ZARNIK_DEFINE_STUB_OR(zarnik_device_modify, int,
		      (struct zarnik_device *, struct zarnik_device_modify_fields *, uint64_t mask),
		      (core_doubles_last.modify_mask = mask, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_dma_q_flush, int, (struct plix_dma_q * q), zarnik_test::flush(q))
ZARNIK_DEFINE_STUB_OR(zarnik_lm_prov_is_dev_active, bool, (struct zarnik_device *), true)
ZARNIK_DEFINE_STUB(zarnik_prov_emu_ha_vq_info_save, int, (struct zarnik_device *), 0)
ZARNIK_DEFINE_STUB_OR(zarnik_ctrl_vq_mark_dirty, int,
		      (struct zarnik_device *, void *, uint32_t, uint64_t dirty_addr, uint32_t dirty_len,
		       struct plix_zarnik_migration_log *),
		      (core_doubles_last.dirty_addr = dirty_addr, core_doubles_last.dirty_len = dirty_len, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_rxmode_save, int, (struct zarnik_device *, uint8_t rx_mode),
		      (core_doubles_last.rx_mode = rx_mode, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_mac_save, int, (struct zarnik_device *, const uint8_t *mac),
		      (memcpy(core_doubles_last.mac, mac, 6), 0))
ZARNIK_DEFINE_STUB(zarnik_device_mac_table_save, int, (struct zarnik_device *), 0)
ZARNIK_DEFINE_STUB_OR(zarnik_device_vlan_save, int, (struct zarnik_device *, uint16_t vid),
		      (core_doubles_last.vid = vid, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_vlan_del, int, (struct zarnik_device *, uint16_t vid),
		      (core_doubles_last.vid = vid, 0))
ZARNIK_DEFINE_STUB_OR(zarnik_device_mq_save, int, (struct zarnik_device *, uint8_t mq),
		      (core_doubles_last.mq = mq, 0))
ZARNIK_DEFINE_STUB(zarnik_device_hash_cfg_save, int, (struct zarnik_device *, struct zarnik_hash_config), 0)
ZARNIK_DEFINE_STUB_OR(zarnik_device_offloads_save, int, (struct zarnik_device *, uint64_t offloads),
		      (core_doubles_last.offloads = offloads, 0))

extern "C" void zarnik_prov_emu_ha_vq_info_del(struct zarnik_device *)
{
	zarnik_test::ha_vq_info_del_calls++;
}
