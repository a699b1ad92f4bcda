// Order of the library's load-time constructors within a deliverable: the
// migration-channel registration first, then the settings in table order.
// A deliverable's own start-up constructor runs before them when it takes a
// priority below PLIX_CTOR_PRIO_CHANNEL.
#pragma once

#define PLIX_CTOR_PRIO_CHANNEL 205
#define PLIX_CTOR_PRIO_SETTINGS 210
