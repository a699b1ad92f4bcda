// The simulator's receive classifier: the input is a frame on an SF's wire,
// parsed for its outer headers and looked up in a table with an exact-MAC
// RSS rule (Toeplitz over addresses and ports), a VLAN rule and a port rule.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/steering.h"

namespace {

qorsim::SteerTable *table;

std::vector<uint8_t> buf(std::initializer_list<std::pair<qorsim::BitField, uint64_t>> fields)
{
	std::vector<uint8_t> b(qorsim::match::kLen);
	for (auto [f, v] : fields)
		qorsim::bits_set(b.data(), b.size(), f, v);
	return b;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	using namespace qorsim;
	table = new SteerTable;
	SteerTir rss;
	rss.indirect = true;
	rss.rqt = {1, 2, 3};
	for (size_t i = 0; i < sizeof(rss.key); i++)
		rss.key[i] = uint8_t(i * 37 + 1);
	rss.sel = {0, 1, 15};
	table->set_tir(1, rss);
	SteerTir direct;
	direct.rqn = 9;
	table->set_tir(2, direct);
	const auto mac = buf({{match::kDmac47_16, 0xffffffff}, {match::kDmac15_0, 0xffff}});
	const auto dev = buf({{match::kDmac47_16, 0x02000000}, {match::kDmac15_0, 0x0001}});
	table->add_rule(table->add_matcher(7, match::kCriteriaOuter, mac.data(), mac.size()), dev.data(), dev.size(), 1);
	const auto vm = buf({{match::kFirstVid, 0xfff}});
	const auto vv = buf({{match::kFirstVid, 100}});
	table->add_rule(table->add_matcher(6, match::kCriteriaOuter, vm.data(), vm.size()), vv.data(), vv.size(), 1);
	const auto pm = buf({{match::kIpProtocol, 0xff}, {match::kUdpDport, 0xffff}});
	const auto pv = buf({{match::kIpProtocol, 17}, {match::kUdpDport, 4789}});
	table->add_rule(table->add_matcher(0, match::kCriteriaOuter, pm.data(), pm.size()), pv.data(), pv.size(), 2);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A copy of exactly the input's length, so any read beyond it is caught. */
	std::vector<uint8_t> frame(data, data + size);
	auto rq = table->classify(frame.data(), frame.size());
	if (rq && *rq != 1 && *rq != 2 && *rq != 3 && *rq != 9)
		abort();
	if (auto h = qorsim::parse_frame(frame.data(), frame.size())) {
		const std::vector<uint8_t> in = qorsim::hash_input(*h, {1, 0, 15});
		if (in.size() > 36)
			abort();
	}
	return 0;
}
