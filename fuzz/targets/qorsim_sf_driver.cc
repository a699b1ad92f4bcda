// The simulator's auxiliary-bus driver files: the input is what processes
// wrote to a bind or unbind file (several writes may run together in the
// FIFO), split into device names and applied to a card with one SF device.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kernel/qordevm_internal.h"
#include "kernel/sf_sysfs.h"
#include "model/card.h"

namespace {
qorsim::Card *card;
const std::string kPrefix = "qor5_core.sf.";
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	qorsim::Config cfg;
	std::string err;
	if (!qorsim::parse_config(R"({"devices": [{"name": "qor5_0", "pci": "0000:03:00.0"}]})", cfg, err))
		abort();
	card = new qorsim::Card(std::move(cfg));
	qorsim::DevlinkInstance &in = qorsim::qordevm::devlink(*card).instances.front();
	qorsim::DevlinkPort port;
	port.index = 0x18000;
	port.flavour = 7;
	port.sfnum = 1000;
	qorsim::sf_port_activated(*card, in, port);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const auto names = qorsim::sf_driver_write_names(reinterpret_cast<const char *>(data), size);
	for (const auto &n : names) {
		/* Every name is a device name: the prefix and a decimal id. */
		if (n.compare(0, kPrefix.size(), kPrefix) || n.size() == kPrefix.size() || n.size() > kPrefix.size() + 10 ||
		    n.find_first_not_of("0123456789", kPrefix.size()) != std::string::npos)
			abort();
		static const qorsim::SfDriverFile files[] = {qorsim::SfDriverFile::CfgUnbind, qorsim::SfDriverFile::CoreBind,
							     qorsim::SfDriverFile::CoreUnbind, qorsim::SfDriverFile::CfgBind};
		std::lock_guard<std::mutex> lk(card->mu);
		qorsim::sf_driver_write(*card, files[n.size() % 4], n);
	}
	return 0;
}
