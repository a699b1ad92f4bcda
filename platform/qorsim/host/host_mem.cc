#include "host/host_mem.h"

#include <cerrno>
#include <cstring>

namespace qorsim {

namespace {

constexpr uint64_t kHostPage = 4096;

bool header(const std::vector<uint8_t> &payload, HostMemReq &req)
{
	if (payload.size() < sizeof(req))
		return false;
	memcpy(&req, payload.data(), sizeof(req));
	return true;
}

// Whether the function exists (Card::mu taken for the look-up only).
bool function_exists(Card &card, uint16_t vhca_id)
{
	std::lock_guard<std::mutex> lk(card.mu);
	return card.find_function(vhca_id) != nullptr;
}

int mem_alloc(Card &card, const HostMemReq &req, std::vector<uint8_t> &reply)
{
	/* Card::mu keeps the function from going while its memory grows. */
	std::lock_guard<std::mutex> card_lk(card.mu);
	if (!card.find_function(req.vhca_id))
		return -ENODEV;
	if (!req.len || req.len > kMaxHostMemory)
		return -EINVAL;
	std::unique_lock<std::shared_mutex> lk(card.memory.lock());
	HostMemory &hm = card.memory.host_memory(req.vhca_id);
	const uint64_t len = (req.len + kHostPage - 1) & ~(kHostPage - 1);
	if (len > kMaxHostMemory - hm.total)
		return -ENOMEM;
	const uint64_t addr = hm.next;
	hm.add_region(addr, len);
	hm.total += len;
	hm.next = addr + len + kHostPage; /* an unmapped page between regions */
	append(reply, HostMemReply{addr});
	return 0;
}

int mem_free(Card &card, const HostMemReq &req)
{
	std::lock_guard<std::mutex> card_lk(card.mu);
	if (!card.find_function(req.vhca_id))
		return -ENODEV;
	std::unique_lock<std::shared_mutex> lk(card.memory.lock());
	HostMemory *hm = card.memory.find_host_memory(req.vhca_id);
	if (!hm)
		return -EINVAL;
	auto it = hm->regions.find(req.addr);
	if (it == hm->regions.end())
		return -EINVAL;
	hm->total -= it->second->size();
	hm->regions.erase(it);
	return 0;
}

// The region holding [addr, addr + len) of a function's host memory (looked
// up under Memory's lock; the bytes are copied after it is released).
HostRegion find_region(Card &card, const HostMemReq &req, uint64_t &off)
{
	std::shared_lock<std::shared_mutex> lk(card.memory.lock());
	const HostMemory *hm = card.memory.find_host_memory(req.vhca_id);
	return hm ? hm->region_at(req.addr, req.len, off) : nullptr;
}

int mem_read(Card &card, const HostMemReq &req, std::vector<uint8_t> &reply)
{
	if (!function_exists(card, req.vhca_id))
		return -ENODEV;
	if (req.len > kMaxHostIo)
		return -EINVAL;
	uint64_t off = 0;
	HostRegion r = find_region(card, req, off);
	if (!r)
		return -EFAULT;
	reply.resize(req.len);
	shared_copy(reply.data(), r->data() + off, req.len);
	return 0;
}

int mem_write(Card &card, const HostMemReq &req, const std::vector<uint8_t> &payload)
{
	if (!function_exists(card, req.vhca_id))
		return -ENODEV;
	if (req.len > kMaxHostIo || payload.size() - sizeof(req) != req.len)
		return -EINVAL;
	uint64_t off = 0;
	HostRegion r = find_region(card, req, off);
	if (!r)
		return -EFAULT;
	if (req.len)
		shared_copy(r->data() + off, payload.data() + sizeof(req), req.len);
	return 0;
}

int dma(Card &card, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)
{
	HostDmaReq req;
	if (payload.size() < sizeof(req))
		return -EINVAL;
	memcpy(&req, payload.data(), sizeof(req));
	if (req.op > kDmaRemoteWrite || req.len > kMaxHostIo)
		return -EINVAL;
	static const DmaOp ops[] = {DmaOp::LocalRead, DmaOp::LocalWrite, DmaOp::RemoteRead, DmaOp::RemoteWrite};
	const DmaOp op = ops[req.op];
	const bool write = op == DmaOp::LocalWrite || op == DmaOp::RemoteWrite;
	if (write) {
		if (payload.size() - sizeof(req) != req.len)
			return -EINVAL;
		return card.memory.dma_write(req.vhca_id, req.mkey, req.addr, payload.data() + sizeof(req),
					     size_t(req.len), op, req.pdn);
	}
	if (payload.size() != sizeof(req))
		return -EINVAL;
	reply.assign(size_t(req.len), 0);
	int ret = card.memory.dma_read(req.vhca_id, req.mkey, req.addr, reply.data(), size_t(req.len), op, req.pdn);
	if (ret)
		reply.clear();
	return ret;
}

} // namespace

int host_memory_request(Card &card, Msg type, const std::vector<uint8_t> &payload, std::vector<uint8_t> &reply)
{
	if (type == Msg::HostDma)
		return dma(card, payload, reply);
	HostMemReq req;
	if (!header(payload, req))
		return -EINVAL;
	switch (type) {
	case Msg::HostMemAlloc:
		return payload.size() == sizeof(req) ? mem_alloc(card, req, reply) : -EINVAL;
	case Msg::HostMemFree:
		return payload.size() == sizeof(req) ? mem_free(card, req) : -EINVAL;
	case Msg::HostMemRead:
		return payload.size() == sizeof(req) ? mem_read(card, req, reply) : -EINVAL;
	case Msg::HostMemWrite:
		return mem_write(card, req, payload);
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace qorsim
