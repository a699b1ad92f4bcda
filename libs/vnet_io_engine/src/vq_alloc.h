// The queue lifecycle's allocations (vq_alloc.cc).
#pragma once

#include <cstddef>

extern "C" void *zarnik_vq_calloc(size_t n, size_t size);
