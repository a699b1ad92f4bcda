// The host facet: the server the card sits in, as its PCI core and virtio
// drivers act on the emulated functions. Each call returns 0 or -errno, as the
// host's own interfaces would report it.
#pragma once

#include "model/card.h"

namespace qorsim {

// Powers a hot-plug slot's function on (the host enumerates it and gives it
// the slot's bus address unless it has one) or off.
int host_set_power(Card &card, uint16_t vhca_id, bool on);
// Writes NumVFs of a PF, as "sriov_numvfs" does: -ERANGE above TotalVFs,
// -EBUSY when changing a non-zero count to another non-zero count, -ENODEV
// for a function that is not a powered-on PF.
int host_set_num_vfs(Card &card, uint16_t pf_vhca_id, uint16_t num_vfs);
// Gives a PF its bus address (enumeration finished late).
int host_set_bdf(Card &card, uint16_t vhca_id, uint16_t bdf);

} // namespace qorsim
