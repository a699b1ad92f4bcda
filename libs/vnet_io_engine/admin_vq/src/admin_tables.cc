// The opcode tables, indexed by opcode.
#include "admin_vq/zarnik_admin.h"

extern "C" {

// Leads from an admin command's opcode to its handler, with one table for the SR-IOV group, whose
// member id names a VF, and one for the PF itself. The position is the opcode, so an entry without
// a handler stays as null rather than being removed, and a caller must check both the range and
// null before calling. Opcodes 2 and 4 share one handler, as do 3 and 5; it reads the opcode from
// the header again to tell them apart.
const zarnik_admin_cmd_handler admin_cmd_sriov_handlers[ZARNIK_ADMIN_OPCODES] = {
	zarnik_admin_list_query,             /* 0 LIST_QUERY */
	zarnik_admin_list_use,               /* 1 LIST_USE */
	zarnik_admin_lr_write,               /* 2 LEGACY_COMMON_CFG_WRITE */
	zarnik_admin_lr_read,                /* 3 LEGACY_COMMON_CFG_READ */
	zarnik_admin_lr_write,               /* 4 LEGACY_DEV_CFG_WRITE */
	zarnik_admin_lr_read,                /* 5 LEGACY_DEV_CFG_READ */
	zarnik_admin_lr_notify_info,         /* 6 LEGACY_NOTIFY_INFO */
	zarnik_admin_cap_id_list_query,      /* 7 CAP_ID_LIST_QUERY */
	zarnik_admin_device_cap_get,         /* 8 DEVICE_CAP_GET */
	zarnik_admin_device_cap_set,         /* 9 DRIVER_CAP_SET */
	zarnik_admin_res_obj_create,         /* 10 RESOURCE_OBJ_CREATE */
	nullptr,                             /* 11 RESOURCE_OBJ_MODIFY */
	nullptr,                             /* 12 RESOURCE_OBJ_QUERY */
	zarnik_admin_res_obj_destroy,        /* 13 RESOURCE_OBJ_DESTROY */
	zarnik_admin_dev_parts_metadata_get, /* 14 DEV_PARTS_METADATA_GET */
	zarnik_admin_dev_parts_get,          /* 15 DEV_PARTS_GET */
	zarnik_admin_dev_parts_set,          /* 16 DEV_PARTS_SET */
	zarnik_admin_dev_mode_set,           /* 17 DEV_MODE_SET */
};

// Commands that act on a VF, 2 to 6 and 10 to 17, are null here. The length matches the SR-IOV
// table, so one range check serves both.
const zarnik_admin_cmd_handler admin_cmd_self_handlers[ZARNIK_ADMIN_OPCODES] = {
	zarnik_admin_list_query,        /* 0 LIST_QUERY */
	zarnik_admin_list_use,          /* 1 LIST_USE */
	nullptr,                        /* 2 */
	nullptr,                        /* 3 */
	nullptr,                        /* 4 */
	nullptr,                        /* 5 */
	nullptr,                        /* 6 */
	zarnik_admin_cap_id_list_query, /* 7 CAP_ID_LIST_QUERY */
	zarnik_admin_device_cap_get,    /* 8 DEVICE_CAP_GET */
	zarnik_admin_device_cap_set,    /* 9 DRIVER_CAP_SET */
	nullptr,                        /* 10 */
	nullptr,                        /* 11 */
	nullptr,                        /* 12 */
	nullptr,                        /* 13 */
	nullptr,                        /* 14 */
	nullptr,                        /* 15 */
	nullptr,                        /* 16 */
	nullptr,                        /* 17 */
};

} // extern "C"
