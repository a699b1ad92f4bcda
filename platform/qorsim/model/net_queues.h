// The card's registry of an SF's network queues of one kind (model/net_sq.h,
// model/net_rq.h), by number, with a lock of its own (a leaf).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qorsim {

template <typename Q>
class NetQueues {
public:
	void add(uint32_t num, const std::shared_ptr<Q> &q)
	{
		std::lock_guard<std::mutex> lk(mu_);
		qs_[num] = q;
	}
	void remove(uint32_t num)
	{
		std::lock_guard<std::mutex> lk(mu_);
		qs_.erase(num);
	}
	std::shared_ptr<Q> find(uint32_t num)
	{
		std::lock_guard<std::mutex> lk(mu_);
		auto it = qs_.find(num);
		return it == qs_.end() ? nullptr : it->second;
	}

private:
	std::mutex mu_;
	std::map<uint32_t, std::shared_ptr<Q>> qs_;
};

} // namespace qorsim
