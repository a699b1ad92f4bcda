/*
 * Starts an event record: it clears the whole struct, stamps schema version and monotonic time,
 * then takes the VUID and PF/VF indexes from the device, so type and states must be set after this
 * call.
 */
#include <cstring>
#include <ctime>

#include <zarnik/zarnik_types.h>

#include "vnet_event_internal.h"

extern "C" uint64_t zarnik_event_timestamp_ns_get(void)
{
	struct timespec ts = {};

	// A failed clock yields 0, which the publisher's rate limits and deadlines treat as no clock.
	if (clock_gettime(CLOCK_MONOTONIC, &ts))
		return 0;
	return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

extern "C" void zarnik_event_fill_common(struct vnet_event *ev, const struct zarnik_device *dev)
{
	if (!ev)
		return;
	memset(ev, 0, sizeof(*ev));
	ev->schema_version = VNET_EVENT_SCHEMA_VERSION;
	ev->timestamp_ns = zarnik_event_timestamp_ns_get();
	if (!dev)
		return;
	vnet_event_impl::copy_str(ev->vuid, sizeof(ev->vuid), dev->vuid);
	switch (dev->type) {
	case VNET_DEV_TYPE_VF:
		ev->pf_index = dev->sriov.parent_dev ? dev->sriov.parent_dev->id : 0;
		ev->vf_index = dev->id;
		break;
	case VNET_DEV_TYPE_STATIC_PF:
	case VNET_DEV_TYPE_HOTPLUG_PF:
		ev->pf_index = dev->id;
		ev->vf_index = 0;
		break;
	default:
		break;
	}
}
