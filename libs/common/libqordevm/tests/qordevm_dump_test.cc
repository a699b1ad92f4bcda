// The SF port dump: its request, answers over several parts, the ports it
// keeps and the early end.
#include <cerrno>
#include <cstdlib>

#include "client_fixture.h"

namespace qordevm_test {
namespace {

// head_ holds the ports a dump hands over, and the fixture frees them with free() before the base
// class tears down. script has to be called before the dump it answers.
class QordevmPortDump : public ClientTest {
protected:
	void TearDown() override
	{
		free_list();
		ClientTest::TearDown();
	}
	void free_list()
	{
		// The item is unlinked first, because TAILQ_REMOVE reads the links stored inside it.
		while (struct qordevm_port_list *item = TAILQ_FIRST(&head_)) {
			TAILQ_REMOVE(&head_, item, entry);
			free(item);
		}
	}
	std::vector<struct qordevm_port> ports()
	{
		std::vector<struct qordevm_port> out;
		struct qordevm_port_list *item;
		TAILQ_FOREACH(item, &head_, entry)
		out.push_back(item->port);
		return out;
	}
	// Answers the dump with the given datagrams of port messages.
	void script(std::vector<std::vector<PortSpec>> parts, bool done_in_last = true)
	{
		// The arguments are captured by value, as the replies are built only when the request
		// arrives.
		on_request([parts, done_in_last](const nl_msg::Req &r) {
			const uint32_t seq = r.hdr.nlmsg_seq;
			for (size_t i = 0; i < parts.size(); i++) {
				std::vector<std::vector<uint8_t>> msgs;
				for (const auto &p : parts[i])
					msgs.push_back(port_msg(seq, p, NLM_F_MULTI));
				// DONE either shares the last datagram or, with done_in_last false, follows in one
				// of its own. The shared form needs at least one part, or no DONE would be sent.
				if (done_in_last && i + 1 == parts.size())
					msgs.push_back(nl_msg::done(seq, portid()));
				reply(nl_msg::concat(msgs));
			}
			if (!done_in_last)
				reply(nl_msg::done(seq, portid()));
		});
	}

	struct qordevm_port_list_head head_ = TAILQ_HEAD_INITIALIZER(head_);
};

PortSpec sf(uint32_t index, uint32_t sfnum, uint8_t state = 0)
{
	PortSpec p;
	p.index = index;
	p.sf = sfnum;
	// Ties the interface index to the SF number so that mixed-up ports show: 1001 gives 101, 3000
	// gives 100.
	p.ifindex = 100 + sfnum % 100;
	p.state = state;
	p.opstate = state;
	p.caps = {{1, 1}};
	p.io_eqs = 4;
	return p;
}

// A port that is present in the answer but is no SF unless the flavour says so.
PortSpec of_flavour(uint32_t index, uint16_t flavour)
{
	PortSpec p;
	p.index = index;
	p.flavour = flavour;
	return p;
}

TEST_F(QordevmPortDump, RequestIsADumpWithOnlyTheDevice)
{
	// One part without ports: the datagram holds DONE alone, so the list stays empty and the call
	// still succeeds.
	script({{}});
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_GET, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH);
	EXPECT_EQ(r.attrs.size(), 2u);
	EXPECT_TRUE(TAILQ_EMPTY(&head_));
}

TEST_F(QordevmPortDump, GathersTheSfPortsOfEveryPartInOrder)
{
	// Six ports in three datagrams; the PF and the VF are passed over, which leaves four in the
	// order they were sent.
	script({{of_flavour(0x10000, QORDEVM_PORT_FLAVOUR_PCI_PF), sf(0x10100, 1000, 1),
		 of_flavour(0x10001, QORDEVM_PORT_FLAVOUR_PCI_VF)},
		{sf(0x10101, 1001), sf(0x10102, 3000)},
		{sf(0x10103, 3001, 1)}});
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	auto got = ports();
	ASSERT_EQ(got.size(), 4u);
	const uint32_t idx[] = {0x10100, 0x10101, 0x10102, 0x10103};
	const uint32_t sfs[] = {1000, 1001, 3000, 3001};
	const uint8_t states[] = {1, 0, 0, 1};
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].port_index, idx[i]);
		EXPECT_EQ(got[i].sfnum, sfs[i]);
		EXPECT_EQ(got[i].pfnum, 0u);
		EXPECT_EQ(got[i].ndev_ifindex, 100 + sfs[i] % 100);
		EXPECT_EQ(got[i].state, states[i]);
		EXPECT_EQ(got[i].opstate, states[i]);
		EXPECT_EQ(got[i].ext_cap.roce_valid, 1);
		EXPECT_EQ(got[i].ext_cap.max_io_eqs, 4u);
	}
	EXPECT_TRUE(k().queue.empty());
}

TEST_F(QordevmPortDump, EndInItsOwnDatagram)
{
	script({{sf(0x10100, 1000)}, {sf(0x10101, 1001)}}, false);
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	EXPECT_EQ(ports().size(), 2u);
}

TEST_F(QordevmPortDump, PortWithoutPfNumberEndsTheDumpWithWhatWasGathered)
{
	PortSpec uplink = of_flavour(0x1ffff, QORDEVM_PORT_FLAVOUR_PHYSICAL);
	// Removing the number, not setting it to 0, is what ends the gathering. Port 1001 in the next
	// part is therefore not kept, yet the call returns 0.
	uplink.pf.reset();
	script({{sf(0x10100, 1000), uplink}, {sf(0x10101, 1001)}});
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	auto got = ports();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].sfnum, 1000u);
	/* The rest of the answer was read: the handle's next request gets its own. */
	EXPECT_TRUE(k().queue.empty());
	answer_with([](const nl_msg::Req &r) {
		PortSpec p = sf(0x10100, 1000, 1);
		return std::vector<std::vector<uint8_t>>{port_msg(r.hdr.nlmsg_seq, p)};
	});
	// Both start at 0, so the 1 expected in opstate must come from the new reply and not from a
	// leftover port message.
	uint8_t state = 0, opstate = 0;
	struct qordevm_port port = got[0];
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, &port, &state, &opstate), 0);
	EXPECT_EQ(opstate, 1);
}

TEST_F(QordevmPortDump, MissingFlavourOrNamesEndTheDumpToo)
{
	PortSpec no_flavour = sf(0x10101, 1001);
	no_flavour.flavour.reset();
	PortSpec no_names = sf(0x10102, 1002);
	no_names.names = false;
	for (const PortSpec &stop : {no_flavour, no_names}) {
		// The dump refuses a list that is not empty, so the ports of the previous round have to go
		// first.
		free_list();
		// The port after the incomplete one is sound but comes too late, so one port remains in
		// each round.
		script({{sf(0x10100, 1000), stop, sf(0x10103, 1003)}});
		ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
		EXPECT_EQ(ports().size(), 1u);
	}
}

TEST_F(QordevmPortDump, SfNumberAbsentReadsZero)
{
	PortSpec p = sf(0x10100, 0);
	// sf() always sets the number, so it is taken out again to send the port without that
	// attribute.
	p.sf.reset();
	script({{p}});
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	ASSERT_EQ(ports().size(), 1u);
	EXPECT_EQ(ports()[0].sfnum, 0u);
}

TEST_F(QordevmPortDump, NonEmptyListIsRefusedAndNothingIsSent)
{
	// Allocated with calloc because free_list releases it with free() at the end of the test.
	auto *item = static_cast<struct qordevm_port_list *>(calloc(1, sizeof(struct qordevm_port_list)));
	TAILQ_INSERT_TAIL(&head_, item, entry);
	// The recorder may already hold earlier requests, so the count is compared with its value
	// before the call.
	const size_t sent = k().sent.size();
	EXPECT_EQ(qordevm_sf_port_list_dump(dl_, &head_), -EINVAL);
	EXPECT_EQ(k().sent.size(), sent);
}

TEST_F(QordevmPortDump, FailedDumpHandsBackAnEmptyList)
{
	on_request([](const nl_msg::Req &r) {
		const uint32_t seq = r.hdr.nlmsg_seq;
		// This port arrives intact before the dump fails; the caller must still get an empty list
		// along with the error.
		reply(port_msg(seq, sf(0x10100, 1000), NLM_F_MULTI));
		nl_msg::ExtAck ext;
		ext.msg = "Dump was interrupted";
		reply(nl_msg::done(seq, portid(), -EINTR, ext));
	});
	EXPECT_EQ(qordevm_sf_port_list_dump(dl_, &head_), -EINTR);
	EXPECT_TRUE(TAILQ_EMPTY(&head_));
	EXPECT_TRUE(zarnik_test::syslog_contains("Error: Dump was interrupted."));
}

TEST_F(QordevmPortDump, ItemDeleteSendsItsIndexAndUnlinksItWhateverTheAnswer)
{
	script({{sf(0x10100, 1000), sf(0x10101, 1001)}});
	ASSERT_EQ(qordevm_sf_port_list_dump(dl_, &head_), 0);
	refuse(-EBUSY);
	// The call returns nothing, so the refusal can only be seen in what it leaves: the item is off
	// the list although the delete failed.
	qordevm_sf_port_list_item_del(dl_, &head_, TAILQ_FIRST(&head_));
	nl_msg::Req r = last();
	expect_request(r, QORDEVM_CMD_PORT_DEL, NLM_F_REQUEST | NLM_F_ACK);
	ASSERT_EQ(r.attrs.size(), 3u);
	// The index comes third, behind the two attributes that name the device.
	EXPECT_EQ(r.attrs[2].data, u32_bytes(0x10100));
	auto left = ports();
	ASSERT_EQ(left.size(), 1u);
	EXPECT_EQ(left[0].port_index, 0x10101u);
}

} // namespace
} // namespace qordevm_test
