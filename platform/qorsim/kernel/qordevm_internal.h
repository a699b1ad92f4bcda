// Shared by the family's request handlers.
#pragma once

#include <string>
#include <vector>

#include "kernel/genl.h"
#include "kernel/qordevm_family.h"
#include "model/card.h"

namespace qorsim::qordevm {

// One request of the family, decoded: its header, attributes (the last of
// each type wins) and what the answer needs.
struct Request {
	const uint8_t *msg = nullptr;
	size_t len = 0;
	genl::NlHdr hdr{};
	uint8_t cmd = 0;
	uint32_t portid = 0;
	std::vector<genl::Attr> attrs;

	const genl::Attr *find(uint16_t type) const;
	bool dump() const { return (hdr.flags & genl::kFDump) == genl::kFDump; }
};

// What a request produced: an error with its extended ACK, or data messages
// (and, for a dump, the dump's parts).
struct Answer {
	int err = 0;
	genl::ExtAck ext;
	std::vector<std::vector<uint8_t>> msgs;
	bool dump = false;

	Answer &fail(int e, std::string text, const genl::Attr *at = nullptr)
	{
		err = e;
		ext.msg = std::move(text);
		if (at)
			ext.offs = uint32_t(at->off);
		return *this;
	}
};

// The instances, made from the configuration on first use.
Devlink &devlink(Card &card);
// The request's instance (bus and device attributes); null with the answer failed.
DevlinkInstance *instance_of(Card &card, const Request &rq, Answer &a);

// Commands.
void port_get(Card &card, const Request &rq, Answer &a);
void port_set(Card &card, const Request &rq, Answer &a);
void port_new(Card &card, const Request &rq, Answer &a);
void port_del(Card &card, const Request &rq, Answer &a);
void param_get(Card &card, const Request &rq, Answer &a);
void param_set(Card &card, const Request &rq, Answer &a);

// A new SF port's representor name and a free port index (0: none left).
std::string sf_netdev_name(const DevlinkInstance &in, uint32_t sfnum);
uint32_t sf_port_index(const DevlinkInstance &in);

// The driver parameters of a PCI function.
std::map<std::string, DevlinkParam> pci_params();

} // namespace qorsim::qordevm
