#!/bin/sh
# A host driver's loop on a descriptor-tunnel queue, a million descriptors:
# the driver keeps its ring full with plain stores into the function's
# memory, kicks through its doorbell page, reaps the used ring and sleeps on
# the vector's MSI-X eventfd; the endpoint completes each chain on a thread
# of its own. Prints descriptors/s, the driver's wake-ups and interrupts, and
# the calls to the card during the loop (0). The same loop runs in the test
# run with a few thousand descriptors. Needs root (the test's sandbox).
#
#   bench/tunnel_loop.sh [test binary] [descriptors]
set -eu
BIN=${1:-build/libemu/tests/plix_vq_sandbox_tests}
PLIX_TUNNEL_DESCRIPTORS=${2:-1000000} PLIX_DMA_Q_OPMODE=1 "$BIN" \
	--gtest_filter=TunnelQueue.HostDriverLoopPostsAndReapsWithoutACallPerDescriptor 2>&1 |
	grep -E 'descriptors/s|FAILED|Failure' || true
