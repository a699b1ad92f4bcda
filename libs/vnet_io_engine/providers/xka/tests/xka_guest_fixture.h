// A guest's split ring for the provider's data queues on the simulated card:
// its memory is a shared memory file registered twice, as the emulation
// crossing key (all of it) and as the SF's key (all but its last 64 KiB);
// the fixture makes one data queue on it and reads what the device did.
// One inclusion per test executable (it includes xka_vq_fixture.h).
#pragma once

#include <qor5/qor5dv.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vnet_devx_cmds/vnet_devx_cmds.h"
#include "xka_vq_fixture.h"

namespace {

constexpr size_t kGuestBytes = 4u << 20;
constexpr uint64_t kDescOff = 0, kAvailOff = 0x4000, kUsedOff = 0x8000, kBufOff = 0x10000, kBufSize = 0x1000;
// The SF's key reaches the guest's memory up to here, the emulation key all of it.
constexpr uint64_t kSfUnreached = kGuestBytes - 0x10000;
constexpr uint8_t kHdrLen = 12; // VERSION_1
constexpr uint16_t kDescNext = 1;

// One's-complement sum over big-endian 16-bit words.
uint32_t sum16(uint32_t s, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += uint32_t(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += uint32_t(p[n - 1] << 8);
	return s;
}

uint16_t fold(uint32_t s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return uint16_t(~s);
}

// An Ethernet/IPv4/UDP frame of `len` bytes (at least 42) with a payload
// pattern of `seed`, its checksums correct.
[[maybe_unused]] std::vector<uint8_t> udp_frame(size_t len, uint8_t seed)
{
	std::vector<uint8_t> f(len, 0);
	const uint8_t head[] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
	memcpy(f.data(), head, sizeof(head));
	uint8_t *ip = f.data() + 14;
	const uint16_t tot = uint16_t(len - 14), ulen = uint16_t(len - 34);
	ip[0] = 0x45;
	ip[2] = uint8_t(tot >> 8);
	ip[3] = uint8_t(tot);
	ip[8] = 64;
	ip[9] = 17;
	const uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
	memcpy(ip + 12, addrs, sizeof(addrs));
	const uint16_t ipc = fold(sum16(0, ip, 20));
	ip[10] = uint8_t(ipc >> 8);
	ip[11] = uint8_t(ipc);
	uint8_t *udp = ip + 20;
	udp[0] = 0x30;
	udp[1] = 0x39;
	udp[2] = 0x10;
	udp[3] = 0x92;
	udp[4] = uint8_t(ulen >> 8);
	udp[5] = uint8_t(ulen);
	for (size_t i = 42; i < len; i++)
		f[i] = uint8_t(seed + i * 13);
	uint32_t s = sum16(0, ip + 12, 8) + 17 + ulen;
	uint16_t uc = fold(sum16(s, udp, ulen));
	if (!uc)
		uc = 0xffff;
	udp[6] = uint8_t(uc >> 8);
	udp[7] = uint8_t(uc);
	return f;
}

// The guest's side of one split transmit ring, in a shared memory file.
class Guest {
public:
	Guest()
	{
		fd_ = memfd_create("xka-guest", 0);
		if (fd_ >= 0 && ftruncate(fd_, kGuestBytes) == 0)
			mem_ = static_cast<uint8_t *>(mmap(nullptr, kGuestBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
		if (mem_ == MAP_FAILED)
			mem_ = nullptr;
	}
	~Guest()
	{
		if (mem_)
			munmap(mem_, kGuestBytes);
		if (fd_ >= 0)
			close(fd_);
	}
	Guest(const Guest &) = delete;
	Guest &operator=(const Guest &) = delete;

	uint8_t *mem() { return mem_; }
	uint64_t addr(uint64_t off) const { return uint64_t(uintptr_t(mem_)) + off; }

	struct Desc {
		uint64_t addr;
		uint32_t len;
		uint16_t flags, next;
	};
	void desc(uint16_t i, Desc d) { memcpy(mem_ + kDescOff + 16u * i, &d, sizeof(d)); }
	Desc desc_at(uint16_t i) const
	{
		Desc d{};
		memcpy(&d, mem_ + kDescOff + 16u * i, sizeof(d));
		return d;
	}

	// Makes head `head` available (the index published separately).
	void offer(uint16_t head)
	{
		put16(kAvailOff + 4 + 2u * (avail_ % size_), head);
		avail_++;
	}
	void publish() { __atomic_store_n(reinterpret_cast<uint16_t *>(mem_ + kAvailOff + 2), avail_, __ATOMIC_RELEASE); }

	// A packet in `pieces` descriptors from descriptor `first` on: the
	// virtio-net header (flags, gso type and size) and the frame, cut at
	// the given lengths (the last piece takes the rest). Returns the head.
	uint16_t packet(uint16_t first, const std::vector<uint8_t> &frame, std::vector<uint32_t> cuts,
			uint8_t flags = 0, uint8_t gso = 0, uint16_t gso_size = 0)
	{
		std::vector<uint8_t> bytes(kHdrLen, 0);
		bytes[0] = flags;
		bytes[1] = gso;
		bytes[4] = uint8_t(gso_size);
		bytes[5] = uint8_t(gso_size >> 8);
		bytes.insert(bytes.end(), frame.begin(), frame.end());
		size_t at = 0;
		for (size_t i = 0; i <= cuts.size(); i++) {
			const size_t n = i < cuts.size() ? cuts[i] : bytes.size() - at;
			const uint16_t idx = uint16_t((first + i) % size_);
			const uint64_t buf = kBufOff + kBufSize * idx;
			memcpy(mem_ + buf, bytes.data() + at, n);
			const bool last = i == cuts.size();
			desc(idx, {addr(buf), uint32_t(n), uint16_t(last ? 0 : kDescNext), uint16_t(last ? 0 : (first + i + 1) % size_)});
			at += n;
		}
		return first;
	}

	uint16_t used_idx() const { return __atomic_load_n(reinterpret_cast<uint16_t *>(mem_ + kUsedOff + 2), __ATOMIC_ACQUIRE); }
	std::pair<uint32_t, uint32_t> used(uint16_t slot) const
	{
		uint32_t e[2];
		memcpy(e, mem_ + kUsedOff + 4 + 8u * (slot % size_), sizeof(e));
		return {e[0], e[1]};
	}

	uint16_t size_ = 256;

private:
	void put16(uint64_t off, uint16_t v) { memcpy(mem_ + off, &v, 2); }

	int fd_ = -1;
	uint8_t *mem_ = nullptr;
	uint16_t avail_ = 0;
};

// A data queue of the provider on the guest's ring, the queue's index and
// vector given by the test.
class XkaRingTest : public XkaVqTest {
protected:
	XkaRingTest(uint16_t queue, uint16_t vector) : queue_(queue), vector_(vector) { keys_on_sf_ = true; }

	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(XkaVqTest::SetUp());
		ASSERT_NE(guest_.mem(), nullptr);
		emu_mr_ = ibv_reg_mr(pd_, guest_.mem(), kGuestBytes, IBV_ACCESS_LOCAL_WRITE);
		sf_mr_ = ibv_reg_mr(sf_pd_, guest_.mem(), kSfUnreached, IBV_ACCESS_LOCAL_WRITE);
		ASSERT_NE(emu_mr_, nullptr);
		ASSERT_NE(sf_mr_, nullptr);
	}

	void TearDown() override
	{
		if (rule_)
			qor5dv_dr_rule_destroy(rule_);
		if (matcher_)
			qor5dv_dr_matcher_destroy(matcher_);
		if (table_)
			qor5dv_dr_table_destroy(table_);
		if (domain_)
			qor5dv_dr_domain_destroy(domain_);
		if (action_)
			qor5dv_dr_action_destroy(action_);
		for (qor5dv_devx_obj *o : {tir_, td_})
			if (o)
				qor5dv_devx_obj_destroy(o);
		if (vq_) {
			zarnik_prov_vq_attr a{};
			a.vattr.state = PLIX_VIRTQ_STATE_SUSPEND;
			EXPECT_EQ(q_->modify(vq_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &a), 0);
			q_->destroy(vq_);
		}
		if (emu_mr_)
			ibv_dereg_mr(emu_mr_);
		if (sf_mr_)
			ibv_dereg_mr(sf_mr_);
		XkaVqTest::TearDown();
	}

	// The queue of `size` entries on the guest's ring, ready (`vector`:
	// the queue's vector, kNoVector for none).
	void start_vq(uint16_t size, uint64_t features, uint16_t vector)
	{
		guest_.size_ = size;
		zarnik_prov_vq_init_attr a = qattr(queue_, features, size, vector);
		a.common.desc = guest_.addr(kDescOff);
		a.common.driver = guest_.addr(kAvailOff);
		a.common.device = guest_.addr(kUsedOff);
		a.emu_dev_xmkey = emu_mr_->lkey;
		a.sf_mkey = sf_mr_->lkey;
		vq_ = create(a);
		ASSERT_NE(vq_, nullptr) << errno;
		zarnik_prov_vq_attr m{};
		m.vattr.state = PLIX_VIRTQ_STATE_RDY;
		ASSERT_EQ(q_->modify(vq_, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &m), 0);
		ASSERT_NO_FATAL_FAILURE(ran(vq_, 1));
	}

	// Every frame on the SF's wire steered to the receive queue's RQ (a
	// direct TIR, one rule matching all).
	void steer_to_rq()
	{
		zarnik_prov_rq rq{};
		ASSERT_EQ(q_->rq_query(vq_, &rq), 0);
		td_ = qor_devx_td_create(sf_, &tdn_);
		ASSERT_NE(td_, nullptr);
		vnet_tir_devx_attr t{};
		t.inline_rqn = uint32_t(rq.num) & 0xffffff;
		t.transport_domain = tdn_;
		uint32_t tirn = 0;
		tir_ = qor_devx_cmd_create_tir(sf_, &t, &tirn);
		ASSERT_NE(tir_, nullptr);
		domain_ = qor5dv_dr_domain_create(sf_, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
		ASSERT_NE(domain_, nullptr);
		table_ = qor5dv_dr_table_create(domain_, 0);
		ASSERT_NE(table_, nullptr);
		auto *any = static_cast<qor5dv_flow_match_parameters *>(calloc(1, sizeof(qor5dv_flow_match_parameters) + 512));
		any->match_sz = 512;
		matcher_ = qor5dv_dr_matcher_create(table_, 1, 1, any);
		action_ = qor5dv_dr_action_create_dest_devx_tir(tir_);
		rule_ = matcher_ && action_ ? qor5dv_dr_rule_create(matcher_, any, 1, &action_) : nullptr;
		free(any);
		ASSERT_NE(rule_, nullptr);
	}

	void kick() { ASSERT_EQ(qorsim_host_kick(host_, kPfVhca, queue_), 0); }

	// Waits for the used index to reach `n`.
	void wait_used(uint16_t n)
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (guest_.used_idx() != n) {
			ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "used index " << guest_.used_idx();
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// Every frame on the SF's wire so far.
	std::vector<std::vector<uint8_t>> wire()
	{
		std::vector<std::vector<uint8_t>> frames;
		std::vector<uint8_t> buf(1 << 20);
		for (;;) {
			uint32_t n = 0;
			size_t used = 0;
			EXPECT_EQ(qorsim_host_wire_read(host_, "qor5_1", buf.data(), buf.size(), &n, &used, nullptr), 0);
			if (!n)
				return frames;
			for (size_t at = 0; at + 4 <= used;) {
				uint32_t len = 0;
				memcpy(&len, buf.data() + at, 4);
				frames.emplace_back(buf.begin() + long(at + 4), buf.begin() + long(at + 4 + len));
				at += 4 + len;
			}
		}
	}

	zarnik_xka_vq_counters counters()
	{
		zarnik_xka_event_handler_ctx c{};
		const std::vector<uint8_t> b = context(vq_);
		memcpy(&c, b.data(), sizeof(c));
		return c.eh_vq_counters;
	}

	uint64_t interrupts()
	{
		uint64_t n = 0;
		EXPECT_EQ(qorsim_host_msix_count(host_, kPfVhca, vector_, &n), 0);
		return n;
	}

	Guest guest_;
	ibv_mr *emu_mr_ = nullptr, *sf_mr_ = nullptr;
	zarnik_prov_vq *vq_ = nullptr;
	const uint16_t queue_, vector_;
	qor5dv_devx_obj *td_ = nullptr, *tir_ = nullptr;
	uint32_t tdn_ = 0;
	qor5dv_dr_domain *domain_ = nullptr;
	qor5dv_dr_table *table_ = nullptr;
	qor5dv_dr_matcher *matcher_ = nullptr;
	qor5dv_dr_action *action_ = nullptr;
	qor5dv_dr_rule *rule_ = nullptr;
};

} // namespace
