#include "zarnik/zarnik_utils.h"

/* Bit 0 of the virtio device status first. */
extern "C" const char *const status_names[8] = {
	"ACK", "DRIVER", "DRIVER_OK", "FEATURES_OK",
	"UNKNOWN_BIT_4", "UNKNOWN_BIT_5", "DEV_NEEDS_RST", "FAILED",
};
