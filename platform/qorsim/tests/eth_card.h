// A simulated card whose static PF carries frames, for the Ethernet-frame
// queue tests and the benchmark: the host's virtio-net driver (platform/host)
// brings the PF up and lays out its rings; hardware virtio queue objects are
// created on those rings with firmware commands as a hardware-queue
// provider creates them (the emulation library's queue calls), with a
// counters object each, a TIS of the manager device for transmit queues,
// and receive steering on the manager device (direct TIRs to one queue, or
// a hashing TIR over an RQ table of queues). Failures return null or false.
#pragma once

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <infiniband/verbs.h>
#include <qor5/qor5dv.h>

#include "dma_q_sim.h"
#include "plix/plix_virtio_queue.h"
#include "qorsim_host/qorsim_host_net.h"
#include "vnet_devx_cmds/vnet_devx_cmds.h"

namespace qorsim_test {

constexpr const char *kEthDevice = "qor5_0";

struct EthQueue {
	plix_virtio_queue q{};
	uint16_t index = 0;
	uint32_t id() const { return q.virtq ? q.virtq->obj_id : 0; }
};

class EthCard {
public:
	explicit EthCard(std::string config = plix_test::dma_sim_config()) : sim_(std::move(config)) {}
	~EthCard()
	{
		for (qor5dv_dr_rule *r : rules_)
			qor5dv_dr_rule_destroy(r);
		for (qor5dv_dr_matcher *m : {matcher_, any_matcher_})
			if (m)
				qor5dv_dr_matcher_destroy(m);
		if (table_)
			qor5dv_dr_table_destroy(table_);
		if (domain_)
			qor5dv_dr_domain_destroy(domain_);
		for (qor5dv_dr_action *a : actions_)
			qor5dv_dr_action_destroy(a);
		for (auto it = objs_.rbegin(); it != objs_.rend(); ++it)
			qor_devx_obj_destroy(*it);
		for (EthQueue &o : queues_) {
			if (o.q.virtq)
				plix_virtio_destroy_hw_queue(&o.q);
			if (o.q.ctrs_obj)
				plix_devx_obj_destroy(o.q.ctrs_obj);
		}
		qorsim_host_net_close(net_);
		for (qor5dv_devx_obj *o : {tis_, td_})
			if (o)
				qor_devx_obj_destroy(o);
	}
	EthCard(const EthCard &) = delete;
	EthCard &operator=(const EthCard &) = delete;

	// The card with a TIS on the manager device; false with error() set.
	bool start()
	{
		if (!sim_.start()) {
			error_ = sim_.error();
			return false;
		}
		host_ = sim_.card().host();
		ctx_ = sim_.sctx()->context;
		td_ = qor_devx_td_create(ctx_, &tdn_);
		tis_ = td_ ? qor_devx_tis_create(ctx_, tdn_, &tisn_) : nullptr;
		if (!tis_)
			error_ = "TIS";
		return tis_ != nullptr;
	}
	const std::string &error() const { return error_; }

	// The driver up; 0 or its error.
	int open(uint64_t features, uint16_t pairs, uint16_t size, uint32_t rx_buf)
	{
		qorsim_host_net_cfg cfg{};
		cfg.features = features;
		cfg.pairs = pairs;
		cfg.queue_size = size;
		cfg.rx_buf_len = rx_buf;
		cfg.tx_buf_len = 12 + 65536 + 128;
		return qorsim_host_net_open(host_, sim_.vhca_id(), &cfg, &net_);
	}

	// A queue object of index `idx` on the rings the driver's registers name.
	EthQueue *create(uint16_t idx, bool ready = true)
	{
		qorsim_host_regs regs{};
		std::vector<qorsim_host_queue> qs(256);
		size_t n = 0;
		if (qorsim_host_read_regs(host_, sim_.vhca_id(), &regs, qs.data(), qs.size(), &n) || idx >= n)
			return nullptr;
		const qorsim_host_queue &hq = qs[idx];
		return create_on(idx, hq.size, hq.desc, hq.driver, hq.device, qorsim_host_net_vector(net_, idx),
				 qorsim_host_net_features(net_), ready);
	}

	// A queue object of index `idx` on the given rings: MSI-X `vector`, the
	// offloads of `features`, the TIS for an odd index.
	EthQueue *create_on(uint16_t idx, uint16_t size, uint64_t desc, uint64_t driver, uint64_t device, uint16_t vector,
			    uint64_t features, bool ready = true)
	{
		queues_.emplace_back();
		EthQueue &o = queues_.back();
		o.index = idx;
		o.q.ctrs_obj = plix_virtio_create_queue_counters(sim_.dev());
		plix_virtio_net_queue_attr w{};
		w.features = features;
		plix_virtio_queue_attr &a = w.vattr;
		a.type = PLIX_VIRTQ_SPLIT_MODE;
		a.ev_mode = PLIX_VIRTQ_MSIX_MODE;
		a.offload_type = PLIX_VIRTQ_OFFLOAD_ETH_FRAME;
		a.full_emulation = true;
		a.virtio_version_1_0 = (features & (1ull << QORSIM_F_VERSION_1)) != 0;
		a.event_qpn_or_msix = vector;
		a.idx = idx;
		a.size = size;
		a.desc = desc;
		a.driver = driver;
		a.device = device;
		a.pd = sim_.pd();
		a.dma_mkey = sim_.host_key();
		a.tisn_or_qpn = (idx & 1) ? tisn_ : 0;
		a.vhca_id = sim_.vhca_id();
		if (!o.q.ctrs_obj || plix_virtio_create_hw_queue(sim_.dev(), &o.q, &sim_.sctx()->virtio_net_caps, &a) ||
		    plix_virtio_get_mod_fields_queue(&o.q) || (ready && !make_ready(o)))
			return nullptr;
		return &o;
	}

	bool make_ready(EthQueue &o)
	{
		plix_virtio_net_queue_attr w{};
		w.vattr.state = PLIX_VIRTQ_STATE_RDY;
		return plix_virtio_modify_queue(&o.q, PLIX_VIRTIO_NET_QUEUE_MOD_STATE, &w.vattr) == 0;
	}

	// A TIR sending to one queue object; null when refused.
	qor5dv_devx_obj *direct_tir(uint32_t qid)
	{
		vnet_tir_devx_attr t{};
		t.inline_rqn = qid & 0xffffff;
		t.transport_domain = tdn_;
		return keep(qor_devx_cmd_create_tir(ctx_, &t, &tirn_));
	}

	// A TIR hashing IPv4 UDP addresses and ports (Toeplitz, `key`) over an
	// RQ table of virtio queue objects.
	qor5dv_devx_obj *rss_tir(const std::vector<uint32_t> &qids, const uint8_t key[40])
	{
		std::vector<uint8_t> mem(sizeof(qor_devx_rqt_attr) + 4 * qids.size());
		auto *r = reinterpret_cast<qor_devx_rqt_attr *>(mem.data());
		r->rq_type = 1;
		r->max_size = uint16_t(qids.size()) & 0xffff;
		r->actual_size = uint16_t(qids.size()) & 0xffff;
		for (size_t i = 0; i < qids.size(); i++)
			r->rq_list[i] = qids[i];
		uint32_t rqtn = 0;
		if (!keep(qor_devx_rqt_create(ctx_, r, &rqtn)))
			return nullptr;
		vnet_tir_devx_attr t{};
		t.disp_type = 1;
		t.indirect_table = rqtn & 0xffffff;
		t.rx_hash_fn = 2;
		t.transport_domain = tdn_;
		memcpy(t.rx_hash_toeplitz_key, key, 40);
		t.rx_hash_field_selector_outer.l3_prot_type = 0;
		t.rx_hash_field_selector_outer.l4_prot_type = 1;
		t.rx_hash_field_selector_outer.selected_fields = 0xf;
		return keep(qor_devx_cmd_create_tir(ctx_, &t, &tirn_));
	}

	// A rule: frames to `dmac` (null: every frame, at a lower priority) go to the TIR.
	bool steer(const uint8_t *dmac, qor5dv_devx_obj *tir)
	{
		if (!domain_) {
			domain_ = qor5dv_dr_domain_create(ctx_, QOR5DV_DR_DOMAIN_TYPE_NIC_RX);
			table_ = domain_ ? qor5dv_dr_table_create(domain_, 0) : nullptr;
			if (!table_)
				return false;
			auto mask = param();
			memset(bytes(mask.get()) + 8, 0xff, 6);
			matcher_ = qor5dv_dr_matcher_create(table_, 1, 1, mask.get());
			auto any = param();
			any_matcher_ = qor5dv_dr_matcher_create(table_, 2, 1, any.get());
			if (!matcher_ || !any_matcher_)
				return false;
		}
		qor5dv_dr_action *a = tir ? qor5dv_dr_action_create_dest_devx_tir(tir) : nullptr;
		if (!a)
			return false;
		actions_.push_back(a);
		auto value = param();
		if (dmac)
			memcpy(bytes(value.get()) + 8, dmac, 6);
		qor5dv_dr_rule *r = qor5dv_dr_rule_create(dmac ? matcher_ : any_matcher_, value.get(), 1, &a);
		if (r)
			rules_.push_back(r);
		return r != nullptr;
	}

	// Removes the last rule made.
	void unsteer()
	{
		if (!rules_.empty()) {
			qor5dv_dr_rule_destroy(rules_.back());
			rules_.pop_back();
		}
	}

	plix_test::DmaSim &sim() { return sim_; }
	qorsim_host *host() const { return host_; }
	qorsim_host_net *net() const { return net_; }

private:
	qor5dv_devx_obj *keep(qor5dv_devx_obj *o)
	{
		if (o)
			objs_.push_back(o);
		return o;
	}
	static std::unique_ptr<qor5dv_flow_match_parameters, void (*)(void *)> param()
	{
		auto *p = static_cast<qor5dv_flow_match_parameters *>(calloc(1, sizeof(qor5dv_flow_match_parameters) + 512));
		p->match_sz = 512;
		return {p, free};
	}
	static uint8_t *bytes(qor5dv_flow_match_parameters *p) { return reinterpret_cast<uint8_t *>(p->match_buf); }

	plix_test::DmaSim sim_;
	std::string error_;
	qorsim_host *host_ = nullptr;
	ibv_context *ctx_ = nullptr;
	qorsim_host_net *net_ = nullptr;
	qor5dv_devx_obj *td_ = nullptr, *tis_ = nullptr;
	uint32_t tdn_ = 0, tisn_ = 0, tirn_ = 0;
	std::deque<EthQueue> queues_;
	std::vector<qor5dv_devx_obj *> objs_;
	std::vector<qor5dv_dr_action *> actions_;
	std::vector<qor5dv_dr_rule *> rules_;
	qor5dv_dr_domain *domain_ = nullptr;
	qor5dv_dr_table *table_ = nullptr;
	qor5dv_dr_matcher *matcher_ = nullptr, *any_matcher_ = nullptr;
};

} // namespace qorsim_test
