// An admin queue over a DMA engine of the test's own, for what a card cannot
// show on demand: a posting that fails at a chosen request, messages no
// firmware would send, completions delivered exactly when and in the order
// the test says, with the status it says.
// Guest memory is one flat block at kGuestBase; the "engine" copies from and
// to it when the test progresses. Shared by the unit tests and the fuzz
// target; everything is reached through the library's public calls and
// records.
#pragma once

#include <infiniband/verbs.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "plix/plix_dma_q.h"
#include "plix/plix_vq.h"
#include "plix/plix_vq_admin.h"

namespace plix_test {

constexpr uint64_t kGuestBase = 0x100000;

class AdminStub {
public:
	struct Write {
		uint64_t addr;
		std::vector<uint8_t> bytes;
	};

	AdminStub(size_t size, uint16_t spec_version, plix_vq_process_fn_t fn, void *priv, size_t guest_len = 1 << 16,
		  uint16_t max_tunnel_desc = 4)
		: guest(guest_len), pool_(size)
	{
		ops_.mode = PLIX_DMA_Q_MODE_VERBS;
		ops_.write = write;
		ops_.write_short = write_short;
		ops_.read = read;
		ops_.send_completion = send_completion;
		q.ops = &ops_;
		q.rsvd[0] = reinterpret_cast<uintptr_t>(this); /* the engine's own slot: this stub */
		q.tx_available = 1 << 20;
		q.tx_qsize = 1 << 20;
		q.tx_elem_size = 512;
		mr_.lkey = 0x55;
		/* A size aligned_alloc accepts: a multiple of the alignment. */
		const size_t bytes = (64 + size * sizeof(plix_virtio_admin_cmd_layout) + 63) & ~size_t(63);
		block_ = aligned_alloc(64, bytes);
		if (!block_)
			return;
		memset(block_, 0, bytes);
		ibv_mr *mrp = &mr_;
		memcpy(block_, &mrp, sizeof(mrp)); /* a registered buffer's header holds its registration */
		cmds_.resize(size);
		caps_.max_tunnel_desc = max_tunnel_desc;

		plix_vq_admin_setup(&adm, spec_version, fn);
		adm.cmds = cmds_.data();
		adm.cmd_layouts =
			reinterpret_cast<plix_virtio_admin_cmd_layout *>(static_cast<char *>(block_) + 64);
		plix_vq *vq = &adm.vq;
		vq->dma_q = &q;
		vq->caps = &caps_;
		vq->xmkey = 0x77;
		vq->desc_pa = kGuestBase;
		vq->admin_priv = priv;
		vq->op_flags = PLIX_VQ_OP_FLAGS_IN_ORDER_COMPLETIONS;
		q.uctx = vq;
		ok = plix_vq_init_cmds(vq, size, &adm.vq_cmd_ops, pool_.data(), 0x66) == 0;
	}

	~AdminStub() { free(block_); }
	AdminStub(const AdminStub &) = delete;
	AdminStub &operator=(const AdminStub &) = delete;

	plix_vq *vq() { return &adm.vq; }

	// Guest memory access for the test.
	bool in_guest(uint64_t addr, size_t len) const
	{
		return addr >= kGuestBase && len <= guest.size() && addr - kGuestBase <= guest.size() - len;
	}
	void put(uint64_t addr, const void *p, size_t len)
	{
		if (in_guest(addr, len))
			memcpy(&guest[addr - kGuestBase], p, len);
	}
	void put_desc(uint16_t idx, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next)
	{
		vring_desc d{addr, len, flags, next};
		put(kGuestBase + 16ULL * idx, &d, sizeof(d));
	}

	// A tunnel message as the firmware sends it: the head and the first
	// descriptors of the chain as they are in guest memory.
	void message(uint16_t head, uint16_t count)
	{
		std::vector<uint8_t> m(PLIX_VQ_HEADER_LEN + 16 * count);
		memcpy(m.data(), &head, 2);
		memcpy(m.data() + 2, &count, 2);
		uint16_t idx = head;
		for (uint16_t i = 0; i < count; i++) {
			vring_desc d{};
			if (in_guest(kGuestBase + 16ULL * idx, 16))
				memcpy(&d, &guest[16ULL * idx], 16);
			memcpy(m.data() + PLIX_VQ_HEADER_LEN + 16 * i, &d, 16);
			idx = d.next;
		}
		raw(m.data(), static_cast<uint32_t>(m.size()));
	}
	void raw(const void *data, uint32_t len) { plix_vq_rx_cb(&q, data, len, 0); }

	// Runs the posted reads and writes, in order, until none is left.
	void progress()
	{
		for (int guard = 0; guard < 100000 && !pending_.empty(); guard++)
			run(0);
	}

	// Posted reads and writes not run yet.
	size_t pending() const { return pending_.size(); }

	// Runs the `i`-th posted transfer alone (out of order when not the
	// first); a non-zero `status` completes it with that error instead.
	void run(size_t i, int status = 0)
	{
		if (i >= pending_.size())
			return;
		Pending p = pending_[i];
		pending_.erase(pending_.begin() + long(i));
		if (!status && !in_guest(p.remote, p.len))
			status = 10; /* a remote access error */
		else if (!status && p.write)
			memcpy(&guest[p.remote - kGuestBase], p.local, p.len);
		else if (!status)
			memcpy(p.local, &guest[p.remote - kGuestBase], p.len);
		if (p.comp && --p.comp->count == 0)
			p.comp->func(p.comp, status);
	}

	plix_dma_q q{};
	plix_vq_admin adm{};
	std::vector<uint8_t> guest;
	std::vector<Write> writes;               // inline writes, in posting order
	std::vector<plix_vq_completion> sent;    // completion messages
	int fail_write_short_from = -1;          // inline writes from this one (0-based) on fail
	int fail_write_short_once = -1;          // only this inline write fails
	int fail_read_from = -1;
	int fail_write_from = -1;                // data writes from this one (0-based) on fail
	bool fail_send = false;
	int fail_send_once = -1;                 // only this completion message (0-based) fails
	int write_shorts = 0, reads = 0, data_writes = 0, sends = 0;
	bool ok = false;

private:
	struct Pending {
		bool write;
		void *local;
		uint64_t remote;
		size_t len;
		plix_dma_completion *comp;
	};

	static AdminStub *of(plix_dma_q *q)
	{
		return reinterpret_cast<AdminStub *>(static_cast<uintptr_t>(q->rsvd[0]));
	}
	static int write(plix_dma_q *q, void *src, size_t len, uint32_t, uint64_t dst, uint32_t,
			 plix_dma_completion *comp)
	{
		AdminStub *s = of(q);
		if (s->fail_write_from >= 0 && s->data_writes++ >= s->fail_write_from)
			return -EAGAIN;
		s->pending_.push_back({true, src, dst, len, comp});
		return 0;
	}
	static int read(plix_dma_q *q, void *dst, size_t len, uint32_t, uint64_t src, uint32_t,
			plix_dma_completion *comp)
	{
		AdminStub *s = of(q);
		if (s->fail_read_from >= 0 && s->reads++ >= s->fail_read_from)
			return -EAGAIN;
		s->pending_.push_back({false, dst, src, len, comp});
		return 0;
	}
	static int write_short(plix_dma_q *q, void *src, size_t len, uint64_t dst, uint32_t, int *n_bb)
	{
		AdminStub *s = of(q);
		*n_bb = 1;
		if ((s->fail_write_short_from >= 0 && s->write_shorts >= s->fail_write_short_from) ||
		    s->write_shorts == s->fail_write_short_once) {
			s->write_shorts++;
			return -EAGAIN;
		}
		s->write_shorts++;
		const auto *b = static_cast<const uint8_t *>(src);
		s->writes.push_back({dst, std::vector<uint8_t>(b, b + len)});
		s->put(dst, src, len);
		return 0;
	}
	static int send_completion(plix_dma_q *q, void *src, size_t len, int *n_bb)
	{
		AdminStub *s = of(q);
		*n_bb = 1;
		if (s->fail_send || s->sends++ == s->fail_send_once || len != sizeof(plix_vq_completion))
			return -EAGAIN;
		plix_vq_completion c;
		memcpy(&c, src, sizeof(c));
		s->sent.push_back(c);
		return 0;
	}

	plix_dma_q_ops ops_{};
	ibv_mr mr_{};
	void *block_ = nullptr;
	std::vector<plix_vaq_cmd> cmds_;
	std::vector<plix_vq_cmd_desc> pool_;
	plix_virtio_caps caps_{};
	std::deque<Pending> pending_;
};

} // namespace plix_test
