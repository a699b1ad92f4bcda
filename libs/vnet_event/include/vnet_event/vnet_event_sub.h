/*
 * Device-event subscriber: follows the publisher's events on a NATS broker.
 *
 * A subscriber connects, subscribes to a subject filter and queues each
 * received text in a bounded ring; a delivery thread of its own hands the
 * texts, decoded on request, to one callback, in arrival order. Any number of
 * subscribers may exist in a process.
 */
#ifndef VNET_EVENT_SUB_H
#define VNET_EVENT_SUB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

#include "vnet_event.h"

ZARNIK_BEGIN_DECLS

#define VNET_EVENT_SUB_FILTER_LEN 128

struct vnet_event_sub_cfg {
	char broker_url[VNET_EVENT_BROKER_URL_LEN];
	char subject_filter[VNET_EVENT_SUB_FILTER_LEN];
	uint32_t connect_timeout_ms;      /* 0 = 2000 */
	uint32_t reconnect_backoff_ms;    /* 0 = 1000 */
	uint32_t max_queue_depth;         /* 0 = 4096 */
	bool deliver_parsed;              /* decode each text before delivery */
};

/* `ev`: the decoded event or null (not asked for, or not decodable); `json`:
 * the received text, NUL-terminated, valid only during the call. */
typedef void (*vnet_event_cb)(const struct vnet_event *ev, const char *json, size_t json_len,
			      void *cb_arg);

struct vnet_event_sub;
typedef struct vnet_event_sub *vnet_event_sub_t;

struct vnet_event_sub_stats {
	uint64_t enqueued;
	uint64_t dropped_queue_full;
	uint64_t decode_fail;
	uint64_t connect_fail;
	uint64_t subscribe_fail;
	uint64_t next_msg_fail;
	uint64_t reconnect_attempts;
	int last_error;
	uint32_t max_queue_depth;
	uint32_t current_queue_count;
};

ZARNIK_EXPORT int vnet_event_sub_create(const struct vnet_event_sub_cfg *cfg, vnet_event_sub_t *out);
ZARNIK_EXPORT int vnet_event_sub_start(vnet_event_sub_t sub, vnet_event_cb cb, void *cb_arg);
ZARNIK_EXPORT void vnet_event_sub_destroy(vnet_event_sub_t sub);
ZARNIK_EXPORT int vnet_event_sub_stats_get(vnet_event_sub_t sub, struct vnet_event_sub_stats *out);
/* Queues a copy of a text as if it had come from the broker. */
ZARNIK_EXPORT int vnet_event_sub_deliver_json(vnet_event_sub_t sub, const char *json, size_t json_len);
/* Decodes an event text; accepts the publisher's JSON and older member names
 * and values. 0, or -22 for a null argument or text that is not JSON. */
ZARNIK_EXPORT int vnet_event_json_decode(const char *json, struct vnet_event *out_ev);

ZARNIK_END_DECLS

#endif
