// The named fields of the capability pages that the configuration may set and
// that QUERY_HCA_CAP returns (bit offsets within the 4096-byte page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/card.h"
#include "qorsim/bits.h"

namespace qorsim {

struct CapField {
	const char *name;
	uint32_t offset;
	uint32_t width;
	uint64_t def; // the card's default value
};

struct CapPageDesc {
	uint16_t page;
	const char *name; // key in the configuration's "capabilities" object
	std::vector<CapField> fields;
};

const std::vector<CapPageDesc> &cap_pages();
const CapPageDesc *cap_page_by_name(const std::string &name);
const CapField *cap_field(const CapPageDesc &page, const std::string &name);
// Reads a named field of a page (for the daemon's own checks).
uint64_t cap_get(const CapBytes &page, uint16_t page_type, const char *field);

} // namespace qorsim
