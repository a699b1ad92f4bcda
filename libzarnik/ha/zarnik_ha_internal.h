// Pieces shared by the HA client's sources; not part of the interface.
#pragma once

struct zarnik_ha_dev_info;

namespace zarnik::ha {

/* Closes a descriptor that is not -1. */
void fd_close(int fd);
/* Waits until no teardown item can still use the imported context. */
void takeover_quiesce();
/* Closes a retrieved record's SF descriptor and frees the record. */
void dev_info_free(struct zarnik_ha_dev_info *info);

} // namespace zarnik::ha
