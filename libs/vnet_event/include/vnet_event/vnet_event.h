/*
 * Device events: the event record, its JSON body and the process's publisher.
 *
 * Producers fill a struct vnet_event (zarnik_event_fill_common, then the type
 * and the states) and call vnet_event_publish, which copies it into a bounded
 * ring and returns at once. One publisher thread builds the subject
 * "<prefix>.<pf>.<vf>.<kind>" and the JSON body and sends them to the NATS
 * broker. A slow or missing broker never blocks a producer: losses show in
 * the statistics and in rate-limited warnings.
 */
#ifndef VNET_EVENT_H
#define VNET_EVENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

struct zarnik_device;

#define VNET_EVENT_SCHEMA_VERSION 1
#define VNET_EVENT_VUID_LEN 64
#define VNET_EVENT_RESERVED_STR_LEN 64
#define VNET_EVENT_BROKER_URL_LEN 256
#define VNET_EVENT_SUBJECT_PREFIX_LEN 64
/* Longest subject, without its NUL. */
#define VNET_EVENT_SUBJECT_MAX 255

enum vnet_event_type {
	VNET_EVENT_VF_CREATED = 1,
	VNET_EVENT_VF_DESTROYED = 2,
	VNET_EVENT_VF_SUSPENDED = 3,
	VNET_EVENT_VF_RESUMED = 4,
	VNET_EVENT_VF_DRIVER_STATE_CHANGED = 5,
	VNET_EVENT_VF_LM_STATE_CHANGED = 6,
};

enum vnet_lm_state {
	VNET_LM_STATE_NONE = 0,
	VNET_LM_STATE_SUSPENDED = 1,
	VNET_LM_STATE_RUNNING = 2,
};

enum vnet_driver_state {
	VNET_DRIVER_STATE_UNKNOWN = 0,
	VNET_DRIVER_STATE_RESET = 1,
	VNET_DRIVER_STATE_DRIVER_OK = 2,
	VNET_DRIVER_STATE_FAILED = 3,
	VNET_DRIVER_STATE_ACKNOWLEDGE = 4,
	VNET_DRIVER_STATE_DRIVER = 5,
	VNET_DRIVER_STATE_FEATURES_OK = 6,
	VNET_DRIVER_STATE_DEVICE_NEEDS_RESET = 7,
};

/* One event, as producers fill it and as the ring stores it. */
struct vnet_event {
	uint32_t schema_version;          /* VNET_EVENT_SCHEMA_VERSION */
	uint32_t type;                    /* enum vnet_event_type */
	uint64_t timestamp_ns;            /* monotonic clock when filled */
	char vuid[VNET_EVENT_VUID_LEN];
	uint16_t pf_index;
	uint16_t vf_index;                /* 0 for a PF */
	uint32_t lm_state;                /* enum vnet_lm_state */
	uint32_t driver_state;            /* enum vnet_driver_state */
	uint32_t reserved_u32[4];
	char reserved_str[VNET_EVENT_RESERVED_STR_LEN];
};

/* The publisher's settings; zero values take the defaults. */
struct vnet_event_cfg {
	bool enabled;
	char broker_url[VNET_EVENT_BROKER_URL_LEN];
	char subject_prefix[VNET_EVENT_SUBJECT_PREFIX_LEN];
	uint32_t connect_timeout_ms;      /* 0 = 2000 */
	uint32_t reconnect_backoff_ms;    /* 0 = 1000 */
	uint32_t max_queue_depth;         /* 0 = 4096 */
	uint32_t log_level;               /* non-zero: the publisher's debug lines */
};

struct vnet_event_publisher_stats {
	bool enabled;
	uint64_t enqueued;
	uint64_t dropped_queue_full;
	uint64_t json_encode_fail;
	uint64_t transport_publish_fail;
	uint64_t reconnect_attempts;
	int last_error;
};

/* The monotonic clock in nanoseconds, 0 when it cannot be read. */
ZARNIK_EXPORT uint64_t zarnik_event_timestamp_ns_get(void);
/* Zeroes `ev` and fills the schema version, the timestamp and, with a
 * device, its VUID and indexes. The caller sets the type and the states. */
ZARNIK_EXPORT void zarnik_event_fill_common(struct vnet_event *ev, const struct zarnik_device *dev);

/* The process's publisher. create: 0, -22, -12 or the negated thread error;
 * a second create while one exists returns 0 and changes nothing. */
ZARNIK_EXPORT int vnet_event_create(const struct vnet_event_cfg *cfg);
ZARNIK_EXPORT void vnet_event_destroy(void);
/* Copies the event and returns at once: 0, or -22 for no event. Safe before
 * vnet_event_create and from any thread. */
ZARNIK_EXPORT int vnet_event_publish(const struct vnet_event *ev);
/* The effective settings (defaults applied). The broker URL comes back with
 * its credentials replaced by "***", so it is safe to show. -22, -2 or 0. */
ZARNIK_EXPORT int vnet_event_publisher_config_get(struct vnet_event_cfg *out_cfg);
ZARNIK_EXPORT int vnet_event_publisher_stats_get(struct vnet_event_publisher_stats *out_stats);
ZARNIK_EXPORT int vnet_event_publisher_log_level_set(uint32_t log_level);

/* The JSON body of an event in a new text that the caller frees with free().
 * 0, -22 for a null argument, -12 when memory runs out. */
ZARNIK_EXPORT int vnet_event_json_encode(const struct vnet_event *ev, char **out_json,
					 size_t *out_json_len);

/* The driver state named by `name` (exact match); 0 for null, "UNKNOWN" and
 * any other text. */
ZARNIK_EXPORT uint32_t vnet_driver_state_from_str(const char *name);

/* Writes `url` into `out` (`out_len` bytes with the NUL, cut to fit) with
 * the user, password or token in front of every "@" replaced by "***"
 * (a URL with "alice:pw@host:4222" after its scheme shows "***@host:4222").
 * Returns `out`. */
ZARNIK_EXPORT char *vnet_event_url_redact(const char *url, char *out, size_t out_len);

ZARNIK_END_DECLS

#endif
