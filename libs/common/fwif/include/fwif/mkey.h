// CREATE_MKEY and DESTROY_MKEY. The key context starts at input bit 128;
// offsets below are within the input. The key index comes back in the
// answer's NUMBER field and names the key in DESTROY_MKEY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fwif/layout.h"

namespace fwif::mkey {

constexpr size_t CREATE_IN_LEN = 272;
constexpr size_t CREATE_OUT_LEN = 16;
constexpr size_t DESTROY_IN_LEN = 16;
constexpr size_t KLM_LEN = 16;
constexpr Field INDEX = out::NUMBER;       // creation answer
constexpr Field DESTROY_INDEX{72, 24};     // DESTROY_MKEY input

// Access modes (access_mode_4_2 << 2 | access_mode_1_0).
constexpr unsigned ACCESS_MODE_KLM = 2;
constexpr unsigned ACCESS_MODE_KSM = 3; // KLM entries of a fixed size
constexpr unsigned ACCESS_MODE_CROSSING = 6;

constexpr Field FREE{129, 1};
constexpr Field ACCESS_MODE_4_2{131, 3};
constexpr Field RELAXED_ORDERING_WRITE{141, 1};
constexpr Field UMR_EN{144, 1};
constexpr Field A{145, 1};
constexpr Field RW{146, 1};
constexpr Field RR{147, 1};
constexpr Field LW{148, 1};
constexpr Field LR{149, 1};
constexpr Field ACCESS_RIGHTS{145, 5}; // a, rw, rr, lw, lr together
constexpr Field ACCESS_MODE_1_0{150, 2};
constexpr Field QPN{160, 24};
constexpr Field MKEY_7_0{184, 8};
constexpr Field LENGTH64{224, 1};
constexpr Field BSF_EN{225, 1};
constexpr Field PD{232, 24};
constexpr Field START_ADDR{256, 64};
constexpr Field LEN{320, 64};
constexpr Field BSF_OCTWORD_SIZE{384, 32};
constexpr Field CROSSING_TARGET_VHCA_ID{512, 16};
constexpr Field TRANSLATIONS_OCTWORD_SIZE_CROSSING_TARGET_MKEY{544, 32};
constexpr Field RELAXED_ORDERING_READ{601, 1};
constexpr Field LOG_PAGE_SIZE{603, 5};
constexpr Field CRYPTO_EN{611, 2};
constexpr Field TRANSLATIONS_OCTWORD_ACTUAL_SIZE{768, 32};
static_assert(TRANSLATIONS_OCTWORD_ACTUAL_SIZE.bytes() <= CREATE_IN_LEN);

// One KLM entry of an indirect key; the entries follow the input.
namespace klm {
constexpr Field BYTE_COUNT{0, 32};
constexpr Field MKEY{32, 32};
constexpr Field ADDRESS{64, 64};
} // namespace klm

} // namespace fwif::mkey
