// Routines both live-migration providers share: host-memory transfers of an
// admin command, the MAC and VLAN tables, hardware queue indexes, and the
// restart of a restored VF's data path.
#include <zarnik_lm/zarnik_lm_common.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_vq.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <zarnik/zarnik_device.h>
#include <zarnik/zarnik_log.h>
#include <zarnik/zarnik_mutex_guard.h>
#include <zarnik_core/zarnik_core.h>

namespace {

// The kernel provider returns these unchanged as a command's status (zarnik_lm_dev_parts_get
// passes on what zarnik_lm_wb_buf_dma gave), so they must stay equal to the
// VIRTIO_ADMIN_STATUS_Q_* values used there.
constexpr uint16_t Q_OK = 0, Q_NORESOURCE = 6, Q_TRYAGAIN = 7;

// Pause and count for poll_until. The defaults, 1000000 pauses of 1 us, make a wait last at least
// about a second before it gives up.
std::atomic<uint32_t> poll_us{1};
std::atomic<uint32_t> polls{1000000};

bool driver_ok(const zarnik_device *dev)
{
	const plix_virtio_net_device_attr *a = dev->plix.dev_attr;
	return a && (a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK);
}

// Polls `done` a pause apart, at most the timing's polls: true once it held.
template <typename Done> bool poll_until(Done done)
{
	// Read once, so a zarnik_lm_timing_set during the wait affects only waits that begin later.
	const zarnik_lm_timing t = zarnik_lm_timing_get();
	for (uint64_t i = 0;; i++) {
		if (done())
			return true;
		// Tested after `done`, so the condition gets one more look than there are pauses: with
		// polls = 2 it is checked at i = 0, 1 and 2 with two sleeps, and with polls = 0 it is
		// checked once without sleeping.
		if (i >= t.polls)
			return false;
		usleep(t.poll_us);
	}
}

// One host-memory transfer, the tag the command's private slot carries. The
// worker owns it until the completion arrives or it gives up waiting; one
// it gave up on belongs to its completion, which frees it with its buffer,
// so a late completion lands in memory still held and ends no other wait.
struct lm_transfer {
	lm_read_write_comp comp; // buf: the registered buffer
	enum State : int { PENDING, DONE, ABANDONED };
	// Both sides move it with an exchange, so exactly one of them sees the other's final state and
	// frees the transfer. It also publishes comp.status, which is a plain field written before the
	// state becomes DONE.
	std::atomic<int> state{PENDING};
};

// Frees the registered buffer too, so once transfer_begin has succeeded nobody may free that
// buffer on its own.
void transfer_free(lm_transfer *t)
{
	plix_buf_free(t->comp.buf);
	delete t;
}

// Points the command at a new transfer of `buf`; null when it cannot.
lm_transfer *transfer_begin(zarnik_device *vf, plix_vq_cmd *cmd, void *buf)
{
	// On a null return the buffer still belongs to the caller, which must free it. The VF has a
	// single lm_comp, overwritten here without a lock; the kernel provider's handlers hold the
	// VF's lm_lock across the whole transfer.
	void **priv = zarnik_prov_admin_cmd_priv(cmd);
	if (!priv)
		return nullptr;
	auto *t = new (std::nothrow) lm_transfer;
	if (!t)
		return nullptr;
	t->comp.buf = buf;
	t->comp.status = 0;
	t->comp.rw_done = false;
	*priv = t;
	vf->lm_ctx.lm_comp.buf = buf;
	vf->lm_ctx.lm_comp.rw_done = false;
	return t;
}

// Waits for the transfer: 0 with the transfer's status in the VF's lm_comp
// (the transfer freed), or -110 with the transfer left to its completion.
int transfer_wait(zarnik_device *vf, lm_transfer *t)
{
	const bool done = poll_until([t] { return t->state.load(std::memory_order_acquire) == lm_transfer::DONE; });
	// The completion may arrive between the last poll and this exchange. The old value is then
	// DONE and the transfer counts as finished, since its completion has already run and would
	// never free it. Only an old value of PENDING hands the transfer over, and from then on `t`
	// must not be touched here.
	if (!done && t->state.exchange(lm_transfer::ABANDONED, std::memory_order_acq_rel) != lm_transfer::DONE) {
		ZARNIK_LOG_WARN("Failed to complete RDMA r/w timeout");
		vf->lm_ctx.lm_comp.buf = nullptr;
		return -ETIMEDOUT;
	}
	vf->lm_ctx.lm_comp.status = t->comp.status;
	vf->lm_ctx.lm_comp.rw_done = true;
	vf->lm_ctx.lm_comp.buf = nullptr;
	return 0;
}

// Buffers are registered in the parent PF's protection domain; a device without a parent uses its
// own.
ibv_pd *parent_pd(zarnik_device *vf)
{
	zarnik_device *pf = vf->sriov.parent_dev ? vf->sriov.parent_dev : vf;
	return zarnik_prov_ibv_pd_get(pf);
}

// The data queue or control queue handle of a queue index, or null.
zarnik_prov_vq *queue_of(zarnik_device *dev, uint16_t idx, uint16_t ctrl_vq_idx)
{
	// Tested before the data queue bound, so the control queue is found even when its index is
	// past the data slots or the capabilities are missing. A caller with data queues only can pass
	// UINT16_MAX, as the kernel provider does.
	if (idx == ctrl_vq_idx)
		return dev->ctrl_vq.q;
	const plix_virtio_caps *caps = dev->ctx ? dev->ctx->caps.plix_net_caps : nullptr;
	const uint32_t slots = caps ? std::min<uint32_t>(caps->max_emulated_virtqs, ZARNIK_MAX_VQ_ATTRS) : 0;
	return dev->eth_vqs && idx < slots ? dev->eth_vqs[idx].q : nullptr;
}

} // namespace

extern "C" {

struct zarnik_lm_timing zarnik_lm_timing_get(void)
{
	return {poll_us.load(std::memory_order_relaxed), polls.load(std::memory_order_relaxed)};
}

void zarnik_lm_timing_set(struct zarnik_lm_timing t)
{
	poll_us.store(t.poll_us, std::memory_order_relaxed);
	polls.store(t.polls, std::memory_order_relaxed);
}

// Completion callback of both transfer directions. It finds its transfer through the command's
// private slot, and an empty slot means there is nothing to finish.
void zarnik_lm_wr_buf_cmp(struct plix_vq_cmd *cmd, int status)
{
	void **priv = zarnik_prov_admin_cmd_priv(cmd);
	auto *t = priv ? static_cast<lm_transfer *>(*priv) : nullptr;
	if (!t)
		return;
	// Status and flag are written before the exchange, which makes them visible to the waiting
	// worker. After it the worker may free the transfer at any moment, so `t` is used again only
	// if the old state was ABANDONED.
	t->comp.status = status ? 1 : 0;
	t->comp.rw_done = true;
	if (t->state.exchange(lm_transfer::DONE, std::memory_order_acq_rel) == lm_transfer::ABANDONED) {
		ZARNIK_LOG_WARN("Late completion of an abandoned transfer, status(%d)", status);
		transfer_free(t);
	}
}

// Only watches the flag: on a timeout it returns -ETIMEDOUT and leaves `comp` and its buffer as
// they are, with no handover to the completion as transfer_wait does.
int zarnik_lm_wait_rw_completion(struct lm_read_write_comp *comp)
{
	if (poll_until([comp] { return comp->rw_done; }))
		return 0;
	ZARNIK_LOG_WARN("Failed to complete RDMA r/w timeout");
	return -ETIMEDOUT;
}

// Blocks until the host write completes or times out. With buf_size 300 and out_len 4096, 300
// bytes are written. Allocation failures give Q_NORESOURCE; a short destination, a refused write,
// a timeout or a bad completion status gives Q_TRYAGAIN.
uint16_t zarnik_lm_wb_buf_dma(struct zarnik_device *vf, struct plix_vq_cmd *cmd, const void *buf, size_t buf_size,
			      size_t out_len)
{
	/* Only the data goes to the host: the rest of its buffer stays as the
	 * host left it. */
	if (out_len < buf_size) {
		ZARNIK_DEV_LOG_ERR(vf, "Buffer on destination too small, %ld", long(out_len));
		return Q_TRYAGAIN;
	}
	if (!buf_size)
		return Q_OK;
	void *reg = plix_buf_alloc(parent_pd(vf), buf_size);
	if (!reg) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to allocate plix buf");
		return Q_NORESOURCE;
	}
	// The device works from this copy, so the caller may free `buf` as soon as this returns, even
	// after a timeout with the write still in flight.
	memcpy(reg, buf, buf_size);
	lm_transfer *t = transfer_begin(vf, cmd, reg);
	if (!t) {
		plix_buf_free(reg);
		return Q_NORESOURCE;
	}
	int err = zarnik_prov_admin_cmd_layout_data_write(cmd, buf_size, reg, plix_buf_get_mkey(reg),
							  zarnik_lm_wr_buf_cmp);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to write data to host ret(%d)", err);
		*zarnik_prov_admin_cmd_priv(cmd) = nullptr;
		// The write was not started, so no completion will free the transfer; the slot is emptied
		// first so that it does not keep pointing at freed memory.
		transfer_free(t);
		return Q_TRYAGAIN;
	}
	err = transfer_wait(vf, t);
	// After a timeout the transfer and `reg` belong to the completion, so neither is freed on this
	// path.
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to complete write ret(%d)", err);
		return Q_TRYAGAIN;
	}
	// Copied out because the next line frees the transfer that holds it.
	const int status = t->comp.status;
	transfer_free(t);
	if (status) {
		ZARNIK_DEV_LOG_ERR(vf, "Write buffer Failed(%d)", status);
		return Q_TRYAGAIN;
	}
	return Q_OK;
}

// Returns a heap copy of data_len bytes read from the command's data at `offset`, which the caller
// must free(), or null on failure. The call blocks like the write does.
void *zarnik_lm_dst_rbuf_setup(struct zarnik_device *vf, struct plix_vq_cmd *cmd, size_t data_len, size_t offset)
{
	// At least one byte is allocated, so a zero data_len still yields a non-null buffer and null
	// always means failure.
	void *out = calloc(1, std::max<size_t>(data_len, 1));
	if (!out) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to allocate dst buffer");
		return nullptr;
	}
	if (!data_len)
		return out;
	void *reg = plix_buf_alloc(parent_pd(vf), data_len);
	// Declared ahead of the first goto, because C++ does not allow a jump to `fail` past an
	// initialisation.
	lm_transfer *t = nullptr;
	int err = 0;
	if (!reg) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to allocate plix buf");
		goto fail;
	}
	t = transfer_begin(vf, cmd, reg);
	if (!t) {
		plix_buf_free(reg);
		goto fail;
	}
	err = zarnik_prov_admin_cmd_layout_data_read(cmd, data_len, reg, plix_buf_get_mkey(reg), zarnik_lm_wr_buf_cmp,
						     offset);
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to read data from host ret(%d)", err);
		*zarnik_prov_admin_cmd_priv(cmd) = nullptr;
		transfer_free(t);
		goto fail;
	}
	err = transfer_wait(vf, t);
	// As with the write, a timed-out transfer is left to its completion; only `out`, which the
	// device never sees, is freed at `fail`.
	if (err) {
		ZARNIK_DEV_LOG_ERR(vf, "Failed to complete read ret(%d)", err);
		goto fail;
	}
	if (t->comp.status) {
		ZARNIK_DEV_LOG_ERR(vf, "Read buffer status(%d)", t->comp.status);
		transfer_free(t);
		goto fail;
	}
	memcpy(out, reg, data_len);
	transfer_free(t);
	return out;
fail:
	ZARNIK_DEV_LOG_ERR(vf, "Failed to read state buffer from host memory");
	free(out);
	return nullptr;
}

// `macs` is packed at 6 bytes an entry, so entry 2 starts at byte 12, and needs room for
// VNET_MAC_TABLE_SIZE entries. Without a table the count is 0.
void zarnik_lm_mac_info_get(struct zarnik_device *dev, uint32_t *entries, uint8_t *macs)
{
	const vnet_mac_table &t = dev->mac_table;
	const uint32_t n = t.entries ? std::min<uint32_t>(t.in_use, VNET_MAC_TABLE_SIZE) : 0;
	*entries = n;
	for (uint32_t i = 0; i < n; i++)
		memcpy(macs + 6 * i, t.entries[i].addr, 6);
}

void zarnik_lm_mac_info_set(struct zarnik_device *dev, uint32_t entries, const uint8_t *macs)
{
	vnet_mac_table &t = dev->mac_table;
	if (!t.entries)
		return;
	// A larger count is cut to the table's size before it becomes in_use, which keeps the loop
	// inside the table. Slots past the new count keep their old addresses.
	const uint32_t n = std::min<uint32_t>(entries, VNET_MAC_TABLE_SIZE);
	t.in_use = n;
	for (uint32_t i = 0; i < n; i++)
		memcpy(t.entries[i].addr, macs + 6 * i, 6);
}

// The table is indexed by VLAN id and an id is reported when its entry has a flow, so `vids` comes
// out in ascending order. It needs room for VNET_VLAN_TABLE_SIZE ids.
void zarnik_lm_vlan_info_get(struct zarnik_device *dev, uint32_t *entries, uint16_t *vids)
{
	const vnet_vlan_table &t = dev->vlan_table;
	uint32_t n = 0;
	if (t.in_use && t.entries)
		for (uint32_t vid = 0; vid < VNET_VLAN_TABLE_SIZE && vid < t.table_size; vid++)
			if (t.entries[vid].dev_flow)
				vids[n++] = uint16_t(vid);
	*entries = n;
}

void zarnik_lm_vlan_info_set(struct zarnik_device *dev, uint32_t entries, const uint16_t *vids)
{
	vnet_vlan_table &t = dev->vlan_table;
	if (!dev->flow_ctrl_ctx || !t.entries) {
		ZARNIK_DEV_LOG_WARN(dev, "No steering: vlan rules not applied");
		return;
	}
	static const uint8_t any_mac[6] = {};
	const uint8_t *mac = (dev->rx_mode & VNET_RX_MODE_PROMISC) ? any_mac : dev->mac.addr;
	// Counted up again per flow added. The first id out of range or flow that fails ends the loop,
	// and earlier rules stay: with table_size 100, ids 5, 200, 7 apply only 5 and leave in_use at
	// 1.
	t.in_use = 0;
	for (uint32_t i = 0; i < entries && i < VNET_VLAN_TABLE_SIZE; i++) {
		const uint16_t vid = vids[i];
		if (vid >= VNET_VLAN_TABLE_SIZE || vid >= t.table_size)
			break;
		int ret = vnet_flow_ctrl_vlan_flow_add(dev->flow_ctrl_ctx, mac, vid, &t.entries[vid].dev_flow);
		if (ret) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to apply vlan[vid=%u] flow, ret(%u)", unsigned(vid), unsigned(ret));
			break;
		}
		t.in_use++;
	}
}

int zarnik_lm_hw_idx_query(struct zarnik_device *dev, const uint16_t *vq_idxs, struct zarnik_prov_vq_attr *attrs,
			   uint16_t ctrl_vq_idx, int num)
{
	if (num <= 0 || !dev->plix.vq_attr)
		return 0;
	zarnik_prov_vq *list[ZARNIK_LM_HW_IDX_BATCH_MAX];
	int n = 0;
	for (int i = 0; i < num && i < ZARNIK_LM_HW_IDX_BATCH_MAX; i++) {
		const uint16_t idx = vq_idxs[i];
		// The bound is checked before the record is read; disabled queues are left out of the
		// query.
		if (idx >= ZARNIK_MAX_VQ_ATTRS || !dev->plix.vq_attr[idx].vattr.enable)
			continue;
		zarnik_prov_vq *q = queue_of(dev, idx, ctrl_vq_idx);
		// The list is packed: for indexes 0, 1, 2 with 1 disabled it holds the queues of 0 and 2,
		// and n is 2.
		if (q)
			list[n++] = q;
	}
	if (!n)
		return 0;
	int err = zarnik_prov_vq_hw_idx_batch_query(list, attrs, n);
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to batch query hw idx, err(%d)", err);
	return err;
}

int zarnik_lm_vq_hw_idx_modify(struct zarnik_device *dev, const struct virtio_lm_hw_idx *hw_idx,
			       uint16_t ctrl_vq_idx, int num)
{
	if (num <= 0 || !dev->plix.vq_attr)
		return 0;
	zarnik_prov_vq *qs[ZARNIK_LM_HW_IDX_BATCH_MAX];
	zarnik_prov_vq_attr *recs[ZARNIK_LM_HW_IDX_BATCH_MAX];
	int n = 0;
	// At most ZARNIK_LM_HW_IDX_BATCH_MAX entries are handled in one call, so a caller must keep
	// its batch within that.
	for (int i = 0; i < num && i < ZARNIK_LM_HW_IDX_BATCH_MAX; i++) {
		const uint16_t idx = hw_idx[i].vq_index;
		zarnik_prov_vq *q = idx < ZARNIK_MAX_VQ_ATTRS ? queue_of(dev, idx, ctrl_vq_idx) : nullptr;
		if (!q)
			continue;
		zarnik_prov_vq_attr *rec = &dev->plix.vq_attr[idx];
		// The new indexes go into the device's own queue records, which the batch modify below
		// then takes as its input; they stay there even if it fails.
		rec->hw_available_index = hw_idx[i].avail_idx;
		rec->hw_used_index = hw_idx[i].used_idx;
		qs[n] = q;
		recs[n++] = rec;
	}
	if (!n)
		return 0;
	return zarnik_prov_vq_batch_modify(qs, 0x180, recs, n);
}

// Without DRIVER_OK this returns 0 and changes nothing, so success does not prove that the device
// is marked as starting.
int zarnik_lm_set_dev_starting(struct zarnik_device *dev)
{
	if (!driver_ok(dev)) {
		ZARNIK_DEV_LOG_WARN(dev, "Driver status does not allow starting");
		return 0;
	}
	return zarnik_device_starting_set(dev);
}

void zarnik_lm_clear_dev_starting(struct zarnik_device *dev)
{
	if (!driver_ok(dev))
		return;
	zarnik::mutex_guard guard(&dev->lock);
	dev->status &= ~uint32_t(ZARNIK_DEV_STARTING);
}

void zarnik_lm_set_dev_started(struct zarnik_device *dev)
{
	if (!driver_ok(dev)) {
		ZARNIK_DEV_LOG_WARN(dev, "Driver status does not allow starting");
		return;
	}
	zarnik::mutex_guard guard(&dev->lock);
	// One bit is cleared and the other set in a single store under the lock, so another holder of
	// the lock never finds the device between the two states.
	dev->status = (dev->status & ~uint32_t(ZARNIK_DEV_STARTING)) | ZARNIK_DEV_STARTED;
	if (dev->plix.ctrl)
		dev->plix.ctrl->common.state = PLIX_VIRTIO_CTRL_STARTED;
}

int zarnik_lm_resource_create(struct zarnik_device *dev, const struct plix_virtio_net_device_attr *attr)
{
	// A given `attr` only decides this check, in place of the device's own attributes; the steps
	// below work on `dev`. Without DRIVER_OK nothing is built and the result is still 0.
	const plix_virtio_net_device_attr *a = attr ? attr : dev->plix.dev_attr;
	if (!a || !(a->vattr.status & PLIX_VIRTIO_DEVICE_S_DRIVER_OK)) {
		ZARNIK_DEV_LOG_WARN(dev, "Driver status does not allow resource create");
		return 0;
	}
	int err = zarnik_prov_dev_features_update(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to update features, err(%d)", err);
		return err;
	}
	err = zarnik_prov_dev_config_msix_init(dev, dev->sf_ctx, &dev->plix, &dev->emu_dev_ctx);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init msix, err(%d)", err);
		return err;
	}
	err = zarnik_device_datapath_init(dev);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to create resources, err(%d)", err);
		// Each failure undoes the earlier msix and data path steps in reverse order, so a caller
		// that gets an error has neither to tear down.
		zarnik_prov_dev_config_msix_uninit(dev->emu_dev_ctx.handler);
		return err;
	}
	err = zarnik_vqs_drop_cnt_config(dev, dev->drop_cnt_enabled);
	// A device that does not support drop counters is accepted, and its data path stays up without
	// them.
	if (err && err != -EOPNOTSUPP) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to config drop counters, err(%d)", err);
		zarnik_device_datapath_uninit(dev);
		zarnik_prov_dev_config_msix_uninit(dev->emu_dev_ctx.handler);
		return err;
	}
	return 0;
}

} // extern "C"
