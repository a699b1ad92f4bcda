// A device's recovery record: its lifecycle (create, validate, identity,
// removal, the controller-wide corrupted flag) and the save, delete and
// recover of each key. Every access goes through the locked record
// operations of kvstore/zarnik_rec.h on the device's open record.
#include <zarnik_lm/zarnik_rec_dev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <infiniband/verbs.h>

#include <kvstore/zarnik_rec.h>
#include <kvstore/zarnik_sysfs.h>
#include <plix/plix_context.h>
#include <plix/plix_device.h>
#include <plix/plix_pci.h>
#include <plix/plix_virtio_dev.h>
#include <vnet_flow_ctrl/vnet_flow_ctrl.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_vq.h>
#include <vnet_io_engine/zarnik_vq_device.h>
#include <vnet_sf_mgmt/vnet_port_ctx.h>
#include <vnet_sf_mgmt/vnet_sf_context.h>
#include <zarnik/zarnik_errno.h>
#include <zarnik/zarnik_log.h>
#include <zarnik_core/zarnik_core.h>

namespace {

// Used as a record name beside the device vuids: it shares SYSFS_TYPE_REC_DEV with the per-device
// files, so a device must not carry this name.
constexpr const char *kGlobalConfig = "global_config";
// Takes the place of a recorded frequency that fails to load or falls outside 1 to kDcPollFreqMax.
constexpr uint32_t kDcPollFreqDefault = 5;
constexpr uint32_t kDcPollFreqMax = 600;

zarnik_sysfs *rec_of(zarnik_device *dev)
{
	return &dev->rec_sysfs;
}

// The caller fills in just the members of rec that its keys name. The list is copied into a vector
// to give the handler a plain pointer and count. The final true selects saving, and the handler's
// result comes back unchanged.
int save_keys(zarnik_device *dev, std::initializer_list<rec_key> keys, zarnik_rec &rec)
{
	const std::vector<rec_key> list(keys);
	return zarnik_rec_config_handle(rec_of(dev), list.data(), int(list.size()), &rec, true);
}

// Removal goes through the same handler as a save with the flag false. The record passed is empty,
// as the key alone names what goes. VLAN ids take other routes, because one key covers many ids.
int del_key(zarnik_device *dev, rec_key key)
{
	zarnik_rec rec = {};
	return zarnik_rec_config_handle(rec_of(dev), &key, 1, &rec, false);
}

int save_num(zarnik_device *dev, rec_key key, uint64_t val)
{
	return zarnik_rec_num_handle(rec_of(dev), key, val, true);
}

// Falls back to an empty string without a port or verbs device, so the identity save can format
// the result without a check of its own.
const char *port_ib_dev_name(const zarnik_device *dev)
{
	const vnet_port_ctx *port = dev->port_ctx;
	return port && port->dev ? ibv_get_device_name(port->dev) : "";
}

// A device without an SF context yields 0, which a reader of the record cannot tell apart from a
// real SF number 0.
uint32_t sf_num_of(const zarnik_device *dev)
{
	return dev->sf_ctx ? dev->sf_ctx->sf_num : 0;
}

uint32_t pf_num_of(const zarnik_device *dev)
{
	return dev->port_ctx ? dev->port_ctx->pci_function : 0;
}

// With the context or its sctx absent this is 0, and zarnik_device_rec_validate() then rejects any
// pf_id.
int pf_count(const zarnik_device *dev)
{
	const plix_context *sctx = dev->ctx ? dev->ctx->emu_mgr.sctx : nullptr;
	return sctx ? sctx->virtio_net_pfs.max_pfs : 0;
}

// The PF id a record names for the device: a PF's own, a VF's PF's.
uint16_t pf_id_of(const zarnik_device *dev)
{
	if (dev->type == VNET_DEV_TYPE_VF)
		return dev->sriov.parent_dev ? dev->sriov.parent_dev->id : 0;
	return dev->id;
}

// Gates creating the record and writing its identity. The single-key saves below do not ask it, so
// their callers have to know whether a record is in use.
bool recovery_on(const zarnik_device *dev)
{
	return dev->ctx && dev->ctx->caps.recovery;
}

} // namespace

extern "C" {

/* --- The record ----------------------------------------------------------- */

int zarnik_device_rec_validate(struct zarnik_device *dev)
{
	// Works on a record that zarnik_device_rec_init() has already opened. Just the PF id and
	// function type are checked here; a missing optional key is left to its own recover function.
	zarnik_sysfs *rec = rec_of(dev);
	uint16_t pf_id = 0;
	if (zarnik_rec_num_load(rec, REC_KEY_PF_ID, &pf_id)) {
		ZARNIK_DEV_LOG_WARN(dev, "Recovery file missing pf_id, considering corrupted");
		return -EINVAL;
	}
	const int pfs = pf_count(dev);
	// Ids run from 0 to pfs - 1: with max_pfs at 4, a recorded 3 passes and a 4 is rejected.
	if (pf_id >= pfs) {
		ZARNIK_DEV_LOG_WARN(dev, "Recovery file has invalid pf_id %d (max: %d), considering corrupted", pf_id,
				    pfs - 1);
		return -EINVAL;
	}
	zarnik_rec r = {};
	if (zarnik_rec_config_load(rec, REC_KEY_FUNC_TYPE, &r)) {
		ZARNIK_DEV_LOG_WARN(dev, "Recovery file missing function_type, considering corrupted");
		return -EINVAL;
	}
	// The test relies on the enum order, with the accepted types lying between STATIC_PF and VF.
	// Reordering the enum would change which records are accepted.
	if (r.function_type < VNET_DEV_TYPE_STATIC_PF || r.function_type > VNET_DEV_TYPE_VF) {
		ZARNIK_DEV_LOG_WARN(dev, "Recovery file has invalid function_type %d, considering corrupted",
				    r.function_type);
		return -EINVAL;
	}
	return 0;
}

int zarnik_device_rec_init(struct zarnik_device *dev)
{
	// A return of 0 does not mean that a record exists: it also covers recovery being off. Callers
	// learn whether there is something to replay from zarnik_device_is_recovering(), since
	// pre_exist is set on one path alone.
	if (!recovery_on(dev))
		return 0;
	// A hotplug PF whose vhca_id is still 0xffff gets no record, and the call succeeds. The cast
	// matters: a 16-bit unsigned 0xffff promotes to 65535 and would not equal a bare -1.
	if (dev->type == VNET_DEV_TYPE_HOTPLUG_PF && dev->plix.pci && dev->plix.pci->mpci.vhca_id == uint16_t(-1))
		return 0;
	zarnik_sysfs *rec = rec_of(dev);
	bool recreate = false;
	if (zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, dev->vuid)) {
		int err = zarnik_sysfs_file_open(rec, SYSFS_TYPE_REC_DEV, dev->vuid);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to open file: errno(%d)", err);
			return err;
		}
		// An empty file holds nothing to replay. It stays open with pre_exist untouched, so a
		// device not already marked as recovering can still have its identity written by
		// zarnik_device_rec_update().
		if (zarnik_sysfs_file_size_get(rec) == 0) {
			ZARNIK_DEV_LOG_WARN(dev, "Recover file is invalid for %s, skip recovery", dev->vuid);
			return 0;
		}
		if (zarnik_device_rec_validate(dev) == 0) {
			ZARNIK_DEV_LOG_DBG(dev, "Found recover file for %s, start recovery flow", dev->vuid);
			// Set after validation has passed, as this one flag turns the device into a recovering
			// one: identity updates then leave the record alone and the PF id update becomes
			// active.
			rec->pre_exist = true;
			return 0;
		}
		ZARNIK_DEV_LOG_WARN(dev, "Recovery file for %s is corrupted, deleting and starting fresh", dev->vuid);
		// The rejected file is closed before it is deleted, because the create below reuses the
		// same handle under the same vuid.
		zarnik_sysfs_file_close(rec);
		zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, dev->vuid);
		recreate = true;
	}
	if (zarnik_sysfs_file_create(rec, SYSFS_TYPE_REC_DEV, dev->vuid)) {
		if (recreate)
			ZARNIK_DEV_LOG_ERR(dev, "Failed to recreate recovery file for dev %s", dev->vuid);
		else
			ZARNIK_DEV_LOG_ERR(dev, "Failed to create recovery file for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_FILE_CREATE;
	}
	return 0;
}

int zarnik_device_rec_update(struct zarnik_device *dev)
{
	// While recovering, the record is the source and the device is the copy. Writing the identity
	// now could replace the recorded SF number before zarnik_device_sf_recover() has read it.
	if (!recovery_on(dev) || zarnik_device_is_recovering(dev))
		return 0;
	zarnik_rec r = {};
	snprintf(r.port_ib_dev, sizeof(r.port_ib_dev), "%s", port_ib_dev_name(dev));
	// For VF 7 of PF 2 this records pf_id 2 and vf_id 7. A PF fills both members with its own id,
	// but its key list below leaves REC_KEY_VF_ID out.
	r.pf_id = pf_id_of(dev);
	r.vf_id = dev->id;
	r.function_type = uint8_t(dev->type);
	r.bdf_raw = dev->plix.pci ? dev->plix.pci->pci_bdf : 0;
	// Just the first letter is read back, by zarnik_device_devtype_recover(), so the two words
	// must keep different initials.
	snprintf(r.device_type, sizeof(r.device_type), "%s",
		 dev->type == VNET_DEV_TYPE_HOTPLUG_PF ? "hotplug" : "static");
	r.pf_num = pf_num_of(dev);
	r.sf_num = sf_num_of(dev);
	int err = 0;
	switch (dev->type) {
	case VNET_DEV_TYPE_STATIC_PF:
	case VNET_DEV_TYPE_HOTPLUG_PF:
		err = save_keys(dev,
				{REC_KEY_PORT_IB_DEV, REC_KEY_PF_ID, REC_KEY_FUNC_TYPE, REC_KEY_BDF_RAW, REC_KEY_DEV_TYPE,
				 REC_KEY_PF_NUM, REC_KEY_SF_NUM},
				r);
		break;
	case VNET_DEV_TYPE_VF:
		// A VF records its own id where a PF records the device type text. PF id and function type
		// are in both lists, as validation needs them on the next start.
		err = save_keys(dev,
				{REC_KEY_PORT_IB_DEV, REC_KEY_PF_ID, REC_KEY_VF_ID, REC_KEY_FUNC_TYPE, REC_KEY_BDF_RAW,
				 REC_KEY_PF_NUM, REC_KEY_SF_NUM},
				r);
		break;
	default:
		return 0;
	}
	if (err) {
		/* No half-written identity may survive a restart. */
		zarnik_sysfs_file_close(rec_of(dev));
		// With the file gone, the next zarnik_device_rec_init() creates a fresh record instead of
		// validating a partial one.
		zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, dev->vuid);
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	}
	return 0;
}

int zarnik_device_rec_update_pf_id(struct zarnik_device *dev)
{
	// The gate is the reverse of zarnik_device_rec_update(): only a recovering device gets past
	// it, to correct an id that changed since the record was written.
	if (!recovery_on(dev) || !zarnik_device_is_recovering(dev))
		return 0;
	uint16_t recorded = 0;
	if (zarnik_rec_num_load(rec_of(dev), REC_KEY_PF_ID, &recorded))
		return -ZARNIK_ERR_REC_CONFIG_LOAD;
	// An unchanged id costs no write. With 3 recorded and the device now at 5, the key is
	// rewritten as 5. The comparison uses dev->id and not the parent's id, so it fits a PF.
	if (recorded == dev->id)
		return 0;
	ZARNIK_DEV_LOG_INFO(dev, "pf_id changed %d -> %d, updating recovery file", recorded, dev->id);
	if (save_num(dev, REC_KEY_PF_ID, dev->id))
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	return 0;
}

bool zarnik_device_is_recovering(const struct zarnik_device *dev)
{
	// Accepts null. The answer turns false again after zarnik_device_rec_uninit() or when
	// zarnik_device_sf_recover() cannot claim the SF number.
	return dev && dev->rec_sysfs.pre_exist;
}

void zarnik_device_rec_close(struct zarnik_device *dev)
{
	// Leaves both the file and pre_exist as they are, so the record can serve a later start;
	// zarnik_device_rec_uninit() is the call that removes it.
	zarnik_sysfs_file_close(rec_of(dev));
}

int zarnik_device_rec_uninit(struct zarnik_device *dev)
{
	zarnik_sysfs *rec = rec_of(dev);
	// Cleared ahead of the vuid check, so the device stops counting as recovering even when there
	// is no name by which to delete a file.
	rec->pre_exist = false;
	zarnik_sysfs_file_close(rec);
	if (!dev->vuid) {
		ZARNIK_DEV_LOG_WARN(dev, "vuid is not initialized, skipping recovery file deletion");
		return 0;
	}
	return zarnik_sysfs_file_del(SYSFS_TYPE_REC_DEV, dev->vuid);
}

int zarnik_device_port_ib_dev_recover(struct zarnik_device *dev, char name[64])
{
	// The bound in the parameter is not enforced by the language and no length is passed on, so
	// the caller must really provide 64 bytes.
	return zarnik_rec_str_load(rec_of(dev), REC_KEY_PORT_IB_DEV, name);
}

void zarnik_device_devtype_recover(struct zarnik_device *dev)
{
	// Can only raise the type to hotplug. A "static" record, an absent key or a failed load leaves
	// dev->type as the caller set it.
	char type[ZARNIK_REC_STR_LEN] = {};
	if (zarnik_rec_str_load(rec_of(dev), REC_KEY_DEV_TYPE, type) == 0 && type[0] == 'h')
		dev->type = VNET_DEV_TYPE_HOTPLUG_PF;
}

int zarnik_device_sf_recover(struct zarnik_device *dev, uint32_t *pf_num, uint32_t *sf_num)
{
	// Both loads fill this one record, so the PF number from the first must still be there after
	// the second. The output arguments are written at the very end and stay untouched on failure.
	zarnik_rec r = {};
	if (zarnik_rec_config_load(rec_of(dev), REC_KEY_PF_NUM, &r)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to load pf num for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_PFNUM_LOAD;
	}
	if (zarnik_rec_config_load(rec_of(dev), REC_KEY_SF_NUM, &r)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to load sf num for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_SFNUM_LOAD;
	}
	// Starting from an error lets a failed precondition below take the same path as a refused id.
	int err = -EINVAL;
	vnet_port_ctx *port = dev->port_ctx;
	const int type = static_cast<int>(dev->type);
	// The type indexes the port's per-type id pools, hence the range check. The SF number is
	// checked before it is narrowed: 65537 would otherwise become 1 and claim another SF's id.
	if (port && type > VNET_DEV_TYPE_NONE && type < VNET_PORT_IDA_NUM && r.sf_num <= UINT16_MAX)
		err = vnet_ida_mark_id_used(&port->ida[type], uint16_t(r.sf_num));
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to mark sf num in IDA for dev %s (err=%d), marking recovery as corrupted",
				   dev->vuid, err);
		// An SF number that cannot be claimed puts the whole controller's recovery in doubt, not
		// just this device's. The file is closed but left on disk; removing it is the job of
		// zarnik_recovery_purge_if_corrupted(). The two load failures above do not raise this
		// flag.
		zarnik_sysfs_file_close(rec_of(dev));
		zarnik_recovery_mark_corrupted(dev->ctx);
		rec_of(dev)->pre_exist = false;
		return -ZARNIK_ERR_REC_SFNUM_LOAD;
	}
	ZARNIK_DEV_LOG_DBG(dev, "Recovering sf for dev %s with sf num %d, pf num %d", dev->vuid, int(r.sf_num),
			   int(r.pf_num));
	*pf_num = r.pf_num;
	*sf_num = r.sf_num;
	return 0;
}

int zarnik_device_sf_save(struct zarnik_device *dev, uint32_t, uint32_t)
{
	// Both number arguments are ignored. The values come from the device's port and SF contexts,
	// which must be attached before the call, or zeros are recorded.
	zarnik_rec r = {};
	r.pf_num = pf_num_of(dev);
	r.sf_num = sf_num_of(dev);
	if (save_keys(dev, {REC_KEY_PF_NUM, REC_KEY_SF_NUM}, r)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save sf for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_SF_SAVE;
	}
	return 0;
}

void zarnik_recovery_mark_corrupted(struct zarnik_context *ctx)
{
	// The flag is set and read atomically, so devices recovering on different threads can raise it
	// without a lock.
	if (ctx)
		__atomic_store_n(&ctx->recovery_corrupted, 1, __ATOMIC_SEQ_CST);
}

bool zarnik_recovery_is_corrupted(struct zarnik_context *ctx)
{
	return ctx && __atomic_load_n(&ctx->recovery_corrupted, __ATOMIC_SEQ_CST) != 0;
}

void zarnik_recovery_purge_if_corrupted(struct zarnik_context *ctx)
{
	if (!zarnik_recovery_is_corrupted(ctx))
		return;
	ZARNIK_LOG_INFO("Recovery corruption detected, purging all recovery files");
	// Purging goes by record type, not by device, so one bad SF number costs the other devices
	// their records too.
	zarnik_sysfs_files_purge(SYSFS_TYPE_REC_DEV);
}

/* --- Saves ------------------------------------------------------------------ */

int zarnik_device_mac_save(struct zarnik_device *dev, const uint8_t *mac)
{
	zarnik_rec r = {};
	// The copy length comes from the record's field, so mac must point to at least that many
	// bytes.
	memcpy(r.mac, mac, sizeof(r.mac));
	int err = save_keys(dev, {REC_KEY_MAC}, r);
	if (err) {
		ZARNIK_LOG_ERR("Failed to save mac, err(%d)", err);
		ZARNIK_DEV_LOG_WARN(dev, "Failed to save MAC for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_MAC_SAVE;
	}
	return 0;
}

int zarnik_device_mac_table_save(struct zarnik_device *dev)
{
	zarnik_rec r = {};
	// The record borrows the device's live table instead of copying it, so the table must not
	// change while the save runs.
	r.mac_table = &dev->mac_table;
	int err = save_keys(dev, {REC_KEY_MAC_TABLE}, r);
	if (err) {
		ZARNIK_LOG_ERR("Failed to save mac table, err(%d)", err);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save mac table for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	}
	return 0;
}

int zarnik_device_hash_cfg_save(struct zarnik_device *dev, struct zarnik_hash_config cfg)
{
	zarnik_rec r = {};
	// cfg is this call's own copy, so the pointer is good only until the function returns.
	r.hash_cfg = &cfg;
	int err = save_keys(dev, {REC_KEY_HASH_CFG}, r);
	if (err) {
		ZARNIK_LOG_ERR("Failed to save hash cfg, err(%d)", err);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save hash cfg for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	}
	return 0;
}

int zarnik_device_dirty_log_save(struct zarnik_device *dev, struct zarnik_migration_log *log)
{
	zarnik_rec r = {};
	// The log stays the caller's; the record just points to it for the length of the save.
	r.lm_dirty_log.dirty_log = log;
	int err = save_keys(dev, {REC_KEY_DIRTY_LOG}, r);
	if (err) {
		ZARNIK_LOG_ERR("Failed to save dirty log, err(%d)", err);
		return -ZARNIK_ERR_REC_DIRTY_LOG_SAVE;
	}
	return 0;
}

} // extern "C"

namespace {

// One numeric key saved: 0, or `code` after "<what> for dev <vuid>" at
// error level.
int num_save(zarnik_device *dev, rec_key key, uint64_t val, int code, const char *what)
{
	// The handler's own error is dropped: the caller sees the key's code, and the log line names
	// the key through `what`.
	if (save_num(dev, key, val)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to save %s for dev %s", what, dev->vuid);
		return code;
	}
	return 0;
}

} // namespace

extern "C" {

int zarnik_device_rxmode_save(struct zarnik_device *dev, uint8_t rx_mode)
{
	return num_save(dev, REC_KEY_RX_MODE, rx_mode, -ZARNIK_ERR_REC_RX_MODE_SAVE, "rx mode");
}

int zarnik_device_mq_save(struct zarnik_device *dev, uint8_t mq)
{
	// A byte limits what is saved here to 255, while the recover side reads 16 bits and checks the
	// device's maximum before applying it.
	return num_save(dev, REC_KEY_MQ, mq, -ZARNIK_ERR_REC_MQ_SAVE, "mq");
}

int zarnik_device_offloads_save(struct zarnik_device *dev, uint64_t offloads)
{
	// The whole 64-bit mask is stored, although recovery uses just bit 1 of it.
	return num_save(dev, REC_KEY_OFFLOADS, offloads, -ZARNIK_ERR_REC_OFFLOADS_SAVE, "offloads");
}

int zarnik_device_vlan_save(struct zarnik_device *dev, uint16_t vid)
{
	// This key stands for a list of ids: zarnik_device_vlan_recover() loads it into an array, and
	// a delete has to say which id goes.
	return num_save(dev, REC_KEY_VID, vid, -ZARNIK_ERR_REC_CONFIG_SAVE, "vlan id");
}

int zarnik_device_transitional_save(struct zarnik_device *dev, bool transitional)
{
	return num_save(dev, REC_KEY_TRANSITIONAL, transitional, -ZARNIK_ERR_REC_CONFIG_SAVE, "transitional");
}

int zarnik_device_lm_status_save(struct zarnik_device *dev, uint8_t lm_status)
{
	return num_save(dev, REC_KEY_LM_STATUS, lm_status, -ZARNIK_ERR_REC_LM_STATUS_SAVE, "lm_status");
}

int zarnik_device_mode_save(struct zarnik_device *dev, uint8_t dev_mode)
{
	return num_save(dev, REC_KEY_DEV_MODE, dev_mode, -ZARNIK_ERR_REC_DEV_MODE_SAVE, "dev mode");
}

int zarnik_device_pkt_cnt_save(struct zarnik_device *dev, uint8_t enable)
{
	return num_save(dev, REC_KEY_PKT_CNT, enable, -ZARNIK_ERR_REC_CONFIG_SAVE, "pkt_cnt");
}

int zarnik_device_net_dim_save(struct zarnik_device *dev, uint8_t enable)
{
	return num_save(dev, REC_KEY_NET_DIM, enable, -ZARNIK_ERR_REC_CONFIG_SAVE, "net_dim");
}

int zarnik_device_aarfs_save(struct zarnik_device *dev, uint8_t enable)
{
	return num_save(dev, REC_KEY_AARFS, enable, -ZARNIK_ERR_REC_CONFIG_SAVE, "aarfs");
}

int zarnik_device_drop_cnt_save(struct zarnik_device *dev, uint8_t enable)
{
	return num_save(dev, REC_KEY_DROP_CNT, enable, -ZARNIK_ERR_REC_CONFIG_SAVE, "drop_cnt");
}

int zarnik_device_hp_mode_save(struct zarnik_device *dev, uint8_t mode)
{
	return num_save(dev, REC_KEY_HP_HOST_AWARENESS_MODE, mode, -ZARNIK_ERR_REC_CONFIG_SAVE,
			"hp_host_awareness_mode");
}

/* --- Deletes ---------------------------------------------------------------- */

void zarnik_device_mac_del(struct zarnik_device *dev)
{
	int err = del_key(dev, REC_KEY_MAC);
	if (err)
		ZARNIK_LOG_ERR("Failed to delete mac, err(%d)", err);
	// The address in memory is zeroed even when the record could not be changed, so the device
	// drops its MAC either way.
	memset(dev->mac.addr, 0, sizeof(dev->mac.addr));
}

void zarnik_device_mac_table_del(struct zarnik_device *dev)
{
	// Affects the record alone. Unlike the MAC delete above, it leaves the table held in the
	// device as it is.
	int err = del_key(dev, REC_KEY_MAC_TABLE);
	if (err) {
		ZARNIK_LOG_ERR("Failed to delete mac table, err(%d)", -ZARNIK_ERR_REC_CONFIG_DEL);
		ZARNIK_DEV_LOG_ERR(dev, "Failed to del mac table for dev %s", dev->vuid);
	}
}

void zarnik_device_hash_cfg_del(struct zarnik_device *dev)
{
	if (del_key(dev, REC_KEY_HASH_CFG))
		ZARNIK_LOG_ERR("Failed to delete hash cfg, err(%d)", -ZARNIK_ERR_REC_CONFIG_DEL);
}

int zarnik_device_dirty_log_del(struct zarnik_device *dev)
{
	int err = del_key(dev, REC_KEY_DIRTY_LOG);
	if (err) {
		ZARNIK_LOG_ERR("Failed to del dirty log, err(%d)", err);
		return -ZARNIK_ERR_REC_DIRTY_LOG_DEL;
	}
	return 0;
}

int zarnik_device_vlan_del(struct zarnik_device *dev, uint16_t vid)
{
	// The id travels with the delete flag because del_key() has no way to pass a value.
	if (zarnik_rec_num_handle(rec_of(dev), REC_KEY_VID, vid, false)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to del vlan id for dev %s", dev->vuid);
		return -ZARNIK_ERR_REC_CONFIG_DEL;
	}
	return 0;
}

void zarnik_device_vlan_del_all(struct zarnik_device *dev)
{
	vnet_vlan_table *table = &dev->vlan_table;
	/* The record may hold ids the table does not (a recovering device
	 * before its start replays them): the whole member goes. */
	int err = zarnik_rec_member_del(rec_of(dev), REC_KEY_VID);
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to del vlan_tags for dev %s, err(%d)", dev->vuid, err);
	// This just forgets the flow pointers; no flow is destroyed here. A null pointer is also what
	// lets zarnik_device_vlan_recover() install a rule for that id again.
	if (table->entries)
		for (uint32_t vid = 0; vid < table->table_size && vid < VNET_VLAN_TABLE_SIZE; vid++)
			table->entries[vid].dev_flow = nullptr;
	table->in_use = 0;
}

// These deletes ignore failure, so a caller cannot learn from them whether the key has left the
// record.
void zarnik_device_rxmode_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_RX_MODE); }
void zarnik_device_mq_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_MQ); }
void zarnik_device_offloads_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_OFFLOADS); }
void zarnik_device_transitional_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_TRANSITIONAL); }
void zarnik_device_pkt_cnt_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_PKT_CNT); }
void zarnik_device_net_dim_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_NET_DIM); }
void zarnik_device_aarfs_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_AARFS); }
void zarnik_device_drop_cnt_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_DROP_CNT); }
void zarnik_device_hp_mode_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_HP_HOST_AWARENESS_MODE); }
void zarnik_device_lm_status_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_LM_STATUS); }
void zarnik_device_mode_del(struct zarnik_device *dev) { (void)del_key(dev, REC_KEY_DEV_MODE); }

void zarnik_device_rec_cleanup(struct zarnik_device *dev)
{
	// Clears the configuration but keeps the identity keys, so the record can still pass
	// validation. The dirty log, migration status, device mode and host awareness mode are kept as
	// well. No step reports failure, so one that fails does not stop the rest.
	zarnik_device_mac_del(dev);
	zarnik_device_rxmode_del(dev);
	zarnik_device_mq_del(dev);
	zarnik_device_transitional_del(dev);
	zarnik_device_offloads_del(dev);
	zarnik_device_mac_table_del(dev);
	zarnik_device_hash_cfg_del(dev);
	zarnik_device_pkt_cnt_del(dev);
	zarnik_device_net_dim_del(dev);
	zarnik_device_aarfs_del(dev);
	zarnik_device_drop_cnt_del(dev);
	zarnik_device_vlan_del_all(dev);
}

/* --- Recovers ---------------------------------------------------------------- */

int zarnik_device_mac_recover(struct zarnik_device *dev)
{
	zarnik_rec r = {};
	int err = zarnik_rec_config_load(rec_of(dev), REC_KEY_MAC, &r);
	// An absent MAC is passed up without a log line, unlike most recovers here, which turn absence
	// into 0. The caller can thus tell that no address was recorded.
	if (err == -ENOENT)
		return err;
	if (err) {
		ZARNIK_DEV_LOG_WARN(dev, "Failed to load MAC for dev %s", dev->vuid);
		return err;
	}
	// Without an open file r.mac may hold just its initial zeros, which must not overwrite the
	// device's address.
	if (rec_of(dev)->fp)
		memcpy(dev->mac.addr, r.mac, sizeof(dev->mac.addr));
	return 0;
}

int zarnik_device_mac_table_recover(struct zarnik_device *dev)
{
	zarnik_rec r = {};
	// The load writes straight into the device's table, and the flows are then built from that
	// same table.
	r.mac_table = &dev->mac_table;
	if (!rec_of(dev)->fp || zarnik_rec_config_load(rec_of(dev), REC_KEY_MAC_TABLE, &r))
		return 0;
	int err = vnet_flow_ctrl_mac_table_flows_apply(dev->flow_ctrl_ctx, &dev->mac_table);
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to apply mac table flows for dev %s", dev->vuid);
	return err;
}

int zarnik_device_rxmode_recover(struct zarnik_device *dev)
{
	uint8_t rx_mode = 0;
	if (!rec_of(dev)->fp || zarnik_rec_num_load(rec_of(dev), REC_KEY_RX_MODE, &rx_mode))
		return 0;
	// Stored before it is applied, so it stays set if the flow update fails. VLAN recovery reads
	// this mode and the MAC, so both need to be recovered before it.
	dev->rx_mode = rx_mode;
	if (vnet_flow_ctrl_set_rx_mode(dev->flow_ctrl_ctx, rx_mode)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to init rx_mode for dev %s", dev->vuid);
		return -ZARNIK_ERR_SF_RX_MODE_SET;
	}
	return 0;
}

int zarnik_device_mq_recover(struct zarnik_device *dev)
{
	uint16_t mq = 0;
	if (!rec_of(dev)->fp || zarnik_rec_num_load(rec_of(dev), REC_KEY_MQ, &mq))
		return 0;
	// Zero is no usable pair count, and an equal count needs no queue change.
	if (mq == 0 || mq == dev->vq_pair_n)
		return 0;
	/* The pair count is kept in a byte and bounded by the device: a
	 * tampered record must not wrap it. */
	uint16_t max = 0;
	// The guard is held just while the attributes are read. Without dev_attr the maximum stays 0,
	// so a recorded count is ignored.
	if (dev->plix.dev_attr) {
		zarnik::image_guard image(dev);
		max = dev->plix.dev_attr->max_queue_pairs;
	}
	// With a maximum of 8, a recorded 300 is dropped here; kept in a byte it would have become 44.
	// The call still succeeds and the device keeps its current count.
	if (mq > max) {
		ZARNIK_DEV_LOG_WARN(dev, "Recorded mq %u above max_queue_pairs %u for dev %s, ignored", mq, max,
				    dev->vuid);
		return 0;
	}
	if (zarnik_device_notify_flow_ctrl_queue_change(dev, mq)) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to set mq for dev %s", dev->vuid);
		return -ZARNIK_ERR_SF_MQ_UPDATE;
	}
	return 0;
}

int zarnik_device_offloads_recover(struct zarnik_device *dev)
{
	uint64_t offloads = 0;
	if (!rec_of(dev)->fp || zarnik_rec_num_load(rec_of(dev), REC_KEY_OFFLOADS, &offloads))
		return 0;
	zarnik_prov_ctrl_offloads cfg = {};
	// A recorded mask of 0x2 or 0x3 turns receive checksum on, while 0x1 leaves it off. The other
	// members of cfg stay zero.
	cfg.rx_csum = (offloads >> 1) & 1; /* VIRTIO_NET_F_GUEST_CSUM */
	int err = zarnik_prov_ctrl_vq_offloads_config(dev, &cfg);
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to handle guest offloads, err(%d)", err);
	return err;
}

int zarnik_device_hash_cfg_recover(struct zarnik_device *dev)
{
	zarnik_hash_config cfg = {};
	zarnik_rec r = {};
	r.hash_cfg = &cfg;
	if (!rec_of(dev)->fp || zarnik_rec_config_load(rec_of(dev), REC_KEY_HASH_CFG, &r))
		return 0;
	// The device keeps the configuration as recorded, including an overlong key length; only the
	// copy given to flow control is shortened.
	dev->hash_cfg = cfg;
	vnet_rss_config rss = {};
	rss.hash_types = cfg.hash_types;
	// The length comes from the file, so it is capped before it bounds the copy below. The
	// explicit uint8_t lets std::min accept arguments of different types.
	rss.hash_key_len = std::min<uint8_t>(cfg.hash_key_length, ZARNIK_HASH_KEY_MAX_LEN);
	memcpy(rss.hash_key, cfg.hash_key_data, rss.hash_key_len);
	rss.max_rx_vq = dev->num_eth_queues;
	int err = vnet_flow_ctrl_set_rss_config(dev->flow_ctrl_ctx, &rss);
	if (err)
		ZARNIK_DEV_LOG_ERR(dev, "Failed to modify tir, err(%d)", err);
	return err;
}

int zarnik_device_vlan_recover(struct zarnik_device *dev)
{
	// The array starts zeroed and is released on each return path. The record just borrows it, so
	// it has to outlive the load and the loop.
	std::unique_ptr<uint16_t[]> tags(new (std::nothrow) uint16_t[ZARNIK_REC_VLAN_MAX]());
	if (!tags) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to alloc vlan_tags");
		return -ENOMEM;
	}
	zarnik_rec r = {};
	r.vlan_tags = tags.get();
	if (!rec_of(dev)->fp || zarnik_rec_config_load(rec_of(dev), REC_KEY_VID, &r))
		return 0;
	static const uint8_t any_mac[6] = {};
	// In promiscuous mode the rules must not be tied to the device's own address, so the zeroed
	// one is passed instead.
	const uint8_t *mac = (dev->rx_mode & VNET_RX_MODE_PROMISC) ? any_mac : dev->mac.addr;
	vnet_vlan_table *table = &dev->vlan_table;
	/* Exactly the ids the load placed, in stored order; an id twice gets
	 * one rule. */
	for (uint32_t i = 0; i < r.vlan_cnt && i < ZARNIK_REC_VLAN_MAX; i++) {
		const uint16_t vid = tags[i];
		// A set dev_flow marks an id as already installed. For stored ids 10, 10, 20 the second 10
		// is skipped and in_use grows by 2. Ids beyond the table are passed over without failing
		// the recovery.
		if (!table->entries || vid >= table->table_size || table->entries[vid].dev_flow)
			continue;
		int err = vnet_flow_ctrl_vlan_flow_add(dev->flow_ctrl_ctx, mac, vid, &table->entries[vid].dev_flow);
		if (err) {
			ZARNIK_DEV_LOG_ERR(dev, "Failed to apply vlan[vid=%u] flow, err(%u)", vid, unsigned(err));
			// Rules added before the failure stay in place and are already counted in in_use.
			return err;
		}
		table->in_use++;
	}
	return 0;
}

int zarnik_device_transitional_recover(struct zarnik_device *dev)
{
	uint8_t transitional = 0;
	int err = zarnik_rec_num_load(rec_of(dev), REC_KEY_TRANSITIONAL, &transitional);
	// A record without this key is normal and leaves the device's setting alone; any other load
	// error goes to the caller.
	if (err == -ENOENT)
		return 0;
	if (err)
		return err;
	if (rec_of(dev)->fp && dev->plix.dev)
		dev->plix.dev->transitional_device = transitional != 0;
	return 0;
}

int zarnik_device_pkt_cnt_recover(struct zarnik_device *dev)
{
	uint8_t on = 0;
	// A missing key, a failed load and a recorded 0 all end here, leaving the counter state as it
	// was.
	if (zarnik_rec_num_load(rec_of(dev), REC_KEY_PKT_CNT, &on) || !on)
		return 0;
	int err = zarnik_prov_pkt_cnt_config(dev, true);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to recover pkt_cnt for dev %s", dev->vuid);
		return err;
	}
	// Set only once the provider has accepted the change, so the flag does not claim counting that
	// never started.
	dev->pkt_cnt_enabled = true;
	return 0;
}

int zarnik_device_net_dim_recover(struct zarnik_device *dev)
{
	uint8_t on = 0;
	// Just the flag is restored and nothing is configured here. A recorded 0 also switches it off,
	// which the packet counter recovery does not do.
	if (zarnik_rec_num_load(rec_of(dev), REC_KEY_NET_DIM, &on) == 0 && rec_of(dev)->fp)
		dev->net_dim_enabled = on != 0;
	return 0;
}

int zarnik_device_aarfs_recover(struct zarnik_device *dev)
{
	uint8_t on = 0;
	if (zarnik_rec_num_load(rec_of(dev), REC_KEY_AARFS, &on) || !on)
		return 0;
	int err = zarnik_device_aarfs_config(dev, true);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to recover aarfs for dev %s", dev->vuid);
		return err;
	}
	// Follows a successful configuration, so a failure leaves the flag at its earlier value.
	dev->aarfs_enabled = true;
	return 0;
}

int zarnik_device_drop_cnt_recover(struct zarnik_device *dev)
{
	uint8_t on = 0;
	int err = zarnik_rec_num_load(rec_of(dev), REC_KEY_DROP_CNT, &on);
	if (err == -ENOENT)
		return 0;
	// An unreadable value is logged but does not fail the device's recovery; an error from
	// enabling the counters below does.
	if (err) {
		ZARNIK_DEV_LOG_WARN(dev, "Failed to load drop_cnt for dev %s: %d", dev->vuid, err);
		return 0;
	}
	if (!on)
		return 0;
	err = zarnik_vqs_drop_cnt_config(dev, true);
	if (err) {
		ZARNIK_DEV_LOG_ERR(dev, "Failed to recover drop_cnt for dev %s", dev->vuid);
		return err;
	}
	dev->drop_cnt_enabled = true;
	return 0;
}

int zarnik_device_hp_mode_recover(struct zarnik_device *dev)
{
	uint8_t mode = 0;
	int err = zarnik_rec_num_load(rec_of(dev), REC_KEY_HP_HOST_AWARENESS_MODE, &mode);
	if (err == -ENOENT)
		return 0;
	if (err)
		return err;
	if (rec_of(dev)->fp)
		dev->hp_host_awareness_mode = mode;
	return 0;
}

/* --- "global_config" ------------------------------------------------------- */

int zarnik_dc_mode_save(bool enabled, uint32_t poll_freq_sec)
{
	// This handle is local and belongs to no device, so each path after a successful open has to
	// close it.
	zarnik_sysfs file = {};
	int err = zarnik_sysfs_file_exist(SYSFS_TYPE_REC_DEV, kGlobalConfig)
			  ? zarnik_sysfs_file_open(&file, SYSFS_TYPE_REC_DEV, kGlobalConfig)
			  : zarnik_sysfs_file_create(&file, SYSFS_TYPE_REC_DEV, kGlobalConfig);
	if (err) {
		ZARNIK_LOG_ERR("Failed to open/create recovery file, err(%d)", err);
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	}
	err = zarnik_rec_num_handle(&file, REC_KEY_DC_MODE, enabled, true);
	if (err) {
		ZARNIK_LOG_ERR("Failed to save dc_mode, err(%d)", err);
		zarnik_sysfs_file_close(&file);
		return -ZARNIK_ERR_REC_CONFIG_SAVE;
	}
	// The mode is already stored at this point. If this write fails the caller gets the error, yet
	// a later recovery can still enable polling with the default frequency.
	err = zarnik_rec_num_handle(&file, REC_KEY_DC_POLL_FREQ, poll_freq_sec, true);
	if (err)
		ZARNIK_LOG_ERR("Failed to save dc_poll_freq, err(%d)", err);
	zarnik_sysfs_file_close(&file);
	return err;
}

int zarnik_dc_mode_recover(struct zarnik_context *ctx)
{
	if (!ctx)
		return 0;
	zarnik_sysfs file = {};
	int err = zarnik_sysfs_file_open(&file, SYSFS_TYPE_REC_DEV, kGlobalConfig);
	// No file means that no mode was ever saved, which leaves the poller's settings alone.
	if (err == -ENOENT)
		return 0;
	if (err) {
		ZARNIK_LOG_WARN("Failed to open %s, err(%d)", kGlobalConfig, err);
		return err;
	}
	bool enabled = false;
	// Once the file exists the mode is required, so even an absent key is returned as an error.
	err = zarnik_rec_num_load(&file, REC_KEY_DC_MODE, &enabled);
	if (err) {
		ZARNIK_LOG_WARN("Failed to load dc_mode, err(%d)", err);
		zarnik_sysfs_file_close(&file);
		return err;
	}
	zarnik_drop_cnt_poller_ctx *poller = &ctx->drop_cnt_poller_ctx;
	if (!enabled) {
		// The poller's fields are shared, so they change under its lock. Switching off leaves
		// poll_freq_sec as it was.
		pthread_mutex_lock(&poller->lock);
		poller->enabled = false;
		pthread_mutex_unlock(&poller->lock);
		zarnik_sysfs_file_close(&file);
		return 0;
	}
	uint32_t freq = 0;
	// A bad frequency does not cancel the mode: 0 or 601 becomes 5, while 1 and 600 are kept.
	err = zarnik_rec_num_load(&file, REC_KEY_DC_POLL_FREQ, &freq);
	if (err) {
		ZARNIK_LOG_WARN("Failed to load dc_poll_freq, using default %u, err(%d)", kDcPollFreqDefault, err);
		freq = kDcPollFreqDefault;
	} else if (freq < 1 || freq > kDcPollFreqMax) {
		ZARNIK_LOG_WARN("Invalid dc_poll_freq '%u', using default %u", freq, kDcPollFreqDefault);
		freq = kDcPollFreqDefault;
	}
	// Both fields change under one hold of the lock, so a reader that takes it cannot see polling
	// enabled with the old frequency.
	pthread_mutex_lock(&poller->lock);
	poller->enabled = true;
	poller->poll_freq_sec = freq;
	pthread_mutex_unlock(&poller->lock);
	ZARNIK_LOG_INFO("Recovered dc_mode=async, poll_freq_sec=%u", freq);
	zarnik_sysfs_file_close(&file);
	return 0;
}

} // extern "C"
