// What leaves the card on a device's wire: frames the hardware virtio queues
// send through a TIS of that device. The wire keeps the frames that left, up
// to a limit, for the host to read in order (qorsim_host_wire_read); frames
// beyond the limit are counted as lost to the capture, never kept. Each
// device's wire has a lock of its own (a leaf), so that engines send without
// any other lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorsim {

class WirePort {
public:
	// The frames kept at most by default, and their bytes.
	static constexpr uint32_t kDefaultKeep = 65536;
	static constexpr size_t kKeepBytes = 256ull << 20;

	void send(const uint8_t *frame, size_t len);
	// Takes kept frames, oldest first, as records {le32 length, bytes} while
	// they fit in `max_bytes`; the count taken.
	uint32_t take(std::vector<uint8_t> &out, size_t max_bytes);
	// Frames kept from now on at most (0: only counted).
	void set_keep(uint32_t frames);
	uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
	uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

private:
	std::mutex mu_;
	std::deque<std::vector<uint8_t>> kept_;
	size_t kept_bytes_ = 0;
	uint32_t keep_ = kDefaultKeep;
	std::atomic<bool> keeping_{true};
	std::atomic<uint64_t> sent_{0}, lost_{0};
};

// The wires of the card's devices by device name, made when first named.
class Wires {
public:
	std::shared_ptr<WirePort> get(const std::string &device);

private:
	std::mutex mu_;
	std::map<std::string, std::shared_ptr<WirePort>> ports_;
};

} // namespace qorsim
