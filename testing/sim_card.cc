/*
 * Runs a simulated card for a test and gives access to its verbs devices and host controls. start
 * brings up the daemon, then the host handle, then the device list; the lookups and fault
 * injection work on what it stored. A failed step leaves its reason in error_, and whatever
 * earlier steps opened stays for the destructor to release.
 */
#include "zarnik_test/sim_card.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

namespace zarnik_test {

SimCard::SimCard(std::string config) : daemon_(std::move(config)) {}

SimCard::~SimCard()
{
	// daemon_ is a member, so it is destroyed only after both handles are released here.
	if (list_)
		ibv_free_device_list(list_);
	if (host_)
		qorsim_host_close(host_);
}

bool SimCard::start()
{
	if (!daemon_.start()) {
		error_ = "qorsimd: " + daemon_.error();
		return false;
	}
	host_ = qorsim_host_open(nullptr);
	if (!host_) {
		error_ = std::string("qorsim_host_open: ") + strerror(errno);
		return false;
	}
	list_ = ibv_get_device_list(&num_devices_);
	if (!list_) {
		error_ = std::string("ibv_get_device_list: ") + strerror(errno);
		return false;
	}
	return true;
}

int SimCard::stop()
{
	return daemon_.stop();
}

// The returned pointer belongs to list_ and must not be used once the destructor has freed the
// list.
ibv_device *SimCard::device(const char *name) const
{
	for (int i = 0; list_ && i < num_devices_; i++)
		if (strcmp(ibv_get_device_name(list_[i]), name) == 0)
			return list_[i];
	return nullptr;
}

ibv_context *SimCard::open_devx(const char *name) const
{
	ibv_device *dev = device(name);
	if (!dev) {
		errno = ENODEV;
		return nullptr;
	}
	qor5dv_context_attr attr = {};
	attr.flags = QOR5DV_CONTEXT_FLAGS_DEVX;
	return qor5dv_open_device(dev, &attr);
}

std::vector<qorsim_host_function> SimCard::functions() const
{
	std::vector<qorsim_host_function> fns(1024);
	size_t count = 0;
	if (qorsim_host_list_functions(host_, fns.data(), fns.size(), &count) != 0)
		return {};
	// Trims the 1024 slots to the number reported, and never grows past the buffer if count is
	// larger.
	fns.resize(std::min(count, fns.size()));
	return fns;
}

// A failed listing gives an empty vector, so it also ends in nullopt.
std::optional<qorsim_host_function> SimCard::function(uint16_t vhca_id) const
{
	for (const auto &f : functions())
		if (f.vhca_id == vhca_id)
			return f;
	return std::nullopt;
}

bool SimCard::inject_fault(std::optional<uint16_t> opcode, uint8_t status, uint32_t syndrome, uint32_t count,
			   std::optional<uint16_t> op_mod, int err, uint32_t skip) const
{
	qorsim_host_fault f = {};
	f.skip = skip;
	// An absent opcode sends flag false and value 0, while an explicit opcode 0 sends flag true;
	// op_mod works the same way.
	f.match_opcode = opcode.has_value();
	f.opcode = opcode.value_or(0);
	f.match_obj_type = op_mod.has_value();
	f.obj_type = op_mod.value_or(0);
	f.status = status;
	f.syndrome = syndrome;
	f.err = err;
	f.count = count;
	return qorsim_host_inject_fault(host_, &f) == 0;
}

} // namespace zarnik_test
