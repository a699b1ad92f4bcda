/*
 * The recovery records' steps in a device's set-up, open, start, stop and
 * reset, and at the threads' start. The records layer sits above the core:
 * it registers this table when loaded, and the core calls through it; with
 * none registered every step does nothing (a device is never recovering).
 */
#ifndef ZARNIK_CORE_REC_HOOKS_H
#define ZARNIK_CORE_REC_HOOKS_H

#include <stdbool.h>
#include <stdint.h>

#include <zarnik/zarnik_export.h>
#include <zarnik/zarnik_types.h>

ZARNIK_BEGIN_DECLS

struct zarnik_rec_hooks {
	/* Set-up: the record opened or created and checked against the
	 * configuration; a recovering device's SF number (reserved) in
	 * `*sf_num`, 0 for a new device. 0 or the set-up's error. */
	int (*setup)(struct zarnik_device *dev, uint32_t *sf_num);
	/* A set-up or open that failed: the record goes with the device. */
	void (*setup_failed)(struct zarnik_device *dev);
	/* Open, before the emulated device: the recorded device type and
	 * adaptive moderation. */
	void (*open_begin)(struct zarnik_device *dev);
	/* Open, the emulated device opened, before the default configuration:
	 * the live-migration state, the runtime keys dropped after a driver
	 * reset, the MAC. */
	void (*open_restore)(struct zarnik_device *dev);
	/* Open succeeded: a new device's identity written. */
	void (*open_done)(struct zarnik_device *dev);
	/* Start, data path and drop counters built: the counters' settings
	 * (warnings only). */
	void (*start_counters)(struct zarnik_device *dev);
	/* Start, queues ready: the hot-plug mode and, with a control queue, the
	 * receive state; 0 or the error that fails the start. */
	int (*start_restore)(struct zarnik_device *dev, bool ctrl_vq);
	/* The driver reset the device: the runtime keys go. */
	void (*cleanup)(struct zarnik_device *dev);
	/* The controller threads start: the drop-counter polling settings. */
	int (*dc_mode_recover)(struct zarnik_context *ctx);
	bool (*is_recovering)(const struct zarnik_device *dev);
	/* The device is down and its record stays for the next start: the
	 * record file closed. */
	void (*close)(struct zarnik_device *dev);
	/* The device is gone for good: the record closed and deleted. */
	void (*remove)(struct zarnik_device *dev);
};

/* Registers the table (null: none); called once when the layer loads. */
ZARNIK_EXPORT void zarnik_rec_hooks_register(const struct zarnik_rec_hooks *hooks);
/* The registered table, or a table of no-ops; never null. */
const struct zarnik_rec_hooks *zarnik_rec_hooks_get(void);

ZARNIK_END_DECLS

#endif
