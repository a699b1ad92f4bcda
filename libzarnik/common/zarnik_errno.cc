/*
 * Turns a return code into English text. The sign is dropped first, so negative and positive codes
 * are served alike. Small values are taken as system errno numbers and go to strerror, while the
 * library's own codes index a constant table that starts at the first of them. Table and code list
 * are tied by position alone, so they must be changed together. The caller must not free the
 * result.
 */
#include "zarnik/zarnik_errno.h"

#include <string.h>

namespace {

// Code of the first table row, subtracted to get an index: this code reads kTexts[0] and the next
// one kTexts[1]. If a new code is placed before it, this constant has to move as well, or that
// code gets no text.
constexpr int kFirstCode = ZARNIK_ERR_DEV_FEATURE_VALIDATE;
// Highest absolute value handed to strerror. The system range is tested before the library's, so
// kFirstCode has to stay above 159; a code at or below it would come out with a system text and
// never reach the table.
constexpr int kMaxSysErrno = 159;

// Row i holds the text of code kFirstCode + i. The names beside the texts are comments that the
// compiler does not compare with the codes, so a row added, dropped or moved shifts the texts of
// the rows after it. The length comes from the code range: one row too many does not compile,
// while one too few compiles and leaves a null pointer at the end.
constexpr const char *kTexts[ZARNIK_ERR_MAX_NUM - kFirstCode] = {
	"Failed to validate device feature", /* ZARNIK_ERR_DEV_FEATURE_VALIDATE */
	"Failed to find device", /* ZARNIK_ERR_DEV_NOT_FOUND */
	"Failed - Device is not hotplugged", /* ZARNIK_ERR_DEV_NOT_PLUGGED */
	"Failed - Device did not start", /* ZARNIK_ERR_DEV_NOT_STARTED */
	"Failed - Virtio driver should not be loaded", /* ZARNIK_ERR_DRIVER_PROBED */
	"Failed to add epoll", /* ZARNIK_ERR_EPOLL_ADD */
	"Failed - ID input exceeds the max range", /* ZARNIK_ERR_ID_OUT_OF_RANGE */
	"Failed - VUID is invalid", /* ZARNIK_ERR_VUID_INVALID */
	"Failed - MAC is invalid", /* ZARNIK_ERR_MAC_INVALID */
	"Failed - MSIX is invalid", /* ZARNIK_ERR_MSIX_INVALID */
	"Failed - MTU is invalid", /* ZARNIK_ERR_MTU_INVALID */
	"Failed to find port contex", /* ZARNIK_ERR_PORT_CONTEXT_NOT_FOUND */
	"Failed to load config from recovery file", /* ZARNIK_ERR_REC_CONFIG_LOAD */
	"Failed to save config into recovery file", /* ZARNIK_ERR_REC_CONFIG_SAVE */
	"Failed to create recovery file", /* ZARNIK_ERR_REC_FILE_CREATE */
	"Failed to delete MAC in recovery file", /* ZARNIK_ERR_REC_MAC_DEL */
	"Failed to load MAC from recovery file", /* ZARNIK_ERR_REC_MAC_LOAD */
	"Failed to save MAC into recovery file", /* ZARNIK_ERR_REC_MAC_SAVE */
	"Failed to save MQ into recovery file", /* ZARNIK_ERR_REC_MQ_SAVE */
	"Failed to load PF number from recovery file", /* ZARNIK_ERR_REC_PFNUM_LOAD */
	"Failed to save RX mode into recovery file", /* ZARNIK_ERR_REC_RX_MODE_SAVE */
	"Failed to save PF and SF number into recovery file", /* ZARNIK_ERR_REC_SF_SAVE */
	"Failed to load SF number from recovery file", /* ZARNIK_ERR_REC_SFNUM_LOAD */
	"Failed to apply MAC flow by SF ", /* ZARNIK_ERR_SF_MAC_FLOW_APPLY */
	"Failed to update MQ by SF", /* ZARNIK_ERR_SF_MQ_UPDATE */
	"Failed to set RX mode by SF", /* ZARNIK_ERR_SF_RX_MODE_SET */
	"Failed to open PLIX device control", /* ZARNIK_ERR_PLIX_NET_CTRL_OPEN */
	"Failed to create PLIX cross mkey", /* ZARNIK_ERR_PLIX_CROSS_MKEY_CREATE */
	"Failed to create PLIX DMA Q", /* ZARNIK_ERR_PLIX_DMA_Q_CREATE */
	"Failed to query PLIX device", /* ZARNIK_ERR_PLIX_NET_DEV_QUERY */
	"Failed to modify PLIX device", /* ZARNIK_ERR_PLIX_NET_DEV_MODIFY */
	"Failed to hotplug PLIX PF", /* ZARNIK_ERR_PLIX_PF_HOTPLUG */
	"Failed to update VQ period", /* ZARNIK_ERR_VQ_PERIOD_UPDATE */
	"Error - Queue size must be a power of 2 between 0x4-0x8000", /* ZARNIK_ERR_QUEUE_SIZE_INVALID */
	"Failed to add SF port", /* ZARNIK_ERR_SF_PORT_ADD */
	"Failed to alloc workqueue", /* ZARNIK_ERR_WQ_WORKQUEUE_ALLOC */
	"Failed to alloc eth VQS operation", /* ZARNIK_ERR_ETH_VQS_OPERATION_ALLOC */
	"Failed to complete eth VQS operation", /* ZARNIK_ERR_ETH_VQS_OPERATION_COMP */
	"Failed - JSON obj does not exist", /* ZARNIK_ERR_JSON_OBJ_NOT_EXIST */
	"Failed to prepare device load", /* ZARNIK_ERR_DEV_LOAD_PREP */
	"Failed to sw migrate a device", /* ZARNIK_ERR_DEV_SW_MIGRATION */
	"Failed - Device is migrating", /* ZARNIK_ERR_DEV_IS_SW_MIGRATING */
	"Success, Warning - this device won't function, don't try to probe with virtio driver", /* ZARNIK_ERR_MSIX_LESS_EQUAL_THREE */
	"SF pool is creating, try again later", /* ZARNIK_ERR_SF_POOL_CREATING */
	"Failed to set dst port rule", /* ZARNIK_ERR_DST_PORT */
	"Option is not supported", /* ZARNIK_ERR_INVALID_OPTION */
	"Failed to create SF", /* ZARNIK_ERR_SF_CREATE */
	"SF number for hotplug device should be between 2000 and 2999", /* ZARNIK_ERR_DEV_SF_NUM_OUT_OF_RANGE */
	"SF number is already used", /* ZARNIK_ERR_DEV_SF_NUM_USED */
	"Queue index is invalid", /* ZARNIK_ERR_QUEUE_NUMBER_INVALID */
	"Invalid speed, please check help menu for supported link speeds", /* ZARNIK_ERR_SPEED_INVALID */
	"Invalid hash types, please check help menu for supported hash types", /* ZARNIK_ERR_SUPPORTED_HASH_TYPES_INVALID */
	"Invalid rss max key size, supported key size is 40", /* ZARNIK_ERR_RSS_MAX_KEY_SIZE_INVALID */
	"Failed to save OFFLOADS into recovery file", /* ZARNIK_ERR_REC_OFFLOADS_SAVE */
	"Failed to update OFFLOADS by SF", /* ZARNIK_ERR_SF_OFFLOADS_UPDATE */
	"Failed to readlink", /* ZARNIK_ERR_READ_LINK */
	"Error - Path format is invalid", /* ZARNIK_ERR_PATH_FORMAT */
	"Failed to alloc q counter", /* ZARNIK_ERR_Q_COUNTER_ALLOC */
	"Failed to save dirty log", /* ZARNIK_ERR_REC_DIRTY_LOG_SAVE */
	"Failed to delete dirty log", /* ZARNIK_ERR_REC_DIRTY_LOG_DEL */
	"Failed to save LM status", /* ZARNIK_ERR_REC_LM_STATUS_SAVE */
	"Failed to found LM status record", /* ZARNIK_ERR_REC_LM_STATUS_REC */
	"Failed to save dev mode", /* ZARNIK_ERR_REC_DEV_MODE_SAVE */
	"Failed to found dev mode record", /* ZARNIK_ERR_REC_DEV_MODE_REC */
	"Error - Device is not ready to be unplugged, please check host and retry", /* ZARNIK_ERR_UNPLUG_NOT_READY */
	"Failed to get VF device", /* ZARNIK_ERR_DEV_VF_GET */
	"Failed - QUEUES is invalid", /* ZARNIK_ERR_MAX_QUEUES_INVALID */
	"Failed to save into debugfs file", /* ZARNIK_ERR_DEBUGFS_SAVE */
	"Failed to delete from debugfs file", /* ZARNIK_ERR_DEBUGFS_DEL */
	"Failed to delete config in recovery file", /* ZARNIK_ERR_REC_CONFIG_DEL */
	"Failed to hotplug/unplug device, host is not ready", /* ZARNIK_ERR_HOST_NOT_READY */
	"Error - PCI enumeration timeout", /* ZARNIK_ERR_PCI_ENUMERATE_TIMEOUT */
	"Error - PCI enumeration failure", /* ZARNIK_ERR_PCI_ENUMERATE_ERROR */
	"Error - SF sys path is not exist", /* ZARNIK_ERR_SF_SYS_PATH_NOT_EXIST */
	"Error - Coredump is not supported", /* ZARNIK_ERR_COREDUMP_NOT_SUPPORTED */
	"Error - XKA is not at error state", /* ZARNIK_ERR_XKA_NOT_AT_ERROR_STATE */
	"Error - Device is not open", /* ZARNIK_ERR_DEV_NOT_OPEN */
	"Error - MSIX number cannot be 0 for non-VF device", /* ZARNIK_ERR_MSIX_NUM_ZERO_NOT_ALLOWED */
	"Error - MSIX modification is not supported for PF devices, only VF devices with dynamic MSIX support", /* ZARNIK_ERR_MSIX_PF_NOT_SUPPORTED */
	"Invalid device features format, accept <bitmask>?([+-]<bitmask|name>)*", /* ZARNIK_ERR_DEV_FEATURES_INVALID */
	"Error - Device was hotplugged with host_aware_ab mode (3), unplug must also use --hp_host_awareness 3", /* ZARNIK_ERR_HP_MODE_MISMATCH */
	"Failed to hotplug PLIX PF: invalid device type", /* ZARNIK_ERR_PLIX_PF_HOTPLUG_INVALID_TYPE */
	"Failed to hotplug PLIX PF: device type not supported", /* ZARNIK_ERR_PLIX_PF_HOTPLUG_TYPE_NOT_SUPPORTED */
	"Failed to hotplug PLIX PF: no available slot", /* ZARNIK_ERR_PLIX_PF_HOTPLUG_NO_AVAILABLE_SLOT */
	"Error - Legacy mode is not supported", /* ZARNIK_ERR_HP_ATTR_LEGACY_NOT_SUPPORTED */
	"Error - Number of queues must be odd to account for one ctrlq", /* ZARNIK_ERR_HP_ATTR_NUM_QUEUES_EVEN */
	"Error - Invalid host awareness mode", /* ZARNIK_ERR_HP_ATTR_HOST_AWARENESS_INVALID */
	"Error - Host awareness mode is not supported", /* ZARNIK_ERR_HP_ATTR_HOST_AWARENESS_NOT_SUPPORTED */
	"Error - Host awareness AB mode is not supported", /* ZARNIK_ERR_HP_ATTR_HOST_AWARE_AB_NOT_SUPPORTED */
	"Error - Live update is in progress, please retry after it completes", /* ZARNIK_ERR_LIVE_UPDATE_IN_PROGRESS */
};

} // namespace

// Accepts either sign: -22 and 22 both give strerror(22), and -(kFirstCode + 1) gives "Failed to
// find device". Table texts are literals and stay valid, but a strerror result may be overwritten
// by a later call, so a caller that keeps the text should copy it.
extern "C" const char *zarnik_err_str_get(int err)
{
	/* Widen before negating: -INT_MIN does not fit an int. */
	const long long a = err < 0 ? -static_cast<long long>(err) : err;

	// The cast back to int loses nothing, as the value lies between 1 and 159 here. Zero is left
	// out of the range so that it gets the fixed text below rather than the C library's own.
	if (a >= 1 && a <= kMaxSysErrno)
		return strerror(static_cast<int>(a));
	if (a == 0)
		return "Success";
	// ZARNIK_ERR_MAX_NUM is one past the last code, hence the strict comparison: the highest index
	// is ZARNIK_ERR_MAX_NUM - 1 - kFirstCode, the last row.
	if (a >= kFirstCode && a < ZARNIK_ERR_MAX_NUM)
		return kTexts[a - kFirstCode];
	// Values in neither range end here, among them INT_MIN, whose absolute value 2147483648 is
	// more than an int can hold.
	return "Unknown error";
}
