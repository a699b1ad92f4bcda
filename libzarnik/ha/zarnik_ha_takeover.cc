// The takeover of the queue objects a previous instance left: the lookup of
// the execution units its queues ran on.

#include <pthread.h>

#include "zarnik_ha/zarnik_ha_client.h"
#include "zarnik_ha_internal.h"

using zarnik::ha::locked;

extern "C" void zarnik_emu_ha_eu_pos_get(struct zarnik_ha_info *ha_info, const char *vuid, uint16_t idx,
					 uint16_t *db_eu_pos, uint16_t *nw_eu_pos)
{
	*db_eu_pos = ZARNIK_HA_NO_EU_POS;
	*nw_eu_pos = ZARNIK_HA_NO_EU_POS;
	if (!ha_info || !vuid)
		return;
	locked guard(&ha_info->dev_info_lock);
	struct zarnik_ha_dev_info *info = nullptr;
	HASH_FIND_STR(ha_info->dev_info, vuid, info);
	if (!info)
		return;
	/* Queue idx was saved in record idx / 2: odd ones are send queues, even
	 * ones receive queues. A control or admin queue lies beyond both. */
	const uint32_t rec = idx / 2;
	if (idx % 2) {
		if (rec < info->sq_count)
			*db_eu_pos = info->sq[rec].eu_pos;
	} else if (rec < info->rq_count) {
		*db_eu_pos = info->rq[rec].rq_db_eu_pos;
		*nw_eu_pos = info->rq[rec].nw_rq_eu_pos;
	}
}
