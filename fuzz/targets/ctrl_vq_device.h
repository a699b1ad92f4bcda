// A device with a control queue, as the control-queue targets drive it: its
// attributes from the input's first three bytes (byte 0 bit 0 packed ring,
// bit 1 guest offloads, bit 2 promiscuous; bytes 1-2 max_queue_pairs), MAC
// and VLAN tables of a device's sizes, and a DMA queue whose engine (`ops`)
// the target supplies.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <infiniband/verbs.h>

#include "plix/plix_dma_q.h"
#include "plix/plix_virtio_dev.h"
#include "vnet_ctrl_vq/zarnik_ctrl_vq.h"

struct CtrlVqDevice {
	CtrlVqDevice(const uint8_t *head, const plix_dma_q_ops *ops)
	{
		q.ops = ops;
		q.tx_available = 64;
		q.tx_qsize = 64;
		q.tx_elem_size = 64;
		attr.vattr.device_feature = attr.vattr.driver_feature =
			((head[0] & 1) ? 1ULL << ZARNIK_VIRTIO_F_RING_PACKED : 0) | ((head[0] & 2) ? 0x6 : 0);
		memcpy(&attr.max_queue_pairs, head + 1, 2);
		attr.hash_types = 0x1ff;
		attr.rss_max_key_size = 40;
		dev.rx_mode = (head[0] & 4) ? VNET_RX_MODE_PROMISC : 0;
		dev.status = ZARNIK_DEV_STARTED;
		dev.plix.dev_attr = &attr;
		dev.plix.vq_attr = records().data();
		dev.mac_table.entries = macs.data();
		dev.mac_table.table_size = VNET_MAC_TABLE_SIZE;
		dev.vlan_table.entries = vlans.data();
		dev.vlan_table.table_size = VNET_VLAN_TABLE_SIZE;
		pvq.idx = 4;
		dev.ctrl_vq.q = &pvq;
		dev.ctrl_vq.ctrl.dma = &q;
		dev.ctrl_vq.ctrl.sw.resp = resp;
		dev.ctrl_vq.ctrl.sw.rdma_buf = rdma().data();
		dev.ctrl_vq.ctrl.sw.rdma_buf_len = ZARNIK_CTRL_VQ_RDMA_BUF_LEN;
		dev.ctrl_vq.ctrl.sw.rdma_mr = &mr;
		q.uctx = &dev;
	}
	CtrlVqDevice(const CtrlVqDevice &) = delete;
	CtrlVqDevice &operator=(const CtrlVqDevice &) = delete;
	/* What a command would have left waiting is freed with the queue. */
	~CtrlVqDevice() { free(dev.ctrl_vq.pending); }

	plix_dma_q q = {};
	std::vector<vnet_mac_table_entry> macs = std::vector<vnet_mac_table_entry>(VNET_MAC_TABLE_SIZE);
	std::vector<vnet_vlan_table_entry> vlans = std::vector<vnet_vlan_table_entry>(VNET_VLAN_TABLE_SIZE);
	ibv_mr mr = {};
	uint8_t resp[8] = {};
	zarnik_prov_vq pvq = {};
	plix_virtio_net_device_attr attr = {};
	zarnik_device dev = {};

private:
	static std::vector<uint8_t> &rdma()
	{
		static std::vector<uint8_t> b(ZARNIK_CTRL_VQ_RDMA_BUF_LEN);
		return b;
	}
	static std::vector<zarnik_prov_vq_attr> &records()
	{
		static std::vector<zarnik_prov_vq_attr> r(ZARNIK_MAX_VQ_ATTRS);
		return r;
	}
};
