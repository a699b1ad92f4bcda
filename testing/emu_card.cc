/*
 * Runs a simulated card with at most one emulation context open on its manager device, and
 * shortens a process-wide library pause from construction until destruction.
 */
#include "zarnik_test/emu_card.h"

#include <cerrno>
#include <cstring>

namespace zarnik_test {

EmuCard::EmuCard(std::string config, bool open_manager)
	: SimCard(std::move(config)), open_manager_(open_manager), saved_timing_(plix_timing_in_force)
{
	plix_timing_in_force.vf_rescan_pause_us = 1000;
}

EmuCard::~EmuCard()
{
	// The context has to close here, while the card still exists: the SimCard base is destroyed
	// only after this body.
	close_manager();
	plix_timing_in_force = saved_timing_;
}

bool EmuCard::start()
{
	if (!SimCard::start())
		return false;
	if (!open_manager_)
		return true;
	if (!open_manager()) {
		error_ = std::string("plix_open: ") + strerror(errno);
		return false;
	}
	return true;
}

plix_context *EmuCard::open_manager()
{
	// Reopening closes the previous context first, so pointers obtained earlier become invalid
	// even if the new open fails.
	close_manager();
	ibv_device *dev = device(kManagerDevice);
	if (!dev) {
		errno = ENODEV;
		return nullptr;
	}
	sctx_ = plix_open(dev);
	return sctx_;
}

void EmuCard::close_manager()
{
	if (sctx_)
		plix_close(sctx_);
	sctx_ = nullptr;
}

} // namespace zarnik_test
