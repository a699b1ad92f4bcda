// The frames that left a device's wire (model/wire_port.h).
#include "model/wire_port.h"

#include <cstring>

namespace qorsim {

void WirePort::send(const uint8_t *frame, size_t len)
{
	sent_.fetch_add(1, std::memory_order_relaxed);
	// Tested before locking, so a port that keeps nothing never takes the mutex here. A send
	// racing with set_keep is still held to the limits below, under the lock.
	if (!keeping_.load(std::memory_order_relaxed)) {
		lost_.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	std::lock_guard<std::mutex> g(mu_);
	// At either limit the new frame is dropped and the older ones stay.
	if (kept_.size() >= keep_ || kept_bytes_ + len > kKeepBytes) {
		lost_.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	kept_.emplace_back(frame, frame + len);
	kept_bytes_ += len;
}

uint32_t WirePort::take(std::vector<uint8_t> &out, size_t max_bytes)
{
	std::lock_guard<std::mutex> g(mu_);
	uint32_t n = 0;
	while (!kept_.empty()) {
		const std::vector<uint8_t> &f = kept_.front();
		// max_bytes bounds all of `out`, including what it held on entry. A 60-byte frame needs 64
		// bytes with its length prefix; one that does not fit stays queued.
		if (out.size() + 4 + f.size() > max_bytes)
			break;
		const uint32_t len = uint32_t(f.size());
		const size_t at = out.size();
		out.resize(at + 4 + f.size());
		memcpy(out.data() + at, &len, 4);
		memcpy(out.data() + at + 4, f.data(), f.size());
		kept_bytes_ -= f.size();
		kept_.pop_front();
		n++;
	}
	return n;
}

void WirePort::set_keep(uint32_t frames)
{
	std::lock_guard<std::mutex> g(mu_);
	keep_ = frames;
	keeping_.store(frames != 0, std::memory_order_relaxed);
	// Lowering the limit drops the newest frames first and counts them as lost.
	while (kept_.size() > keep_) {
		kept_bytes_ -= kept_.back().size();
		kept_.pop_back();
		lost_.fetch_add(1, std::memory_order_relaxed);
	}
}

std::shared_ptr<WirePort> Wires::get(const std::string &device)
{
	std::lock_guard<std::mutex> g(mu_);
	std::shared_ptr<WirePort> &p = ports_[device];
	if (!p)
		p = std::make_shared<WirePort>();
	return p;
}

} // namespace qorsim
